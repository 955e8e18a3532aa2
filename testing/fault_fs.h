// SPDX-License-Identifier: MIT
// A file system for tests and fuzzers: the real one, except that it can fail
// its Nth system call and cut reads and writes short. The drivers never link
// it.

#ifndef PROFILES_TESTING_FAULT_FS_H_
#define PROFILES_TESTING_FAULT_FS_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os/fs.h"

namespace profiles {
namespace testing {

class FaultFs final : public os::Fs {
 public:
  // Fails the `n`th call from now on (1-based) with `err`; 0 fails none.
  void FailAt(long n, int err) {
    faults_.clear();
    if (n > 0) faults_[n] = err;
    calls_ = 0;
    failed_.clear();
    log_.clear();
  }
  // Fails the `n`th call as well, counted from the same start.
  void AlsoFailAt(long n, int err) { faults_[n] = err; }
  // Moves at most a few bytes per read and write, to exercise every loop
  // that must cope with short transfers.
  void set_short_io(bool on) { short_io_ = on; }
  // Refuses copies inside the kernel (EXDEV), as across file systems on
  // older kernels, or EOPNOTSUPP and ENOSYS elsewhere: `err` 0 allows them.
  void set_refuse_copy_range(int err) { refuse_copy_range_ = err; }
  // Refuses unnamed files (O_TMPFILE) as an older kernel or a file system
  // without them does.
  void set_refuse_tmpfile(bool on) { refuse_tmpfile_ = on; }
  // Has no openat2 (ENOSYS), as kernels before 5.6.
  void set_refuse_openat2(bool on) { refuse_openat2_ = on; }
  // Refuses an exclusive lock on a descriptor opened read-only (EBADF), as
  // where flock is emulated with POSIX record locks (NFS).
  void set_lock_needs_write(bool on) { lock_needs_write_ = on; }
  // Orders the crash tests must catch: an update made with them is not
  // durable, and a cut must show it. The first fsync of the directory
  // $XDG_STATE_HOME names (the recovery place, where an in-place update
  // keeps its recovery copy) is counted and reported done, but not made.
  void set_skip_cwd_sync(bool on) { skip_cwd_sync_ = on; }
  // The fsync of the file being prepared (the last one opened with
  // O_TMPFILE or O_CREAT) is reported done, and made only right after the
  // rename or link that gives it a name outside the update's own (".prf"),
  // as a counted call of its own.
  void set_fsync_after_rename(bool on) { fsync_after_rename_ = on; }
  // Runs `hook` before every counted call, with its number and name (a test
  // can stop an update at a chosen call there).
  void set_before_call(std::function<void(long, const char*)> hook) { hook_ = std::move(hook); }
  // Calls counted since the last FailAt.
  long calls() const { return calls_; }
  // Names of the calls that were failed, space-separated, or "".
  const std::string& failed() const { return failed_; }
  // Names of every call counted since the last FailAt, in order.
  const std::vector<std::string>& log() const { return log_; }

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

 private:
  // Counts a call; true when this one is to fail (errno is then set).
  bool Fails(const char* name);
  // After a rename or link to `to` (0 when it succeeded): the fsync that
  // set_fsync_after_rename held back, if any.
  int Deferred(int r, const char* to);
  void NoteOpened(int fd, const char* path, int flags);

  os::PosixFs real_;
  std::map<long, int> faults_;  // call number -> errno
  long calls_ = 0;
  bool short_io_ = false;
  bool refuse_tmpfile_ = false;
  bool refuse_openat2_ = false;
  int refuse_copy_range_ = 0;
  bool lock_needs_write_ = false;
  bool skip_cwd_sync_ = false, cwd_sync_skipped_ = false;
  bool fsync_after_rename_ = false, fsync_deferred_ = false;
  int cwd_fd_ = -1, new_fd_ = -1;
  std::function<void(long, const char*)> hook_;
  unsigned short_step_ = 0;
  std::string failed_;
  std::vector<std::string> log_;
};

}  // namespace testing
}  // namespace profiles

#endif  // PROFILES_TESTING_FAULT_FS_H_
