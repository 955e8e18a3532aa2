// SPDX-License-Identifier: MIT
// The short-line piece of kernels.h: the scalar version, and the SSE2 one
// beside it.

#include "text/kernels/kernels.h"

#if PROFILES_HAVE_AVX2_KERNELS || PROFILES_HAVE_SSE2_KERNELS
#include <immintrin.h>
#endif

namespace profiles {
namespace text {
namespace kernels {

size_t ShortLineScalar(const char* p, char* line, size_t* used) {
  size_t i = 0;
  while (i < 32 && p[i] != format::kLF) ++i;
  if (i == 32) return 0;
  size_t crs = 0;
  for (size_t j = 0; j < i; ++j) crs += p[j] == format::kCR;
  if (crs > 1 || (crs == 1 && p[i - 1] != format::kCR)) return 0;
  const size_t n = i + 1 - crs;
  std::memcpy(line, p, n - 1);
  line[n - 1] = format::kLF;
  line[n] = '\0';
  *used = i + 1;
  return n;
}

#if PROFILES_HAVE_SSE2_KERNELS

__attribute__((target("sse2"))) size_t ShortLineSse2(const char* p, char* line, size_t* used) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i nl = _mm_set1_epi8(format::kLF), cr = _mm_set1_epi8(format::kCR);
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
  if (crs != 0) line[--n - 1] = format::kLF;
  line[n] = '\0';
  *used = i + 1;
  return n;
}

#endif  // PROFILES_HAVE_SSE2_KERNELS

}  // namespace kernels
}  // namespace text
}  // namespace profiles
