// SPDX-License-Identifier: MIT
// Content held in memory behind the `Fs` seam, for the passes of a small
// profile's chain of changes (chain.h): descriptors 0 and 1 are two
// growing buffers, read by pread and written by write (appended). It
// serves those calls and the status they need; every other call is the
// seam's own, which fails with ENOSYS.

#ifndef PROFILES_PROFILES_MEMORY_FS_H_
#define PROFILES_PROFILES_MEMORY_FS_H_

#include <cstddef>

#include "os/fs.h"

namespace profiles {

class MemoryFs final : public os::Fs {
 public:
  MemoryFs() = default;
  ~MemoryFs();
  MemoryFs(const MemoryFs&) = delete;
  MemoryFs& operator=(const MemoryFs&) = delete;
  void Clear(int fd) { buf_[fd].size = 0; }
  const char* data(int fd) const { return buf_[fd].data; }
  size_t size(int fd) const { return buf_[fd].size; }

  ssize_t Pread(int fd, void* out, size_t n, off_t at) override;
  ssize_t Write(int fd, const void* data, size_t n) override;
  ssize_t Writev(int fd, const struct iovec* iov, int n) override;
  int Fstat(int fd, struct stat* st) override;

 private:
  struct Buffer {
    char* data = nullptr;
    size_t size = 0, cap = 0;
  };
  static bool Valid(int fd);
  Buffer buf_[2];
};

}  // namespace profiles

#endif  // PROFILES_PROFILES_MEMORY_FS_H_
