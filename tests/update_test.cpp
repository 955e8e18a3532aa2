// SPDX-License-Identifier: MIT
// WritePrivateProfileString: placement, replacement, deletion, creation, and
// what comes through unchanged, compared byte for byte.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "profiles/profiles.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;

std::string Crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

struct Case {
  const char* label;
  std::string before;  // "p.ini" starts with these bytes
  const char* app;
  const char* key;    // null: delete the section
  const char* value;  // null with a key: delete the key
  std::string after;
  BOOL result;
};

const std::string& kCommented = testutil::CommentAndBlankLine();
const std::string kDup = Crlf({"orphan=0", "[S]", "k=first", "k=again", "[s]", "k=second", "j=2"});

const Case kCases[] = {
    {"replace a key", kCommented, "A", "y", "5",
     Crlf({"[A]", "x=1", "; note", "y=5", "", "[B]", "z=3"}), 1},
    {"replace in other letter case", kCommented, "a", "Y", "5",
     Crlf({"[A]", "x=1", "; note", "Y=5", "", "[B]", "z=3"}), 1},
    {"new key after the section's last line", kCommented, "A", "w", "9",
     Crlf({"[A]", "x=1", "; note", "y=2", "", "w=9", "[B]", "z=3"}), 1},
    {"new key in the last section", kCommented, "B", "w", "9", kCommented + "w=9\r\n", 1},
    {"new section at the end", kCommented, "New", "k", "v", kCommented + "[New]\r\nk=v\r\n", 1},
    {"delete keeps comments", kCommented, "A", nullptr, nullptr, Crlf({"; note", "[B]", "z=3"}), 1},
    {"delete a missing section", kCommented, "New", nullptr, nullptr, kCommented, 0},
    {"delete the last section", kCommented, "b", nullptr, nullptr,
     Crlf({"[A]", "x=1", "; note", "y=2", ""}), 1},
    {"only the first key line is replaced", kDup, "S", "k", "new",
     Crlf({"orphan=0", "[S]", "k=new", "k=again", "[s]", "k=second", "j=2"}), 1},
    {"only the first section is looked at", kDup, "S", "j", "3",
     Crlf({"orphan=0", "[S]", "k=first", "k=again", "j=3", "[s]", "k=second", "j=2"}), 1},
    {"delete only the first section", kDup, "S", nullptr, nullptr,
     Crlf({"orphan=0", "[s]", "k=second", "j=2"}), 1},
    {"header kept as it stands", "[A] ; c\r\nx=1\r\n", "a", "x", "2", "[A] ; c\r\nx=2\r\n", 1},
    {"after trailing blank lines", "[A]\r\nx=1\r\n\r\n", "A", "y", "2", "[A]\r\nx=1\r\n\r\ny=2\r\n",
     1},
    {"empty key name", kCommented, "B", "", "v", kCommented + "=v\r\n", 1},
    {"value with a line end", "[A]\r\n", "A", "k", "a\nb", "[A]\r\nk=a\r\nb\r\n", 1},
    {"empty value", "[A]\r\nk=1\r\n", "A", "k", "", "[A]\r\nk=\r\n", 1},
    // Mends of the last line without a line end.
    {"header last, no line end: set", "[A]\r\nx=1\r\n[B]", "B", "w", "9",
     "[A]\r\nx=1\r\n[B]\r\nw=9\r\n", 1},
    {"header last, no line end: delete", "[A]\r\nx=1\r\n[B]", "B", nullptr, nullptr,
     "[A]\r\nx=1\r\n", 1},
    {"no line end: new key", "[A]\r\nx=1\r\ny=7", "A", "w", "9", "[A]\r\nx=1\r\ny=7\r\nw=9\r\n", 1},
    {"no line end: new section", "[A]\r\nx=1\r\ny=7", "C", "k", "v",
     "[A]\r\nx=1\r\ny=7\r\n[C]\r\nk=v\r\n", 1},
    {"no line end: replaced", "[A]\r\ny=7", "A", "y", "8", "[A]\r\ny=8\r\n", 1},
    // The text conversion on the way through.
    {"LF line ends become CR LF", "[A]\nx=1\nq\n", "A", "x", "2", "[A]\r\nx=2\r\nq\r\n", 1},
    {"stray CRs go", "[A]\r\r\nx\r=1\r\n", "B", "k", "v", "[A]\r\nx=1\r\n[B]\r\nk=v\r\n", 1},
    // The bytes from the first Ctrl-Z on are no data, but stay as they were,
    // after the new content.
    {"Ctrl-Z and what follows stay", "[A]\r\nx=1\r\n\x1a[B]\nimportant=yes\r\r", "A", "y", "2",
     "[A]\r\nx=1\r\ny=2\r\n\x1a[B]\nimportant=yes\r\r", 1},
    {"Ctrl-Z tail after a new section", "[A]\nx=1\x1a\x1a\0tail"s, "C", "k", "v",
     "[A]\r\nx=1\r\n[C]\r\nk=v\r\n\x1a\x1a\0tail"s, 1},
    {"Ctrl-Z tail after a deleted section", "[A]\r\nx=1\r\n\x1a[A]\r\n", "A", nullptr, nullptr,
     "\x1a[A]\r\n", 1},
    {"Ctrl-Z first: all of the file is tail", "\x1a[A]\r\nx=1\r\n", "A", "x", "2",
     "[A]\r\nx=2\r\n\x1a[A]\r\nx=1\r\n", 1},
    // A byte order mark at the start is no data, and stays first.
    {"byte order mark: the first header is found", "\xEF\xBB\xBF[A]\r\nx=1\r\n", "A", "x", "2",
     "\xEF\xBB\xBF[A]\r\nx=2\r\n", 1},
    {"byte order mark stays before a new section", "\xEF\xBB\xBF[A]\nx=1\n", "B", "k", "v",
     "\xEF\xBB\xBF[A]\r\nx=1\r\n[B]\r\nk=v\r\n", 1},
    {"byte order mark alone", "\xEF\xBB\xBF", "A", "x", "1", "\xEF\xBB\xBF[A]\r\nx=1\r\n", 1},
    {"byte order mark: first section deleted", "\xEF\xBB\xBF[A]\r\nx=1\r\n[B]\r\n", "a", nullptr,
     nullptr, "\xEF\xBB\xBF[B]\r\n", 1},
    {"byte order mark bytes later are data", "[A]\r\n\xEF\xBB\xBF[B]\r\n", "B", "k", "v",
     "[A]\r\n\xEF\xBB\xBF[B]\r\n[B]\r\nk=v\r\n", 1},
    {"a CR inside a byte order mark is dropped, as any", "\xEF\xBB\r\xBF[A]\r\nx=1\r\n", "A", "x",
     "2", "\xEF\xBB\xBF[A]\r\nx=2\r\n", 1},
    {"a CR inside a byte order mark goes also when nothing else changes",
     "\xEF\r\xBB\xBF[A]\r\nx=1\r\n", "A", "x", "1", "\xEF\xBB\xBF[A]\r\nx=1\r\n", 1},
    {"half a byte order mark is data", "\xEF\xBB[A]\r\n", "A", "k", "v",
     "\xEF\xBB[A]\r\n[A]\r\nk=v\r\n", 1},
    // Key deletes.
    {"delete a key: every key line of the first section",
     Crlf({"[A]", "x=1", ";c", "y=2", "X=3", "[B]", "x=4", "[a]", "x=5"}), "A", "x", nullptr,
     Crlf({"[A]", ";c", "y=2", "[B]", "x=4", "[a]", "x=5"}), 1},
    {"delete a key: comments holding it stay", Crlf({"[A]", ";x=1", "x=2", "", "y=3"}), "A", "x",
     nullptr, Crlf({"[A]", ";x=1", "", "y=3"}), 1},
    {"delete a long key line up to a piece lookups see",
     "[A]\r\nk=" + std::string(253, 'v') + "z=1\r\ny=2\r\n", "A", "k", nullptr,
     "[A]\r\nz=1\r\ny=2\r\n", 1},
    {"delete a long key line up to a header piece",
     "[A]\r\nk=" + std::string(253, 'v') + "[B]\r\nk=2\r\n", "A", "k", nullptr,
     "[A]\r\n[B]\r\nk=2\r\n", 1},
    {"delete a long key line whose later piece is the key again",
     "[A]\r\nk=" + std::string(253, 'v') + "k=" + std::string(300, 'w') + "\r\nj=1\r\n", "A", "k",
     nullptr, "[A]\r\nj=1\r\n", 1},
    {"delete a long key line, its plain tail goes",
     "[A]\r\nk=" + std::string(600, 'v') + "\r\nj=1\r\n", "A", "k", nullptr, "[A]\r\nj=1\r\n", 1},
    // Lookups find a key piece in the middle of a long line, so a delete
    // takes it; the line's earlier pieces fill whole pieces, so the next
    // line follows them without a line end and still reads as its own.
    {"delete a key in a middle piece", "[A]\r\n" + std::string(255, 'p') + "k=old\r\nj=1\r\n", "A",
     "k", nullptr, "[A]\r\n" + std::string(255, 'p') + "j=1\r\n", 1},
    {"delete a key in a later piece of the header's line, up to a later key piece",
     "[A]" + std::string(252, 'z') + "k=" + std::string(253, 'v') + "j=2\r\n", "A", "k", nullptr,
     "[A]" + std::string(252, 'z') + "j=2\r\n", 1},
    {"delete a key, the last line without a line end", "[A]\r\nj=1\r\nk=2", "A", "k", nullptr,
     "[A]\r\nj=1\r\n", 1},
    {"delete a missing key", kCommented, "A", "w", nullptr, kCommented, 0},
    {"delete a key of a missing section", kCommented, "C", "x", nullptr, kCommented, 0},
    {"delete a key that is in a later section only", kCommented, "A", "z", nullptr, kCommented, 0},
    {"empty profile", "", "A", "x", "1", "[A]\r\nx=1\r\n", 1},
    {"profile of CRs only", "\r\r\r", "A", "x", "1", "[A]\r\nx=1\r\n", 1},
    // No text: a NUL byte in the data (a program, UTF-16) is refused.
    {"NUL bytes: refused", "[A]\r\nn=a\0b\r\n[B]\r\n"s, "A", "k", "v", "[A]\r\nn=a\0b\r\n[B]\r\n"s,
     0},
    {"NUL bytes: a delete refused too", "[A]\r\nn=a\0b\r\n"s, "A", nullptr, nullptr,
     "[A]\r\nn=a\0b\r\n"s, 0},
    {"UTF-16 refused", "\xFF\xFE[\0A\0]\0\r\0\n\0"s, "A", "k", "v", "\xFF\xFE[\0A\0]\0\r\0\n\0"s,
     0},
    {"NUL bytes after the Ctrl-Z are no data", "[A]\r\n\x1a\0\0"s, "A", "k", "v",
     "[A]\r\nk=v\r\n\x1a\0\0"s, 1},
    // Lines longer than a 255-byte piece.
    {"long line survives", "[A]\r\n" + std::string(600, 'c') + "\r\nx=1\r\n", "A", "x", "2",
     "[A]\r\n" + std::string(600, 'c') + "\r\nx=2\r\n", 1},
    {"long key line replaced whole, up to a piece that is a header",
     "[A]\r\nk=" + std::string(253, 'v') + "[B]\r\nz=1\r\n", "A", "k", "new",
     "[A]\r\nk=new\r\n[B]\r\nz=1\r\n", 1},
    {"long key line replaced whole", "[A]\r\nk=" + std::string(300, 'v') + "\r\nz=1\r\n", "A", "k",
     "new", "[A]\r\nk=new\r\nz=1\r\n", 1},
    {"key in a middle piece replaced in place", "[A]\r\n" + std::string(255, 'p') + "k=old\r\n",
     "A", "k", "new", "[A]\r\n" + std::string(255, 'p') + "k=new\r\n", 1},
    {"delete: long lines judged by their first piece",
     "[A]\r\n;" + std::string(400, 'c') + "\r\n" + std::string(255, 'q') + ";x\r\n[B]\r\nz=3\r\n",
     "A", nullptr, nullptr, ";" + std::string(400, 'c') + "\r\n[B]\r\nz=3\r\n", 1},
    {"delete a header found mid-line", std::string(255, 'x') + "[A]\r\nk=1\r\n;c\r\n[B]\r\n", "A",
     nullptr, nullptr, std::string(255, 'x') + "\r\n;c\r\n[B]\r\n", 1},
    // A later piece that begins with '[' is a header to every lookup: it ends
    // the deleted section, and stays.
    {"delete ends at a header in a later piece",
     "[A]\r\nk=1\r\n" + std::string(255, 'z') + "[B]\r\nb=2\r\nc=3\r\n[C]\r\nx=1\r\n", "A", nullptr,
     nullptr, "[B]\r\nb=2\r\nc=3\r\n[C]\r\nx=1\r\n", 1},
    {"delete ends at a header on the deleted header's own line",
     "[A]" + std::string(252, 'z') + "[B]\r\nb=2\r\n[C]\r\nx=1\r\n", "A", nullptr, nullptr,
     "[B]\r\nb=2\r\n[C]\r\nx=1\r\n", 1},
    {"a kept comment keeps its header piece in place",
     "[A]\r\n;" + std::string(254, 'c') + "[B]\r\nb=2\r\n", "A", nullptr, nullptr,
     ";" + std::string(254, 'c') + "[B]\r\nb=2\r\n", 1},
    {"a replaced long key line keeps a later key piece",
     "[A]\r\nk=" + std::string(253, 'v') + "j=5\r\nz=1\r\n", "A", "k", "new",
     "[A]\r\nk=new\r\nj=5\r\nz=1\r\n", 1},
    {"long header line's tail goes with it", "[A]" + std::string(300, 'h') + "\r\nk=1\r\n[B]\r\n",
     "A", nullptr, nullptr, "[B]\r\n", 1},
};

