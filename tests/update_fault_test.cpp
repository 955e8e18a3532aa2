// Every system call of an update fails in turn: the result must tell the
// truth and the profile must hold its old bytes or its new ones, whole.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fault_fs.h"
#include "profiles/profiles.h"
#include "test_util.h"

namespace {

using profiles::platform::FaultFs;

const std::string kBase = "[A]\r\nx=1\r\n; note\r\ny=2\r\n\r\n[B]\r\nz=3\r\n";

struct Scenario {
  const char* label;
  std::optional<std::string> before;  // nullopt: no profile yet
  const char* app;
  const char* key;
  const char* value;
  std::string after;
};

const Scenario kScenarios[] = {
    {"replace a key", kBase, "A", "y", "5",
     "[A]\r\nx=1\r\n; note\r\ny=5\r\n\r\n[B]\r\nz=3\r\n"},
    {"add a section", kBase, "New", "k", "v", kBase + "[New]\r\nk=v\r\n"},
    {"delete a section", kBase, "A", nullptr, nullptr, "; note\r\n[B]\r\nz=3\r\n"},
    {"create the profile", std::nullopt, "A", "x", "1", "[A]\r\nx=1\r\n"},
};

// Empties the current directory (leftovers of the previous run included) and
// lays down the scenario's profile.
void Prepare(const Scenario& s) {
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.')) unlink(e->d_name);
    closedir(d);
  }
  if (s.before) testutil::WriteFile("p.ini", *s.before);
}

std::optional<std::string> Profile() {
  if (!testutil::FileExists("p.ini")) return std::nullopt;
  return testutil::ReadFile("p.ini");
}

std::vector<std::string> StrayNames(const testutil::ScratchDir& dir) {
  std::vector<std::string> names;
  std::string all = dir.Strays({"p.ini"});
  for (size_t pos = 0; pos < all.size();) {
    size_t sp = all.find(' ', pos);
    names.push_back(all.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return names;
}

// The outcome of one faulty update. `damage_allowed`: the in-place copy may
// have started, and then a failure keeps the new content in a temporary file.
void Check(const testutil::ScratchDir& dir, const Scenario& s, BOOL result,
           const FaultFs& fs, const std::string& where, bool damage_allowed) {
  const std::optional<std::string> now = Profile();
  std::vector<std::string> strays = StrayNames(dir);
  // A temporary file that could not be removed is the one thing an unlink
  // failure may leave.
  const bool unlink_failed = fs.failed().find("unlink") != std::string::npos;
  ASSERT_TRUE(result == 0 || result == 1) << where;
  if (result == 1) {
    EXPECT_EQ(now, std::optional<std::string>(s.after)) << where;
    if (!unlink_failed) {
      EXPECT_EQ(dir.Strays({"p.ini"}), "") << where;
    }
    return;
  }
  if (now == s.before) {
    if (!unlink_failed) {
      EXPECT_EQ(dir.Strays({"p.ini"}), "") << where;
    }
    return;
  }
  ASSERT_TRUE(damage_allowed) << where << ": profile changed, result 0";
  ASSERT_EQ(strays.size(), 1u) << where;
  EXPECT_EQ(testutil::ReadFile(strays[0]), s.after) << where << ": recovery copy";
}

// Runs the scenario once without faults and returns the calls it made.
std::vector<std::string> CleanRun(const Scenario& s, FaultFs& fs, long pre_fault = 0,
                                  int pre_errno = 0) {
  Prepare(s);
  fs.FailAt(pre_fault, pre_errno);
  EXPECT_EQ(profiles::WriteString(fs, s.app, s.key, s.value, "p.ini"), 1) << s.label;
  EXPECT_EQ(Profile(), std::optional<std::string>(s.after)) << s.label;
  return fs.log();
}

TEST(UpdateFaults, EveryFailingCallKeepsOldOrNewContent) {
  for (const Scenario& s : kScenarios) {
    testutil::ScratchDir dir;
    FaultFs fs;
    const size_t calls = CleanRun(s, fs).size();
    ASSERT_GT(calls, 5u) << s.label;
    int zero_results = 0;
    for (int err : {EIO, ENOSPC, EINTR}) {
      for (long n = 1; n <= static_cast<long>(calls); ++n) {
        Prepare(s);
        fs.FailAt(n, err);
        BOOL result = profiles::WriteString(fs, s.app, s.key, s.value, "p.ini");
        zero_results += result == 0;
        Check(dir, s, result, fs,
              std::string(s.label) + ", " + fs.failed() + " #" + std::to_string(n) +
                  " errno " + std::to_string(err),
              false);
      }
    }
    EXPECT_GT(zero_results, 0) << s.label;
  }
}

TEST(UpdateFaults, ShortTransfersChangeNothing) {
  for (const Scenario& s : kScenarios) {
    testutil::ScratchDir dir;
    FaultFs fs;
    fs.set_short_io(true);
    CleanRun(s, fs);
    EXPECT_TRUE(StrayNames(dir).empty()) << s.label;
  }
}

// Index (1-based) of the first call named `name` in `log`, or 0.
long First(const std::vector<std::string>& log, const std::string& name) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == name) return static_cast<long>(i + 1);
  return 0;
}

