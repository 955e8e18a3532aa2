// SPDX-License-Identifier: MIT
// The profile search of search.h.

#include "os/search.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/path.h"

namespace profiles {
namespace os {

namespace {

#ifndef RESOLVE_NO_SYMLINKS
#define RESOLVE_NO_SYMLINKS 0x04
#endif

// The kernel's own bound on the links of one lookup.
constexpr int kMaxLinks = 40;

// Whether a link owned as `link` in the directory `dir` may be followed:
// not one in a world-writable sticky directory (/tmp) owned by neither this
// user nor the directory's owner, as fs.protected_symlinks refuses, for the
// systems where that is off: else root updating "/tmp/x.ini" would write
// wherever another user's link points.
bool MayFollow(const struct stat& dir, const struct stat& link) {
  const mode_t open_sticky = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & open_sticky) != open_sticky) return true;
  return link.st_uid == geteuid() || link.st_uid == dir.st_uid;
}

// One path walked a component at a time from a directory descriptor, every
// open relative to the directory reached and never following a link by
// itself (O_NOFOLLOW): a link is opened as such (O_PATH), judged from that
// descriptor and read through it, so that the link judged is the link
// followed, whatever its name holds by then.
class Walk {
 public:
  explicit Walk(Fs& fs) : fs_(fs) { base[0] = '\0'; }
  ~Walk() { Drop(&dir_); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Walks `path`; with `open_flags` >= 0 opens its last component with them
  // (O_NOFOLLOW added) into `fd`, else stops at the directory holding it.
  // `probe_search`: on EACCES from that last open, tell whether it was the
  // directory that may not be searched (`unsearchable`). False with `err`.
  bool Run(const char* path, int open_flags, bool probe_search);
  // The directory reached (O_PATH, or AT_FDCWD), now the caller's.
  int TakeDir() {
    const int d = dir_;
    dir_ = AT_FDCWD;
    at_root_ = false;
    return d;
  }

  int fd = -1;
  int err = 0;
  // For an update: a kernel's link of /proc as the last component (a
  // descriptor's, /proc/self/fd/N) is walked on to the file's own entry,
  // which the update replaces, and must lead to the file the kernel opens.
  bool to_entry = false;
  bool kernel_named = false;  // that entry's path is being walked
  bool refused = false;       // a link the sticky rule refuses
  bool unsearchable = false;  // err (EACCES) came from a directory's search bit
  char base[NAME_MAX + 1];

 private:
  bool Fail(int e) {
    err = e;
    return false;
  }
  void Drop(int* d) {
    if (*d >= 0) {
      const ErrnoKeeper keep;
      fs_.Close(*d);
    }
    *d = AT_FDCWD;
  }
  bool Root() {
    Drop(&dir_);
    dir_known_ = false;
    dir_ =
        RetryEintr([&] { return fs_.OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0); });
    if (dir_ < 0) {
      dir_ = AT_FDCWD;
      return Fail(errno);
    }
    at_root_ = true;
    return true;
  }
  // `name` in the directory reached, never followed if a link. In "/" it
  // goes by its absolute name: the same file, since "/" holds no link to
  // judge, and what an emulator that lays a target's system root over "/"
  // (qemu-user's -L) finds too, where a name relative to its "/" would not.
  int OpenIn(const char* name, int flags) {
    if (!at_root_) return RetryEintr([&] { return fs_.OpenAt(dir_, name, flags, 0); });
    char full[NAME_MAX + 2];
    full[0] = '/';
    std::memcpy(full + 1, name, std::strlen(name) + 1);
    return RetryEintr([&] { return fs_.OpenAt(AT_FDCWD, full, flags, 0); });
  }
  int StatIn(const char* name, struct stat* st) {
    if (!at_root_) return fs_.FstatAt(dir_, name, st, AT_SYMLINK_NOFOLLOW);
    char full[NAME_MAX + 2];
    full[0] = '/';
    std::memcpy(full + 1, name, std::strlen(name) + 1);
    return fs_.FstatAt(AT_FDCWD, full, st, AT_SYMLINK_NOFOLLOW);
  }
  // The directory reached is now `d`, which the walk owns.
  void Enter(int d) {
    Drop(&dir_);
    dir_ = d;
    dir_known_ = false;
    at_root_ = false;
  }
  // What became of a link met.
  enum class Link { kFailed, kSpliced, kKernels };
  Link Follow(int link_fd, const struct stat& link, size_t remainder);

