// SPDX-License-Identifier: MIT
// Bad profiles and bad names, through the library and the drivers: each
// gives the result the rules give, or a clear 0, and nothing breaks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "model_lookup.h"
#include "profiles/profiles.h"
#include "test_util.h"
#include "testing/reference_lookup.h"

namespace {

TEST(HostileProfiles, RandomBytesReadAsTheRulesSayAndUpdate) {
  testutil::ScratchDir dir;
  std::mt19937 rng(99);
  for (int round = 0; round < 5; ++round) {
    std::string raw(200000, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    // Every other round has no Ctrl-Z, so that all of it is data.
    if (round % 2 == 0)
      for (char& c : raw) c = c == '\x1a' ? 'z' : c;
    testutil::WriteFile("p.ini", raw);
    for (const char* app : {"A", "", "\x80"}) {
      EXPECT_TRUE(testutil::LookupMatchesModel(raw, app, nullptr, nullptr, 64, "p.ini", 'z'))
          << "round " << round << " [" << testutil::Show(app) << "]";
    }
    // Random bytes hold NULs: no text, which no update rewrites, when one
    // comes before the end of the data.
    if (raw.find('\0') < raw.find('\x1a')) {
      errno = 0;
      EXPECT_EQ(WritePrivateProfileString("Fresh", "k", "v", "p.ini"), 0);
      EXPECT_EQ(errno, EILSEQ);
      EXPECT_TRUE(testutil::ReadFile("p.ini") == raw) << "round " << round;
    }
    // The same bytes without NULs are text, however odd.
    for (char& c : raw) c = c == '\0' ? 'n' : c;
    testutil::WriteFile("p.ini", raw);
    ASSERT_EQ(WritePrivateProfileString("Fresh", "k", "v", "p.ini"), 1);
    char out[8];
    EXPECT_EQ(GetPrivateProfileString("Fresh", "k", "", out, sizeof out, "p.ini"), 1);
    EXPECT_EQ(WritePrivateProfileString("Fresh", nullptr, nullptr, "p.ini"), 1);
  }
}

TEST(HostileProfiles, HundredMegabyteLineIsCarriedThrough) {
  testutil::ScratchDir dir;
  const std::string line(100u << 20, 'x');
  testutil::WriteFile("p.ini", "[A]\r\n" + line + "\r\nk=1\r\n");
  char out[8];
  EXPECT_EQ(GetPrivateProfileString("A", "k", "", out, sizeof out, "p.ini"), 1);
  EXPECT_EQ(WritePrivateProfileString("A", "k", "2", "p.ini"), 1);
  EXPECT_TRUE(testutil::ReadFile("p.ini") == "[A]\r\n" + line + "\r\nk=2\r\n");
}

TEST(HostileProfiles, DegenerateFilesActAsEmpty) {
  struct Case {
    const char* label;
    std::string raw;
  };
  const Case cases[] = {
      {"only CR", std::string(5000, '\r')},
      {"only Ctrl-Z", std::string(5000, '\x1a')},
      {"empty", ""},
      {"only line ends", std::string(5000, '\n')},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", c.raw);
    char out[8];
    EXPECT_EQ(GetPrivateProfileString("A", "x", "d", out, sizeof out, "p.ini"), 1) << c.label;
    EXPECT_EQ(GetPrivateProfileInt("A", "x", 5, "p.ini"), 5) << c.label;
    EXPECT_EQ(WritePrivateProfileString("A", nullptr, nullptr, "p.ini"), 0) << c.label;
    EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "p.ini"), 1) << c.label;
    std::string expected;
    for (char ch : reference::Convert(c.raw)) expected += ch == '\n' ? "\r\n" : std::string(1, ch);
    // The bytes from the first Ctrl-Z on stay after the new lines.
    const size_t z = c.raw.find('\x1a');
    const std::string tail = z == std::string::npos ? "" : c.raw.substr(z);
    EXPECT_EQ(testutil::ReadFile("p.ini"), expected + "[A]\r\nx=1\r\n" + tail) << c.label;
  }
}