// Makes the first rename fail with `rename_errno`, which sends the update
// down another path, then fails each later call of that path in turn.
void SweepAfterRename(int rename_errno, const char* path_label, bool damage_allowed) {
  for (const Scenario& s : kScenarios) {
    if (!s.before) continue;
    testutil::ScratchDir dir;
    FaultFs fs;
    const long rename = First(CleanRun(s, fs), "rename");
    ASSERT_GT(rename, 0);
    const size_t calls = CleanRun(s, fs, rename, rename_errno).size();
    EXPECT_TRUE(StrayNames(dir).empty()) << s.label;
    for (long n = rename + 1; n <= static_cast<long>(calls); ++n) {
      Prepare(s);
      fs.FailAt(rename, rename_errno);
      fs.AlsoFailAt(n, EIO);
      BOOL result = profiles::WriteString(fs, s.app, s.key, s.value, "p.ini");
      Check(dir, s, result, fs, std::string(s.label) + ", " + path_label + ", " + fs.failed(),
            damage_allowed);
    }
  }
}

TEST(UpdateFaults, OtherFileSystemStagesBesideTheProfile) {
  // The rename from the current directory reports another file system: the
  // content is staged beside the profile and renamed there.
  SweepAfterRename(EXDEV, "staged", false);
}

TEST(UpdateFaults, UnwritableDirectoryCopiesInPlace) {
  // The rename is refused as in a directory we may not write: the content is
  // copied over the profile, and the temporary file stays until that worked.
  SweepAfterRename(EACCES, "in place", true);
}

TEST(UpdateFaults, FileSystemWithoutHardLinksStillCreates) {
  // link() refused as on a file system without hard links: the profile is
  // created directly, exclusively, and nothing else is left.
  const Scenario& create = kScenarios[3];
  testutil::ScratchDir dir;
  FaultFs fs;
  const long link = First(CleanRun(create, fs), "link");
  ASSERT_GT(link, 0);
  CleanRun(create, fs, link, EPERM);
  EXPECT_TRUE(StrayNames(dir).empty());
}

TEST(UpdateFaults, ReadErrorIsNeverTakenForTheEnd) {
  // A profile larger than one block, so the failing read comes mid-way.
  testutil::ScratchDir dir;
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
      EXPECT_EQ(dir.Strays({"p.ini"}), "");
    }
    EXPECT_GE(reads, 2);
  }
}

TEST(UpdateFaults, DanglingLinkIsNeitherFollowedNorReplaced) {
  testutil::ScratchDir dir;
  ASSERT_EQ(symlink("nowhere.ini", "p.ini"), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "1", "p.ini"), 0);
  EXPECT_FALSE(testutil::FileExists("nowhere.ini"));
  EXPECT_EQ(dir.Strays({"p.ini"}), "");
}

}  // namespace
