// The scalar kernels of kernels.h, byte by byte, and the choice of the set
// a machine runs.

#include "platform/kernels.h"

namespace profiles {
namespace platform {
namespace kernels {

namespace {

constexpr char kCtrlZ = 0x1a;

}  // namespace

size_t ScanChunksScalar(const char* p, size_t n, BlockScan* s) {
  // The C library's byte searches: the chunks before the one that holds the
  // first Ctrl-Z, and the '[' bytes in each of them while there is room.
  const void* cz = std::memchr(p, kCtrlZ, n);
  const size_t end = (cz != nullptr ? static_cast<size_t>(static_cast<const char*>(cz) - p) : n) /
                     kChunk * kChunk;
  size_t k = 0, i = 0;
  for (; i < end && k + kChunk <= s->cap; i += kChunk) {
    const char* const stop = p + i + kChunk;
    for (const char* q = p + i;
         (q = static_cast<const char*>(std::memchr(q, '[', static_cast<size_t>(stop - q)))) != nullptr;
         ++q)
      s->heads[k++] = static_cast<uint16_t>(q - p);
  }
  s->nheads = k;
  s->covered = i;
  return i;
}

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

size_t ShortLineScalar(const char* p, char* line, size_t* used) {
  size_t i = 0;
  while (i < 32 && p[i] != '\n') ++i;
  if (i == 32) return 0;
  size_t crs = 0;
  for (size_t j = 0; j < i; ++j) crs += p[j] == '\r';
  if (crs > 1 || (crs == 1 && p[i - 1] != '\r')) return 0;
  const size_t n = i + 1 - crs;
  std::memcpy(line, p, n - 1);
  line[n - 1] = '\n';
  line[n] = '\0';
  *used = i + 1;
  return n;
}

FoldedName Fold(const char* name, size_t len) {
  FoldedName f;
  f.len = len;
  for (size_t i = 0; i < len && i < sizeof f.folded; ++i)
    f.folded[i] = static_cast<char>(AsciiUpper(name[i]));
  return f;
}

size_t FirstDifferenceScalar(const char* l, const FoldedName& name) {
  for (size_t i = 0; i < name.len; ++i)
    if (AsciiUpper(l[i]) != static_cast<unsigned char>(name.folded[i])) return i;
  return name.len;
}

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
}  // namespace platform
}  // namespace profiles
