// Hard stops: an update of a large profile is killed with SIGKILL at random
// instants. After every kill the profile holds exactly its old or exactly
// its new bytes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "profiles/profiles.h"
#include "test_util.h"

namespace {

std::string BigProfile(char flag) {
  std::string s;
  s.reserve(21 << 20);
  int i = 0;
  while (s.size() < (10u << 20)) s += "[s" + std::to_string(i++) + "]\r\nkey=value\r\nother=1\r\n";
  s += std::string("[mid]\r\nflag=") + flag + "\r\n";
  while (s.size() < (20u << 20)) s += "[s" + std::to_string(i++) + "]\r\nkey=value\r\nother=1\r\n";
  return s;
}

int RemoveTemporaries() {
  int removed = 0;
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(".prf", 0) == 0 && unlink(name.c_str()) == 0) ++removed;
    }
    closedir(d);
  }
  return removed;
}

TEST(HardStops, KilledUpdateLeavesOldOrNewProfile) {
  testutil::ScratchDir dir;
  const std::string profiles[2] = {BigProfile('0'), BigProfile('1')};
  testutil::WriteFile("p.ini", profiles[0]);

  // How long one update takes here, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(WritePrivateProfileString("mid", "flag", "1", "p.ini"), 1);
  ASSERT_EQ(WritePrivateProfileString("mid", "flag", "0", "p.ini"), 1);
  const auto update_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start).count() / 2;
  ASSERT_EQ(testutil::ReadFile("p.ini"), profiles[0]);

  const char* env = std::getenv("PROFILES_KILLS");
  const int kills = env != nullptr ? std::atoi(env) : 120;
  std::mt19937 rng(12345);
  int state = 0, intact = 0, finished = 0, temporaries = 0;
  for (int k = 0; k < kills; ++k) {
    const char* want = state == 0 ? "1" : "0";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(WritePrivateProfileString("mid", "flag", want, "p.ini") == 1 ? 0 : 1);
    usleep(static_cast<useconds_t>(rng() % static_cast<unsigned>(update_us * 13 / 10 + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) ++finished;
    const std::string now = testutil::ReadFile("p.ini");
    if (now == profiles[0] || now == profiles[1]) {
      ++intact;
      state = now == profiles[1] ? 1 : 0;
    } else {
      ADD_FAILURE() << "kill " << k << ": profile of " << now.size() << " bytes is neither";
      testutil::WriteFile("p.ini", profiles[state]);
    }
    temporaries += RemoveTemporaries();
  }
  std::printf("hard stops: %d kills of a %zu-byte update (%lld us), %d profiles intact, "
              "%d updates finished first, %d temporary files left by killed updates\n",
              kills, profiles[0].size(), static_cast<long long>(update_us), intact, finished,
              temporaries);
  EXPECT_EQ(intact, kills);
}

}  // namespace
