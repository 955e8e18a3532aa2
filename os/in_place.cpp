// SPDX-License-Identifier: MIT
// The in-place overwrite of in_place.h.

#include "os/in_place.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "os/lock.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace profiles {
namespace os {

namespace {

// Copies all of `from` (read from its start) to `to`. Returns the number
// of bytes copied, or -1; `touched` tells whether any byte reached `to`
// before a failure.
off_t CopyContent(Fs& fs, int from, int to, bool* touched) {
  char* buf = static_cast<char*>(malloc(kBlockSize));
  if (buf == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  off_t total = 0;
  for (;;) {
    const ssize_t r = RetryEintr([&] { return fs.Pread(from, buf, kBlockSize, total); });
    if (r <= 0) {
      if (r < 0) total = -1;
      break;
    }
    size_t written = 0;
    const bool ok = WriteAll(fs, to, buf, static_cast<size_t>(r), &written);
    if (written > 0) *touched = true;
    if (!ok) {
      total = -1;
      break;
    }
    total += r;
  }
  const ErrnoKeeper keep;
  free(buf);
  return total;
}

// Copies the `size` bytes of `from` over the profile, which keeps its
// inode: kFailed with nothing touched until the first byte is written
// (the space for a longer content reserved, the write lock taken), kDamaged
// after that, kDone once the whole content is on disk.
Outcome Overwrite(Fs& fs, const LockedProfile& profile, int from, off_t size) {
  const int fd = RetryEintr([&] {
    return fs.OpenAt(profile.dir_fd, profile.base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  });
  if (fd < 0) return Outcome::kFailed;
  FdGuard guard(fs, fd);
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) return Outcome::kFailed;
  if (!SameFile(st, *profile.st)) {
    errno = EBUSY;  // replaced by a writer that ignores the lock
    return Outcome::kFailed;
  }
  // A full file system must fail here, before the first byte is
  // overwritten. One that cannot reserve (no fallocate) is written as it is;
  // the recovery copy covers a failure then.
  if (size > st.st_size &&
      RetryEintr([&] { return fs.Fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, size - st.st_size); }) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return Outcome::kFailed;
  // Readers wait for this lock (ReadLock), so none sees half of each. It is
  // the update's own record lock made exclusive: another of this process's
  // descriptors would wait for that one.
  bool no_locks = false;
  if (!WriteLock(fs, profile.fd, profile.lock_wait_ms, &no_locks)) return Outcome::kFailed;
  bool touched = false;
  if (CopyContent(fs, from, fd, &touched) < 0) return touched ? Outcome::kDamaged : Outcome::kFailed;
  // The new bytes go to disk before the cut: a journal may commit the
  // truncate with the last block while the overwritten blocks are still in
  // memory.
  if (RetryEintr([&] { return fs.Fdatasync(fd); }) != 0 ||
      RetryEintr([&] { return fs.Ftruncate(fd, size); }) != 0 ||
      RetryEintr([&] { return fs.Fsync(fd); }) != 0 || !guard.Close())
    return Outcome::kDamaged;
  // Whole and on disk: readers need not wait for the rest of the update. A
  // lock that stays exclusive only keeps them waiting until it ends.
  if (!no_locks) ReadLock(fs, profile.fd, 0);
  return Outcome::kDone;
}

// Gives the finished, synced new file the recovery copy's `name` where it
// is, never replacing a file of that name (one another user left).
bool NameRecovery(Fs& fs, int new_fd, int new_dir, Name& new_name, const char* name) {
  if (new_name[0] == '\0') {
    if (LinkUnnamed(fs, new_fd, new_dir, name) != 0) return false;
  } else if (fs.RenameAt(new_dir, new_name, new_dir, name, RENAME_NOREPLACE) != 0) {
    // No exclusive rename on this file system: a plain one, where the name
    // is free.
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st;
    if (fs.FstatAt(new_dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return false;
    }
    if (errno != ENOENT || fs.RenameAt(new_dir, new_name, new_dir, name, 0) != 0) return false;
  }
  memcpy(new_name, name, strlen(name) + 1);
  return true;
}

}  // namespace

Outcome InPlace(Fs& fs, const LockedProfile& profile, int new_fd, int new_dir, Name& new_name) {
  // The recovery copy must survive a crash before the profile is touched.
  struct statfs where;
  if (fs.Fstatfs(new_fd, &where) != 0) return Outcome::kFailed;
  // f_type is a signed word of the machine's size, the magic numbers 32-bit
  // unsigned (RAMFS_MAGIC above INT_MAX): compare them as those.
  const uint32_t type = static_cast<uint32_t>(where.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
    errno = EXDEV;
    return Outcome::kFailed;
  }
  Name recovery;
  if (!RecoveryName(profile.base, *profile.st, profile.birth, recovery)) {
    errno = ENAMETOOLONG;
    return Outcome::kFailed;
  }
  // Only the caller may read it, wherever it is; whole and on disk before
  // it has the name the next update looks for.
  // The next update takes it only as the caller's own (a copy beside a
  // bind-mounted profile was given the profile's owner).
  struct stat copy;
  if (fs.Fstat(new_fd, &copy) != 0) return Outcome::kFailed;
  if (copy.st_uid != geteuid() && fs.Fchown(new_fd, geteuid(), static_cast<gid_t>(-1)) != 0)
    return Outcome::kFailed;
  if (fs.Fchmod(new_fd, 0600) != 0 || RetryEintr([&] { return fs.Fsync(new_fd); }) != 0 ||
      !NameRecovery(fs, new_fd, new_dir, new_name, recovery) ||
      !SyncDir(fs, new_dir, profile.dir_path_only, new_fd))
    return Outcome::kFailed;
  const Outcome done = Overwrite(fs, profile, new_fd, copy.st_size);
  if (done == Outcome::kDamaged) new_name[0] = '\0';  // the next update completes it
  if (done != Outcome::kDone) return done;
  // Removed for good, or a crash could bring it back over a later update.
  const int unlinked = fs.UnlinkAt(new_dir, new_name, 0);
  new_name[0] = '\0';
  if (unlinked != 0 || !SyncDir(fs, new_dir, profile.dir_path_only, new_fd)) return Outcome::kUnsynced;
  return Outcome::kDone;
}

bool RollForward(Fs& fs, const LockedProfile& profile) {
  Name recovery;
  if (!RecoveryName(profile.base, *profile.st, profile.birth, recovery)) return true;
  const int before = errno;
  const int dirs[] = {profile.dir_fd, AT_FDCWD};
  for (const int dirfd : dirs) {
    const int fd = RetryEintr([&] {
      return fs.OpenAt(dirfd, recovery, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    });
    if (fd < 0) continue;
    FdGuard guard(fs, fd);
    struct stat st;
    if (fs.Fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0)
      continue;
    if (Overwrite(fs, profile, fd, st.st_size) != Outcome::kDone) return false;
    if (fs.UnlinkAt(dirfd, recovery, 0) != 0 || !SyncDir(fs, dirfd, profile.dir_path_only, fd)) return false;
    // The profile changed: judge it anew.
    if (fs.Fstat(profile.fd, profile.st) != 0) return false;
  }
  errno = before;
  return true;
}

}  // namespace os
}  // namespace profiles
