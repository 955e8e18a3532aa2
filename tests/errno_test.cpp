// SPDX-License-Identifier: MIT
// What errno says after a call: why an update returned 0, and that a lookup
// leaves errno alone unless a profile was there and could not be read. The
// permission rows run as an unprivileged user (unprivileged_test.cpp).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "profiles/profiles.h"
#include "test_util.h"

namespace {

const std::string& kTwoSections = testutil::TwoSections();

// Lays down the odd entries the rows below name.
void MakeEntries() {
  testutil::WriteFile("p.ini", kTwoSections);
  ASSERT_EQ(mkdir("dir.ini", 0755), 0);
  ASSERT_EQ(mkfifo("fifo.ini", 0644), 0);
  // A link to /dev/null stands in for a device node, because making a real one with mknod takes
  // privileges.
  ASSERT_EQ(symlink("/dev/null", "device.ini"), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The relative name keeps the address short; sun_path is a small fixed array that the full path
  // of a scratch directory might not fit.
  std::strcpy(addr.sun_path, "socket.ini");
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the socket leaves the name that bind made, so the rows still find a socket there.
  close(s);
  // A link's target need not exist when the link is made, so the first can name the second in
  // advance. Resolving either one then goes round until the kernel gives ELOOP.
  ASSERT_EQ(symlink("loop2.ini", "loop1.ini"), 0);
  ASSERT_EQ(symlink("loop1.ini", "loop2.ini"), 0);
  // The explicit length carries the string past the NUL; built from the bare literal it would stop
  // after "x=1", and the profile would hold no NUL at all.
  testutil::WriteFile("nul.ini", std::string("[A]\r\nx=1\0\r\n", 10));
  testutil::WriteFile("script.ini", "#![A]\nx=1\n");
  ASSERT_EQ(chmod("script.ini", 0755), 0);
}

TEST(Errno, UpdateReturningZeroSaysWhy) {
  struct Row {
    const char* label;
    const char* app;
    const char* key;
    const char* value;
    const char* file;
    int err;
  };
  // A null value asks for the key to be deleted, a null key for the whole section. Deleting what
  // is not there gives ENOENT, whether the key, the section or the profile is missing. Keep \x1a
  // last in its literal: a hex escape also swallows any hex digits that follow it.
  const Row rows[] = {
      {"null section", nullptr, "x", "1", "p.ini", EINVAL},
      {"null file name", "A", "x", "1", nullptr, EINVAL},
      {"null section, key delete", nullptr, "x", nullptr, "p.ini", EINVAL},
      {"null file name, key delete", "A", "x", nullptr, nullptr, EINVAL},
      {"Ctrl-Z in the section", "A\x1a", "x", "1", "p.ini", EINVAL},
      {"Ctrl-Z in the key", "A", "x\x1a", "1", "p.ini", EINVAL},
      {"Ctrl-Z in the value", "A", "x", "1\x1a", "p.ini", EINVAL},
      {"wildcard file name", "A", "x", "1", "*.ini", EINVAL},
      {"no file part", "A", "x", "1", "dir.ini/", EINVAL},
      {"FIFO", "A", "x", "1", "fifo.ini", EINVAL},
      {"device", "A", "x", "1", "device.ini", EINVAL},
      {"socket", "A", "x", "1", "socket.ini", EINVAL},
      {"directory", "A", "x", "1", "dir.ini", EISDIR},
      {"symbolic link loop", "A", "x", "1", "loop1.ini", ELOOP},
      {"delete a missing section", "Nope", nullptr, nullptr, "p.ini", ENOENT},
      {"delete in a missing profile", "A", nullptr, nullptr, "absent.ini", ENOENT},
      {"delete a missing key", "A", "nope", nullptr, "p.ini", ENOENT},
      {"delete a key of a missing section", "Nope", "x", nullptr, "p.ini", ENOENT},
      {"delete a key in a missing profile", "A", "x", nullptr, "absent.ini", ENOENT},
      {"set in a profile holding a NUL", "A", "x", "2", "nul.ini", EILSEQ},
      {"delete in a profile holding a NUL", "A", nullptr, nullptr, "nul.ini", EILSEQ},
      {"set in an executable script", "A", "x", "2", "script.ini", EILSEQ},
  };
  // The rows can share one directory because every call in the table must be refused and so leaves
  // the entries as they were; the checks after the loop rely on that.
  testutil::ScratchDir dir;
  MakeEntries();
  // Nothing along PATH may stand in for what is here.
  testutil::ScopedEnv path("PATH", nullptr);
  for (const Row& r : rows) {
    // Many neighbouring rows expect the same EINVAL, so a value left by the row before could pass
    // for this one's.
    errno = 0;
    EXPECT_EQ(WritePrivateProfileString(r.app, r.key, r.value, r.file), 0) << r.label;
    EXPECT_EQ(errno, r.err) << r.label << ": " << std::strerror(errno);
  }
  EXPECT_EQ(testutil::ReadFile("p.ini"), kTwoSections);
  EXPECT_EQ(testutil::ReadFile("nul.ini"), std::string("[A]\r\nx=1\0\r\n", 10));
  EXPECT_EQ(testutil::ReadFile("script.ini"), "#![A]\nx=1\n");
  // No update may leave a temporary file or create a profile: absent.ini, or a file really called
  // "*.ini", would be listed here.
  EXPECT_EQ(dir.Strays({"p.ini", "dir.ini", "fifo.ini", "device.ini", "socket.ini", "loop1.ini",
                        "loop2.ini", "nul.ini", "script.ini"}),
            testutil::Names{});
}

TEST(Errno, LinkLoopIsNotPassedForAProfileAlongPath) {
  // loop1.ini is there, unusable: the search must stop at it, not update
  // the loop1.ini found along PATH.
  testutil::ScratchDir dir;
  MakeEntries();
  ASSERT_EQ(mkdir("bin", 0755), 0);
  testutil::WriteFile("bin/loop1.ini", kTwoSections);
  testutil::ScopedEnv path("PATH", (dir / "bin").c_str());
  errno = 0;
  EXPECT_EQ(WritePrivateProfileString("A", "x", "2", "loop1.ini"), 0);
  EXPECT_EQ(errno, ELOOP);
  char out[8];
  // The length alone proves little: the value of x in the copy along PATH is also one byte long.
  // Only the text "d" shows that the default was returned.
  EXPECT_EQ(GetPrivateProfileString("A", "x", "d", out, sizeof out, "loop1.ini"), 1);
  EXPECT_STREQ(out, "d");
  EXPECT_EQ(testutil::ReadFile("bin/loop1.ini"), kTwoSections);
}

TEST(Errno, LookupLeavesErrnoUnlessTheProfileIsUnreadable) {
  struct Row {
    const char* label;
    const char* app;
    const char* key;
    const char* file;
    int err;  // -1: errno as the caller left it
  };
  // The rows with -1 are ordinary outcomes, a missing profile and a wildcard name among them,
  // although an update with such a name fails with EINVAL. In the last four something has the name
  // but cannot be read as a profile.
  const Row rows[] = {
      {"value found", "A", "x", "p.ini", -1},
      {"missing key", "A", "nope", "p.ini", -1},
      {"missing section", "Nope", "x", "p.ini", -1},
      {"key list", "A", nullptr, "p.ini", -1},
      {"missing profile", "A", "x", "absent.ini", -1},
      {"wildcard name", "A", "x", "*.ini", -1},
      {"directory", "A", "x", "dir.ini", EISDIR},
      {"FIFO", "A", "x", "fifo.ini", EINVAL},
      {"socket", "A", "x", "socket.ini", EINVAL},
      {"symbolic link loop", "A", "x", "loop1.ini", ELOOP},
  };
  testutil::ScratchDir dir;
  MakeEntries();
  testutil::ScopedEnv path("PATH", nullptr);
  for (const Row& r : rows) {
    // Two starting values catch both ways of disturbing errno: from 0 a stray error shows, from
    // EBADF a reset to 0 does. A missing key must thus leave 0 and EBADF in turn, while a
    // directory gives EISDIR from either.
    for (int before : {0, EBADF}) {
      char out[16];
      errno = before;
      GetPrivateProfileString(r.app, r.key, "d", out, sizeof out, r.file);
      EXPECT_EQ(errno, r.err < 0 ? before : r.err) << r.label << ", string";
      // Set again because the string lookup may have changed errno: on the directory row its
      // EISDIR would otherwise satisfy the integer check even if that lookup reported nothing.
      errno = before;
      GetPrivateProfileInt(r.app, r.key, 5, r.file);
      EXPECT_EQ(errno, r.err < 0 ? before : r.err) << r.label << ", int";
    }
  }
}

}  // namespace
