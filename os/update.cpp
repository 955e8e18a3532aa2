// SPDX-License-Identifier: MIT
// The update pipeline of update.h: find, lock, verify (Update::Lock),
// prepare (Update::Prepare), commit (Update::Commit), or create
// (Update::Create). The names, the locks, the attributes and the in-place
// overwrite it calls are rooms of their own (os/names.h, os/lock.h,
// os/attributes.h, os/in_place.h).
//
// Written without exceptions or hidden allocation: names live in buffers of
// PATH_MAX and NAME_MAX, and every failure is a returned value with errno.

#include "os/update.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "os/attributes.h"
#include "os/path.h"
#include "os/search.h"

namespace profiles {
namespace os {

namespace {

// Bounds the retries when the profile is replaced or created under us:
// each one means another update finished meanwhile, so only a storm of
// them keeps us going round.
constexpr int kMaxAttempts = 1000;

void CloseQuietly(Fs& fs, int* fd) {
  if (*fd >= 0) {
    const ErrnoKeeper keep;
    fs.Close(*fd);
  }
  *fd = -1;
}

// The profile's directory refuses new files or names (EACCES, EPERM: no
// write permission, or a sticky or immutable directory), or the profile is
// a mount point of its own (EBUSY): no rename can replace it.
bool NoRenameHere(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

}  // namespace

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
  CloseQuietly(fs_, &place_fd_);
  leftover_free_ = false;
  partial_free_ = false;
  creation_free_ = false;
}

// Opens the directory the search walked to, `walked` (an O_PATH
// descriptor, taken over, or AT_FDCWD), anew for the calls relative to it
// and for its sync, without looking up its name again. One that may be
// written and searched but not read stays a path only; it is then synced
// through its file system.
bool Update::OpenDir(int walked) {
  CloseQuietly(fs_, &dir_fd_);
  dir_path_only_ = false;
  dir_fd_ = RetryEintr([&] { return fs_.ReopenDir(walked, O_RDONLY | O_CLOEXEC); });
  if (dir_fd_ >= 0 || errno != EACCES) {
    CloseQuietly(fs_, &walked);
    return dir_fd_ >= 0;
  }
  if (walked >= 0) {
    dir_fd_ = walked;
  } else {
    dir_fd_ = RetryEintr([&] { return fs_.ReopenDir(walked, O_PATH | O_CLOEXEC); });
  }
  dir_path_only_ = dir_fd_ >= 0;
  return dir_fd_ >= 0;
}

LockedProfile Update::Locked() {
  return LockedProfile{dir_fd_,   dir_path_only_, base_,         profile_fd_,
                       &profile_, birth_,         lock_wait_ms_, writable_};
}

Update::Found Update::Lock() {
  while (attempts_++ < kMaxAttempts) {
    CloseAll();
    // find: walked from a directory descriptor, no link the sticky rule
    // refuses followed, and the directory it ends in kept, so that no name
    // is looked up again from here on
    SearchResult found = SearchToUpdate(fs_, name_);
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
    int walked = found.dir_fd;
    struct stat st;
    if (fs_.Fstat(read_fd, &st) != 0) {
      CloseQuietly(fs_, &read_fd);
      CloseQuietly(fs_, &walked);
      return Found::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
      CloseQuietly(fs_, &read_fd);
      CloseQuietly(fs_, &walked);
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return Found::kFailed;
    }
    memcpy(base_, found.base, strlen(found.base) + 1);
    if (!OpenDir(walked)) {
      CloseQuietly(fs_, &read_fd);
      return Found::kFailed;
    }
    // lock: the profile again, from the directory just opened, and for
    // writing: the lock must be exclusive, and where flock is emulated by
    // record locks only a writer may take that. One we may not write is
    // judged under a shared lock; it is never written.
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
    if (!UpdateLock(fs_, profile_fd_, writable_ ? LOCK_EX : LOCK_SH, lock_wait_ms_))
      return Found::kFailed;
    // verify: the lock belongs to the file opened; the directory's entry
    // must be that file, also after waiting (an update may have replaced
    // it: then start again on the file that now holds the name).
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
      const Swept swept = Sweep(fs_, dir_fd_, base_, profile_, birth_);
      leftover_free_ = swept.leftover;
      partial_free_ = swept.partial;
    }
    if (!RollForward(fs_, Locked())) return Found::kFailed;
    return Found::kLocked;
  }
  CloseAll();
  errno = EBUSY;
  return Found::kFailed;
}

// A fresh name: never opens an existing file or follows a link.
bool Update::CreateNamed(int dirfd, mode_t mode) {
  Name name;
  new_fd_ = CreateFresh(fs_, dirfd, mode, name);
  if (new_fd_ < 0) return false;
  memcpy(new_name_, name, sizeof name);
  new_dir_ = dirfd;
  return true;
}

// Creates the named new file exclusively under `name` in `dirfd`, which the
// sweep under the profile's lock left free; a file planted there since is
// never opened, and a fresh name does then.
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

// A creation's named new file: no profile exists to lock, so the file locks
// itself. It is made exclusively under the profile's creation name, locked,
// and checked to be still the file of that name (a sweeper may have taken
// it between the two: then again); from then on no one else removes it, and
// one found unlocked can only be a killed creation's. Where that name cannot
// be had, or locks are not kept here, a fresh name does.
bool Update::CreateForCreation(mode_t mode) {
  Name name;
  if (!creation_free_ || !CreationName(base_, name)) return CreateNamed(dir_fd_, mode);
  const int before = errno;
  for (int attempt = 0;
       attempt < kNameAttempts && (attempt == 0 || SweepCreation(fs_, dir_fd_, name, nullptr));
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
      // No locks here: no sweeper can remove it either; a fresh name.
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
  Name name;
  switch (kind) {
    case NewKind::kBeside:
      if (leftover_free_ && LeftoverName(base_, name)) return CreateAs(dirfd, name, mode);
      break;
    case NewKind::kPartial:
      if (partial_free_ && PartialName(base_, profile_, birth_, name))
        return CreateAs(dirfd, name, mode);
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
  *none = !CanLinkUnnamed(fs_);
  if (*none) return false;
  new_fd_ =
      RetryEintr([&] { return fs_.OpenAt(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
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

// Links the unnamed new file beside the profile under the profile's
// leftover name, which the sweep under the lock freed of whatever a killed
// update (or anyone else) left there. Where it could not be removed, was
// planted again since, or would be too long, a fresh name does.
bool Update::LinkBeside() {
  Name leftover;
  if (leftover_free_ && LeftoverName(base_, leftover)) {
    const int before = errno;
    if (LinkUnnamed(fs_, new_fd_, dir_fd_, leftover) == 0) {
      memcpy(new_name_, leftover, sizeof leftover);
      return true;
    }
    // Planted again meanwhile: a fresh name does.
    if (errno != EEXIST) return false;
    errno = before;
  }
  return NameFreshly(fs_, new_fd_, new_dir_, new_name_);
}

bool Update::Prepare() {
  if (!writable_) {
    errno = write_errno_;
    return false;
  }
  if (OpenNew(dir_fd_, 0600, NewKind::kBeside)) return true;
  if (!NoRenameHere(errno)) return false;
  // The profile's directory takes no new file: only the in-place copy can
  // do it, and its recovery copy is kept in the first recovery place that
  // takes it and keeps it across a reboot (an $XDG_STATE_HOME on tmpfs is
  // passed over; EXDEV when no other takes it).
  char place[PATH_MAX];
  bool lost_at_reboot = false;
  for (int i = 0; RecoveryPlace(fs_, i, place); ++i) {
    CloseQuietly(fs_, &place_fd_);
    place_fd_ = OpenDirectory(fs_, place);
    bool lost = false;
    if (place_fd_ >= 0 && LostAtReboot(fs_, place_fd_, &lost) && lost) {
      lost_at_reboot = true;
      continue;
    }
    if (place_fd_ >= 0 && OpenNew(place_fd_, 0600, NewKind::kPartial)) return true;
  }
  if (lost_at_reboot) errno = EXDEV;
  return false;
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
  return RetryEintr(
      [&] { return fs_.OpenAt(new_dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
}

Outcome Update::Commit() {
  // The rename gives the name a new file, so only one that carries the
  // profile's owner and group may replace it: a writer whom an ACL lets in
  // must not lock the owner out. Otherwise the content is copied in place,
  // which keeps the inode and with it owner, group, ACL, attributes and
  // every hard link; the new file is then only the recovery copy, which
  // InPlace makes private and puts on disk (one in a recovery place
  // takes nothing of the profile's).
  const int owned = new_dir_ == dir_fd_ ? GiveOwner(fs_, new_fd_, profile_) : 0;
  if (owned < 0) return Outcome::kFailed;
  if (owned == 0) return InPlace(fs_, Locked(), new_fd_, new_dir_, new_name_);
  mode_t given = 0;
  if (!GiveAttributesAndMode(fs_, new_fd_, profile_fd_, &given) ||
      RetryEintr([&] { return fs_.Fsync(new_fd_); }) != 0)
    return Outcome::kFailed;
  if (new_name_[0] == '\0' && !LinkBeside()) {
    if (NoRenameHere(errno)) return InPlace(fs_, Locked(), new_fd_, new_dir_, new_name_);
    return Outcome::kFailed;
  }
  if (fs_.RenameAt(dir_fd_, new_name_, dir_fd_, base_, 0) != 0) {
    if (NoRenameHere(errno)) return InPlace(fs_, Locked(), new_fd_, new_dir_, new_name_);
    return Outcome::kFailed;
  }
  new_name_[0] = '\0';  // it is the profile now
  // A chmod of the profile since its mode was read went to the file just
  // replaced: the new one takes it too, never wider than the profile was.
  if (!KeepLaterMode(fs_, new_fd_, profile_fd_, given)) return Outcome::kUnsynced;
  return SyncDir(fs_, dir_fd_, dir_path_only_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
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
  const bool ok = UpdateLock(fs_, fd, LOCK_EX, lock_wait_ms_) &&
                  (!exact_mode_ || fs_.Fchmod(fd, create_mode_) == 0) &&
                  WriteAll(fs_, fd, content, size) &&
                  RetryEintr([&] { return fs_.Fsync(fd); }) == 0;
  if (!ok) {
    // Nothing else can hold this new file's content yet: take it back.
    const ErrnoKeeper keep;
    fs_.UnlinkAt(dir_fd_, base_, 0);
    return Outcome::kFailed;
  }
  if (!SyncDir(fs_, dir_fd_, dir_path_only_, fd)) return Outcome::kUnsynced;
  return guard.Close() ? Outcome::kDone : Outcome::kUnsynced;
}

Outcome Update::Create(const char* content, size_t size) {
  const Outcome outcome = [&] {
    // The directory part walked as the search walks it: a creation goes
    // through no link the sticky rule refuses either.
    int walked = AT_FDCWD;
    if (!WalkToParent(fs_, name_, &walked, base_) || !OpenDir(walked)) return Outcome::kFailed;
    // What a killed creation left goes, whichever way this one goes.
    Name creation;
    creation_free_ =
        CreationName(base_, creation) && SweepCreation(fs_, dir_fd_, creation, nullptr);
    if (!OpenNew(dir_fd_, create_mode_, NewKind::kCreation)) return Outcome::kFailed;
    // Asked bits go on exactly, the umask not applied, before the file has
    // a name.
    if (exact_mode_ && fs_.Fchmod(new_fd_, create_mode_) != 0) return Outcome::kFailed;
    if (!WriteAll(fs_, new_fd_, content, size)) return Outcome::kFailed;
    if (RetryEintr([&] { return fs_.Fsync(new_fd_); }) != 0) return Outcome::kFailed;

    if (new_name_[0] == '\0') {
      // A link fails rather than replace: EEXIST means someone else made it.
      if (LinkUnnamed(fs_, new_fd_, dir_fd_, base_) != 0)
        return errno == EEXIST ? Outcome::kExists : Outcome::kFailed;
      return SyncDir(fs_, dir_fd_, dir_path_only_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
    }
    if (fs_.RenameAt(dir_fd_, new_name_, dir_fd_, base_, RENAME_NOREPLACE) == 0) {
      new_name_[0] = '\0';
      return SyncDir(fs_, dir_fd_, dir_path_only_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
    }
    if (errno == EEXIST) return Outcome::kExists;
    // EINVAL: the file system has no RENAME_NOREPLACE; ENOSYS: the kernel
    // has no renameat2. Anything else is a real failure.
    if (errno != EINVAL && errno != ENOSYS) return Outcome::kFailed;
    // No exclusive rename here: a hard link is exclusive too, and the
    // temporary name goes with the new file.
    if (fs_.LinkAt(dir_fd_, new_name_, dir_fd_, base_, 0) == 0)
      return SyncDir(fs_, dir_fd_, dir_path_only_, new_fd_) ? Outcome::kDone : Outcome::kUnsynced;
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
