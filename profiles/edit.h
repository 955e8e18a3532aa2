// SPDX-License-Identifier: MIT
// The text edit: one change of a profile, made while it is copied from a
// reader to a writer. Which changes are worth making is the judgement's
// (judge.h); how the copies reach the disk, the writing strategies'
// (write.cpp).

#ifndef PROFILES_PROFILES_EDIT_H_
#define PROFILES_PROFILES_EDIT_H_

#include <cerrno>
#include <cstdint>

#include "os/fs.h"
#include "profiles/internal.h"
#include "text/text_stream.h"

namespace profiles {

struct Judged;

enum class Edit { kChanged, kUnchanged, kFailed };

// The whole edit of `op`, a byte order mark kept first and the bytes from a
// Ctrl-Z last. `judged`: what the judgement found of this profile, which
// stays locked. kUnchanged: the section or key to delete does not exist.
Edit EditProfile(text::TextReader& in, text::TextWriter& out, const WriteOp& op,
                 const Judged* judged);

// One op's pass from the `size` bytes of `in_fd` to `out_fd`. kChanged:
// the new content is written and flushed, unless `*same` (byte for byte the
// old); kUnchanged: nothing to do, and what reached `out_fd` is no content.
// `judged` (of `in_fd`, which stays locked; `in_fs` and `out_fs` then the
// same): the bytes that stay are copied from `in_fd` to `out_fd` inside the
// kernel, and what the judgement read and found in its written form is
// not read again.
Edit Pass(os::Fs& in_fs, int in_fd, uint64_t size, os::Fs& out_fs, int out_fd, const WriteOp& op,
          bool* same, const Judged* judged = nullptr);

// A pass of an op the judgement found work for: true when it made the new
// content (or found it `*same`); false with errno, the pass's error, or
// ENOENT when it found the section or key gone after all, which only a
// writer that ignores the lock can have taken away since.
inline bool PassedAsJudged(Edit edit) {
  if (edit == Edit::kChanged) return true;
  if (edit == Edit::kUnchanged) errno = ENOENT;
  return false;
}

}  // namespace profiles

#endif  // PROFILES_PROFILES_EDIT_H_
