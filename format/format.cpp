// The rules of format.h that are more than a line.

#include "format/format.h"

#include <cstdint>
#include <string>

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

WORD ConvertInt(const char* txt) {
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
  return static_cast<WORD>(val);
}

namespace {

// A CR or LF would end the line early (or vanish), a Ctrl-Z the data.
bool BreaksLine(const char* s) {
  static const char kBreaks[] = {'\r', '\n', kCtrlZ, '\0'};
  return std::strpbrk(s, kBreaks) != nullptr;
}

}  // namespace

const char* WrittenLineFault(const char* section, const char* key, const char* value) {
  if (BreaksLine(section)) return "the section name holds a CR, LF or Ctrl-Z byte";
  if (std::strchr(section, kSectionClose) != nullptr)
    return "the section name holds ']', which would end it";
  // "[" + name + "]" must fit one piece, or no lookup finds it.
  if (std::strlen(section) > kPiece - 2) return "the section name is longer than 253 bytes";
  if (key == nullptr) return nullptr;
  if (BreaksLine(key)) return "the key name holds a CR, LF or Ctrl-Z byte";
  if (std::strchr(key, kKeyEnd) != nullptr) return "the key name holds '=', which would end it";
  if (StartsSection(key)) return "the key name begins with '[': its line would read as a header";
  if (std::strlen(key) > kPiece - 1) return "the key name is longer than 254 bytes";
  if (BreaksLine(value)) return "the value holds a CR, LF or Ctrl-Z byte";
  // A line longer than a piece is read in pieces, each judged as a line: a
  // later one must not read as a header or a key line.
  const std::string line = std::string(key) + kKeyEnd + value;
  for (size_t at = kPiece; at < line.size(); at += kPiece) {
    if (SeenByLookups(line.substr(at, kPiece).c_str()))
      return "the value is so long that a later 255-byte piece of its line would read as a "
             "header or a key line";
  }
  return nullptr;
}

}  // namespace format
}  // namespace profiles
