// SPDX-License-Identifier: MIT
// The memory file system of memory_fs.h.

#include "profiles/memory_fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace profiles {

// Keeps two files in growable heap buffers, descriptors 0 and 1 being their indexes: writes append
// to a buffer, Pread copies from any offset of it, and Fstat reports its size as a regular file's.
MemoryFs::~MemoryFs() {
  std::free(buf_[0].data);
  std::free(buf_[1].data);
}

ssize_t MemoryFs::Pread(int fd, void* out, size_t n, off_t at) {
  if (!Valid(fd)) return -1;
  const Buffer& b = buf_[fd];
  // Clamped to the size, so that an offset past the end reads 0 bytes and the subtraction below
  // cannot wrap.
  const size_t from = static_cast<size_t>(at) < b.size ? static_cast<size_t>(at) : b.size;
  const size_t k = n < b.size - from ? n : b.size - from;
  if (k > 0) std::memcpy(out, b.data + from, k);
  return static_cast<ssize_t>(k);
}

ssize_t MemoryFs::Write(int fd, const void* data, size_t n) {
  if (!Valid(fd)) return -1;
  Buffer& b = buf_[fd];
  if (b.size + n > b.cap) {
    // With 8000 bytes held in 8192, adding 10000 doubles the capacity twice, to 32768.
    size_t cap = b.cap == 0 ? 8192 : b.cap;
    while (cap < b.size + n) cap *= 2;
    char* grown = static_cast<char*>(std::realloc(b.data, cap));
    // A failed realloc leaves the old block in place, so the buffer keeps its contents.
    if (grown == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    b.data = grown;
    b.cap = cap;
  }
  std::memcpy(b.data + b.size, data, n);
  b.size += n;
  return static_cast<ssize_t>(n);
}

ssize_t MemoryFs::Writev(int fd, const struct iovec* iov, int n) {
  ssize_t total = 0;
  for (int i = 0; i < n; ++i) {
    // Pieces appended before a failure stay in the buffer.
    if (Write(fd, iov[i].iov_base, iov[i].iov_len) < 0) return -1;
    total += static_cast<ssize_t>(iov[i].iov_len);
  }
  return total;
}

int MemoryFs::Fstat(int fd, struct stat* st) {
  if (!Valid(fd)) return -1;
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0600;
  st->st_size = static_cast<off_t>(buf_[fd].size);
  return 0;
}

bool MemoryFs::Valid(int fd) {
  if (fd == 0 || fd == 1) return true;
  errno = EBADF;
  return false;
}

}  // namespace profiles
