// The choice of the kernel set a machine runs: the one file that decides.

#include "text/kernels/kernels.h"

#include <atomic>

namespace profiles {
namespace text {
namespace kernels {

// The sets are constants, and the choice a pointer that is only ever
// stored with the same value: no function-local static with a run-time
// initializer, whose guard would need the C++ runtime.
constexpr Kernels kScalar{"scalar", ScanChunksScalar, ListLinesScalar, ShortLineScalar,
                          FirstDifferenceScalar};

const Kernels& Scalar() { return kScalar; }

#if PROFILES_HAVE_AVX2_KERNELS
// The x86 sets: AVX2 where the machine has it (its bit loops use BMI too),
// with SSE2 for the rest; SSE2 alone where it lacks AVX2. SSE2 is always
// there on x86-64; an i686 baseline lacks it, so there it is asked for too.
constexpr Kernels kAvx2{"avx2+sse2", ScanChunksAvx2, ListLinesAvx2, ShortLineSse2,
                        FirstDifferenceSse2};
constexpr Kernels kSse2{"sse2", ScanChunksScalar, ListLinesScalar, ShortLineSse2,
                        FirstDifferenceSse2};

static bool HasAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
}
static bool HasSse2() {
#if defined(__SSE2__)
  return true;
#else
  return __builtin_cpu_supports("sse2");
#endif
}
static const Kernels& Best() {
  if (HasAvx2() && HasSse2()) return kAvx2;
  if (HasSse2()) return kSse2;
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
  if (HasSse2() && n < cap) sets[n++] = &kSse2;
  if (HasAvx2() && HasSse2() && n < cap) sets[n++] = &kAvx2;
#endif
  return n;
}

}  // namespace kernels
}  // namespace text
}  // namespace profiles
