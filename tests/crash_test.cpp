// SPDX-License-Identifier: MIT
// Crash states on real file systems. The profile's file system (ext4, xfs
// or btrfs, each loop-mounted from an image) and the current directory's
// (another ext4 image) are mounted so that nothing reaches the images on
// its own for minutes. The update runs in a child that stops before its Nth
// system call; both images are copied at that instant, as a crash would
// leave them, and the copies are mounted (their journals replayed) and
// read. What reached the images before the cut is one of:
//  - only what the update made durable itself (fsync, fdatasync, syncfs);
//  - everything, the profile's file system written back (`sync -f`) just
//    before the cut, the current directory's not;
//  - the profile's file system's journal committed by another program's
//    fsync of an unrelated file, without this update's unsynced data.
// Every cut must show the old or the new profile (or, on the in-place path,
// the whole new content in the recovery copy), no file beside it but the
// leftover names the update's contract allows, and the next update run on
// the cut must leave the profile whole and nothing else; a result of 1 must
// find the new one on the images.
//
// Needs root (mount); CI runs as root. xfs and btrfs are registered only in
// native builds: under an emulator the cuts cost too much.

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
#include <tuple>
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

// A profile the in-place copy writes in several blocks, so that a cut can
// fall between them.
std::string Large(const std::string& x) {
  std::string s = "[A]\r\nx=" + x + "\r\n[F]\r\n";
  for (int i = 0; s.size() < 200000; ++i) s += "f" + std::to_string(i) + "=filler\r\n";
  return s + "[B]\r\nz=3\r\n";
}

// What the next update (B z=9) must make of a profile whose last key is z=3.
std::string Next(const std::string& profile) {
  std::string s = profile;
  const size_t at = s.rfind("z=3");
  if (at == std::string::npos) return s + "[B]\r\nz=9\r\n";
  s[at + 2] = '9';
  return s;
}

struct FsKind {
  const char* name;
  const char* mkfs;
  const char* size;
  const char* options;      // for the image the update runs on
  const char* cut_options;  // for the copy of it
};

// ext4 without the rename heuristic that flushes a replacing file's data,
// so that the update's own order is what counts.
const FsKind kExt4{"ext4", "mkfs.ext4 -q -F", "32M", "commit=600,noauto_da_alloc", ""};
const FsKind kXfs{"xfs", "mkfs.xfs -q -f", "320M", "", "nouuid"};
const FsKind kBtrfs{"btrfs", "mkfs.btrfs -q -f", "128M", "commit=600", ""};

enum class Before { kOwnSyncs, kWriteBack, kOtherFsync };

const char* Name(Before b) {
  switch (b) {
    case Before::kOwnSyncs: return "OwnSyncs";
    case Before::kWriteBack: return "WriteBack";
    case Before::kOtherFsync: return "OtherFsync";
  }
  return "";
}

// Where the update runs, and as whom.
struct Scene {
  std::optional<std::string> before;
  std::string after;
  const char* app;
  const char* key;
  const char* value;
  bool in_place = false;  // a torn profile is fine where the recovery copy is whole
  uid_t user = 0;         // the update runs as this user (0: root)
};

constexpr uid_t kNobody = 65534;

// What a crash at one instant left on the images.
struct Cut {
  std::optional<std::string> profile;
  testutil::Names prof_strays, work_strays;
  std::optional<std::string> recovery;  // the recovery copy, wherever it is
  std::optional<std::string> next;      // the profile after the next update
  testutil::Names strays_after_next;    // in either directory
};

