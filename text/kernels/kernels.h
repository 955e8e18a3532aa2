// SPDX-License-Identifier: MIT
// The byte-level kernels the readers are built on. Each has a plain scalar
// version, which every machine can run, and may have vector versions with
// the same contract (AVX2, SSE2) in the same file beside it: block_scan.cpp,
// key_list.cpp, short_line.cpp, header_line.cpp, name_compare.cpp. The set
// to use is chosen once, in select.cpp: at run time where the machine may
// lack the instructions (AVX2; SSE2 where the baseline lacks it, as i686's
// does), at build time where the architecture always has them (SSE2 on
// x86-64). A build with PROFILES_SIMD off has the scalar ones only.
//
// The kernels only look at the bytes they are given and never decide a
// rule of the profile format on their own: each answers one narrow question
// its caller asks, in the terms of format.h.

#ifndef PROFILES_TEXT_KERNELS_KERNELS_H_
#define PROFILES_TEXT_KERNELS_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "format/format.h"

#ifndef PROFILES_SIMD
#define PROFILES_SIMD 0
#endif
#if PROFILES_SIMD && (defined(__x86_64__) || defined(__i386__))
#define PROFILES_HAVE_AVX2_KERNELS 1
#define PROFILES_HAVE_SSE2_KERNELS 1
#endif

