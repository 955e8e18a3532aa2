// The real file system, except that a profile the update creates gets the
// permission bits asked for with --mode, exactly (the umask does not apply).
// Only files made while no profile was found are given them: the update's
// temporary files for an existing profile keep the default, and get the
// profile's own bits when they are finished.

#ifndef PROFILES_CLI_MODE_FS_H_
#define PROFILES_CLI_MODE_FS_H_

#include <fcntl.h>

#include "os/fs.h"

namespace profiles {
namespace cli {

class ModeFs final : public os::Fs {
 public:
  explicit ModeFs(mode_t mode) : mode_(mode) {}

  int Open(const char* path, int flags, mode_t mode) override {
    return OpenAt(AT_FDCWD, path, flags, mode);
  }
  int OpenAt(int dirfd, const char* path, int flags, mode_t mode) override {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (!creates || opened_existing_) {
      const int fd = real_.OpenAt(dirfd, path, flags, mode);
      // The search opens the profile for reading: from then on the update
      // works on an existing profile. (A directory opened for the calls
      // relative to it is no profile.)
      if (fd >= 0 && !creates && (flags & O_DIRECTORY) == 0) opened_existing_ = true;
      return fd;
    }
    const int fd = real_.OpenAt(dirfd, path, flags, mode_);
    if (fd >= 0 && real_.Fchmod(fd, mode_) != 0) {
      os::ErrnoKeeper keep;
      real_.Close(fd);
      if ((flags & O_TMPFILE) != O_TMPFILE) real_.UnlinkAt(dirfd, path, 0);
      return -1;
    }
    return fd;
  }
  int FstatAt(int dirfd, const char* path, struct stat* st, int flags) override {
    return real_.FstatAt(dirfd, path, st, flags);
  }
  int LinkAt(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) override {
    return real_.LinkAt(from_dirfd, from, to_dirfd, to, flags);
  }
  int RenameAt(int from_dirfd, const char* from, int to_dirfd, const char* to,
               unsigned flags) override {
    return real_.RenameAt(from_dirfd, from, to_dirfd, to, flags);
  }
  int UnlinkAt(int dirfd, const char* path, int flags) override {
    return real_.UnlinkAt(dirfd, path, flags);
  }
  ssize_t Read(int fd, void* buf, size_t n) override { return real_.Read(fd, buf, n); }
  ssize_t Pread(int fd, void* buf, size_t n, off_t offset) override {
    return real_.Pread(fd, buf, n, offset);
  }
  ssize_t Write(int fd, const void* buf, size_t n) override { return real_.Write(fd, buf, n); }
  ssize_t CopyRange(int from, off_t* offset, int to, size_t n) override {
    return real_.CopyRange(from, offset, to, n);
  }
  int Fsync(int fd) override { return real_.Fsync(fd); }
  int Fdatasync(int fd) override { return real_.Fdatasync(fd); }
  int Syncfs(int fd) override { return real_.Syncfs(fd); }
  int Close(int fd) override { return real_.Close(fd); }
  int Fstat(int fd, struct stat* st) override { return real_.Fstat(fd, st); }
  int Fstatfs(int fd, struct statfs* st) override { return real_.Fstatfs(fd, st); }
  int Stat(const char* path, struct stat* st) override { return real_.Stat(path, st); }
  int Lstat(const char* path, struct stat* st) override { return real_.Lstat(path, st); }
  int Flock(int fd, int op) override { return real_.Flock(fd, op); }
  int Fchmod(int fd, mode_t mode) override { return real_.Fchmod(fd, mode); }
  int Fchown(int fd, uid_t uid, gid_t gid) override { return real_.Fchown(fd, uid, gid); }
  int Ftruncate(int fd, off_t length) override { return real_.Ftruncate(fd, length); }
  int Rename(const char* from, const char* to) override { return real_.Rename(from, to); }
  int Rename2(const char* from, const char* to, unsigned flags) override {
    return real_.Rename2(from, to, flags);
  }
  int Link(const char* from, const char* to, int flags) override { return real_.Link(from, to, flags); }
  int Unlink(const char* path) override { return real_.Unlink(path); }
  ssize_t Flistxattr(int fd, char* list, size_t size) override { return real_.Flistxattr(fd, list, size); }
  ssize_t Fgetxattr(int fd, const char* name, void* value, size_t size) override {
    return real_.Fgetxattr(fd, name, value, size);
  }
  int Fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    return real_.Fsetxattr(fd, name, value, size, flags);
  }
  int Fremovexattr(int fd, const char* name) override { return real_.Fremovexattr(fd, name); }
  int Access(const char* path, int mode) override { return real_.Access(path, mode); }
  bool RealPath(const char* path, std::string* out) override { return real_.RealPath(path, out); }
  const char* EnvironmentVariable(const char* name) override { return real_.EnvironmentVariable(name); }
  bool RandomBytes(void* buf, size_t n) override { return real_.RandomBytes(buf, n); }

 private:
  os::PosixFs real_;
  mode_t mode_;
  bool opened_existing_ = false;
};

}  // namespace cli
}  // namespace profiles

#endif  // PROFILES_CLI_MODE_FS_H_