TEST(Update, PlacesAndReplacesByteForByte) {
  for (const Case& c : kCases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", c.before);
    EXPECT_EQ(WritePrivateProfileString(c.app, c.key, c.value, "p.ini"), c.result) << c.label;
    EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")), testutil::Show(c.after)) << c.label;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << c.label;
    // A deleted key is found no more.
    if (c.key != nullptr && c.value == nullptr && c.result == 1) {
      char out[8];
      EXPECT_EQ(GetPrivateProfileString(c.app, c.key, "gone", out, sizeof out, "p.ini"), 4)
          << c.label;
    }
    // What was set reads back.
    if (c.key != nullptr && c.value != nullptr &&
        std::string(c.value).find('\n') == std::string::npos && c.value[0] != '\0' &&
        c.result == 1) {
      char out[300];
      EXPECT_EQ(GetPrivateProfileString(c.app, c.key, "", out, sizeof out, "p.ini"),
                static_cast<int16_t>(std::strlen(c.value)))
          << c.label;
      EXPECT_STREQ(out, c.value) << c.label;
    }
  }
}

// The entries of the key list of `app` in p.ini, as a lookup returns them.
std::vector<std::string> KeyList(const char* app) {
  std::vector<char> buf(4096);
  const int16_t n = GetPrivateProfileString(app, nullptr, nullptr, buf.data(),
                                            static_cast<int16_t>(buf.size()), "p.ini");
  std::vector<std::string> entries;
  for (size_t at = 0; at < static_cast<size_t>(n); at += entries.back().size() + 1)
    entries.emplace_back(buf.data() + at);
  return entries;
}

