// SPDX-License-Identifier: MIT
// Every system call of an update fails in turn: the result must tell the
// truth and the profile must hold its old bytes or its new ones, whole.

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"
#include "testing/fault_fs.h"
#include "profiles/internal.h"
#include "test_util.h"

namespace {

using profiles::testing::FaultFs;

const std::string& kCommented = testutil::CommentAndBlankLine();

struct Scenario {
  const char* label;
  std::optional<std::string> before;  // nullopt: no profile yet
  const char* app;
  const char* key;
  const char* value;
  std::string after;
};

// Profiles larger than the blocks the unchanged bytes are copied in (inside
// the kernel, or read and written where that is refused): a bare LF to
// convert part way, then only written text up to a Ctrl-Z tail; or a lone
// CR right before the Ctrl-Z, which the update drops.
const std::string kLargeHead = "[A]\r\nx=1\r\n" + testutil::FillerLines(70000);
const std::string kLargeRest = testutil::FillerLines(150000);
const std::string kTail = "\x1A[T]\r\nt=1\n";

const Scenario kScenarios[] = {
    {"replace a key", kCommented, "A", "y", "5",
     "[A]\r\nx=1\r\n; note\r\ny=5\r\n\r\n[B]\r\nz=3\r\n"},
    {"add a section", kCommented, "New", "k", "v", kCommented + "[New]\r\nk=v\r\n"},
    {"delete a section", kCommented, "A", nullptr, nullptr, "; note\r\n[B]\r\nz=3\r\n"},
    {"create the profile", std::nullopt, "A", "x", "1", "[A]\r\nx=1\r\n"},
    {"replace a key in a large profile", kLargeHead + "bare=lf\n" + kLargeRest + kTail, "A", "x",
     "2", "[A]\r\nx=2\r\n" + kLargeHead.substr(10) + "bare=lf\r\n" + kLargeRest + kTail},
    {"replace a key in a large profile, a CR before the tail",
     kLargeHead + kLargeRest + "cr=\r" + kTail, "A", "x", "2",
     "[A]\r\nx=2\r\n" + kLargeHead.substr(10) + kLargeRest + "cr=" + kTail},
    // The change blocks in, after written text that a judged edit copies
    // unread and a streamed one writes from where it read it.
    {"replace a key blocks in", kLargeHead + "[B]\r\nz=3\r\n" + kLargeRest + kTail, "B", "z", "4",
     kLargeHead + "[B]\r\nz=4\r\n" + kLargeRest + kTail},
    {"delete a key blocks in", kLargeHead + "[B]\r\nz=3\r\n" + kLargeRest + kTail, "B", "z",
     nullptr, kLargeHead + "[B]\r\n" + kLargeRest + kTail},
};

void Prepare(const Scenario& s) { testutil::LayProfile(s.before); }

std::optional<std::string> Profile() {
  if (!testutil::FileExists("p.ini")) return std::nullopt;
  return testutil::ReadFile("p.ini");
}

// Whether call `n` (1-based) of `log` is the sync of a directory after the
// rename or link that put the new content in place, or after the in-place
// copy's removal of its recovery copy: its failure is the one reported with
// the new content already there.
bool IsSyncAfterRename(const std::vector<std::string>& log, long n) {
  if (n < 1 || n > static_cast<long>(log.size())) return false;
  const std::string& call = log[static_cast<size_t>(n - 1)];
  if (call != "fsync" && call != "syncfs") return false;
  for (long i = n - 1; i >= 1; --i) {
    const std::string& before = log[static_cast<size_t>(i - 1)];
    if (before == "renameat" || before == "linkat" || before == "unlinkat") return true;
    if (before == "write" || before == "writev")
      return false;  // a sync of data, not of the new name
  }
  return false;
}

// Whether, before call `n` (1-based) of `log`, a byte of the in-place copy
// reached the profile: a write after the write lock its overwrite takes.
// Where the change lies blocks in, the bytes it wrote first are the old
// ones: the profile reads as before, yet its copy had begun.
bool OverwriteBegun(const std::vector<std::string>& log, long n) {
  // The first record lock is the update's shared one, taken with its lock;
  // the second makes it the overwrite's.
  int locks = 0;
  for (long i = 0; i + 1 < n && i < static_cast<long>(log.size()); ++i) {
    const std::string& call = log[static_cast<size_t>(i)];
    if (call == "fcntl") ++locks;
    if (locks >= 2 && call == "write") return true;
  }
  return false;
}

// The outcome of one faulty update: call `n` failed with `injected`, and
// the update returned `result` with `err` in errno. `damage_allowed`: the
// in-place copy may have started, and then a failure keeps the new content
// in a recovery copy.
void Check(const testutil::ScratchDir& dir, const Scenario& s, BOOL result, int err,
           const FaultFs& fs, long n, int injected, const std::string& where, bool damage_allowed) {
  const std::optional<std::string> now = Profile();
  const testutil::Names strays = dir.Strays({"p.ini"});
  // A temporary name that could not be removed is the one thing an unlink
  // failure may leave.
  const bool unlink_failed = fs.failed().find("unlink") != std::string::npos;
  ASSERT_TRUE(result == 0 || result == 1) << where;
  if (result == 0) {
    EXPECT_EQ(err, injected) << where << ": errno";
  }
  if (result == 1 || (now == s.after && IsSyncAfterRename(fs.log(), n))) {
    EXPECT_EQ(now, std::optional<std::string>(s.after)) << where;
    if (!unlink_failed) {
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << where;
    }
    return;
  }
  if (now == s.before && !(damage_allowed && OverwriteBegun(fs.log(), n))) {
    if (!unlink_failed) {
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << where;
    }
    return;
  }
  ASSERT_TRUE(damage_allowed) << where << ": profile changed, result 0";
  ASSERT_EQ(strays.size(), 1u) << where;
  EXPECT_EQ(testutil::ReadFile(strays[0]), s.after) << where << ": recovery copy";
  // The next update completes the copy first, then makes its own change,
  // and leaves nothing else.
  EXPECT_EQ(WritePrivateProfileString("Next", "k", "v", "p.ini"), 1) << where;
  // The new section goes after the data, on a line of its own, before a
  // Ctrl-Z tail.
  const size_t tail = std::min(s.after.find('\x1A'), s.after.size());
  std::string next = s.after.substr(0, tail);
  if (!next.empty() && next.back() != '\n') next += "\r\n";
  next += "[Next]\r\nk=v\r\n" + s.after.substr(tail);
  EXPECT_EQ(Profile(), std::optional<std::string>(next)) << where;
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << where << ", after the next update";
}

using Mode = testutil::PrepareMode;
const auto& kModes = testutil::kPrepareModes;

// Runs the scenario once without faults and returns the calls it made.
std::vector<std::string> CleanRun(const Scenario& s, FaultFs& fs, long pre_fault = 0,
                                  int pre_errno = 0) {
  Prepare(s);
  fs.FailAt(pre_fault, pre_errno);
  EXPECT_EQ(profiles::WriteString(fs, s.app, s.key, s.value, "p.ini"), 1) << s.label;
  EXPECT_EQ(Profile(), std::optional<std::string>(s.after)) << s.label;
  return fs.log();
}

// A sweep fails each call of a clean run in turn, and each wrong outcome
// shows the whole profile against the one expected (a diff that takes
// seconds on a large one): it goes on only while every outcome is right,
// and the first wrong one ends it, saying where, instead of running on to
// the suite's deadline.
void ExpectCleanRunRight(const std::string& label) {
  if (::testing::Test::HasFailure())
    FAIL() << label << ": the update without a fault went wrong, so no sweep over its calls";
}
void StopAtFirstWrongCall(const std::string& where) {
  if (::testing::Test::HasFailure())
    FAIL() << where << ": the sweep stops at the first wrong outcome";
}

TEST(UpdateFaults, EveryFailingCallKeepsOldOrNewContent) {
  for (const Mode& mode : kModes) {
    for (const Scenario& s : kScenarios) {
      testutil::ScratchDir dir;
      testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
      FaultFs fs;
      fs.set_refuse_tmpfile(mode.refuse_tmpfile);
      const size_t calls = CleanRun(s, fs).size();
      ASSERT_GT(calls, 5u) << s.label;
      ASSERT_NO_FATAL_FAILURE(ExpectCleanRunRight(s.label));
      int zero_results = 0;
      for (int err : {EIO, ENOSPC, EINTR}) {
        for (long n = 1; n <= static_cast<long>(calls); ++n) {
          Prepare(s);
          fs.FailAt(n, err);
          errno = 0;
          const BOOL result = profiles::WriteString(fs, s.app, s.key, s.value, "p.ini");
          const int after = errno;
          zero_results += result == 0;
          const std::string where = std::string(mode.label) + ", " + s.label + ", " + fs.failed() +
                                    " #" + std::to_string(n) + " errno " + std::to_string(err);
          Check(dir, s, result, after, fs, n, err, where, false);
          ASSERT_NO_FATAL_FAILURE(StopAtFirstWrongCall(where));
        }
      }
      EXPECT_GT(zero_results, 0) << s.label;
    }
  }
}

TEST(UpdateFaults, EveryFailingCallOfAWalkThroughLinks) {
  // "l.ini" -> "sub/p.ini", "sub" -> "real": the walk opens each link as
  // such and reads it through its own descriptor. Each call failing in
  // turn gives 1 with the change made, or 0 with that errno and the
  // profile as it was; the links stay links.
  for (const int err : {EIO, ENOMEM}) {
    testutil::ScratchDir dir;
    auto prepare = [] {
      for (const std::string& name : testutil::Strays("real")) unlink(("real/" + name).c_str());
      testutil::WriteFile("real/p.ini", kCommented);
    };
    ASSERT_EQ(mkdir("real", 0755), 0);
    ASSERT_EQ(symlink("real", "sub"), 0);
    ASSERT_EQ(symlink("sub/p.ini", "l.ini"), 0);
    const std::string after = kScenarios[0].after;
    FaultFs fs;
    prepare();
    fs.FailAt(0, 0);
    ASSERT_EQ(profiles::WriteString(fs, "A", "y", "5", "l.ini"), 1);
    const std::vector<std::string> log = fs.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "readlinkat"), 2);
    for (long n = 1; n <= static_cast<long>(log.size()); ++n) {
      prepare();
      fs.FailAt(n, err);
      errno = 0;
      const BOOL result = profiles::WriteString(fs, "A", "y", "5", "l.ini");
      const std::string where =
          fs.failed() + " #" + std::to_string(n) + " errno " + std::to_string(err);
      const std::string now = testutil::ReadFile("real/p.ini");
      if (result == 1) {
        EXPECT_EQ(now, after) << where;
      } else {
        EXPECT_EQ(errno, err) << where;
        // A failed sync of the directory after the rename: in place, but
        // not known to be durable.
        if (!IsSyncAfterRename(fs.log(), n)) {
          EXPECT_EQ(now, kCommented) << where;
        }
      }
      EXPECT_EQ(testutil::Strays("real", {"p.ini"}), testutil::Names{}) << where;
      EXPECT_EQ(dir.Strays({"real", "sub", "l.ini"}), testutil::Names{}) << where;
      struct stat st;
      EXPECT_TRUE(lstat("sub", &st) == 0 && S_ISLNK(st.st_mode)) << where;
      EXPECT_TRUE(lstat("l.ini", &st) == 0 && S_ISLNK(st.st_mode)) << where;
    }
  }
}

