// SPDX-License-Identifier: MIT
// The in-place overwrite: new content copied over the profile itself, for
// when no rename can put it in place (the profile's directory refuses new
// files or names, the profile is a mount point of its own, or the new file
// cannot be given the profile's owner and group). The inode stays, and
// with it owner, group, ACL, attributes and every hard link. The copy is
// not atomic, so:
//
//   keep      the new content first goes to a recovery copy, mode 0600 and
//             the caller's: beside the profile where its directory takes
//             new files (a bind-mounted profile), else in a recovery place
//             (os/names.h, RecoveryPlace; never the current directory),
//             whole and synced. A file system that does not survive a
//             reboot (tmpfs, ramfs) cannot keep it: EXDEV, nothing touched.
//   mark      the profile gets the marker (user.prf.overwrite: a random
//             token, the new and the old content's length and hash, the
//             copy's owner), synced;
//             a file system without extended attributes cannot carry it:
//             EOPNOTSUPP, nothing touched. Only then does the copy get its
//             name, after the token (.prf.<name>.<token>.copy), and that
//             name is synced: a copy has a name only while its profile is
//             marked.
//   reserve   the room a longer content needs is reserved (fallocate, the
//             size kept) before the first byte of the profile is
//             overwritten: on a full disk, kFailed with nothing touched.
//   overwrite under the overwrite's lock (os/lock.h), which every reader
//             waits for: the content, a data sync, the cut to its size, a
//             sync.
//   remove    the recovery copy goes, that removal is synced, and then the
//             marker is taken off.
//   roll forward  a kill, a crash or a failure half-way (kDamaged) leaves
//             the marker and the copy; every later update of that profile,
//             by anyone and from anywhere, reads the marker under the
//             update's lock before it judges, and completes the overwrite
//             from the copy the token names, finds the profile whole, or
//             refuses (ENOTRECOVERABLE). It never builds on a torn profile.
//             Readers do not look at the marker: between a kill and that
//             update they read the torn profile.

#ifndef PROFILES_OS_IN_PLACE_H_
#define PROFILES_OS_IN_PLACE_H_

#include <stdint.h>
#include <sys/stat.h>

#include "os/fs.h"
#include "os/names.h"
#include "os/outcome.h"

namespace profiles {
namespace os {

// The profile as the pipeline found and locked it.
struct LockedProfile {
  int dir_fd;          // the directory holding its entry
  bool dir_path_only;  // dir_fd may not be read (O_PATH): synced through its file system
  const char* base;    // the entry's name in it
  int fd;              // the profile, under the update's lock
  struct stat* st;     // its status (kept up to date by RollForward)
  uint64_t birth;      // its birth time (ns), 0 where none is kept
  int lock_wait_ms;    // the bound on waiting for a reader to let go
  bool writable;       // fd is open for writing
};

// Whether the file system of `fd` is one a reboot empties (tmpfs, ramfs),
// which cannot keep a recovery copy, into `*lost`. False with errno where
// that cannot be told.
bool LostAtReboot(Fs& fs, int fd, bool* lost);

// The new content, whole and flushed to `new_fd` (in `new_dir`, under
// `new_name`, "" while it has none), goes over `profile`: kept as the
// recovery copy, the room reserved, overwritten, the copy removed.
// kFailed with the profile untouched, kDamaged when the overwrite failed
// half-way (the recovery copy then stays, and `new_name` is emptied so
// that it is not removed), kUnsynced when the copy's removal could not be
// made durable, kDone.
Outcome InPlace(Fs& fs, const LockedProfile& profile, int new_fd, int new_dir, Name& new_name);

// Completes an in-place update of `profile` that was killed or failed
// half-way, when the profile carries the marker: the recovery copy the
// marker's token names, beside the profile or in one of this caller's
// recovery places, goes over the profile, is removed, and the marker taken
// off. Only that copy is taken, and only as this user's own (a regular
// file, one link, private) of the length and hash the marker records. A
// marked profile without its copy that holds its old or new content whole
// only loses the marker; anything under the copy's name that is not a
// regular file of the owner the marker records counts as no copy (the
// token is no secret from those who may read the profile). False with errno when it could not be
// completed (ENOTRECOVERABLE: another user's copy, anything else under the name, a profile this
// caller may not write); the profile is then not updated. True, errno kept, for an unmarked
// profile: nothing is looked for.
bool RollForward(Fs& fs, const LockedProfile& profile);

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_IN_PLACE_H_
