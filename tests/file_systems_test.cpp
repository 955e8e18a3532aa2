// SPDX-License-Identifier: MIT
// File systems as containers and administrators set them up: a profile
// bind-mounted onto a file of its own, a profile reached across file
// systems from a sticky directory, a profile with an ACL and extended
// attributes. The mount cases need root (a private mount namespace); CI
// runs as root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <sys/xattr.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "call_log.h"
#include "testing/fault_fs.h"
#include "profiles/internal.h"
#include "test_util.h"

namespace {

using profiles::testing::FaultFs;

const std::string& kTwoSections = testutil::TwoSections();
const std::string kSet = "[A]\r\nx=2\r\n[B]\r\nz=3\r\n";

// The scratch directory below the build tree, not /tmp: a tmpfs there would
// refuse the in-place copy these cases take.
std::string HereDir() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
}

TEST(FileSystems, BindMountedProfileIsUpdatedInPlace) {
  if (geteuid() != 0) PROFILES_LACKS("root, for a private mount namespace");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  testutil::WriteFile("host.ini", kTwoSections);
  testutil::WriteFile("app.ini", "");
  const int status = testutil::InMountNamespace([&] {
    // How a container gets one file of the host: the rename over the mount
    // point is refused (EBUSY), so the content is copied in place.
    if (mount("host.ini", "app.ini", nullptr, MS_BIND, nullptr) != 0) return 4;
    const BOOL r = WritePrivateProfileString("A", "x", "2", "app.ini");
    return r == 1 ? 0 : 10 + errno % 100;
  });
  ASSERT_TRUE(status >= 0 && status < 128) << "the child did not exit: " << status;
  if (status == testutil::kNoMountNamespace)
    PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (status == 4) PROFILES_LACKS("a bind mount (CAP_SYS_ADMIN)");
  EXPECT_EQ(status, 0) << "update gave 0, errno " << status - 10;
  EXPECT_EQ(testutil::ReadFile("host.ini"), kSet);
  EXPECT_EQ(dir.Strays({"host.ini", "app.ini"}), testutil::Names{});
}

// The calls of an update of a bind-mounted profile at which a kill leaves
// the new content's name beside it: from its link, through the rename that
// the mount point refuses, to the rename that makes it the recovery copy,
// which comes before the profile's overwrite begins.
TEST(FileSystems, BindMountedProfilesLeftoverNameGoesBeforeTheOverwrite) {
  if (geteuid() != 0) PROFILES_LACKS("root, for a private mount namespace");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  testutil::WriteFile("host.ini", kTwoSections);
  testutil::WriteFile("app.ini", "");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(3);
    if (mount("host.ini", "app.ini", nullptr, MS_BIND, nullptr) != 0) _exit(4);
    FaultFs fs;
    fs.FailAt(0, 0);
    std::string during;  // the calls made while the name is there
    fs.set_before_call([&](long, const char* name) {
      struct stat st;
      if (lstat(".prf.app.ini.tmp", &st) == 0)
        during += std::string(during.empty() ? "" : " ") + name;
    });
    const BOOL r = profiles::WriteString(fs, "A", "x", "2", "app.ini");
    if (write(report[1], during.data(), during.size()) != static_cast<ssize_t>(during.size()))
      _exit(5);
    _exit(r == 1 ? 0 : 10);
  }
  close(report[1]);
  std::string during;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    during.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (WEXITSTATUS(status) == 4) PROFILES_LACKS("a bind mount (CAP_SYS_ADMIN)");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused rename first, the one into the recovery copy's name last;
  // between them only the copy's mode, its sync and the profile's marker,
  // nothing that writes the profile.
  EXPECT_EQ(during.rfind("renameat ", 0), 0u) << during;
  EXPECT_EQ(during.substr(during.size() < 9 ? 0 : during.size() - 9), " renameat") << during;
  for (const char* overwrite : {"fcntl", "write", "fallocate", "ftruncate", "fdatasync"})
    EXPECT_EQ((" " + during + " ").find(std::string(" ") + overwrite + " "), std::string::npos)
        << overwrite << " in: " << during;
  EXPECT_EQ(testutil::ReadFile("host.ini"), kSet);
  EXPECT_EQ(dir.Strays({"host.ini", "app.ini"}), testutil::Names{});
}