TEST(UpdateFaults, RefusedOrShortTransfersGiveTheSameBytes) {
  // A kernel copy refused across file systems on older kernels (EXDEV), on
  // file systems or kernels without the call: the same bytes, copied
  // through the buffer. Reads and writes that move fewer bytes than asked:
  // the same bytes too, in either way of preparing the new content.
  struct Transfer {
    const char* label;
    int refuse_copy_range;  // the errno of every copy_file_range, 0: none
    bool short_io;
    const Mode& mode;
  };
  const Transfer transfers[] = {
      {"copy refused, EXDEV", EXDEV, false, kModes[0]},
      {"copy refused, EOPNOTSUPP", EOPNOTSUPP, false, kModes[0]},
      {"copy refused, ENOSYS", ENOSYS, false, kModes[0]},
      {"copy refused, EINVAL", EINVAL, false, kModes[0]},
      {"short transfers", 0, true, kModes[0]},
      {"short transfers", 0, true, kModes[1]},
  };
  for (const Transfer& t : transfers) {
    for (const Scenario& s : kScenarios) {
      testutil::ScratchDir dir;
      testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
      FaultFs fs;
      fs.set_refuse_copy_range(t.refuse_copy_range);
      fs.set_short_io(t.short_io);
      fs.set_refuse_tmpfile(t.mode.refuse_tmpfile);
      CleanRun(s, fs);
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{})
          << t.label << ", " << t.mode.label << ", " << s.label;
    }
  }
}

