// SPDX-License-Identifier: MIT
// Out of memory: every allocation a call makes fails in turn. An update
// gives 0 with ENOMEM, its profile unchanged and nothing left behind; a
// lookup, of a string or an integer, gives the default (or the empty
// result) with ENOMEM.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "profiles/profiles.h"
#include "test_util.h"

namespace {

// The allocation to fail (1-based, counted from Arm), or 0 for none.
long g_fail_at = 0;
long g_count = 0;

void Arm(long fail_at) {
  g_count = 0;
  g_fail_at = fail_at;
}

}  // namespace

// The library allocates with malloc, realloc and calloc. This binary is
// linked with --wrap for each, so that every reference to them from its own
// objects and the static library's comes here; the C++ runtime and the C
// library's own calls are untouched. Outside Arm(k) nothing fails.
extern "C" {
void* __real_malloc(size_t n);
void* __real_realloc(void* p, size_t n);
void* __real_calloc(size_t count, size_t n);

static bool Fails() {
  if (g_fail_at == 0 || ++g_count != g_fail_at) return false;
  errno = ENOMEM;
  return true;
}
void* __wrap_malloc(size_t n) { return Fails() ? nullptr : __real_malloc(n); }
void* __wrap_realloc(void* p, size_t n) { return Fails() ? nullptr : __real_realloc(p, n); }
void* __wrap_calloc(size_t count, size_t n) { return Fails() ? nullptr : __real_calloc(count, n); }
}

namespace {

// How many allocations `call` makes when none fails.
template <typename Call>
long Allocations(Call call) {
  Arm(-1);  // counts, never fails
  call();
  const long made = g_count;
  Arm(0);
  return made;
}

// A profile big enough for the reader's heap block and the writer's.
std::string Big() {
  std::string s = "[A]\r\nx=1\r\n";
  while (s.size() < 100000) s += "[S" + std::to_string(s.size()) + "]\r\nk=v\r\n";
  return s + "[Z]\r\nlast=9\r\n";
}

TEST(OutOfMemory, UpdateGivesZeroAndLeavesNothing) {
  testutil::ScratchDir dir;
  const std::string before = Big();
  struct Op {
    const char* label;
    const char* app;
    const char* key;
    const char* value;
    const char* file;
    // Reads the big profile, so its reader and writer take memory. A create
    // reads nothing, and with paths in bounded buffers may take none.
    bool reads;
  };
  const Op ops[] = {{"set", "Z", "last", "10", "p.ini", true},
                    {"delete", "A", nullptr, nullptr, "p.ini", true},
                    {"create", "N", "k", "v", "new.ini", false}};
  for (const Op& op : ops) {
    testutil::WriteFile("p.ini", before);
    const long n =
        Allocations([&] { WritePrivateProfileString(op.app, op.key, op.value, op.file); });
    if (op.reads) {
      ASSERT_GT(n, 0) << op.label;
    }
    for (long k = 1; k <= n; ++k) {
      testutil::WriteFile("p.ini", before);
      unlink("new.ini");
      Arm(k);
      errno = 0;
      const BOOL r = WritePrivateProfileString(op.app, op.key, op.value, op.file);
      const int err = errno;
      Arm(0);
      EXPECT_EQ(r, 0) << op.label << ", allocation " << k;
      EXPECT_EQ(err, ENOMEM) << op.label << ", allocation " << k;
      EXPECT_EQ(testutil::ReadFile("p.ini"), before) << op.label << ", allocation " << k;
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << op.label << ", allocation " << k;
    }
  }
}

TEST(OutOfMemory, LookupGivesTheDefault) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", Big());
  char out[16];
  const long n =
      Allocations([&] { GetPrivateProfileString("Z", "last", "dflt", out, sizeof out, "p.ini"); });
  ASSERT_GT(n, 0);
  for (long k = 1; k <= n; ++k) {
    std::strcpy(out, "junk");
    Arm(k);
    errno = 0;
    const int16_t r = GetPrivateProfileString("Z", "last", "dflt", out, sizeof out, "p.ini");
    const int err = errno;
    Arm(0);
    EXPECT_EQ(r, 4) << "allocation " << k;
    EXPECT_STREQ(out, "dflt") << "allocation " << k;
    EXPECT_EQ(err, ENOMEM) << "allocation " << k;
  }
  // Nothing failed: the value itself.
  EXPECT_EQ(GetPrivateProfileString("Z", "last", "dflt", out, sizeof out, "p.ini"), 1);
}

