// SPDX-License-Identifier: MIT
// Every vector kernel set this build holds, held against the scalar twins on
// the same bytes: random blocks, every alignment, lengths around the 16,
// 32, 64 and 128-byte borders, the bytes that matter ('[', Ctrl-Z and its
// neighbours in the scan's compare, CR, LF, NUL, '=') at every position,
// and lines around the 255-byte piece border. Any difference fails. A set
// the build holds but this CPU cannot run is reported as skipped, naming it.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/kernels/kernels.h"
#include "test_util.h"

namespace {

namespace k = profiles::text::kernels;

// The comparisons exist only where the build holds a vector set: a build with
// the scalar set alone (PROFILES_SIMD off, or a machine the vector kernels
// are not written for) has nothing to compare the scalar twins with, and a
// case there could only pass having compared nothing or be skipped, and CI
// runs those builds and must neither skip nor pass idly.
#if PROFILES_HAVE_AVX2_KERNELS

// The vector sets this build holds, by the name the library gives each, and
// what the CPU needs to run it.
struct VectorSet {
  const char* name;
  const char* needs;
};
const VectorSet kBuilt[] = {{"sse2", "SSE2"}, {"avx2+sse2", "AVX2 and BMI"}};

class VectorKernels : public ::testing::TestWithParam<VectorSet> {
 protected:
  void SetUp() override {
    const k::Kernels* sets[8];
    const size_t n = k::Available(sets, 8);
    for (size_t i = 1; i < n; ++i)  // sets[0] is the scalar one
      if (std::strcmp(sets[i]->name, GetParam().name) == 0) set_ = sets[i];
    if (set_ == nullptr)
      GTEST_SKIP() << "this CPU lacks " << GetParam().needs << ", so the " << GetParam().name
                   << " kernels cannot run here";
  }
  const k::Kernels* set_ = nullptr;
};

// Bytes with a bias towards those the kernels look for.
class Bytes {
 public:
  explicit Bytes(uint32_t seed) : rng_(seed) {}
  char One() {
    static const char kSpecial[] = {'[', '\x1a', '\x1b', 'Z', '\r', '\n', '=', '\0', ']', 'a', 'A'};
    if (rng_() % 4 == 0) return kSpecial[rng_() % sizeof kSpecial];
    return static_cast<char>(rng_() % 2 == 0 ? 'a' + rng_() % 26 : rng_() % 256);
  }
  std::string Text(size_t n) {
    std::string s(n, 'x');
    for (char& c : s) c = One();
    return s;
  }
  // Lines of the shapes the key list meets, some near the piece border.
  std::string Lines(size_t n) {
    std::string s;
    while (s.size() < n) {
      const size_t len = rng_() % 5 == 0 ? 250 + rng_() % 10 : rng_() % 40;
      std::string line(len, 'k');
      for (char& c : line)
        if (rng_() % 8 == 0) c = One();
      if (rng_() % 2 == 0 && len > 2) line[rng_() % (len / 2 + 1)] = '=';
      s += line + (rng_() % 3 == 0 ? "\r\n" : "\n");
    }
    return s.substr(0, n);
  }
  uint32_t Below(uint32_t n) { return rng_() % n; }

