// SPDX-License-Identifier: MIT
#include "profiles/lookup_wait.h"

#include "os/search.h"
#include "os/update.h"
#include "profiles/internal.h"

namespace profiles {

// Looks up one key with no default and reports failures through `*error`: the path search gives
// the descriptor, the read lock is held before any byte is read, and GetKey reads on from where
// FindSection stopped.
int16_t GetStringWaiting(os::Fs& fs, const char* section, const char* key, char* out,
                         int16_t nSize, const char* file, int wait_ms, int* error) {
  *error = 0;
  out[0] = '\0';
  int16_t n = 0;
  const os::SearchResult found = os::SearchPath(fs, file, false);
  if (found.fd >= 0) {
    os::FdGuard guard(fs, found.fd);
    // As GetString: the whole new profile once an overwrite is done.
    if (!os::ReadLock(fs, found.fd, wait_ms)) {
      *error = errno;
    } else {
      text::TextReader in(fs, found.fd, text::TextReader::kUnchecked);
      char line[format::kLineMax];
      if (FindSection(in, line, section, NoCopy()) != 0) n = GetKey(in, line, key, out, nSize);
      if (in.error()) *error = in.error_code();
    }
  } else if (found.found) {
    *error = found.open_errno;
  }
  // An error drops whatever count GetKey gave, so a nonzero return never comes with an errno.
  if (*error != 0 || n == 0) {
    out[0] = '\0';
    n = 0;
  }
  return n;
}

}  // namespace profiles
