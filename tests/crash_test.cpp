// SPDX-License-Identifier: MIT
// Crash states on a real file system. An ext4 image is loop-mounted with a
// ten-minute journal commit, so that only what an update made durable
// itself (fsync, fdatasync, syncfs) has reached the image. The update runs
// in a child that stops before its Nth system call; the image is copied at
// that instant, as a crash would leave it, and the copy is mounted (its
// journal replayed) and read. Every cut must show the old or the new
// profile, and a result of 1 must find the new one on the image.
//
// Needs root (mount); CI runs as root.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "call_log.h"
#include "testing/fault_fs.h"
#include "profiles/internal.h"
#include "test_util.h"

namespace {

using profiles::testing::FaultFs;

// Runs a command line of the system's tools (mkfs, mount, cp, ...).
bool Shell(const std::string& cmd) { return testutil::RunTool({"sh", "-c", cmd}).status == 0; }

std::optional<std::string> ReadIfThere(const std::string& path) {
  if (!testutil::FileExists(path)) return std::nullopt;
  return testutil::ReadFile(path);
}

const std::string kOld = "[A]\r\nx=1\r\n[B]\r\nz=3\r\n";
const std::string kNew = "[A]\r\nx=a longer value than before\r\n[B]\r\nz=3\r\n";

// What a crash at one instant left on the image.
struct Cut {
  std::optional<std::string> profile;
  std::vector<std::string> work;  // the bytes of each file in the update's directory
};

class CrashStates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) PROFILES_LACKS("root, to loop-mount an image");
    ASSERT_TRUE(Shell("command -v mkfs.ext4 >/dev/null")) << "mkfs.ext4 missing (e2fsprogs)";
    char tmpl[] = "/tmp/profiles-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(Shell("truncate -s 32M " + root_ + "/fs.img && mkfs.ext4 -q -F " + root_ +
                    "/fs.img && mkdir " + root_ + "/mnt " + root_ + "/cut"));
    if (!Shell("mount -o loop,commit=600 " + root_ + "/fs.img " + root_ + "/mnt"))
      PROFILES_LACKS("a loop mount (CAP_SYS_ADMIN and a loop device)");
    mounted_ = true;
    ASSERT_EQ(mkdir((mnt() + "/prof").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((mnt() + "/work").c_str(), 0755), 0);
  }

  void TearDown() override {
    if (mounted_) Shell("umount " + mnt());
    if (!root_.empty()) Shell("umount " + root_ + "/cut 2>/dev/null; rm -rf " + root_);
  }

  std::string mnt() const { return root_ + "/mnt"; }

  // Makes the scenario's start state durable, as any state before a crash.
  void Start(const std::optional<std::string>& before) {
    Shell("rm -f " + mnt() + "/prof/* " + mnt() + "/work/* " + mnt() + "/work/.prf* " + mnt() +
        "/prof/.prf*");
    if (before) testutil::WriteFile(mnt() + "/prof/p.ini", *before);
    ASSERT_TRUE(Shell("sync -f " + mnt() + "/prof"));
  }

  // The image as it is now, copied, mounted and read.
  Cut Snapshot() {
    Cut cut;
    const std::string img = root_ + "/cut.img";
    EXPECT_TRUE(Shell("cp --sparse=always " + root_ + "/fs.img " + img));
    EXPECT_TRUE(Shell("mount -o loop " + img + " " + root_ + "/cut"));
    cut.profile = ReadIfThere(root_ + "/cut/prof/p.ini");
    for (const std::string& name : testutil::Strays(root_ + "/cut/work", {"lost+found"}))
      cut.work.push_back(testutil::ReadFile(root_ + "/cut/work/" + name));
    EXPECT_TRUE(Shell("umount " + root_ + "/cut && rm -f " + img));
    return cut;
  }

  // Runs the update in a child that stops before call `stop_at` (0: never)
  // and, after the call returned, once more. At each stop the image is cut.
  // `setup` prepares the child's file system (faults that choose a path).
  struct Run1 {
    std::optional<Cut> at_stop;
    Cut after;
    int result = -1;
  };
  template <typename Setup>
  Run1 UpdateWithCut(long stop_at, const char* app, const char* key, const char* value,
                     Setup setup) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir((mnt() + "/work").c_str()) != 0) _exit(9);
      FaultFs fs;
      setup(fs);
      auto pause = [&](char what) {
        if (write(up[1], &what, 1) != 1) _exit(9);
        char go;
        if (read(down[0], &go, 1) != 1) _exit(9);
      };
      fs.set_before_call([&](long n, const char*) {
        if (n == stop_at) pause('s');
      });
      const std::string profile = mnt() + "/prof/p.ini";
      const BOOL r = profiles::WriteString(fs, app, key, value, profile.c_str());
      pause(r == 1 ? '1' : '0');
      _exit(0);
    }
    Run1 out;
    char what = 0;
    for (;;) {
      EXPECT_EQ(read(up[0], &what, 1), 1);
      const Cut cut = Snapshot();
      EXPECT_EQ(write(down[1], "g", 1), 1);
      if (what == 's') {
        out.at_stop = cut;
        continue;
      }
      out.after = cut;
      out.result = what == '1' ? 1 : 0;
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
    return out;
  }

  // Every cut of the update, one per system call it makes.
  template <typename Setup>
  void EveryCut(const std::string& label, const std::optional<std::string>& before,
                const std::string& after, const char* app, const char* key,
                const char* value, Setup setup, bool in_place = false) {
    // A dry run, on the same file system, for the calls the update makes.
    Start(before);
    FaultFs probe;
    setup(probe);
    ASSERT_EQ(chdir((mnt() + "/work").c_str()), 0);
    const BOOL dry = profiles::WriteString(probe, app, key, value, (mnt() + "/prof/p.ini").c_str());
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(dry, 1) << label;
    const std::vector<std::string> log = probe.log();
    ASSERT_GT(log.size(), 3u);
    for (long n = 1; n <= static_cast<long>(log.size()) + 1; ++n) {
      Start(before);
      const Run1 run = UpdateWithCut(n, app, key, value, setup);
      const std::string where = label + ", cut before call " + std::to_string(n) + " (" +
                                (n <= static_cast<long>(log.size()) ? log[n - 1] : "none") + ")";
      ASSERT_EQ(run.result, 1) << where;
      if (run.at_stop) {
        const Cut& cut = *run.at_stop;
        const bool whole = cut.profile == before || cut.profile == after;
        if (in_place && !whole) {
          // The in-place copy is not atomic: the recovery copy must then be
          // on the image, whole.
          bool recovered = false;
          for (const std::string& w : cut.work) recovered |= w == after;
          EXPECT_TRUE(recovered) << where << ": profile of "
                                 << (cut.profile ? cut.profile->size() : 0)
                                 << " bytes, and no recovery copy";
        } else {
          EXPECT_TRUE(whole) << where << ": profile "
                             << testutil::Show(cut.profile.value_or("(none)"));
        }
      }
      // Once it said 1, a crash cannot take the new content back.
      EXPECT_EQ(run.after.profile, std::optional<std::string>(after)) << where << ", after 1";
    }
  }

  // The calls a plain update of kOld makes on this file system, in order.
  std::vector<std::string> CallsOfAnUpdate() {
    Start(kOld);
    FaultFs probe;
    EXPECT_EQ(chdir((mnt() + "/work").c_str()), 0);
    probe.FailAt(0, 0);
    EXPECT_EQ(profiles::WriteString(probe, "A", "x", "2", (mnt() + "/prof/p.ini").c_str()), 1);
    EXPECT_EQ(chdir("/"), 0);
    return probe.log();
  }

  std::string root_;
  bool mounted_ = false;
};


