// SPDX-License-Identifier: MIT
// Finding a profile from the name a caller passes: as given, then along
// PATH.

#ifndef PROFILES_OS_SEARCH_H_
#define PROFILES_OS_SEARCH_H_

#include <climits>
#include <cstddef>

#include "os/fs.h"

namespace profiles {
namespace os {

// Result of the profile search.
struct SearchResult {
  bool found = false;  // a directory entry of that name exists (or may)
  int fd = -1;         // open for reading (O_NONBLOCK), or -1
  int open_errno = 0;  // why fd is -1 although found
  // The path under which it was found (if asked for), else "". Left
  // uninitialized past its first byte: a reader's search never pays for it.
  char path[PATH_MAX];
  // For an update (SearchToUpdate): the directory that holds the entry
  // opened, as an O_PATH descriptor the caller closes (AT_FDCWD for the
  // current directory), and the entry's name in it; links followed. Else
  // -1 and "".
  int dir_fd = -1;
  char base[NAME_MAX + 1];
  SearchResult() { path[0] = base[0] = '\0'; }
};

// Finds `name`: first in its own directory (the current one for a bare
// name), then its last component in each directory of PATH (':' separated;
// an empty entry is the current directory; an unset PATH adds nothing).
// Only "no such file" (ENOENT, ENOTDIR), and a PATH directory this user may
// not search, move the search on: any other failure to open a candidate (no
// permission to search a directory of the name as given, a link loop, a
// file that may not be read, ...) means a profile is there that cannot be
// used, and it is found with fd -1 and the reason in `open_errno` (EINVAL
// for a socket). A symbolic link in a world-writable sticky directory, owned
// by neither this user nor the directory's owner, is not followed: it is
// found with fd -1 and EACCES, whether it is the name's last component, a
// directory on the way or any link of a chain (as fs.protected_symlinks
// does, also where that is off). Such a link is judged from its own
// descriptor and read through it, so that it is the link judged that is
// followed: a name that another user swaps meanwhile is judged again.
// A name without a file part, or whose file part holds '*' or '?', is never
// found. A candidate path of PATH_MAX bytes or more is found as one whose
// open fails with ENAMETOOLONG (as the system's would), its `path` empty.
// The caller closes `fd`. Without `need_path`, `path` stays empty (a reader
// needs only the descriptor). errno is left as it was.
SearchResult SearchPath(Fs& fs, const char* name, bool need_path = true);

// SearchPath for an update: the same profile, found by walking each
// candidate one component at a time from a directory descriptor, and with
// `dir_fd` and `base` of the directory holding it, so that nothing the
// update does afterwards looks the name up again. `path` is always set.
// A last component that is a process's descriptor (/proc/self/fd/N,
// /dev/fd/N) leads to the entry of the file the descriptor holds, walked
// from the path the kernel gives for it, and found only when that entry
// still is that file (else fd -1: ENOENT, or EBUSY for another file).
SearchResult SearchToUpdate(Fs& fs, const char* name);

// The directory part of `path` walked as the search walks it: on success
// `*dir` is that directory (an O_PATH descriptor the caller closes, or
// AT_FDCWD for the current one) and `base` the last component. False with
// errno (EACCES for a link the sticky rule refuses, EISDIR for a name
// without a last component).
bool WalkToParent(Fs& fs, const char* path, int* dir, char (&base)[NAME_MAX + 1]);

// Opens the directory `path` for reading as the search walks a name: from
// a directory descriptor, one component at a time, following no link the
// sticky rule refuses (EACCES). The descriptor, or -1 with errno. For the
// recovery places, which come from the environment: an $XDG_STATE_HOME
// that is another user's link in /tmp must not lead the recovery copy, or
// the look for it, elsewhere.
int OpenDirectory(Fs& fs, const char* path);

// Whether the search can ever find `name`: it has a file part without '*'
// or '?'.
bool Searchable(const char* name);

// The directory part of `path` ("" for a bare name, "/" for the root) into
// `out` (PATH_MAX bytes). False, with ENAMETOOLONG, when it does not fit.
bool DirName(const char* path, char* out);

// The first `dir_len` bytes of `dir` and `file` joined with one '/' (an
// empty `dir` is the current directory) into `out` (PATH_MAX bytes). False,
// with ENAMETOOLONG, when the result does not fit.
bool JoinPath(const char* dir, size_t dir_len, const char* file, char* out);

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_SEARCH_H_
