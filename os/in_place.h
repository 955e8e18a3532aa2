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
//             new files (a bind-mounted profile), else in the current
//             directory. It gets its name (.prf.<name>.<inode>.<birth>.copy,
//             os/names.h) only once whole and synced, and that name is
//             synced; a name already there is never replaced (EEXIST). A
//             file system that does not survive a reboot (tmpfs, ramfs)
//             cannot keep it: EXDEV, nothing touched.
//   reserve   the room a longer content needs is reserved (fallocate, the
//             size kept) before the first byte of the profile is
//             overwritten: on a full disk, kFailed with nothing touched.
//   overwrite under the overwrite's lock (os/lock.h), which every reader
//             waits for: the content, a data sync, the cut to its size, a
//             sync.
//   remove    the recovery copy goes, and that removal is synced.
//   roll forward  a kill, a crash or a failure half-way (kDamaged) leaves
//             the recovery copy; the next update of that profile finds it
//             under the update's lock, copies it over the profile and
//             removes it, before it judges.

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

// The new content, whole and flushed to `new_fd` (in `new_dir`, under
// `new_name`, "" while it has none), goes over `profile`: kept as the
// recovery copy, the room reserved, overwritten, the copy removed.
// kFailed with the profile untouched, kDamaged when the overwrite failed
// half-way (the recovery copy then stays, and `new_name` is emptied so
// that it is not removed), kUnsynced when the copy's removal could not be
// made durable, kDone.
Outcome InPlace(Fs& fs, const LockedProfile& profile, int new_fd, int new_dir, Name& new_name);

// Completes an in-place update that was killed or failed half-way: its
// recovery copy, beside the profile or in the current directory, goes over
// the profile and is then removed. Only a copy this user made is taken
// (a regular file of theirs, one link, private): in a shared directory
// anyone could plant a file of that name. False with errno when the copy
// was there but could not be completed; the profile is then not updated.
bool RollForward(Fs& fs, const LockedProfile& profile);

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_IN_PLACE_H_
