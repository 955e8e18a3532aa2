// SPDX-License-Identifier: MIT
// The update pipeline against what others do to a profile meanwhile: a
// killed update's or creation's leftover, names planted where they go, a
// live creation's locked file, a lock that stays taken, a directory swapped
// while the update runs, and locks that need a writer's descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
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

const std::string& kTwoSections = testutil::TwoSections();
const std::string kSet = "[A]\r\nx=2\r\n[B]\r\nz=3\r\n";
// Where an update of p.ini links its new content before the rename.
const char kLeftover[] = ".prf.p.ini.tmp";

using Mode = testutil::PrepareMode;
const auto& kModes = testutil::kPrepareModes;

// The calls of a clean update of p.ini (kTwoSections to kSet).
std::vector<std::string> CleanLog(FaultFs& fs) {
  testutil::WriteFile("p.ini", kTwoSections);
  fs.FailAt(0, 0);
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1);
  return fs.log();
}

TEST(Leftovers, KilledUpdateLeftoverGoesWithTheNextUpdate) {
  for (const Mode& mode : kModes) {
    testutil::ScratchDir dir;
    testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
    FaultFs fs;
    fs.set_refuse_tmpfile(mode.refuse_tmpfile);
    // Killed just before the rename: the new content has its name.
    const long rename = testutil::LastCall(CleanLog(fs), "renameat");
    ASSERT_GT(rename, 0);
    for (int kill = 0; kill < 3; ++kill) {
      testutil::WriteFile("p.ini", kTwoSections);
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
      EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections) << mode.label;
      ASSERT_NE(dir.Strays({"p.ini"}), testutil::Names{}) << mode.label << ": nothing was left";
    }
    fs.FailAt(0, 0);
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1) << mode.label;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kSet) << mode.label;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << mode.label;
  }
}

// Where a creation of p.ini writes its content when it cannot be unnamed.
const char kCreationName[] = ".prf.p.ini.new";

// Where an in-place update of p.ini writes its recovery copy in the
// current directory before it is whole: after the profile's inode and
// birth time (nanoseconds, 0 where the file system keeps none).
std::string PartialName() {
  struct statx st;
  EXPECT_EQ(statx(AT_FDCWD, "p.ini", 0, STATX_INO | STATX_BTIME, &st), 0);
  const unsigned long long birth =
      (st.stx_mask & STATX_BTIME) != 0
          ? static_cast<unsigned long long>(st.stx_btime.tv_sec) * 1000000000u +
                st.stx_btime.tv_nsec
          : 0;
  return ".prf.p.ini." + std::to_string(st.stx_ino) + "." + std::to_string(birth) + ".part";
}

// What the tests below stop or plant names for: an update, a creation, and
// the paths a refused call sends them down.
struct PathCase {
  const char* label;
  bool exists;         // p.ini holds kTwoSections before; else there is none
  const char* divert;  // this call fails with `divert_errno` in the update:
                       // its `nth` one, or the one right after the first
                       // call named `after` ("" for none)
  int nth;
  const char* after;
  int divert_errno;
  std::string (*named)();  // the name its named new file takes
};
const PathCase kPathCases[] = {
    {"an update", true, "", 0, "", 0, [] { return std::string(kLeftover); }},
    {"a creation", false, "", 0, "", 0, [] { return std::string(kCreationName); }},
    // The profile's directory refuses the new file: the copy in place,
    // its recovery copy in the current directory.
    {"an update in place", true, "openat", 0, "access", EACCES, PartialName},
    // No exclusive rename: the new profile is linked, its name then removed.
    {"a creation without an exclusive rename", false, "renameat", 1, "", EINVAL,
     [] { return std::string(kCreationName); }},
};

// Every mode and path that runs: all but the unnamed creation without an
// exclusive rename, which an unnamed creation never tries (it links).
constexpr int kPathsRun = 7;
const char kPathsRunWhy[] =
    "the modes and paths that ran: a case that goes idle, or one more, shows here";

void Lay(const PathCase& c) {
  testutil::LayProfile(c.exists ? std::optional<std::string>(kTwoSections) : std::nullopt);
}

