// SPDX-License-Identifier: MIT
// The library's lookups against the plain model, on generated profiles full
// of the cases that matter: duplicate sections, long lines, CR, NUL, Ctrl-Z.

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "generated_profile.h"
#include "model_lookup.h"
#include "profiles/profiles.h"
#include "testing/reference_update.h"
#include "test_util.h"

namespace {

std::string Name(std::mt19937& rng) { return testutil::GeneratedName(rng); }

std::string Profile(std::mt19937& rng, size_t lines) {
  return testutil::GeneratedProfile(rng, lines);
}

TEST(Reference, LookupsAgreeOnGeneratedProfiles) {
  std::mt19937 rng(7);
  testutil::ScratchDir dir;
  for (int round = 0; round < 150; ++round) {
    // Now and then a profile big enough to cross many read blocks.
    const std::string raw = Profile(rng, round % 15 == 0 ? 8000 : 1 + rng() % 40);
    testutil::WriteFile("p.ini", raw);
    for (int q = 0; q < 40; ++q) {
      const std::string app = Name(rng), key = Name(rng), def = Name(rng);
      const bool list = rng() % 4 == 0;
      const bool no_default = rng() % 4 == 0;
      const int16_t size = static_cast<int16_t>(2 + rng() % (rng() % 2 ? 8 : 300));
      ASSERT_TRUE(testutil::LookupMatchesModel(raw, app.c_str(), list ? nullptr : key.c_str(),
                                               no_default ? nullptr : def.c_str(), size))
          << "round " << round << " [" << app << "] " << key << " size " << size;
    }
  }
}

// Updates of the same generated profiles: one with a NUL byte in its data
// is refused and stays as it was; any other keeps its byte order mark first
// and the bytes from its first Ctrl-Z last, and changes what lookups find
// only in the changed section and key.
TEST(Reference, UpdatesKeepMarkAndTailAndRefuseNul) {
  std::mt19937 rng(11);
  testutil::ScratchDir dir;
  int refused = 0, tails = 0, marks = 0;
  for (int round = 0; round < 300; ++round) {
    std::string raw = Profile(rng, 1 + rng() % 30);
    if (rng() % 4 == 0) raw.insert(rng() % (raw.size() + 1), "\x1a[T]\r\nafter=1\r\n");
    testutil::WriteFile("p.ini", raw);
    std::string app = Name(rng), key = Name(rng);
    // Names whose written line would be something else are another test's.
    if (app.find_first_of("]\r\n\x1a") != std::string::npos) app = "a";
    if (key.find_first_of("=\r\n\x1a") != std::string::npos || key[0] == '[' || key[0] == ';')
      key = "key";
    // A key delete, or a set of a plain value.
    const bool del = rng() % 3 == 0;
    errno = 0;
    const BOOL r =
        WritePrivateProfileString(app.c_str(), key.c_str(), del ? nullptr : "v1", "p.ini");
    const std::string after = testutil::ReadFile("p.ini");
    const std::string where = "round " + std::to_string(round) + " [" + testutil::Show(app) + "] " +
                              testutil::Show(key) + " in " + testutil::Show(raw);
    if (reference::HoldsNulInData(raw)) {
      ++refused;
      EXPECT_EQ(r, 0) << where;
      EXPECT_EQ(errno, EILSEQ) << where;
      EXPECT_TRUE(after == raw) << where;
      continue;
    }
    if (r == 0) {
      EXPECT_TRUE(del) << where;
      EXPECT_EQ(errno, ENOENT) << where;
      EXPECT_TRUE(after == raw) << where;
      continue;
    }
    tails += !reference::TailOf(raw).empty();
    marks += !reference::MarkOf(raw).empty();
    EXPECT_EQ(reference::MarkOf(after), reference::MarkOf(raw)) << where;
    const std::string tail = reference::TailOf(raw);
    EXPECT_TRUE(after.size() >= tail.size() &&
                after.compare(after.size() - tail.size(), tail.size(), tail) == 0)
        << where << "\nafter: " << testutil::Show(after);
    EXPECT_EQ(reference::TailOf(after), tail) << where;
    EXPECT_EQ(reference::LookupsOutsideTheChangeDiffer(raw, after, app.c_str(), key.c_str()), "")
        << where << "\nafter: " << testutil::Show(after);
  }
  // The generator gives each kind its share.
  EXPECT_GT(refused, 0);
  EXPECT_GT(tails, 0);
  EXPECT_GT(marks, 0);
}

// One line too long for a piece among many short ones, at every offset and
// length around the piece size: its second piece is a header, which only a
// reader that notices the long line finds. A lookup reads the first 4 KiB
// into a small buffer and the rest in 64 KiB blocks: the line sits inside a
// block and across each kind of border.
TEST(Reference, LoneLongLineAmongShortOnesIsReadPieceByPiece) {
  testutil::ScratchDir dir;
  constexpr size_t kFirst = 4096, kBlock = 65536;
  for (const size_t at : {size_t{3000}, kFirst - 300, size_t{20000}, kFirst + kBlock - 300}) {
    for (size_t shift = 0; shift < 128; ++shift) {
      for (const size_t len : {253, 254, 255, 256, 300}) {
        std::string raw;
        while (raw.size() < at + shift) raw += "k=1\r\n";
        raw.resize(at + shift - 2);
        raw += "\r\n" + std::string(len, 'x') + "[t]\r\nk=found\r\n";
        while (raw.size() < kFirst + kBlock + 1000) raw += "k=2\r\n";
        testutil::WriteFile("p.ini", raw);
        for (const char* key : {"k", static_cast<const char*>(nullptr)}) {
          ASSERT_TRUE(testutil::LookupMatchesModel(raw, "t", key, "d", 64))
              << "at " << at + shift << " length " << len;
        }
      }
    }
  }
}

// The section search takes the '[' bytes a block holds from a list of fixed
// size, and searches for the rest itself: a header after more of them than
// fit, in a small file and in a large one (past its first 4 KiB, in a full
// block), inside values and as lines.
TEST(Reference, HeaderAfterManyBracketsInOneBlockIsFound) {
  testutil::ScratchDir dir;
  for (const size_t brackets :
       {size_t{900}, size_t{1000}, size_t{1030}, size_t{1200}, size_t{3000}}) {
    for (const bool large : {false, true}) {
      for (const char* filler :
           {"k=[[[[[[[[[[[[[[[[[[[[[[[[[[[[\r\n", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\r\n"}) {
        std::string raw;
        if (large)
          while (raw.size() < 5000) raw += "x=0\r\n";
        for (size_t n = 0; n < brackets; n += 28) raw += filler;
        raw += "[t]\r\nk=found\r\n";
        if (large) raw += std::string(5000, ';') + "\r\n" + std::string(70000, 'k') + "\r\n";
        testutil::WriteFile("p.ini", raw);
        for (const char* key : {"k", static_cast<const char*>(nullptr)}) {
          ASSERT_TRUE(testutil::LookupMatchesModel(raw, "t", key, "d", 64))
              << brackets << " brackets, " << raw.size() << " bytes";
        }
      }
    }
  }
}

// Key lists, whose usual line is judged from the bytes at its start: every
// line shape (named, bare, blank; a CR or a NUL in the name; a lone CR before
// the end; LF alone) at every length up to past two 64-byte blocks, one shape
// per profile so that each meets the others before and after it.
TEST(Reference, KeyListsAgreeForEveryLineShapeAndLength) {
  testutil::ScratchDir dir;
  using namespace std::string_literals;  // the shapes hold NULs
  const std::string shapes[] = {"="s,     ""s,   "\r"s,    "a\rb="s, "a\0b="s, "\r="s,
                                "x\r\r"s, "\0"s, "=\r\0"s, "[s]"s,   "a=b\rc"s};
  std::mt19937 rng(11);
  for (size_t len = 0; len < 140; ++len) {
    for (const std::string& shape : shapes) {
      std::string raw = "[s]\r\n";
      for (int i = 0; i < 12; ++i) {
        // The shape somewhere in a line of `len` bytes, the rest plain text.
        std::string line(len, 'k');
        const size_t at = shape.size() <= len ? rng() % (len - shape.size() + 1) : 0;
        line.replace(at, std::min(shape.size(), len), shape.substr(0, std::min(shape.size(), len)));
        raw += line + (rng() % 4 == 0 ? "\n" : "\r\n");
        raw += "k" + std::to_string(rng() % 1000) + "=v\r\n";  // a usual line between
      }
      testutil::WriteFile("p.ini", raw);
      for (const int16_t size : {int16_t{20}, int16_t{4000}}) {
        ASSERT_TRUE(testutil::LookupMatchesModel(raw, "s", nullptr, "d", size))
            << "length " << len << " shape " << testutil::Show(shape);
      }
    }
  }
}

}  // namespace
