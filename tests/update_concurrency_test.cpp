// Several processes updating one profile at once: no update is lost, and a
// reader never sees a partial profile.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "profiles/profiles.h"
#include "test_util.h"

namespace {

TEST(ConcurrentUpdates, NoneIsLostAndReadersSeeWholeProfiles) {
  testutil::ScratchDir dir;
  std::string start = "[base]\r\ncommon=1\r\n";
  // Some bulk, so that an update takes long enough to overlap with others.
  for (int i = 0; i < 3000; ++i) start += "[pad" + std::to_string(i) + "]\r\nv=1\r\n";
  testutil::WriteFile("p.ini", start);

  const int kWriters = 6, kRounds = 30;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string key = "k" + std::to_string(w);
      const std::string section = "own" + std::to_string(w);
      int failures = 0;
      for (int r = 0; r < kRounds; ++r) {
        const std::string value = std::to_string(r);
        failures += WritePrivateProfileString("base", key.c_str(), value.c_str(), "p.ini") != 1;
        failures += WritePrivateProfileString(section.c_str(), "r", value.c_str(), "p.ini") != 1;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Every version of the profile holds base/common=1.
    char out[8];
    for (int i = 0; i < 400; ++i) {
      if (GetPrivateProfileString("base", "common", "", out, sizeof out, "p.ini") != 1)
        _exit(1);
    }
    _exit(0);
  }

  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's update failed";
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a broken profile";

  const std::string last = std::to_string(kRounds - 1);
  char out[16];
  for (int w = 0; w < kWriters; ++w) {
    const std::string key = "k" + std::to_string(w);
    const std::string section = "own" + std::to_string(w);
    EXPECT_EQ(GetPrivateProfileString("base", key.c_str(), "", out, sizeof out, "p.ini"), 2) << key;
    EXPECT_EQ(out, last) << key;
    EXPECT_EQ(GetPrivateProfileString(section.c_str(), "r", "", out, sizeof out, "p.ini"), 2);
    EXPECT_EQ(out, last) << section;
  }
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

}  // namespace
