// SPDX-License-Identifier: MIT
// Randomized updates held to the model: on generated profiles full of long
// lines whose later pieces begin with '[', ';', '=', NUL or CR, random sets
// and deletes change what lookups find inside the changed section (and key)
// only, and what was set reads back; and every way an update may prepare
// its content gives the same bytes.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "profiles/internal.h"
#include "profiles/profiles.h"
#include "testing/fault_fs.h"
#include "testing/reference_update.h"
#include "test_util.h"

namespace {

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Name() {
    static const char* const kNames[] = {"A", "b", "Sec", "sec", "k", "K", "x", "", "long", ";c"};
    return kNames[Below(10)];
  }

  // A line's text (no line end): a header, a key line, a comment, a blank,
  // or a long line whose later piece starts with a byte that matters.
  std::string Line() {
    switch (Below(7)) {
      case 0:
        return "[" + Name() + "]" + (Below(3) == 0 ? " tail" : "");
      case 1:
      case 2:
        return Name() + "=" + Filler(Below(12));
      case 3:
        return ";" + Filler(Below(8));
      case 4:
        return "";
      default: {
        static const char kStarts[] = {'[', ';', '=', '\0', '\r'};
        std::string line = Below(2) == 0 ? "[" + Name() + "]" : Name() + "=";
        line +=
            Filler(255 - line.size() + (Below(3) == 0 ? Below(3) : 0) - (Below(3) == 0 ? 1 : 0));
        const char start = kStarts[Below(5)];
        line += start;
        if (start == '[')
          line += Name() + "]";
        else if (start != '=')
          line += Name() + "=";
        line += Filler(Below(2) == 0 ? Below(20) : 240 + Below(30));
        if (Below(2) == 0) line += "[" + Name() + "]" + Filler(Below(5));
        return line;
      }
    }
  }

  std::string Profile() {
    std::string p;
    const size_t lines = 1 + Below(25);
    const char* const ends[] = {"\r\n", "\n", "\r\r\n"};
    for (size_t i = 0; i < lines; ++i) p += Line() + ends[Below(6) == 0 ? 1 + Below(2) : 0];
    if (Below(5) == 0) p.resize(p.size() - 1);  // a last line without its LF
    return p;
  }

  // A value that adds nothing a lookup could take for another line.
  std::string Value() { return Filler(Below(30)); }

 private:
  std::string Filler(size_t n) {
    static const char kBytes[] = "abcxyz019 .-_";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kBytes[Below(sizeof kBytes - 1)];
    return s;
  }

  std::mt19937 rng_;
};

// The names of the header pieces of a profile, in file order.
std::vector<std::string> SectionsOf(const std::string& raw) {
  reference::Names names;
  reference::CollectNames(raw, 64, &names);
  return {names.sections.begin(), names.sections.end()};
}

TEST(UpdateModel, ChangesOnlyTheChangedSectionAndKey) {
  testutil::ScratchDir dir;
  Generator gen(20261221);
  int sets = 0, deletes = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string before = gen.Profile();
    testutil::WriteFile("p.ini", before);
    // A section delete, a key delete, or a set.
    const size_t op = gen.Below(4);
    const bool del = op == 0, del_key = op == 1;
    // Mostly a section that is there, so that the edit has work to do.
    std::string app = gen.Name();
    const std::vector<std::string> sections = SectionsOf(before);
    if (!sections.empty() && gen.Below(4) != 0) app = sections[gen.Below(sections.size())];
    std::string key = gen.Name();
    // Names that the written line itself would make into something else: a
    // key holding '=' or starting with '[', a section holding ']'.
    if (key.find('=') != std::string::npos || (!key.empty() && key[0] == '[')) key = "k";
    const std::string value = gen.Value();
    const BOOL r = WritePrivateProfileString(app.c_str(), del ? nullptr : key.c_str(),
                                             del_key ? nullptr : value.c_str(), "p.ini");
    const std::string after = testutil::ReadFile("p.ini");
    const std::string where =
        "round " + std::to_string(round) + ", " +
        (del ? "delete [" + app + "]" : (del_key ? "delete [" : "set [") + app + "] " + key) +
        " in " + testutil::Show(before);
    // A NUL in the data: no text, refused whatever the call.
    if (reference::HoldsNulInData(before)) {
      EXPECT_EQ(r, 0) << where;
      EXPECT_EQ(after, before) << where << ": no text, nothing touched";
      continue;
    }
    EXPECT_EQ(reference::LookupsOutsideTheChangeDiffer(before, after, app.c_str(),
                                                       del ? nullptr : key.c_str()),
              "")
        << where << "\nafter: " << testutil::Show(after);
    if (del || del_key) {
      ++deletes;
      if (r == 0) {
        EXPECT_EQ(after, before) << where << ": nothing to delete, nothing touched";
      } else if (del_key) {
        std::string out(300, '\x7f');
        EXPECT_EQ(reference::GetString(&after, app.c_str(), key.c_str(), "\x01", out, 300), 1)
            << where << ": the deleted key is found no more\nafter: " << testutil::Show(after);
      }
    } else {
      ++sets;
      ASSERT_EQ(r, 1) << where;
      std::string out(300, '\x7f');
      const int16_t n = reference::GetString(&after, app.c_str(), key.c_str(), "\x01", out, 300);
      EXPECT_EQ(out.substr(0, static_cast<size_t>(n)), value.empty() ? "\x01" : value) << where;
    }
  }
  EXPECT_GT(sets, 100);
  EXPECT_GT(deletes, 100);
}