// Sends one update down the case's path: fails the call the case names as
// the calls come (a planted name or a kill changes how many come before).
class Divert {
 public:
  Divert(FaultFs& fs, const PathCase& c) : fs_(fs), c_(c) {}
  void operator()(long n, const char* name) {
    if (c_.divert[0] == '\0') return;
    const bool named = std::string(name) == c_.divert;
    // Right after each of the first two `after` calls: a set that is
    // refused its first new file beside the profile judges and tries a
    // second one, which must be refused too for the case's path to be
    // taken (the third is the recovery copy's, in the current directory).
    if (c_.after[0] != '\0') {
      if (after_seen_) {
        EXPECT_TRUE(named) << c_.label << ": call " << n << " is " << name;
        Fire(n);
      }
      after_seen_ = std::string(name) == c_.after && ++afters_ <= 2;
      return;
    }
    if (!fired_ && named && ++seen_ == c_.nth) Fire(n);
  }
  // Whether the call came (some paths make no such call in some modes).
  bool fired() const { return fired_ || c_.divert[0] == '\0'; }

 private:
  void Fire(long n) {
    fs_.AlsoFailAt(n, c_.divert_errno);
    fired_ = true;
  }
  FaultFs& fs_;
  const PathCase& c_;
  bool after_seen_ = false;
  int afters_ = 0;
  int seen_ = 0;
  bool fired_ = false;
};

// One update of the case, after FailAt(0, 0): x=2, diverted; `also` sees
// every call after the divert did. Returns the update's result, or -1 when
// the case's divert never came.
int RunDiverted(FaultFs& fs, const PathCase& c,
                const std::function<void(long, const char*)>& also = nullptr) {
  Divert divert(fs, c);
  fs.FailAt(0, 0);
  fs.set_before_call([&](long n, const char* name) {
    divert(n, name);
    if (also) also(n, name);
  });
  const int result = profiles::WriteString(fs, "A", "x", "2", "p.ini");
  fs.set_before_call(nullptr);
  return divert.fired() ? result : -1;
}

TEST(Leftovers, UpdateKilledAtAnyCallLeavesNothingAfterTheNextOne) {
  // SIGKILL before each call of an update or a creation in turn (the named
  // file's creation and whatever follows it included): whatever that left,
  // the next update removes.
  const std::string kCreated = "[A]\r\nx=2\r\n";
  int ran = 0;
  for (const Mode& mode : kModes) {
    for (const PathCase& c : kPathCases) {
      const std::string label = std::string(mode.label) + ", " + c.label;
      testutil::ScratchDir dir;
      testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
      FaultFs fs;
      fs.set_refuse_tmpfile(mode.refuse_tmpfile);
      Lay(c);
      const int clean = RunDiverted(fs, c);
      if (clean < 0) continue;  // this mode makes no such call
      ++ran;
      ASSERT_EQ(clean, 1) << label;
      const std::vector<std::string> log = fs.log();
      ASSERT_GT(log.size(), 5u) << label;
      for (long n = 1; n <= static_cast<long>(log.size()); ++n) {
        const std::string where = label + ", killed before call " + std::to_string(n) + " (" +
                                  log[static_cast<size_t>(n - 1)] + ")";
        Lay(c);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          RunDiverted(fs, c, [n](long call, const char*) {
            if (call == n) raise(SIGKILL);
          });
          _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
        if (!c.exists) {
          // A creation leaves no profile, or all of it.
          if (testutil::FileExists("p.ini")) {
            EXPECT_EQ(testutil::ReadFile("p.ini"), kCreated) << where;
          }
        } else if (c.divert_errno != EACCES) {
          // The in-place copy may leave the profile half-written: its
          // recovery copy completes it below.
          const std::string left = testutil::ReadFile("p.ini");
          EXPECT_TRUE(left == kTwoSections || left == kSet) << where;
        }
        fs.FailAt(0, 0);
        EXPECT_EQ(profiles::WriteString(fs, "A", "x", "3", "p.ini"), 1) << where;
        EXPECT_EQ(testutil::ReadFile("p.ini"),
                  c.exists ? "[A]\r\nx=3\r\n[B]\r\nz=3\r\n" : "[A]\r\nx=3\r\n")
            << where;
        EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << where;
      }
    }
  }
  EXPECT_EQ(ran, kPathsRun) << kPathsRunWhy;
}

