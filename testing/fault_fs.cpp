// SPDX-License-Identifier: MIT
// The failing file system of fault_fs.h.

#include "testing/fault_fs.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace profiles {
namespace testing {

// Wraps the real file system so that a test can make chosen calls fail, run short or be refused.
// Nearly every method first asks this one, which numbers and logs the call, runs the hook, then
// looks the number up among the planned faults; on a match the method returns failure without
// doing the real work. The hook runs before the lookup, so a fault it adds for the current number
// still takes effect. Opens record two descriptors, the recovery directory's and the new file's,
// which the fsync, close and link or rename methods then use to skip or delay a sync.
bool FaultFs::Fails(const char* name) {
  ++calls_;
  log_.push_back(name);
  if (hook_) hook_(calls_, name);
  auto it = faults_.find(calls_);
  if (it == faults_.end()) return false;
  if (!failed_.empty()) failed_ += ' ';
  failed_ += name;
  errno = it->second;
  return true;
}

// Called after each successful or failed open. Its own lookups go straight to real_, so they
// neither take a call number nor shift the planned faults.
void FaultFs::NoteOpened(int fd, const char* path, int flags) {
  if (fd < 0) return;
  const char* place = real_.EnvironmentVariable("XDG_STATE_HOME");
  // The recovery place, told by the directory itself: it may be opened by
  // its path, or at the end of a walk, by its last component.
  struct stat opened, named;
  // O_TMPFILE contains the O_DIRECTORY bit, so unnamed files have to be ruled out by the full
  // mask. When the path differs from the variable's text, device and inode decide.
  if ((flags & O_DIRECTORY) != 0 && (flags & O_TMPFILE) != O_TMPFILE && (flags & O_PATH) == 0 &&
      place != nullptr &&
      (strcmp(path, place) == 0 ||
       (real_.Fstat(fd, &opened) == 0 && real_.Stat(place, &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)))
    cwd_fd_ = fd;
  // The whole mask is compared because a plain directory open shares a bit with O_TMPFILE and
  // would otherwise count as a new file.
  if ((flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) != 0) {
    new_fd_ = fd;
    // A sync still held for an earlier new file must not be made on this one.
    fsync_deferred_ = false;
  }
}

// Passes on the result `r` of a link or rename, making the held fsync when the new name is a final
// one: "test.ini" releases it, ".prf1" leaves it held. new_fd_ must still be open by then. A
// failure here returns -1 although the name is already in place.
int FaultFs::Deferred(int r, const char* to) {
  if (r != 0 || !fsync_deferred_ || strncmp(to, ".prf", 4) == 0) return r;
  // Cleared before the attempt, so a failed fsync is not tried again at the next rename.
  fsync_deferred_ = false;
  const int err = errno;
  if (Fails("fsync") || real_.Fsync(new_fd_) != 0) return -1;
  errno = err;
  return 0;
}

int FaultFs::Open(const char* path, int flags, mode_t mode) {
  if (Fails("open")) return -1;
  // Comes after the count, so a refused open uses up a number but is not listed in failed_.
  if (refuse_tmpfile_ && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = real_.Open(path, flags, mode);
  NoteOpened(fd, path, flags);
  return fd;
}
ssize_t FaultFs::Read(int fd, void* buf, size_t n) {
  if (Fails("read")) return -1;
  // Gives 1 to 7 bytes and at most n: with n = 4 and a step of 5, 5 % 4 + 1 = 2. The result is
  // never 0, which a reader would take for the end of the file.
  if (short_io_ && n > 1) n = 1 + (short_step_++ % 7) % n;
  return real_.Read(fd, buf, n);
}
ssize_t FaultFs::Pread(int fd, void* buf, size_t n, off_t offset) {
  if (Fails("pread")) return -1;
  if (short_io_ && n > 1) n = 1 + (short_step_++ % 7) % n;
  return real_.Pread(fd, buf, n, offset);
}
ssize_t FaultFs::Write(int fd, const void* buf, size_t n) {
  if (Fails("write")) return -1;
  if (short_io_ && n > 1) n = 1 + (short_step_++ % 7) % n;
  return real_.Write(fd, buf, n);
}
ssize_t FaultFs::Writev(int fd, const struct iovec* iov, int n) {
  if (Fails("writev")) return -1;
  // An empty vector goes through as it is, since iov[0] may only be read when n is at least 1.
  if (!short_io_ || n < 1) return real_.Writev(fd, iov, n);
  // Short: a few bytes of the first buffer.
  size_t k = iov[0].iov_len;
  if (k > 1) k = 1 + (short_step_++ % 7) % k;
  return real_.Write(fd, iov[0].iov_base, k);
}
ssize_t FaultFs::CopyRange(int from, off_t* offset, int to, size_t n) {
  if (Fails("copy_file_range")) return -1;
  if (refuse_copy_range_ != 0) {
    errno = refuse_copy_range_;
    return -1;
  }
  if (short_io_ && n > 1) n = 1 + (short_step_++ % 7) % n;
  return real_.CopyRange(from, offset, to, n);
}
int FaultFs::Fsync(int fd) {
  if (Fails("fsync")) return -1;
  // Happens once in the object's lifetime, as FailAt does not reset the flag. An injected failure
  // returns earlier and leaves the skip unused.
  if (skip_cwd_sync_ && !cwd_sync_skipped_ && fd == cwd_fd_) {
    cwd_sync_skipped_ = true;
    return 0;
  }
  // Repeated syncs before the rename merge into one held sync.
  if (fsync_after_rename_ && fd == new_fd_) {
    fsync_deferred_ = true;
    return 0;
  }
  return real_.Fsync(fd);
}
int FaultFs::Fdatasync(int fd) { return Fails("fdatasync") ? -1 : real_.Fdatasync(fd); }
int FaultFs::Syncfs(int fd) { return Fails("syncfs") ? -1 : real_.Syncfs(fd); }
int FaultFs::Close(int fd) {
  // Both numbers are forgotten before the close, even one that will fail, because the system may
  // give the same number to an unrelated file next.
  if (fd == cwd_fd_) cwd_fd_ = -1;
  if (fd == new_fd_) new_fd_ = -1;
  // A failed close still releases the descriptor, as on Linux.
  if (Fails("close")) {
    // The real close may change errno, and the caller must see the injected one.
    int err = errno;
    real_.Close(fd);
    errno = err;
    return -1;
  }
  return real_.Close(fd);
}
int FaultFs::Fstat(int fd, struct stat* st) { return Fails("fstat") ? -1 : real_.Fstat(fd, st); }
int FaultFs::Fstatfs(int fd, struct statfs* st) {
  return Fails("fstatfs") ? -1 : real_.Fstatfs(fd, st);
}
int FaultFs::Fstatx(int fd, unsigned int mask, struct statx* st) {
  return Fails("statx") ? -1 : real_.Fstatx(fd, mask, st);
}
int FaultFs::Stat(const char* path, struct stat* st) {
  return Fails("stat") ? -1 : real_.Stat(path, st);
}
int FaultFs::Lstat(const char* path, struct stat* st) {
  return Fails("lstat") ? -1 : real_.Lstat(path, st);
}
int FaultFs::Flock(int fd, int op) {
  if (Fails("flock")) return -1;
  // Shared locks and unlocks pass. If fcntl itself fails, -1 masked is not O_RDONLY, so the real
  // call reports the bad descriptor.
  if (lock_needs_write_ && (op & LOCK_EX) != 0 && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  return real_.Flock(fd, op);
}
int FaultFs::Fchmod(int fd, mode_t mode) { return Fails("fchmod") ? -1 : real_.Fchmod(fd, mode); }
int FaultFs::Fchown(int fd, uid_t uid, gid_t gid) {
  return Fails("fchown") ? -1 : real_.Fchown(fd, uid, gid);
}
int FaultFs::Ftruncate(int fd, off_t length) {
  return Fails("ftruncate") ? -1 : real_.Ftruncate(fd, length);
}
int FaultFs::Fallocate(int fd, int mode, off_t offset, off_t len) {
  return Fails("fallocate") ? -1 : real_.Fallocate(fd, mode, offset, len);
}
int FaultFs::FcntlLock(int fd, int cmd, struct flock* lock) {
  return Fails("fcntl") ? -1 : real_.FcntlLock(fd, cmd, lock);
}
int FaultFs::Rename(const char* from, const char* to) {
  return Fails("rename") ? -1 : real_.Rename(from, to);
}
int FaultFs::Rename2(const char* from, const char* to, unsigned flags) {
  return Fails("rename2") ? -1 : real_.Rename2(from, to, flags);
}
int FaultFs::Link(const char* from, const char* to, int flags) {
  return Fails("link") ? -1 : real_.Link(from, to, flags);
}
int FaultFs::Unlink(const char* path) { return Fails("unlink") ? -1 : real_.Unlink(path); }
int FaultFs::OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  if (Fails("openat")) return -1;
  if (refuse_tmpfile_ && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = real_.OpenAt(dirfd, path, flags, mode);
  NoteOpened(fd, path, flags);
  return fd;
}
int FaultFs::FstatAt(int dirfd, const char* path, struct stat* st, int flags) {
  return Fails("fstatat") ? -1 : real_.FstatAt(dirfd, path, st, flags);
}
int FaultFs::LinkAt(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) {
  // An injected failure skips Deferred, so a held fsync waits for a later attempt.
  return Fails("linkat") ? -1 : Deferred(real_.LinkAt(from_dirfd, from, to_dirfd, to, flags), to);
}
int FaultFs::RenameAt(int from_dirfd, const char* from, int to_dirfd, const char* to,
                      unsigned flags) {
  // When a sync was held, one rename takes two numbers: call 8 for the rename, 9 for the fsync.
  return Fails("renameat") ? -1
                           : Deferred(real_.RenameAt(from_dirfd, from, to_dirfd, to, flags), to);
}
int FaultFs::UnlinkAt(int dirfd, const char* path, int flags) {
  return Fails("unlinkat") ? -1 : real_.UnlinkAt(dirfd, path, flags);
}
int FaultFs::OpenAt2(int dirfd, const char* path, int flags, unsigned long long resolve) {
  if (Fails("openat2")) return -1;
  if (refuse_openat2_) {
    errno = ENOSYS;
    return -1;
  }
  const int fd = real_.OpenAt2(dirfd, path, flags, resolve);
  NoteOpened(fd, path, flags);
  return fd;
}
ssize_t FaultFs::ReadLinkAt(int dirfd, const char* path, char* buf, size_t size) {
  return Fails("readlinkat") ? -1 : real_.ReadLinkAt(dirfd, path, buf, size);
}
int FaultFs::ReopenDir(int dirfd, int flags) {
  if (Fails("reopen")) return -1;
  const int fd = real_.ReopenDir(dirfd, flags);
  // The current directory reopened is the one opened as ".".
  if (dirfd == AT_FDCWD) NoteOpened(fd, ".", flags | O_DIRECTORY);
  return fd;
}
ssize_t FaultFs::Flistxattr(int fd, char* list, size_t size) {
  return Fails("flistxattr") ? -1 : real_.Flistxattr(fd, list, size);
}
ssize_t FaultFs::Fgetxattr(int fd, const char* name, void* value, size_t size) {
  return Fails("fgetxattr") ? -1 : real_.Fgetxattr(fd, name, value, size);
}
int FaultFs::Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return Fails("fsetxattr") ? -1 : real_.Fsetxattr(fd, name, value, size, flags);
}
int FaultFs::Fremovexattr(int fd, const char* name) {
  return Fails("fremovexattr") ? -1 : real_.Fremovexattr(fd, name);
}
int FaultFs::Access(const char* path, int mode) {
  return Fails("access") ? -1 : real_.Access(path, mode);
}
bool FaultFs::RealPath(const char* path, char* out) {
  return Fails("realpath") ? false : real_.RealPath(path, out);
}
// Not counted or logged, so it cannot be made to fail.
const char* FaultFs::EnvironmentVariable(const char* name) {
  return real_.EnvironmentVariable(name);
}
bool FaultFs::RandomBytes(void* buf, size_t n) {
  return Fails("random") ? false : real_.RandomBytes(buf, n);
}

}  // namespace testing
}  // namespace profiles
