// SPDX-License-Identifier: MIT
// The update pipeline against what others do to a profile meanwhile: a
// killed update's leftover and names planted where it goes, a lock that
// stays taken, a directory swapped while the update runs, and locks that
// need a writer's descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "os/update.h"
#include "profiles/internal.h"
#include "test_util.h"
#include "testing/fault_fs.h"

namespace {

using profiles::testing::FaultFs;

const std::string kBase = "[A]\r\nx=1\r\n[B]\r\nz=3\r\n";
const std::string kSet = "[A]\r\nx=2\r\n[B]\r\nz=3\r\n";
// Where an update of p.ini links its new content before the rename.
const char kLeftover[] = ".prf.p.ini.tmp";

struct Mode {
  const char* label;
  bool refuse_tmpfile;
};
const Mode kModes[] = {{"unnamed", false}, {"named", true}};

// The calls of a clean update of p.ini (kBase to kSet).
std::vector<std::string> CleanLog(FaultFs& fs) {
  testutil::WriteFile("p.ini", kBase);
  fs.FailAt(0, 0);
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1);
  return fs.log();
}

TEST(Leftovers, KilledUpdateLeftoverGoesWithTheNextUpdate) {
  for (const Mode& mode : kModes) {
    testutil::ScratchDir dir;
    FaultFs fs;
    fs.set_refuse_tmpfile(mode.refuse_tmpfile);
    // Killed just before the rename: the new content has its name.
    const long rename = testutil::LastCall(CleanLog(fs), "renameat");
    ASSERT_GT(rename, 0);
    for (int kill = 0; kill < 3; ++kill) {
      testutil::WriteFile("p.ini", kBase);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        fs.FailAt(0, 0);
        fs.set_before_call([rename](long n, const char*) {
          if (n == rename) _exit(0);
        });
        profiles::WriteString(fs, "A", "x", "2", "p.ini");
        _exit(1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode.label;
      EXPECT_EQ(testutil::ReadFile("p.ini"), kBase) << mode.label;
      ASSERT_NE(dir.Strays({"p.ini"}), testutil::Names{}) << mode.label << ": nothing was left";
    }
    fs.FailAt(0, 0);
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1) << mode.label;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kSet) << mode.label;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << mode.label;
  }
}

TEST(Leftovers, UpdateKilledAtAnyCallLeavesNothingAfterTheNextOne) {
  // SIGKILL before each call of an update in turn (the named file's
  // creation and whatever follows it included): whatever that left, the
  // next update removes.
  for (const Mode& mode : kModes) {
    testutil::ScratchDir dir;
    FaultFs fs;
    fs.set_refuse_tmpfile(mode.refuse_tmpfile);
    const std::vector<std::string> log = CleanLog(fs);
    ASSERT_GT(log.size(), 5u) << mode.label;
    for (long n = 1; n <= static_cast<long>(log.size()); ++n) {
      const std::string where = std::string(mode.label) + ", killed before call " +
                                std::to_string(n) + " (" + log[static_cast<size_t>(n - 1)] + ")";
      for (const std::string& name : testutil::Strays(".")) unlink(name.c_str());
      testutil::WriteFile("p.ini", kBase);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        fs.FailAt(0, 0);
        fs.set_before_call([n](long call, const char*) {
          if (call == n) raise(SIGKILL);
        });
        profiles::WriteString(fs, "A", "x", "2", "p.ini");
        _exit(1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
      const std::string left = testutil::ReadFile("p.ini");
      EXPECT_TRUE(left == kBase || left == kSet) << where;
      fs.FailAt(0, 0);
      EXPECT_EQ(profiles::WriteString(fs, "A", "x", "3", "p.ini"), 1) << where;
      EXPECT_EQ(testutil::ReadFile("p.ini"), "[A]\r\nx=3\r\n[B]\r\nz=3\r\n") << where;
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << where;
    }
  }
}

TEST(Leftovers, PlantedNameIsRemovedNeverWrittenThrough) {
  struct Plant {
    const char* what;
    int (*make)();
  };
  const Plant plants[] = {
      {"symbolic link", [] { return symlink("victim", kLeftover); }},
      {"hard link", [] { return link("victim", kLeftover); }},
      {"file", [] {
         testutil::WriteFile(kLeftover, "planted");
         return 0;
       }},
  };
  for (const Mode& mode : kModes) {
    for (const Plant& plant : plants) {
      const std::string where = std::string(mode.label) + ", " + plant.what;
      testutil::ScratchDir dir;
      testutil::WriteFile("victim", "victim's bytes");
      testutil::WriteFile("p.ini", kBase);
      ASSERT_EQ(plant.make(), 0) << where;
      FaultFs fs;
      fs.set_refuse_tmpfile(mode.refuse_tmpfile);
      fs.FailAt(0, 0);
      EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1) << where;
      EXPECT_EQ(testutil::ReadFile("p.ini"), kSet) << where;
      EXPECT_EQ(testutil::ReadFile("victim"), "victim's bytes") << where;
      EXPECT_EQ(dir.Strays({"p.ini", "victim"}), testutil::Names{}) << where;
    }
  }
}

