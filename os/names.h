// SPDX-License-Identifier: MIT
// Every name an update gives a file, where it may give it, and the removal
// of those a killed update left. All of them begin ".prf" and lie beside
// the profile, but the recovery copy's, which may lie in a recovery place
// (RecoveryPlace below):
//
//   .prf.<name>.tmp                     the new content beside the profile,
//                                       linked just before the rename (or
//                                       from its creation, where the system
//                                       makes no unnamed files)
//   .prf.<name>.new                     a creation's content, where the
//                                       system makes no unnamed files; the
//                                       creation holds its flock
//   .prf.<name>.<inode>.<birth>.part    a recovery copy being written in a
//                                       recovery place (RecoveryPlace), where
//                                       the system makes no unnamed files
//                                       there
//   .prf.<name>.<token>.copy            a whole recovery copy (os/in_place.h),
//                                       <token> the random one its profile's
//                                       marker records
//   .prf<12 letters and digits>.tmp     a fresh name, where a derived one
//                                       cannot be had (taken by another user,
//                                       too long)
//
// <inode> and <birth> are the profile's inode number and birth time (ns;
// 0 where the file system keeps none). A random name never holds the dot
// the derived ones have in fifth place. The derived names are made only
// under the profile's lock (a creation's under its own), so one found there
// is a killed update's: the sweep removes it, never opening it. A name is
// given by linking an unnamed file (LinkUnnamed), which never replaces
// anything, or, where the system makes no unnamed files, by creating the
// file exclusively without following a link, after the sweep freed it;
// every failure removes it again (but a half-done overwrite's recovery
// copy, which the next update needs).

#ifndef PROFILES_OS_NAMES_H_
#define PROFILES_OS_NAMES_H_

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "os/fs.h"

namespace profiles {
namespace os {

// Twelve random letters clash only when someone plants names on purpose;
// a hundred draws bound that.
constexpr int kNameAttempts = 100;

using Name = char[NAME_MAX + 1];

// The derived names of the profile `base` (its status `st`, born at
// `birth`; the recovery copy's `token`), as listed above; false when one
// would not fit.
bool LeftoverName(const char* base, Name& out);
bool CreationName(const char* base, Name& out);
bool PartialName(const char* base, const struct stat& st, uint64_t birth, Name& out);
bool RecoveryName(const char* base, const char* token, Name& out);

// The birth time of the file `fd` in nanoseconds, 0 where the file system
// keeps none. errno is kept.
uint64_t BirthTime(Fs& fs, int fd);

// A fresh unpredictable name into `out`; false with errno when the system
// has no random bytes to give.
bool FreshName(Fs& fs, Name& out);

// Tries `try_name(candidate)` (true when it took the name; false with
// errno) with fresh names until one is taken (true, the name in `out`),
// one fails other than with EEXIST, or kNameAttempts clashed (EEXIST).
template <typename F>
bool UnderFreshName(Fs& fs, Name& out, F try_name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    Name candidate;
    if (!FreshName(fs, candidate)) return false;
    if (try_name(static_cast<const char*>(candidate))) {
      memcpy(out, candidate, sizeof candidate);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Whether an unnamed file can be given a name here: that takes its link
// in /proc.
bool CanLinkUnnamed(Fs& fs);
// Gives the unnamed file `fd` the name `name` in `dirfd`, never replacing
// a file of that name (EEXIST). 0, or -1 with errno.
int LinkUnnamed(Fs& fs, int fd, int dirfd, const char* name);

// Creates a file of a fresh name in `dirfd` exclusively, never opening an
// existing file or following a link; its descriptor, its name in `out`.
// -1 with errno.
int CreateFresh(Fs& fs, int dirfd, mode_t mode, Name& out);
// Gives the file `fd`, whose name in `dirfd` is `name` ("" while it has
// none), a fresh name there: links it, or moves its name. `name` then
// holds it.
bool NameFreshly(Fs& fs, int fd, int dirfd, Name& name);

// Makes a name given or taken in `dirfd` (AT_FDCWD: the current directory)
// durable. A directory that may be written and searched but not read
// (`path_only`) cannot be fsynced; then the whole file system is synced
// through `on_fd`, a file on it.
bool SyncDir(Fs& fs, int dirfd, bool path_only, int on_fd);

// The places where an in-place update keeps its recovery copy when the
// profile's own directory takes no new file, in the order tried, each an
// absolute directory that survives a reboot and that does not depend on
// the current directory: $XDG_STATE_HOME, else $HOME/.local/state (where
// the variable holds an absolute path), then /var/tmp. Place `i` into
// `out`; false past the last.
bool RecoveryPlace(Fs& fs, int i, char (&out)[PATH_MAX]);

// What the sweep freed.
struct Swept {
  bool leftover = false;  // .prf.<name>.tmp beside the profile
  bool partial = false;   // .prf.<name>.<inode>.<birth>.part in every recovery place
};
// Removes, under the lock of the profile `base` in `dir_fd` (status
// `profile`, born at `birth`), what killed updates of it left: the new
// content's name beside it, a creation's that lost to another, and a
// recovery copy that was still being written in a recovery place.
// Each is removed, never opened. One that may not be removed (a sticky
// directory, an unwritable one) is avoided: its user takes a fresh name.
// errno is kept.
Swept Sweep(Fs& fs, int dir_fd, const char* base, const struct stat& profile, uint64_t birth);

// Removes a creation's file `name` in `dir_fd` when no live creation holds
// it: a creation locks its file (flock) before it writes, and only one that
// holds that lock, and sees the name still on the file it locked, removes
// or renames it. Anything else of that name (a symbolic link, a FIFO, a
// file of several links) is removed unopened. `locked`: the status of the
// profile whose lock the caller holds, or null when there is none yet.
// True when the name is free afterwards; false when it must be avoided
// (held by a live creation, another user's, not removable here). errno is
// kept.
bool SweepCreation(Fs& fs, int dir_fd, const char* name, const struct stat* locked);

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_NAMES_H_
