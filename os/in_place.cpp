// SPDX-License-Identifier: MIT
// The in-place overwrite of in_place.h.

#include "os/in_place.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "os/lock.h"
#include "os/path.h"
#include "os/search.h"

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
    return fs.OpenAt(profile.dir_fd, profile.base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0);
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
      RetryEintr([&] {
        return fs.Fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, size - st.st_size);
      }) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return Outcome::kFailed;
  // Readers wait for this lock (ReadLock), so none sees half of each. It is
  // the update's own record lock made exclusive: another of this process's
  // descriptors would wait for that one.
  bool no_locks = false;
  if (!WriteLock(fs, profile.fd, profile.lock_wait_ms, &no_locks)) return Outcome::kFailed;
  bool touched = false;
  if (CopyContent(fs, from, fd, &touched) < 0)
    return touched ? Outcome::kDamaged : Outcome::kFailed;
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

// The profile's marker, an extended attribute it carries for the length of
// an overwrite: "<token> <length> <hash> <old length> <old hash> <owner>",
// the lengths and the recovery copy's owner (a user id) in decimal, the
// hashes in hex (a marker without the owner is read too). The recovery copy is named after
// the token (RecoveryName), beside the profile or in a recovery place.
constexpr char kMarker[] = "user.prf.overwrite";
constexpr size_t kTokenBytes = 16;
constexpr size_t kMarkerMax = 128;

struct Marker {
  char token[2 * kTokenBytes + 1];
  unsigned long long length, hash, old_length, old_hash;
  long long owner;  // the copy's, -1 where the marker does not say
};

// 64-bit FNV-1a over the first `size` bytes of `fd`: what tells the content
// an overwrite puts in place, and the one it replaces, from any other.
bool Hash(Fs& fs, int fd, off_t size, unsigned long long* hash) {
  char* buf = static_cast<char*>(malloc(kBlockSize));
  if (buf == nullptr) {
    errno = ENOMEM;
    return false;
  }
  unsigned long long h = 14695981039346656037ull;
  off_t at = 0;
  bool ok = true;
  while (at < size) {
    const size_t want =
        size - at < static_cast<off_t>(kBlockSize) ? static_cast<size_t>(size - at) : kBlockSize;
    const ssize_t r = RetryEintr([&] { return fs.Pread(fd, buf, want, at); });
    if (r <= 0) {
      if (r == 0) errno = EIO;  // shorter than its status said
      ok = false;
      break;
    }
    for (ssize_t i = 0; i < r; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    at += r;
  }
  const ErrnoKeeper keep;
  free(buf);
  *hash = h;
  return ok;
}

// Whether the profile holds exactly `length` bytes of hash `hash`.
bool Holds(Fs& fs, int fd, unsigned long long length, unsigned long long hash, bool* holds) {
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) return false;
  *holds = false;
  if (static_cast<unsigned long long>(st.st_size) != length) return true;
  unsigned long long h = 0;
  if (!Hash(fs, fd, st.st_size, &h)) return false;
  *holds = h == hash;
  return true;
}

bool ParseMarker(const char* value, Marker* m) {
  char end = 0;
  unsigned long owner = 0;
  const int n = sscanf(value, "%32[0-9a-f] %llu %llx %llu %llx %lu%c", m->token, &m->length,
                       &m->hash, &m->old_length, &m->old_hash, &owner, &end);
  m->owner = n == 6 ? static_cast<long long>(owner) : -1;
  return (n == 5 || n == 6) && strlen(m->token) == 2 * kTokenBytes;
}

// Whether what lies under the copy's name in `dirfd` (open as `fd`, or -1
// when it could not be opened) may be the marker's copy: a regular file of
// the owner the marker records. Anything else another user put there is
// passed over, so that no name planted after the marker blocks the profile.
bool MayBeTheCopy(Fs& fs, const Marker& m, int dirfd, const char* path, int fd) {
  if (m.owner < 0) return true;
  struct stat st;
  const int r = fd >= 0 ? fs.Fstat(fd, &st) : fs.FstatAt(dirfd, path, &st, AT_SYMLINK_NOFOLLOW);
  return r != 0 || (S_ISREG(st.st_mode) && static_cast<long long>(st.st_uid) == m.owner);
}

