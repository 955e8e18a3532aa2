// File systems as containers and administrators set them up: a profile
// bind-mounted onto a file of its own, a profile reached across file
// systems from a sticky directory, a profile with an ACL and extended
// attributes. The mount cases need root (a private mount namespace); CI
// runs as root.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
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

const std::string kBase = "[A]\r\nx=1\r\n[B]\r\nz=3\r\n";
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
  testutil::WriteFile("host.ini", kBase);
  testutil::WriteFile("app.ini", "");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // How a container gets one file of the host: the rename over the mount
    // point is refused (EBUSY), so the content is copied in place.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(3);
    if (mount("host.ini", "app.ini", nullptr, MS_BIND, nullptr) != 0) _exit(4);
    const BOOL r = WritePrivateProfileString("A", "x", "2", "app.ini");
    _exit(r == 1 ? 0 : 10 + errno % 100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (WEXITSTATUS(status) == 4) PROFILES_LACKS("a bind mount (CAP_SYS_ADMIN)");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "update gave 0, errno " << WEXITSTATUS(status) - 10;
  EXPECT_EQ(testutil::ReadFile("host.ini"), kSet);
  EXPECT_EQ(dir.Strays({"host.ini", "app.ini"}), testutil::Names{});
}

TEST(FileSystems, ReadOnlyFileSystemSaysSo) {
  if (geteuid() != 0) PROFILES_LACKS("root, for a private mount namespace");
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("ro", 0755), 0);
  testutil::WriteFile("ro/p.ini", kBase);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(3);
    if (mount("ro", "ro", nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, "ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(4);
    // Root, whom no permission bit stops: only the file system says no.
    errno = 0;
    const BOOL set = WritePrivateProfileString("A", "x", "2", "ro/p.ini");
    const int set_errno = errno;
    const BOOL create = WritePrivateProfileString("A", "x", "2", "ro/new.ini");
    _exit(set == 0 && set_errno == EROFS && create == 0 && errno == EROFS ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (WEXITSTATUS(status) == 4) PROFILES_LACKS("a read-only bind mount (CAP_SYS_ADMIN)");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an update did not give 0 with EROFS";
  EXPECT_EQ(testutil::ReadFile("ro/p.ini"), kBase);
  EXPECT_EQ(dir.Strays({"ro"}), testutil::Names{});
}

TEST(FileSystems, RenameRefusedInAStickyDirectoryGoesInPlace) {
  // In a sticky directory the profile's owner may not be replaced by us
  // (EPERM): the content is copied over the profile, and the update
  // succeeds.
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("sticky", 01777), 0);
  testutil::WriteFile("sticky/p.ini", kBase);
  FaultFs fs;
  fs.FailAt(0, 0);
  ASSERT_EQ(profiles::WriteString(fs, "A", "x", "2", "sticky/p.ini"), 1);
  const long rename = testutil::NthCall(fs.log(), "renameat");
  ASSERT_GT(rename, 0);

  testutil::WriteFile("sticky/p.ini", kBase);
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
  testutil::WriteFile("p.ini", kBase);
  const std::string profile = dir / "p.ini";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(3);
    if (mount("tmpfs", "cwd", "tmpfs", 0, "size=16k") != 0) _exit(4);
    if (chdir("cwd") != 0) _exit(5);
    // Fill it.
    const std::string block(4096, 'x');
    FILE* f = std::fopen("fill", "w");
    if (f == nullptr) _exit(6);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    const BOOL r = WritePrivateProfileString("A", "x", "2", profile.c_str());
    _exit(r == 1 ? 0 : 10 + errno % 100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (WEXITSTATUS(status) == 4) PROFILES_LACKS("a tmpfs mount (CAP_SYS_ADMIN)");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "update gave 0, errno " << WEXITSTATUS(status) - 10;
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
[[noreturn]] void InPlaceOnASmallFileSystem(const std::string& profile_text) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    _exit(3);
  if (mount("tmpfs", "prof", "tmpfs", 0, "size=1m,mode=0755") != 0) _exit(4);
  testutil::WriteFile("prof/p.ini", profile_text);
  testutil::WriteFile("prof/fill", "");
  if (chmod("prof/p.ini", 0644) != 0 || chown("prof/p.ini", 65534, 65534) != 0 ||
      chown("prof/fill", 65534, 65534) != 0 ||
      chown("work", 65534, 65534) != 0 || chdir("work") != 0)
    _exit(5);
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    _exit(6);
  // While the profile is overwritten, its recovery copy is here, private.
  FaultFs fs;
  fs.FailAt(0, 0);
  int seen = -1;
  fs.set_before_call([&](long, const char* name) {
    if (std::string(name) != "fdatasync" || seen >= 0) return;
    const auto copies = RecoveryCopies(".", "p.ini");
    seen = copies.size() == 1 && copies[0].second == 0600 ? 1 : 0;
  });
  if (profiles::WriteString(fs, "A", "k0", "v", "../prof/p.ini") != 1) _exit(20);
  if (seen != 1) _exit(21);
  if (!testutil::Strays(".", {}).empty()) _exit(22);
  // Full: a longer value finds no room, and the profile keeps every byte.
  const std::string before = testutil::ReadFile("../prof/p.ini");
  {
    const std::string block(4096, 'f');
    FILE* f = std::fopen("../prof/fill", "w");
    if (f == nullptr) _exit(23);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  errno = 0;
  const BOOL r = WritePrivateProfileString("A", "k0", std::string(200, 'L').c_str(), "../prof/p.ini");
  const int err = errno;
  if (r != 0) _exit(24);
  if (err != ENOSPC) _exit(25);
  if (testutil::ReadFile("../prof/p.ini") != before) _exit(26);
  if (!testutil::Strays(".", {}).empty()) _exit(27);
  _exit(0);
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
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) InPlaceOnASmallFileSystem(text);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) PROFILES_LACKS("a private mount namespace (CAP_SYS_ADMIN)");
  if (WEXITSTATUS(status) == 4) PROFILES_LACKS("a tmpfs mount (CAP_SYS_ADMIN)");
  const std::map<int, const char*> why = {
      {5, "setting up the profile"},
      {6, "dropping to an unprivileged user"},
      {20, "the in-place update gave 0"},
      {21, "no single 0600 recovery copy in the current directory while the profile was overwritten"},
      {22, "something left in the current directory after the update"},
      {23, "the filler could not be written"},
      {24, "the update on a full file system gave 1"},
      {25, "the update on a full file system gave 0, but not with ENOSPC"},
      {26, "the update on a full file system changed the profile"},
      {27, "something left in the current directory after the full file system's update"},
  };
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << (why.count(code) != 0 ? why.at(code) : "?");
}

std::string Attribute(const char* path, const char* name) {
  char value[256];
  const ssize_t n = getxattr(path, name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

TEST(FileSystems, AclAndExtendedAttributesSurviveAnUpdate) {
  testutil::ScopedEnv tmp("TMPDIR", HereDir().c_str());
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kBase);
  ASSERT_EQ(chmod("p.ini", 0640), 0);
  ASSERT_EQ(testutil::RunTool({"setfacl", "-m", "u:65534:rw", "p.ini"}).status, 0)
      << "setfacl missing (acl)";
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

}  // namespace