// Lays down the case's profile and plants `make` under the name its named
// new file takes (after the profile that is there, or that the update
// makes); returns that name.
std::string Plant(const PathCase& c, const std::function<void(const char*)>& make) {
  Lay(c);
  testutil::WriteFile("p.ini", kTwoSections);
  const std::string name = c.named();
  if (!c.exists) unlink("p.ini");
  make(name.c_str());
  return name;
}

TEST(Leftovers, PlantedNameIsRemovedNeverWrittenThrough) {
  struct Planted {
    const char* what;
    int (*make)(const char* name);
  };
  const Planted plants[] = {
      {"symbolic link", [](const char* name) { return symlink("victim", name); }},
      {"hard link", [](const char* name) { return link("victim", name); }},
      {"file",
       [](const char* name) {
         testutil::WriteFile(name, "planted");
         return 0;
       }},
      {"FIFO", [](const char* name) { return mkfifo(name, 0600); }},
  };
  int ran = 0;
  for (const Mode& mode : kModes) {
    for (const PathCase& c : kPathCases) {
      for (const Planted& plant : plants) {
        const std::string where = std::string(mode.label) + ", " + c.label + ", " + plant.what;
        testutil::ScratchDir dir;
        testutil::ScopedEnv place("XDG_STATE_HOME",
                                  dir.path().c_str());  // the recovery place: here
        FaultFs fs;
        fs.set_refuse_tmpfile(mode.refuse_tmpfile);
        Plant(c, [&](const char* name) {
          testutil::WriteFile("victim", "victim's bytes");
          ASSERT_EQ(plant.make(name), 0) << where;
        });
        const int result = RunDiverted(fs, c);
        if (result < 0) continue;
        ++ran;
        EXPECT_EQ(result, 1) << where;
        EXPECT_EQ(testutil::ReadFile("p.ini"), c.exists ? kSet : "[A]\r\nx=2\r\n") << where;
        EXPECT_EQ(testutil::ReadFile("victim"), "victim's bytes") << where;
        EXPECT_EQ(dir.Strays({"p.ini", "victim"}), testutil::Names{}) << where;
      }
    }
  }
  EXPECT_EQ(ran, kPathsRun * 4) << kPathsRunWhy;
}

TEST(Leftovers, NameThatMayNotBeRemovedGivesWayToARandomOne) {
  // As in a sticky directory, where another user's file of that name may
  // not be removed or replaced (EPERM): the update uses a random name, and
  // that file stays as it was.
  auto someone_elses = [](const char* name) { testutil::WriteFile(name, "someone else's"); };
  int ran = 0;
  for (const Mode& mode : kModes) {
    for (const PathCase& c : kPathCases) {
      const std::string label = std::string(mode.label) + ", " + c.label;
      testutil::ScratchDir dir;
      testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
      FaultFs fs;
      fs.set_refuse_tmpfile(mode.refuse_tmpfile);
      // The call that removes the planted name: the one after which it is
      // gone.
      std::string name = Plant(c, someone_elses);
      long removed = 0;
      const int clean = RunDiverted(fs, c, [&](long n, const char*) {
        if (removed == 0 && !testutil::FileExists(name)) removed = n - 1;
      });
      if (clean < 0) continue;
      ++ran;
      ASSERT_EQ(clean, 1) << label;
      ASSERT_GT(removed, 0) << label;
      ASSERT_EQ(fs.log()[static_cast<size_t>(removed - 1)], "unlinkat") << label;
      name = Plant(c, someone_elses);
      EXPECT_EQ(RunDiverted(fs, c,
                            [&](long n, const char*) {
                              if (n == 1) fs.AlsoFailAt(removed, EPERM);
                            }),
                1)
          << label;
      EXPECT_EQ(testutil::ReadFile("p.ini"), c.exists ? kSet : "[A]\r\nx=2\r\n") << label;
      EXPECT_EQ(testutil::ReadFile(name), "someone else's") << label;
      EXPECT_EQ(dir.Strays({"p.ini", name}), testutil::Names{}) << label;
    }
  }
  EXPECT_EQ(ran, kPathsRun) << kPathsRunWhy;
}

