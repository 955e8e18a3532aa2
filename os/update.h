// SPDX-License-Identifier: MIT
// The update of a profile as one pipeline, which decides before it touches
// anything:
//
//   Lock      find the profile (os/search.h), lock it, and verify that the
//             file locked still is the one the name holds
//   (judge)   the caller reads the locked profile and decides whether there
//             is anything to change; when not, it stops here, and no file
//             was opened for writing
//   Prepare   check the profile may be written, open the new file
//   (edit)    the caller writes the new content to it
//   Commit    owner, attributes, mode, sync; put it in place; sync the
//             directory
//
// or, when there is no profile, Create with the whole new content. The
// caller hands content over; nothing here reads or writes profile text.
//
// Putting new content in a profile's place, and creating a profile, is done
// so that a crash, a kill or a failed call at any instant leaves the profile
// with its whole old or its whole new content, and no other file behind.
//
// Lock opens the profile's directory once (the links the name has
// followed) and checks that the profile opened is that directory's entry;
// every later call is relative to that descriptor, so a directory renamed
// or swapped meanwhile changes nothing: the update lands where it was
// checked, or fails. The lock is taken on a read-write descriptor (where
// flock is emulated by POSIX locks, as on NFS, an exclusive lock needs one)
// and waited for at most `lock_wait_ms` (EWOULDBLOCK after that).
//
// The content is prepared in a file that has no name (O_TMPFILE) in the
// profile's own directory, so the rename never crosses file systems. It is
// written, given the profile's owner, attributes and mode, and synced; only
// then is it linked under a name derived from the profile's
// (".prf.<name>.tmp") and renamed over it, and the directory synced. That
// name is made only under the profile's lock, so one found there can only
// be the leftover of a killed update: Lock removes it under the lock, and
// nothing accumulates. The name is only ever linked and renamed, never
// opened; where it cannot be removed (a sticky directory) or would be too
// long, a fresh unpredictable ".prf*.tmp" is used instead.
// Where the system refuses unnamed files (older kernels, some file systems)
// or /proc is not mounted, a file created exclusively takes its place and
// is removed on every failure; a kill leaves it under a name that the next
// update or creation of the profile removes:
//  - beside the profile, ".prf.<name>.tmp" as above;
//  - a creation's, ".prf.<name>.new": no profile exists to lock, so the
//    creation locks the file itself (flock) before it writes and checks the
//    name still holds it; a sweeper removes the name only while it holds
//    that lock and the name still holds the file it locked, so a live
//    creation's file is never taken (the sweeper then uses a random name);
//  - the recovery copy's in the current directory, until it is whole,
//    ".prf.<name>.<inode>.<birth time>.part", made and removed under the
//    profile's lock.
//
// When the profile's directory refuses new files, names or the rename (no
// write permission; a profile bind-mounted onto itself), or the new file
// cannot be given the profile's owner and group, the new content is copied
// over the profile in place. That copy is not atomic, so:
//  - the content is first kept in a recovery copy, mode 0600, beside the
//    profile where its directory takes new files (a bind-mounted profile),
//    else in the current directory; it gets its name
//    (".prf.<name>.<inode>.<birth time>.copy", after the profile's name,
//    inode number and birth time, which survive a crash) only once it is
//    whole and synced, and that name is synced;
//  - the space the longer content needs is reserved (fallocate, the size
//    kept) before the first byte of the profile is overwritten: where there
//    is none, kFailed with nothing touched;
//  - while it overwrites, the update holds an open file description write
//    lock on the profile, which the lookups wait for (ReadLock below);
//  - once the profile is whole and on disk, the recovery copy is removed
//    and that removal synced. A kill, a crash or a failure half-way
//    (kDamaged) leaves the copy; the next update of that profile by the same
//    user finds it, under the profile's lock, and first copies it over the
//    profile and removes it, then makes its own change.
// A file system that does not survive a reboot (tmpfs, ramfs) cannot hold
// such a copy, and the in-place copy is then refused (kFailed, EXDEV); so is
// one whose copy cannot be made at all.
//
// Every system call goes through `Fs`. On any failure, errno tells why.
// Nothing here throws or allocates but through checked malloc.

#ifndef PROFILES_OS_UPDATE_H_
#define PROFILES_OS_UPDATE_H_

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "os/fs.h"