TEST(Update, KeyDeleteLeavesTheRestOfTheKeyList) {
  // A key piece in the middle of a long line goes; what stays of that line
  // must read as it did. A line end put after its earlier pieces, which
  // fill whole pieces, reads as a blank line: an empty entry in the key
  // list, where a reader of the list stops. Neither a later piece of the
  // same line nor the end of the data needs one.
  struct Case {
    const char* label;
    std::string before;
  };
  const Case cases[] = {
      {"a later piece of the header's line stays",
       "[A]" + std::string(252, 'z') + "k=" + std::string(253, 'v') + "j=2\r\n"},
      {"a later key piece of the line stays",
       "[A]\r\na=" + std::string(253, 'x') + "k=" + std::string(253, '1') + "b=2\r\nj=1\r\n"},
      {"the data ends after the key piece", "[A]\r\na=" + std::string(253, 'x') + "k=1"},
      {"a Ctrl-Z follows the key piece",
       "[A]\r\na=" + std::string(253, 'x') + "k=1\x1a[B]\r\nq=1\r\n"},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", c.before);
    std::vector<std::string> want;
    for (const std::string& entry : KeyList("A"))
      if (entry != "k") want.push_back(entry);
    ASSERT_EQ(WritePrivateProfileString("A", "k", nullptr, "p.ini"), 1) << c.label;
    EXPECT_EQ(KeyList("A"), want) << c.label
                                  << "\nafter: " << testutil::Show(testutil::ReadFile("p.ini"));
  }
}

