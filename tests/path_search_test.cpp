// SPDX-License-Identifier: MIT
// Finding the profile: its own directory first, then each PATH directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "os/search.h"
#include "testing/fault_fs.h"
#include "text/text_stream.h"
#include "test_util.h"

namespace {

using profiles::os::SearchPath;
using profiles::os::SearchResult;

SearchResult Search(const std::string& name) {
  profiles::os::PosixFs fs;
  SearchResult r = SearchPath(fs, name.c_str());
  if (r.fd >= 0) close(r.fd);
  return r;
}

class PathSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"one", "two", "sub", "sub/deeper", "dir.ini"})
      ASSERT_EQ(mkdir(d, 0755), 0) << d;
    testutil::WriteFile("here.ini", "cwd");
    testutil::WriteFile("two/test.ini", "two");
    testutil::WriteFile("two/both.ini", "two");
    testutil::WriteFile("one/both.ini", "one");
    testutil::WriteFile("two/here.ini", "two");
    testutil::WriteFile("sub/x.ini", "sub");
    testutil::WriteFile("two/x.ini", "two");
    testutil::WriteFile("two/y.ini", "two");
    testutil::WriteFile("*.ini", "star");
    testutil::WriteFile("a_file", "not a directory");
  }
  testutil::ScratchDir dir_;
};

TEST_F(PathSearch, FindsInOwnDirectoryThenPathInOrder) {
  const std::string one = dir_ / "one", two = dir_ / "two";
  testutil::ScopedEnv path("PATH", (dir_ / "a_file" + ":" + one + ":" + two).c_str());
  struct Case {
    std::string name;
    bool found;
    std::string path;
  };
  const Case cases[] = {
      {"here.ini", true, "here.ini"},         // the current directory wins
      {"test.ini", true, two + "/test.ini"},  // second PATH directory
      {"both.ini", true, one + "/both.ini"},  // the first PATH directory wins
      {"sub/x.ini", true, "sub/x.ini"},       // a directory part, as given
      {"sub/y.ini", true, two + "/y.ini"},    // then its last component
      {dir_ / "sub/x.ini", true, dir_ / "sub/x.ini"},
      {"missing.ini", false, ""},
      {"*.ini", false, ""},  // wildcards are never found
      {"te?t.ini", false, ""},
      {"sub/", false, ""},  // no file part
      {"", false, ""},
      {"dir.ini", true, "dir.ini"},  // any entry counts, a directory too
  };
  for (const Case& c : cases) {
    SearchResult r = Search(c.name);
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
  }
}

TEST_F(PathSearch, EmptyEntryIsCurrentDirectoryAndUnsetPathAddsNothing) {
  {
    testutil::ScopedEnv path("PATH", (dir_ / "one" + "::" + dir_ / "two").c_str());
    EXPECT_STREQ(Search("nowhere/here.ini").path, "here.ini");
  }
  {
    testutil::ScopedEnv path("PATH", nullptr);
    EXPECT_FALSE(Search("test.ini").found);
    EXPECT_TRUE(Search("here.ini").found);
  }
  {
    testutil::ScopedEnv path("PATH", (dir_ / "two/").c_str());  // trailing slash
    EXPECT_EQ(Search("test.ini").path, dir_ / "two/test.ini");
  }
}

TEST_F(PathSearch, OpensWhatItFindsWithoutBlockingOnAFifo) {
  ASSERT_EQ(mkfifo("pipe.ini", 0644), 0);
  profiles::os::PosixFs fs;
  SearchResult r = SearchPath(fs, "pipe.ini");  // would hang without O_NONBLOCK
  EXPECT_TRUE(r.found);
  ASSERT_GE(r.fd, 0);
  close(r.fd);
  r = SearchPath(fs, "here.ini");
  ASSERT_GE(r.fd, 0);
  char c;
  EXPECT_EQ(read(r.fd, &c, 1), 1);
  EXPECT_EQ(c, 'c');
  close(r.fd);
}