namespace profiles {
namespace text {

namespace kernels {

// --- block scan ---------------------------------------------------------
//
// The scan of a fresh block looks at whole chunks of kChunk bytes from the
// block's start, recording the offset of every format::kSectionOpen byte in them, until a
// chunk holds a Ctrl-Z (that chunk is not counted, nor its records) or the
// records would run out of room for one more chunk. It stops there and
// reports how far its records are complete (`covered`, a multiple of
// kChunk): the callers search the rest byte by byte.

constexpr size_t kChunk = 128;

struct BlockScan {
  uint16_t* heads;  // room for `cap` offsets
  size_t cap;
  size_t nheads = 0;
  size_t covered = 0;
};

// Scans `p` (`n` bytes, at most 65536); returns `s->covered`.
using ScanChunksFn = size_t (*)(const char* p, size_t n, BlockScan* s);
size_t ScanChunksScalar(const char* p, size_t n, BlockScan* s);
#if PROFILES_HAVE_AVX2_KERNELS
size_t ScanChunksAvx2(const char* p, size_t n, BlockScan* s);
#endif

// --- key-list lines -----------------------------------------------------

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
    const size_t take =
        name_len < static_cast<size_t>(limit - n) ? name_len : static_cast<size_t>(limit - n);
    CopyShort(out + n, name, take);
    n += static_cast<int>(take);
    out[n++] = '\0';
    return true;
  }
};

// The bytes that end a key name on the raw bytes of a line, or make the
// piece reader decide it: '=', the line end, CR, NUL.
struct NameEnds {
  bool at[256] = {};
  constexpr NameEnds() : at() {
    for (unsigned char c : {format::kKeyEnd, format::kLF, format::kCR, '\0'}) at[c] = true;
  }
  constexpr bool operator[](unsigned char c) const { return at[c]; }
};
constexpr NameEnds kNameEnd;

// A line as the key list sees it: its length (0 when the raw bytes do not
// decide its entry) and the length of its name (0 without '=').
struct ListLine {
  size_t len;
  size_t name;
};

// The entry of the line at `p` (`avail` bytes on), byte by byte: what
// every version of ListLines falls back on.
inline ListLine RawListLine(const char* p, size_t avail) {
  const size_t reach = avail < format::kPiece ? avail : format::kPiece;
  size_t i = 0;
  while (i < reach && !kNameEnd[static_cast<unsigned char>(p[i])]) ++i;
  if (i >= reach) return {0, 0};
  if (p[i] == format::kKeyEnd) {
    const void* nl = std::memchr(p + i, format::kLF, reach - i);
    if (nl == nullptr) return {0, 0};
    return {static_cast<size_t>(static_cast<const char*>(nl) - p) + 1, i};
  }
  if (p[i] == format::kLF) return {i + 1, 0};
  if (i + 1 < reach && p[i] == format::kCR && p[i + 1] == format::kLF) return {i + 2, 0};
  return {0, 0};
}

// Adds to `list` the entries of the lines at the start of `raw` (`avail`
// bytes) whose entry the raw bytes decide: a whole line of at most 255
// bytes whose name is free of CRs and NULs, and which is either named or
// ends in LF or CR LF right after its text. Stops at the first other line,
// or when the list is full; returns the bytes of the lines it took.
using ListLinesFn = size_t (*)(const char* raw, size_t avail, KeyList* list);
size_t ListLinesScalar(const char* raw, size_t avail, KeyList* list);
#if PROFILES_HAVE_AVX2_KERNELS
size_t ListLinesAvx2(const char* raw, size_t avail, KeyList* list);
#endif

// --- short line ---------------------------------------------------------
//
// The usual short line as a piece: when the first newline of `p` lies in
// its first 32 bytes (`p` must hold at least 32) and no CR comes before it
// but one right before it, the line with that CR dropped goes into `line`
// (at least 33 bytes; bytes past the NUL may be written too), NUL
// terminated. Returns the piece's length and sets `*used` to the raw bytes
// it took; 0 (nothing decided) otherwise.
using ShortLineFn = size_t (*)(const char* p, char* line, size_t* used);
size_t ShortLineScalar(const char* p, char* line, size_t* used);
#if PROFILES_HAVE_SSE2_KERNELS
size_t ShortLineSse2(const char* p, char* line, size_t* used);
#endif

// --- header line --------------------------------------------------------
//
// The header whose '[' at `q` (`avail` bytes from it on) starts a line,
// when the raw bytes decide it: its name ends at the first ']', with no CR,
// LF or NUL before it, and the line's newline lies within its first
// format::kPiece bytes. A line of at most kPiece raw bytes is one piece
// whatever CRs it holds, so that ']' closes the name the piece gives. The
// name's length and the bytes of the line with its newline; the line is 0
// otherwise.
struct HeaderLine {
  size_t name;
  size_t line;
};
using HeaderLineFn = HeaderLine (*)(const char* q, size_t avail);
HeaderLine HeaderLineScalar(const char* q, size_t avail);
#if PROFILES_HAVE_SSE2_KERNELS
HeaderLine HeaderLineSse2(const char* q, size_t avail);
#endif

// --- folded name ----------------------------------------------------------
//
// A section name prepared for comparison with line bytes: its first bytes
// upper-cased as the matchers do (format::AsciiUpper).
struct FoldedName {
  char folded[16] = {};
  size_t len = 0;
};
FoldedName Fold(const char* name, size_t len);

// The position of the first of `name.len` bytes of `l` that differs from
// the name after upper-casing, or name.len when none does. For names
// shorter than 16 bytes, with 16 bytes readable at `l`.
using FirstDifferenceFn = size_t (*)(const char* l, const FoldedName& name);
size_t FirstDifferenceScalar(const char* l, const FoldedName& name);
#if PROFILES_HAVE_SSE2_KERNELS
size_t FirstDifferenceSse2(const char* l, const FoldedName& name);
#endif

// --- the chosen ones ------------------------------------------------------

struct Kernels {
  const char* name;
  ScanChunksFn scan_chunks;
  ListLinesFn list_lines;
  ShortLineFn short_line;
  FirstDifferenceFn first_difference;
  HeaderLineFn header_line;
};

// The set this machine runs, chosen on first use.
const Kernels& Active();
// The scalar set, and every set this machine can run (the scalar one
// first), for the tests that hold each against the scalar twins.
const Kernels& Scalar();
size_t Available(const Kernels** sets, size_t cap);

}  // namespace kernels
}  // namespace text
}  // namespace profiles

#endif  // PROFILES_TEXT_KERNELS_KERNELS_H_
