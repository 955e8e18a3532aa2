// SPDX-License-Identifier: MIT
// The rules of format.h that are more than a line.

#include "format/format.h"

#include <cstdint>
#include <cstdio>

namespace profiles {
namespace format {

int CmpApp(const char* Line, const char* section) {
  if (!StartsSection(Line)) return 0;
  for (const char* l = Line + 1;; ++l, ++section) {
    if (*section == '\0') return *l == kSectionClose ? 1 : 0;
    if (*l == '\0' || !SameNameByte(*l, *section)) return 0;
  }
}

const char* CmpKey(const char* Line, const char* key) {
  for (;; ++Line, ++key) {
    if (*key == '\0') return *Line == kKeyEnd ? Line + 1 : nullptr;
    if (*Line == '\0' || !SameNameByte(*Line, *key)) return nullptr;
  }
}

uint16_t ConvertInt(const char* txt) {
  const char* p = txt;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The text fits a kIntBytes buffer, so there are at most six digits: the
  // value stays below 10^6 and cannot overflow 32 bits.
  static_assert(kIntBytes - 1 <= 9, "more digits could overflow int32_t");
  int32_t val = 0;
  for (; *p >= '0' && *p <= '9'; ++p) val = val * 10 + (*p - '0');
  if (negative) val = -val;
  if (val < 0 || val > 65535) return 0;
  return static_cast<uint16_t>(val);
}

namespace {

// A CR or LF would end the line early (or vanish), a Ctrl-Z the data.
bool BreaksLine(const char* s) {
  static const char kBreaks[] = {kCR, kLF, kCtrlZ, '\0'};
  return std::strpbrk(s, kBreaks) != nullptr;
}

}  // namespace

const char* WrittenLineFault(const char* section, const char* key, const char* value, char* buf,
                             size_t size) {
  if (BreaksLine(section)) return "the section name holds a CR, LF or Ctrl-Z byte";
  if (std::strchr(section, kSectionClose) != nullptr)
    return "the section name holds ']', which would end it";
  // Lookups read a line in pieces of kPiece bytes, its line end included: a
  // longer header would not be found, a longer key line would read back
  // cut, and a line that only its line end makes longer reads as the line
  // and a blank one after it (an empty entry in a key list, which ends the
  // list for those who read it so).
  const size_t header = std::strlen(section) + 2;
  if (header + 1 > kPiece) {
    std::snprintf(buf, size,
                  "the section name is longer than %zu bytes: its header line would be %zu bytes, "
                  "with its line end over the %zu bytes of a line that lookups read",
                  kPiece - 3, header, kPiece);
    return buf;
  }
  if (key == nullptr) return nullptr;
  if (BreaksLine(key)) return "the key name holds a CR, LF or Ctrl-Z byte";
  if (std::strchr(key, kKeyEnd) != nullptr) return "the key name holds '=', which would end it";
  if (StartsSection(key)) return "the key name begins with '[': its line would read as a header";
  // A delete of the section keeps such a line as a comment, and it would
  // then read as a key of the section before.
  if (StartsComment(key))
    return "the key name begins with ';': a delete of its section would keep its line";
  if (BreaksLine(value)) return "the value holds a CR, LF or Ctrl-Z byte";
  if (std::strlen(key) + 2 > kPiece) {
    std::snprintf(buf, size,
                  "the key name is longer than %zu bytes: its line would be, with its line end, "
                  "over the %zu bytes of a line that lookups read",
                  kPiece - 2, kPiece);
    return buf;
  }
  const size_t line = std::strlen(key) + 1 + std::strlen(value);
  if (line + 1 > kPiece) {
    std::snprintf(buf, size,
                  "the line KEY=VALUE would be %zu bytes, with its line end over the %zu bytes "
                  "of a line that lookups read",
                  line, kPiece);
    return buf;
  }
  return nullptr;
}

}  // namespace format
}  // namespace profiles
