// The choice of the kernel set a machine runs: the one file that decides.

#include "text/kernels/kernels.h"

namespace profiles {
namespace text {
namespace kernels {

const Kernels& Scalar() {
  static const Kernels k{"scalar", ScanChunksScalar, ListLinesScalar, ShortLineScalar,
                         FirstDifferenceScalar};
  return k;
}

#if PROFILES_HAVE_AVX2_KERNELS
// The x86 sets: AVX2 where the machine has it (its bit loops use BMI too),
// with SSE2 for the rest; SSE2 alone where it lacks AVX2. SSE2 is always
// there on x86-64; an i686 baseline lacks it, so there it is asked for too.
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
static const Kernels& X86(bool avx2) {
  static const Kernels with{"avx2+sse2", ScanChunksAvx2, ListLinesAvx2, ShortLineSse2,
                            FirstDifferenceSse2};
  static const Kernels without{"sse2", ScanChunksScalar, ListLinesScalar, ShortLineSse2,
                               FirstDifferenceSse2};
  return avx2 ? with : without;
}
static const Kernels& Best() {
  if (HasAvx2() && HasSse2()) return X86(true);
  if (HasSse2()) return X86(false);
  return Scalar();
}
#endif

const Kernels& Active() {
#if PROFILES_HAVE_AVX2_KERNELS
  static const Kernels& k = Best();
  return k;
#else
  return Scalar();
#endif
}

size_t Available(const Kernels** sets, size_t cap) {
  size_t n = 0;
  if (n < cap) sets[n++] = &Scalar();
#if PROFILES_HAVE_AVX2_KERNELS
  if (HasSse2() && n < cap) sets[n++] = &X86(false);
  if (HasAvx2() && HasSse2() && n < cap) sets[n++] = &X86(true);
#endif
  return n;
}

}  // namespace kernels
}  // namespace text
}  // namespace profiles