  Fs& fs_;
  int dir_ = AT_FDCWD;
  struct stat dir_st_ {};
  bool dir_known_ = false;
  bool at_root_ = false;  // dir_ is "/"
  int links_ = 0;
  struct stat kernels_ {};  // the file the kernel's link led to
  char rest_[PATH_MAX];
};

// The link open as `link_fd`, in the directory reached, if the rule allows
// it: its target takes its place in what is left to walk (from `remainder`
// in rest_). A link of /proc (a process's descriptors, its "cwd") leads to
// a file, not to a name: only the kernel can follow it, and no one else
// can put a link there or swap one.
Walk::Link Walk::Follow(int link_fd, const struct stat& link, size_t remainder) {
  if (++links_ > kMaxLinks) return Fail(ELOOP), Link::kFailed;
  if (!dir_known_) {
    if (fs_.FstatAt(dir_, "", &dir_st_, AT_EMPTY_PATH) != 0) return Fail(errno), Link::kFailed;
    dir_known_ = true;
  }
  if (!MayFollow(dir_st_, link)) {
    refused = true;
    return Fail(EACCES), Link::kFailed;
  }
  struct statfs where;
  if (fs_.Fstatfs(link_fd, &where) == 0 && static_cast<uint32_t>(where.f_type) == PROC_SUPER_MAGIC)
    return Link::kKernels;
  char target[PATH_MAX];
  const ssize_t r = fs_.ReadLinkAt(link_fd, "", target, sizeof target);
  if (r < 0) return Fail(errno), Link::kFailed;
  if (r == 0) return Fail(ENOENT), Link::kFailed;
  const size_t n = static_cast<size_t>(r);
  const size_t left = std::strlen(rest_ + remainder);
  if (n >= sizeof target || n + 1 + left >= sizeof rest_) return Fail(ENAMETOOLONG), Link::kFailed;
  if (left > 0) {
    std::memmove(rest_ + n + 1, rest_ + remainder, left + 1);
    rest_[n] = '/';
  } else {
    rest_[n] = '\0';
  }
  std::memcpy(rest_, target, n);
  return target[0] != '/' || Root() ? Link::kSpliced : Link::kFailed;
}

bool Walk::Run(const char* path, int open_flags, bool probe_search) {
  const size_t len = std::strlen(path);
  if (len >= sizeof rest_) return Fail(ENAMETOOLONG);
  std::memcpy(rest_, path, len + 1);
  if (rest_[0] == '/' && !Root()) return false;
  size_t at = 0;
  for (;;) {
    while (rest_[at] == '/') ++at;
    const size_t n = std::strcspn(rest_ + at, "/");
    // Nothing after the last slash: the directory itself (a link to "/").
    if (n == 0) return Fail(EISDIR);
    if (n > NAME_MAX) return Fail(ENAMETOOLONG);
    char name[NAME_MAX + 1];
    std::memcpy(name, rest_ + at, n);
    name[n] = '\0';
    size_t after = at + n;
    const size_t slash = after;
    while (rest_[after] == '/') ++after;
    const bool last = rest_[after] == '\0';
    if (!last) {
      if (std::strcmp(name, ".") == 0) {
        at = after;
        continue;
      }
      // A directory costs one open; anything else is looked at.
      int d = OpenIn(name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      if (d >= 0) {
        Enter(d);
        at = after;
        continue;
      }
      if (errno != ENOTDIR) {
        unsearchable = errno == EACCES;
        return Fail(errno);
      }
      d = OpenIn(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (d < 0) return Fail(errno);
      struct stat st;
      if (fs_.Fstat(d, &st) != 0) {
        const int e = errno;
        Drop(&d);
        return Fail(e);
      }
      if (S_ISDIR(st.st_mode)) {
        // Made a directory between the two opens: look again, within the
        // bound.
        Drop(&d);
        if (++links_ > kMaxLinks) return Fail(ELOOP);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        Drop(&d);
        return Fail(ENOTDIR);
      }
      const Link followed = Follow(d, st, after);
      Drop(&d);
      if (followed == Link::kFailed) return false;
      if (followed == Link::kKernels) {
        d = OpenIn(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) return Fail(errno);
        Enter(d);
        at = after;
        continue;
      }
      at = 0;
      continue;
    }
    if (open_flags < 0) {
      std::memcpy(base, name, n + 1);
      return true;
    }
    const int extra = after > slash ? O_DIRECTORY : 0;
    const int f = OpenIn(name, open_flags | O_NOFOLLOW | extra);
    if (f >= 0) {
      struct stat st;
      if (kernel_named && (fs_.Fstat(f, &st) != 0 || !SameFile(st, kernels_))) {
        // Renamed, or replaced by another file, since the descriptor was
        // opened.
        int opened = f;
        Drop(&opened);
        return Fail(EBUSY);
      }
      fd = f;
      std::memcpy(base, name, n + 1);
      return true;
    }
    if (errno != ELOOP) {
      err = errno;
      struct stat st;
      if (err == EACCES && probe_search) unsearchable = StatIn(name, &st) != 0;
      return false;
    }
    // A link: judged from its own descriptor.
    int l = OpenIn(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (l < 0) return Fail(errno);
    struct stat st;
    if (fs_.Fstat(l, &st) != 0) {
      const int e = errno;
      Drop(&l);
      return Fail(e);
    }
    if (!S_ISLNK(st.st_mode)) {
      // Replaced by a file meanwhile: open that, within the bound.
      Drop(&l);
      if (++links_ > kMaxLinks) return Fail(ELOOP);
      continue;
    }
    const Link followed = Follow(l, st, after);
    Drop(&l);
    if (followed == Link::kFailed) return false;
    if (followed == Link::kKernels) {
      int k = OpenIn(name, open_flags | extra);
      if (k < 0) return Fail(errno);
      // A descriptor's file (/proc/self/fd/N) has no entry here to replace:
      // its path, as the kernel tells it, is walked instead, once.
      char target[PATH_MAX];
      ssize_t r = -1;
      if (to_entry && !kernel_named && fs_.Fstat(k, &kernels_) == 0 && S_ISREG(kernels_.st_mode))
        r = fs_.ReadLinkAt(dir_, name, target, sizeof target);
      if (r > 0 && static_cast<size_t>(r) < sizeof target && target[0] == '/') {
        Drop(&k);
        kernel_named = true;
        std::memcpy(rest_, target, static_cast<size_t>(r));
        rest_[r] = '\0';
        if (!Root()) return false;
        at = 0;
        continue;
      }
      fd = k;
      std::memcpy(base, name, n + 1);
      return true;
    }
    at = 0;
  }
}

// One try of the search. The open doubles as the existence test, so the
// usual case costs one system call; O_NONBLOCK keeps a FIFO from hanging us.
// A lookup opens the candidate in one call that follows no link at all (a
// bare name with O_NOFOLLOW, a path with openat2's RESOLVE_NO_SYMLINKS);
// where that meets a link, or the kernel has no openat2, and for every
// update, the candidate is walked. `along_path`: the candidate is in a PATH
// directory, not the name as given.
bool TryCandidate(Fs& fs, const char* candidate, bool need_path, bool along_path, bool for_update,
                  SearchResult* result) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  int err = 0;
  bool walk_it = for_update;
  if (!for_update) {
    const bool bare = std::strchr(candidate, '/') == nullptr;
    fd = bare ? RetryEintr([&] { return fs.Open(candidate, flags | O_NOFOLLOW, 0); })
              : RetryEintr([&] {
                  return fs.OpenAt2(AT_FDCWD, candidate, flags | O_NOFOLLOW, RESOLVE_NO_SYMLINKS);
                });
    err = errno;
    // EPERM, EINVAL, E2BIG: a sandbox or a kernel that refuses openat2
    // itself; the walk then says what is there.
    walk_it =
        fd < 0 && (err == ELOOP ||
                   (!bare && (err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG)));
  }
  Walk walk(fs);
  walk.to_entry = for_update;
  if (walk_it) {
    fd = walk.Run(candidate, flags, along_path) ? walk.fd : -1;
    err = walk.err;
  }
  if (fd < 0) {
    if (walk_it && walk.refused) {
      err = EACCES;  // something is there, and it may not be used
    } else if (walk_it && walk.kernel_named) {
      // The descriptor's file is there, without the entry its path names
      // (removed, renamed): nothing to replace, and nothing to create.
    } else {
      if (err == ENOENT || err == ENOTDIR) return false;
      // A PATH directory this user may not search holds nothing for the
      // search: it is the directory that is unusable, not a profile in it. A
      // file in it that can be seen but not read is still found.
      struct stat st;
      if (along_path && err == EACCES &&
          (walk_it ? walk.unsearchable : fs.Stat(candidate, &st) != 0))
        return false;
    }
    // Anything else (a directory we may not search on the way to the name
    // as given, a link loop, a file we may not read, no descriptors left)
    // means something is there that we cannot use: a reader must not take
    // another profile for it, and an update must never create or change a
    // second one. A socket (ENXIO) is there too, and never a profile.
    result->open_errno = err == ENXIO ? EINVAL : err;
  }
  result->found = true;
  result->fd = fd;
  if (for_update && fd >= 0) {
    result->dir_fd = walk.TakeDir();
    std::memcpy(result->base, walk.base, std::strlen(walk.base) + 1);
  }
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

namespace {

SearchResult Search(Fs& fs, const char* name, bool need_path, bool for_update) {
  const ErrnoKeeper keep;  // a candidate that is not there is no failure
  SearchResult result;
  if (!Searchable(name)) return result;
  if (TryCandidate(fs, name, need_path, false, for_update, &result)) return result;

  const char* path = fs.EnvironmentVariable("PATH");
  if (path == nullptr) return result;
  const char* file = SplitPath(name).name;
  char candidate[PATH_MAX];
  for (const char* p = path;;) {
    const char* colon = std::strchr(p, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - p) : std::strlen(p);
    if (!JoinPath(p, len, file, candidate)
            ? TooLong(&result)
            : TryCandidate(fs, candidate, need_path, true, for_update, &result))
      return result;
    if (colon == nullptr) break;
    p = colon + 1;
  }
  return result;
}

}  // namespace

SearchResult SearchPath(Fs& fs, const char* name, bool need_path) {
  return Search(fs, name, need_path, false);
}

SearchResult SearchToUpdate(Fs& fs, const char* name) { return Search(fs, name, true, true); }

bool WalkToParent(Fs& fs, const char* path, int* dir, char (&base)[NAME_MAX + 1]) {
  Walk walk(fs);
  if (!walk.Run(path, -1, false)) {
    errno = walk.err;
    return false;
  }
  *dir = walk.TakeDir();
  std::memcpy(base, walk.base, std::strlen(walk.base) + 1);
  return true;
}

int OpenDirectory(Fs& fs, const char* path) {
  Walk walk(fs);
  if (!walk.Run(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, false)) {
    errno = walk.err;
    return -1;
  }
  return walk.fd;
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
