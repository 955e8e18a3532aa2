// SPDX-License-Identifier: MIT
// profiles_edit_merge: the key lines of a profile fragment, read by the
// library's own reader, as the sets that make them.

#ifndef PROFILES_PROFILES_FRAGMENT_H_
#define PROFILES_PROFILES_FRAGMENT_H_

#include <cstddef>

#include "os/fs.h"
#include "profiles/internal.h"

namespace profiles {

// The sets of a fragment, in file order, with the names and values they
// point to.
class Fragment {
 public:
  Fragment() = default;
  ~Fragment();
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;

  // Reads the fragment open as `fd`. Every line must mean one thing: a
  // header (with its ']'), a key line in a section, a comment or a blank
  // line; no section or key twice (a lookup of the fragment would read
  // only the first); every set one the command would make. 0 when read;
  // else -1 with the line in `*line` and the reason in `why` (`why_n`
  // bytes), or -2 with errno when it could not be read.
  int Read(os::Fs& fs, int fd, unsigned* line, char* why, size_t why_n);

  const WriteOp* ops() const { return ops_; }
  size_t size() const { return n_; }

 private:
  bool Keep(const char* s, size_t n, size_t* at);
  bool Push(size_t section, size_t key, size_t value);
  bool Build();

  char* bytes_ = nullptr;
  size_t bytes_len_ = 0, bytes_cap_ = 0;
  size_t* at_ = nullptr;  // three offsets in bytes_ per set
  size_t n_ = 0, cap_ = 0;
  WriteOp* ops_ = nullptr;
};

}  // namespace profiles

#endif  // PROFILES_PROFILES_FRAGMENT_H_
