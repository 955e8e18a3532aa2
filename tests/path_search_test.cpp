// Finding the profile: its own directory first, then each PATH directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/search.h"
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
  struct Case { std::string name; bool found; std::string path; };
  const Case cases[] = {
      {"here.ini", true, "here.ini"},               // the current directory wins
      {"test.ini", true, two + "/test.ini"},        // second PATH directory
      {"both.ini", true, one + "/both.ini"},        // the first PATH directory wins
      {"sub/x.ini", true, "sub/x.ini"},             // a directory part, as given
      {"sub/y.ini", true, two + "/y.ini"},          // then its last component
      {dir_ / "sub/x.ini", true, dir_ / "sub/x.ini"},
      {"missing.ini", false, ""},
      {"*.ini", false, ""},                         // wildcards are never found
      {"te?t.ini", false, ""},
      {"sub/", false, ""},                          // no file part
      {"", false, ""},
      {"dir.ini", true, "dir.ini"},                 // any entry counts, a directory too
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

}  // namespace