// Paths are built in PATH_MAX buffers: what fits is joined and cut as a
// path is; what does not is refused with ENAMETOOLONG, never cut short.
TEST(PathParts, JoinAndDirectoryPartFitAPathBufferOrAreRefused) {
  const std::string most(PATH_MAX - 3, 'd');  // with "/x" and the NUL: full
  struct Case {
    const char* label;
    std::string dir;
    const char* file;
    bool fits;
    std::string joined;
  };
  const Case joins[] = {
      {"current directory", "", "a.ini", true, "a.ini"},
      {"one slash added", "dir", "a.ini", true, "dir/a.ini"},
      {"no second slash", "dir/", "a.ini", true, "dir/a.ini"},
      {"root", "/", "a.ini", true, "/a.ini"},
      {"just fits", most, "x", true, most + "/x"},
      {"one byte over", most, "xy", false, ""},
  };
  for (const Case& c : joins) {
    char out[PATH_MAX];
    errno = 0;
    EXPECT_EQ(profiles::os::JoinPath(c.dir.data(), c.dir.size(), c.file, out), c.fits) << c.label;
    if (c.fits) {
      EXPECT_EQ(std::string(out), c.joined) << c.label;
    } else {
      EXPECT_EQ(errno, ENAMETOOLONG) << c.label;
    }
  }
  struct Dir {
    const char* label;
    std::string path;
    std::string dir;
  };
  const Dir dirs[] = {
      {"bare name", "a.ini", ""},     {"relative", "sub/deeper/a.ini", "sub/deeper"},
      {"in the root", "/a.ini", "/"}, {"absolute", "/etc/a.ini", "/etc"},
      {"longest", most + "/x", most},
  };
  for (const Dir& d : dirs) {
    char out[PATH_MAX];
    ASSERT_TRUE(profiles::os::DirName(d.path.c_str(), out)) << d.label;
    EXPECT_EQ(std::string(out), d.dir) << d.label;
  }
}

// A PATH directory too long to join with the name is no place the name can
// be: the search stops there with the open's own reason, as it would had
// the system been asked.
TEST_F(PathSearch, PathEntryTooLongForAPathFailsAsItsOpenWould) {
  const std::string too_long(PATH_MAX, 'd');
  testutil::ScopedEnv path("PATH", (too_long + ":" + dir_ / "two").c_str());
  const SearchResult r = Search("test.ini");
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.open_errno, ENAMETOOLONG);
  EXPECT_STREQ(r.path, "");
}

TEST_F(PathSearch, WithoutOpenat2TheWalkFindsTheSame) {
  // A kernel without openat2 (ENOSYS): every path is walked, and finds what
  // the one call finds, links followed as it would follow them.
  ASSERT_EQ(symlink("sub", "via"), 0);
  ASSERT_EQ(symlink("via/x.ini", "chain.ini"), 0);
  const std::string two = dir_ / "two";
  testutil::ScopedEnv path("PATH", two.c_str());
  const std::string names[] = {"sub/x.ini",          "via/x.ini",        "chain.ini",
                               "./sub/../sub/x.ini", dir_ / "via/x.ini", "sub/y.ini",
                               "via/missing.ini",    "a_file/x.ini"};
  for (const std::string& name : names) {
    profiles::os::PosixFs real;
    SearchResult want = SearchPath(real, name.c_str());
    profiles::testing::FaultFs fs;
    fs.set_refuse_openat2(true);
    fs.FailAt(0, 0);
    SearchResult got = SearchPath(fs, name.c_str());
    EXPECT_EQ(got.found, want.found) << name;
    EXPECT_EQ(got.open_errno, want.open_errno) << name;
    EXPECT_STREQ(got.path, want.path) << name;
    ASSERT_EQ(got.fd >= 0, want.fd >= 0) << name;
    if (got.fd >= 0) {
      char a[8] = {}, b[8] = {};
      EXPECT_EQ(read(got.fd, a, sizeof a - 1), read(want.fd, b, sizeof b - 1)) << name;
      EXPECT_STREQ(a, b) << name;
      close(got.fd);
      close(want.fd);
    }
    const auto& log = fs.log();
    if (name.find('/') != std::string::npos) {
      EXPECT_NE(std::find(log.begin(), log.end(), "openat2"), log.end()) << name;
    }
  }
}

}  // namespace
