// SPDX-License-Identifier: MIT
// The profile search of search.h.

#include "os/search.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/path.h"

namespace profiles {
namespace os {

namespace {

// Whether `candidate`, a symbolic link, was planted by someone else in a
// world-writable sticky directory (/tmp): owned by neither this user nor the
// directory's owner. Such a link is not followed, as fs.protected_symlinks
// does, for the systems where that is off: else root updating "/tmp/x.ini"
// would write wherever another user's link points.
bool ForeignLink(Fs& fs, const char* candidate) {
  struct stat link;
  if (fs.Lstat(candidate, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  if (link.st_uid == geteuid()) return false;
  char dir[PATH_MAX];
  if (!DirName(candidate, dir)) return false;
  struct stat parent;
  if (fs.Stat(dir[0] != '\0' ? dir : ".", &parent) != 0) return false;
  const mode_t open_sticky = S_ISVTX | S_IWOTH;
  return (parent.st_mode & open_sticky) == open_sticky && link.st_uid != parent.st_uid;
}

// One try of the search. The open doubles as the existence test, so the
// usual case costs one system call; O_NONBLOCK keeps a FIFO from hanging us.
// `along_path`: the candidate is in a PATH directory, not the name as given.
bool TryCandidate(Fs& fs, const char* candidate, bool need_path, bool along_path,
                  SearchResult* result) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // Not following a link at first costs nothing for a plain file, and shows
  // a link (ELOOP) before anything it points at is touched.
  int fd = RetryEintr([&] { return fs.Open(candidate, flags | O_NOFOLLOW, 0); });
  if (fd < 0 && errno == ELOOP) {
    if (ForeignLink(fs, candidate)) {
      // Something is there, and it may not be used.
      result->found = true;
      result->open_errno = EACCES;
      const size_t n = std::strlen(candidate);
      if (need_path && n < sizeof result->path) std::memcpy(result->path, candidate, n + 1);
      return true;
    }
    fd = RetryEintr([&] { return fs.Open(candidate, flags, 0); });
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    // A PATH directory this user may not search holds nothing for the
    // search: it is the directory that is unusable, not a profile in it. A
    // file in it that can be seen but not read is still found.
    struct stat st;
    if (along_path && err == EACCES && fs.Stat(candidate, &st) != 0) return false;
    // Anything else (a directory we may not search on the way to the name
    // as given, a link loop, a file we may not read, no descriptors left)
    // means something is there that we cannot use: a reader must not take
    // another profile for it, and an update must never create or change a
    // second one. A socket (ENXIO) is there too, and never a profile.
    result->open_errno = err == ENXIO ? EINVAL : err;
  }
  result->found = true;
  result->fd = fd;
  // A descriptor's path always fits; a name too long for one never opens.
  const size_t n = std::strlen(candidate);
  if (need_path && n < sizeof result->path) std::memcpy(result->path, candidate, n + 1);
  return true;
}

// A candidate too long for a path: what its open would say.
bool TooLong(SearchResult* result) {
  result->found = true;
  result->open_errno = ENAMETOOLONG;
  return true;
}

}  // namespace

bool JoinPath(const char* dir, size_t dir_len, const char* file, char* out) {
  const size_t file_len = std::strlen(file);
  const size_t slash = dir_len > 0 && dir[dir_len - 1] != '/' ? 1 : 0;
  if (dir_len + slash + file_len >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memmove(out, dir, dir_len);  // `out` may be `dir` itself
  if (slash != 0) out[dir_len] = '/';
  std::memcpy(out + dir_len + slash, file, file_len + 1);
  return true;
}

bool Searchable(const char* name) {
  if (name == nullptr) return false;
  const char* file = SplitPath(name).name;
  return *file != '\0' && std::strpbrk(file, "*?") == nullptr;
}

SearchResult SearchPath(Fs& fs, const char* name, bool need_path) {
  const ErrnoKeeper keep;  // a candidate that is not there is no failure
  SearchResult result;
  if (!Searchable(name)) return result;
  if (TryCandidate(fs, name, need_path, false, &result)) return result;

  const char* path = fs.EnvironmentVariable("PATH");
  if (path == nullptr) return result;
  const char* file = SplitPath(name).name;
  char candidate[PATH_MAX];
  for (const char* p = path;;) {
    const char* colon = std::strchr(p, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - p) : std::strlen(p);
    if (!JoinPath(p, len, file, candidate) ? TooLong(&result)
                                           : TryCandidate(fs, candidate, need_path, true, &result))
      return result;
    if (colon == nullptr) break;
    p = colon + 1;
  }
  return result;
}

bool DirName(const char* path, char* out) {
  const size_t n = SplitPath(path).dir_len;
  if (n >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memmove(out, path, n);  // `out` may be `path` itself
  out[n] = '\0';
  return true;
}

}  // namespace os
}  // namespace profiles