class CrashStates : public ::testing::TestWithParam<std::tuple<FsKind, Before>> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) PROFILES_LACKS("root, to loop-mount an image");
    const FsKind& kind = std::get<0>(GetParam());
    const std::string mkfs = std::string(kind.mkfs).substr(0, std::string(kind.mkfs).find(' '));
    if (!Shell("command -v " + mkfs + " >/dev/null && command -v mkfs.ext4 >/dev/null"))
      PROFILES_LACKS(mkfs << " (tools/setup installs it)");
    char tmpl[] = "/tmp/profiles-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(chmod(tmpl, 0755), 0);  // the user an in-place scene runs as goes through
    ASSERT_TRUE(Shell("cd " + root_ + " && truncate -s " + kind.size + " fs.img && " + kind.mkfs +
                      " fs.img >/dev/null && truncate -s 32M work.img && mkfs.ext4 -q -F work.img"
                      " && mkdir mnt wmnt cut cutw"));
    const std::string opts = std::string(kind.options).empty() ? "" : std::string(",") + kind.options;
    if (!Shell("mount -o loop" + opts + " " + root_ + "/fs.img " + mnt()))
      PROFILES_LACKS("a loop mount of " << kind.name << " (CAP_SYS_ADMIN, a loop device, the module)");
    mounted_ = true;
    ASSERT_TRUE(Shell("mount -o loop,commit=600 " + root_ + "/work.img " + wmnt()));
    wmounted_ = true;
    ASSERT_EQ(mkdir((mnt() + "/prof").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((wmnt() + "/work").c_str(), 0755), 0);
    testutil::WriteFile(mnt() + "/other", "");
  }

  void TearDown() override {
    if (mounted_) Shell("umount " + mnt());
    if (wmounted_) Shell("umount " + wmnt());
    if (!root_.empty())
      Shell("umount " + root_ + "/cut 2>/dev/null; umount " + root_ + "/cutw 2>/dev/null; rm -rf " +
            root_);
  }

  std::string mnt() const { return root_ + "/mnt"; }
  std::string wmnt() const { return root_ + "/wmnt"; }

  // Makes the scenario's start state durable, as any state before a crash.
  void Start(const Scene& s) {
    Shell("rm -f " + mnt() + "/prof/* " + mnt() + "/prof/.prf* " + wmnt() + "/work/* " + wmnt() +
          "/work/.prf*");
    const std::string p = mnt() + "/prof/p.ini";
    if (s.before) testutil::WriteFile(p, *s.before);
    if (s.before && s.user != 0) {
      ASSERT_EQ(chown(p.c_str(), s.user, s.user), 0);
    }
    ASSERT_EQ(chown((wmnt() + "/work").c_str(), s.user, s.user), 0);
    ASSERT_TRUE(Shell("sync -f " + mnt() + "/prof && sync -f " + wmnt() + "/work"));
  }

  // Before the cut, what the variant lets reach the profile's image.
  void Flush() {
    switch (std::get<1>(GetParam())) {
      case Before::kOwnSyncs: break;
      case Before::kWriteBack: EXPECT_TRUE(Shell("sync -f " + mnt())); break;
      case Before::kOtherFsync: {
        // Another program appends to a file of its own and syncs it.
        EXPECT_TRUE(Shell("echo x >> " + mnt() + "/other && sync " + mnt() + "/other"));
        break;
      }
    }
  }

  // In a child as the scene's user, in directory `cwd`: the update
  // `app`/`key`/`value` of `profile`, with the faults `setup` chooses and a
  // pause before call `stop_at` (0: none) reported through `up`/`down`.
  // Exits 0 for a result of 1.
  template <typename Setup>
  pid_t Child(const Scene& s, const std::string& cwd, const std::string& profile,
              const char* app, const char* key, const char* value, Setup setup, long stop_at,
              int up, int down, int log_out) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(cwd.c_str()) != 0) _exit(9);
    if (s.user != 0 && (setgid(s.user) != 0 || setuid(s.user) != 0)) _exit(9);
    FaultFs fs;
    setup(fs);
    auto pause = [&](char what) {
      if (up < 0) return;
      if (write(up, &what, 1) != 1) _exit(9);
      char go;
      if (read(down, &go, 1) != 1) _exit(9);
    };
    fs.set_before_call([&](long n, const char*) {
      if (n == stop_at) pause('s');
    });
    const BOOL r = profiles::WriteString(fs, app, key, value, profile.c_str());
    pause(r == 1 ? '1' : '0');
    if (log_out >= 0) {
      std::string all;
      for (const std::string& line : fs.log()) all += line + "\n";
      if (write(log_out, all.data(), all.size()) != static_cast<ssize_t>(all.size())) _exit(9);
    }
    _exit(r == 1 ? 0 : 1);
  }

  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The images as they are now, copied, mounted and read; then the next
  // update run on the copies.
  Cut Snapshot(const Scene& s) {
    Cut cut;
    const FsKind& kind = std::get<0>(GetParam());
    const std::string opts = std::string(kind.cut_options).empty() ? "" : std::string(",") + kind.cut_options;
    const std::string prof = root_ + "/cut/prof", work = root_ + "/cutw/work";
    EXPECT_TRUE(Shell("cp --sparse=always " + root_ + "/fs.img " + root_ + "/cut.img && cp --sparse=always " +
                      root_ + "/work.img " + root_ + "/cutw.img"));
    EXPECT_TRUE(Shell("mount -o loop" + opts + " " + root_ + "/cut.img " + root_ + "/cut"));
    EXPECT_TRUE(Shell("mount -o loop " + root_ + "/cutw.img " + root_ + "/cutw"));
    cut.profile = ReadIfThere(prof + "/p.ini");
    cut.prof_strays = testutil::Strays(prof, {"p.ini"});
    cut.work_strays = testutil::Strays(work);
    for (const auto& [dir, names] : {std::pair{prof, cut.prof_strays}, std::pair{work, cut.work_strays}})
      for (const std::string& name : names)
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".copy") == 0)
          cut.recovery = testutil::ReadFile(dir + "/" + name);
    if (cut.profile) {
      const pid_t pid = Child(s, work, prof + "/p.ini", "B", "z", "9", [](FaultFs&) {}, 0, -1, -1, -1);
      if (Wait(pid) == 0) cut.next = ReadIfThere(prof + "/p.ini");
      cut.strays_after_next = testutil::Strays(prof, {"p.ini"});
      for (const std::string& name : testutil::Strays(work)) cut.strays_after_next.push_back(name);
    }
    EXPECT_TRUE(Shell("umount " + root_ + "/cut && umount " + root_ + "/cutw && rm -f " + root_ +
                      "/cut.img " + root_ + "/cutw.img"));
    return cut;
  }

  // The names a cut may leave: the rename path's leftover (which the next
  // update reuses), and on the in-place path the recovery copy.
  static bool Allowed(const std::string& name, bool in_place) {
    if (name == ".prf.p.ini.tmp") return true;
    return in_place && name.rfind(".prf.p.ini.", 0) == 0 && name.size() > 5 &&
           name.compare(name.size() - 5, 5, ".copy") == 0;
  }

  void CheckCut(const Scene& s, const Cut& cut, const std::string& where) {
    const bool whole = cut.profile == s.before || cut.profile == s.after;
    if (s.in_place && !whole) {
      // The in-place copy is not atomic: the recovery copy must then be
      // on the images, whole.
      EXPECT_EQ(cut.recovery, std::optional<std::string>(s.after))
          << where << ": profile of " << (cut.profile ? cut.profile->size() : 0)
          << " bytes, and no whole recovery copy";
    } else {
      EXPECT_TRUE(whole) << where << ": profile "
                         << testutil::Show(cut.profile.value_or("(none)").substr(0, 200));
    }
    if (cut.recovery) {
      EXPECT_EQ(*cut.recovery, s.after) << where << ": a recovery copy not whole";
    }
    for (const testutil::Names* names : {&cut.prof_strays, &cut.work_strays})
      for (const std::string& name : *names)
        EXPECT_TRUE(Allowed(name, s.in_place)) << where << ": left " << name;
    if (!cut.profile) return;  // creation cut before the profile was there
    const std::string base = cut.recovery ? *cut.recovery : *cut.profile;
    EXPECT_EQ(cut.next, std::optional<std::string>(Next(base)))
        << where << ": the next update did not leave the profile whole";
    EXPECT_EQ(cut.strays_after_next, testutil::Names{}) << where << ": left after the next update";
  }

  // Every cut of the update, one per system call it makes.
  template <typename Setup>
  void EveryCut(const std::string& label, const Scene& s, Setup setup) {
    const std::string profile = mnt() + "/prof/p.ini", cwd = wmnt() + "/work";
    // A dry run, on the same file systems, for the calls the update makes.
    Start(s);
    int logp[2];
    ASSERT_EQ(pipe(logp), 0);
    const pid_t dry = Child(s, cwd, profile, s.app, s.key, s.value, setup, 0, -1, -1, logp[1]);
    close(logp[1]);
    std::string all;
    char buf[4096];
    for (ssize_t r; (r = read(logp[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(r));
    close(logp[0]);
    ASSERT_EQ(Wait(dry), 0) << label << ": the dry run gave 0";
    std::vector<std::string> log;
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      log.push_back(all.substr(at, nl - at));
    ASSERT_GT(log.size(), 3u);
    for (long n = 1; n <= static_cast<long>(log.size()) + 1; ++n) {
      Start(s);
      const std::string where = label + " on " + std::get<0>(GetParam()).name + ", " +
                                Name(std::get<1>(GetParam())) + ", cut before call " +
                                std::to_string(n) + " (" +
                                (n <= static_cast<long>(log.size()) ? log[n - 1] : "none") + ")";
      int up[2], down[2];
      ASSERT_EQ(pipe(up), 0);
      ASSERT_EQ(pipe(down), 0);
      const pid_t pid = Child(s, cwd, profile, s.app, s.key, s.value, setup, n, up[1], down[0], -1);
      int result = -1;
      for (char what = 0;;) {
        if (read(up[0], &what, 1) != 1) break;
        if (what == 's') Flush();
        const Cut cut = Snapshot(s);
        if (what == 's') {
          CheckCut(s, cut, where);
        } else {
          result = what == '1' ? 1 : 0;
          // Once it said 1, a crash cannot take the new content back.
          EXPECT_EQ(cut.profile, std::optional<std::string>(s.after)) << where << ", after 1";
          EXPECT_EQ(cut.recovery, std::nullopt) << where << ", after 1";
        }
        ASSERT_EQ(write(down[1], "g", 1), 1);
        if (what != 's') break;
      }
      Wait(pid);
      for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
      ASSERT_EQ(result, 1) << where;
      if (HasFailure()) return;  // one failing cut tells it; the rest would repeat it
    }
  }

  // The calls a plain update of kOld makes on this file system, in order.
  std::vector<std::string> CallsOfAnUpdate() {
    Scene s{kOld, kNew, "A", "x", "2"};
    Start(s);
    FaultFs probe;
    EXPECT_EQ(chdir((wmnt() + "/work").c_str()), 0);
    probe.FailAt(0, 0);
    EXPECT_EQ(profiles::WriteString(probe, "A", "x", "2", (mnt() + "/prof/p.ini").c_str()), 1);
    EXPECT_EQ(chdir("/"), 0);
    return probe.log();
  }

  std::string root_;
  bool mounted_ = false, wmounted_ = false;
};

const char* kLonger = "a longer value than before";

TEST_P(CrashStates, RenamePathIsOldOrNewAtEveryCut) {
  EveryCut("rename", {kOld, kNew, "A", "x", kLonger}, [](FaultFs&) {});
}

TEST_P(CrashStates, NamedFallbackIsOldOrNewAtEveryCut) {
  EveryCut("named temporary", {kOld, kNew, "A", "x", kLonger},
           [](FaultFs& fs) { fs.set_refuse_tmpfile(true); });
}

TEST_P(CrashStates, CreationIsAbsentOrWholeAtEveryCut) {
  EveryCut("create", {std::nullopt, "[A]\r\nx=1\r\n", "A", "x", "1"}, [](FaultFs&) {});
}

TEST_P(CrashStates, InPlaceCopyKeepsARecoveryCopyBesideTheProfile) {
  // The link beside the profile refused, as for a bind-mounted profile.
  const std::vector<std::string> log = CallsOfAnUpdate();
  const long n = testutil::NthCall(log, "linkat");
  ASSERT_GT(n, 0);
  Scene s{kOld, kNew, "A", "x", kLonger};
  s.in_place = true;
  EveryCut("in place", s, [n](FaultFs& fs) { fs.FailAt(n, EACCES); });
}

TEST_P(CrashStates, InPlaceCopyKeepsARecoveryCopyInTheCurrentDirectory) {
  // An ordinary user's profile in root's directory: the recovery copy goes
  // to the current directory, on the other file system.
  Scene s{Large("1"), Large(kLonger), "A", "x", kLonger};
  s.in_place = true;
  s.user = kNobody;
  EveryCut("in place, copy in the current directory", s, [](FaultFs&) {});
}

TEST_P(CrashStates, UnreadableDirectoryIsSyncedBeforeOne) {
  // The directory refuses the open for its sync, as a 0333 one does: the
  // file system is synced instead, and 1 comes only after that.
  const std::vector<std::string> log = CallsOfAnUpdate();
  const long n = testutil::LastCall(log, "open");
  ASSERT_GT(n, 0);
  EveryCut("0333 directory", {kOld, kNew, "A", "x", kLonger},
           [n](FaultFs& fs) { fs.FailAt(n, EACCES); });
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<FsKind, Before>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + Name(std::get<1>(info.param));
}

const Before kAllBefore[] = {Before::kOwnSyncs, Before::kWriteBack, Before::kOtherFsync};

INSTANTIATE_TEST_SUITE_P(Ext4, CrashStates,
                         ::testing::Combine(::testing::Values(kExt4), ::testing::ValuesIn(kAllBefore)),
                         ParamName);
#ifdef PROFILES_NATIVE_TESTS
INSTANTIATE_TEST_SUITE_P(Other, CrashStates,
                         ::testing::Combine(::testing::Values(kXfs, kBtrfs),
                                            ::testing::ValuesIn(kAllBefore)),
                         ParamName);
#endif

}  // namespace