TEST(HostileProfiles, DevicesAreNeitherReadNorWritten) {
  char out[8];
  for (const char* name : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
    EXPECT_EQ(GetPrivateProfileString("A", "x", "d", out, sizeof out, name), 1) << name;
    EXPECT_EQ(WritePrivateProfileString("A", "x", "1", name), 0) << name;
  }
}

TEST(HostileNames, HugeNamesFollowThePieceRule) {
  testutil::ScratchDir dir;
  const std::string big(10240, 'n');
  // A header or key line longer than a piece can never match, so each set
  // adds another one: what the rules give, and nothing is lost.
  EXPECT_EQ(WritePrivateProfileString(big.c_str(), "k", "v", "p.ini"), 1);
  EXPECT_EQ(WritePrivateProfileString(big.c_str(), "k", "v", "p.ini"), 1);
  const std::string section = "[" + big + "]\r\nk=v\r\n";
  EXPECT_EQ(testutil::ReadFile("p.ini"), section + section);
  EXPECT_EQ(WritePrivateProfileString("A", big.c_str(), big.c_str(), "p.ini"), 1);
  char out[300];
  EXPECT_EQ(GetPrivateProfileString(big.c_str(), "k", "d", out, sizeof out, "p.ini"), 1);
  EXPECT_EQ(GetPrivateProfileString("A", big.c_str(), "d", out, sizeof out, "p.ini"), 1);
  // The key list sees each 255-byte piece of the long line as a line.
  EXPECT_TRUE(testutil::LookupMatchesModel(testutil::ReadFile("p.ini"), "A", nullptr, nullptr, 300,
                                           "p.ini", 'z'));
}

TEST(HostileNames, EveryByteInNames) {
  testutil::ScratchDir dir;
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // With Ctrl-Z in it nothing is written: it would end the profile's data.
  EXPECT_EQ(WritePrivateProfileString(all.c_str(), all.c_str(), all.c_str(), "p.ini"), 0);
  EXPECT_FALSE(testutil::FileExists("p.ini"));
  std::string no_z = all;
  no_z.erase(no_z.find('\x1a'), 1);
  // Without it the bytes go in as given; the line ends inside make more lines.
  EXPECT_EQ(WritePrivateProfileString(no_z.c_str(), "k", no_z.c_str(), "p.ini"), 1);
  std::string written;
  for (char c : "[" + no_z + "]\nk=" + no_z + "\n")
    written += c == '\n' ? "\r\n" : std::string(1, c);
  EXPECT_EQ(testutil::ReadFile("p.ini"), written);
  // A header cut in two by its own line end never matches the name.
  char out[8];
  EXPECT_EQ(GetPrivateProfileString(no_z.c_str(), "k", "d", out, sizeof out, "p.ini"), 1);
  EXPECT_STREQ(out, "d");
}

// The answers a driver reads from one long line: 80 bytes each, the 81st
// skipped, and the rest up to the line end as the last one.
int Answers(size_t length) { return static_cast<int>(length / 81) + 1; }

TEST(HostileDriverInput, LongAnswerLinesAreCutNotOverrun) {
  testutil::ScratchDir dir;
  for (size_t length : {81u * 4, 81u * 4 + 80, 10000u}) {
    std::remove("test.ini");  // what setprobe wrote last round
    const std::string in = std::string(length, 'q') + "\n";
    const testutil::Ran num = testutil::RunProgram({PROFILES_NUMPROBE}, in);
    ASSERT_EQ(num.status, 0);
    const std::string& out = num.out;
    const int answers = Answers(length);
    // Pairs of answers make lookups; an odd one out waits for a key.
    size_t vals = 0;
    for (size_t p = 0; (p = out.find("val : 12345\n", p)) != std::string::npos; ++p) ++vals;
    EXPECT_EQ(vals, static_cast<size_t>(answers / 2)) << length;
    const testutil::Ran setprobe = testutil::RunProgram({PROFILES_SETPROBE}, in);
    ASSERT_EQ(setprobe.status, 0);
    const std::string& set = setprobe.out;
    size_t nos = 0;
    for (size_t p = 0; (p = set.find("no : 1\n", p)) != std::string::npos; ++p) ++nos;
    EXPECT_EQ(nos, static_cast<size_t>(answers / 3)) << length;
  }
}

}  // namespace
