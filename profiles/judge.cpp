// SPDX-License-Identifier: MIT
// The judgement of judge.h: what the locked profile holds for the changes,
// read with the listing's own tests (listing.h), as a lookup reads.

#include "profiles/judge.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "profiles/listing.h"

namespace profiles {

using format::kLineMax;
using os::Fs;
using text::TextReader;

int Script(Fs& fs, int fd, const struct stat& st) {
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return 0;
  char start[format::kScriptStartSize];
  const ssize_t r = os::RetryEintr([&] { return fs.Pread(fd, start, sizeof start, 0); });
  if (r < 0) return errno;
  return format::StartsScript(start, static_cast<size_t>(r)) ? EILSEQ : 0;
}

namespace {

bool HoldsCtrlZ(const char* s) { return s != nullptr && std::strchr(s, format::kCtrlZ) != nullptr; }

// Whether the op finds anything to do in the profile as locked: a set
// always has its line to write (whether it changes a byte shows while it
// is written), unless it may change only a key a lookup finds; a delete
// needs its section, or key line. False with errno, ENOENT for nothing to
// do, or the read's error.
bool Finds(Fs& fs, int fd, uint64_t size, const WriteOp& op, bool only_existing) {
  const bool set = op.key != nullptr && op.value != nullptr;
  if (set && !only_existing) return true;
  TextReader in(fs, fd, static_cast<size_t>(size));
  const bool there = HasEntry(in, op.section, op.key) == 1;
  if (in.error()) {
    errno = in.error_code();
    return false;
  }
  if (!there) errno = ENOENT;  // no such section or key: nothing was touched
  return there;
}

// Finds for the first op, in the pass that also surveys the data, which
// reads every byte of it once; `*judged` tells what it found. False with
// errno: EILSEQ for a NUL byte in the data (a program, a UTF-16 file: no
// text an update may rewrite), ENOENT for nothing to do, or the read's
// error.
bool JudgeFirst(Fs& fs, int fd, uint64_t size, const WriteOp& op, bool only_existing,
                Judged* judged) {
  TextReader in(fs, fd, static_cast<size_t>(size));
  in.StartSurvey();
  char line[kLineMax];
  const size_t n = FindSection(in, line, op.section, NoCopy());
  judged->found = n != 0;
  if (judged->found) {
    judged->resume = in.piece_offset();
    judged->resume_line_start = in.piece_starts_line();
  }
  const bool set = op.key != nullptr && op.value != nullptr;
  bool there = judged->found;
  if (set && !only_existing)
    there = true;
  else if (there && op.key != nullptr)
    there = HasKey(in, line, op.key) == 1;
  if (!in.EndSurvey(&judged->survey)) {
    errno = in.error_code();
    return false;
  }
  if (!judged->found) {
    const TextReader::Survey& s = judged->survey;
    judged->resume = s.data_end;
    judged->resume_line_start = s.ends_line || s.data_end == s.data_start;
  }
  if (!there) errno = ENOENT;
  return there;
}

}  // namespace

bool Refused(const WriteOp& op) {
  return op.section == nullptr || HoldsCtrlZ(op.section) || HoldsCtrlZ(op.key) ||
         HoldsCtrlZ(op.value);
}

bool HasRequired(Fs& fs, int fd, uint64_t size, const WriteOp* required, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const WriteOp lookup{required[i].section, required[i].key, ""};
    if (!Finds(fs, fd, size, lookup, true)) return false;
  }
  return true;
}

bool Changes(Fs& fs, int fd, uint64_t size, const WriteOp* ops, size_t n,
             const WriteOptions& options, Judged* judged) {
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 ? JudgeFirst(fs, fd, size, ops[0], options.only_existing, judged)
               : Finds(fs, fd, size, ops[i], options.only_existing)) {
      any = true;
    } else if (errno != ENOENT || options.only_existing) {
      return false;
    }
  }
  if (!any) errno = ENOENT;
  return any;
}

}  // namespace profiles
