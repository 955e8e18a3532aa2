// The lookups: the two line matchers, the value of one key, a section's key
// list, and the integer conversion on top. Contracts are in profiles.h.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "platform/search.h"
#include "profiles/internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace profiles {

using platform::FdGuard;
using platform::Fs;
using platform::kLineMax;
using platform::TextReader;

int CmpApp(const char* Line, const char* lpAppName) {
  if (Line[0] != '[') return 0;
  for (const char* l = Line + 1;; ++l, ++lpAppName) {
    if (*lpAppName == '\0') return *l == ']' ? 1 : 0;
    if (*l == '\0' || platform::AsciiUpper(*l) != platform::AsciiUpper(*lpAppName)) return 0;
  }
}

const char* CmpKey(const char* Line, const char* lpKeyName) {
  for (;; ++Line, ++lpKeyName) {
    if (*lpKeyName == '\0') return *Line == '=' ? Line + 1 : nullptr;
    if (*Line == '\0' || platform::AsciiUpper(*Line) != platform::AsciiUpper(*lpKeyName)) return nullptr;
  }
}

namespace {

enum class Raw { kNo, kYes, kUnsure };

// CmpKey on the raw bytes of a whole line, where the answer is sure without
// dropping CRs first; on kYes `*value` is where the value starts.
Raw RawKeyMatch(const char* raw, const char* key, const char** value) {
  for (size_t i = 0;; ++i) {
    const char c = raw[i];
    if (c == '\r' || key[i] == '\r') return Raw::kUnsure;
    if (key[i] == '\0') {
      if (c != '=') return Raw::kNo;
      *value = raw + i + 1;
      return Raw::kYes;
    }
    if (c == '\0' || c == '\n' || platform::AsciiUpper(c) != platform::AsciiUpper(key[i])) return Raw::kNo;
  }
}

// GetKey's copy of a value from raw bytes, running to the line's newline
// `nl`, when CRs cannot change it: only one right before the newline.
// Returns the count, or -1 to read the piece.
int RawValue(const char* value, const char* nl, char* out, int16_t nSize) {
  size_t len = static_cast<size_t>(nl - value);
  if (len > 0 && nl[-1] == '\r') --len;
  // Only the bytes that can reach the buffer matter, and one more, which
  // tells a value that fits from a longer one.
  const size_t seen = std::min(len, static_cast<size_t>(nSize));
  const char* cr = static_cast<const char*>(std::memchr(value, '\r', seen));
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

int16_t GetKey(TextReader& inf, char* Line, const char* lpKeyName,
               char* lpReturnedString, int16_t nSize) {
  for (;;) {
    // Whole lines of at most 255 raw bytes (one piece each, whatever CRs
    // they hold) are judged on the raw bytes where the answer is sure;
    // anything else is read piece by piece.
    const char* raw;
    const size_t avail = inf.Buffered(&raw);
    size_t used = 0;
    while (used < avail) {
      const char* line = raw + used;
      const size_t reach = std::min<size_t>(avail - used, kLineMax - 1);
      const char* nl = static_cast<const char*>(std::memchr(line, '\n', reach));
      if (nl == nullptr) break;
      if (line[0] == '[') return 0;
      const char* value = nullptr;
      const Raw match = RawKeyMatch(line, lpKeyName, &value);
      if (match == Raw::kNo) {
        used = static_cast<size_t>(nl - raw) + 1;
        continue;
      }
      if (match == Raw::kYes) {
        const int n = RawValue(value, nl, lpReturnedString, nSize);
        if (n >= 0) return static_cast<int16_t>(n);
      }
      break;
    }
    inf.Consume(used);
    if (inf.ReadPiece(Line) == 0) break;
    if (Line[0] == '[') return 0;
    const char* value = CmpKey(Line, lpKeyName);
    if (value == nullptr) continue;
    int16_t n = 0;
    while (n < nSize - 1 && value[n] != '\0' && value[n] != '\n') {
      lpReturnedString[n] = value[n];
      ++n;
    }
    lpReturnedString[n] = '\0';
    return (value[n] != '\0' && value[n] != '\n') ? nSize : n;
  }
  return 0;
}

namespace {

// The bytes that end a key name on the raw bytes of a line, or make the
// piece reader decide it: '=', the line end, CR, NUL.
struct NameEnds {
  bool at[256] = {};
  constexpr NameEnds() : at() {
    for (unsigned char c : {'=', '\n', '\r', '\0'}) at[c] = true;
  }
  constexpr bool operator[](unsigned char c) const { return at[c]; }
};
constexpr NameEnds kNameEnd;

// memcpy for the few bytes of a key name, without the call: two copies
// that may overlap cover every length up to 16.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// The key list being built: one entry per line, the name before its '='
// (empty for a line without one), cut where the buffer runs out.
struct KeyList {
  char* out;
  int limit;
  int n = 0;
  bool full = false;  // a further line arrived after the list filled the buffer

  // Adds the entry of a line; false, and `full` set, when there is no room.
  bool Add(const char* name, size_t name_len) {
    if ((full = n >= limit)) return false;
    const size_t take = std::min<size_t>(name_len, static_cast<size_t>(limit - n));
    CopyShort(out + n, name, take);
    n += static_cast<int>(take);
    out[n++] = '\0';
    return true;
  }
};

// A line as the key list sees it: its length, 0 when the raw bytes do not
// decide its entry, and the length of its name (0 without '=').
struct ListLine {
  size_t len;
  size_t name;
};

// The entry of the line at `p` (`avail` bytes on), where the raw bytes
// decide it: a whole line of at most 255 bytes whose name is free of CRs
// and NULs, and which is either named or ends in LF or CR LF right after
// its text.
inline ListLine RawListLine(const char* p, size_t avail) {
  const size_t reach = std::min<size_t>(avail, kLineMax - 1);
  size_t i = 0;
  while (i < reach && !kNameEnd[static_cast<unsigned char>(p[i])]) ++i;
  if (i >= reach) return {0, 0};
  if (p[i] == '=') {
    const void* nl = std::memchr(p + i, '\n', reach - i);
    if (nl == nullptr) return {0, 0};
    return {static_cast<size_t>(static_cast<const char*>(nl) - p) + 1, i};
  }
  if (p[i] == '\n') return {i + 1, 0};
  if (i + 1 < reach && p[i] == '\r' && p[i + 1] == '\n') return {i + 2, 0};
  return {0, 0};
}

// Adds the lines at the start of `raw` that the raw bytes decide to `list`;
// returns the bytes they took.
using ListLinesFn = size_t (*)(const char* raw, size_t avail, KeyList* list);

size_t ListLinesScalar(const char* raw, size_t avail, KeyList* list) {
  KeyList l = *list;  // a local the compiler can keep in registers
  size_t used = 0;
  for (;;) {
    const ListLine line = RawListLine(raw + used, avail - used);
    if (line.len == 0 || !l.Add(raw + used, line.name)) break;
    used += line.len;
  }
  *list = l;
  return used;
}

#if defined(__x86_64__) || defined(__i386__)
// The same, judging a line from the 64 bytes at its start where they tell
// its name and its end, which they do for the usual short line.
__attribute__((target("avx2"))) size_t ListLinesAvx2(const char* raw, size_t avail,
                                                     KeyList* list) {
  const __m256i nl = _mm256_set1_epi8('\n'), eq = _mm256_set1_epi8('='),
                cr = _mm256_set1_epi8('\r'), nul = _mm256_setzero_si256();
  KeyList l = *list;  // a local the compiler can keep in registers
  size_t used = 0;
  for (;;) {
    const char* p = raw + used;
    ListLine line{0, 0};
    if (avail - used >= 64) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i nl_a = _mm256_cmpeq_epi8(a, nl);
      const unsigned ends = static_cast<unsigned>(_mm256_movemask_epi8(
          _mm256_or_si256(_mm256_or_si256(nl_a, _mm256_cmpeq_epi8(a, eq)),
                          _mm256_or_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(a, nul)))));
      if (ends != 0) {
        const size_t i = static_cast<size_t>(__builtin_ctz(ends));
        if (p[i] == '=') {
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
          // The line's first newline comes after its first name end.
          const uint32_t nl_lo = static_cast<uint32_t>(_mm256_movemask_epi8(nl_a));
          const uint32_t nl_hi =
              static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, nl)));
          const uint64_t nls = nl_lo | static_cast<uint64_t>(nl_hi) << 32;
          if (nls != 0) line = {static_cast<size_t>(__builtin_ctzll(nls)) + 1, i};
        } else if (p[i] == '\n') {
          line = {i + 1, 0};
        } else if (p[i] == '\r' && p[i + 1] == '\n') {
          line = {i + 2, 0};
        }
      }
    }
    if (line.len == 0) line = RawListLine(p, avail - used);
    if (line.len == 0 || !l.Add(p, line.name)) break;
    used += line.len;
  }
  *list = l;
  return used;
}
#endif