TEST(Update, NothingToDeleteTouchesNothing) {
  // Not even a copy with the same lines: LF ends, bytes after a Ctrl-Z, the
  // inode, its other names and the modification time all stay.
  testutil::ScratchDir dir;
  const std::string before =
      "[A]\nx=1\n\x1a"
      "after the end\n";
  testutil::WriteFile("p.ini", before);
  ASSERT_EQ(link("p.ini", "other.ini"), 0);
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, "p.ini", old_times, 0), 0);
  struct stat st_before;
  ASSERT_EQ(stat("p.ini", &st_before), 0);
  errno = 0;
  EXPECT_EQ(WritePrivateProfileString("Nope", nullptr, nullptr, "p.ini"), 0);
  EXPECT_EQ(errno, ENOENT);
  struct stat st_after;
  ASSERT_EQ(stat("p.ini", &st_after), 0);
  EXPECT_EQ(testutil::ReadFile("p.ini"), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(st_after.st_nlink, 2u);
  EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
  EXPECT_EQ(dir.Strays({"p.ini", "other.ini"}), testutil::Names{});
}

TEST(Update, CreatesMissingProfileOnlyToSetAKey) {
  testutil::ScratchDir dir;
  EXPECT_EQ(WritePrivateProfileString("A", nullptr, nullptr, "new.ini"), 0);
  EXPECT_FALSE(testutil::FileExists("new.ini"));
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "new.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("new.ini"), "[A]\r\nx=1\r\n");
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "new.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("new.ini"), "[A]\r\nx=2\r\n");
  EXPECT_EQ(dir.Strays({"new.ini"}), testutil::Names{});
  // A new profile gets the usual mode of a new file.
  mode_t old = umask(022);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "m.ini"), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat("m.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // In a directory that does not exist nothing can be made.
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "no/such/dir.ini"), 0);
}