TEST(FileSystems, ReadOnlyFileSystemSaysSo) {
  if (geteuid() != 0) PROFILES_LACKS("root, for a private mount namespace");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("ro", 0755), 0);
  testutil::WriteFile("ro/p.ini", kTwoSections);
  const int status = testutil::InMountNamespace([&] {
    if (mount("ro", "ro", nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, "ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 4;
    // Root, whom no permission bit stops: only the file system says no.
    errno = 0;
    const BOOL set = WritePrivateProfileString("A", "x", "2", "ro/p.ini");
    const int set_errno = errno;
    const BOOL create = WritePrivateProfileString("A", "x", "2", "ro/new.ini");
    return set == 0 && set_errno == EROFS && create == 0 && errno == EROFS ? 0 : 5;
  });
  ASSERT_TRUE(status >= 0 && status < 128) << "the child did not exit: " << status;
  if (status == testutil::kNoMountNamespace)
    PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (status == 4) PROFILES_LACKS("a read-only bind mount (CAP_SYS_ADMIN)");
  EXPECT_EQ(status, 0) << "an update did not give 0 with EROFS";
  EXPECT_EQ(testutil::ReadFile("ro/p.ini"), kTwoSections);
  EXPECT_EQ(dir.Strays({"ro"}), testutil::Names{});
}

TEST(FileSystems, RenameRefusedInAStickyDirectoryGoesInPlace) {
  // In a sticky directory the profile's owner may not be replaced by us
  // (EPERM): the content is copied over the profile, and the update
  // succeeds.
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("sticky", 01777), 0);
  testutil::WriteFile("sticky/p.ini", kTwoSections);
  FaultFs fs;
  fs.FailAt(0, 0);
  ASSERT_EQ(profiles::WriteString(fs, "A", "x", "2", "sticky/p.ini"), 1);
  const long rename = testutil::NthCall(fs.log(), "renameat");
  ASSERT_GT(rename, 0);

  testutil::WriteFile("sticky/p.ini", kTwoSections);
  struct stat before;
  ASSERT_EQ(stat("sticky/p.ini", &before), 0);
  fs.FailAt(rename, EPERM);
  EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "sticky/p.ini"), 1);
  EXPECT_EQ(testutil::ReadFile("sticky/p.ini"), kSet);
  struct stat after;
  ASSERT_EQ(stat("sticky/p.ini", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not copied in place";
  EXPECT_EQ(dir.Strays({"sticky"}), testutil::Names{});
  EXPECT_EQ(testutil::Strays("sticky", {"p.ini"}), testutil::Names{});
}

TEST(FileSystems, FullCurrentDirectoryOnAnotherFileSystemDoesNotMatter) {
  // A service whose current directory is a full tmpfs updates a profile on
  // another file system: the new content is prepared beside the profile,
  // so neither the space nor the file system of the current directory
  // counts.
  if (geteuid() != 0) PROFILES_LACKS("root, for a private mount namespace");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("cwd", 0755), 0);
  testutil::WriteFile("p.ini", kTwoSections);
  const std::string profile = dir / "p.ini";
  const int status = testutil::InMountNamespace([&] {
    if (mount("tmpfs", "cwd", "tmpfs", 0, "size=16k") != 0) return 4;
    if (chdir("cwd") != 0) return 5;
    // Fill it.
    const std::string block(4096, 'x');
    FILE* f = std::fopen("fill", "w");
    if (f == nullptr) return 6;
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    const BOOL r = WritePrivateProfileString("A", "x", "2", profile.c_str());
    return r == 1 ? 0 : 10 + errno % 100;
  });
  ASSERT_TRUE(status >= 0 && status < 128) << "the child did not exit: " << status;
  if (status == testutil::kNoMountNamespace)
    PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (status == 4) PROFILES_LACKS("a tmpfs mount (CAP_SYS_ADMIN)");
  EXPECT_EQ(status, 0) << "update gave 0, errno " << status - 10;
  EXPECT_EQ(testutil::ReadFile("p.ini"), kSet);
  EXPECT_EQ(dir.Strays({"p.ini", "cwd"}), testutil::Names{});
}

// The names in `dir` that are recovery copies of `base`, and their modes.
std::vector<std::pair<std::string, mode_t>> RecoveryCopies(const std::string& dir,
                                                           const std::string& base) {
  std::vector<std::pair<std::string, mode_t>> out;
  for (const std::string& name : testutil::Strays(dir, {})) {
    if (name.rfind(".prf." + base + ".", 0) != 0) continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0) out.emplace_back(name, st.st_mode & 07777);
  }
  return out;
}

