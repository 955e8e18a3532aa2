// SPDX-License-Identifier: MIT
// The POSIX side of the system seam: each method is the system call of the
// same name and nothing more, so that tests can put a fake in its place;
// and the write loop every writer shares.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__) && defined(__x86_64__) && !defined(__ILP32__)
#include <sys/syscall.h>
#endif

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "os/fs.h"

// 32-bit builds need the large-file interfaces (_FILE_OFFSET_BITS=64):
// without them a status call on a file past 2 GiB, or with an inode number
// past 32 bits, fails with EOVERFLOW.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace profiles {
namespace os {

int PosixFs::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t PosixFs::Read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t PosixFs::Pread(int fd, void* buf, size_t n, off_t offset) {
  return ::pread(fd, buf, n, offset);
}
ssize_t PosixFs::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
ssize_t PosixFs::Writev(int fd, const struct iovec* iov, int n) { return ::writev(fd, iov, n); }
ssize_t PosixFs::CopyRange(int from, off_t* offset, int to, size_t n) {
  loff_t at = *offset;
  const ssize_t r = ::copy_file_range(from, &at, to, nullptr, n, 0);
  if (r > 0) *offset = static_cast<off_t>(at);
  return r;
}
int PosixFs::Fsync(int fd) { return ::fsync(fd); }
int PosixFs::Fdatasync(int fd) { return ::fdatasync(fd); }
int PosixFs::Syncfs(int fd) { return ::syncfs(fd); }
int PosixFs::Close(int fd) { return ::close(fd); }
int PosixFs::Fstat(int fd, struct stat* st) {
#if defined(__linux__) && defined(__x86_64__) && !defined(__ILP32__)
  // The C library's fstat goes through fstatat with an empty path, which the
  // kernel must copy in and look at; the plain call costs a good part less,
  // and on this target the kernel's struct stat is the C library's.
  return static_cast<int>(::syscall(SYS_fstat, fd, st));
#else
  return ::fstat(fd, st);
#endif
}
int PosixFs::Fstatfs(int fd, struct statfs* st) { return ::fstatfs(fd, st); }
int PosixFs::Fstatx(int fd, unsigned int mask, struct statx* st) {
  return ::statx(fd, "", AT_EMPTY_PATH, mask, st);
}
int PosixFs::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int PosixFs::Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int PosixFs::Flock(int fd, int op) { return ::flock(fd, op); }
int PosixFs::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int PosixFs::Fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int PosixFs::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int PosixFs::Fallocate(int fd, int mode, off_t offset, off_t len) {
  return ::fallocate(fd, mode, offset, len);
}
int PosixFs::FcntlLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }
int PosixFs::Rename(const char* from, const char* to) { return ::rename(from, to); }
int PosixFs::Rename2(const char* from, const char* to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int PosixFs::Link(const char* from, const char* to, int flags) {
  return ::linkat(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int PosixFs::Unlink(const char* path) { return ::unlink(path); }
int PosixFs::OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
int PosixFs::FstatAt(int dirfd, const char* path, struct stat* st, int flags) {
  return ::fstatat(dirfd, path, st, flags);
}
int PosixFs::LinkAt(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) {
  return ::linkat(from_dirfd, from, to_dirfd, to, flags);
}
int PosixFs::RenameAt(int from_dirfd, const char* from, int to_dirfd, const char* to,
                      unsigned flags) {
  return ::renameat2(from_dirfd, from, to_dirfd, to, flags);
}
int PosixFs::UnlinkAt(int dirfd, const char* path, int flags) {
  return ::unlinkat(dirfd, path, flags);
}
int PosixFs::OpenAt2(int dirfd, const char* path, int flags, unsigned long long resolve) {
#ifdef SYS_openat2
  // The C library has no wrapper yet; the kernel's struct open_how. Large
  // files as the C library's open asks for them (O_LARGEFILE is 0 where
  // that is the only kind).
  struct {
    unsigned long long flags, mode, resolve;
  } how = {static_cast<unsigned long long>(static_cast<unsigned>(flags | O_LARGEFILE)), 0, resolve};
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
#else
  (void)dirfd, (void)path, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}
ssize_t PosixFs::ReadLinkAt(int dirfd, const char* path, char* buf, size_t size) {
  return ::readlinkat(dirfd, path, buf, size);
}
int PosixFs::ReopenDir(int dirfd, int flags) { return ::openat(dirfd, ".", flags | O_DIRECTORY); }
ssize_t PosixFs::Flistxattr(int fd, char* list, size_t size) {
  return ::flistxattr(fd, list, size);
}
ssize_t PosixFs::Fgetxattr(int fd, const char* name, void* value, size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int PosixFs::Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int PosixFs::Fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
int PosixFs::Access(const char* path, int mode) {
  // The effective ids decide what the update may do, not the real ones.
  return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS);
}
bool PosixFs::RealPath(const char* path, char* out) { return ::realpath(path, out) != nullptr; }
const char* PosixFs::EnvironmentVariable(const char* name) { return std::getenv(name); }
bool PosixFs::RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(Fs& fs, int fd, const char* data, size_t n, size_t* written) {
  while (n > 0) {
    ssize_t w = RetryEintr([&] { return fs.Write(fd, data, n); });
    if (w <= 0) {
      // A write that moves nothing would loop forever; take it as a full disk.
      if (w == 0) errno = ENOSPC;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    if (written != nullptr) *written += static_cast<size_t>(w);
  }
  return true;
}

bool WriteAll2(Fs& fs, int fd, const char* a, size_t na, const char* b, size_t nb) {
  while (na > 0 && nb > 0) {
    struct iovec iov[2] = {{const_cast<char*>(a), na}, {const_cast<char*>(b), nb}};
    const ssize_t w = RetryEintr([&] { return fs.Writev(fd, iov, 2); });
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;  // as in WriteAll
      return false;
    }
    size_t k = static_cast<size_t>(w);
    if (k < na) {
      a += k;
      na -= k;
      continue;
    }
    k -= na;
    na = 0;
    b += k;
    nb -= k;
  }
  return WriteAll(fs, fd, a, na) && WriteAll(fs, fd, b, nb);
}

}  // namespace os
}  // namespace profiles
