// SPDX-License-Identifier: MIT
// The choice of the kernel set a machine runs: the one file that decides.

#include "text/kernels/kernels.h"

#include <atomic>

#if PROFILES_HAVE_AVX2_KERNELS
#include <cpuid.h>
#endif

namespace profiles {
namespace text {
namespace kernels {

// The sets are constants, and the choice a pointer that is only ever
// stored with the same value: no function-local static with a run-time
// initializer, whose guard would need the C++ runtime.
constexpr Kernels kScalar{"scalar",        ScanChunksScalar,      ListLinesScalar,
                          ShortLineScalar, FirstDifferenceScalar, HeaderLineScalar};

const Kernels& Scalar() { return kScalar; }

#if PROFILES_HAVE_AVX2_KERNELS
// The x86 sets: AVX2 where the machine has it (its bit loops use BMI too),
// with SSE2 for the rest; SSE2 alone where it lacks AVX2. SSE2 is always
// there on x86-64; an i686 baseline lacks it, so there it is asked for too.
constexpr Kernels kAvx2{"avx2+sse2",   ScanChunksAvx2,      ListLinesAvx2,
                        ShortLineSse2, FirstDifferenceSse2, HeaderLineSse2};
constexpr Kernels kSse2{"sse2",        ScanChunksScalar,    ListLinesScalar,
                        ShortLineSse2, FirstDifferenceSse2, HeaderLineSse2};

// The machine's features, asked of CPUID here, only when a set is first
// chosen. __builtin_cpu_supports would bring in the compiler runtime's
// constructor, which asks a dozen CPUID leaves at every program's start,
// and under a hypervisor each one traps.
struct Features {
  bool sse2 = false;
  bool avx2 = false;  // AVX2 and BMI1, with the YMM state enabled by the system
};

static Features Probe() {
  Features f;
  unsigned a, b, c, d;
  const unsigned max = __get_cpuid_max(0, nullptr);
  if (max < 1) return f;
  __cpuid(1, a, b, c, d);
  f.sse2 = (d & bit_SSE2) != 0;
#if defined(__SSE2__)
  f.sse2 = true;  // the baseline has it
#endif
  const bool os_ymm = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0 && [] {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;  // the XMM and YMM state
  }();
  if (max < 7 || !os_ymm) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.avx2 = (b & bit_AVX2) != 0 && (b & bit_BMI) != 0;
  return f;
}

static const Kernels& Best() {
  const Features f = Probe();
  if (f.avx2 && f.sse2) return kAvx2;
  if (f.sse2) return kSse2;
  return kScalar;
}

// The set chosen, or null before the first call. Threads that race on the
// first call each find the same set and store the same pointer.
static std::atomic<const Kernels*> chosen{nullptr};
#endif

const Kernels& Active() {
#if PROFILES_HAVE_AVX2_KERNELS
  const Kernels* k = chosen.load(std::memory_order_relaxed);
  if (k == nullptr) {
    k = &Best();
    chosen.store(k, std::memory_order_relaxed);
  }
  return *k;
#else
  return kScalar;
#endif
}

size_t Available(const Kernels** sets, size_t cap) {
  size_t n = 0;
  if (n < cap) sets[n++] = &kScalar;
#if PROFILES_HAVE_AVX2_KERNELS
  const Features f = Probe();
  if (f.sse2 && n < cap) sets[n++] = &kSse2;
  if (f.avx2 && f.sse2 && n < cap) sets[n++] = &kAvx2;
#endif
  return n;
}

}  // namespace kernels
}  // namespace text
}  // namespace profiles
