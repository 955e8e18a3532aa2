// SPDX-License-Identifier: MIT
// Permission cases, run as an unprivileged user (run_unprivileged.sh drops
// to one when started as root, who would pass every permission check).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "profiles/internal.h"
#include "profiles/profiles.h"
#include "testing/fault_fs.h"
#include "test_util.h"

namespace {

const std::string& kTwoSections = testutil::TwoSections();

class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    // As root every case below would pass or fail for the wrong reason.
    ASSERT_NE(geteuid(), 0u) << "run through run_unprivileged.sh";
  }
};

TEST_F(Unprivileged, ReadOnlyProfileStaysUnchanged) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kTwoSections);
  ASSERT_EQ(chmod("p.ini", 0444), 0);
  errno = 0;
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "p.ini"), 0);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(WritePrivateProfileString("A", nullptr, nullptr, "p.ini"), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections);
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
  char out[8];
  EXPECT_EQ(GetPrivateProfileString("A", "x", "", out, sizeof out, "p.ini"), 1);
}

TEST_F(Unprivileged, UnreadableProfileIsNeitherReadNorReplaced) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kTwoSections);
  ASSERT_EQ(chmod("p.ini", 0200), 0);
  char out[8];
  errno = 0;
  EXPECT_EQ(GetPrivateProfileString("A", "x", "dflt", out, sizeof out, "p.ini"), 4);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(GetPrivateProfileInt("A", "x", 7, "p.ini"), 7);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "p.ini"), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(WritePrivateProfileString("C", "k", "v", "p.ini"), 0);
  ASSERT_EQ(chmod("p.ini", 0600), 0);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections);
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

TEST_F(Unprivileged, UnwritableCurrentDirectoryMattersOnlyForItsOwnProfiles) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  testutil::WriteFile("p.ini", kTwoSections);
  testutil::WriteFile("elsewhere/q.ini", kTwoSections);
  testutil::WriteFile("elsewhere/r.ini", kTwoSections);
  ASSERT_EQ(mkdir("state", 0700), 0);
  testutil::ScopedEnv path("PATH", (dir / "elsewhere").c_str());
  testutil::ScopedEnv place("XDG_STATE_HOME", (dir / "state").c_str());
  ASSERT_EQ(chmod(".", 0555), 0);
  // The profile in the current directory: that directory is its own, and
  // it may not be written, so no rename can be made; the in-place update
  // keeps its recovery copy in the recovery place, which the current
  // directory plays no part in.
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "p.ini"), 1);
  // One found along PATH, and one named by its path, in a writable
  // directory: the new content is prepared beside them, as a service
  // started in "/" updates "~/app.ini".
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "q.ini"), 1);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "elsewhere/r.ini"), 1);
  // A new profile is prepared beside itself, here too.
  errno = 0;
  EXPECT_EQ(WritePrivateProfileString("N", "k", "v", "new.ini"), 0);
  EXPECT_EQ(errno, EACCES);
  // One to be created elsewhere does not need the current directory.
  EXPECT_EQ(WritePrivateProfileString("N", "k", "v", "elsewhere/new.ini"), 1);
  ASSERT_EQ(chmod(".", 0755), 0);
  EXPECT_EQ(testutil::ReadFile("elsewhere/new.ini"), "[N]\r\nk=v\r\n");
  ASSERT_EQ(unlink("elsewhere/new.ini"), 0);
  EXPECT_EQ(testutil::ReadFile("p.ini"), "[A]\r\nx=2\r\n[B]\r\nz=3\r\n");
  EXPECT_EQ(testutil::ReadFile("elsewhere/q.ini"), "[A]\r\nx=2\r\n[B]\r\nz=3\r\n");
  EXPECT_EQ(testutil::ReadFile("elsewhere/r.ini"), "[A]\r\nx=2\r\n[B]\r\nz=3\r\n");
  EXPECT_EQ(dir.Strays({"p.ini", "elsewhere", "state"}), testutil::Names{});
  EXPECT_EQ(testutil::Strays("state", {}), testutil::Names{});
  EXPECT_EQ(testutil::Strays("elsewhere", {"q.ini", "r.ini"}), testutil::Names{});
}