// Makes the last call named `divert` (the link or rename that names the
// new content) fail with `divert_errno`, which sends the update down
// another path, then fails each later call of that path in turn.
void SweepAfter(const char* divert, int divert_errno, const char* path_label, bool damage_allowed) {
  // An earlier sweep of the test stopped at its first wrong outcome.
  if (::testing::Test::HasFailure()) return;
  for (const Mode& mode : kModes) {
    for (const Scenario& s : kScenarios) {
      if (!s.before) continue;
      const std::string label = std::string(mode.label) + ", " + s.label + ", " + path_label;
      testutil::ScratchDir dir;
      testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
      FaultFs fs;
      fs.set_refuse_tmpfile(mode.refuse_tmpfile);
      // The last of them: the one that puts the new content in place.
      const long at = testutil::LastCall(CleanRun(s, fs), divert);
      ASSERT_NO_FATAL_FAILURE(ExpectCleanRunRight(label));
      if (at == 0) continue;  // this mode names nothing that way
      const size_t calls = CleanRun(s, fs, at, divert_errno).size();
      ASSERT_NO_FATAL_FAILURE(ExpectCleanRunRight(label));
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << label;
      const std::vector<std::string> log = fs.log();
      // A full file system fails the update before the profile is touched:
      // the space is reserved first.
      const long reserve = damage_allowed ? testutil::LastCall(log, "fallocate") : 0;
      EXPECT_EQ(reserve > 0, s.after.size() > s.before->size()) << label;
      for (const int err : {EIO, ENOSPC}) {
        const long last = err == EIO ? static_cast<long>(calls) : reserve;
        for (long n = at + 1; n <= last; ++n) {
          Prepare(s);
          fs.FailAt(at, divert_errno);
          fs.AlsoFailAt(n, err);
          errno = 0;
          const BOOL result = profiles::WriteString(fs, s.app, s.key, s.value, "p.ini");
          const int after = errno;
          Check(dir, s, result, after, fs, n, err, label + ", " + fs.failed(),
                damage_allowed && err != ENOSPC);
          ASSERT_NO_FATAL_FAILURE(StopAtFirstWrongCall(label + ", " + fs.failed()));
        }
      }
    }
  }
}

