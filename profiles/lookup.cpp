// SPDX-License-Identifier: MIT
// The lookups: the value of one key, a section's key list, and the integer
// lookup on top. Contracts are in include/profiles/profiles.h.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "os/search.h"
#include "os/lock.h"
#include "profiles/internal.h"
#include "text/key_list.h"

namespace profiles {

using format::kCR;
using format::kLF;
using format::kLineMax;
using format::kPiece;
using os::FdGuard;
using os::Fs;
using text::TextReader;

namespace {

// GetKey's copy of a value from raw bytes, running to the line's newline
// `nl`, when CRs cannot change it: only one right before the newline.
// Returns the count, or -1 to read the piece.
int RawValue(const char* value, const char* nl, char* out, int16_t nSize) {
  size_t len = static_cast<size_t>(nl - value);
  if (len > 0 && nl[-1] == kCR) --len;
  // Only the bytes that can reach the buffer matter, and one more, which
  // tells a value that fits from a longer one.
  const size_t seen = std::min(len, static_cast<size_t>(nSize));
  const char* cr = static_cast<const char*>(std::memchr(value, kCR, seen));
  // A NUL ends the piece's string, so a CR after one cannot matter.
  const char* nul = static_cast<const char*>(
      std::memchr(value, '\0', cr != nullptr ? static_cast<size_t>(cr - value) : seen));
  size_t n = len;
  if (nul != nullptr) {
    n = static_cast<size_t>(nul - value);
  } else if (cr != nullptr) {
    return -1;
  }
  if (n >= static_cast<size_t>(nSize)) {
    std::memcpy(out, value, static_cast<size_t>(nSize - 1));
    out[nSize - 1] = '\0';
    return nSize;
  }
  std::memcpy(out, value, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

int16_t GetKey(TextReader& inf, char* Line, const char* lpKeyName, char* lpReturnedString,
               int16_t nSize) {
  // A CR in the key name leaves every judgement to the pieces.
  const size_t key_len = std::strlen(lpKeyName);
  const bool raw_judged = std::memchr(lpKeyName, kCR, key_len) == nullptr;
  for (;;) {
    // Whole lines of at most kPiece raw bytes (one piece each, whatever CRs
    // they hold) are judged on the raw bytes where the answer is sure;
    // anything else is read piece by piece.
    const char* raw;
    const size_t avail = inf.Buffered(&raw);
    size_t used = 0;
    while (used < avail) {
      const char* line = raw + used;
      const size_t reach = std::min<size_t>(avail - used, kPiece);
      const char* nl = static_cast<const char*>(std::memchr(line, kLF, reach));
      if (nl == nullptr || !raw_judged) break;
      if (format::StartsSection(line)) return 0;
      const format::RawMatch match =
          format::MatchRawName(line, lpKeyName, key_len, format::kKeyEnd);
      if (match == format::RawMatch::kNo) {
        used = static_cast<size_t>(nl - raw) + 1;
        continue;
      }
      if (match == format::RawMatch::kYes) {
        const int n = RawValue(line + key_len + 1, nl, lpReturnedString, nSize);
        if (n >= 0) return static_cast<int16_t>(n);
      }
      break;
    }
    inf.Consume(used);
    if (inf.ReadPiece(Line) == 0) break;
    if (format::StartsSection(Line)) return 0;
    const char* value = format::CmpKey(Line, lpKeyName);
    if (value == nullptr) continue;
    int16_t n = 0;
    while (n < nSize - 1 && value[n] != '\0' && value[n] != kLF) {
      lpReturnedString[n] = value[n];
      ++n;
    }
    lpReturnedString[n] = '\0';
    return (value[n] != '\0' && value[n] != kLF) ? nSize : n;
  }
  return 0;
}

int16_t GetAllKeys(TextReader& inf, char* Line, char* lpReturnedString, int16_t nSize) {
  const text::RawKeyLines list_lines;
  text::KeyList list{lpReturnedString, nSize - 2};
  for (;;) {
    // The common line is taken from the raw bytes; anything else is read
    // piece by piece.
    const char* raw;
    const size_t avail = inf.Buffered(&raw);
    inf.Consume(list_lines(raw, avail, &list));
    if (list.full) break;
    if (inf.ReadPiece(Line) == 0) break;
    if (!list.Add(Line, format::ListedNameLength(Line))) break;
  }
  if (list.full) {
    lpReturnedString[nSize - 2] = '\0';
    lpReturnedString[nSize - 1] = '\0';
    return static_cast<int16_t>(list.limit);
  }
  lpReturnedString[list.n] = '\0';
  return static_cast<int16_t>(list.n);
}

int16_t ReturnDefault(const char* lpDefault, char* lpReturnedString, int16_t nSize) {
  if (lpDefault == nullptr) {
    lpReturnedString[0] = '\0';
    lpReturnedString[1] = '\0';
    return 0;
  }
  const size_t n = std::strlen(lpDefault);
  if (n >= static_cast<size_t>(nSize)) {
    std::memmove(lpReturnedString, lpDefault, static_cast<size_t>(nSize - 1));
    lpReturnedString[nSize - 1] = '\0';
    return nSize;
  }
  std::memmove(lpReturnedString, lpDefault, n + 1);
  return static_cast<int16_t>(n);
}

bool Overlaps(const char* lpDefault, const char* lpReturnedString, int16_t nSize) {
  const std::less<const char*> before;
  return before(lpDefault, lpReturnedString + nSize) &&
         before(lpReturnedString, lpDefault + std::strlen(lpDefault) + 1);
}

int16_t GetString(Fs& fs, const char* section, const char* lpKeyName, const char* lpDefault,
                  char* lpReturnedString, int16_t nSize, const char* lpFileName, int wait_ms) {
  if (lpReturnedString == nullptr || nSize <= 0) return 0;
  if (nSize == 1) {
    lpReturnedString[0] = '\0';
    return 0;
  }
  // Only a profile that is there but cannot be read is an error; whatever
  // else the calls on the way set, the caller's errno comes back.
  const int caller_errno = errno;
  int error = 0;
  // A default that lies in the buffer (the buffer pre-filled with it, say)
  // would be overwritten by the lookup: keep what can come back of it.
  char* kept_default = nullptr;
  if (lpDefault != nullptr && lpKeyName != nullptr &&
      Overlaps(lpDefault, lpReturnedString, nSize)) {
    const size_t n = std::min<size_t>(std::strlen(lpDefault), static_cast<size_t>(nSize));
    kept_default = static_cast<char*>(malloc(n + 1));
    if (kept_default == nullptr) {
      // The default cannot be kept: the empty result instead.
      ReturnDefault(nullptr, lpReturnedString, nSize);
      errno = ENOMEM;
      return 0;
    }
    std::memcpy(kept_default, lpDefault, n);
    kept_default[n] = '\0';
    lpDefault = kept_default;
  }
  int16_t nChars = 0;
  if (section != nullptr && lpFileName != nullptr) {
    const os::SearchResult found = os::SearchPath(fs, lpFileName, false);
    if (found.fd >= 0) {
      FdGuard guard(fs, found.fd);
      // An in-place update holds its write lock while it overwrites: read
      // the whole new profile once it is done, never half of each.
      if (!os::ReadLock(fs, found.fd, wait_ms)) {
        error = errno;
      } else {
        // The reader refuses what is not a regular file; a small profile
        // needs no status call for that.
        TextReader inf(fs, found.fd, TextReader::kUnchecked);
        char Line[kLineMax];
        if (FindSection(inf, Line, section, NoCopy()) != 0) {
          nChars = lpKeyName != nullptr ? GetKey(inf, Line, lpKeyName, lpReturnedString, nSize)
                                        : GetAllKeys(inf, Line, lpReturnedString, nSize);
        }
        if (inf.error()) error = inf.error_code();
      }
    } else if (found.found) {
      error = found.open_errno;
    }
  }
  // Out of memory may leave a list half-built: the empty result, or the
  // default, instead.
  if (error == ENOMEM) nChars = 0;
  if (nChars == 0) {
    nChars = ReturnDefault(lpKeyName != nullptr ? lpDefault : nullptr, lpReturnedString, nSize);
  }
  free(kept_default);
  errno = error != 0 ? error : caller_errno;
  return nChars;
}

WORD GetInt(Fs& fs, const char* section, const char* lpKeyName, int16_t nDefault,
            const char* lpFileName) {
  char txt[format::kIntBytes];
  if (GetString(fs, section, lpKeyName, nullptr, txt, sizeof txt, lpFileName) == 0)
    return static_cast<WORD>(nDefault);
  return format::ConvertInt(txt);
}

}  // namespace profiles