TEST(OutOfMemory, DefaultInTheBufferGivesTheEmptyResult) {
  // A default that lies in the buffer is copied aside before the lookup,
  // the first allocation of the call. Without that copy the buffer may not
  // be read as the default, so the empty result comes back.
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", Big());
  const char kDefault[] = "a default too long to sit inside a string";
  char out[64];
  const long n = Allocations([&] {
    std::strcpy(out, kDefault);
    GetPrivateProfileString("Z", "absent", out, out, sizeof out, "p.ini");
  });
  ASSERT_GT(n, 0);
  for (long k = 1; k <= n; ++k) {
    std::strcpy(out, kDefault);
    Arm(k);
    errno = 0;
    const int16_t r = GetPrivateProfileString("Z", "absent", out, out, sizeof out, "p.ini");
    const int err = errno;
    Arm(0);
    EXPECT_EQ(err, ENOMEM) << "allocation " << k;
    if (k == 1) {
      EXPECT_EQ(r, 0);
      EXPECT_STREQ(out, "");
    } else {
      EXPECT_EQ(r, static_cast<int16_t>(std::strlen(kDefault))) << "allocation " << k;
      EXPECT_STREQ(out, kDefault) << "allocation " << k;
    }
  }
}

// The integer lookup's own allocations fail, each in turn: its lookup gives
// up with ENOMEM, and the default is the one right value.
TEST(OutOfMemory, IntegerLookupGivesTheDefault) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", Big());
  const long n = Allocations([&] { GetPrivateProfileInt("Z", "last", 7, "p.ini"); });
  ASSERT_GT(n, 0);
  for (long k = 1; k <= n; ++k) {
    Arm(k);
    errno = 0;
    const WORD v = GetPrivateProfileInt("Z", "last", 7, "p.ini");
    const int err = errno;
    Arm(0);
    EXPECT_EQ(v, 7) << "allocation " << k;
    EXPECT_EQ(err, ENOMEM) << "allocation " << k;
  }
  // Nothing failed: the value itself.
  EXPECT_EQ(GetPrivateProfileInt("Z", "last", 7, "p.ini"), 9);
}

int CollectName(void* ctx, const char* name) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  return 0;
}
int CollectEntry(void* ctx, const char* key, const char* value) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(key) + "=" + value);
  return 0;
}
int CollectFinding(void* ctx, unsigned long line, const char* finding) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::to_string(line) + finding);
  return 0;
}

// The walks' allocations fail, each in turn (the reader's block, the names
// seen as their table grows, in a profile of thousands of sections and a
// section of hundreds of keys): 0 with ENOMEM, and what was handed out
// before is the start of the whole walk, never a wrong or doubled name.
TEST(OutOfMemory, WalksGiveZeroAfterAStartOfTheWalk) {
  testutil::ScratchDir dir;
  std::string raw = Big() + "[many]\r\n";
  for (int i = 0; i < 400; ++i) raw += "key" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  raw += "[s100]\r\n[MANY]\r\nkey1=again\r\n";
  testutil::WriteFile("p.ini", raw);
  using Walk = int (*)(std::vector<std::string>*);
  const struct {
    const char* label;
    Walk walk;
  } walks[] = {
      {"sections",
       [](std::vector<std::string>* got) { return profiles_sections("p.ini", CollectName, got); }},
      {"entries",
       [](std::vector<std::string>* got) {
         return profiles_entries("p.ini", "many", CollectEntry, got);
       }},
      {"check",
       [](std::vector<std::string>* got) { return profiles_check("p.ini", CollectFinding, got); }},
  };
  for (const auto& w : walks) {
    std::vector<std::string> want;
    const long n = Allocations([&] { ASSERT_EQ(w.walk(&want), 1) << w.label; });
    ASSERT_GT(n, 0) << w.label;
    ASSERT_FALSE(want.empty()) << w.label;
    for (long k = 1; k <= n; ++k) {
      std::vector<std::string> got;
      Arm(k);
      errno = 0;
      const int r = w.walk(&got);
      const int err = errno;
      Arm(0);
      EXPECT_EQ(r, 0) << w.label << ", allocation " << k;
      EXPECT_EQ(err, ENOMEM) << w.label << ", allocation " << k;
      ASSERT_LE(got.size(), want.size()) << w.label << ", allocation " << k;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
          << w.label << ", allocation " << k;
    }
  }
}

}  // namespace