TEST(Update, UpdatesProfileWhereThePathSearchFindsIt) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("b", 0755), 0);
  testutil::WriteFile("b/p.ini", kCommented);
  testutil::ScopedEnv path("PATH", (dir / "a" + ":" + dir / "b").c_str());
  EXPECT_EQ(WritePrivateProfileString("B", "w", "9", "p.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("b/p.ini"), kCommented + "w=9\r\n");
  EXPECT_EQ(dir.Strays({"a", "b"}), testutil::Names{});
}

TEST(Update, LeavesNonRegularProfilesAlone) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("dir.ini", 0755), 0);
  ASSERT_EQ(mkfifo("fifo.ini", 0644), 0);
  for (const char* name : {"dir.ini", "fifo.ini", "/dev/null"}) {
    EXPECT_EQ(WritePrivateProfileString("A", "x", "1", name), 0) << name;
    EXPECT_EQ(WritePrivateProfileString("A", nullptr, nullptr, name), 0) << name;
  }
  struct stat st;
  ASSERT_EQ(stat("fifo.ini", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir.Strays({"dir.ini", "fifo.ini"}), testutil::Names{});
}

// A set to what the profile holds, in the written form, leaves the file
// alone: same inode, same time of change. Anything the update would write
// differently (a bare LF, another letter case) replaces it.
TEST(Update, SetThatChangesNothingLeavesTheFileAlone) {
  struct Same {
    const char* label;
    std::string before;
    const char* app;
    const char* key;
    const char* value;
    bool kept;
  };
  const Same cases[] = {
      {"same value", kCommented, "A", "y", "2", true},
      {"same value after a byte order mark, before a Ctrl-Z tail",
       "\xEF\xBB\xBF" + kCommented + "\x1a\r\n[T]\n", "B", "z", "3", true},
      {"same value on a long line's later piece", "[A]\r\n" + std::string(255, 'p') + "k=1\r\n",
       "A", "k", "1", true},
      {"other value", kCommented, "A", "y", "3", false},
      {"other letter case of the key", kCommented, "A", "Y", "2", false},
      {"same value, a bare LF elsewhere", "[A]\r\nx=1\nq\r\n", "A", "x", "1", false},
      {"same value, a stray CR elsewhere", "[A]\r\nx=1\r\n\r[B]\r\n", "A", "x", "1", false},
      {"same value, no line end after it", "[A]\r\nx=1", "A", "x", "1", false},
  };
  for (const Same& c : cases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", c.before);
    struct stat before;
    ASSERT_EQ(stat("p.ini", &before), 0);
    // A tick of the clock, so that a rewrite shows in the change time.
    usleep(20000);
    EXPECT_EQ(WritePrivateProfileString(c.app, c.key, c.value, "p.ini"), 1) << c.label;
    struct stat after;
    ASSERT_EQ(stat("p.ini", &after), 0);
    const bool kept = after.st_ino == before.st_ino &&
                      after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                      after.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
                      after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    EXPECT_EQ(kept, c.kept) << c.label;
    if (c.kept) {
      EXPECT_TRUE(testutil::ReadFile("p.ini") == c.before) << c.label;
    }
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << c.label;
  }
}

