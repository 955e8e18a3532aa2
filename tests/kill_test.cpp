// SPDX-License-Identifier: MIT
// Hard stops: an update of a large profile is killed with SIGKILL, SIGINT
// or SIGTERM at random instants, or outgrows the file size limit. After
// every stop the profile holds exactly its old or exactly its new bytes,
// hardly ever is anything else left beside it, and the next update removes
// what was. On the in-place path (a profile in a directory its user may not
// write, a bind-mounted profile) a stop may leave the profile torn, but
// then with a whole recovery copy, and the next update completes it.

#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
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

// The stops of a kill loop: `kills` SIGKILLs, then a third as many of
// SIGINT and SIGTERM in turn (a user's Ctrl-C while a program saves), each
// sent at a random instant within 1.3 times what one update takes here.
class Stops {
 public:
  Stops(int kills, uint32_t seed, long long update_us)
      : kills_(kills), rng_(seed), update_us_(update_us) {}
  int kills() const { return kills_; }
  int count() const { return kills_ + kills_ / 3; }
  // Sends stop `k` (from 0) to `pid` at its instant.
  void Stop(int k, pid_t pid) {
    usleep(static_cast<useconds_t>(rng_() % static_cast<unsigned>(update_us_ * 13 / 10 + 1)));
    kill(pid, k < kills_ ? SIGKILL : ((k - kills_) % 2 == 0 ? SIGINT : SIGTERM));
  }

 private:
  int kills_;
  std::mt19937 rng_;
  long long update_us_;
};

TEST(HardStops, KilledUpdateLeavesOldOrNewProfile) {
  testutil::ScratchDir dir;
  const std::string profiles[2] = {BigProfile('0'), BigProfile('1')};
  testutil::WriteFile("p.ini", profiles[0]);

  // How long one update takes here, to spread the kills over it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(WritePrivateProfileString("mid", "flag", "1", "p.ini"), 1);
  ASSERT_EQ(WritePrivateProfileString("mid", "flag", "0", "p.ini"), 1);
  const auto update_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count() /
                         2;
  ASSERT_EQ(testutil::ReadFile("p.ini"), profiles[0]);

  const char* env = std::getenv("PROFILES_KILLS");
  // 200 stops in all: enough that the 1-in-100 bound below is not at the
  // mercy of one unlucky kill in the window it allows.
  Stops stops(env != nullptr ? std::atoi(env) : 150, 12345, update_us);
  int state = 0, intact = 0, finished = 0, strays = 0;
  // Leftovers are not cleaned up between the stops: the updates must.
  std::set<std::pair<std::string, ino_t>> left = Strays();
  for (int k = 0; k < stops.count(); ++k) {
    const char* want = state == 0 ? "1" : "0";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(WritePrivateProfileString("mid", "flag", want, "p.ini") == 1 ? 0 : 1);
    stops.Stop(k, pid);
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
  std::printf(
      "hard stops: %d stops (%d SIGKILL, %d SIGINT/SIGTERM) of a %zu-byte update "
      "(%lld us), %d profiles intact, %d updates finished first, %d stray files left\n",
      stops.count(), stops.kills(), stops.count() - stops.kills(), profiles[0].size(),
      static_cast<long long>(update_us), intact, finished, strays);
  EXPECT_EQ(intact, stops.count());
  // Only the two calls between naming the new content and renaming it can
  // leave a file behind.
  EXPECT_LE(strays * 100, stops.count())
      << strays << " stray files after " << stops.count() << " stops";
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

// Where an in-place update is made, and by whom.
struct InPlaceScene {
  const char* name;
  // The profile is a bind mount of a file in another directory (its
  // recovery copy goes beside it), else a file of an ordinary user in
  // root's directory (the copy goes to the user's current directory).
  bool bind;
};

void PrintTo(const InPlaceScene& scene, std::ostream* os) { *os << scene.name; }

class InPlaceStops : public ::testing::TestWithParam<InPlaceScene> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) PROFILES_LACKS("root, for a mount namespace and another user");
    // A mount namespace of this test's own, so that its mounts go with it.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
    // An ext4 image of its own: on a tmpfs /tmp the recovery copy would be
    // refused; and a directory the other user can reach.
    char tmpl[] = "/tmp/profiles-kill-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(chmod(tmpl, 0755), 0);
    if (testutil::RunTool({"sh", "-c",
                           "cd " + root_ +
                               " && truncate -s 96M fs.img && mkfs.ext4 -q -F fs.img && "
                               "mkdir mnt && mount -o loop fs.img mnt && chmod 755 mnt && "
                               "mkdir mnt/prof mnt/host mnt/work"})
            .status != 0)
      PROFILES_LACKS("a loop mount of ext4 (mkfs.ext4, a loop device)");
    mounted_ = true;
    user_ = GetParam().bind ? 0 : 65534;
    ASSERT_EQ(chown(Dir("work").c_str(), user_, user_), 0);
  }

  void TearDown() override {
    if (bound_) umount(Dir("prof/p.ini").c_str());
    if (mounted_) umount((root_ + "/mnt").c_str());
    if (!root_.empty()) testutil::RunTool({"rm", "-rf", root_});
  }

  std::string Dir(const std::string& name) const { return root_ + "/mnt/" + name; }

  // Writes the profile as the scene keeps it.
  void Put(const std::string& content) {
    const std::string file = Dir(GetParam().bind ? "host/p.ini" : "prof/p.ini");
    testutil::WriteFile(file, content);
    ASSERT_EQ(chown(file.c_str(), user_, user_), 0);
    if (GetParam().bind && !bound_) {
      testutil::WriteFile(Dir("prof/p.ini"), "");
      ASSERT_EQ(mount(file.c_str(), Dir("prof/p.ini").c_str(), nullptr, MS_BIND, nullptr), 0);
      bound_ = true;
    }
  }

  // Starts an update of the profile by the scene's user, from its working
  // directory.
  pid_t Update(const char* app, const char* key, const std::string& value) const {
    const std::string profile = Dir("prof/p.ini"), work = Dir("work");
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The recovery place is the working directory.
    if (chdir(work.c_str()) != 0 || setenv("XDG_STATE_HOME", work.c_str(), 1) != 0) _exit(9);
    if (user_ != 0 && (setgroups(0, nullptr) != 0 || setresgid(user_, user_, user_) != 0 ||
                       setresuid(user_, user_, user_) != 0))
      _exit(9);
    _exit(WritePrivateProfileString(app, key, value.c_str(), profile.c_str()) == 1 ? 0 : 1);
  }

  // Every file but the profile in the directories an update uses: the
  // profile's, the bound file's and the current one.
  testutil::Names Left() const {
    testutil::Names all;
    for (const char* dir : {"prof", "host", "work"})
      for (const std::string& name : testutil::Strays(Dir(dir), {"p.ini"}))
        all.push_back(std::string(dir) + "/" + name);
    return all;
  }

  std::string root_;
  bool mounted_ = false, bound_ = false;
  uid_t user_ = 0;
};

