// SPDX-License-Identifier: MIT
// Hard stops: an update of a large profile is killed with SIGKILL, SIGINT
// or SIGTERM at random instants, or outgrows the file size limit. After
// every stop the profile holds exactly its old or exactly its new bytes,
// hardly ever is anything else left beside it, and the next update removes
// what was.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>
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

// Every file in the current directory but the profile, by name and inode.
std::set<std::pair<std::string, ino_t>> Strays() {
  std::set<std::pair<std::string, ino_t>> found;
  for (const std::string& name : testutil::Strays(".", {"p.ini"})) {
    struct stat st;
    if (lstat(name.c_str(), &st) == 0) found.insert({name, st.st_ino});
  }
  return found;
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
  // 200 stops in all: enough that the 1-in-100 bound below is not at the
  // mercy of one unlucky kill in the window it allows.
  const int kills = env != nullptr ? std::atoi(env) : 150;
  // SIGKILL for `kills` stops, then as many of SIGINT and SIGTERM (a user's
  // Ctrl-C while a program saves) between them.
  const int stops = kills + kills / 3;
  std::mt19937 rng(12345);
  int state = 0, intact = 0, finished = 0, strays = 0;
  // Leftovers are not cleaned up between the stops: the updates must.
  std::set<std::pair<std::string, ino_t>> left = Strays();
  for (int k = 0; k < stops; ++k) {
    const int sig = k < kills ? SIGKILL : (k % 2 == 0 ? SIGINT : SIGTERM);
    const char* want = state == 0 ? "1" : "0";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(WritePrivateProfileString("mid", "flag", want, "p.ini") == 1 ? 0 : 1);
    usleep(static_cast<useconds_t>(rng() % static_cast<unsigned>(update_us * 13 / 10 + 1)));
    kill(pid, sig);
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
    // A file this stop left (not one an earlier stop left and this update
    // did not get to).
    const std::set<std::pair<std::string, ino_t>> now_left = Strays();
    for (const auto& stray : now_left) strays += left.count(stray) == 0;
    left = now_left;
  }
  // Whatever the stops left, one update that runs to its end leaves
  // nothing but the profile.
  EXPECT_EQ(WritePrivateProfileString("mid", "flag", state == 0 ? "1" : "0", "p.ini"), 1);
  EXPECT_EQ(testutil::Strays(".", {"p.ini"}), testutil::Names{});
  std::printf("hard stops: %d stops (%d SIGKILL, %d SIGINT/SIGTERM) of a %zu-byte update "
              "(%lld us), %d profiles intact, %d updates finished first, %d stray files left\n",
              stops, kills, stops - kills, profiles[0].size(), static_cast<long long>(update_us),
              intact, finished, strays);
  EXPECT_EQ(intact, stops);
  // Only the two calls between naming the new content and renaming it can
  // leave a file behind.
  EXPECT_LE(strays * 100, stops) << strays << " stray files after " << stops << " stops";
}

TEST(HardStops, UpdateBeyondTheFileSizeLimitLeavesNothing) {
  testutil::ScratchDir dir;
  const std::string before = BigProfile('0');
  testutil::WriteFile("p.ini", before);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Smaller than the new profile: its write raises SIGXFSZ, which ends the
    // process.
    const rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(WritePrivateProfileString("mid", "flag", "1", "p.ini") == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(testutil::ReadFile("p.ini"), before);
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

}  // namespace