// A NUL byte far into the data, past the change: a set has already
// written much of its new content (to a file nobody can see) when it meets
// the byte, and must still leave the profile and its directory as they
// were.
TEST(Update, NulPastTheChangeRefusesTheUpdateAndLeavesNothing) {
  const std::string filler = testutil::FillerLines(300000);
  const std::string before = "[A]\r\nx=1\r\n" + filler + "bin\0ary\r\n[B]\r\nz=3\r\n"s;
  struct Op {
    const char* label;
    const char* app;
    const char* key;
    const char* value;
  };
  const Op ops[] = {{"set a key", "A", "x", "2"},
                    {"set a key past the NUL", "B", "z", "4"},
                    {"add a section", "New", "k", "v"},
                    {"delete a key", "A", "x", nullptr}};
  for (const Op& op : ops) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", before);
    struct stat was;
    ASSERT_EQ(stat("p.ini", &was), 0);
    usleep(20000);
    errno = 0;
    EXPECT_EQ(WritePrivateProfileString(op.app, op.key, op.value, "p.ini"), 0) << op.label;
    EXPECT_EQ(errno, EILSEQ) << op.label;
    struct stat now;
    ASSERT_EQ(stat("p.ini", &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino) << op.label;
    EXPECT_EQ(now.st_ctim.tv_nsec, was.st_ctim.tv_nsec) << op.label;
    EXPECT_TRUE(testutil::ReadFile("p.ini") == before) << op.label;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << op.label;
  }
}