 private:
  std::mt19937 rng_;
};

// A copy of `data` at `align` bytes past a 64-byte border, with `slack`
// readable bytes after it.
struct Placed {
  Placed(const std::string& data, size_t align, size_t slack = 64)
      : buf(data.size() + align + slack + 64, '\x55') {
    char* base = &buf[0];
    const size_t pad = (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
    p = base + pad + align;
    std::memcpy(p, data.data(), data.size());
  }
  std::string buf;
  char* p;
};

TEST_P(VectorKernels, ScanChunksMatchesTheScalarScan) {
  Bytes bytes(1);
  const k::Kernels* const set = set_;
  for (size_t len : {0, 1, 127, 128, 129, 255, 256, 257, 383, 384, 511, 1000, 4096, 65536}) {
    for (size_t cap : {128, 200, 1024}) {
      for (int round = 0; round < 6; ++round) {
        std::string data = bytes.Text(len);
        // Mostly no Ctrl-Z, so the scans go far; sometimes one late.
        for (char& c : data)
          if (c == '\x1a' && bytes.Below(8) != 0) c = '\x1b';
        const Placed placed(data, bytes.Below(64));
        std::vector<uint16_t> a(cap + 200), b(cap + 200);
        k::BlockScan sa{a.data(), cap}, sb{b.data(), cap};
        const size_t ra = k::Scalar().scan_chunks(placed.p, len, &sa);
        const size_t rb = set->scan_chunks(placed.p, len, &sb);
        const std::string where = std::string(set->name) + ", " + std::to_string(len) +
                                  " bytes, cap " + std::to_string(cap);
        ASSERT_EQ(ra, rb) << where;
        ASSERT_EQ(sa.covered, sb.covered) << where;
        ASSERT_EQ(sa.nheads, sb.nheads) << where;
        for (size_t i = 0; i < sa.nheads; ++i) ASSERT_EQ(a[i], b[i]) << where << ", head " << i;
      }
    }
  }
  // A lone Ctrl-Z, or '[', at each position of the first chunks.
  for (char special : {'\x1a', '[', '\x1b', 'Z'}) {
    for (size_t at = 0; at < 3 * k::kChunk; ++at) {
      std::string data(4 * k::kChunk, 'q');
      data[at] = special;
      std::vector<uint16_t> a(1024), b(1024);
      k::BlockScan sa{a.data(), 1024}, sb{b.data(), 1024};
      k::Scalar().scan_chunks(data.data(), data.size(), &sa);
      set->scan_chunks(data.data(), data.size(), &sb);
      ASSERT_EQ(sa.covered, sb.covered) << set->name << ", byte " << int(special) << " at " << at;
      ASSERT_EQ(sa.nheads, sb.nheads) << set->name << ", byte " << int(special) << " at " << at;
    }
  }
}

TEST_P(VectorKernels, ListLinesMatchesTheScalarList) {
  Bytes bytes(2);
  const k::Kernels* const set = set_;
  for (int round = 0; round < 3000; ++round) {
    const size_t avail = bytes.Below(4) == 0 ? bytes.Below(70) : bytes.Below(1200);
    const std::string raw = bytes.Lines(avail);
    const Placed placed(raw, bytes.Below(64));
    const int limit = bytes.Below(3) == 0 ? static_cast<int>(bytes.Below(40)) : 2000;
    std::string oa(2100, '\x77'), ob(2100, '\x77');
    k::KeyList la{&oa[0], limit}, lb{&ob[0], limit};
    const size_t ua = k::Scalar().list_lines(placed.p, raw.size(), &la);
    const size_t ub = set->list_lines(placed.p, raw.size(), &lb);
    const std::string where = std::string(set->name) + ", round " + std::to_string(round) + ": " +
                              testutil::Show(raw.substr(0, 120));
    ASSERT_EQ(ua, ub) << where;
    ASSERT_EQ(la.n, lb.n) << where;
    ASSERT_EQ(la.full, lb.full) << where;
    ASSERT_EQ(oa.substr(0, static_cast<size_t>(la.n)), ob.substr(0, static_cast<size_t>(lb.n)))
        << where;
  }
}

TEST_P(VectorKernels, ShortLineMatchesTheScalarLook) {
  Bytes bytes(3);
  const k::Kernels* const set = set_;
  // The newline, and a CR, at every position of the 32-byte look and past it.
  for (size_t nl = 0; nl < 40; ++nl) {
    for (size_t cr = 0; cr < 41; ++cr) {
      std::string data(48, 'v');
      data[nl] = '\n';
      if (cr < 40 && cr != nl) data[cr] = '\r';
      for (size_t align = 0; align < 64; align += 7) {
        const Placed placed(data, align);
        char la[64], lb[64];
        size_t ua = 0, ub = 0;
        const size_t na = k::Scalar().short_line(placed.p, la, &ua);
        const size_t nb = set->short_line(placed.p, lb, &ub);
        const std::string where = std::string(set->name) + ", LF at " + std::to_string(nl) +
                                  ", CR at " + std::to_string(cr);
        ASSERT_EQ(na, nb) << where;
        if (na == 0) continue;
        ASSERT_EQ(ua, ub) << where;
        ASSERT_EQ(std::string(la, na + 1), std::string(lb, nb + 1)) << where;
      }
    }
  }
  for (int round = 0; round < 20000; ++round) {
    const std::string data = bytes.Text(40);
    char la[64], lb[64];
    size_t ua = 0, ub = 0;
    const size_t na = k::Scalar().short_line(data.data(), la, &ua);
    const size_t nb = set->short_line(data.data(), lb, &ub);
    ASSERT_EQ(na, nb) << set->name << ": " << testutil::Show(data);
    if (na != 0) {
      ASSERT_EQ(ua, ub) << set->name << ": " << testutil::Show(data);
      ASSERT_EQ(std::string(la, na + 1), std::string(lb, nb + 1)) << testutil::Show(data);
    }
  }
}

TEST_P(VectorKernels, HeaderLineMatchesTheScalarLook) {
  Bytes bytes(5);
  const k::Kernels* const set = set_;
  const auto same = [set](const std::string& data, size_t avail, const std::string& where) {
    const Placed placed(data, data.size() % 61);
    const k::HeaderLine a = k::Scalar().header_line(placed.p, avail);
    const k::HeaderLine b = set->header_line(placed.p, avail);
    ASSERT_EQ(a.line, b.line) << set->name << ", " << where << ": " << testutil::Show(data);
    if (a.line != 0) {
      ASSERT_EQ(a.name, b.name) << set->name << ", " << where;
    }
  };
  // The ']' and a byte that ends the name early at every position of the
  // two loads and past them, the newline anywhere after, and as many bytes
  // available as the header needs, or fewer.
  for (size_t close = 1; close < 40; ++close) {
    for (const char early : {'\r', '\n', '\0', 'n'}) {
      for (size_t at = 1; at < 40; at += 3) {
        for (size_t nl = close; nl < 300; nl += nl < 40 ? 1 : 37) {
          std::string data = "[" + std::string(299, 'n');
          data[close] = ']';
          if (at != close) data[at] = early;
          data[nl] = '\n';
          for (const size_t avail : {size_t{300}, nl + 1, nl, size_t{33}, size_t{32}, size_t{31}}) {
            if (avail > data.size()) continue;
            same(data, avail,
                 "] at " + std::to_string(close) + ", LF at " + std::to_string(nl) + ", " +
                     std::to_string(avail) + " bytes");
          }
        }
      }
    }
  }
  for (int round = 0; round < 20000; ++round) {
    const std::string data = "[" + bytes.Text(299);
    same(data, 1 + bytes.Below(300), "random");
  }
}

TEST_P(VectorKernels, FirstDifferenceMatchesTheScalarCompare) {
  Bytes bytes(4);
  const k::Kernels* const set = set_;
  for (size_t len = 0; len < 16; ++len) {
    for (int round = 0; round < 2000; ++round) {
      std::string name = bytes.Text(len);
      for (char& c : name)
        if (c == '\0') c = 'n';  // names are C strings
      std::string line = name + bytes.Text(16);
      // Mostly the same name in another letter case, with one byte off.
      for (char& c : line)
        if (bytes.Below(2) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (len > 0 && bytes.Below(2) == 0)
        line[bytes.Below(static_cast<uint32_t>(len))] = bytes.One();
      const k::FoldedName folded = k::Fold(name.c_str(), len);
      const Placed placed(line, bytes.Below(64));
      ASSERT_EQ(k::Scalar().first_difference(placed.p, folded),
                set->first_difference(placed.p, folded))
          << set->name << ": " << testutil::Show(name) << " in " << testutil::Show(line);
    }
  }
}

// Test names allow letters, digits and '_' only.
std::string SetName(const ::testing::TestParamInfo<VectorSet>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}
INSTANTIATE_TEST_SUITE_P(Built, VectorKernels, ::testing::ValuesIn(kBuilt), SetName);

#endif  // PROFILES_HAVE_AVX2_KERNELS

TEST(Kernels, ScalarSetIsTheOneBuiltWithoutVectors) {
  // Whatever this build holds, the scalar set is there; a build without
  // PROFILES_SIMD runs it.
  const k::Kernels* sets[8];
  const size_t n = k::Available(sets, 8);
  std::printf("kernels: %zu sets on this machine:", n);
  for (size_t i = 0; i < n; ++i) std::printf(" %s", sets[i]->name);
  std::printf(" (active: %s)\n", k::Active().name);
  ASSERT_GE(n, 1u);
  EXPECT_STREQ(sets[0]->name, "scalar");
#if !PROFILES_SIMD
  EXPECT_STREQ(k::Active().name, "scalar");
  EXPECT_EQ(k::Available(sets, 8), 1u);
#endif
}

}  // namespace
