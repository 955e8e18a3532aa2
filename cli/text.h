// SPDX-License-Identifier: MIT
// How the command shows bytes it did not make: names in messages, quoted so
// that control bytes print as escapes and never reach a terminal raw, and
// strings in JSON.

#ifndef PROFILES_CLI_TEXT_H_
#define PROFILES_CLI_TEXT_H_

#include <cstddef>
#include <cstdio>

namespace profiles {
namespace cli {

// The length of the well-formed UTF-8 sequence at `s` (of `n` bytes left),
// or 0 when there is none there.
size_t Utf8Sequence(const unsigned char* s, size_t n);

// Writes `s`: as it is when it holds only letters, digits and ._-+/:,@%=^~
// (and `always` is false); else in single quotes when it holds no quote and
// nothing a terminal would act on; else as $'...' with \e, \n, \xHH, ...
// escapes, which a shell reads back as the same bytes.
void PutQuoted(std::FILE* f, const char* s, size_t n, bool always);
void PutQuoted(std::FILE* f, const char* s, bool always);

// Writes `s` as it is but for what would act on a terminal (control bytes,
// the marks that reorder its text, bytes that are no part of valid UTF-8),
// each byte of those as \xHH: the form of a name that editors and CI
// annotations read back from "FILE:LINE:".
void PutEscaped(std::FILE* f, const char* s);

// Writes `s` as a JSON string: as it is (with JSON's escapes) when it is
// valid UTF-8, else each byte as the code point of that number (U+0000 to
// U+00FF).
void PutJsonString(std::FILE* f, const char* s, size_t n);

}  // namespace cli
}  // namespace profiles

#endif  // PROFILES_CLI_TEXT_H_