TEST(Leftovers, LiveCreationsNameIsLeftAlone) {
  // Another process creating p.ini holds its named file locked while it
  // writes: neither a creation nor an update takes it from it. Once that
  // process is gone, its file is a leftover the next update removes.
  for (const Mode& mode : kModes) {
    testutil::ScratchDir dir;
    testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
    testutil::WriteFile(kCreationName, "live");
    struct stat live;
    ASSERT_EQ(stat(kCreationName, &live), 0);
    const int fd = open(kCreationName, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    FaultFs fs;
    fs.set_refuse_tmpfile(mode.refuse_tmpfile);
    fs.FailAt(0, 0);
    for (const char* value : {"2", "3"}) {  // a creation, then an update
      EXPECT_EQ(profiles::WriteString(fs, "A", "x", value, "p.ini"), 1) << mode.label;
      EXPECT_EQ(testutil::ReadFile("p.ini"), std::string("[A]\r\nx=") + value + "\r\n")
          << mode.label;
      struct stat now;
      ASSERT_EQ(stat(kCreationName, &now), 0) << mode.label << ", x=" << value;
      EXPECT_EQ(now.st_ino, live.st_ino) << mode.label;
      EXPECT_EQ(testutil::ReadFile(kCreationName), "live") << mode.label;
      EXPECT_EQ(dir.Strays({"p.ini", kCreationName}), testutil::Names{}) << mode.label;
    }
    close(fd);
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "4", "p.ini"), 1) << mode.label;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << mode.label;
  }
}

TEST(Leftovers, CreationWhoseNameIsTakenBeforeItsLockStartsAgain) {
  // Between the creation of its named file and its lock, a sweeper may
  // remove the name and another creation make its own under it: the file
  // the creation locked is then no longer the name's, and it must not go
  // on to put that other file in place.
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  FaultFs fs;
  fs.set_refuse_tmpfile(true);
  fs.FailAt(0, 0);
  bool taken = false;
  fs.set_before_call([&](long, const char* name) {
    if (taken || std::string(name) != "flock" || !testutil::FileExists(kCreationName)) return;
    taken = true;
    EXPECT_EQ(unlink(kCreationName), 0);
    testutil::WriteFile(kCreationName, "another creation's");
  });
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1);
  fs.set_before_call(nullptr);
  ASSERT_TRUE(taken);
  EXPECT_EQ(testutil::ReadFile("p.ini"), "[A]\r\nx=2\r\n");
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

TEST(Leftovers, CreationRemovesNoNameButItsOwn) {
  // Two creations of a missing p.ini at once, on the named fallback. The
  // first is about to remove its creation's name (it lost to a profile made
  // meanwhile, or linked its own); the second sweeps now, takes that name
  // for its own file, and stops before it writes. Whatever the first still
  // does must leave the second's file alone: the second then finds the
  // profile made and updates it (kExists), never fails.
  struct Case {
    const char* label;
    bool lose;  // the first's exclusive rename meets a profile made meanwhile
  };
  const Case cases[] = {{"a creation that lost", true},
                        {"a creation without an exclusive rename", false}};
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
      char b;
      if (read(go[0], &b, 1) != 1) _exit(90);
      FaultFs fs;
      fs.set_refuse_tmpfile(true);
      fs.FailAt(0, 0);
      bool paused = false, diverted = false;
      fs.set_before_call([&](long n, const char* name) {
        const std::string call = name;
        if (!c.lose && !diverted && call == "renameat") {
          diverted = true;
          fs.AlsoFailAt(n, EINVAL);
        }
        if (paused || call != "write") return;
        paused = true;
        char r = 'r';
        if (write(ready[1], &r, 1) != 1 || read(go[0], &r, 1) != 1) _exit(91);
      });
      // It found no profile a moment ago.
      profiles::os::Update update(fs, "p.ini");
      const std::string content = "[A]\r\ny=1\r\n";
      _exit(static_cast<int>(update.Create(content.data(), content.size())));
    }
    bool started = false, diverted = false;
    auto start_second = [&] {
      if (started) return;
      started = true;
      char b = 'g';
      ASSERT_EQ(write(go[1], &b, 1), 1);
      ASSERT_EQ(read(ready[0], &b, 1), 1);
    };
    FaultFs fs;
    fs.set_refuse_tmpfile(true);
    fs.FailAt(0, 0);
    fs.set_before_call([&](long n, const char* name) {
      const std::string call = name;
      if (!diverted && call == "renameat") {
        diverted = true;
        if (c.lose) {
          testutil::WriteFile("p.ini", "[A]\r\nx=1\r\n");
        } else {
          fs.AlsoFailAt(n, EINVAL);
        }
      }
      // The first's own name goes now: the second sweeps just before.
      if (diverted && call == "unlinkat" && testutil::FileExists(kCreationName)) start_second();
    });
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1) << c.label;
    fs.set_before_call(nullptr);
    start_second();
    char b = 'g';
    ASSERT_EQ(write(go[1], &b, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status)) << c.label;
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(profiles::os::Outcome::kExists))
        << c.label << ": the second creation's file was removed under it";
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
    EXPECT_EQ(testutil::ReadFile("p.ini"), "[A]\r\nx=2\r\n") << c.label;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << c.label;
  }
}