TEST_F(Unprivileged, UnwritableProfileDirectoryIsWrittenInPlace) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("locked", 0755), 0);
  testutil::WriteFile("locked/p.ini", kTwoSections);
  struct stat before;
  ASSERT_EQ(stat("locked/p.ini", &before), 0);
  ASSERT_EQ(chmod("locked", 0555), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "a much longer value", "locked/p.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("locked/p.ini"), "[A]\r\nx=a much longer value\r\n[B]\r\nz=3\r\n");
  EXPECT_EQ(WritePrivateProfileString("A", nullptr, nullptr, "locked/p.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("locked/p.ini"), "[B]\r\nz=3\r\n");  // shorter: cut to size
  struct stat after;
  ASSERT_EQ(stat("locked/p.ini", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(dir.Strays({"locked"}), testutil::Names{});
  ASSERT_EQ(chmod("locked", 0755), 0);
}

// A private file of the caller's, moved by someone who may rename in the
// current directory under the name that an in-place update's recovery copy
// of the profile would have there, is not a recovery copy: the update goes
// on without it, and the file keeps its name and its bytes.
TEST_F(Unprivileged, PrivateFileUnderTheRecoveryCopysNameIsNotTakenForOne) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("locked", 0755), 0);
  testutil::WriteFile("locked/p.ini", kTwoSections);
  struct statx stx;
  ASSERT_EQ(statx(AT_FDCWD, "locked/p.ini", 0, STATX_INO | STATX_BTIME, &stx), 0);
  const unsigned long long birth =
      (stx.stx_mask & STATX_BTIME) != 0
          ? static_cast<unsigned long long>(stx.stx_btime.tv_sec) * 1000000000ull +
                stx.stx_btime.tv_nsec
          : 0;
  const std::string secret = "[Secret]\r\ntoken=private\r\n";
  // Each name a recovery copy of p.ini was ever given in this directory.
  const std::vector<std::string> names = {
      ".prf.p.ini." + std::to_string(stx.stx_ino) + "." + std::to_string(birth) + ".copy",
      ".prf.p.ini." + std::to_string(stx.stx_ino) + "." + std::to_string(birth) + ".part",
  };
  // The recovery place is here too.
  testutil::ScopedEnv place("XDG_STATE_HOME", dir.path().c_str());
  for (const std::string& name : names) {
    testutil::WriteFile(name, secret);
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
  }
  ASSERT_EQ(chmod("locked", 0555), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "locked/p.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("locked/p.ini"), "[A]\r\nx=2\r\n[B]\r\nz=3\r\n");
  // The .part name is a killed update's partial copy, which the next update
  // removes; the whole copy's name is left alone.
  EXPECT_EQ(testutil::ReadFile(names[0]), secret);
  ASSERT_EQ(chmod("locked", 0755), 0);
}

// Where the profile cannot carry the marker that an in-place overwrite
// needs (a file system without extended attributes), no overwrite begins:
// the update gives 0 with that error, and leaves the profile and the
// recovery place as they were.
TEST_F(Unprivileged, ProfileThatCannotBeMarkedIsNotOverwritten) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("locked", 0755), 0);
  ASSERT_EQ(mkdir("state", 0700), 0);
  testutil::ScopedEnv place("XDG_STATE_HOME", (dir / "state").c_str());
  testutil::WriteFile("locked/p.ini", kTwoSections);
  ASSERT_EQ(chmod("locked", 0555), 0);
  profiles::testing::FaultFs fs;
  fs.FailAt(0, 0);
  bool refused = false;
  fs.set_before_call([&](long n, const char* name) {
    if (refused || std::string(name) != "fsetxattr") return;
    fs.AlsoFailAt(n, EOPNOTSUPP);
    refused = true;
  });
  errno = 0;
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "locked/p.ini"), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_TRUE(refused);
  EXPECT_EQ(testutil::ReadFile("locked/p.ini"), kTwoSections);
  EXPECT_EQ(testutil::Strays("state", {}), testutil::Names{});
  ASSERT_EQ(chmod("locked", 0755), 0);
  EXPECT_EQ(testutil::Strays("locked", {"p.ini"}), testutil::Names{});
}

