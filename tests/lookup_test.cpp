// SPDX-License-Identifier: MIT
// GetPrivateProfileString: values, defaults, key lists and every count rule.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "profiles/profiles.h"
#include "test_util.h"

namespace {

// One call and its outcome. The text and the count are kept apart because neither follows from the
// other: a value cut to a buffer of 2 leaves one character and a NUL, yet the count is 2.
struct Case {
  const char* label;
  const char* fixture;  // copied to "p.ini"; null: no profile at all
  const char* app;
  const char* key;  // null: key list
  // May be null, which acts as an empty default: the buffer starts with a NUL and the count is 0.
  const char* def;
  // The size told to the call; the test allocates 16 bytes more than this.
  int16_t size;
  std::string expected;  // the buffer's first bytes
  int16_t result;
};

using namespace std::string_literals;

// The s suffix keeps embedded NULs in the expected bytes; a plain literal would end at the first
// one. For a value or default, a count equal to the size means it was cut: with size 8,
// "0123456789" stores seven characters and a NUL and gives 8, while "0123456" fits and gives 7. A
// key list's count takes in the NUL after each name but not the closing one, so "x\0y\0\0\0z\0\0"
// is nine bytes and counts 8. With size 4, the same bytes "ab\0\0" give 3 when the list ends there
// and 2 when more follows.
const Case kCases[] = {
    {"value, other letter case", "lookup_stops_at_next_header.ini", "a", "Y", "d", 80, "22\0"s, 2},
    {"missing key gives default", "lookup_stops_at_next_header.ini", "A", "w", "abc", 80, "abc\0"s,
     3},
    {"lookup stops at next header", "lookup_stops_at_next_header.ini", "A", "z", "abc", 80,
     "abc\0"s, 3},
    {"value cut to buffer", "lookup_stops_at_next_header.ini", "A", "y", "d", 2, "2\0"s, 2},
    {"value fits buffer of 2", "lookup_stops_at_next_header.ini", "A", "x", "d", 2, "1\0"s, 1},
    {"default cut to buffer", "lookup_stops_at_next_header.ini", "A", "w", "0123456789", 8,
     "0123456\0"s, 8},
    {"default exactly one short", "lookup_stops_at_next_header.ini", "A", "w", "0123456", 8,
     "0123456\0"s, 7},
    {"null default", "lookup_stops_at_next_header.ini", "A", "w", nullptr, 80, "\0\0"s, 0},
    {"missing section", "lookup_stops_at_next_header.ini", "C", "x", "dflt", 80, "dflt\0"s, 4},
    {"missing profile", nullptr, "A", "x", "dflt", 80, "dflt\0"s, 4},
    {"key list runs past the section", "lookup_stops_at_next_header.ini", "A", nullptr, "d", 80,
     "x\0y\0\0\0z\0\0"s, 8},
    {"key list of missing section", "lookup_stops_at_next_header.ini", "C", nullptr, "d", 80,
     "\0\0"s, 0},
    {"key list of missing profile", nullptr, "A", nullptr, "d", 80, "\0\0"s, 0},
    // 'a' and 'z' fold as the letters between: in headers, short and long,
    // and in keys, on the raw bytes and in pieces.
    {"z and Z are one letter", "letter_case_at_both_ends_of_the_alphabet.ini", "zONE", "ZKEY", "d",
     80, "z1\0"s, 2},
    {"A and a are one letter", "letter_case_at_both_ends_of_the_alphabet.ini", "ZONE", "AKEY", "d",
     80, "a1\0"s, 2},
    {"section a as A, key Z as z", "letter_case_at_both_ends_of_the_alphabet.ini", "A", "z", "d",
     80, "z2\0"s, 2},
    {"key A as a", "letter_case_at_both_ends_of_the_alphabet.ini", "A", "a", "d", 80, "a2\0"s, 2},
    {"long header ending in Z as z", "letter_case_at_both_ends_of_the_alphabet.ini",
     "an entirely long section z", "K", "d", 80, "long\0"s, 4},
    {"key list of section a as A", "letter_case_at_both_ends_of_the_alphabet.ini", "A", nullptr,
     "d", 80, "Z\0A\0\0k\0\0"s, 7},
    {"first section counts", "first_of_duplicate_sections_wins.ini", "S", "k", "d", 80, "first\0"s,
     5},
    {"later section never looked at", "first_of_duplicate_sections_wins.ini", "S", "j", "d", 80,
     "d\0"s, 1},
    {"key before any header", "first_of_duplicate_sections_wins.ini", "S", "orphan", "d", 80,
     "d\0"s, 1},
    {"key list over duplicate sections", "first_of_duplicate_sections_wins.ini", "s", nullptr,
     nullptr, 80, "k\0k\0\0k\0j\0\0"s, 9},
    {"key list fills buffer at end", "key_list_fills_buffer_at_end.ini", "S", nullptr, nullptr, 4,
     "ab\0\0"s, 3},
    {"key list fills buffer, more follows", "key_list_fills_buffer_more_follows.ini", "S", nullptr,
     nullptr, 4, "ab\0\0"s, 2},
    {"buffer too small for any entry", "lookup_stops_at_next_header.ini", "A", nullptr, nullptr, 2,
     "\0\0"s, 0},
    {"key names in comments and headers", "keys_with_blanks_and_brackets.ini", "L", nullptr,
     nullptr, 80, "; a\0key \0key\0[B\0n\0\0"s, 18},
    {"blank before '=' is part of the name", "keys_with_blanks_and_brackets.ini", "L", "key", "d",
     80, " lead\0"s, 5},
    {"named with its blank", "keys_with_blanks_and_brackets.ini", "L", "key ", "d", 80, "spaced\0"s,
     6},
    {"CR dropped inside a value", "cr_nul_and_ctrl_z_in_values.ini", "D", "x", "d", 80, "12\0"s, 2},
    {"NUL ends a value", "cr_nul_and_ctrl_z_in_values.ini", "D", "n", "d", 80, "ab\0"s, 2},
    {"empty value gives default", "cr_nul_and_ctrl_z_in_values.ini", "D", "e", "dflt", 80,
     "dflt\0"s, 4},
    {"Ctrl-Z ends the data", "cr_nul_and_ctrl_z_in_values.ini", "D", "last", "d", 80, "5\0"s, 1},
    {"nothing after Ctrl-Z", "cr_nul_and_ctrl_z_in_values.ini", "D", "hidden", "d", 80, "d\0"s, 1},
    {"key list with a CR-only line", "cr_nul_and_ctrl_z_in_values.ini", "D", nullptr, nullptr, 80,
     "x\0\0n\0e\0last\0\0"s, 12},
    {"last line without line end", "last_line_without_line_end.ini", "A", "y", "d", 80, "7\0"s, 1},
    {"second piece of a long line is a line", "long_header_hides_key_in_second_piece.ini", "sect",
     "k", "d", 80, "hidden\0"s, 6},
    {"long value cut at first piece", "long_header_hides_key_in_second_piece.ini", "Sect", "long",
     "d", 1000, std::string(250, 'v') + "\0"s, 250},
    {"long value cut by buffer", "long_header_hides_key_in_second_piece.ini", "Sect", "long", "d",
     100, std::string(99, 'v') + "\0"s, 100},
};

TEST(Lookup, FollowsTheCountRules) {
  for (const Case& c : kCases) {
    // Made anew for each row, so a row without a fixture cannot find the p.ini of the row before
    // it.
    testutil::ScratchDir dir;
    if (c.fixture != nullptr) testutil::WriteFile("p.ini", testutil::Fixture(c.fixture));
    // Guard bytes past the stated size catch any write beyond it.
    std::string buf(static_cast<size_t>(c.size) + 16, '\xAA');
    int16_t got = GetPrivateProfileString(c.app, c.key, c.def, &buf[0], c.size, "p.ini");
    EXPECT_EQ(got, c.result) << c.label;
    // Compares by length, not as C strings, so the NULs between key names and the terminators
    // count too. Bytes between the expected ones and the stated size are left open.
    EXPECT_EQ(testutil::Show(buf.substr(0, c.expected.size())), testutil::Show(c.expected))
        << c.label;
    // For size 2 the buffer has 18 bytes, and bytes 2 to 17 must still hold the fill.
    EXPECT_EQ(buf.substr(static_cast<size_t>(c.size)), std::string(16, '\xAA')) << c.label;
  }
}

// The default and the output share storage here. Storing a terminator at the start before the
// default is read would turn the offset 0 rows that expect it into an empty string.
TEST(Lookup, DefaultMayLieInTheBuffer) {
  // The idiom of a buffer pre-filled with its own default: the default
  // comes back as any other would, also where the lookup wrote first.
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[A]\r\nempty=\r\nx=1\r\n");
  // Hides the outer Case inside this test. Plain C strings are enough, as no expected text holds a
  // NUL.
  struct Case {
    const char* label;
    const char* key;
    const char* fill;
    size_t offset;  // of the default in the buffer
    int16_t size;
    const char* expected;
    int16_t result;
  };
  // In the row with offset 4, the default occupies bytes 4 to 11 and must end up in bytes 0 to 7,
  // so source and target overlap. With size 5, "fallback" is cut to "fall" and a NUL, and the
  // count is 5.
  const Case cases[] = {
      {"empty value", "empty", "fallback", 0, 16, "fallback", 8},
      {"missing key", "nope", "fallback", 0, 16, "fallback", 8},
      {"cut to the buffer", "empty", "fallback", 0, 5, "fall", 5},
      {"default further in", "empty", "xxxxfallback", 4, 16, "fallback", 8},
      {"a value found wins", "x", "fallback", 0, 16, "1", 1},
  };
  for (const Case& c : cases) {
    char buf[32] = {};
    // The longest fill takes 13 bytes with its NUL, and the largest size passed is 16, so 32 bytes
    // hold either.
    std::strcpy(buf, c.fill);
    EXPECT_EQ(GetPrivateProfileString("A", c.key, buf + c.offset, buf, c.size, "p.ini"), c.result)
        << c.label;
    EXPECT_STREQ(buf, c.expected) << c.label;
  }
}

TEST(Lookup, TinyOrMissingBuffersAreNeverOverrun) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", testutil::Fixture("lookup_stops_at_next_header.ini"));
  // A nonzero fill, so that even a stray terminator shows.
  char buf[4] = {'\x55', '\x55', '\x55', '\x55'};
  // Size 1 has room for the terminator alone: the value is dropped and the count is 0.
  EXPECT_EQ(GetPrivateProfileString("A", "x", "d", buf, 1, "p.ini"), 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '\x55');
  // With size 0 not even a terminator may be stored, so the byte at the pointer keeps its fill.
  EXPECT_EQ(GetPrivateProfileString("A", nullptr, "d", buf + 2, 0, "p.ini"), 0);
  EXPECT_EQ(buf[2], '\x55');
  // A null buffer gives 0 whatever the stated size, not the length of the default.
  EXPECT_EQ(GetPrivateProfileString("A", "x", "d", nullptr, 80, "p.ini"), 0);
  char out[8];
  // A null section name or, in the next call, a null file name still delivers the default and its
  // length.
  EXPECT_EQ(GetPrivateProfileString(nullptr, "x", "dd", out, 8, "p.ini"), 2);
  EXPECT_EQ(GetPrivateProfileString("A", "x", "dd", out, 8, nullptr), 2);
  EXPECT_STREQ(out, "dd");
}

