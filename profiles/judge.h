// SPDX-License-Identifier: MIT
// The judgement: read-only passes over the locked profile, before anything
// is opened for writing, that decide whether it is text an update may
// rewrite and whether the changes find anything to do, and note where the
// first change begins.

#ifndef PROFILES_PROFILES_JUDGE_H_
#define PROFILES_PROFILES_JUDGE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "os/fs.h"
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
int Script(os::Fs& fs, int fd, const struct stat& st);

// Whether the op could never be written: a null section, a Ctrl-Z in a
// name or value (it would end the profile's data there).
bool Refused(const WriteOp& op);

// Whether every key of `required` is there in the profile open as `fd`
// (`size` bytes): true, or false with errno, ENOENT for a missing one or
// the read's error.
bool HasRequired(os::Fs& fs, int fd, uint64_t size, const WriteOp* required, size_t n);

// The judgement before anything is touched: whether the profile is text an
// update may rewrite, and whether the ops find anything to do. A delete
// that finds nothing in the profile as it is changes nothing, so the first
// op with something to do finds it there: judging each op on the profile
// as locked decides it for the whole sequence. False with errno: EILSEQ
// for a NUL byte in the data, ENOENT for nothing to do, or the read's
// error.
// The profile is open as `fd`, `size` bytes.
bool Changes(os::Fs& fs, int fd, uint64_t size, const WriteOp* ops, size_t n,
             const WriteOptions& options, Judged* judged);

}  // namespace profiles

#endif  // PROFILES_PROFILES_JUDGE_H_