ListLinesFn PickListLines() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return ListLinesAvx2;
#endif
  return ListLinesScalar;
}

}  // namespace

int16_t GetAllKeys(TextReader& inf, char* Line, char* lpReturnedString,
                   int16_t nSize) {
  static const ListLinesFn list_lines = PickListLines();
  KeyList list{lpReturnedString, nSize - 2};
  for (;;) {
    // The common line is taken from the raw bytes; anything else is read
    // piece by piece.
    const char* raw;
    const size_t avail = inf.Buffered(&raw);
    inf.Consume(list_lines(raw, avail, &list));
    if (list.full) break;
    if (inf.ReadPiece(Line) == 0) break;
    // Readers stop at a line's first NUL, so strchr is the right reach.
    const char* eq = std::strchr(Line, '=');
    if (!list.Add(Line, eq != nullptr ? static_cast<size_t>(eq - Line) : 0)) break;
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

int16_t GetString(Fs& fs, const char* lpApplicationName, const char* lpKeyName,
                  const char* lpDefault, char* lpReturnedString, int16_t nSize,
                  const char* lpFileName) {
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
  std::string kept_default;
  if (lpDefault != nullptr && lpKeyName != nullptr &&
      Overlaps(lpDefault, lpReturnedString, nSize)) {
    kept_default.assign(lpDefault, std::min<size_t>(std::strlen(lpDefault),
                                                     static_cast<size_t>(nSize)));
    lpDefault = kept_default.c_str();
  }
  int16_t nChars = 0;
  if (lpApplicationName != nullptr && lpFileName != nullptr) try {
    const platform::SearchResult found = platform::SearchPath(fs, lpFileName, false);
    if (found.fd >= 0) {
      FdGuard guard(fs, found.fd);
      // The reader refuses what is not a regular file; a small profile needs
      // no status call for that.
      TextReader inf(fs, found.fd, TextReader::kUnchecked);
      char Line[kLineMax];
      if (FindSection(inf, Line, lpApplicationName, NoCopy()) != 0) {
        nChars = lpKeyName != nullptr
                     ? GetKey(inf, Line, lpKeyName, lpReturnedString, nSize)
                     : GetAllKeys(inf, Line, lpReturnedString, nSize);
      }
      if (inf.error()) error = inf.error_code();
    } else if (found.found) {
      error = found.open_errno;
    }
  } catch (const std::bad_alloc&) {
    // A list may be half-built: the empty result, or the default, instead.
    nChars = 0;
    error = ENOMEM;
  }
  if (nChars == 0) {
    nChars = ReturnDefault(lpKeyName != nullptr ? lpDefault : nullptr, lpReturnedString, nSize);
  }
  errno = error != 0 ? error : caller_errno;
  return nChars;
}

WORD GetInt(Fs& fs, const char* lpApplicationName, const char* lpKeyName,
            int16_t nDefault, const char* lpFileName) {
  // Seven bytes: at most six value bytes reach the conversion.
  char txt[7];
  if (GetString(fs, lpApplicationName, lpKeyName, nullptr, txt, sizeof txt,
                lpFileName) == 0)
    return static_cast<WORD>(nDefault);
  const char* p = txt;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' ||
         *p == '\r')
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The digits come from txt, so there are at most six of them: the value
  // stays below 10^6 and cannot overflow 32 bits.
  static_assert(sizeof txt - 1 <= 9, "more digits could overflow int32_t");
  int32_t val = 0;
  for (; *p >= '0' && *p <= '9'; ++p) val = val * 10 + (*p - '0');
  if (negative) val = -val;
  if (val < 0 || val > 65535) return 0;
  return static_cast<WORD>(val);
}

}  // namespace profiles