// Opens the recovery copy `name` of marker `m`: beside the profile, else in
// the first recovery place that holds that name (what MayBeTheCopy passes
// over does not count; a place is reached as the search walks a name). -1
// with errno (ENOENT: in none). `*dirfd` tells where it was found: the
// profile's directory, or a recovery place's, opened for the caller to
// close.
int OpenCopy(Fs& fs, const LockedProfile& profile, const Marker& m, const char* name, int* dirfd) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  *dirfd = profile.dir_fd;
  char place[PATH_MAX];
  for (int i = -1;; ++i) {
    if (i >= 0) {
      if (*dirfd != profile.dir_fd) fs.Close(*dirfd);
      *dirfd = profile.dir_fd;
      if (!RecoveryPlace(fs, i, place)) break;
      // A place that is not there, or not to be reached, holds no copy of
      // this caller's.
      const int d = OpenDirectory(fs, place);
      if (d < 0) continue;
      *dirfd = d;
    }
    int fd = RetryEintr([&] { return fs.OpenAt(*dirfd, name, flags, 0); });
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    const int e = errno;
    if (MayBeTheCopy(fs, m, *dirfd, name, fd)) {
      errno = e;
      return fd;
    }
    if (fd >= 0) fs.Close(fd);
  }
  errno = ENOENT;
  return -1;
}

// Takes the marker off the profile once its content is whole and on disk.
bool Unmark(Fs& fs, const LockedProfile& profile) {
  if (fs.Fremovexattr(profile.fd, kMarker) != 0 && errno != ENODATA) return false;
  return RetryEintr([&] { return fs.Fsync(profile.fd); }) == 0;
}

}  // namespace

bool LostAtReboot(Fs& fs, int fd, bool* lost) {
  struct statfs where;
  if (fs.Fstatfs(fd, &where) != 0) return false;
  // f_type is a signed word of the machine's size, the magic numbers 32-bit
  // unsigned (RAMFS_MAGIC above INT_MAX): compare them as those.
  const uint32_t type = static_cast<uint32_t>(where.f_type);
  *lost = type == TMPFS_MAGIC || type == RAMFS_MAGIC;
  return true;
}

Outcome InPlace(Fs& fs, const LockedProfile& profile, int new_fd, int new_dir, Name& new_name) {
  // The recovery copy must survive a crash before the profile is touched.
  bool lost = false;
  if (!LostAtReboot(fs, new_fd, &lost)) return Outcome::kFailed;
  if (lost) {
    errno = EXDEV;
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
  if (fs.Fchmod(new_fd, 0600) != 0 || RetryEintr([&] { return fs.Fsync(new_fd); }) != 0)
    return Outcome::kFailed;
  // The marker names the copy by a token no file made before it can have,
  // and tells the new content and the old one by their lengths and hashes,
  // so that the next update, whoever runs it and from wherever, completes
  // the overwrite from this copy and no other, or sees the profile whole.
  Marker m;
  struct stat old;
  unsigned char random[kTokenBytes];
  if (fs.Fstat(profile.fd, &old) != 0 || !Hash(fs, new_fd, copy.st_size, &m.hash) ||
      !Hash(fs, profile.fd, old.st_size, &m.old_hash) || !fs.RandomBytes(random, sizeof random))
    return Outcome::kFailed;
  for (size_t i = 0; i < kTokenBytes; ++i) snprintf(m.token + 2 * i, 3, "%02x", random[i]);
  m.length = static_cast<unsigned long long>(copy.st_size);
  m.old_length = static_cast<unsigned long long>(old.st_size);
  Name recovery;
  if (!RecoveryName(profile.base, m.token, recovery)) {
    errno = ENAMETOOLONG;
    return Outcome::kFailed;
  }
  char value[kMarkerMax];
  const int n = snprintf(value, sizeof value, "%s %llu %llx %llu %llx %lu", m.token, m.length,
                         m.hash, m.old_length, m.old_hash, static_cast<unsigned long>(geteuid()));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof value) {
    errno = ENAMETOOLONG;
    return Outcome::kFailed;
  }
  // Marked and on disk before the copy has its name: a copy exists only
  // while its profile's marker does. A file system without extended
  // attributes cannot carry the marker, and no in-place overwrite is made
  // there (EOPNOTSUPP, nothing touched).
  if (fs.Fsetxattr(profile.fd, kMarker, value, static_cast<size_t>(n), 0) != 0)
    return Outcome::kFailed;
  if (RetryEintr([&] { return fs.Fsync(profile.fd); }) != 0 ||
      !NameRecovery(fs, new_fd, new_dir, new_name, recovery) ||
      !SyncDir(fs, new_dir, new_dir == profile.dir_fd && profile.dir_path_only, new_fd)) {
    // The profile is untouched: the marker goes, unless a copy under the
    // name it records stays (the next update then completes from it).
    const ErrnoKeeper keep;
    bool named = strcmp(new_name, recovery) == 0;
    if (named && fs.UnlinkAt(new_dir, new_name, 0) == 0) {
      new_name[0] = '\0';
      named = false;
    }
    if (!named) Unmark(fs, profile);
    return Outcome::kFailed;
  }
  const Outcome done = Overwrite(fs, profile, new_fd, copy.st_size);
  if (done == Outcome::kDamaged) new_name[0] = '\0';  // the next update completes it
  if (done == Outcome::kFailed) {
    // Not a byte overwritten (the write lock not had, no room): as a
    // failure before the overwrite, the copy goes, and with it the marker.
    // The removal on disk first: a copy that a crash brought back without
    // its marker would be nobody's to remove.
    const ErrnoKeeper keep;
    if (fs.UnlinkAt(new_dir, new_name, 0) == 0) {
      new_name[0] = '\0';
      if (SyncDir(fs, new_dir, new_dir == profile.dir_fd && profile.dir_path_only, new_fd))
        Unmark(fs, profile);
    }
  }
  if (done != Outcome::kDone) return done;
  // Removed for good, or a crash could bring it back over a later update;
  // then the marker goes.
  const int unlinked = fs.UnlinkAt(new_dir, new_name, 0);
  new_name[0] = '\0';
  if (unlinked != 0 ||
      !SyncDir(fs, new_dir, new_dir == profile.dir_fd && profile.dir_path_only, new_fd))
    return Outcome::kUnsynced;
  // A marker that could not be taken off is found with the profile whole
  // by the next update, which takes it off then.
  const ErrnoKeeper keep;
  Unmark(fs, profile);
  return Outcome::kDone;
}