// An update's content comes from one of three passes: a set streams
// through one pass that judges while it writes (an unnamed file beside the
// profile); where there is no unnamed file, and for deletes, the judgement
// reads first and finds where the change begins, and the edit starts
// there; a sequence of changes edits from the start. On the same profiles
// (some large enough that the change lies blocks in, after written text
// that is copied unread; some with a byte order mark, a Ctrl-Z tail, bare
// LFs and stray CRs) all three must leave the same bytes and result.
TEST(UpdateModel, EveryWayOfPreparingGivesTheSameBytes) {
  testutil::ScratchDir dir;
  Generator gen(20261222);
  const std::string filler = testutil::FillerLines(150000);
  const profiles::WriteOp nothing{"no such section here", nullptr, nullptr};
  int large = 0, changed = 0;
  for (int round = 0; round < 400; ++round) {
    std::string before = gen.Profile();
    // Half of them in the written form throughout, which the judged edit
    // copies unread up to the change.
    if (gen.Below(2) == 0) before = testutil::WrittenForm(before);
    if (gen.Below(2) == 0) {
      before = filler.substr(0, 60000 + gen.Below(90000)) + before;
      before.insert(before.find("\r\n", before.size() - gen.Below(before.size() / 2)) + 2,
                    "[" + gen.Name() + "]\r\n");
      ++large;
    }
    // A byte order mark, or one with a CR inside, which readers drop.
    if (gen.Below(4) == 0)
      before = (gen.Below(2) == 0 ? "\xEF\xBB\xBF" : "\xEF\r\xBB\xBF") + before;
    if (gen.Below(4) == 0) before += "\x1a[T]\r\nt=1\n";
    const std::vector<std::string> sections = SectionsOf(before);
    std::string app = gen.Name();
    if (!sections.empty() && gen.Below(4) != 0) app = sections[gen.Below(sections.size())];
    std::string key = gen.Name();
    if (key.find('=') != std::string::npos || (!key.empty() && key[0] == '[')) key = "k";
    const std::string value = gen.Value();
    const size_t kind = gen.Below(4);
    const profiles::WriteOp op{app.c_str(), kind == 0 ? nullptr : key.c_str(),
                               kind == 1 ? nullptr : value.c_str()};
    const std::string where = "round " + std::to_string(round) + ", [" + app + "] " +
                              (op.key ? key : "(section)") + (op.value ? "=" + value : " deleted") +
                              " in " + testutil::Show(before.substr(0, 400));

    // Streamed (a set), or judged first (a delete).
    testutil::WriteFile("p.ini", before);
    errno = 0;
    const BOOL streamed = WritePrivateProfileString(op.section, op.key, op.value, "p.ini");
    const int streamed_errno = errno;
    const std::string streamed_bytes = testutil::ReadFile("p.ini");
    // Judged first, then edited from where the judgement found the change.
    testutil::WriteFile("p.ini", before);
    profiles::testing::FaultFs no_unnamed;
    no_unnamed.set_refuse_tmpfile(true);
    errno = 0;
    const BOOL judged = profiles::WriteString(no_unnamed, op.section, op.key, op.value, "p.ini");
    const int judged_errno = errno;
    EXPECT_EQ(judged, streamed) << where;
    EXPECT_TRUE(testutil::ReadFile("p.ini") == streamed_bytes)
        << where << "\njudged first: " << testutil::Show(testutil::ReadFile("p.ini"))
        << "\nstreamed: " << testutil::Show(streamed_bytes);
    // Edited from the start, as the first of two changes.
    testutil::WriteFile("p.ini", before);
    profiles::os::PosixFs fs;
    const profiles::WriteOp two[] = {op, nothing};
    errno = 0;
    const BOOL whole = profiles::WriteStrings(fs, two, 2, "p.ini", profiles::WriteOptions());
    EXPECT_EQ(whole, streamed) << where;
    EXPECT_TRUE(testutil::ReadFile("p.ini") == streamed_bytes)
        << where << "\nfrom the start: " << testutil::Show(testutil::ReadFile("p.ini"))
        << "\nstreamed: " << testutil::Show(streamed_bytes);
    if (streamed == 0) {
      EXPECT_EQ(judged_errno, streamed_errno) << where;
      EXPECT_EQ(errno, streamed_errno) << where;
    }
    changed += streamed_bytes != before;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << where;
  }
  EXPECT_GT(large, 100);
  EXPECT_GT(changed, 100);
}

}  // namespace
