// SPDX-License-Identifier: MIT
// The readers' calls of reads.h: the profile opened as a lookup opens it,
// read under the readers' lock, walked with the listing's walks
// (listing.h), each name and value handed out NUL-terminated.

#include "profiles/reads.h"

#include <cerrno>
#include <cstring>

#include "os/search.h"
#include "os/update.h"
#include "profiles/listing.h"
#include "text/text_stream.h"

namespace profiles {

using format::kLineMax;
using os::Fs;
using text::TextReader;

namespace {

// The profile `file`, opened and read-locked as a lookup does: its
// descriptor, or -1 with errno (ENOENT: none found).
int OpenLocked(Fs& fs, const char* file, int wait_ms) {
  if (file == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const os::SearchResult found = os::SearchPath(fs, file, false);
  if (found.fd < 0) {
    errno = found.found ? found.open_errno : ENOENT;
    return -1;
  }
  if (!os::ReadLock(fs, found.fd, wait_ms)) {
    const os::ErrnoKeeper keep;
    fs.Close(found.fd);
    return -1;
  }
  return found.fd;
}

// A name or value of `n` bytes as a C string. Pieces hold at most
// kLineMax - 1 bytes and stop at their first NUL, so each fits whole.
const char* AsString(const char* s, size_t n, char* buf) {
  std::memcpy(buf, s, n);
  buf[n] = '\0';
  return buf;
}

struct Walk {
  SectionEach section;
  EntryEach entry;
  void* ctx;
};

bool OnSection(void* ctx, const char* name, size_t n) {
  const Walk& w = *static_cast<Walk*>(ctx);
  char buf[kLineMax];
  return w.section(w.ctx, AsString(name, n, buf)) == 0;
}

bool OnEntry(void* ctx, const char* name, size_t n, const char* value, size_t value_n) {
  const Walk& w = *static_cast<Walk*>(ctx);
  char key[kLineMax], val[kLineMax];
  return w.entry(w.ctx, AsString(name, n, key), AsString(value, value_n, val)) == 0;
}

// The reader's failure, if any, as errno: false then.
bool ReadOk(const TextReader& in) {
  if (!in.error()) return true;
  errno = in.error_code();
  return false;
}

// What every reader does around its walk: refuses calls whose other
// arguments are not `valid` (EINVAL), opens and read-locks the profile as
// OpenLocked does, and runs `walk` (the reader in hand; 0, or an errno)
// over it. 1 with the caller's errno kept; else 0 with errno: a read
// error comes before what the walk returns.
template <typename WalkFn>
int ReadLocked(Fs& fs, const char* file, int wait_ms, bool valid, WalkFn walk) {
  if (!valid) {
    errno = EINVAL;
    return 0;
  }
  const int caller_errno = errno;
  const int fd = OpenLocked(fs, file, wait_ms);
  if (fd < 0) return 0;
  os::FdGuard guard(fs, fd);
  TextReader in(fs, fd, TextReader::kUnchecked);
  const int err = walk(in);
  if (!ReadOk(in)) return 0;
  if (err != 0) {
    errno = err;
    return 0;
  }
  errno = caller_errno;
  return 1;
}

}  // namespace

int ReadSections(Fs& fs, const char* file, int wait_ms, SectionEach section, EntryEach entry,
                 void* ctx) {
  return ReadLocked(fs, file, wait_ms, section != nullptr, [&](TextReader& in) {
    Walk w{section, entry, ctx};
    return WalkSections(in, OnSection, entry != nullptr ? OnEntry : nullptr, &w);
  });
}

int ReadEntries(Fs& fs, const char* file, int wait_ms, const char* section, EntryEach entry,
                void* ctx) {
  return ReadLocked(fs, file, wait_ms, section != nullptr && entry != nullptr, [&](TextReader& in) {
    Walk w{nullptr, entry, ctx};
    const int found = WalkKeys(in, section, OnEntry, &w);
    if (found < 0) return errno;  // ENOMEM
    return found == 0 ? ENOENT : 0;
  });
}

int ReadExists(Fs& fs, const char* file, int wait_ms, const char* section, const char* key) {
  return ReadLocked(fs, file, wait_ms, section != nullptr,
                    [&](TextReader& in) { return HasEntry(in, section, key) == 1 ? 0 : ENOENT; });
}

size_t Which(Fs& fs, const char* file, char* path, size_t size) {
  if (path != nullptr && size > 0) path[0] = '\0';
  if (file == nullptr || !os::Searchable(file)) {
    errno = EINVAL;
    return 0;
  }
  const int caller_errno = errno;
  const os::SearchResult found = os::SearchPath(fs, file, true);
  if (found.fd >= 0) fs.Close(found.fd);
  // Not found: an update would create the name as given.
  const char* used = found.found ? found.path : file;
  const size_t n = std::strlen(used);
  int err = found.found ? (found.fd >= 0 ? 0 : found.open_errno) : ENOENT;
  if (n == 0 && err == 0) err = ENAMETOOLONG;  // found, but no path holds it
  if (path == nullptr || n >= size) {
    errno = err != 0 ? err : ERANGE;
    return 0;
  }
  std::memcpy(path, used, n + 1);
  if (err != 0) {
    errno = err;
    return 0;
  }
  errno = caller_errno;
  return n;
}

}  // namespace profiles