TEST_F(CrashStates, RenamePathIsOldOrNewAtEveryCut) {
  EveryCut("rename", kOld, kNew, "A", "x", "a longer value than before", [](FaultFs&) {});
}

TEST_F(CrashStates, NamedFallbackIsOldOrNewAtEveryCut) {
  EveryCut("named temporary", kOld, kNew, "A", "x", "a longer value than before",
           [](FaultFs& fs) { fs.set_refuse_tmpfile(true); });
}

TEST_F(CrashStates, CreationIsAbsentOrWholeAtEveryCut) {
  EveryCut("create", std::nullopt, "[A]\r\nx=1\r\n", "A", "x", "1", [](FaultFs&) {});
}

TEST_F(CrashStates, InPlaceCopyKeepsARecoveryCopyOnDisk) {
  // The link beside the profile refused, as in a directory we may not write.
  const std::vector<std::string> log = CallsOfAnUpdate();
  const long n = testutil::NthCall(log, "linkat");
  ASSERT_GT(n, 0);
  EveryCut("in place", kOld, kNew, "A", "x", "a longer value than before",
           [n](FaultFs& fs) { fs.FailAt(n, EACCES); }, true);
}

TEST_F(CrashStates, UnreadableDirectoryIsSyncedBeforeOne) {
  // The directory refuses the open for its sync, as a 0333 one does: the
  // file system is synced instead, and 1 comes only after that.
  const std::vector<std::string> log = CallsOfAnUpdate();
  const long n = testutil::LastCall(log, "open");
  ASSERT_GT(n, 0);
  EveryCut("0333 directory", kOld, kNew, "A", "x", "a longer value than before",
           [n](FaultFs& fs) { fs.FailAt(n, EACCES); });
}

}  // namespace