bool RollForward(Fs& fs, const LockedProfile& profile) {
  const int before = errno;
  char value[kMarkerMax];
  const ssize_t got = fs.Fgetxattr(profile.fd, kMarker, value, sizeof value - 1);
  if (got < 0) {
    // Unmarked, or a file system without extended attributes: no overwrite
    // of it was ever begun.
    if (errno != ENODATA && errno != EOPNOTSUPP) return false;
    errno = before;
    return true;
  }
  value[got] = '\0';
  // From here on the profile may be torn: it is completed, found whole, or
  // refused, never judged as it is.
  Marker m;
  if (!profile.writable || !ParseMarker(value, &m)) {
    errno = ENOTRECOVERABLE;
    return false;
  }
  Name name;
  int dirfd = -1;
  if (!RecoveryName(profile.base, m.token, name)) {
    errno = ENOTRECOVERABLE;
    return false;
  }
  const int fd = OpenCopy(fs, profile, m, name, &dirfd);
  FdGuard place(fs, dirfd != profile.dir_fd ? dirfd : -1);
  if (fd < 0) {
    // Not this caller's to read (another user's copy), or not to be had.
    if (errno != ENOENT) {
      errno = ENOTRECOVERABLE;
      return false;
    }
    // No copy anywhere this caller keeps one: killed before it had its
    // name, or after it was removed, the profile holds its old or its new
    // content, whole; else the copy is another user's.
    bool whole = false;
    if (!Holds(fs, profile.fd, m.length, m.hash, &whole)) return false;
    if (!whole && !Holds(fs, profile.fd, m.old_length, m.old_hash, &whole)) return false;
    if (!whole) {
      errno = ENOTRECOVERABLE;
      return false;
    }
    if (!Unmark(fs, profile) || fs.Fstat(profile.fd, profile.st) != 0) return false;
    errno = before;
    return true;
  }
  FdGuard guard(fs, fd);
  // Only the copy the marker names, the caller's own, private, of the length
  // and content the marker records: anything else of that name stays.
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) return false;
  unsigned long long h = 0;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0 || static_cast<unsigned long long>(st.st_size) != m.length ||
      !Hash(fs, fd, st.st_size, &h) || h != m.hash) {
    errno = ENOTRECOVERABLE;
    return false;
  }
  if (Overwrite(fs, profile, fd, st.st_size) != Outcome::kDone) return false;
  if (fs.UnlinkAt(dirfd, name, 0) != 0 ||
      !SyncDir(fs, dirfd, dirfd == profile.dir_fd && profile.dir_path_only, fd) ||
      !Unmark(fs, profile))
    return false;
  // The profile changed: judge it anew.
  if (fs.Fstat(profile.fd, profile.st) != 0) return false;
  errno = before;
  return true;
}

}  // namespace os
}  // namespace profiles