TEST(UpdateFaults, UnwritableDirectoryCopiesInPlace) {
  // The profile's directory refuses the new name, or the rename: the content
  // is copied over the profile, and the recovery copy stays until that
  // worked.
  SweepAfter("linkat", EACCES, "in place, link refused", true);
  SweepAfter("renameat", EACCES, "in place, rename refused", true);
  SweepAfter("renameat", EBUSY, "in place, mount point", true);
}

TEST(UpdateFaults, FileSystemWithoutHardLinksStillCreates) {
  // Neither unnamed files, nor an exclusive rename, nor hard links: the
  // profile is created directly, exclusively, and nothing else is left.
  const Scenario& create = kScenarios[3];
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  FaultFs fs;
  fs.set_refuse_tmpfile(true);
  const long rename2 = testutil::NthCall(CleanRun(create, fs), "renameat");
  ASSERT_GT(rename2, 0);
  Prepare(create);
  fs.FailAt(rename2, EINVAL);
  fs.AlsoFailAt(rename2 + 1, EPERM);  // the link
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "1", "p.ini"), 1);
  EXPECT_EQ(fs.log()[static_cast<size_t>(rename2)], "linkat");
  EXPECT_EQ(Profile(), std::optional<std::string>(create.after));
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

TEST(UpdateFaults, DirectorySyncDecidesTheResult) {
  // 1 only once the new name is on disk: a failed sync of the directory
  // gives 0 with its errno (the new content already in place), and a
  // directory that cannot be opened for reading is synced through its file
  // system.
  for (const Scenario& s : {kScenarios[0], kScenarios[3]}) {
    testutil::ScratchDir dir;
    testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
    FaultFs fs;
    const std::vector<std::string> log = CleanRun(s, fs);
    const long sync = testutil::LastCall(log, "fsync");
    ASSERT_GT(sync, 1);
    // The directory is opened for reading once, from the descriptor the
    // search walked to, before anything is made in it.
    const long dir_open = testutil::NthCall(log, "reopen");
    ASSERT_GT(dir_open, 0) << s.label;
    EXPECT_EQ(testutil::NthCall(log, "reopen", 2), 0) << s.label;

    Prepare(s);
    fs.FailAt(sync, EIO);
    errno = 0;
    EXPECT_EQ(profiles::WriteString(fs, s.app, s.key, s.value, "p.ini"), 0) << s.label;
    EXPECT_EQ(errno, EIO) << s.label;
    EXPECT_EQ(Profile(), std::optional<std::string>(s.after)) << s.label;

    Prepare(s);
    fs.FailAt(dir_open, EACCES);
    EXPECT_EQ(profiles::WriteString(fs, s.app, s.key, s.value, "p.ini"), 1) << s.label;
    const long syncfs = testutil::LastCall(fs.log(), "syncfs");
    // After the call that put the new name in place.
    EXPECT_GT(syncfs, std::max(testutil::LastCall(fs.log(), "renameat"),
                               testutil::LastCall(fs.log(), "linkat")))
        << s.label;

    Prepare(s);
    fs.FailAt(dir_open, EACCES);
    fs.AlsoFailAt(syncfs, EIO);
    errno = 0;
    EXPECT_EQ(profiles::WriteString(fs, s.app, s.key, s.value, "p.ini"), 0) << s.label;
    EXPECT_EQ(errno, EIO) << s.label;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << s.label;
  }
}

