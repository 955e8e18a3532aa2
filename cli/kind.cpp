// SPDX-License-Identifier: MIT
#include "cli/kind.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace profiles {
namespace cli {

namespace {

// NUL is left out so that a run of zero bytes never passes for UTF-16 characters.
bool Ascii(unsigned char c) { return c != 0 && c < 0x80; }

// The kernel's file systems that hold no files of anyone's: their files
// are views of the kernel, and their directories take no new ones.
const char* KernelFileSystem(const char* path, bool* is) {
  *is = false;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct statfs st;
  const bool ok = fstatfs(fd, &st) == 0;
  close(fd);
  if (!ok) return nullptr;
  *is = true;
  // A null return has two meanings, told apart by `*is`: true for some other file system, false
  // when the path could not be opened or examined.
  if (st.f_type == PROC_SUPER_MAGIC) return "proc";
  if (st.f_type == SYSFS_MAGIC) return "sys";
  return nullptr;
}

// The first bytes of the file open as `fd`: how many, or -1.
ssize_t Start(int fd, unsigned char* start, size_t n) {
  for (;;) {
    const ssize_t r = pread(fd, start, n, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// The directory part of `path` into `out` (PATH_MAX bytes): "" for none.
bool DirName(const char* path, char* out) {
  const char* slash = std::strrchr(path, '/');
  // "a/b" gives "a", "/b" keeps its slash as "/", and a bare "b" gives "".
  const size_t n = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= PATH_MAX) return false;
  std::memcpy(out, path, n);
  out[n] = '\0';
  return true;
}

}  // namespace

bool LooksUtf16(const unsigned char* p, size_t n) {
  if (n >= 2 && ((p[0] == 0xff && p[1] == 0xfe) || (p[0] == 0xfe && p[1] == 0xff))) return true;
  if (n < 4) return false;
  // Little-endian "[a" is 5b 00 61 00, big-endian 00 5b 00 61; one such pair alone is not enough.
  return (Ascii(p[0]) && p[1] == 0 && Ascii(p[2]) && p[3] == 0) ||
         (p[0] == 0 && Ascii(p[1]) && p[2] == 0 && Ascii(p[3]));
}

const char* NotText(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "not a text profile";
  unsigned char start[4];
  const ssize_t r = Start(fd, start, sizeof start);
  struct stat st;
  const bool executable = fstat(fd, &st) == 0 && (st.st_mode & 0111) != 0;
  close(fd);
  // A failed read counts as zero bytes, so the tests below never look at unset parts of `start`.
  const size_t n = r > 0 ? static_cast<size_t>(r) : 0;
  if (executable && n >= 2 && start[0] == '#' && start[1] == '!')
    return "an executable script, not a profile";
  if (LooksUtf16(start, n))
    return "UTF-16 text, not a profile (convert it to UTF-8, with iconv say, to update it)";
  // No NUL is looked for here: the wording rests on the caller having got EILSEQ.
  return "not a text profile (it holds a NUL byte)";
}

const char* KernelFile(const char* path) {
  bool there;
  if (const char* kind = KernelFileSystem(path, &there)) {
    return std::strcmp(kind, "proc") == 0 ? "a file of the kernel's proc file system, not a profile"
                                          : "a file of the kernel's sys file system, not a profile";
  }
  // A file that opened on another file system is settled; only a path that could not be opened is
  // judged by its directory.
  if (there) return nullptr;
  char dir[PATH_MAX];
  if (!DirName(path, dir)) return nullptr;
  // A bare name would be made in the current directory, hence ".".
  if (const char* kind = KernelFileSystem(dir[0] != '\0' ? dir : ".", &there)) {
    return std::strcmp(kind, "proc") == 0 ? "the kernel's proc file system takes no new profiles"
                                          : "the kernel's sys file system takes no new profiles";
  }
  return nullptr;
}

}  // namespace cli
}  // namespace profiles