TEST(Lookup, OnlyRegularFilesAreProfiles) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("dir.ini", 0755), 0);
  // The FIFO holds a profile's text, which must stay there unread.
  const std::string text = "[A]\r\nx=1\r\n";
  // The text would answer x with 1, so a lookup that read it would not return the default.
  testutil::FifoHolding fifo("fifo.ini", text);
  char out[16];
  // Reading /dev/zero to its end would never finish, so a lookup that tried would hang here.
  for (const char* name : {"dir.ini", "fifo.ini", "/dev/zero", "/dev/null"}) {
    EXPECT_EQ(GetPrivateProfileString("A", "x", "dflt", out, 16, name), 4) << name;
    EXPECT_STREQ(out, "dflt") << name;
    EXPECT_EQ(GetPrivateProfileInt("A", "x", 7, name), 7) << name;
  }
  // The defaults alone would not show that bytes had been taken from the FIFO and thrown away.
  EXPECT_EQ(fifo.Unread(), text);
}

TEST(Lookup, FindsProfileInPathDirectory) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("b", 0755), 0);
  testutil::WriteFile("b/p.ini", testutil::Fixture("lookup_stops_at_next_header.ini"));
  // The profile is only in the second directory, so the search has to go on after the first one
  // fails.
  testutil::ScopedEnv path("PATH", (dir / "a" + ":" + dir / "b").c_str());
  char out[16];
  EXPECT_EQ(GetPrivateProfileString("B", "z", "d", out, 16, "p.ini"), 1);
  EXPECT_STREQ(out, "3");
}

// The two values differ in length, so an answer kept from the first call would show in the count
// as well as in the text.
TEST(Lookup, SeesEachCallsCurrentContent) {
  testutil::ScratchDir dir;
  char out[16];
  testutil::WriteFile("p.ini", "[A]\r\nx=1\r\n");
  EXPECT_EQ(GetPrivateProfileString("A", "x", "d", out, 16, "p.ini"), 1);
  testutil::WriteFile("p.ini", "[A]\r\nx=22\r\n");
  EXPECT_EQ(GetPrivateProfileString("A", "x", "d", out, 16, "p.ini"), 2);
  EXPECT_STREQ(out, "22");
}

}  // namespace
