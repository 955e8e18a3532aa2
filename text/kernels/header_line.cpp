// SPDX-License-Identifier: MIT
// The header line of kernels.h: the scalar version, and the SSE2 one
// beside it.

#include "text/kernels/kernels.h"

#if PROFILES_HAVE_AVX2_KERNELS || PROFILES_HAVE_SSE2_KERNELS
#include <immintrin.h>
#endif

namespace profiles {
namespace text {
namespace kernels {

namespace {

// The bytes that end the name of a header on its raw bytes, or leave it to
// the pieces: the ']' that closes it, a CR (dropped from the piece), the
// line end, a NUL (a piece's string ends there).
struct HeaderNameEnds {
  bool at[256] = {};
  constexpr HeaderNameEnds() : at() {
    for (unsigned char c : {format::kSectionClose, format::kCR, format::kLF, '\0'}) at[c] = true;
  }
  constexpr bool operator[](char c) const { return at[static_cast<unsigned char>(c)]; }
};
constexpr HeaderNameEnds kHeaderNameEnd;

}  // namespace

HeaderLine HeaderLineScalar(const char* q, size_t avail) {
  const size_t reach = avail < format::kPiece ? avail : format::kPiece;
  size_t i = 1;
  while (i < reach && !kHeaderNameEnd[q[i]]) ++i;
  if (i >= reach || q[i] != format::kSectionClose) return {0, 0};
  const void* nl = std::memchr(q + i, format::kLF, reach - i);
  if (nl == nullptr) return {0, 0};
  return {i - 1, static_cast<size_t>(static_cast<const char*>(nl) - q) + 1};
}

#if PROFILES_HAVE_SSE2_KERNELS

namespace {

// The bytes among the 32 at `q` that are `c`, as bits. A function of its
// own with the target, not a lambda: a lambda does not take on the target
// of the function around it, and where the baseline lacks SSE2 (i686) it
// would not build. The loads are the same in each, and merged once inlined.
__attribute__((target("sse2"))) inline uint32_t Bytes32(const char* q, char c) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
  const __m128i v = _mm_set1_epi8(c);
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, v))) |
         static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v))) << 16;
}

}  // namespace

__attribute__((target("sse2"))) HeaderLine HeaderLineSse2(const char* q, size_t avail) {
  // The usual header, name and line end within 32 bytes, from two loads;
  // anything longer the scalar look decides.
  if (avail < 32) return HeaderLineScalar(q, avail);
  const uint32_t close = Bytes32(q, format::kSectionClose), nl = Bytes32(q, format::kLF);
  // Byte 0 is the '[', none of these.
  const uint32_t ends = (close | nl | Bytes32(q, format::kCR) | Bytes32(q, '\0')) & ~1u;
  if (ends == 0) return HeaderLineScalar(q, avail);
  const unsigned i = static_cast<unsigned>(__builtin_ctz(ends));
  if ((close >> i & 1) == 0) return {0, 0};
  const uint32_t after = static_cast<uint32_t>(static_cast<uint64_t>(nl) >> i << i);
  if (after == 0) return HeaderLineScalar(q, avail);
  return {i - 1, static_cast<size_t>(__builtin_ctz(after)) + 1};
}

#endif  // PROFILES_HAVE_SSE2_KERNELS

}  // namespace kernels
}  // namespace text
}  // namespace profiles