TEST(Leftovers, NameThatMayNotBeRemovedGivesWayToARandomOne) {
  // As in a sticky directory, where another user's file of that name may
  // not be removed or replaced (EPERM): the update uses a random name, and
  // that file stays as it was.
  for (const Mode& mode : kModes) {
    testutil::ScratchDir dir;
    FaultFs fs;
    fs.set_refuse_tmpfile(mode.refuse_tmpfile);
    // The first call that would remove the planted name, in either mode.
    const long at = testutil::NthCall(CleanLog(fs), "unlinkat");
    ASSERT_GT(at, 0) << mode.label;
    testutil::WriteFile("p.ini", kBase);
    testutil::WriteFile(kLeftover, "someone else's");
    fs.FailAt(at, EPERM);
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1) << mode.label;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kSet) << mode.label;
    EXPECT_EQ(testutil::ReadFile(kLeftover), "someone else's") << mode.label;
    EXPECT_EQ(dir.Strays({"p.ini", kLeftover}), testutil::Names{}) << mode.label;
  }
}

// Holds a shared lock on `path` through a description of its own, as
// `flock -s` does, until released.
class SharedLock {
 public:
  explicit SharedLock(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_SH), 0);
  }
  ~SharedLock() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(LockWait, LockHeldPastTheBoundGivesWouldBlockAndTouchesNothing) {
  for (int wait_ms : {0, 300}) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", kBase);
    struct stat before;
    ASSERT_EQ(stat("p.ini", &before), 0);
    SharedLock reader("p.ini");
    // Released long after the bound: an update that waited for it would
    // get the lock then.
    std::thread release([&reader] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      reader.Release();
    });
    profiles::os::PosixFs fs;
    {
      profiles::os::Update update(fs, "p.ini", wait_ms);
      errno = 0;
      EXPECT_EQ(update.Lock(), profiles::os::Update::Found::kFailed) << wait_ms;
      EXPECT_EQ(errno, EWOULDBLOCK) << wait_ms;
    }
    release.join();
    struct stat after;
    ASSERT_EQ(stat("p.ini", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(testutil::ReadFile("p.ini"), kBase);
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
  }
}

TEST(LockWait, LockReleasedWithinTheBoundIsTaken) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kBase);
  SharedLock reader("p.ini");
  std::thread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader.Release();
  });
  profiles::os::PosixFs fs;
  profiles::os::Update update(fs, "p.ini", 20 * 1000);
  EXPECT_EQ(update.Lock(), profiles::os::Update::Found::kLocked);
  release.join();
}

TEST(SwappedDirectory, UpdateLandsWhereItCheckedOrNowhere) {
  // d/p.ini is the attacker's; T/p.ini the victim's. While the update of
  // d/p.ini runs, d is renamed away and replaced by a link to T.
  const std::string kVictim = "[A]\r\nx=victim\r\n";
  for (const Mode& mode : kModes) {
    for (const char* call : {"openat", "flock", "fstatat", "linkat", "renameat", "fsync"}) {
      const std::string where = std::string(mode.label) + ", swapped before " + call;
      testutil::ScratchDir dir;
      ASSERT_EQ(mkdir("d", 0755), 0);
      ASSERT_EQ(mkdir("T", 0755), 0);
      testutil::WriteFile("d/p.ini", kBase);
      testutil::WriteFile("T/p.ini", kVictim);
      FaultFs fs;
      fs.set_refuse_tmpfile(mode.refuse_tmpfile);
      fs.FailAt(0, 0);
      bool swapped = false;
      fs.set_before_call([&](long, const char* name) {
        if (swapped || std::string(name) != call) return;
        swapped = true;
        EXPECT_EQ(rename("d", "d.old"), 0);
        EXPECT_EQ(symlink("T", "d"), 0);
      });
      const BOOL result = profiles::WriteString(fs, "A", "x", "2", "d/p.ini");
      fs.set_before_call(nullptr);
      if (!swapped) continue;  // this mode makes no such call
      EXPECT_EQ(testutil::ReadFile("T/p.ini"), kVictim) << where;
      EXPECT_EQ(testutil::ReadFile("d.old/p.ini"), result == 1 ? kSet : kBase) << where;
      EXPECT_EQ(testutil::Strays("T", {"p.ini"}), testutil::Names{}) << where;
      EXPECT_EQ(testutil::Strays("d.old", {"p.ini"}), testutil::Names{}) << where;
    }
  }
}

TEST(NetworkLocks, ExclusiveLockOnAWritersDescriptor) {
  // Where flock is emulated by record locks (NFS), an exclusive lock on a
  // descriptor open only for reading fails (EBADF).
  testutil::ScratchDir dir;
  FaultFs fs;
  fs.set_lock_needs_write(true);
  testutil::WriteFile("p.ini", kBase);
  fs.FailAt(0, 0);
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kSet);

  // A profile we may not write (its open for writing refused): 0 with
  // EACCES for a change, ENOENT for a delete that finds nothing, untouched.
  const long rw_open = testutil::NthCall(fs.log(), "openat");
  ASSERT_GT(rw_open, 0);
  for (const char* section : {"A", "Nope"}) {
    testutil::WriteFile("p.ini", kBase);
    fs.FailAt(rw_open, EACCES);
    errno = 0;
    const bool remove = std::string(section) == "Nope";
    EXPECT_EQ(profiles::WriteString(fs, section, remove ? nullptr : "x", remove ? nullptr : "3",
                                    "p.ini"),
              0)
        << section;
    EXPECT_EQ(errno, remove ? ENOENT : EACCES) << section;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kBase) << section;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << section;
  }
}

}  // namespace