TEST_P(InPlaceStops, KilledUpdateIsCompletedByTheNextOne) {
  // Two megabytes: the overwrite takes long enough to be stopped inside.
  // The stopped updates change the first key between a short and a long
  // value, which moves every later byte: a torn profile shows.
  std::string body;
  for (int i = 0; body.size() < (2u << 20); ++i)
    body += "[s" + std::to_string(i) + "]\r\nkey=value\r\n";
  const std::string values[2] = {"short", "a value some forty bytes longer than the other"};
  auto profile = [&](int v, int n) {
    return "[first]\r\nv=" + values[v] + "\r\n" + body + "[end]\r\nn=" + std::to_string(n) + "\r\n";
  };
  ASSERT_NO_FATAL_FAILURE(Put(profile(0, 0)));
  // How long one update takes here, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(testutil::WaitFor(Update("first", "v", values[1])), 0) << "an in-place update gave 0";
  ASSERT_EQ(testutil::WaitFor(Update("first", "v", values[0])), 0);
  const auto update_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count() /
                         2;
  ASSERT_EQ(testutil::ReadFile(Dir("prof/p.ini")), profile(0, 0));
  ASSERT_EQ(Left(), testutil::Names{});

  const char* env = std::getenv("PROFILES_KILLS");
  Stops stops(env != nullptr ? std::atoi(env) / 3 : 50, 54321, update_us);
  int v = 0, torn = 0, completed = 0;
  for (int k = 1; k <= stops.count(); ++k) {
    const pid_t pid = Update("first", "v", values[1 - v]);
    ASSERT_GE(pid, 0);
    stops.Stop(k - 1, pid);
    testutil::WaitFor(pid);
    const std::string old_p = profile(v, k - 1), new_p = profile(1 - v, k - 1);
    const std::string now = testutil::ReadFile(Dir("prof/p.ini"));
    std::optional<std::string> copy;
    for (const std::string& name : Left()) {
      const bool is_copy = name.size() > 5 && name.compare(name.size() - 5, 5, ".copy") == 0;
      if (is_copy) copy = testutil::ReadFile(Dir(name));
      EXPECT_TRUE(is_copy || name == "prof/.prf.p.ini.tmp") << "stop " << k << " left " << name;
    }
    if (copy) {
      EXPECT_TRUE(*copy == new_p) << "stop " << k << ": a recovery copy of " << copy->size()
                                  << " bytes is not the new profile";
    }
    if (now != old_p && now != new_p) {
      ++torn;
      EXPECT_TRUE(copy.has_value()) << "stop " << k << ": profile of " << now.size()
                                    << " bytes is neither, and no recovery copy";
    }
    // The next update completes what the stopped one left, and makes its
    // own change: then the profile is whole and nothing else is left.
    const int after = copy || now == new_p ? 1 - v : v;
    completed += copy.has_value();
    ASSERT_EQ(testutil::WaitFor(Update("end", "n", std::to_string(k))), 0)
        << "stop " << k << ": the next update gave 0";
    const std::string next = testutil::ReadFile(Dir("prof/p.ini"));
    EXPECT_TRUE(next == profile(after, k))
        << "stop " << k << ": after the next update the profile is " << next.size()
        << " bytes, not the whole one";
    EXPECT_EQ(Left(), testutil::Names{}) << "stop " << k << ", after the next update";
    if (HasFailure()) return;
    v = after;
  }
  std::printf(
      "hard stops: %s, %d stops of a %zu-byte in-place update (%lld us), %d torn, %d recovery "
      "copies "
      "completed by the next update\n",
      GetParam().name, stops.count(), profile(0, 0).size(), static_cast<long long>(update_us), torn,
      completed);
}

INSTANTIATE_TEST_SUITE_P(HardStops, InPlaceStops,
                         ::testing::Values(InPlaceScene{"UnwritableDirectory", false},
                                           InPlaceScene{"BindMountedProfile", true}),
                         [](const ::testing::TestParamInfo<InPlaceScene>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
