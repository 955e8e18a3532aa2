// SPDX-License-Identifier: MIT
// The profile format's rules, each defined here once: the line end, what a
// text profile is, what a header and a key line are (on pieces, and on raw
// bytes before their CRs are dropped), how names compare, how long a piece
// of a line is, where the data ends, the written line forms, the integer
// conversion, and whether a name or value once written reads back as
// exactly that line. The readers, their raw fast paths and the kernels ask
// these; nothing restates them.

#ifndef PROFILES_FORMAT_FORMAT_H_
#define PROFILES_FORMAT_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace profiles {
namespace format {

// Readers take a line in pieces of at most this many bytes (CRs dropped),
// and judge each piece as a line of its own.
constexpr size_t kPiece = 255;
// A buffer for one piece and its terminating NUL.
constexpr size_t kLineMax = kPiece + 1;

// A line ends in CR LF on disk. Readers drop every CR wherever it stands
// and end a line at its LF; writers turn each LF into CR LF.
constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kLineEnd[] = "\r\n";
constexpr size_t kLineEndSize = 2;

// Ctrl-Z ends the data: nothing after it is ever read.
constexpr char kCtrlZ = 0x1a;

// What a text profile is. A UTF-8 byte order mark counts only at the
// file's offset 0 (a CR among its bytes dropped, as any): readers skip it,
// an update keeps it first; anywhere else its bytes are data.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkSize = 3;
// How many of the file's first bytes (`n` of them at `p`) a byte order mark
// takes: 3 or more when it is there, 0 when it is not, and -1 while the
// bytes so far are only the start of one.
inline long MarkLength(const char* p, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == kCR) continue;
    if (p[i] != kByteOrderMark[k]) return 0;
    if (++k == kByteOrderMarkSize) return static_cast<long>(i + 1);
  }
  return -1;
}

// A NUL byte before the first Ctrl-Z makes a file no text profile (a
// program, a UTF-16 file): updates refuse it, lookups read it as any other.
constexpr char kNotText = '\0';

// An executable file that begins with these bytes is a script, no text
// profile: updates refuse it. `start`: the file's first `n` bytes.
constexpr char kScriptStart[] = "#!";
constexpr size_t kScriptStartSize = 2;
inline bool StartsScript(const char* start, size_t n) {
  return n >= kScriptStartSize && std::memcmp(start, kScriptStart, kScriptStartSize) == 0;
}

// The bytes the line rules turn on.
constexpr char kSectionOpen = '[';
constexpr char kSectionClose = ']';
constexpr char kKeyEnd = '=';
constexpr char kComment = ';';

// Upper-casing for name comparison: ASCII letters only, whatever the locale.
inline unsigned char AsciiUpper(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// Whether two name bytes are the same to the matchers.
inline bool SameNameByte(char a, char b) { return AsciiUpper(a) == AsciiUpper(b); }

// A piece that begins a header, or ends the section a reader is in.
inline bool StartsSection(const char* piece) { return piece[0] == kSectionOpen; }

// A piece that begins a comment line, which a section delete keeps.
inline bool StartsComment(const char* piece) { return piece[0] == kComment; }

// The header and key rules on raw bytes, before their CRs are dropped, for
// the fast paths that judge whole lines where they lie in a buffer: whether
// `raw` begins with the name (`len` bytes, no CR among them) and then
// `close` (kSectionClose after a header's '[', kKeyEnd for a key line) as
// CmpApp or CmpKey would see the line once its CRs are gone. kUnsure where a
// CR stands in the way (it would vanish): the caller reads the piece. The
// first `same` bytes are known to match (a kernel compared them). The
// bytes up to raw[len] must be readable, or hold a LF: a NUL or a line end
// mismatches every name byte, as it does in a piece.
enum class RawMatch { kNo, kYes, kUnsure };
inline RawMatch MatchRawName(const char* raw, const char* name, size_t len, char close,
                             size_t same = 0) {
  for (size_t i = same; i < len; ++i) {
    const char c = raw[i];
    if (c == kCR) return RawMatch::kUnsure;
    if (c == '\0' || c == kLF || !SameNameByte(c, name[i])) return RawMatch::kNo;
  }
  if (raw[len] == close) return RawMatch::kYes;
  return raw[len] == kCR ? RawMatch::kUnsure : RawMatch::kNo;
}

// 1 when `Line` is the header of `section`, else 0.
int CmpApp(const char* Line, const char* section);

// When `Line` is a key line for `key`, the position just after its
// '='; else null.
const char* CmpKey(const char* Line, const char* key);

// Where a piece's key name ends: its first '=', or null when it holds none
// (no key line). Readers end a piece at its first NUL.
inline const char* KeyEnd(const char* piece) { return std::strchr(piece, kKeyEnd); }

// The length of the key name a piece gives the key list: the bytes before
// its first '=', or 0 without one. Readers end a piece at its first NUL.
inline size_t ListedNameLength(const char* piece) {
  const char* eq = KeyEnd(piece);
  return eq != nullptr ? static_cast<size_t>(eq - piece) : 0;
}

// The name a header piece gives its section: the bytes between its '[' and
// its first ']', `*n` of them; null when the piece is no header (it does
// not begin with '[', or holds no ']', and then names no section).
inline const char* HeaderName(const char* piece, size_t* n) {
  if (!StartsSection(piece)) return nullptr;
  const char* close = std::strchr(piece + 1, kSectionClose);
  if (close == nullptr) return nullptr;
  *n = static_cast<size_t>(close - piece - 1);
  return piece + 1;
}

// Whether a piece matters to a lookup wherever it stands: it begins a
// header (or ends a section), or holds a '=' (a key line for the name
// before it). Readers end a piece at its first NUL.
inline bool SeenByLookups(const char* piece) {
  return StartsSection(piece) || KeyEnd(piece) != nullptr;
}

// The written line forms, through any writer with PutByte and Write(text)
// that ends a line where it is given kLF.
template <typename Out>
void PutSection(const char* section, Out& out) {
  out.PutByte(kSectionOpen);
  out.Write(section);
  out.PutByte(kSectionClose);
  out.PutByte(kLF);
}

template <typename Out>
void PutKey(const char* key, const char* value, Out& out) {
  out.Write(key);
  out.PutByte(kKeyEnd);
  out.Write(value);
  out.PutByte(kLF);
}

// The integer lookup's buffer: seven bytes, so that at most six value bytes
// reach the conversion.
constexpr int kIntBytes = 7;

// GetPrivateProfileInt's conversion of what the lookup placed in a
// kIntBytes buffer: white space, one sign, decimal digits; below 0 or above
// 65535 gives 0. REQUIRES: `txt` holds at most kIntBytes - 1 bytes.
uint16_t ConvertInt(const char* txt);

// Whether the lines written for `section` (and `key` = `value`, unless
// `key` is null) read back as exactly those lines, each whole in the one
// piece lookups read, and survive a delete of their section as they should:
// null when they do, else why not, in words for a user. A message that
// names a length is made in `buf` (`size` bytes, kFaultMessage is enough).
constexpr size_t kFaultMessage = 160;
const char* WrittenLineFault(const char* section, const char* key, const char* value, char* buf,
                             size_t size);

}  // namespace format
}  // namespace profiles

#endif  // PROFILES_FORMAT_FORMAT_H_
