// The x86 kernels of kernels.h: AVX2 (chosen at run time, where the machine
// has it) and SSE2 (always there on x86-64, chosen at run time on i686).
// Each answers exactly as its scalar twin in kernels_scalar.cpp does.

#include <immintrin.h>

#include "platform/kernels.h"

namespace profiles {
namespace platform {
namespace kernels {

namespace {
constexpr char kCtrlZ = 0x1a;
}  // namespace

__attribute__((target("avx2,bmi"))) size_t ScanChunksAvx2(const char* p, size_t n, BlockScan* s) {
  // One compare finds the bytes 0x1A (Ctrl-Z), 0x1B, 'Z' and '[', which
  // differ only in the bits 0x41; the byte itself then tells them apart.
  // Masks and short loops rather than tests and branches: a chunk holds a
  // '[' too often, and too irregularly, for a branch to be foreseen.
  const __m256i bits = _mm256_set1_epi8(0x41);
  const __m256i wanted = _mm256_set1_epi8(0x5B);
  uint16_t* const heads = s->heads;
  const size_t cap = s->cap;
  size_t k = 0;
  size_t i = 0;
  // Out of room for a chunk's records, the loop stops: the byte search
  // finds the rest.
  for (; i + kChunk <= n && k + kChunk <= cap; i += kChunk) {
    const __m256i* v = reinterpret_cast<const __m256i*>(p + i);
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(v), bits),
                  b = _mm256_or_si256(_mm256_loadu_si256(v + 1), bits),
                  c = _mm256_or_si256(_mm256_loadu_si256(v + 2), bits),
                  d = _mm256_or_si256(_mm256_loadu_si256(v + 3), bits);
    uint64_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, wanted))) |
                  static_cast<uint64_t>(static_cast<uint32_t>(
                      _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, wanted)))) << 32;
    uint64_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, wanted))) |
                  static_cast<uint64_t>(static_cast<uint32_t>(
                      _mm256_movemask_epi8(_mm256_cmpeq_epi8(d, wanted)))) << 32;
    size_t added = k;
    bool ctrl_z = false;
    for (; lo != 0; lo &= lo - 1) {
      const size_t j = i + static_cast<size_t>(__builtin_ctzll(lo));
      const char byte = p[j];
      heads[added] = static_cast<uint16_t>(j);
      added += byte == '[';
      ctrl_z |= byte == kCtrlZ;
    }
    for (; hi != 0; hi &= hi - 1) {
      const size_t j = i + 64 + static_cast<size_t>(__builtin_ctzll(hi));
      const char byte = p[j];
      heads[added] = static_cast<uint16_t>(j);
      added += byte == '[';
      ctrl_z |= byte == kCtrlZ;
    }
    // The chunk with the Ctrl-Z is left to the byte search, records and all.
    if (ctrl_z) break;
    k = added;
  }
  s->nheads = k;
  s->covered = i;
  return i;
}

// Judges a line from the 64 bytes at its start where they tell its name and
// its end, which they do for the usual short line.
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

__attribute__((target("sse2"))) size_t ShortLineSse2(const char* p, char* line, size_t* used) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i nl = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  const uint32_t nls = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, nl))) |
                       static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, nl))) << 16;
  if (nls == 0) return 0;
  const unsigned i = static_cast<unsigned>(__builtin_ctz(nls));
  const uint32_t crs = (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, cr))) |
                        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, cr))) << 16) &
                       ((1u << i) - 1);
  // No CR before the newline, or one right before it. (With the newline
  // first, the mask is 0 and the shift never happens.)
  if (crs != 0 && crs != 1u << (i - 1)) return 0;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(line), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(line + 16), b);
  size_t n = i + 1;
  if (crs != 0) line[--n - 1] = '\n';
  line[n] = '\0';
  *used = i + 1;
  return n;
}

__attribute__((target("sse2"))) size_t FirstDifferenceSse2(const char* l,
                                                     const FoldedName& name) {
  // AsciiUpper on 16 bytes.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l));
  const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                      _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), v));
  const __m128i upper = _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
  const __m128i folded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.folded));
  const unsigned differ =
      ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(upper, folded))) &
      ((1u << name.len) - 1);
  return differ != 0 ? static_cast<size_t>(__builtin_ctz(differ)) : name.len;
}

}  // namespace kernels
}  // namespace platform
}  // namespace profiles