bool OnVolatileFileSystem(const char* path) {
  struct statfs st;
  return statfs(path, &st) == 0 && (static_cast<uint32_t>(st.f_type) == TMPFS_MAGIC ||
                                    static_cast<uint32_t>(st.f_type) == RAMFS_MAGIC);
}

// A recovery place that a reboot empties ($XDG_STATE_HOME on tmpfs) cannot
// keep the recovery copy: the next place takes it, and the in-place update
// is made, leaving nothing in either.
TEST(RecoveryPlace, OneThatARebootEmptiesIsPassedOver) {
  if (!OnVolatileFileSystem("/dev/shm")) PROFILES_LACKS("a tmpfs /dev/shm");
  if (OnVolatileFileSystem("/var/tmp")) PROFILES_LACKS("a /var/tmp that survives a reboot");
  char state[] = "/dev/shm/profiles-state-XXXXXX";
  ASSERT_NE(mkdtemp(state), nullptr);
  {
    testutil::ScratchDir dir;
    testutil::ScopedEnv place("XDG_STATE_HOME", state);
    const PathCase& in_place = kPathCases[2];
    Lay(in_place);
    FaultFs fs;
    errno = 0;
    const int result = RunDiverted(fs, in_place);
    const int err = errno;
    EXPECT_EQ(result, 1) << strerror(err);
    EXPECT_EQ(testutil::ReadFile("p.ini"), kSet);
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
    EXPECT_EQ(testutil::Strays(state, {}), testutil::Names{});
  }
  EXPECT_EQ(rmdir(state), 0);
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

// The owner narrows the profile's mode while an update runs (after the
// lock, before or after the new file takes the mode): the new profile is
// never wider than the profile at its commit.
TEST(Permissions, ChmodDuringTheUpdateIsNotUndone) {
  struct Case {
    const char* before;  // the call before which the owner's chmod runs
    mode_t from, to;
  };
  const Case cases[] = {
      {"fchown", 0640, 0600},      // as the commit begins
      {"flistxattr", 0644, 0640},  // as the attributes are copied
      {"flistxattr", 0664, 0600},
      {"linkat", 0644, 0600},    // after the mode was given, during the sync
      {"renameat", 0640, 0600},  // just before the rename
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
    testutil::WriteFile("p.ini", kTwoSections);
    ASSERT_EQ(chmod("p.ini", c.from), 0);
    FaultFs fs;
    fs.FailAt(0, 0);
    bool done = false;
    fs.set_before_call([&](long, const char* name) {
      if (done || std::string(name) != c.before) return;
      done = chmod("p.ini", c.to) == 0;
    });
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1) << c.before;
    EXPECT_TRUE(done) << c.before;
    struct stat st;
    ASSERT_EQ(stat("p.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.to) << c.before << " " << std::oct << c.from;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kSet);
  }
}

TEST(LockWait, LockHeldPastTheBoundGivesWouldBlockAndTouchesNothing) {
  for (int wait_ms : {0, 300}) {
    testutil::ScratchDir dir;
    testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
    testutil::WriteFile("p.ini", kTwoSections);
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
    EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections);
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
  }
}

// A reader's record lock held past the bound keeps an in-place update from
// overwriting: EWOULDBLOCK, and the profile is left as it was, unmarked,
// with nothing beside it or in the recovery place.
TEST(LockWait, ReaderPastTheBoundStopsAnOverwriteBeforeItsFirstByteAndLeavesNoMarker) {
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  const PathCase& in_place = kPathCases[2];
  Lay(in_place);
  const int reader = open("p.ini", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(reader, F_OFD_SETLK, &lock), 0);
  FaultFs fs;
  Divert divert(fs, in_place);
  fs.FailAt(0, 0);
  fs.set_before_call([&](long n, const char* name) { divert(n, name); });
  const profiles::WriteOp op = {"A", "x", "2"};
  profiles::WriteOptions options;
  options.lock_wait_ms = 0;
  errno = 0;
  EXPECT_EQ(profiles::WriteStrings(fs, &op, 1, "p.ini", options), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  fs.set_before_call(nullptr);
  EXPECT_TRUE(divert.fired()) << "the update did not go in place";
  close(reader);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections);
  EXPECT_LT(getxattr("p.ini", "user.prf.overwrite", nullptr, 0), 0) << "the profile stays marked";
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

TEST(LockWait, LockReleasedWithinTheBoundIsTaken) {
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  testutil::WriteFile("p.ini", kTwoSections);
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
  int ran = 0;
  for (const Mode& mode : kModes) {
    for (const char* call :
         {"reopen", "openat", "flock", "fstatat", "linkat", "renameat", "fsync"}) {
      const std::string where = std::string(mode.label) + ", swapped before " + call;
      testutil::ScratchDir dir;
      testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
      ASSERT_EQ(mkdir("d", 0755), 0);
      ASSERT_EQ(mkdir("T", 0755), 0);
      testutil::WriteFile("d/p.ini", kTwoSections);
      testutil::WriteFile("T/p.ini", kVictim);
      FaultFs fs;
      fs.set_refuse_tmpfile(mode.refuse_tmpfile);
      fs.FailAt(0, 0);
      // Once the search has found d/p.ini (its descriptor's status is the
      // update's first), at the first such call.
      bool swapped = false, searched = false;
      fs.set_before_call([&](long, const char* name) {
        if (!searched) {
          searched = std::string(name) == "fstat";
          return;
        }
        if (swapped || std::string(name) != call) return;
        swapped = true;
        EXPECT_EQ(rename("d", "d.old"), 0);
        EXPECT_EQ(symlink("T", "d"), 0);
      });
      const BOOL result = profiles::WriteString(fs, "A", "x", "2", "d/p.ini");
      fs.set_before_call(nullptr);
      if (!swapped) continue;  // this mode makes no such call
      ++ran;
      EXPECT_EQ(testutil::ReadFile("T/p.ini"), kVictim) << where;
      EXPECT_EQ(testutil::ReadFile("d.old/p.ini"), result == 1 ? kSet : kTwoSections) << where;
      EXPECT_EQ(testutil::Strays("T", {"p.ini"}), testutil::Names{}) << where;
      EXPECT_EQ(testutil::Strays("d.old", {"p.ini"}), testutil::Names{}) << where;
    }
  }
  // Each call in both modes but the link, which the named file never needs.
  EXPECT_EQ(ran, 13) << "the swaps that found their call: a case that goes idle shows here";
}

TEST(NetworkLocks, ExclusiveLockOnAWritersDescriptor) {
  // Where flock is emulated by record locks (NFS), an exclusive lock on a
  // descriptor open only for reading fails (EBADF).
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  FaultFs fs;
  fs.set_lock_needs_write(true);
  testutil::WriteFile("p.ini", kTwoSections);
  fs.FailAt(0, 0);
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kSet);

  // A profile we may not write (its open for writing refused): 0 with
  // EACCES for a change, ENOENT for a delete that finds nothing, untouched.
  // The open for writing, after the search's own.
  const long rw_open = testutil::NthCall(fs.log(), "openat", 2);
  ASSERT_GT(rw_open, 0);
  for (const char* section : {"A", "Nope"}) {
    testutil::WriteFile("p.ini", kTwoSections);
    fs.FailAt(rw_open, EACCES);
    errno = 0;
    const bool remove = std::string(section) == "Nope";
    EXPECT_EQ(
        profiles::WriteString(fs, section, remove ? nullptr : "x", remove ? nullptr : "3", "p.ini"),
        0)
        << section;
    EXPECT_EQ(errno, remove ? ENOENT : EACCES) << section;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections) << section;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << section;
  }
}

}  // namespace