namespace profiles {
namespace os {

// How long an update waits for another one's lock (or a reader's `flock
// -s`, or a stopped process's) before it gives up.
constexpr int kLockWaitMs = 30 * 1000;

// For a reader of the profile open as `fd`: takes a shared open file
// description lock on it, which lasts until `fd` is closed, waiting at most
// `wait_ms` for an in-place update that holds the write lock. The rename
// path never takes that lock, so there a reader never waits. True when the
// lock is held, or when the file system has no such locks (nothing to wait
// for); false with EWOULDBLOCK when the writer kept it past the bound.
bool ReadLock(Fs& fs, int fd, int wait_ms = kLockWaitMs);

enum class Outcome {
  kDone,      // the new content is in place and on disk
  kFailed,    // the profile is as it was (or, creating, still absent)
  kUnsynced,  // the new content is in place, but syncing its directory failed
  kDamaged,   // the in-place copy failed half-way; the recovery copy stays
  kExists,    // creating: another process created the profile meanwhile
};

// One update of the profile that the search finds under `name`. Whatever it
// opened or named is closed or removed when it goes out of scope, unless it
// became the profile; errno is kept across that.
class Update {
 public:
  // `lock_wait_ms`: at most this long waiting for the profile's lock (0:
  // one try).
  Update(Fs& fs, const char* name, int lock_wait_ms = kLockWaitMs);
  ~Update();
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  enum class Found {
    kLocked,  // profile_fd() is the profile, locked; profile() its status
    kAbsent,  // there is no profile of that name: Create() makes one
    kFailed,  // errno tells why (a profile that cannot be used, EBUSY when
              // it kept being replaced, ENOENT when a creation was lost to
              // a name that still finds nothing, EWOULDBLOCK when its lock
              // stayed taken)
  };
  // Find -> open the directory -> lock -> verify. May be called again after
  // Create() gave kExists, to update the profile another process made.
  Found Lock();
  int profile_fd() const { return profile_fd_; }
  const struct stat& profile() const { return profile_; }

  // Creates the profile with the `size` bytes of `content` (already in its
  // written form), never replacing a file that appeared under that name
  // meanwhile (kExists). Mode 0666 before the umask, as for any new file,
  // unless CreateWithMode() asked for other bits.
  Outcome Create(const char* content, size_t size);

  // A profile Create() makes gets exactly the permission bits `mode`
  // (07777 at most), whatever the umask. An existing profile keeps its own.
  void CreateWithMode(mode_t mode) {
    create_mode_ = mode & 07777;
    exact_mode_ = true;
  }

  // After Prepare(): a further unnamed file beside the new one, for content
  // on its way to it (the caller owns and closes the descriptor). -1 with
  // errno where the system makes no unnamed files there.
  int OpenScratch();

  // After the caller judged that there is a change: checks that the locked
  // profile may be written (a read-only one stays as it is, though its
  // directory may allow replacing it) and opens the file the new content
  // goes to, new_fd(). False with errno.
  bool Prepare();
  // Prepare() where the new file can be made beside the profile without a
  // name: nothing anyone could see is made, so the caller may still judge
  // while it writes, and give up (the file goes with the update). False
  // with errno where it cannot; Prepare() may still find a way.
  bool PrepareUnnamed();
  int new_fd() const { return new_fd_; }

  // Puts the new content, written and flushed to new_fd(), in the
  // profile's place: a symbolic link is followed, and stays. The rename
  // takes only a new file that carries the profile's owner and group, then
  // exactly its access ACL (or none), its user.* attributes (failing when
  // either cannot be carried), its security.* and trusted.* ones where the
  // process may set them, and its mode; otherwise the content is copied in
  // place.
  Outcome Commit();

 private:
  void CloseAll();
  bool OpenDir(const char* dir);
  bool TakeLock(int fd, int op);
  // What a named new file is for, which gives its name.
  enum class NewKind {
    kBeside,    // beside the locked profile
    kPartial,   // the recovery copy, in the current directory
    kCreation,  // a creation's content
  };
  bool OpenNew(int dirfd, mode_t mode, NewKind kind);
  bool OpenUnnamed(int dirfd, mode_t mode, bool* none);
  bool CreateNamed(int dirfd, mode_t mode);
  bool CreateAs(int dirfd, const char* name, mode_t mode);
  void Sweep();
  bool SweepCreation(const char* name);
  bool CreateForCreation(mode_t mode);
  bool FreshName(char* out);
  bool NameRandomly();
  bool LinkBeside();
  bool SyncDir(int dirfd, int on_fd);
  bool Recover();
  Outcome Overwrite(int from, off_t size);
  bool NameRecovery(const char* name);
  Outcome InPlace();
  Outcome CreateDirect(const char* content, size_t size);
  void DiscardNew();

  Fs& fs_;
  const char* name_;
  int lock_wait_ms_;
  mode_t create_mode_ = 0666;
  bool exact_mode_ = false;  // create_mode_ is given exactly, past the umask
  int profile_fd_ = -1;
  bool writable_ = false;  // profile_fd_ is open for writing
  int write_errno_ = 0;    // else why it could not be
  struct stat profile_ {};
  uint64_t birth_ = 0;  // its birth time (ns), 0 where none is kept
  int attempts_ = 0;
  bool lost_creation_ = false;
  int dir_fd_ = -1;           // the directory holding the profile's entry
  bool dir_path_only_ = false;  // dir_fd_ may not be read (O_PATH): no fsync
  char base_[NAME_MAX + 1] = {};  // the entry's name in it
  bool leftover_free_ = false;  // the sweep removed the new content's name
  bool partial_free_ = false;   // and the recovery copy's partial one
  bool creation_free_ = false;  // Create's sweep freed the creation's
  int new_fd_ = -1;           // the new content
  int new_dir_ = -1;          // where its name is (dir_fd_ or AT_FDCWD)
  char new_name_[NAME_MAX + 1] = {};  // its name, "" while it has none
};

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_UPDATE_H_
