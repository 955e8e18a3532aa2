// SPDX-License-Identifier: MIT
// The update pipeline of update.h.
//
//   Update::Lock     search, the directory, the read-write reopen, the lock
//                    (waited for within its bound), the check that the
//                    directory's entry still is the file locked
//   OpenNew          a file being prepared: unnamed, or named exclusively
//   Finish           owner, attributes, mode, fsync
//   Update::Commit   the derived name beside the profile, rename, sync the
//                    directory
//   InPlace          the copy over the profile when no rename is possible
//   Update::Create   link a finished file under a name that must be free
//
// Written without exceptions or hidden allocation: names live in buffers of
// PATH_MAX and NAME_MAX, blocks in checked malloc, and every failure is a
// returned value with errno.

#include "os/update.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>



#include "os/search.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace profiles {
namespace os {

namespace {

// Bounds the retries when the profile is replaced or created under us:
// each one means another update finished meanwhile, so only a storm of
// them keeps us going round.
constexpr int kMaxAttempts = 1000;

// Twelve random letters clash only when someone plants names on purpose;
// a hundred draws bound that.
constexpr int kNameAttempts = 100;

// The names a kill can leave are derived from the profile's: ".prf." + its
// name + ".tmp" (an update's new content), + ".new" (a creation's), +
// "." + inode + "." + birth time + ".part" (a recovery copy being written in
// the current directory). The random ones are ".prf" + twelve letters and
// digits + ".tmp", which never holds the dot the derived forms have in
// fifth place.
constexpr char kPrefix[] = ".prf";
constexpr char kSuffix[] = ".tmp";
constexpr char kCreationSuffix[] = ".new";

// The longest wait between two tries of the lock: short enough that an
// update follows a released lock promptly, long enough not to spin.
constexpr long kMaxBackoffNs = 50L * 1000 * 1000;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void CloseQuietly(Fs& fs, int* fd) {
  if (*fd >= 0) {
    const ErrnoKeeper keep;
    fs.Close(*fd);
  }
  *fd = -1;
}

// Splits `path` into its directory ("." for a bare name) and its last
// component; false with errno when either does not fit.
bool Split(const char* path, char (&dir)[PATH_MAX], char (&base)[NAME_MAX + 1]) {
  const char* slash = strrchr(path, '/');
  const char* file = slash != nullptr ? slash + 1 : path;
  const size_t flen = strlen(file);
  if (flen == 0) {
    errno = EISDIR;
    return false;
  }
  if (flen > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(base, file, flen + 1);
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
    return true;
  }
  const size_t dlen = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (dlen >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(dir, path, dlen);
  dir[dlen] = '\0';
  return true;
}

// Where the entry of the profile found under `path` is: the path itself,
// or, for a symbolic link, the file it leads to (a link stays a link; its
// target is replaced).
bool Destination(Fs& fs, const char* path, char (&out)[PATH_MAX]) {
  struct stat lst;
  if (fs.Lstat(path, &lst) != 0) return false;
  if (!S_ISLNK(lst.st_mode)) {
    const size_t n = strlen(path);
    if (n >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    memcpy(out, path, n + 1);
    return true;
  }
  return fs.RealPath(path, out);
}

// The leftover name of the profile `base`; false when it would not fit.
bool LeftoverName(const char* base, char (&out)[NAME_MAX + 1]) {
  const int n = snprintf(out, sizeof out, "%s.%s%s", kPrefix, base, kSuffix);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// The name a creation of the profile `base` writes its content under.
bool CreationName(const char* base, char (&out)[NAME_MAX + 1]) {
  const int n = snprintf(out, sizeof out, "%s.%s%s", kPrefix, base, kCreationSuffix);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// The name a recovery copy of the profile `st`, born at `birth`, has in the
// current directory while it is written, before it is whole. Made only
// under that file's lock, and after what tells the file from any other that
// a current directory may see (see RecoveryName).
bool NameAfterTheFile(const char* base, const struct stat& st, uint64_t birth,
                      const char* suffix, char (&out)[NAME_MAX + 1]) {
  const int n = snprintf(out, sizeof out, "%s.%s.%llu.%llu%s", kPrefix, base,
                         static_cast<unsigned long long>(st.st_ino),
                         static_cast<unsigned long long>(birth), suffix);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}
bool PartialName(const char* base, const struct stat& st, uint64_t birth,
                 char (&out)[NAME_MAX + 1]) {
  return NameAfterTheFile(base, st, birth, ".part", out);
}

// The access ACL, as an extended attribute.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// Whether the new file may go without attribute `name` when it cannot be
// set: security.* and trusted.* belong to the system (a label, a
// capability), which an unprivileged process is refused, and the new file
// gets its own label. The ACL and user.* are the owner's: without them the
// file could be open to more people, or lose what they hold.
bool MayLeaveOut(const char* name) {
  return strncmp(name, "security.", 9) == 0 || strncmp(name, "trusted.", 8) == 0;
}

// How often a list or value that changed size between its two reads is
// read again before giving up (ERANGE).
constexpr int kSizeAttempts = 8;

// Reads all of the attribute list (names == nullptr) or of one value into
// a fresh malloc'd buffer; its size in `*size`. Null with errno on failure.
char* ReadAttribute(Fs& fs, int fd, const char* name, size_t* size) {
  for (int attempt = 0; attempt < kSizeAttempts; ++attempt) {
    const ssize_t want = name == nullptr ? fs.Flistxattr(fd, nullptr, 0)
                                         : fs.Fgetxattr(fd, name, nullptr, 0);
    if (want < 0) return nullptr;
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(want) + 1));
    if (buf == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    // Nothing to read: a second call with no room would only ask the size
    // again.
    if (want == 0) {
      *size = 0;
      return buf;
    }
    const ssize_t got = name == nullptr
                            ? fs.Flistxattr(fd, buf, static_cast<size_t>(want))
                            : fs.Fgetxattr(fd, name, buf, static_cast<size_t>(want));
    if (got >= 0) {
      *size = static_cast<size_t>(got);
      return buf;
    }
    const ErrnoKeeper keep;
    free(buf);
    if (errno != ERANGE) return nullptr;  // else it grew meanwhile
  }
  return nullptr;  // ERANGE
}

// Gives `to` exactly the extended attributes of `from`: its access ACL (or
// none, taking away what the directory's default ACL gave the new file),
// its user attributes, and its security and trusted ones where this process
// may set them. False with errno when the ACL or a user attribute could not
// be carried, or the profile's could not be read.
bool CopyAttributes(Fs& fs, int from, int to) {
  size_t listed = 0;
  char* names = ReadAttribute(fs, from, nullptr, &listed);
  if (names == nullptr) {
    // A file system without extended attributes has none to carry, and no
    // ACL to take away.
    return errno == EOPNOTSUPP;
  }
  bool ok = true;
  bool has_acl = false;
  for (const char* name = names; ok && name < names + listed; name += strlen(name) + 1) {
    size_t size = 0;
    char* value = ReadAttribute(fs, from, name, &size);
    if (value == nullptr) {
      ok = errno == ENODATA;  // removed since the list was read
      continue;
    }
    if (strcmp(name, kAccessAcl) == 0) has_acl = true;
    if (fs.Fsetxattr(to, name, value, size, 0) != 0 && !MayLeaveOut(name)) ok = false;
    const ErrnoKeeper keep;
    free(value);
  }
  {
    const ErrnoKeeper keep;
    free(names);
  }
  if (!ok) return false;
  if (has_acl || fs.Fremovexattr(to, kAccessAcl) == 0) return true;
  return errno == ENODATA || errno == EOPNOTSUPP;
}

// Gives the new file the profile's owner and group. Only a privileged
// process may give a file away (or to a group it is not in): then the new
// file keeps another owner, and must not replace the profile. 1 when it
// carries them, 0 when it cannot, -1 with errno on failure.
int GiveOwner(Fs& fs, int fd, const struct stat& profile) {
  if (fs.Fchown(fd, profile.st_uid, profile.st_gid) == 0) return 1;
  // Some file systems refuse every chown, yet make the file the caller's,
  // which may be the profile's owner and group already.
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) return -1;
  return st.st_uid == profile.st_uid && st.st_gid == profile.st_gid ? 1 : 0;
}

// Gives a finished file that carries the profile's owner and group the
// profile's attributes and mode, and puts it on disk.
bool Finish(Fs& fs, int fd, int profile_fd, const struct stat& profile) {
  if (!CopyAttributes(fs, profile_fd, fd)) return false;
  // After the chown, which may clear set-id bits, and after the ACL, whose
  // mask the mode's group bits are.
  if (fs.Fchmod(fd, profile.st_mode & 07777) != 0) return false;
  return RetryEintr([&] { return fs.Fsync(fd); }) == 0;
}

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

// The profile's directory refuses new files or names (EACCES, EPERM: no
// write permission, or a sticky or immutable directory), or the profile is
// a mount point of its own (EBUSY): no rename can replace it.
bool NoRenameHere(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Calls `try_once` (0, or -1 with errno) until it succeeds, fails other
// than with "taken" (EWOULDBLOCK; EACCES from a record lock), or `wait_ms`
// has passed (EWOULDBLOCK); between tries it sleeps a little longer each
// time.
template <typename F>
bool Waiting(int wait_ms, F try_once) {
  long long deadline = 0;
  long backoff_ns = 500 * 1000;
  for (bool first = true;; first = false) {
    if (try_once() == 0) return true;
    if (errno != EWOULDBLOCK && errno != EACCES) return false;
    const long long now = NowNs();
    if (first) deadline = now + static_cast<long long>(wait_ms) * 1000000LL;
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    const long long left = deadline - now;
    const long sleep_ns = left < backoff_ns ? static_cast<long>(left) : backoff_ns;
    struct timespec ts = {sleep_ns / 1000000000L, sleep_ns % 1000000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    if (backoff_ns < kMaxBackoffNs) backoff_ns = backoff_ns * 2 < kMaxBackoffNs ? backoff_ns * 2 : kMaxBackoffNs;
  }
}

// An open file description lock of `type` on all of `fd`, waited for
// within `wait_ms`. A file system without such locks (EINVAL, ENOLCK,
// EOPNOTSUPP) has nothing to wait for: true, and `*none` says so.
bool OfdLock(Fs& fs, int fd, short type, int wait_ms, bool* none) {
  *none = false;
  const int before = errno;
  const bool ok = Waiting(wait_ms, [&] {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return RetryEintr([&] { return fs.FcntlLock(fd, F_OFD_SETLK, &lock); });
  });
  if (ok) return true;
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) {
    *none = true;
    errno = before;
    return true;
  }
  return false;
}

// The recovery copy's name: after the profile's name, inode and birth time,
// which the in-place copy keeps and which survive a crash, so that a copy
// in the current directory is never taken for that of another profile of
// the same name (on another file system the same inode number is another
// file, born at another time). Not the device number: a file system may
// come back on another device after a crash (loop, device mapper, disk
// order), and its copy must still be found. False when it would not fit.
bool RecoveryName(const char* base, const struct stat& profile, uint64_t birth,
                  char (&out)[NAME_MAX + 1]) {
  return NameAfterTheFile(base, profile, birth, ".copy", out);
}

// The birth time of the file `fd` in nanoseconds, 0 where the file system
// keeps none (the names after it then tell files apart by inode alone).
uint64_t BirthTime(Fs& fs, int fd) {
  const int before = errno;
  struct statx st;
  uint64_t birth = 0;
  if (fs.Fstatx(fd, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) != 0)
    birth = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
  errno = before;
  return birth;
}

}  // namespace

bool ReadLock(Fs& fs, int fd, int wait_ms) {
  bool none = false;
  // Not a file that takes locks (a pipe, a terminal): nothing writes it in
  // place.
  const int before = errno;
  if (OfdLock(fs, fd, F_RDLCK, wait_ms, &none)) return true;
  if (errno != EBADF) return false;
  errno = before;
  return true;
}

Update::Update(Fs& fs, const char* name, int lock_wait_ms)
    : fs_(fs), name_(name), lock_wait_ms_(lock_wait_ms < 0 ? 0 : lock_wait_ms) {}

Update::~Update() { CloseAll(); }

void Update::DiscardNew() {
  const ErrnoKeeper keep;
  // The name goes while the file is still open: a creation's lock on it
  // (see SweepCreation) tells others the name is in use until it is gone,
  // so that no one's file of that name made meanwhile is removed.
  if (new_name_[0] != '\0') fs_.UnlinkAt(new_dir_, new_name_, 0);
  if (new_fd_ >= 0) fs_.Close(new_fd_);
  new_fd_ = -1;
  new_name_[0] = '\0';
}

void Update::CloseAll() {
  // The new file goes first: the profile's lock is held until nothing of
  // this update is left but what became the profile.
  DiscardNew();
  CloseQuietly(fs_, &profile_fd_);
  CloseQuietly(fs_, &dir_fd_);
  leftover_free_ = false;
  partial_free_ = false;
  creation_free_ = false;
}

// Opens `dir` for the calls relative to it. One that may be written and
// searched but not read opens as a path only; it is then synced through
// its file system.
bool Update::OpenDir(const char* dir) {
  CloseQuietly(fs_, &dir_fd_);
  dir_path_only_ = false;
  dir_fd_ = RetryEintr([&] { return fs_.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (dir_fd_ >= 0) return true;
  if (errno != EACCES) return false;
  dir_fd_ = RetryEintr([&] { return fs_.Open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
  dir_path_only_ = dir_fd_ >= 0;
  return dir_fd_ >= 0;
}

// Tries the lock without blocking, and between tries sleeps a little
// longer each time, until the bound has passed.
bool Update::TakeLock(int fd, int op) {
  return Waiting(lock_wait_ms_, [&] { return RetryEintr([&] { return fs_.Flock(fd, op | LOCK_NB); }); });
}

Update::Found Update::Lock() {
  while (attempts_++ < kMaxAttempts) {
    CloseAll();
    SearchResult found = SearchPath(fs_, name_);
    if (!found.found) {
      if (!lost_creation_) return Found::kAbsent;
      // The name is taken, but still not found (a dangling link): give up
      // instead of going round again.
      errno = ENOENT;
      return Found::kFailed;
    }
    // It exists but cannot be opened: never create a second one, never
    // replace what we could not read.
    if (found.fd < 0) {
      errno = found.open_errno;
      return Found::kFailed;
    }
    int read_fd = found.fd;
    struct stat st;
    char dest[PATH_MAX];
    char dir[PATH_MAX];
    if (fs_.Fstat(read_fd, &st) != 0 || (S_ISREG(st.st_mode) && !Destination(fs_, found.path, dest)) ||
        (S_ISREG(st.st_mode) && (!Split(dest, dir, base_) || !OpenDir(dir)))) {
      CloseQuietly(fs_, &read_fd);
      return Found::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
      CloseQuietly(fs_, &read_fd);
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return Found::kFailed;
    }
    // The profile again, from the directory just opened, and for writing:
    // the lock must be exclusive, and where flock is emulated by record
    // locks only a writer may take that. One we may not write is judged
    // under a shared lock; it is never written.
    const int rw = RetryEintr([&] {
      return fs_.OpenAt(dir_fd_, base_, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    });
    if (rw >= 0) {
      CloseQuietly(fs_, &read_fd);
      profile_fd_ = rw;
      writable_ = true;
    } else if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) {
      write_errno_ = errno;
      profile_fd_ = read_fd;
      writable_ = false;
    } else {
      CloseQuietly(fs_, &read_fd);
      // Replaced by another file, or by a link, since the search.
      if (errno == ENOENT || errno == ELOOP) continue;
      return Found::kFailed;
    }
    if (!TakeLock(profile_fd_, writable_ ? LOCK_EX : LOCK_SH)) return Found::kFailed;
    // The lock belongs to the file opened; the directory's entry must be
    // that file, also after waiting (an update may have replaced it: then
    // start again on the file that now holds the name).
    if (fs_.FstatAt(dir_fd_, base_, &profile_, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Found::kFailed;
    }
    struct stat locked;
    if (fs_.Fstat(profile_fd_, &locked) != 0) return Found::kFailed;
    if (!SameFile(profile_, st) || !SameFile(locked, st)) continue;
    profile_ = locked;
    if (writable_) {
      birth_ = BirthTime(fs_, profile_fd_);
      Sweep();
    }
    if (!Recover()) return Found::kFailed;
    return Found::kLocked;
  }
  CloseAll();
  errno = EBUSY;
  return Found::kFailed;
}

bool Update::FreshName(char* out) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  if (!fs_.RandomBytes(random, sizeof random)) return false;
  char* p = out;
  memcpy(p, kPrefix, sizeof kPrefix - 1);
  p += sizeof kPrefix - 1;
  for (unsigned char r : random) *p++ = kAlphabet[r % (sizeof kAlphabet - 1)];
  memcpy(p, kSuffix, sizeof kSuffix);
  return true;
}

// Never opens an existing file or follows a link; a clash means someone
// else holds that name (or planted a link there): try a fresh one.
bool Update::CreateNamed(int dirfd, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char candidate[NAME_MAX + 1];
    if (!FreshName(candidate)) return false;
    new_fd_ = RetryEintr([&] {
      return fs_.OpenAt(dirfd, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (new_fd_ >= 0) {
      memcpy(new_name_, candidate, sizeof candidate);
      new_dir_ = dirfd;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Creates the named new file exclusively under `name` in `dirfd`, which the
// sweep under the profile's lock left free; a file planted there since is
// never opened, and a random name does then.
bool Update::CreateAs(int dirfd, const char* name, mode_t mode) {
  new_fd_ = RetryEintr([&] {
    return fs_.OpenAt(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (new_fd_ >= 0) {
    memcpy(new_name_, name, strlen(name) + 1);
    new_dir_ = dirfd;
    return true;
  }
  if (errno != EEXIST) return false;
  return CreateNamed(dirfd, mode);
}

// Removes, under the profile's lock, what killed updates of it left: the
// new content's name beside it, a creation's that lost to another, and a
// recovery copy that was still being written in the current directory.
// Each is removed, never opened. One that may not be removed (a sticky
// directory, an unwritable one) is avoided: its user takes a random name.
void Update::Sweep() {
  const int before = errno;
  char name[NAME_MAX + 1];
  leftover_free_ = LeftoverName(base_, name) &&
                   (fs_.UnlinkAt(dir_fd_, name, 0) == 0 || errno == ENOENT);
  if (CreationName(base_, name)) SweepCreation(name);
  partial_free_ = PartialName(base_, profile_, birth_, name) &&
                  (fs_.UnlinkAt(AT_FDCWD, name, 0) == 0 || errno == ENOENT);
  errno = before;
}

// Removes a creation's file `name` beside the profile when no live creation
// holds it: a creation locks its file (flock) before it writes, and only one
// that holds that lock, and sees the name still on the file it locked,
// removes or renames it. Anything else of that name (a symbolic link, a
// FIFO, a file of several links) is removed unopened. True when the name
// is free afterwards; false when it must be avoided (held by a live
// creation, another user's, not removable here). errno is kept.
bool Update::SweepCreation(const char* name) {
  const int before = errno;
  bool free = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    struct stat st;
    if (fs_.FstatAt(dir_fd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      free = errno == ENOENT;
      break;
    }
    // Not a file a creation writes: the name alone goes, unopened.
    if (!S_ISREG(st.st_mode)) {
      if (fs_.UnlinkAt(dir_fd_, name, 0) != 0 && errno != ENOENT) break;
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
    if (several && profile_fd_ >= 0 && SameFile(st, profile_)) {
      if (fs_.UnlinkAt(dir_fd_, name, 0) != 0 && errno != ENOENT) break;
      continue;
    }
    // Read-write for a file of one link: where flock is emulated by record
    // locks, only a writer may take an exclusive one. Never written.
    const int fd = RetryEintr([&] {
      return fs_.OpenAt(dir_fd_, name,
                        (several ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    });
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;  // changed meanwhile
      break;
    }
    FdGuard guard(fs_, fd);
    struct stat opened, now;
    if (fs_.Fstat(fd, &opened) != 0) break;
    if (!SameFile(opened, st)) continue;
    if (RetryEintr([&] { return fs_.Flock(fd, LOCK_EX | LOCK_NB); }) != 0) break;
    if (fs_.FstatAt(dir_fd_, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      break;
    }
    if (!SameFile(now, opened)) continue;
    if (fs_.UnlinkAt(dir_fd_, name, 0) != 0 && errno != ENOENT) break;
  }
  errno = before;
  return free;
}

// A creation's named new file: no profile exists to lock, so the file locks
// itself. It is made exclusively under the profile's creation name, locked,
// and checked to be still the file of that name (a sweeper may have taken
// it between the two: then again); from then on no one else removes it, and
// one found unlocked can only be a killed creation's. Where that name cannot
// be had, or locks are not kept here, a random name does.
bool Update::CreateForCreation(mode_t mode) {
  char name[NAME_MAX + 1];
  if (!creation_free_ || !CreationName(base_, name)) return CreateNamed(dir_fd_, mode);
  const int before = errno;
  for (int attempt = 0; attempt < kNameAttempts && (attempt == 0 || SweepCreation(name));
       ++attempt) {
    const int fd = RetryEintr([&] {
      return fs_.OpenAt(dir_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    // Ours from here: removed again on any failure.
    new_fd_ = fd;
    memcpy(new_name_, name, sizeof name);
    new_dir_ = dir_fd_;
    if (RetryEintr([&] { return fs_.Flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
      if (errno == EWOULDBLOCK) {
        // A sweeper holds it, and removes it.
        new_name_[0] = '\0';
        DiscardNew();
        continue;
      }
      if (errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) return false;
      // No locks here: no sweeper can remove it either; a random name.
      DiscardNew();
      break;
    }
    struct stat own, named;
    if (fs_.Fstat(fd, &own) != 0) return false;
    const bool found = fs_.FstatAt(dir_fd_, name, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && SameFile(own, named)) {
      errno = before;
      return true;
    }
    if (!found && errno != ENOENT) return false;
    // Taken by a sweeper before the lock: the name is no longer ours.
    new_name_[0] = '\0';
    DiscardNew();
  }
  errno = before;
  return CreateNamed(dir_fd_, mode);
}

// Opens the new file in `dirfd`, for reading and writing, with `mode`
// (before the umask): unnamed where the system allows, else under the name
// of its `kind` that the next update or creation of the profile removes.
bool Update::OpenNew(int dirfd, mode_t mode, NewKind kind) {
  bool none = false;
  if (OpenUnnamed(dirfd, mode, &none)) return true;
  if (!none) return false;
  char name[NAME_MAX + 1];
  switch (kind) {
    case NewKind::kBeside:
      if (leftover_free_ && LeftoverName(base_, name)) return CreateAs(dirfd, name, mode);
      break;
    case NewKind::kPartial:
      if (partial_free_ && PartialName(base_, profile_, birth_, name)) return CreateAs(dirfd, name, mode);
      break;
    case NewKind::kCreation:
      return CreateForCreation(mode);
  }
  return CreateNamed(dirfd, mode);
}

// Opens the new file in `dirfd` without a name. False with errno; `*none`
// when the system makes no unnamed files there.
bool Update::OpenUnnamed(int dirfd, mode_t mode, bool* none) {
  DiscardNew();
  // Naming an unnamed file later takes its /proc link.
  *none = fs_.Access("/proc/self/fd", X_OK) != 0;
  if (*none) return false;
  new_fd_ = RetryEintr([&] { return fs_.OpenAt(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
  if (new_fd_ >= 0) {
    new_dir_ = dirfd;
    new_name_[0] = '\0';
    return true;
  }
  // No unnamed files here: EOPNOTSUPP from the file system, EISDIR from a
  // kernel without O_TMPFILE (it sees O_DIRECTORY), EINVAL from one that
  // rejects the flag combination.
  *none = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
  return false;
}

// Gives the new file a fresh unpredictable name where it is: links it when
// it has none, else moves its name.
bool Update::NameRandomly() {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    char candidate[NAME_MAX + 1];
    if (!FreshName(candidate)) return false;
    int r;
    if (new_name_[0] == '\0') {
      char proc[40];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", new_fd_);
      r = fs_.LinkAt(AT_FDCWD, proc, new_dir_, candidate, AT_SYMLINK_FOLLOW);
    } else {
      r = fs_.RenameAt(new_dir_, new_name_, new_dir_, candidate, RENAME_NOREPLACE);
    }
    if (r == 0) {
      memcpy(new_name_, candidate, sizeof candidate);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Links the unnamed new file beside the profile under the profile's
// leftover name, which the sweep under the lock freed of whatever a killed
// update (or anyone else) left there. Where it could not be removed, was
// planted again since, or would be too long, a fresh random name does.
bool Update::LinkBeside() {
  char leftover[NAME_MAX + 1];
  if (leftover_free_ && LeftoverName(base_, leftover)) {
    const int before = errno;
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", new_fd_);
    if (fs_.LinkAt(AT_FDCWD, proc, dir_fd_, leftover, AT_SYMLINK_FOLLOW) == 0) {
      memcpy(new_name_, leftover, sizeof leftover);
      return true;
    }
    // Planted again meanwhile: a random name does.
    if (errno != EEXIST) return false;
    errno = before;
  }
  return NameRandomly();
}

// Makes a rename or link in `dirfd` durable. A directory that may be
// written and searched but not read cannot be fsynced; then the whole file
// system is synced through `on_fd`, a file on it.
bool Update::SyncDir(int dirfd, int on_fd) {
  if (dirfd == AT_FDCWD) {
    const int fd = RetryEintr([&] { return fs_.Open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (fd < 0) return RetryEintr([&] { return fs_.Syncfs(on_fd); }) == 0;
    FdGuard guard(fs_, fd);
    return RetryEintr([&] { return fs_.Fsync(fd); }) == 0;
  }
  if (dir_path_only_) return RetryEintr([&] { return fs_.Syncfs(on_fd); }) == 0;
  return RetryEintr([&] { return fs_.Fsync(dirfd); }) == 0;
}

bool Update::Prepare() {
  if (!writable_) {
    errno = write_errno_;
    return false;
  }
  if (OpenNew(dir_fd_, 0600, NewKind::kBeside)) return true;
  if (!NoRenameHere(errno)) return false;
  // The profile's directory takes no new file: only the in-place copy can
  // do it, and its recovery copy is kept in the current directory.
  return OpenNew(AT_FDCWD, 0600, NewKind::kPartial);
}

bool Update::PrepareUnnamed() {
  if (!writable_) {
    errno = write_errno_;
    return false;
  }
  bool none;
  return OpenUnnamed(dir_fd_, 0600, &none);
}

int Update::OpenScratch() {
  if (new_fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return RetryEintr([&] { return fs_.OpenAt(new_dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
}

// Copies the `size` bytes of `from` over the profile, which keeps its
// inode: kFailed with nothing touched until the first byte is written
// (the space for a longer content reserved, the write lock taken), kDamaged
// after that, kDone once the whole content is on disk.
Outcome Update::Overwrite(int from, off_t size) {
  const int fd = RetryEintr([&] {
    return fs_.OpenAt(dir_fd_, base_, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  });
  if (fd < 0) return Outcome::kFailed;
  FdGuard guard(fs_, fd);
  struct stat st;
  if (fs_.Fstat(fd, &st) != 0) return Outcome::kFailed;
  if (!SameFile(st, profile_)) {
    errno = EBUSY;  // replaced by a writer that ignores the lock
    return Outcome::kFailed;
  }
  // A full file system must fail here, before the first byte is
  // overwritten. One that cannot reserve (no fallocate) is written as it is;
  // the recovery copy covers a failure then.
  if (size > st.st_size &&
      RetryEintr([&] { return fs_.Fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, size - st.st_size); }) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return Outcome::kFailed;
  // Readers wait for this lock (ReadLock), so none sees half of each.
  bool no_locks = false;
  if (!OfdLock(fs_, fd, F_WRLCK, lock_wait_ms_, &no_locks)) return Outcome::kFailed;
  bool touched = false;
  if (CopyContent(fs_, from, fd, &touched) < 0) return touched ? Outcome::kDamaged : Outcome::kFailed;
  // The new bytes go to disk before the cut: a journal may commit the
  // truncate with the last block while the overwritten blocks are still in
  // memory.
  if (RetryEintr([&] { return fs_.Fdatasync(fd); }) != 0 ||
      RetryEintr([&] { return fs_.Ftruncate(fd, size); }) != 0 ||
      RetryEintr([&] { return fs_.Fsync(fd); }) != 0 || !guard.Close())
    return Outcome::kDamaged;
  return Outcome::kDone;
}

// Gives the finished, synced new file the recovery copy's `name` where it
// is, never replacing a file of that name (one another user left).
bool Update::NameRecovery(const char* name) {
  if (new_name_[0] == '\0') {
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", new_fd_);
    if (fs_.LinkAt(AT_FDCWD, proc, new_dir_, name, AT_SYMLINK_FOLLOW) != 0) return false;
  } else if (fs_.RenameAt(new_dir_, new_name_, new_dir_, name, RENAME_NOREPLACE) != 0) {
    // No exclusive rename on this file system: a plain one, where the name
    // is free.
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st;
    if (fs_.FstatAt(new_dir_, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return false;
    }
    if (errno != ENOENT || fs_.RenameAt(new_dir_, new_name_, new_dir_, name, 0) != 0) return false;
  }
  memcpy(new_name_, name, strlen(name) + 1);
  return true;
}

// No rename can put the content in place (the profile's directory is not
// writable, or the profile is a mount point of its own): copy it over the
// profile itself, after keeping it in a recovery copy.
Outcome Update::InPlace() {
  // The recovery copy must survive a crash before the profile is touched.
  struct statfs where;
  if (fs_.Fstatfs(new_fd_, &where) != 0) return Outcome::kFailed;
  // f_type is a signed word of the machine's size, the magic numbers 32-bit
  // unsigned (RAMFS_MAGIC above INT_MAX): compare them as those.
  const uint32_t type = static_cast<uint32_t>(where.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
    errno = EXDEV;
    return Outcome::kFailed;
  }
  char recovery[NAME_MAX + 1];
  if (!RecoveryName(base_, profile_, birth_, recovery)) {
    errno = ENAMETOOLONG;
    return Outcome::kFailed;
  }
  // Only the caller may read it, wherever it is; whole and on disk before
  // it has the name the next update looks for.
  // The next update takes it only as the caller's own (a copy beside a
  // bind-mounted profile was given the profile's owner).
  struct stat copy;
  if (fs_.Fstat(new_fd_, &copy) != 0) return Outcome::kFailed;
  if (copy.st_uid != geteuid() && fs_.Fchown(new_fd_, geteuid(), static_cast<gid_t>(-1)) != 0)
    return Outcome::kFailed;
  if (fs_.Fchmod(new_fd_, 0600) != 0 || RetryEintr([&] { return fs_.Fsync(new_fd_); }) != 0 ||
      !NameRecovery(recovery) || !SyncDir(new_dir_, new_fd_))
    return Outcome::kFailed;
  const Outcome done = Overwrite(new_fd_, copy.st_size);
  if (done == Outcome::kDamaged) new_name_[0] = '\0';  // the next update completes it
  if (done != Outcome::kDone) return done;
  // Removed for good, or a crash could bring it back over a later update.
  const int unlinked = fs_.UnlinkAt(new_dir_, new_name_, 0);
  new_name_[0] = '\0';
  if (unlinked != 0 || !SyncDir(new_dir_, new_fd_)) return Outcome::kUnsynced;
  return Outcome::kDone;
}

// Completes an in-place update that was killed or failed half-way: its
// recovery copy, beside the profile or in the current directory, goes over
// the profile and is then removed. Only a copy this user made is taken
// (a regular file of theirs, one link, private): in a shared directory
// anyone could plant a file of that name. False with errno when the copy
// was there but could not be completed; the profile is then not updated.
bool Update::Recover() {
  char recovery[NAME_MAX + 1];
  if (!writable_ || !RecoveryName(base_, profile_, birth_, recovery)) return true;
  const int before = errno;
  const int dirs[] = {dir_fd_, AT_FDCWD};
  for (const int dirfd : dirs) {
    const int fd = RetryEintr([&] {
      return fs_.OpenAt(dirfd, recovery, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    });
    if (fd < 0) continue;
    FdGuard guard(fs_, fd);
    struct stat st;
    if (fs_.Fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0)
      continue;
    if (Overwrite(fd, st.st_size) != Outcome::kDone) return false;
    if (fs_.UnlinkAt(dirfd, recovery, 0) != 0 || !SyncDir(dirfd, fd)) return false;
    // The profile changed: judge it anew.
    if (fs_.Fstat(profile_fd_, &profile_) != 0) return false;
  }
  errno = before;
  return true;
}

Outcome Update::Commit() {
  // The rename gives the name a new file, so only one that carries the
  // profile's owner and group may replace it: a writer whom an ACL lets in
  // must not lock the owner out. Otherwise the content is copied in place,
  // which keeps the inode and with it owner, group, ACL, attributes and
  // every hard link; the new file is then only the recovery copy, which
  // InPlace makes private and puts on disk (one in the current directory
  // takes nothing of the profile's).
  const int owned = new_dir_ == dir_fd_ ? GiveOwner(fs_, new_fd_, profile_) : 0;
  if (owned < 0) return Outcome::kFailed;
  if (owned == 0) return InPlace();
  if (!Finish(fs_, new_fd_, profile_fd_, profile_)) return Outcome::kFailed;
  if (new_name_[0] == '\0' && !LinkBeside()) {
    if (NoRenameHere(errno)) return InPlace();
    return Outcome::kFailed;
  }
  if (fs_.RenameAt(dir_fd_, new_name_, dir_fd_, base_, 0) != 0) {
    if (NoRenameHere(errno)) return InPlace();
    return Outcome::kFailed;
  }
  new_name_[0] = '\0';  // it is the profile now
  return SyncDir(dir_fd_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
}

// Neither hard links nor an exclusive rename on this file system: create the
// profile itself exclusively, and hold its lock while writing, so that a
// concurrent update waits for the content.
Outcome Update::CreateDirect(const char* content, size_t size) {
  DiscardNew();
  const int fd = RetryEintr([&] {
    return fs_.OpenAt(dir_fd_, base_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      create_mode_);
  });
  if (fd < 0) return errno == EEXIST ? Outcome::kExists : Outcome::kFailed;
  FdGuard guard(fs_, fd);
  const bool ok = TakeLock(fd, LOCK_EX) && (!exact_mode_ || fs_.Fchmod(fd, create_mode_) == 0) &&
                  WriteAll(fs_, fd, content, size) &&
                  RetryEintr([&] { return fs_.Fsync(fd); }) == 0;
  if (!ok) {
    // Nothing else can hold this new file's content yet: take it back.
    const ErrnoKeeper keep;
    fs_.UnlinkAt(dir_fd_, base_, 0);
    return Outcome::kFailed;
  }
  new_fd_ = fd;  // for a sync through the file system
  const bool synced = SyncDir(dir_fd_, new_fd_);
  new_fd_ = -1;
  if (!synced) return Outcome::kUnsynced;
  return guard.Close() ? Outcome::kDone : Outcome::kUnsynced;
}

Outcome Update::Create(const char* content, size_t size) {
  const Outcome outcome = [&] {
    char dir[PATH_MAX];
    if (!Split(name_, dir, base_) || !OpenDir(dir)) return Outcome::kFailed;
    // What a killed creation left goes, whichever way this one goes.
    char creation[NAME_MAX + 1];
    creation_free_ = CreationName(base_, creation) && SweepCreation(creation);
    if (!OpenNew(dir_fd_, create_mode_, NewKind::kCreation)) return Outcome::kFailed;
    // Asked bits go on exactly, the umask not applied, before the file has
    // a name.
    if (exact_mode_ && fs_.Fchmod(new_fd_, create_mode_) != 0) return Outcome::kFailed;
    if (!WriteAll(fs_, new_fd_, content, size)) return Outcome::kFailed;
    if (RetryEintr([&] { return fs_.Fsync(new_fd_); }) != 0) return Outcome::kFailed;

    if (new_name_[0] == '\0') {
      // A link fails rather than replace: EEXIST means someone else made it.
      char proc[40];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", new_fd_);
      if (fs_.LinkAt(AT_FDCWD, proc, dir_fd_, base_, AT_SYMLINK_FOLLOW) != 0)
        return errno == EEXIST ? Outcome::kExists : Outcome::kFailed;
      return SyncDir(dir_fd_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
    }
    if (fs_.RenameAt(dir_fd_, new_name_, dir_fd_, base_, RENAME_NOREPLACE) == 0) {
      new_name_[0] = '\0';
      return SyncDir(dir_fd_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
    }
    if (errno == EEXIST) return Outcome::kExists;
    // EINVAL: the file system has no RENAME_NOREPLACE; ENOSYS: the kernel
    // has no renameat2. Anything else is a real failure.
    if (errno != EINVAL && errno != ENOSYS) return Outcome::kFailed;
    // No exclusive rename here: a hard link is exclusive too, and the
    // temporary name goes with the new file.
    if (fs_.LinkAt(dir_fd_, new_name_, dir_fd_, base_, 0) == 0)
      return SyncDir(dir_fd_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
    if (errno == EEXIST) return Outcome::kExists;
    // EPERM, EOPNOTSUPP: no hard links on this file system (FAT, some
    // network ones); the direct creation needs neither links nor renames.
    if (errno != EPERM && errno != EOPNOTSUPP) return Outcome::kFailed;
    return CreateDirect(content, size);
  }();
  DiscardNew();
  if (outcome == Outcome::kExists) lost_creation_ = true;
  return outcome;
}

}  // namespace os
}  // namespace profiles
