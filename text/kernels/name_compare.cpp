// SPDX-License-Identifier: MIT
// The folded name and its compare of kernels.h: the scalar version, and the
// SSE2 one beside it.

#include "text/kernels/kernels.h"

#if PROFILES_HAVE_AVX2_KERNELS || PROFILES_HAVE_SSE2_KERNELS
#include <immintrin.h>
#endif

namespace profiles {
namespace text {
namespace kernels {

// Uppercases a name once, so that the compares after it fold only the line's bytes. Both compares
// return the index of the first byte that differs, or the name's length when none does.
FoldedName Fold(const char* name, size_t len) {
  FoldedName f;
  f.len = len;
  for (size_t i = 0; i < len && i < sizeof f.folded; ++i)
    f.folded[i] = static_cast<char>(format::AsciiUpper(name[i]));
  return f;
}

size_t FirstDifferenceScalar(const char* l, const FoldedName& name) {
  for (size_t i = 0; i < name.len; ++i)
    if (format::AsciiUpper(l[i]) != static_cast<unsigned char>(name.folded[i])) return i;
  return name.len;
}

#if PROFILES_HAVE_SSE2_KERNELS

// Reads 16 bytes at l however short the name is, so the caller must have that many there.
__attribute__((target("sse2"))) size_t FirstDifferenceSse2(const char* l, const FoldedName& name) {
  // format::AsciiUpper on 16 bytes.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l));
  // The compares are signed: bytes from 0x80 up count as negative, fail the first test and stay
  // unfolded.
  const __m128i lower = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('a' - 1)),
                                      _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), v));
  const __m128i upper = _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
  const __m128i folded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name.folded));
  // Only the name's own bytes count: length 3 gives mask 7, dropping differences from index 3 on.
  const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(upper, folded))) &
                          ((1u << name.len) - 1);
  return differ != 0 ? static_cast<size_t>(__builtin_ctz(differ)) : name.len;
}

#endif  // PROFILES_HAVE_SSE2_KERNELS

}  // namespace kernels
}  // namespace text
}  // namespace profiles
