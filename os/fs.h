// SPDX-License-Identifier: MIT
// The system seam: every system call the library makes goes through `Fs`,
// so that tests and fuzzers can hand in a file system that fails on demand
// (testing/fault_fs.h). `PosixFs` is the real one. The guards below close
// and remove what a call owns, without disturbing the errno it reports.
// Nothing here needs the C++ runtime: no exceptions, no allocation, and no
// pure virtual (whose stub would come from it).

#ifndef PROFILES_OS_FS_H_
#define PROFILES_OS_FS_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>  // PATH_MAX
#include <cstddef>
#include <cstdio>  // RENAME_NOREPLACE

// RenameAt's flag that refuses to replace a name, for a C library whose
// headers lack it (the kernel's value).
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace profiles {
namespace os {

// System calls, POSIX style: a failure returns -1 (or null, or false) and
// sets errno. Each call of the base fails with ENOSYS: `PosixFs` and the
// fakes give them all. Never deleted through this base, so its destructor
// is not virtual (a virtual one would bring in operator delete).
class Fs {
 public:
  virtual int Open(const char* /*path*/, int /*flags*/, mode_t /*mode*/) {
    return Unsupported<int>(-1);
  }
  virtual ssize_t Read(int /*fd*/, void* /*buf*/, size_t /*n*/) { return Unsupported<ssize_t>(-1); }
  virtual ssize_t Pread(int /*fd*/, void* /*buf*/, size_t /*n*/, off_t /*offset*/) {
    return Unsupported<ssize_t>(-1);
  }
  virtual ssize_t Write(int /*fd*/, const void* /*buf*/, size_t /*n*/) {
    return Unsupported<ssize_t>(-1);
  }
  virtual ssize_t Writev(int /*fd*/, const struct iovec* /*iov*/, int /*n*/) {
    return Unsupported<ssize_t>(-1);
  }
  // copy_file_range: up to `n` bytes of `from`, read at `*offset` (which
  // advances), written at `to`'s file position, inside the kernel.
  virtual ssize_t CopyRange(int /*from*/, off_t* /*offset*/, int /*to*/, size_t /*n*/) {
    return Unsupported<ssize_t>(-1);
  }
  virtual int Fsync(int /*fd*/) { return Unsupported<int>(-1); }
  virtual int Fdatasync(int /*fd*/) { return Unsupported<int>(-1); }
  // Syncs the whole file system that holds `fd`.
  virtual int Syncfs(int /*fd*/) { return Unsupported<int>(-1); }
  virtual int Close(int /*fd*/) { return Unsupported<int>(-1); }
  virtual int Fstat(int /*fd*/, struct stat* /*st*/) { return Unsupported<int>(-1); }
  virtual int Fstatfs(int /*fd*/, struct statfs* /*st*/) { return Unsupported<int>(-1); }
  // statx of the open file `fd`, for what struct stat lacks (the birth time).
  virtual int Fstatx(int /*fd*/, unsigned int /*mask*/, struct statx* /*st*/) {
    return Unsupported<int>(-1);
  }
  virtual int Stat(const char* /*path*/, struct stat* /*st*/) { return Unsupported<int>(-1); }
  virtual int Lstat(const char* /*path*/, struct stat* /*st*/) { return Unsupported<int>(-1); }
  virtual int Flock(int /*fd*/, int /*op*/) { return Unsupported<int>(-1); }
  virtual int Fchmod(int /*fd*/, mode_t /*mode*/) { return Unsupported<int>(-1); }
  virtual int Fchown(int /*fd*/, uid_t /*uid*/, gid_t /*gid*/) { return Unsupported<int>(-1); }
  virtual int Ftruncate(int /*fd*/, off_t /*length*/) { return Unsupported<int>(-1); }
  // fallocate with its mode flags (FALLOC_FL_KEEP_SIZE).
  virtual int Fallocate(int /*fd*/, int /*mode*/, off_t /*offset*/, off_t /*len*/) {
    return Unsupported<int>(-1);
  }
  // fcntl's record-lock commands only (F_OFD_SETLK, F_OFD_GETLK, ...).
  virtual int FcntlLock(int /*fd*/, int /*cmd*/, struct flock* /*lock*/) {
    return Unsupported<int>(-1);
  }
  virtual int Rename(const char* /*from*/, const char* /*to*/) { return Unsupported<int>(-1); }
  // rename with renameat2 flags (RENAME_NOREPLACE).
  virtual int Rename2(const char* /*from*/, const char* /*to*/, unsigned /*flags*/) {
    return Unsupported<int>(-1);
  }
  // linkat relative to the current directory, with its flags
  // (AT_SYMLINK_FOLLOW).
  virtual int Link(const char* /*from*/, const char* /*to*/, int /*flags*/) {
    return Unsupported<int>(-1);
  }
  virtual int Unlink(const char* /*path*/) { return Unsupported<int>(-1); }
  // The calls relative to an open directory, so that an update acts on the
  // directory it checked, whatever its name holds by then.
  virtual int OpenAt(int /*dirfd*/, const char* /*path*/, int /*flags*/, mode_t /*mode*/) {
    return Unsupported<int>(-1);
  }
  virtual int FstatAt(int /*dirfd*/, const char* /*path*/, struct stat* /*st*/, int /*flags*/) {
    return Unsupported<int>(-1);
  }
  virtual int LinkAt(int /*from_dirfd*/, const char* /*from*/, int /*to_dirfd*/, const char* /*to*/,
                     int /*flags*/) {
    return Unsupported<int>(-1);
  }
  // renameat2: flags 0 is a plain renameat.
  virtual int RenameAt(int /*from_dirfd*/, const char* /*from*/, int /*to_dirfd*/,
                       const char* /*to*/, unsigned /*flags*/) {
    return Unsupported<int>(-1);
  }
  virtual int UnlinkAt(int /*dirfd*/, const char* /*path*/, int /*flags*/) {
    return Unsupported<int>(-1);
  }
  // openat2 with its RESOLVE_* flags (RESOLVE_NO_SYMLINKS): ENOSYS where
  // the kernel has none.
  virtual int OpenAt2(int /*dirfd*/, const char* /*path*/, int /*flags*/,
                      unsigned long long /*resolve*/) {
    return Unsupported<int>(-1);
  }
  // readlinkat: the target of the link `path` in `dirfd` ("" for the link
  // open as `dirfd` itself, O_PATH), not terminated; its length.
  virtual ssize_t ReadLinkAt(int /*dirfd*/, const char* /*path*/, char* /*buf*/, size_t /*size*/) {
    return Unsupported<ssize_t>(-1);
  }
  // The directory `dirfd` (an O_PATH descriptor, or AT_FDCWD for the
  // current one) opened anew with `flags`, without looking up any name.
  virtual int ReopenDir(int /*dirfd*/, int /*flags*/) { return Unsupported<int>(-1); }
  // Extended attributes of an open file (ACLs travel as such).
  virtual ssize_t Flistxattr(int /*fd*/, char* /*list*/, size_t /*size*/) {
    return Unsupported<ssize_t>(-1);
  }
  virtual ssize_t Fgetxattr(int /*fd*/, const char* /*name*/, void* /*value*/, size_t /*size*/) {
    return Unsupported<ssize_t>(-1);
  }
  virtual int Fsetxattr(int /*fd*/, const char* /*name*/, const void* /*value*/, size_t /*size*/,
                        int /*flags*/) {
    return Unsupported<int>(-1);
  }
  virtual int Fremovexattr(int /*fd*/, const char* /*name*/) { return Unsupported<int>(-1); }
  // Whether the effective user may access `path` in `mode` (W_OK, ...).
  virtual int Access(const char* /*path*/, int /*mode*/) { return Unsupported<int>(-1); }
  // The canonical absolute path of `path`, links resolved, into `out`
  // (PATH_MAX bytes, as for realpath); false on failure.
  virtual bool RealPath(const char* /*path*/, char* /*out*/) { return Unsupported<bool>(false); }
  // Not the file system, but asked through the same seam so that a test can
  // fail or change them too: the process's environment (PATH, for the
  // search), and unpredictable bytes (for temporary names).
  // The value of an environment variable, or null when it is unset.
  virtual const char* EnvironmentVariable(const char* /*name*/) {
    return Unsupported<const char*>(nullptr);
  }
  // Fills `buf` with unpredictable bytes; false on failure.
  virtual bool RandomBytes(void* /*buf*/, size_t /*n*/) { return Unsupported<bool>(false); }

 protected:
  Fs() = default;
  ~Fs() = default;
  Fs(const Fs&) = default;
  Fs& operator=(const Fs&) = default;

 private:
  template <typename R>
  static R Unsupported(R r) {
    errno = ENOSYS;
    return r;
  }
};

// The real file system. Stateless: a call may make one on its stack.
class PosixFs final : public Fs {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buf, size_t n) override;
  ssize_t Pread(int fd, void* buf, size_t n, off_t offset) override;
  ssize_t Write(int fd, const void* buf, size_t n) override;
  ssize_t Writev(int fd, const struct iovec* iov, int n) override;
  ssize_t CopyRange(int from, off_t* offset, int to, size_t n) override;
  int Fsync(int fd) override;
  int Fdatasync(int fd) override;
  int Syncfs(int fd) override;
  int Close(int fd) override;
  int Fstat(int fd, struct stat* st) override;
  int Fstatfs(int fd, struct statfs* st) override;
  int Fstatx(int fd, unsigned int mask, struct statx* st) override;
  int Stat(const char* path, struct stat* st) override;
  int Lstat(const char* path, struct stat* st) override;
  int Flock(int fd, int op) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t uid, gid_t gid) override;
  int Ftruncate(int fd, off_t length) override;
  int Fallocate(int fd, int mode, off_t offset, off_t len) override;
  int FcntlLock(int fd, int cmd, struct flock* lock) override;
  int Rename(const char* from, const char* to) override;
  int Rename2(const char* from, const char* to, unsigned flags) override;
  int Link(const char* from, const char* to, int flags) override;
  int Unlink(const char* path) override;
  int OpenAt(int dirfd, const char* path, int flags, mode_t mode) override;
  int FstatAt(int dirfd, const char* path, struct stat* st, int flags) override;
  int LinkAt(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) override;
  int RenameAt(int from_dirfd, const char* from, int to_dirfd, const char* to,
               unsigned flags) override;
  int UnlinkAt(int dirfd, const char* path, int flags) override;
  int OpenAt2(int dirfd, const char* path, int flags, unsigned long long resolve) override;
  ssize_t ReadLinkAt(int dirfd, const char* path, char* buf, size_t size) override;
  int ReopenDir(int dirfd, int flags) override;
  ssize_t Flistxattr(int fd, char* list, size_t size) override;
  ssize_t Fgetxattr(int fd, const char* name, void* value, size_t size) override;
  int Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override;
  int Fremovexattr(int fd, const char* name) override;
  int Access(const char* path, int mode) override;
  bool RealPath(const char* path, char* out) override;
  const char* EnvironmentVariable(const char* name) override;
  bool RandomBytes(void* buf, size_t n) override;
};

// Size of the blocks moved between a file and a buffer.
constexpr size_t kBlockSize = 64 * 1024;

// Whether two statuses are of one file.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes all `n` bytes, looping over short writes and EINTR. `written`, when
// given, grows by what reached the file, also when a later write failed.
bool WriteAll(Fs& fs, int fd, const char* data, size_t n, size_t* written = nullptr);
// Writes the `na` bytes at `a`, then the `nb` at `b`, in as few calls as the
// system allows, from where they are.
bool WriteAll2(Fs& fs, int fd, const char* a, size_t na, const char* b, size_t nb);

// Retries a call interrupted by a signal (never used for close: the
// descriptor is gone either way, and may already be someone else's).
template <typename F>
auto RetryEintr(F f) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// Keeps errno across cleanup, so that a call reports the failure that made
// it give up rather than that of an unlink or close on the way out.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Closes a descriptor the caller owns when it goes out of scope.
class FdGuard {
 public:
  FdGuard(Fs& fs, int fd) : fs_(fs), fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      fs_.Close(fd_);
    }
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close result.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || fs_.Close(fd) == 0;
  }

 private:
  Fs& fs_;
  int fd_;
};

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_FS_H_
