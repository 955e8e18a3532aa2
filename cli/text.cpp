// SPDX-License-Identifier: MIT
#include "cli/text.h"

#include <algorithm>
#include <cstring>

namespace profiles {
namespace cli {

size_t Utf8Sequence(const unsigned char* s, size_t n) {
  if (n == 0) return 0;
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned min;
  unsigned cp;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

namespace {

bool Plain(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("._-+/:,@%=^~", c) != nullptr);
}

// The length of a printable character at `s`, 0 for a control byte (C0,
// DEL, C1) or a byte that is no part of valid UTF-8.
size_t Printable(const unsigned char* s, size_t n) {
  if (s[0] < 0x20 || s[0] == 0x7f) return 0;
  const size_t len = Utf8Sequence(s, n);
  if (len == 2 && s[0] == 0xc2 && s[1] < 0xa0) return 0;  // U+0080..U+009F
  // Marks that reorder or break what a terminal shows: U+061C, U+200E,
  // U+200F, U+2028..U+202E, U+2066..U+2069.
  if (len == 2 && s[0] == 0xd8 && s[1] == 0x9c) return 0;
  if (len == 3 && s[0] == 0xe2 && s[1] == 0x80 &&
      (s[2] == 0x8e || s[2] == 0x8f || (s[2] >= 0xa8 && s[2] <= 0xae)))
    return 0;
  if (len == 3 && s[0] == 0xe2 && s[1] == 0x81 && s[2] >= 0xa6 && s[2] <= 0xa9) return 0;
  return len;
}

// Writes the two-byte backslash escape that both quoted forms give `c`:
// their own `quote`, a backslash, LF, CR or tab. False for any other byte,
// which each form writes its own way.
bool PutBackslashed(std::FILE* f, unsigned char c, unsigned char quote) {
  // Each byte of kEscaped goes as a backslash and the letter below it.
  static const char kEscaped[] = "\\\n\r\t";
  static const char kLetter[] = "\\nrt";
  const char* at = c != '\0' ? std::strchr(kEscaped, c) : nullptr;
  if (at == nullptr && c != quote) return false;
  std::fputc('\\', f);
  std::fputc(at != nullptr ? kLetter[at - kEscaped] : c, f);
  return true;
}

}  // namespace

void PutQuoted(std::FILE* f, const char* str, size_t n, bool always) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  bool plain = n > 0, printable = true;
  for (size_t i = 0; i < n;) {
    plain = plain && Plain(s[i]);
    const size_t len = Printable(s + i, n - i);
    if (len == 0 || s[i] == '\'') printable = false;
    i += len != 0 ? len : 1;
  }
  if (plain && !always) {
    std::fwrite(s, 1, n, f);
    return;
  }
  if (printable) {
    std::fputc('\'', f);
    std::fwrite(s, 1, n, f);
    std::fputc('\'', f);
    return;
  }
  std::fputs("$'", f);
  for (size_t i = 0; i < n;) {
    const size_t len = Printable(s + i, n - i);
    if (len != 0 && s[i] != '\'' && s[i] != '\\') {
      std::fwrite(s + i, 1, len, f);
      i += len;
      continue;
    }
    if (s[i] == 0x1b) {
      std::fputs("\\e", f);
    } else if (!PutBackslashed(f, s[i], '\'')) {
      std::fprintf(f, "\\x%02x", s[i]);
    }
    ++i;
  }
  std::fputc('\'', f);
}

void PutEscaped(std::FILE* f, const char* str) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  const size_t n = std::strlen(str);
  for (size_t i = 0; i < n;) {
    const size_t len = Printable(s + i, n - i);
    if (len != 0) {
      std::fwrite(s + i, 1, len, f);
      i += len;
      continue;
    }
    // A sequence that is not printable goes whole as escapes.
    const size_t seq = std::max<size_t>(Utf8Sequence(s + i, n - i), 1);
    for (size_t k = 0; k < seq; ++k) std::fprintf(f, "\\x%02x", s[i + k]);
    i += seq;
  }
}

void PutQuoted(std::FILE* f, const char* s, bool always) {
  PutQuoted(f, s, std::strlen(s), always);
}

void PutJsonString(std::FILE* f, const char* str, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  bool utf8 = true;
  for (size_t i = 0; i < n && utf8;) {
    const size_t len = Utf8Sequence(s + i, n - i);
    utf8 = len != 0;
    i += len;
  }
  std::fputc('"', f);
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      if (utf8) {
        const size_t len = Utf8Sequence(s + i, n - i);
        std::fwrite(s + i, 1, len, f);
        i += len;
      } else {
        std::fputc(0xc0 | c >> 6, f);
        std::fputc(0x80 | (c & 0x3f), f);
        ++i;
      }
      continue;
    }
    if (!PutBackslashed(f, c, '"')) {
      if (c < 0x20 || c == 0x7f) {
        std::fprintf(f, "\\u%04x", c);
      } else {
        std::fputc(c, f);
      }
    }
    ++i;
  }
  std::fputc('"', f);
}

}  // namespace cli
}  // namespace profiles
