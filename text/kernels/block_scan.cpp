// SPDX-License-Identifier: MIT
// The block scan of kernels.h: the scalar version, and the AVX2 one beside it.

#include "text/kernels/kernels.h"

#if PROFILES_HAVE_AVX2_KERNELS || PROFILES_HAVE_SSE2_KERNELS
#include <immintrin.h>
#endif

namespace profiles {
namespace text {
namespace kernels {

size_t ScanChunksScalar(const char* p, size_t n, BlockScan* s) {
  // The C library's byte searches: the chunks before the one that holds the
  // first Ctrl-Z, and the '[' bytes in each of them while there is room.
  const void* cz = std::memchr(p, format::kCtrlZ, n);
  const size_t end =
      (cz != nullptr ? static_cast<size_t>(static_cast<const char*>(cz) - p) : n) / kChunk * kChunk;
  size_t k = 0, i = 0;
  for (; i < end && k + kChunk <= s->cap; i += kChunk) {
    const char* const stop = p + i + kChunk;
    for (const char* q = p + i;
         (q = static_cast<const char*>(
              std::memchr(q, format::kSectionOpen, static_cast<size_t>(stop - q)))) != nullptr;
         ++q)
      s->heads[k++] = static_cast<uint16_t>(q - p);
  }
  s->nheads = k;
  s->covered = i;
  return i;
}

#if PROFILES_HAVE_AVX2_KERNELS

__attribute__((target("avx2,bmi"))) size_t ScanChunksAvx2(const char* p, size_t n, BlockScan* s) {
  // One compare finds the bytes 0x1A (Ctrl-Z), 0x1B, 'Z' and '[', which
  // differ only in the bits 0x41; the byte itself then tells them apart.
  // Masks and short loops rather than tests and branches: a chunk holds a
  // '[' too often, and too irregularly, for a branch to be foreseen.
  static_assert((format::kCtrlZ | 0x41) == (format::kSectionOpen | 0x41) &&
                    (format::kSectionOpen | 0x41) == 0x5B,
                "the one compare finds both bytes");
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
                  static_cast<uint64_t>(
                      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, wanted))))
                      << 32;
    uint64_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, wanted))) |
                  static_cast<uint64_t>(
                      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(d, wanted))))
                      << 32;
    size_t added = k;
    bool ctrl_z = false;
    for (; lo != 0; lo &= lo - 1) {
      const size_t j = i + static_cast<size_t>(__builtin_ctzll(lo));
      const char byte = p[j];
      heads[added] = static_cast<uint16_t>(j);
      added += byte == format::kSectionOpen;
      ctrl_z |= byte == format::kCtrlZ;
    }
    for (; hi != 0; hi &= hi - 1) {
      const size_t j = i + 64 + static_cast<size_t>(__builtin_ctzll(hi));
      const char byte = p[j];
      heads[added] = static_cast<uint16_t>(j);
      added += byte == format::kSectionOpen;
      ctrl_z |= byte == format::kCtrlZ;
    }
    // The chunk with the Ctrl-Z is left to the byte search, records and all.
    if (ctrl_z) break;
    k = added;
  }
  s->nheads = k;
  s->covered = i;
  return i;
}

#endif  // PROFILES_HAVE_AVX2_KERNELS

}  // namespace kernels
}  // namespace text
}  // namespace profiles
