// SPDX-License-Identifier: MIT
// Updates beside other programs that lock a profile with POSIX record locks
// (fcntl, lockf, as crudini and Python's fcntl.lockf do): an update keeps
// out such a write lock, and is kept out by one, from its read to its
// replacement; readers share with it, so no lookup waits for an update that
// goes by rename.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profiles/internal.h"
#include "profiles/profiles.h"
#include "testing/fault_fs.h"
#include "test_util.h"

namespace {

using profiles::testing::FaultFs;

const std::string kBase = "[A]\r\nx=1\r\n[B]\r\nz=3\r\n";
const std::string kSet = "[A]\r\nx=2\r\n[B]\r\nz=3\r\n";

// Another process holding a POSIX record lock (fcntl F_SETLK) of `type` on
// all of `path`, until Release() or the end of the scope.
class ForeignLock {
 public:
  ForeignLock(const std::string& path, short type) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go_[1]);
      const int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      char c = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      // Held until the parent closes its end.
      while (read(go_[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(go_[0]);
    char c = 'n';
    held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~ForeignLock() { Release(); }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (pid_ <= 0) return;
    close(go_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

// Whether another process may take a POSIX record lock of `type` on all of
// `path` right now, without waiting.
bool OthersMayLock(const std::string& path, short type) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (fd < 0) _exit(2);
    if (fcntl(fd, F_SETLK, &lock) == 0) _exit(0);
    _exit(errno == EAGAIN || errno == EACCES ? 1 : 3);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    ADD_FAILURE() << "the probe for a lock did not run";
    return false;
  }
  EXPECT_LT(WEXITSTATUS(status), 2) << "the probe for a lock failed";
  return WEXITSTATUS(status) == 0;
}

profiles::WriteOptions Waiting(int ms) {
  profiles::WriteOptions o;
  o.lock_wait_ms = ms;
  return o;
}

TEST(ForeignRecordLocks, AWriteLockHeldKeepsAnUpdateOutWithinItsWait) {
  // Another program's write lock: the update waits for it, within its
  // bound, and touches nothing until it has gone.
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kBase);
  struct stat before;
  ASSERT_EQ(stat("p.ini", &before), 0);
  const profiles::WriteOp set{"A", "x", "2"};
  profiles::os::PosixFs fs;
  {
    ForeignLock other("p.ini", F_WRLCK);
    ASSERT_TRUE(other.held());
    errno = 0;
    EXPECT_EQ(profiles::WriteStrings(fs, &set, 1, "p.ini", Waiting(300)), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    struct stat after;
    ASSERT_EQ(stat("p.ini", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(testutil::ReadFile("p.ini"), kBase);

    // Let go within the wait: the update follows.
    std::thread release([&other] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.Release();
    });
    EXPECT_EQ(profiles::WriteStrings(fs, &set, 1, "p.ini", Waiting(20 * 1000)), 1);
    release.join();
  }
  EXPECT_EQ(testutil::ReadFile("p.ini"), kSet);
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

TEST(ForeignRecordLocks, AnUpdateKeepsAWriterOutFromItsReadToItsReplacement) {
  // At each step of an update, another program may take a read lock on
  // the profile (as a lookup, which never waits then) but not a write lock;
  // in place, from the overwrite on, neither.
  struct Case {
    const char* what;
    bool in_place;
    const char* call;  // the step, before its first call of that name
    bool readers;      // whether a read lock may be had then
  };
  const Case cases[] = {
      {"rename: the read", false, "pread", true},
      {"rename: the new file's sync", false, "fsync", true},
      {"rename: the replacement", false, "renameat", true},
      {"in place: the read", true, "pread", true},
      {"in place: the new file's sync", true, "fsync", true},
      {"in place: the overwrite's cut", true, "ftruncate", false},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", kBase);
    FaultFs fs;
    fs.FailAt(0, 0);
    if (c.in_place) {
      // The link beside the profile refused, as for a bind-mounted one.
      long link = 0;
      {
        FaultFs probe;
        probe.FailAt(0, 0);
        ASSERT_EQ(profiles::WriteString(probe, "A", "x", "3", "p.ini"), 1);
        for (size_t i = 0; i < probe.log().size() && link == 0; ++i)
          if (probe.log()[i] == "linkat") link = static_cast<long>(i) + 1;
      }
      ASSERT_GT(link, 0) << c.what;
      testutil::WriteFile("p.ini", kBase);
      fs.FailAt(link, EACCES);
    }
    bool checked = false;
    fs.set_before_call([&](long, const char* name) {
      if (checked || std::string(name) != c.call) return;
      checked = true;
      EXPECT_FALSE(OthersMayLock("p.ini", F_WRLCK)) << c.what;
      EXPECT_EQ(OthersMayLock("p.ini", F_RDLCK), c.readers) << c.what;
      if (c.readers) {
        char out[8];
        errno = 0;
        GetPrivateProfileString("A", "x", "dflt", out, sizeof out, "p.ini");
        EXPECT_STREQ(out, "1") << c.what;
        EXPECT_EQ(errno, 0) << c.what;
      }
    });
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1) << c.what;
    fs.set_before_call(nullptr);
    EXPECT_TRUE(checked) << c.what << ": no " << c.call;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kSet) << c.what;
    // Gone with the update.
    EXPECT_TRUE(OthersMayLock("p.ini", F_WRLCK)) << c.what;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << c.what;
  }
}

// Runs `script` with sh in the background; its exit status comes from
// Wait().
class Shell {
 public:
  explicit Shell(const std::string& script) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Shell() { Wait(); }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

 private:
  pid_t pid_ = -1;
};

// The keys of a profile's section `section` as either tool writes them
// (`k=v` or `k = v`), CR dropped.
std::map<std::string, std::string> Keys(const std::string& text, const std::string& section) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
      continue;
    }
    const size_t eq = line.find('=');
    if (current != section || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      while (!s.empty() && s.back() == ' ') s.pop_back();
      while (!s.empty() && s.front() == ' ') s.erase(0, 1);
      return s;
    };
    keys.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return keys;
}

TEST(ForeignRecordLocks, CrudiniAndTheCommandSideBySideLoseNothing) {
  // 200 rounds of `crudini --set` and of `profiles set`, of different keys
  // of one profile, side by side: crudini locks with lockf, so each waits
  // for the other, and every key is there at the end. Readers of each tool
  // meanwhile always find the last section whole.
  if (testutil::RunTool({"sh", "-c", "command -v crudini"}).status != 0) PROFILES_LACKS("crudini");
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[S]\r\nbase=1\r\n[T]\r\nsentinel=1\r\n");
  // The command as a shell runs it: through the emulator of a cross build.
  const std::string emulator = PROFILES_EMULATOR;
  const std::string cli = (emulator.empty() ? "" : emulator + " ") + "'" + PROFILES_CLI + "'";
  const int kRounds = 200;
  const std::string rounds = "i=1; while [ $i -le " + std::to_string(kRounds) + " ]; do ";
  const std::string next = "i=$((i+1)); done";
  Shell crudini(rounds + "crudini --set p.ini S c$i $i || exit 1; " + next);
  Shell ours(rounds + cli + " set p.ini S p$i $i || exit 1; " + next);
  // Readers, until both writers are done (the stop file): a torn profile
  // would lose [T]. Each counts its reads into a file of its own.
  Shell crudini_reader(
      "n=0; while [ ! -e stop ]; do v=$(crudini --get p.ini T sentinel) || exit 1; "
      "[ \"$v\" = 1 ] || exit 2; n=$((n+1)); done; echo $n > crudini.reads");
  Shell our_reader("n=0; while [ ! -e stop ]; do v=$(" + cli +
                   " get p.ini T sentinel) || exit 1; "
                   "[ \"$v\" = 1 ] || exit 2; n=$((n+1)); done; echo $n > ours.reads");
  EXPECT_EQ(crudini.Wait(), 0) << "crudini --set failed";
  EXPECT_EQ(ours.Wait(), 0) << "profiles set failed";
  testutil::WriteFile("stop", "");
  EXPECT_EQ(crudini_reader.Wait(), 0) << "crudini --get failed (1) or saw a torn profile (2)";
  EXPECT_EQ(our_reader.Wait(), 0) << "profiles get failed (1) or saw a torn profile (2)";
  EXPECT_GT(std::atoi(testutil::ReadFile("crudini.reads").c_str()), 0);
  EXPECT_GT(std::atoi(testutil::ReadFile("ours.reads").c_str()), 0);

  const std::map<std::string, std::string> keys = Keys(testutil::ReadFile("p.ini"), "S");
  int lost = 0;
  std::string first_lost;
  for (int i = 1; i <= kRounds; ++i) {
    for (const char* tool : {"c", "p"}) {
      const std::string key = tool + std::to_string(i);
      const auto it = keys.find(key);
      if (it == keys.end() || it->second != std::to_string(i)) {
        if (lost++ == 0) first_lost = key;
      }
    }
  }
  EXPECT_EQ(lost, 0) << "keys lost, the first " << first_lost;
  EXPECT_EQ(Keys(testutil::ReadFile("p.ini"), "T").at("sentinel"), "1");
  EXPECT_EQ(dir.Strays({"p.ini", "stop", "crudini.reads", "ours.reads"}), testutil::Names{});
}

}  // namespace