TEST_F(Unprivileged, DeleteOfAMissingSectionOrKeyIsNoEntryWhateverMayBeWritten) {
  // Nothing to delete is decided before anything is prepared, so no
  // permission an update would need is asked for: the answer is ENOENT.
  struct Case {
    const char* what;
    const char* profile;
    const char* unwritable;  // made read-only for the call
  };
  const Case cases[] = {
      {"read-only profile", "p.ini", "p.ini"},
      {"unwritable profile directory", "locked/p.ini", "locked"},
      {"unwritable current directory", "p.ini", "."},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    ASSERT_EQ(mkdir("locked", 0755), 0);
    testutil::WriteFile(c.profile, kTwoSections);
    struct stat st;
    ASSERT_EQ(stat(c.unwritable, &st), 0);
    ASSERT_EQ(chmod(c.unwritable, st.st_mode & 0555), 0);
    // The section, a key of a missing section, a missing key.
    const char* const deletes[][2] = {{"Nope", nullptr}, {"Nope", "x"}, {"A", "nope"}};
    for (const auto& d : deletes) {
      errno = 0;
      EXPECT_EQ(WritePrivateProfileString(d[0], d[1], nullptr, c.profile), 0) << c.what;
      EXPECT_EQ(errno, ENOENT) << c.what << ", delete [" << d[0] << "] "
                               << (d[1] != nullptr ? d[1] : "");
    }
    ASSERT_EQ(chmod(c.unwritable, st.st_mode), 0);
    EXPECT_EQ(testutil::ReadFile(c.profile), kTwoSections) << c.what;
    EXPECT_EQ(dir.Strays({"locked", "p.ini"}), testutil::Names{}) << c.what;
  }
}

TEST_F(Unprivileged, DirectoryThatCannotBeReadIsSyncedThroughItsFileSystem) {
  // Writable and searchable, not readable: the rename works, and its sync
  // goes through the file system instead of the directory.
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("d", 0755), 0);
  testutil::WriteFile("d/p.ini", kTwoSections);
  ASSERT_EQ(chmod("d", 0333), 0);
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "d/p.ini"), 1);
  EXPECT_EQ(WritePrivateProfileString("N", "k", "v", "d/new.ini"), 1);
  ASSERT_EQ(chmod("d", 0755), 0);
  EXPECT_EQ(testutil::ReadFile("d/p.ini"), "[A]\r\nx=2\r\n[B]\r\nz=3\r\n");
  EXPECT_EQ(testutil::ReadFile("d/new.ini"), "[N]\r\nk=v\r\n");
  EXPECT_EQ(dir.Strays({"d"}), testutil::Names{});
}

TEST_F(Unprivileged, DirectoryWeMayNotEnterStopsTheSearch) {
  // secret/p.ini is there but out of reach: the search must not go on to
  // the p.ini along PATH and read or change that one instead.
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("secret", 0755), 0);
  ASSERT_EQ(mkdir("bin", 0755), 0);
  testutil::WriteFile("secret/p.ini", kTwoSections);
  testutil::WriteFile("bin/p.ini", kTwoSections);
  ASSERT_EQ(chmod("secret", 0), 0);
  testutil::ScopedEnv path("PATH", (dir / "bin").c_str());
  char out[8];
  errno = 0;
  EXPECT_EQ(GetPrivateProfileString("A", "x", "d", out, sizeof out, "secret/p.ini"), 1);
  EXPECT_STREQ(out, "d");
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "secret/p.ini"), 0);
  EXPECT_EQ(errno, EACCES);
  // A PATH directory we may not enter is passed over, as one that is not
  // there.
  {
    testutil::ScopedEnv path2("PATH", ((dir / "secret") + ":" + (dir / "bin")).c_str());
    EXPECT_EQ(GetPrivateProfileString("B", "z", "d", out, sizeof out, "p.ini"), 1);
    EXPECT_STREQ(out, "3");
  }
  ASSERT_EQ(chmod("secret", 0755), 0);
  EXPECT_EQ(testutil::ReadFile("bin/p.ini"), kTwoSections);
  EXPECT_EQ(testutil::ReadFile("secret/p.ini"), kTwoSections);
}