TEST(UpdateFaults, InPlaceCopyNeedsADurableRecoveryCopy) {
  // On tmpfs the copy kept before the in-place overwrite would not survive
  // the crash it is there for: the in-place update is refused.
  struct statfs shm;
  if (statfs("/dev/shm", &shm) != 0 ||
      shm.f_type != static_cast<decltype(shm.f_type)>(TMPFS_MAGIC)) {
    PROFILES_LACKS("a tmpfs /dev/shm");
  }
  testutil::ScopedEnv tmp("TMPDIR", "/dev/shm");
  const Scenario& s = kScenarios[0];
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  FaultFs fs;
  const long link = testutil::NthCall(CleanRun(s, fs), "linkat");
  ASSERT_GT(link, 0);
  Prepare(s);
  fs.FailAt(link, EACCES);  // the profile's directory refuses the new name
  errno = 0;
  EXPECT_EQ(profiles::WriteString(fs, s.app, s.key, s.value, "p.ini"), 0);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(Profile(), s.before);
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

TEST(UpdateFaults, ReadErrorIsNeverTakenForTheEnd) {
  // A profile larger than one block, so the failing read comes mid-way.
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  std::string big = "[A]\r\n";
  for (int i = 0; i < 20000; ++i) big += "k" + std::to_string(i) + "=v\r\n";
  for (const char* key : {"absent", "k19999", static_cast<const char*>(nullptr)}) {
    testutil::WriteFile("p.ini", big);
    FaultFs fs;
    fs.FailAt(0, 0);
    ASSERT_EQ(profiles::WriteString(fs, "A", key, "x", "p.ini"), 1);
    std::vector<std::string> log = fs.log();
    long reads = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i] != "pread" || ++reads != 2) continue;
      testutil::WriteFile("p.ini", big);
      fs.FailAt(static_cast<long>(i + 1), EIO);
      EXPECT_EQ(profiles::WriteString(fs, "A", key, "x", "p.ini"), 0);
      EXPECT_EQ(testutil::ReadFile("p.ini"), big);
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
    }
    EXPECT_GE(reads, 2);
  }
}

TEST(UpdateFaults, DanglingLinkIsNeitherFollowedNorReplaced) {
  testutil::ScratchDir dir;
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());  // the recovery place: here
  ASSERT_EQ(symlink("nowhere.ini", "p.ini"), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "p.ini"), 0);
  EXPECT_FALSE(testutil::FileExists("nowhere.ini"));
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

}  // namespace
