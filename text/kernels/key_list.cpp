// SPDX-License-Identifier: MIT
// The key-list lines of kernels.h: the scalar version, and the AVX2 one beside
// it.

#include "text/kernels/kernels.h"

#if PROFILES_HAVE_AVX2_KERNELS || PROFILES_HAVE_SSE2_KERNELS
#include <immintrin.h>
#endif

namespace profiles {
namespace text {
namespace kernels {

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

#if PROFILES_HAVE_AVX2_KERNELS

// Judges a line from the 64 bytes at its start where they tell its name and
// its end, which they do for the usual short line.
__attribute__((target("avx2"))) size_t ListLinesAvx2(const char* raw, size_t avail, KeyList* list) {
  const __m256i nl = _mm256_set1_epi8(format::kLF), eq = _mm256_set1_epi8(format::kKeyEnd),
                cr = _mm256_set1_epi8(format::kCR), nul = _mm256_setzero_si256();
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
        if (p[i] == format::kKeyEnd) {
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
          // The line's first newline comes after its first name end.
          const uint32_t nl_lo = static_cast<uint32_t>(_mm256_movemask_epi8(nl_a));
          const uint32_t nl_hi =
              static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, nl)));
          const uint64_t nls = nl_lo | static_cast<uint64_t>(nl_hi) << 32;
          if (nls != 0) line = {static_cast<size_t>(__builtin_ctzll(nls)) + 1, i};
        } else if (p[i] == format::kLF) {
          line = {i + 1, 0};
        } else if (p[i] == format::kCR && p[i + 1] == format::kLF) {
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

#endif  // PROFILES_HAVE_AVX2_KERNELS

}  // namespace kernels
}  // namespace text
}  // namespace profiles