TEST(Update, RejectsCallsOutsideTheContract) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kCommented);
  EXPECT_EQ(WritePrivateProfileString(nullptr, "x", "1", "p.ini"), 0);
  EXPECT_EQ(WritePrivateProfileString(nullptr, "x", nullptr, "p.ini"), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", nullptr, nullptr), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", nullptr), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "*.ini"), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "sub/"), 0);
  // A Ctrl-Z would end the profile's data and lose every line after it.
  EXPECT_EQ(WritePrivateProfileString("A", "x",
                                      "a\x1a"
                                      "b",
                                      "p.ini"),
            0);
  EXPECT_EQ(WritePrivateProfileString("A", "\x1a", "1", "p.ini"), 0);
  EXPECT_EQ(WritePrivateProfileString("\x1a", nullptr, nullptr, "p.ini"), 0);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kCommented);
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

TEST(Update, KeepsSymbolicLinkAndWritesItsTarget) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("real", 0755), 0);
  testutil::WriteFile("real/p.ini", kCommented);
  ASSERT_EQ(symlink("real/p.ini", "p.ini"), 0);
  EXPECT_EQ(WritePrivateProfileString("B", "w", "9", "p.ini"), 1);
  struct stat st;
  ASSERT_EQ(lstat("p.ini", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testutil::ReadFile("real/p.ini"), kCommented + "w=9\r\n");
  EXPECT_EQ(dir.Strays({"p.ini", "real"}), testutil::Names{});
}

// A profile named by one of the process's descriptors (/proc/self/fd/N,
// /dev/fd/N): the kernel's link leads to the file, and the update lands in
// the file's own directory entry, leaving the descriptor's file a profile
// of that name.
TEST(Update, ProfileNamedByADescriptorIsUpdatedWhereItLies) {
  for (const char* prefix : {"/proc/self/fd/", "/dev/fd/"}) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", kCommented);
    const int fd = open("p.ini", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name = prefix + std::to_string(fd);
    errno = 0;
    EXPECT_EQ(WritePrivateProfileString("B", "w", "9", name.c_str()), 1)
        << name << ": " << strerror(errno);
    close(fd);
    EXPECT_EQ(testutil::ReadFile("p.ini"), kCommented + "w=9\r\n") << name;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << name;
  }
}

// The set-gid, set-uid and sticky bits beside the usual modes.
const mode_t kKeptModes[] = {0600, 0640, 0604, 0664, 02664, 04644, 01644};

TEST(Update, KeepsPermissionBits) {
  for (mode_t mode : kKeptModes) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", kCommented);
    ASSERT_EQ(chmod("p.ini", mode), 0);
    struct stat st;
    ASSERT_EQ(stat("p.ini", &st), 0);
    ASSERT_EQ(st.st_mode & 07777, mode) << "the file system keeps no mode " << std::oct << mode;
    EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "p.ini"), 1);
    ASSERT_EQ(stat("p.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

TEST(Update, KeepsSetIdBitsOfAProfileGivenAway) {
  // The new file is given the owner first and the mode after: a chown
  // clears the set-uid bit, and the set-gid bit of a group-executable file.
  if (geteuid() != 0) PROFILES_LACKS("root, to give files away");
  for (mode_t mode : {04644, 02664, 02674, 06754, 01644}) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", kCommented);
    ASSERT_EQ(chown("p.ini", 65534, 65534), 0);
    ASSERT_EQ(chmod("p.ini", mode), 0);
    EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "p.ini"), 1);
    struct stat st;
    ASSERT_EQ(stat("p.ini", &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

TEST(Update, KeepsOwnerAndGroupWhenPrivileged) {
  if (geteuid() != 0) PROFILES_LACKS("root, to give files away");
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kCommented);
  ASSERT_EQ(chown("p.ini", 65534, 65534), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "p.ini"), 1);
  struct stat st;
  ASSERT_EQ(stat("p.ini", &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