// A profile in a directory the caller may not write, on a small file
// system of its own, updated from a current directory on another one.
// Exit codes tell the parent what went wrong.
int InPlaceOnASmallFileSystem(const std::string& profile_text) {
  if (mount("tmpfs", "prof", "tmpfs", 0, "size=1m,mode=0755") != 0) return 4;
  testutil::WriteFile("prof/p.ini", profile_text);
  testutil::WriteFile("prof/fill", "");
  if (chmod("prof/p.ini", 0644) != 0 || chown("prof/p.ini", 65534, 65534) != 0 ||
      chown("prof/fill", 65534, 65534) != 0 || chown("work", 65534, 65534) != 0 ||
      chdir("work") != 0 || setenv("XDG_STATE_HOME", HereDir().c_str(), 1) != 0)
    return 5;
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    return 6;
  // While the profile is overwritten, its recovery copy is here (the
  // recovery place), private.
  FaultFs fs;
  fs.FailAt(0, 0);
  int seen = -1;
  fs.set_before_call([&](long, const char* name) {
    if (std::string(name) != "fdatasync" || seen >= 0) return;
    const auto copies = RecoveryCopies(".", "p.ini");
    seen = copies.size() == 1 && copies[0].second == 0600 ? 1 : 0;
  });
  if (profiles::WriteString(fs, "A", "k0", "v", "../prof/p.ini") != 1) return 20;
  if (seen != 1) return 21;
  if (!testutil::Strays(".", {}).empty()) return 22;
  // Full: a longer value finds no room, and the profile keeps every byte.
  const std::string before = testutil::ReadFile("../prof/p.ini");
  {
    const std::string block(4096, 'f');
    FILE* f = std::fopen("../prof/fill", "w");
    if (f == nullptr) return 23;
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  errno = 0;
  const BOOL r =
      WritePrivateProfileString("A", "k0", std::string(200, 'L').c_str(), "../prof/p.ini");
  const int err = errno;
  if (r != 0) return 24;
  if (err != ENOSPC) return 25;
  if (testutil::ReadFile("../prof/p.ini") != before) return 26;
  if (!testutil::Strays(".", {}).empty()) return 27;
  return 0;
}

TEST(FileSystems, InPlaceUpdateIsPrivateAndStopsBeforeTheProfileOnAFullDisk) {
  if (geteuid() != 0) PROFILES_LACKS("root, for a private mount namespace");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  // The profile's own directory is root's; the caller's is its own.
  ASSERT_EQ(mkdir("prof", 0755), 0);
  ASSERT_EQ(mkdir("work", 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // A whole number of pages, so that any longer content needs a new one.
  std::string text = "[A]\r\n";
  for (int i = 0; text.size() < 397312 - 64; ++i)
    text += "k" + std::to_string(i) + "=value" + std::to_string(i) + "\r\n";
  text += ";" + std::string(397312 - text.size() - 3, '-') + "\r\n";
  ASSERT_EQ(text.size() % 4096, 0u);
  const int status = testutil::InMountNamespace([&] { return InPlaceOnASmallFileSystem(text); });
  ASSERT_TRUE(status >= 0 && status < 128) << "the child did not exit: " << status;
  if (status == testutil::kNoMountNamespace)
    PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (status == 4) PROFILES_LACKS("a tmpfs mount (CAP_SYS_ADMIN)");
  const std::map<int, const char*> why = {
      {5, "setting up the profile"},
      {6, "dropping to an unprivileged user"},
      {20, "the in-place update gave 0"},
      {21, "no single 0600 recovery copy in the recovery place while the profile was overwritten"},
      {22, "something left in the recovery place after the update"},
      {23, "the filler could not be written"},
      {24, "the update on a full file system gave 1"},
      {25, "the update on a full file system gave 0, but not with ENOSPC"},
      {26, "the update on a full file system changed the profile"},
      {27, "something left in the recovery place after the full file system's update"},
  };
  const int code = status;
  EXPECT_EQ(code, 0) << (why.count(code) != 0 ? why.at(code) : "?");
}

// Two profiles of one name on two file systems, their inode numbers the
// same, each updated in place from one current directory: the recovery
// copy a failed update of the first leaves there is never taken for the
// second's. Exit codes tell the parent what went wrong.
// `images`: the two file systems are ext2 images, which keep no birth
// time, so that nothing but the inode number is left to tell the profiles
// apart by; else tmpfs, which keeps one.
int RecoveryCopiesOfTwoFileSystems(bool images) {
  if (images) {
    if (std::system("truncate -s 8M a.img b.img && mkfs.ext2 -q -F -I 128 a.img >/dev/null 2>&1 && "
                    "mkfs.ext2 -q -F -I 128 b.img >/dev/null 2>&1 && mount -o loop a.img a && "
                    "mount -o loop b.img b && chmod 0755 a b") != 0)
      return 8;
  } else if (mount("tmpfs", "a", "tmpfs", 0, "size=1m,mode=0755") != 0 ||
             mount("tmpfs", "b", "tmpfs", 0, "size=1m,mode=0755") != 0) {
    return 4;
  }
  // Made apart in time, as two profiles of two file systems are: their
  // birth times differ (the clock the file system reads ticks in at most a
  // few milliseconds).
  testutil::WriteFile("a/p.ini", "[A]\r\nx=1\r\n[From]\r\na=1\r\n");
  usleep(50 * 1000);
  testutil::WriteFile("b/p.ini", "[A]\r\nx=1\r\n[From]\r\nb=1\r\n");
  struct stat a, b;
  if (stat("a/p.ini", &a) != 0 || stat("b/p.ini", &b) != 0) return 5;
  if (a.st_ino != b.st_ino || a.st_dev == b.st_dev) return 7;
  struct statx born;
  if (images && (statx(AT_FDCWD, "a/p.ini", 0, STATX_BTIME, &born) != 0 ||
                 (born.stx_mask & STATX_BTIME) != 0))
    return 9;
  if (chmod("a/p.ini", 0666) != 0 || chmod("b/p.ini", 0666) != 0 ||
      chown("work", 65534, 65534) != 0 || chdir("work") != 0 ||
      setenv("XDG_STATE_HOME", HereDir().c_str(), 1) != 0)
    return 5;
  // Neither profile's directory may be written: both go in place, their
  // recovery copies here (the recovery place).
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    return 6;
  // The first one's overwrite fails: its copy stays for its next update.
  FaultFs fs;
  fs.FailAt(0, 0);
  bool failed = false;
  fs.set_before_call([&](long n, const char* name) {
    if (failed || std::string(name) != "fdatasync") return;
    fs.AlsoFailAt(n, EIO);
    failed = true;
  });
  if (profiles::WriteString(fs, "A", "x", "9", "../a/p.ini") != 0 || !failed) return 20;
  if (RecoveryCopies(".", "p.ini").size() != 1) return 21;
  // The second one's update finds no copy of its own.
  if (WritePrivateProfileString("A", "x", "2", "../b/p.ini") != 1) return 22;
  if (testutil::ReadFile("../b/p.ini") != "[A]\r\nx=2\r\n[From]\r\nb=1\r\n") return 23;
  if (RecoveryCopies(".", "p.ini").size() != 1) return 24;
  // The first one's next update completes it from its copy, then changes it.
  if (WritePrivateProfileString("A", "x", "3", "../a/p.ini") != 1) return 25;
  if (testutil::ReadFile("../a/p.ini") != "[A]\r\nx=3\r\n[From]\r\na=1\r\n") return 26;
  if (!testutil::Strays(".", {}).empty()) return 27;
  return 0;
}

TEST(FileSystems, RecoveryCopyIsNeverTakenForAnotherFileSystemsProfile) {
  if (geteuid() != 0) PROFILES_LACKS("root, for a private mount namespace");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("b", 0755), 0);
  ASSERT_EQ(mkdir("work", 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (const bool images : {false, true}) {
    SCOPED_TRACE(images ? "ext2 images, no birth time" : "tmpfs");
    const int status =
        testutil::InMountNamespace([images] { return RecoveryCopiesOfTwoFileSystems(images); });
    ASSERT_TRUE(status >= 0 && status < 128) << "the child did not exit: " << status;
    if (status == testutil::kNoMountNamespace)
      PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
    if (status == 4) PROFILES_LACKS("a tmpfs mount (CAP_SYS_ADMIN)");
    if (status == 8) PROFILES_LACKS("mkfs.ext2 and a loop mount (e2fsprogs, CAP_SYS_ADMIN)");
    const std::map<int, const char*> why = {
        {5, "setting up the profiles"},
        {6, "dropping to an unprivileged user"},
        {7, "the two file systems gave the profiles different inode numbers"},
        {9, "the ext2 image keeps a birth time"},
        {20, "the first in-place update did not fail at its overwrite's sync"},
        {21, "no single recovery copy after the failed in-place update"},
        {22, "the second profile's update gave 0"},
        {23, "the second profile holds the first one's content: its update took the other's copy"},
        {24, "the first profile's recovery copy did not survive the second's update"},
        {25, "the first profile's next update gave 0"},
        {26, "the first profile was not completed from its copy and then changed"},
        {27, "something left in the recovery place after both updates"},
    };
    const int code = status;
    EXPECT_EQ(code, 0) << (why.count(code) != 0 ? why.at(code) : "?");
  }
}

// Runs `body` in a child as user `uid` (group 65534, no others) in `cwd`;
// its result is the child's exit status.
template <typename F>
int AsUser(uid_t uid, const std::string& cwd, F body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(6);
    if (chdir(cwd.c_str()) != 0) _exit(7);
    _exit(body());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// In a set-gid group directory one member's update of another member's
// profile goes in place (the owner cannot be kept). Torn after its first
// block, the profile is never built on: the owner's next update, from
// another directory, refuses it and leaves it as it is, and the next update
// of the one who holds the recovery copy, from anywhere, completes it.
TEST(FileSystems, TornProfileIsNeverBuiltOnByAnotherUsersUpdate) {
  if (geteuid() != 0) PROFILES_LACKS("root, to act as two users");
  testutil::ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const uid_t member = 65534, owner = 65533;
  ASSERT_EQ(mkdir("group", 02775), 0);
  ASSERT_EQ(mkdir("member", 0755), 0);
  ASSERT_EQ(mkdir("owner", 0755), 0);
  ASSERT_EQ(chown("group", owner, 65534), 0);
  ASSERT_EQ(chmod("group", 02775), 0);
  ASSERT_EQ(chown("member", member, 65534), 0);
  ASSERT_EQ(chown("owner", owner, 65534), 0);
  std::string old_text = kTwoSections;
  for (int i = 0; old_text.size() < 300 * 1024; ++i)
    old_text += ";filler line " + std::to_string(i) + "\r\n";
  const std::string profile = dir.path() + "/group/p.ini";
  testutil::WriteFile(profile, old_text);
  ASSERT_EQ(chown(profile.c_str(), owner, 65534), 0);
  ASSERT_EQ(chmod(profile.c_str(), 0664), 0);
  std::string new_text = old_text;
  new_text.replace(new_text.find("x=1"), 3, "x=a value longer than the old one");
  // The member's update stops after the first block of its overwrite.
  const int torn = AsUser(member, dir.path() + "/member", [&] {
    FaultFs fs;
    fs.FailAt(0, 0);
    int writes = -1;
    fs.set_before_call([&](long n, const char* name) {
      const std::string call = name;
      if (call == "fcntl") writes = 0;
      if (call == "write" && writes >= 0 && ++writes == 2) fs.AlsoFailAt(n, EIO);
    });
    return profiles::WriteString(fs, "A", "x", "a value longer than the old one",
                                 profile.c_str()) == 0 &&
                   writes >= 2
               ? 0
               : 20;
  });
  ASSERT_EQ(torn, 0) << "the member's in-place update did not stop half-way";
  const std::string torn_text = testutil::ReadFile(profile);
  ASSERT_TRUE(torn_text != old_text && torn_text != new_text) << "the profile is not torn";
  // The owner's update, from elsewhere, cannot complete it: it refuses.
  const int refused = AsUser(owner, dir.path() + "/owner", [&] {
    errno = 0;
    const BOOL r = WritePrivateProfileString("B", "z", "4", profile.c_str());
    return r == 0 && errno == ENOTRECOVERABLE ? 0 : r == 1 ? 21 : 22;
  });
  EXPECT_EQ(refused, 0) << (refused == 21 ? "the owner's update built on the torn profile"
                                          : "the owner's update failed, but not as unrecoverable");
  EXPECT_TRUE(testutil::ReadFile(profile) == torn_text)
      << "the owner's update changed the torn profile";
  // The member's next update, from the root directory, completes it first.
  const int completed = AsUser(member, "/", [&] {
    return WritePrivateProfileString("B", "z", "4", profile.c_str()) == 1 ? 0 : 23;
  });
  EXPECT_EQ(completed, 0) << "the member's next update gave 0";
  std::string done_text = new_text;
  done_text.replace(done_text.find("z=3"), 3, "z=4");
  EXPECT_TRUE(testutil::ReadFile(profile) == done_text)
      << "not completed from the copy, then changed";
  EXPECT_EQ(testutil::Strays(dir.path() + "/group", {"p.ini"}), testutil::Names{});
  EXPECT_EQ(testutil::Strays(dir.path() + "/member", {}), testutil::Names{});
  EXPECT_EQ(testutil::Strays(dir.path() + "/owner", {}), testutil::Names{});
}

std::string Attribute(const char* path, const char* name) {
  char value[256];
  const ssize_t n = getxattr(path, name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

// An in-place update killed after the profile's marker was synced, before
// its recovery copy had a name, leaves the profile whole and marked. The
// marker can be read by anyone who may read the profile, so another user
// puts something under the copy's name in a shared recovery place (a
// sticky one, as /var/tmp is), where the victim may not remove it. That
// blocks nothing: the victim's next update passes it over, finds the
// profile whole, and makes its change; the planted name stays as it is.
TEST(FileSystems, NamePlantedUnderTheMarkersCopyBlocksNoUpdate) {
  if (geteuid() != 0) PROFILES_LACKS("root, to act as two users");
  struct Plant {
    const char* label;
    int (*make)(const char* path);
    mode_t type;
  };
  const Plant plants[] = {
      {"a private file",
       [](const char* p) {
         const int fd = open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
         return fd >= 0 && write(fd, "junk\n", 5) == 5 && close(fd) == 0 ? 0 : 1;
       },
       S_IFREG},
      {"a readable file",
       [](const char* p) {
         const int fd = open(p, O_WRONLY | O_CREAT | O_EXCL, 0644);
         return fd >= 0 && close(fd) == 0 ? 0 : 1;
       },
       S_IFREG},
      {"a link to the profile", [](const char* p) { return symlink("../ro/p.ini", p); }, S_IFLNK},
      {"a FIFO", [](const char* p) { return mkfifo(p, 0600); }, S_IFIFO},
      {"a directory", [](const char* p) { return mkdir(p, 0700); }, S_IFDIR},
  };
  const uid_t victim = 65534, other = 65533;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.label);
    testutil::ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The profile's directory takes no file of the victim's: in place, the
    // recovery copy in the shared place.
    ASSERT_EQ(mkdir("ro", 0755), 0);
    ASSERT_EQ(mkdir("shared", 0777), 0);
    ASSERT_EQ(chmod("shared", 01777), 0);
    testutil::WriteFile("ro/p.ini", kTwoSections);
    ASSERT_EQ(chmod("ro/p.ini", 0666), 0);
    const std::string shared = dir.path() + "/shared";
    // Killed right after the marker is on disk, before the copy is named.
    const int killed = AsUser(victim, "/", [&] {
      if (setenv("XDG_STATE_HOME", shared.c_str(), 1) != 0) return 5;
      FaultFs fs;
      fs.FailAt(0, 0);
      bool marked = false;
      fs.set_before_call([&](long, const char* name) {
        const std::string call = name;
        if (call == "fsetxattr") marked = true;
        if (marked && call == "linkat") raise(SIGKILL);
      });
      profiles::WriteString(fs, "A", "x", "2", (dir.path() + "/ro/p.ini").c_str());
      return 20;
    });
    ASSERT_EQ(killed, -1) << "the update was not killed before its copy was named";
    ASSERT_EQ(testutil::ReadFile("ro/p.ini"), kTwoSections);
    const std::string marker = Attribute("ro/p.ini", "user.prf.overwrite");
    ASSERT_NE(marker, "(none)");
    ASSERT_EQ(testutil::Strays("shared", {}), testutil::Names{});
    // The other user reads the token and plants its name.
    const std::string planted =
        shared + "/.prf.p.ini." + marker.substr(0, marker.find(' ')) + ".copy";
    ASSERT_EQ(AsUser(other, "/", [&] { return plant.make(planted.c_str()); }), 0);
    const int next = AsUser(victim, "/", [&] {
      if (setenv("XDG_STATE_HOME", shared.c_str(), 1) != 0) return 5;
      errno = 0;
      const BOOL r = WritePrivateProfileString("A", "x", "3", (dir.path() + "/ro/p.ini").c_str());
      return r == 1 ? 0 : 30 + errno % 100;
    });
    EXPECT_EQ(next, 0) << "the victim's next update gave 0, errno " << next - 30;
    EXPECT_EQ(testutil::ReadFile("ro/p.ini"), "[A]\r\nx=3\r\n[B]\r\nz=3\r\n");
    EXPECT_EQ(Attribute("ro/p.ini", "user.prf.overwrite"), "(none)");
    struct stat st;
    ASSERT_EQ(lstat(planted.c_str(), &st), 0) << "the planted name was removed";
    EXPECT_EQ(st.st_mode & S_IFMT, plant.type);
    EXPECT_EQ(st.st_uid, other);
    EXPECT_EQ(testutil::Strays("shared", {}), testutil::Names{planted.substr(shared.size() + 1)});
    testutil::RunTool({"rm", "-rf", planted});
  }
}

// The recovery place that $XDG_STATE_HOME names is reached as a name is
// walked: another user's link in a sticky directory (a state directory in
// /tmp that someone else made first) is not followed, and the next place
// takes the recovery copy.
TEST(FileSystems, RecoveryPlaceBehindAnotherUsersLinkIsNotUsed) {
  if (geteuid() != 0) PROFILES_LACKS("root, to act as two users");
  testutil::ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir("ro", 0755), 0);
  ASSERT_EQ(mkdir("sticky", 0777), 0);
  ASSERT_EQ(chmod("sticky", 01777), 0);
  ASSERT_EQ(mkdir("elsewhere", 0777), 0);
  ASSERT_EQ(chown("elsewhere", 65533, 65534), 0);
  ASSERT_EQ(chmod("elsewhere", 0777), 0);
  const std::string elsewhere = dir / "elsewhere", state = dir / "sticky/state";
  ASSERT_EQ(AsUser(65533, "/", [&] { return symlink(elsewhere.c_str(), state.c_str()); }), 0);
  testutil::WriteFile("ro/p.ini", kTwoSections);
  ASSERT_EQ(chmod("ro/p.ini", 0666), 0);
  const std::string profile = dir / "ro/p.ini";
  const int status = AsUser(65534, "/", [&] {
    if (setenv("XDG_STATE_HOME", state.c_str(), 1) != 0) return 5;
    FaultFs fs;
    fs.FailAt(0, 0);
    int seen = -1;
    fs.set_before_call([&](long, const char* name) {
      if (std::string(name) != "fdatasync" || seen >= 0) return;
      seen = testutil::Strays(elsewhere, {}).empty() ? 1 : 0;
    });
    if (profiles::WriteString(fs, "A", "x", "2", profile.c_str()) != 1) return 20 + errno % 100;
    return seen == 1 ? 0 : seen == 0 ? 1 : 2;
  });
  EXPECT_EQ(status, 0) << (status == 1
                               ? "the recovery copy was written behind the other user's link"
                           : status == 2 ? "the update did not go in place"
                                         : "the update gave 0");
  EXPECT_EQ(testutil::ReadFile("ro/p.ini"), kSet);
  EXPECT_EQ(testutil::Strays("elsewhere", {}), testutil::Names{});
}

// Whether setfacl, which sets the ACLs the ACL cases start from, is there.
bool HaveSetfacl() { return testutil::RunTool({"sh", "-c", "command -v setfacl"}).status == 0; }

TEST(FileSystems, AclAndExtendedAttributesSurviveAnUpdate) {
  if (!HaveSetfacl()) PROFILES_LACKS("setfacl (Debian: acl)");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kTwoSections);
  ASSERT_EQ(chmod("p.ini", 0640), 0);
  ASSERT_EQ(testutil::RunTool({"setfacl", "-m", "u:65534:rw", "p.ini"}).status, 0);
  ASSERT_EQ(setxattr("p.ini", "user.origin", "installer", 9, 0), 0)
      << "no user attributes on this file system";
  const std::string acl = Attribute("p.ini", "system.posix_acl_access");
  ASSERT_NE(acl, "(none)");
  struct stat before;
  ASSERT_EQ(stat("p.ini", &before), 0);

  for (const char* value : {"2", "a longer value"}) {
    EXPECT_EQ(WritePrivateProfileString("A", "x", value, "p.ini"), 1);
    EXPECT_EQ(Attribute("p.ini", "user.origin"), "installer") << value;
    EXPECT_EQ(Attribute("p.ini", "system.posix_acl_access"), acl) << value;
    struct stat after;
    ASSERT_EQ(stat("p.ini", &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << value;
  }
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

void Setfacl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setfacl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(testutil::RunTool(argv).status, 0) << "setfacl " << args.back();
}

TEST(FileSystems, DirectoryDefaultAclWidensNoProfile) {
  if (!HaveSetfacl()) PROFILES_LACKS("setfacl (Debian: acl)");
  // The new file is made in a directory whose default ACL lets user 12345
  // read and write what is created there; the profile it replaces must
  // keep exactly its own access ACL, none included.
  struct Case {
    const char* what;
    bool before_default;           // the profile exists before the default ACL
    std::vector<std::string> acl;  // setfacl arguments for the profile, or none
  };
  const Case cases[] = {
      {"no ACL", true, {}},
      {"ACL removed with setfacl -b", false, {"-b"}},
      {"an ACL of its own", true, {"-m", "u:65534:r"}},
  };
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    ASSERT_EQ(mkdir("d", 0755), 0);
    if (c.before_default) testutil::WriteFile("d/p.ini", kTwoSections);
    ASSERT_NO_FATAL_FAILURE(Setfacl({"-d", "-m", "u:12345:rw", "d"}));
    if (!c.before_default) testutil::WriteFile("d/p.ini", kTwoSections);
    ASSERT_EQ(chmod("d/p.ini", 0640), 0);
    if (!c.acl.empty()) {
      std::vector<std::string> args = c.acl;
      args.push_back("d/p.ini");
      ASSERT_NO_FATAL_FAILURE(Setfacl(args));
    }
    const std::string acl = Attribute("d/p.ini", "system.posix_acl_access");
    EXPECT_EQ(acl == "(none)", c.acl.size() < 2) << c.what;
    struct stat before;
    ASSERT_EQ(stat("d/p.ini", &before), 0);
    for (const char* value : {"2", "a longer value"}) {
      EXPECT_EQ(WritePrivateProfileString("A", "x", value, "d/p.ini"), 1) << c.what;
      EXPECT_EQ(Attribute("d/p.ini", "system.posix_acl_access"), acl) << c.what << ", " << value;
      struct stat after;
      ASSERT_EQ(stat("d/p.ini", &after), 0);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << c.what << ", " << value;
    }
    EXPECT_EQ(testutil::Strays("d", {"p.ini"}), testutil::Names{}) << c.what;
  }
}

TEST(FileSystems, AttributeThatCannotBeCarriedFailsTheUpdate) {
  if (!HaveSetfacl()) PROFILES_LACKS("setfacl (Debian: acl)");
  // Reading the profile's attributes, or giving the new file its ACL or a
  // user attribute, fails: the update fails with that errno instead of
  // putting a file with wider permissions (or without the attribute) in the
  // profile's place.
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kTwoSections);
  ASSERT_EQ(chmod("p.ini", 0600), 0);
  ASSERT_NO_FATAL_FAILURE(Setfacl({"-m", "u:65534:r,g::-", "p.ini"}));
  ASSERT_EQ(setxattr("p.ini", "user.origin", "installer", 9, 0), 0)
      << "no user attributes on this file system";
  const std::string acl = Attribute("p.ini", "system.posix_acl_access");
  FaultFs fs;
  fs.FailAt(0, 0);
  ASSERT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 1);
  const std::vector<std::string> log = fs.log();
  ASSERT_EQ(Attribute("p.ini", "system.posix_acl_access"), acl);
  ASSERT_EQ(Attribute("p.ini", "user.origin"), "installer");
  struct stat before;
  ASSERT_EQ(stat("p.ini", &before), 0);

  struct Case {
    const char* call;
    int nth;  // the ACL and the user attribute are set in either order
    int err;
  };
  const Case cases[] = {
      {"fsetxattr", 1, ENOSPC}, {"fsetxattr", 1, EPERM}, {"fsetxattr", 1, EOPNOTSUPP},
      {"fsetxattr", 2, ENOSPC}, {"fsetxattr", 2, EPERM}, {"fsetxattr", 2, EOPNOTSUPP},
      {"flistxattr", 1, EIO},   {"flistxattr", 2, EIO},  {"fgetxattr", 1, EIO},
      {"fgetxattr", 2, EIO},    {"fgetxattr", 3, EIO},   {"fgetxattr", 4, EIO},
  };
  for (const Case& c : cases) {
    testutil::WriteFile("p.ini", kTwoSections);
    const long at = testutil::NthCall(log, c.call, c.nth);
    ASSERT_GT(at, 0) << c.call << " #" << c.nth;
    fs.FailAt(at, c.err);
    errno = 0;
    EXPECT_EQ(profiles::WriteString(fs, "A", "x", "2", "p.ini"), 0) << c.call << " #" << c.nth;
    EXPECT_EQ(errno, c.err) << c.call << " #" << c.nth;
    EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections) << c.call << " #" << c.nth;
    EXPECT_EQ(Attribute("p.ini", "system.posix_acl_access"), acl) << c.call << " #" << c.nth;
    EXPECT_EQ(Attribute("p.ini", "user.origin"), "installer") << c.call << " #" << c.nth;
    struct stat after;
    ASSERT_EQ(stat("p.ini", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.call << " #" << c.nth;
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << c.call << " #" << c.nth;
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << c.call << " #" << c.nth;
  }
}

TEST(FileSystems, WriterWhomAnAclLetsInKeepsTheOwner) {
  // User 12345 may write a 0600 profile of user 65534 through its ACL, and
  // may write the directory too: a rename would give the name a file of
  // 12345's and lock 65534 out. The update goes in place instead.
  if (geteuid() != 0) PROFILES_LACKS("root, to give files to other users");
  if (!HaveSetfacl()) PROFILES_LACKS("setfacl (Debian: acl)");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(chmod(".", 0755), 0);
  ASSERT_EQ(mkdir("shared", 0777), 0);
  ASSERT_EQ(chmod("shared", 0777), 0);
  testutil::WriteFile("shared/p.ini", kTwoSections);
  ASSERT_EQ(chmod("shared/p.ini", 0600), 0);
  ASSERT_EQ(chown("shared/p.ini", 65534, 65534), 0);
  ASSERT_NO_FATAL_FAILURE(Setfacl({"-m", "u:12345:rw", "shared/p.ini"}));
  const std::string acl = Attribute("shared/p.ini", "system.posix_acl_access");
  struct stat before;
  ASSERT_EQ(stat("shared/p.ini", &before), 0);
  const int status = testutil::AsUser(12345, [] {
    if (access("shared", W_OK | X_OK) != 0) return 98;  // the build tree is out of reach
    errno = 0;
    const BOOL r = WritePrivateProfileString("A", "x", "a longer value", "shared/p.ini");
    return r == 1 ? 0 : 10 + errno % 80;
  });
  if (status == testutil::kNoSuchUser || status == 98)
    PROFILES_LACKS("a scratch directory user 12345 can reach");
  ASSERT_TRUE(status >= 0 && status < 128) << "the child did not exit: " << status;
  EXPECT_EQ(status, 0) << "update gave 0, errno " << status - 10;
  EXPECT_EQ(testutil::ReadFile("shared/p.ini"), "[A]\r\nx=a longer value\r\n[B]\r\nz=3\r\n");
  struct stat after;
  ASSERT_EQ(stat("shared/p.ini", &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(Attribute("shared/p.ini", "system.posix_acl_access"), acl);
  EXPECT_EQ(testutil::Strays("shared", {"p.ini"}), testutil::Names{});
}

TEST(FileSystems, OtherUsersLinkInAStickyDirectoryIsNotFollowed) {
  // Root looks up and updates "sticky/evil.ini", a link to a profile of
  // root's. In a world-writable sticky directory owned by 65534 a link of
  // 12345's (neither the caller nor the directory's owner) is refused with
  // EACCES; any other is followed. The kernel's fs.protected_symlinks, when
  // on, refuses the same links, so the outcome is the same either way.
  if (geteuid() != 0) PROFILES_LACKS("root, to give links to other users");
  struct Case {
    const char* what;
    mode_t dir_mode;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link, sticky world-writable", 01777, 12345, false},
      {"the directory owner's link", 01777, 65534, true},
      {"the caller's own link", 01777, 0, true},
      {"not sticky", 0777, 12345, true},
      {"sticky, not world-writable", 01775, 12345, true},
  };
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("target.ini", kTwoSections);
    ASSERT_EQ(mkdir("sticky", 0700), 0);
    ASSERT_EQ(chown("sticky", 65534, 65534), 0);
    ASSERT_EQ(chmod("sticky", c.dir_mode), 0);
    ASSERT_EQ(symlink("../target.ini", "sticky/evil.ini"), 0);
    ASSERT_EQ(lchown("sticky/evil.ini", c.link_owner, c.link_owner), 0);
    char out[8];
    errno = 0;
    const int16_t n = GetPrivateProfileString("A", "x", "dflt", out, sizeof out, "sticky/evil.ini");
    const int get_errno = errno;
    errno = 0;
    const WORD number = GetPrivateProfileInt("A", "x", 7, "sticky/evil.ini");
    const int int_errno = errno;
    errno = 0;
    const BOOL set = WritePrivateProfileString("A", "x", "2", "sticky/evil.ini");
    const int set_errno = errno;
    if (c.followed) {
      EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), "1") << c.what;
      EXPECT_EQ(number, 1) << c.what;
      EXPECT_EQ(set, 1) << c.what;
      EXPECT_EQ(testutil::ReadFile("target.ini"), kSet) << c.what;
    } else {
      EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), "dflt") << c.what;
      EXPECT_EQ(get_errno, EACCES) << c.what;
      EXPECT_EQ(number, 7) << c.what;
      EXPECT_EQ(int_errno, EACCES) << c.what;
      EXPECT_EQ(set, 0) << c.what;
      EXPECT_EQ(set_errno, EACCES) << c.what;
      EXPECT_EQ(testutil::ReadFile("target.ini"), kTwoSections) << c.what;
    }
    struct stat link;
    ASSERT_EQ(lstat("sticky/evil.ini", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << c.what;
    EXPECT_EQ(dir.Strays({"target.ini", "sticky"}), testutil::Names{}) << c.what;
    EXPECT_EQ(testutil::Strays("sticky", {"evil.ini"}), testutil::Names{}) << c.what;
  }
}

// fs.protected_symlinks off for a scope, as on the systems where it is off
// or absent, so that only the library's own rule stands between an update
// and another user's link; the old value comes back at the end.
class SymlinkProtectionOff {
 public:
  SymlinkProtectionOff() {
    if (!testutil::FileExists(kKnob)) {
      ok_ = true;  // no such protection here at all
      return;
    }
    old_ = testutil::ReadFile(kKnob);
    ok_ = Write("0");
  }
  ~SymlinkProtectionOff() {
    if (ok_ && !old_.empty()) Write(old_);
  }
  SymlinkProtectionOff(const SymlinkProtectionOff&) = delete;
  SymlinkProtectionOff& operator=(const SymlinkProtectionOff&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kKnob = "/proc/sys/fs/protected_symlinks";
  static bool Write(const std::string& value) {
    FILE* f = std::fopen(kKnob, "w");
    if (f == nullptr) return false;
    const bool wrote = std::fputs(value.c_str(), f) >= 0;
    return std::fclose(f) == 0 && wrote;
  }
  bool ok_ = false;
  std::string old_;
};

// A root-only profile that another user's link may point at: its bytes
// (LF line ends, which any update would make CR LF) show whether an update
// went through the link, its value whether a lookup did.
const std::string kVictim = "[Job]\nlast-run=secret\n";
constexpr uid_t kOther = 65534;

TEST(FileSystems, OtherUsersLinkAnywhereInThePathIsNotFollowed) {
  // A link of another user's (65534) in root's world-writable sticky
  // directory "s" is refused wherever it stands: a directory on the way
  // ("s/d/victim.ini"), the second link of a chain (root's "mine.ini" ->
  // 65534's "s/theirs.ini" -> the victim), a bare name in the sticky
  // directory as the current one, a creation through it. The same shapes
  // with root's own links are followed.
  if (geteuid() != 0) PROFILES_LACKS("root, to give links to other users");
  SymlinkProtectionOff off;
  if (!off.ok()) PROFILES_LACKS("a writable fs.protected_symlinks");
  struct Case {
    const char* what;
    std::string name;  // as the calls get it
    const char* cwd;   // "" for the scratch directory
    uid_t owner;       // of the links in "s"
    bool followed;
    const char* target;  // the file the links lead to
  };
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  for (const bool absolute : {false, true}) {
    testutil::ScratchDir dir;
    const std::string at = absolute ? dir.path() + "/" : "";
    const Case cases[] = {
        {"another's directory link earlier in the path", at + "s/d/victim.ini", "", kOther, false,
         "secret/victim.ini"},
        {"a chain: the caller's link to another's", at + "mine.ini", "", kOther, false,
         "secret/victim.ini"},
        {"another's link, the sticky directory current", "theirs.ini", "s", kOther, false,
         "secret/victim.ini"},
        {"a creation through another's directory link", at + "s/d/new.ini", "", kOther, false,
         "secret/new.ini"},
        {"the caller's own directory link", at + "s/d/victim.ini", "", 0, true,
         "secret/victim.ini"},
        {"a chain of the caller's own links", at + "mine.ini", "", 0, true, "secret/victim.ini"},
    };
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (absolute ? " (absolute)" : "");
      ASSERT_EQ(system("rm -rf secret s mine.ini"), 0);
      ASSERT_EQ(mkdir("secret", 0700), 0);
      testutil::WriteFile("secret/victim.ini", kVictim);
      ASSERT_EQ(chmod("secret/victim.ini", 0600), 0);
      ASSERT_EQ(mkdir("s", 0700), 0);
      ASSERT_EQ(chmod("s", 01777), 0);
      ASSERT_EQ(symlink("../secret", "s/d"), 0);
      ASSERT_EQ(symlink("../secret/victim.ini", "s/theirs.ini"), 0);
      ASSERT_EQ(lchown("s/d", c.owner, c.owner), 0);
      ASSERT_EQ(lchown("s/theirs.ini", c.owner, c.owner), 0);
      ASSERT_EQ(symlink("s/theirs.ini", "mine.ini"), 0);
      const bool creation = std::string(c.target) != "secret/victim.ini";
      if (*c.cwd != '\0') {
        ASSERT_EQ(chdir(c.cwd), 0);
      }
      char out[16];
      errno = 0;
      const int16_t n =
          GetPrivateProfileString("Job", "last-run", "dflt", out, sizeof out, c.name.c_str());
      const int get_errno = errno;
      errno = 0;
      const BOOL set = WritePrivateProfileString("Job", "last-run", "1", c.name.c_str());
      const int set_errno = errno;
      if (*c.cwd != '\0') {
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
      }
      const std::string got(out, n > 0 ? static_cast<size_t>(n) : 0);
      if (c.followed) {
        EXPECT_EQ(got, creation ? "dflt" : "secret") << what;
        EXPECT_EQ(set, 1) << what;
        EXPECT_EQ(testutil::ReadFile(c.target), "[Job]\r\nlast-run=1\r\n") << what;
      } else {
        EXPECT_EQ(got, "dflt") << what;
        EXPECT_EQ(get_errno, EACCES) << what;
        EXPECT_EQ(set, 0) << what;
        EXPECT_EQ(set_errno, EACCES) << what;
        if (creation) {
          EXPECT_FALSE(testutil::FileExists(c.target)) << what;
        } else {
          EXPECT_EQ(testutil::ReadFile(c.target), kVictim) << what;
        }
      }
      EXPECT_EQ(testutil::Strays("secret", {"victim.ini", creation && c.followed ? "new.ini" : ""}),
                testutil::Names{})
          << what;
      EXPECT_EQ(testutil::Strays("s", {"d", "theirs.ini"}), testutil::Names{}) << what;
    }
  }
}

TEST(FileSystems, OtherUsersLinkSwappedInDuringUpdatesIsNeverFollowed) {
  // Another user (65534) exchanges a plain profile of theirs and their link
  // to a root-only file, over and over (renameat2 RENAME_EXCHANGE), in root's
  // world-writable sticky directory, while root updates and reads the
  // profile's name: whichever the name holds when it is looked at, the
  // link is never followed, by the search nor by anything after it.
  if (geteuid() != 0) PROFILES_LACKS("root, to give links to other users");
  SymlinkProtectionOff off;
  if (!off.ok()) PROFILES_LACKS("a writable fs.protected_symlinks");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("secret", 0700), 0);
  testutil::WriteFile("secret/victim.ini", kVictim);
  ASSERT_EQ(chmod("secret/victim.ini", 0600), 0);
  ASSERT_EQ(mkdir("s", 0700), 0);
  ASSERT_EQ(chmod("s", 01777), 0);
  testutil::WriteFile("s/x.ini", "[Job]\r\nlast-run=0\r\n");
  ASSERT_EQ(chown("s/x.ini", kOther, kOther), 0);
  ASSERT_EQ(symlink("../secret/victim.ini", "s/y"), 0);
  ASSERT_EQ(lchown("s/y", kOther, kOther), 0);
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    for (;;) {
      if (renameat2(AT_FDCWD, "s/x.ini", AT_FDCWD, "s/y", RENAME_EXCHANGE) != 0) _exit(3);
      // An update's rename may have put a plain file over the link: a new
      // link, for the race to go on.
      struct stat a, b;
      if (lstat("s/x.ini", &a) == 0 && lstat("s/y", &b) == 0 && !S_ISLNK(a.st_mode) &&
          !S_ISLNK(b.st_mode)) {
        if (unlink("s/y") != 0 || symlink("../secret/victim.ini", "s/y") != 0 ||
            lchown("s/y", kOther, kOther) != 0)
          _exit(4);
      }
    }
  }
  long tries = 0, sets = 0, refused = 0, read_victim = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    ++tries;
    errno = 0;
    if (WritePrivateProfileString("Job", "last-run", "1", "s/x.ini") == 1) {
      ++sets;
    } else if (errno == EACCES) {
      ++refused;
    }
    char out[16];
    GetPrivateProfileString("Job", "last-run", "", out, sizeof out, "s/x.ini");
    if (std::string(out) == "secret") ++read_victim;
    if (testutil::ReadFile("secret/victim.ini") != kVictim) break;
  }
  kill(swapper, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the swapper stopped with " << WEXITSTATUS(status);
  EXPECT_EQ(testutil::ReadFile("secret/victim.ini"), kVictim)
      << "written through the link after " << tries << " tries";
  EXPECT_EQ(read_victim, 0) << "lookups that read the linked file, of " << tries;
  // Both names were met: plain files updated, links refused.
  EXPECT_GT(sets, 0) << tries << " tries";
  EXPECT_GT(refused, 0) << tries << " tries";
  EXPECT_EQ(testutil::Strays("secret", {"victim.ini"}), testutil::Names{});
}

}  // namespace
