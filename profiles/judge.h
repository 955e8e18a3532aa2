// SPDX-License-Identifier: MIT
// The judgement: read-only passes over the locked profile, before anything
// is opened for writing, that decide whether it is text an update may
// rewrite and whether the changes find anything to do, and note where the
// first change begins.

#ifndef PROFILES_PROFILES_JUDGE_H_
#define PROFILES_PROFILES_JUDGE_H_

#include <cstddef>
#include <cstdint>

#include "os/fs.h"
#include "os/update.h"
#include "profiles/internal.h"
#include "text/text_stream.h"

namespace profiles {

// What the judgement's pass over the profile found for the op it judged
// first: the survey of the data, and where that op's edit begins: at its
// section's header piece, or, with no such section, at the data's end.
struct Judged {
  text::TextReader::Survey survey;
  bool found = false;
  uint64_t resume = 0;
  bool resume_line_start = true;  // that offset begins a line
};

// An executable file that starts with "#!" (a script): no profile an
// update may rewrite. 0: it is not one; else the errno, EILSEQ for a
// script.
int Script(os::Fs& fs, const os::Update& update);

// The judgement before anything is touched: whether the profile is text an
// update may rewrite, and whether the ops find anything to do. A delete
// that finds nothing in the profile as it is changes nothing, so the first
// op with something to do finds it there: judging each op on the profile
// as locked decides it for the whole sequence. False with errno: EILSEQ
// for a NUL byte in the data, ENOENT for nothing to do, or the read's
// error.
bool Changes(os::Fs& fs, const os::Update& update, const WriteOp* ops, size_t n,
             const WriteOptions& options, Judged* judged);

}  // namespace profiles

#endif  // PROFILES_PROFILES_JUDGE_H_
