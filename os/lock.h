// SPDX-License-Identifier: MIT
// The locks on a profile, and the bounded wait for them.
//
//  - The update's lock: an advisory flock(LOCK_EX) on the profile, held from
//    before the judgement to the replacement, so that updates of one profile
//    follow each other and none is lost (LOCK_SH for a profile that may not
//    be written, which is only judged). Taken on a read-write descriptor:
//    where flock is emulated by record locks (NFS) only a writer may hold
//    an exclusive one.
//    With it, on the same descriptor and as long as it, a shared open file
//    description record lock (F_OFD_SETLK, F_RDLCK): another program's
//    POSIX write lock (fcntl, lockf: crudini, Python's fcntl.lockf) keeps
//    the update out, and the update keeps such a lock out, from the read to
//    the replacement, while lookups, whose locks are shared too, never wait
//    for an update that goes by rename.
//  - The overwrite's lock: that record lock made a write lock (F_WRLCK)
//    while an in-place overwrite copies over the profile (os/in_place.h),
//    and shared again once the profile is whole.
//  - The readers' lock: a shared open file description lock that every
//    lookup takes on the profile it opened, so that it reads the whole old
//    or the whole new content of an overwrite. The rename path never takes
//    the overwrite's lock, so there readers never wait.
// Each is tried without blocking and tried again at growing intervals
// (half a millisecond to 50 ms) until its bound has passed; then
// EWOULDBLOCK.

#ifndef PROFILES_OS_LOCK_H_
#define PROFILES_OS_LOCK_H_

#include "os/fs.h"

namespace profiles {
namespace os {

// How long an update waits for another one's lock (or a reader's `flock
// -s`, or a stopped process's), and a reader for an overwrite, before it
// gives up.
constexpr int kLockWaitMs = 30 * 1000;

// The readers' lock on the profile open as `fd`: a shared open file
// description lock, which lasts until `fd` is closed, waiting at most
// `wait_ms` for an in-place update that holds the overwrite's lock. True
// when the lock is held, or when the file takes no such locks (a pipe, a
// terminal, a file system without them: nothing to wait for); false with
// EWOULDBLOCK when the writer kept it past the bound.
bool ReadLock(Fs& fs, int fd, int wait_ms = kLockWaitMs);

// The overwrite's lock on `fd`, the update's own descriptor (whose shared
// record lock it turns into a write lock), waited for within `wait_ms`. A file system
// without open file description locks (EINVAL, ENOLCK, EOPNOTSUPP) has no
// readers that wait for it: true, and `*none` says so.
bool WriteLock(Fs& fs, int fd, int wait_ms, bool* none);

// The update's lock: flock `op` (LOCK_EX or LOCK_SH) on `fd`, then the
// shared record lock on it, both waited for within the one bound `wait_ms`;
// false with EWOULDBLOCK after that, or the error. A file system without
// open file description locks takes the flock alone.
bool UpdateLock(Fs& fs, int fd, int op, int wait_ms);

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_LOCK_H_
