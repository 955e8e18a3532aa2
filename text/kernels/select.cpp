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
// The x86 set: AVX2 where the machine has it (its bit loops use BMI too),
// SSE2 always.
static bool HasAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
}
static const Kernels& X86(bool avx2) {
  static const Kernels with{"avx2+sse2", ScanChunksAvx2, ListLinesAvx2, ShortLineSse2,
                            FirstDifferenceSse2};
  static const Kernels without{"sse2", ScanChunksScalar, ListLinesScalar, ShortLineSse2,
                               FirstDifferenceSse2};
  return avx2 ? with : without;
}
#endif

const Kernels& Active() {
#if PROFILES_HAVE_AVX2_KERNELS
  static const Kernels& k = X86(HasAvx2());
  return k;
#else
  return Scalar();
#endif
}

size_t Available(const Kernels** sets, size_t cap) {
  size_t n = 0;
  if (n < cap) sets[n++] = &Scalar();
#if PROFILES_HAVE_AVX2_KERNELS
  if (n < cap) sets[n++] = &X86(false);
  if (HasAvx2() && n < cap) sets[n++] = &X86(true);
#endif
  return n;
}

}  // namespace kernels
}  // namespace text
}  // namespace profiles
