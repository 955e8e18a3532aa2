// SPDX-License-Identifier: MIT
// The names of names.h.

#include "os/names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace profiles {
namespace os {

namespace {

constexpr char kPrefix[] = ".prf";
constexpr char kSuffix[] = ".tmp";
constexpr char kCreationSuffix[] = ".new";

// ".prf." + the profile's name + `suffix`.
bool NameAfterTheName(const char* base, const char* suffix, Name& out) {
  const int n = snprintf(out, sizeof out, "%s.%s%s", kPrefix, base, suffix);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// ".prf." + the profile's name, inode number and birth time + `suffix`:
// what tells the file from most others that a current directory may see.
// Only for a name that the next update of the profile may remove unopened
// (PartialName), never for one whose content it takes.
bool NameAfterTheFile(const char* base, const struct stat& st, uint64_t birth, const char* suffix,
                      Name& out) {
  const int n = snprintf(out, sizeof out, "%s.%s.%llu.%llu%s", kPrefix, base,
                         static_cast<unsigned long long>(st.st_ino),
                         static_cast<unsigned long long>(birth), suffix);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

}  // namespace

bool LeftoverName(const char* base, Name& out) { return NameAfterTheName(base, kSuffix, out); }

bool CreationName(const char* base, Name& out) {
  return NameAfterTheName(base, kCreationSuffix, out);
}

bool PartialName(const char* base, const struct stat& st, uint64_t birth, Name& out) {
  return NameAfterTheFile(base, st, birth, ".part", out);
}

// After the token its profile's marker records (os/in_place.h): no other
// profile's copy, and no file made before the marker, can have it.
bool RecoveryName(const char* base, const char* token, Name& out) {
  const int n = snprintf(out, sizeof out, "%s.%s.%s.copy", kPrefix, base, token);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

uint64_t BirthTime(Fs& fs, int fd) {
  const int before = errno;
  struct statx st;
  uint64_t birth = 0;
  if (fs.Fstatx(fd, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) != 0)
    birth = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
  errno = before;
  return birth;
}

bool FreshName(Fs& fs, Name& out) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  if (!fs.RandomBytes(random, sizeof random)) return false;
  char* p = out;
  memcpy(p, kPrefix, sizeof kPrefix - 1);
  p += sizeof kPrefix - 1;
  for (unsigned char r : random) *p++ = kAlphabet[r % (sizeof kAlphabet - 1)];
  memcpy(p, kSuffix, sizeof kSuffix);
  return true;
}

bool CanLinkUnnamed(Fs& fs) { return fs.Access("/proc/self/fd", X_OK) == 0; }

int LinkUnnamed(Fs& fs, int fd, int dirfd, const char* name) {
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return fs.LinkAt(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW);
}

int CreateFresh(Fs& fs, int dirfd, mode_t mode, Name& out) {
  int fd = -1;
  const bool made = UnderFreshName(fs, out, [&](const char* candidate) {
    fd = RetryEintr([&] {
      return fs.OpenAt(dirfd, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    return fd >= 0;
  });
  return made ? fd : -1;
}

bool NameFreshly(Fs& fs, int fd, int dirfd, Name& name) {
  return UnderFreshName(fs, name, [&](const char* candidate) {
    if (name[0] == '\0') return LinkUnnamed(fs, fd, dirfd, candidate) == 0;
    return fs.RenameAt(dirfd, name, dirfd, candidate, RENAME_NOREPLACE) == 0;
  });
}

bool SyncDir(Fs& fs, int dirfd, bool path_only, int on_fd) {
  if (dirfd == AT_FDCWD) {
    const int fd = RetryEintr([&] { return fs.Open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (fd < 0) return RetryEintr([&] { return fs.Syncfs(on_fd); }) == 0;
    FdGuard guard(fs, fd);
    return RetryEintr([&] { return fs.Fsync(fd); }) == 0;
  }
  if (path_only) return RetryEintr([&] { return fs.Syncfs(on_fd); }) == 0;
  return RetryEintr([&] { return fs.Fsync(dirfd); }) == 0;
}

bool RecoveryPlace(Fs& fs, int i, char (&out)[PATH_MAX]) {
  const char* state = fs.EnvironmentVariable("XDG_STATE_HOME");
  const char* home = fs.EnvironmentVariable("HOME");
  const char* dir = nullptr;
  const char* below = "";
  if (state != nullptr && state[0] == '/') {
    if (i == 0) dir = state;
    --i;
  } else if (home != nullptr && home[0] == '/') {
    if (i == 0) dir = home, below = ".local/state";
    --i;
  }
  if (i == 0) dir = "/var/tmp";
  if (dir == nullptr) return false;
  const int n = below[0] != '\0' ? snprintf(out, sizeof out, "%s/%s", dir, below)
                                 : snprintf(out, sizeof out, "%s", dir);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

Swept Sweep(Fs& fs, int dir_fd, const char* base, const struct stat& profile, uint64_t birth) {
  const int before = errno;
  Swept swept;
  Name name;
  swept.leftover =
      LeftoverName(base, name) && (fs.UnlinkAt(dir_fd, name, 0) == 0 || errno == ENOENT);
  if (CreationName(base, name)) SweepCreation(fs, dir_fd, name, &profile);
  swept.partial = PartialName(base, profile, birth, name);
  char place[PATH_MAX], path[PATH_MAX];
  for (int i = 0; swept.partial && RecoveryPlace(fs, i, place); ++i)
    swept.partial =
        snprintf(path, sizeof path, "%s/%s", place, name) < static_cast<int>(sizeof path) &&
        (fs.UnlinkAt(AT_FDCWD, path, 0) == 0 || errno == ENOENT || errno == ENOTDIR);
  errno = before;
  return swept;
}

bool SweepCreation(Fs& fs, int dir_fd, const char* name, const struct stat* locked) {
  const int before = errno;
  bool free = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    struct stat st;
    if (fs.FstatAt(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      free = errno == ENOENT;
      break;
    }
    // Not a file a creation writes: the name alone goes, unopened.
    if (!S_ISREG(st.st_mode)) {
      if (fs.UnlinkAt(dir_fd, name, 0) != 0 && errno != ENOENT) break;
      continue;
    }
    // A file of more than one link is a creation's that linked its profile
    // already (killed before it removed this name, or about to, its lock
    // still held), or a link to someone's file. Under the profile's lock it
    // can be the profile itself only from a killed creation (a live one
    // would hold the lock on it): the name goes. Else it goes only under
    // its own lock, as a creation's file does, opened for reading alone (a
    // link to another's file is not opened for writing).
    const bool several = st.st_nlink != 1;
    if (several && locked != nullptr && SameFile(st, *locked)) {
      if (fs.UnlinkAt(dir_fd, name, 0) != 0 && errno != ENOENT) break;
      continue;
    }
    // Read-write for a file of one link: where flock is emulated by record
    // locks, only a writer may take an exclusive one. Never written.
    const int fd = RetryEintr([&] {
      return fs.OpenAt(
          dir_fd, name,
          (several ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    });
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // changed meanwhile
      break;
    }
    FdGuard guard(fs, fd);
    struct stat opened, now;
    if (fs.Fstat(fd, &opened) != 0) break;
    if (!SameFile(opened, st)) continue;
    if (RetryEintr([&] { return fs.Flock(fd, LOCK_EX | LOCK_NB); }) != 0) break;
    if (fs.FstatAt(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      break;
    }
    if (!SameFile(now, opened)) continue;
    if (fs.UnlinkAt(dir_fd, name, 0) != 0 && errno != ENOENT) break;
  }
  errno = before;
  return free;
}

}  // namespace os
}  // namespace profiles
