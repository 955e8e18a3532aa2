// The library's own building blocks, for its sources and for this project's
// tests, fuzzers, benchmarks and the `profiles` command: not installed, not
// part of the interface in profiles.h.

#ifndef PROFILES_PROFILES_INTERNAL_H_
#define PROFILES_PROFILES_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "platform/fs.h"
#include "platform/text_stream.h"
#include "profiles/profiles.h"

namespace profiles {

/* 1 when `Line` is the header of section `lpAppName`, else 0. */
int CmpApp(const char* Line, const char* lpAppName);
/* When `Line` is a key line for `lpKeyName`, the position just after its
 * '='; else null. */
const char* CmpKey(const char* Line, const char* lpKeyName);
/* Read on after a section header: one key's value, or the key list. */
int16_t GetKey(platform::TextReader& inf, char* Line, const char* lpKeyName,
               char* lpReturnedString, int16_t nSize);
int16_t GetAllKeys(platform::TextReader& inf, char* Line,
                   char* lpReturnedString, int16_t nSize);
/* The lookup's answer when nothing was found: `lpDefault` cut to fit (its
 * length, or nSize when cut), or with a null default NUL at positions 0 and
 * 1 and 0. The default may lie in the buffer. REQUIRES nSize >= 2. */
int16_t ReturnDefault(const char* lpDefault, char* lpReturnedString, int16_t nSize);
/* Whether the string `lpDefault` shares a byte with the buffer. */
bool Overlaps(const char* lpDefault, const char* lpReturnedString, int16_t nSize);
/* The integer lookup's buffer: seven bytes, so that at most six value
 * bytes reach the conversion. */
constexpr int kIntBytes = 7;
/* GetPrivateProfileInt's conversion of what the lookup placed in a
 * kIntBytes buffer: white space, one sign, decimal digits; below 0 or above
 * 65535 gives 0. REQUIRES: `txt` holds at most kIntBytes - 1 bytes. */
WORD ConvertInt(const char* txt);
/* Write a header line and a key line. */
void PutApp(const char* lpApplicationName, platform::TextWriter& outf);
void PutKey(const char* lpKeyName, const char* lpString,
            platform::TextWriter& outf);

/* The three calls over a given file system. They may throw std::bad_alloc;
 * the C entry points turn that into ENOMEM. */
int16_t GetString(platform::Fs& fs, const char* lpApplicationName,
                  const char* lpKeyName, const char* lpDefault,
                  char* lpReturnedString, int16_t nSize,
                  const char* lpFileName);
WORD GetInt(platform::Fs& fs, const char* lpApplicationName,
            const char* lpKeyName, int16_t nDefault, const char* lpFileName);
BOOL WriteString(platform::Fs& fs, const char* lpApplicationName,
                 const char* lpKeyName, const char* lpString,
                 const char* lpFileName);

// Reads to the first piece that is the header of `app`, leaving it in
// `line`. Every line before it is handed to `copy` (raw spans through
// copy.Raw, pieces through copy.Piece). Returns the header piece's length,
// or 0 at the end of the data or on a read error.
template <typename Copy>
size_t FindSection(platform::TextReader& in, char* line, const char* app, Copy copy) {
  const char* skipped;
  size_t n_skipped;
  for (;;) {
    in.SkipToHeader(app, &skipped, &n_skipped);
    copy.Raw(skipped, n_skipped);
    const size_t n = in.ReadPiece(line);
    if (n == 0) return 0;
    if (CmpApp(line, app)) return n;
    copy.Piece(line, n);
  }
}

struct NoCopy {
  void Raw(const char*, size_t) {}
  void Piece(const char*, size_t) {}
};

}  // namespace profiles

#endif  // PROFILES_PROFILES_INTERNAL_H_