TEST_F(Unprivileged, ModesKeptForOwner) {
  for (mode_t mode : {0600, 0640}) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", kTwoSections);
    ASSERT_EQ(chmod("p.ini", mode), 0);
    EXPECT_EQ(WritePrivateProfileString("B", "w", "9", "p.ini"), 1);
    struct stat st;
    ASSERT_EQ(stat("p.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

TEST_F(Unprivileged, CommandSaysWhyTheProfileCouldNotBeUsed) {
  const char* cli = std::getenv("PROFILES_CLI");
  ASSERT_NE(cli, nullptr);
  testutil::ScratchDir dir;
  testutil::WriteFile("ro.ini", kTwoSections);
  testutil::WriteFile("wo.ini", kTwoSections);
  ASSERT_EQ(chmod("ro.ini", 0444), 0);
  ASSERT_EQ(chmod("wo.ini", 0200), 0);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"set", "ro.ini", "A", "x", "2"}, "profiles: ro.ini: Permission denied\n"},
      {{"delete", "ro.ini", "A"}, "profiles: ro.ini: Permission denied\n"},
      {{"get", "wo.ini", "A", "x"}, "profiles: wo.ini: Permission denied\n"},
      {{"get", "--default=d", "wo.ini", "A", "x"}, "profiles: wo.ini: Permission denied\n"},
      {{"keys", "wo.ini", "A"}, "profiles: wo.ini: Permission denied\n"},
      {{"exists", "wo.ini", "A"}, "profiles: wo.ini: Permission denied\n"},
      {{"set", "wo.ini", "A", "x", "2"}, "profiles: wo.ini: Permission denied\n"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> argv = r.args;
    argv.insert(argv.begin(), cli);
    const testutil::Ran ran = testutil::RunProgram(argv);
    EXPECT_EQ(ran.status, 3) << r.args[0] << " " << r.args[1];
    EXPECT_EQ(ran.out, "") << r.args[0] << " " << r.args[1];
    EXPECT_EQ(ran.err, r.err) << r.args[0] << " " << r.args[1];
  }
  ASSERT_EQ(chmod("wo.ini", 0600), 0);
  EXPECT_EQ(testutil::ReadFile("ro.ini"), kTwoSections);
  EXPECT_EQ(testutil::ReadFile("wo.ini"), kTwoSections);
  EXPECT_EQ(dir.Strays({"ro.ini", "wo.ini"}), testutil::Names{});
}

TEST_F(Unprivileged, SetprobeInUnwritableDirectoryPrintsZero) {
  const char* setprobe = std::getenv("PROFILES_SETPROBE");
  ASSERT_NE(setprobe, nullptr);
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("ro", 0755), 0);
  testutil::WriteFile("ro/test.ini", kTwoSections);
  ASSERT_EQ(chmod("ro/test.ini", 0444), 0);
  ASSERT_EQ(chmod("ro", 0555), 0);
  // Neither the profile nor its directory may be written.
  const testutil::Ran ran = testutil::RunProgram({setprobe}, "A\nx\n2\n", "ro");
  ASSERT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out,
            "This test uses file test.ini\nApplication :Key :String :no : 0\nApplication :\n");
  EXPECT_EQ(testutil::ReadFile("ro/test.ini"), kTwoSections);
  // A profile that may be written there is written in place, its recovery
  // copy kept in the recovery place, not in the current directory.
  ASSERT_EQ(chmod("ro", 0755), 0);
  ASSERT_EQ(chmod("ro/test.ini", 0644), 0);
  ASSERT_EQ(chmod("ro", 0555), 0);
  const testutil::Ran written = testutil::RunProgram({setprobe}, "A\nx\n2\n", "ro");
  ASSERT_EQ(written.status, 0);
  EXPECT_EQ(written.out,
            "This test uses file test.ini\nApplication :Key :String :no : 1\nApplication :\n");
  EXPECT_EQ(testutil::ReadFile("ro/test.ini"), "[A]\r\nx=2\r\n[B]\r\nz=3\r\n");
  ASSERT_EQ(chmod("ro", 0755), 0);
}

}  // namespace
