// SPDX-License-Identifier: MIT
// Crash states on real file systems. The profile's file system (ext4, xfs
// or btrfs, each loop-mounted from an image) and the current directory's,
// which is the in-place update's recovery place too (another ext4 image),
// are mounted so that nothing reaches the images on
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
// the whole new content in the recovery copy, and the profile marked), no file beside it but the
// leftover names the update's contract allows, and the next update run on
// the cut must leave the profile whole and nothing else; a result of 1 must
// find the new one on the images. On ext4 every call is cut; on xfs and
// btrfs every call that can change the images (a cut after a read or a stat
// repeats the state before it). Two deliberately wrong orders of the
// update's syncs must be caught.
//
// Needs root (mount); CI runs as root. xfs and btrfs are registered only in
// native builds: under an emulator the cuts cost too much.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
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
// fall between them. The same filler whatever `x` is, as an update of x
// leaves it.
std::string Large(const std::string& x) {
  return "[A]\r\nx=" + x + "\r\n[F]\r\n" + testutil::FillerLines(0, 14000) + "[B]\r\nz=3\r\n";
}

// A profile's bytes for a message: its size, and where it first differs
// from `want` (a whole 200 KB profile would drown the message).
std::string Describe(const std::optional<std::string>& got,
                     const std::optional<std::string>& want) {
  if (!got) return "(none)";
  std::string d = std::to_string(got->size()) + " bytes";
  if (want) {
    const auto at = std::mismatch(got->begin(), got->end(), want->begin(), want->end());
    const size_t n = static_cast<size_t>(at.first - got->begin());
    if (at.first == got->end() && at.second == want->end()) return d + ", as wanted";
    d += ", first differing at byte " + std::to_string(n) + " of " + std::to_string(want->size()) +
         " wanted";
  }
  return d + ": " + testutil::Show(got->substr(0, 40));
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
  bool every_call;          // a cut before every call, or only where the state changed
};

// ext4 without the rename heuristic that flushes a replacing file's data,
// so that the update's own order is what counts.
const FsKind kExt4{"ext4", "mkfs.ext4 -q -F", "32M", "commit=600,noauto_da_alloc", "", true};
// The same with inodes too small for a birth time (as ext2 and ext3 keep
// none): the recovery copy and its marker cannot lean on one.
const FsKind kExt4NoBirth{
    "ext4nobirth", "mkfs.ext4 -q -F -I 128", "32M", "commit=600,noauto_da_alloc", "", true};
const FsKind kXfs{"xfs", "mkfs.xfs -q -f", "320M", "", "nouuid", false};
const FsKind kBtrfs{"btrfs", "mkfs.btrfs -q -f", "128M", "commit=600", "", false};

enum class Before { kOwnSyncs, kWriteBack, kOtherFsync };

const char* Name(Before b) {
  switch (b) {
    case Before::kOwnSyncs:
      return "OwnSyncs";
    case Before::kWriteBack:
      return "WriteBack";
    case Before::kOtherFsync:
      return "OtherFsync";
  }
  return "";
}

// Names for the test list, instead of the parameters' bytes.
void PrintTo(const FsKind& kind, std::ostream* os) { *os << kind.name; }
void PrintTo(Before b, std::ostream* os) { *os << Name(b); }

const Before kAllBefore[] = {Before::kOwnSyncs, Before::kWriteBack, Before::kOtherFsync};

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
  bool marked = false;                  // the profile carries an overwrite's marker
  bool marked_after_next = false;       // and still after the next update
};

// Whether the profile at `path` carries the marker of an in-place overwrite.
bool Marked(const std::string& path) {
  return getxattr(path.c_str(), "user.prf.overwrite", nullptr, 0) >= 0;
}

// What went wrong, one line each; none when every cut held.
using Problems = std::vector<std::string>;

// Calls after which the images hold what they held before: a cut after one
// of them repeats the state of the cut before it.
bool ChangesNothing(const std::string& call) {
  static const char* const kReadOnly[] = {
      "read",  "pread",  "fstat",    "fstatfs", "stat",       "lstat",     "fstatat",   "flock",
      "fcntl", "access", "realpath", "random",  "flistxattr", "fgetxattr", "readlinkat"};
  return std::find(std::begin(kReadOnly), std::end(kReadOnly), call) != std::end(kReadOnly);
}

// The profile's file system (a loop-mounted image of `kind`) and the
// current directory's (an ext4 image), with the crash states of updates run
// on them.
class Images {
 public:
  explicit Images(const FsKind& kind) : kind_(kind) {}
  ~Images() {
    if (mounted_) Shell("umount " + mnt());
    if (wmounted_) Shell("umount " + wmnt());
    if (!root_.empty())
      Shell("umount " + root_ + "/cut 2>/dev/null; umount " + root_ + "/cutw 2>/dev/null; rm -rf " +
            root_);
  }
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  // Runs `cmd` until it succeeds, at most four times 200 ms apart: making
  // or mounting an image fails for a moment while other images are made or
  // mounted beside it.
  static bool Retried(const std::string& cmd) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (attempt > 0) usleep(200 * 1000);
      if (Shell(cmd)) return true;
    }
    return false;
  }

  // Makes and mounts both images: "" when done, else what the machine
  // lacks for it.
  std::string Make() {
    if (geteuid() != 0) return "root, to loop-mount an image";
    const std::string mkfs = std::string(kind_.mkfs).substr(0, std::string(kind_.mkfs).find(' '));
    if (!Shell("command -v " + mkfs + " >/dev/null && command -v mkfs.ext4 >/dev/null"))
      return mkfs + " (tools/setup installs it)";
    // The images in memory where there is room for them (an xfs image and
    // its copy take some 130 MB): a loop device's flush then reaches no
    // disk.
    struct statvfs shm;
    const bool in_memory =
        statvfs("/dev/shm", &shm) == 0 &&
        static_cast<unsigned long long>(shm.f_bavail) * shm.f_frsize >= (1ULL << 30);
    std::string tmpl = std::string(in_memory ? "/dev/shm" : "/tmp") + "/profiles-crash-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return "a directory in /tmp";
    root_ = tmpl;
    const char* tmpl_c = root_.c_str();
    // The user an in-place scene runs as goes through.
    if (chmod(tmpl_c, 0755) != 0) return "a directory others may search";
    // mkfs and loop mounts can fail for a moment while other images are
    // made or mounted beside (parallel tests, device scans): a few tries.
    if (!Retried("cd " + root_ + " && truncate -s " + kind_.size + " fs.img && " + kind_.mkfs +
                 " fs.img >/dev/null && truncate -s 32M work.img && mkfs.ext4 -q -F work.img"
                 " && mkdir -p mnt wmnt cut cutw"))
      return std::string("an image of ") + kind_.name;
    const std::string opts =
        std::string(kind_.options).empty() ? "" : std::string(",") + kind_.options;
    if (!Retried("mount -o loop" + opts + " " + root_ + "/fs.img " + mnt()))
      return std::string("a loop mount of ") + kind_.name +
             " (CAP_SYS_ADMIN, a loop device, the module)";
    mounted_ = true;
    if (!Retried("mount -o loop,commit=600 " + root_ + "/work.img " + wmnt()))
      return "a loop mount of ext4";
    wmounted_ = true;
    if (mkdir((mnt() + "/prof").c_str(), 0755) != 0 || mkdir((wmnt() + "/work").c_str(), 0755) != 0)
      return "directories on the images";
    testutil::WriteFile(mnt() + "/other", "");
    return "";
  }

  // Every cut of the update, one before each system call it makes (on a
  // file system where not every call is cut, one after each call that can
  // change the images); `setup` chooses the faults of its file system.
  // Stops at the first cut that went wrong: the rest would repeat it.
  template <typename Setup>
  Problems EveryCut(const std::string& label, const Scene& s, Before before, Setup setup) {
    Problems problems;
    const std::string profile = mnt() + "/prof/p.ini", cwd = wmnt() + "/work";
    // A dry run, on the same file systems, for the calls the update makes.
    std::vector<std::string> log;
    if (!Start(s)) return {label + ": the start state could not be made"};
    {
      int logp[2];
      if (pipe(logp) != 0) return {label + ": no pipe"};
      const pid_t dry = Child(s, cwd, profile, s.app, s.key, s.value, setup, 0, -1, -1, logp[1]);
      close(logp[1]);
      std::string all;
      char buf[4096];
      for (ssize_t r; (r = read(logp[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(r));
      close(logp[0]);
      if (Wait(dry) != 0) return {label + ": the dry run gave 0"};
      for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        log.push_back(all.substr(at, nl - at));
      if (log.size() <= 3) return {label + ": the dry run made hardly any calls"};
    }
    const long calls = static_cast<long>(log.size());
    for (long n = 1; n <= calls + 1; ++n) {
      if (!kind_.every_call && n > 1 && n <= calls && ChangesNothing(log[n - 2])) continue;
      const std::string where = label + " on " + kind_.name + ", " + Name(before) +
                                ", cut before call " + std::to_string(n) + " (" +
                                (n <= calls ? log[n - 1] : "none") + ")";
      if (!Start(s)) return {where + ": the start state could not be made"};
      int up[2], down[2];
      if (pipe(up) != 0 || pipe(down) != 0) return {where + ": no pipe"};
      const pid_t pid = Child(s, cwd, profile, s.app, s.key, s.value, setup, n, up[1], down[0], -1);
      int result = -1;
      for (char what = 0;;) {
        if (read(up[0], &what, 1) != 1) break;
        if (what == 's') {
          Flush(before);
          CheckCut(s, Snapshot(s), where, &problems);
        } else {
          result = what == '1' ? 1 : 0;
        }
        if (what == '1' && n > calls) {
          // Once it said 1, a crash cannot take the new content back (seen
          // in the run no cut stopped: a pause earlier changes nothing of
          // what the update has synced by then).
          const Cut cut = Snapshot(s);
          if (cut.profile != s.after)
            problems.push_back(where + ", after 1: profile " + Describe(cut.profile, s.after));
          if (cut.recovery) problems.push_back(where + ", after 1: a recovery copy left");
        }
        if (write(down[1], "g", 1) != 1) problems.push_back(where + ": the update could not go on");
        if (what != 's') break;
      }
      Wait(pid);
      for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
      if (result != 1) problems.push_back(where + ": the update gave " + std::to_string(result));
      if (!problems.empty()) return problems;
    }
    return problems;
  }

  // The calls a plain update of kOld makes on this file system, in order.
  std::vector<std::string> CallsOfAnUpdate() {
    Scene s{kOld, kNew, "A", "x", "2"};
    if (!Start(s)) return {};
    FaultFs probe;
    if (chdir((wmnt() + "/work").c_str()) != 0) return {};
    testutil::ScopedEnv place("XDG_STATE_HOME", (wmnt() + "/work").c_str());
    probe.FailAt(0, 0);
    const BOOL r = profiles::WriteString(probe, "A", "x", "2", (mnt() + "/prof/p.ini").c_str());
    if (chdir("/") != 0 || r != 1) return {};
    return probe.log();
  }

 private:
  std::string mnt() const { return root_ + "/mnt"; }
  std::string wmnt() const { return root_ + "/wmnt"; }

  // Makes the scenario's start state durable, as any state before a crash.
  bool Start(const Scene& s) {
    Shell("rm -f " + mnt() + "/prof/* " + mnt() + "/prof/.prf* " + wmnt() + "/work/* " + wmnt() +
          "/work/.prf*");
    const std::string p = mnt() + "/prof/p.ini";
    if (s.before) testutil::WriteFile(p, *s.before);
    if (s.before && s.user != 0 && chown(p.c_str(), s.user, s.user) != 0) return false;
    if (chown((wmnt() + "/work").c_str(), s.user, s.user) != 0) return false;
    return Shell("sync -f " + mnt() + "/prof && sync -f " + wmnt() + "/work");
  }

  // Before the cut, what the variant lets reach the profile's image.
  void Flush(Before before) {
    switch (before) {
      case Before::kOwnSyncs:
        break;
      case Before::kWriteBack:
        Shell("sync -f " + mnt());
        break;
      case Before::kOtherFsync:
        // Another program appends to a file of its own and syncs it.
        Shell("echo x >> " + mnt() + "/other && sync " + mnt() + "/other");
        break;
    }
  }

  // In a child as the scene's user, in directory `cwd`: the update
  // `app`/`key`/`value` of `profile`, with the faults `setup` chooses and a
  // pause before call `stop_at` (0: none) reported through `up`/`down`.
  // Exits 0 for a result of 1.
  template <typename Setup>
  static pid_t Child(const Scene& s, const std::string& cwd, const std::string& profile,
                     const char* app, const char* key, const char* value, Setup setup, long stop_at,
                     int up, int down, int log_out) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The recovery place is the working directory, on the second image.
    if (chdir(cwd.c_str()) != 0 || setenv("XDG_STATE_HOME", cwd.c_str(), 1) != 0) _exit(9);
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
    const std::string opts =
        std::string(kind_.cut_options).empty() ? "" : std::string(",") + kind_.cut_options;
    const std::string prof = root_ + "/cut/prof", work = root_ + "/cutw/work";
    EXPECT_TRUE(Shell("cp --sparse=always " + root_ + "/fs.img " + root_ +
                      "/cut.img && cp --sparse=always " + root_ + "/work.img " + root_ +
                      "/cutw.img"));
    EXPECT_TRUE(Shell("mount -o loop" + opts + " " + root_ + "/cut.img " + root_ + "/cut"));
    EXPECT_TRUE(Shell("mount -o loop " + root_ + "/cutw.img " + root_ + "/cutw"));
    cut.profile = ReadIfThere(prof + "/p.ini");
    cut.marked = cut.profile && Marked(prof + "/p.ini");
    cut.prof_strays = testutil::Strays(prof, {"p.ini"});
    cut.work_strays = testutil::Strays(work);
    for (const auto& [dir, names] :
         {std::pair{prof, cut.prof_strays}, std::pair{work, cut.work_strays}})
      for (const std::string& name : names)
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".copy") == 0)
          cut.recovery = testutil::ReadFile(dir + "/" + name);
    if (cut.profile) {
      const pid_t pid = Child(
          s, work, prof + "/p.ini", "B", "z", "9", [](FaultFs&) {}, 0, -1, -1, -1);
      if (Wait(pid) == 0) cut.next = ReadIfThere(prof + "/p.ini");
      cut.marked_after_next = Marked(prof + "/p.ini");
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

  static void CheckCut(const Scene& s, const Cut& cut, const std::string& where,
                       Problems* problems) {
    const bool whole = cut.profile == s.before || cut.profile == s.after;
    if (s.in_place && !whole) {
      // The in-place copy is not atomic: the recovery copy must then be
      // on the images, whole, and the profile marked, so that every later
      // update completes it or refuses it.
      if (cut.recovery != s.after)
        problems->push_back(where + ": profile of " + Describe(cut.profile, s.after) +
                            ", and no whole recovery copy");
      if (!cut.marked) problems->push_back(where + ": a torn profile without its marker");
    } else if (!whole) {
      problems->push_back(where + ": profile " + Describe(cut.profile, s.before));
    }
    if (cut.recovery && *cut.recovery != s.after)
      problems->push_back(where +
                          ": a recovery copy not whole: " + Describe(cut.recovery, s.after));
    for (const testutil::Names* names : {&cut.prof_strays, &cut.work_strays})
      for (const std::string& name : *names)
        if (!Allowed(name, s.in_place)) problems->push_back(where + ": left " + name);
    if (!cut.profile) return;  // creation cut before the profile was there
    const std::string next = Next(cut.recovery ? *cut.recovery : *cut.profile);
    if (cut.next != next)
      problems->push_back(
          where + ": the next update did not leave the profile whole: " + Describe(cut.next, next));
    for (const std::string& name : cut.strays_after_next)
      problems->push_back(where + ": left after the next update: " + name);
    if (cut.marked_after_next)
      problems->push_back(where + ": the marker left after the next update");
    // A recovery copy on the images is one the marker names: without it,
    // no update would ever take the copy, and it would stay.
    if (cut.recovery && !cut.marked)
      problems->push_back(where + ": a recovery copy of an unmarked profile");
  }

  const FsKind kind_;
  std::string root_;
  bool mounted_ = false, wmounted_ = false;
};

class CrashStates : public ::testing::TestWithParam<std::tuple<FsKind, Before>> {
 protected:
  void SetUp() override {
    const std::string lacks = images_.Make();
    if (!lacks.empty()) PROFILES_LACKS(lacks);
  }

  template <typename Setup>
  void EveryCut(const std::string& label, const Scene& s, Setup setup) {
    EXPECT_EQ(images_.EveryCut(label, s, std::get<1>(GetParam()), setup), Problems{});
  }

  Images images_{std::get<0>(GetParam())};
};

const char* kLonger = "a longer value than before";

// The scenes: the profile before and after, the update that makes it, and
// how it goes (the copy in place, as another user).
Scene RenameScene() { return {kOld, kNew, "A", "x", kLonger}; }
Scene CreationScene() { return {std::nullopt, "[A]\r\nx=1\r\n", "A", "x", "1"}; }
Scene InPlaceInTheRecoveryPlace() {
  // An ordinary user's profile in root's directory: the recovery copy goes
  // to the recovery place, on the other file system.
  Scene s{Large("1"), Large(kLonger), "A", "x", kLonger};
  s.in_place = true;
  s.user = kNobody;
  return s;
}

TEST_P(CrashStates, RenamePathIsOldOrNewAtEveryCut) {
  EveryCut("rename", RenameScene(), [](FaultFs&) {});
}

TEST_P(CrashStates, NamedFallbackIsOldOrNewAtEveryCut) {
  EveryCut("named temporary", RenameScene(), [](FaultFs& fs) { fs.set_refuse_tmpfile(true); });
}

TEST_P(CrashStates, CreationIsAbsentOrWholeAtEveryCut) {
  EveryCut("create", CreationScene(), [](FaultFs&) {});
}

TEST_P(CrashStates, InPlaceCopyKeepsARecoveryCopyBesideTheProfile) {
  // The link beside the profile refused, as for a bind-mounted profile.
  const long n = testutil::NthCall(images_.CallsOfAnUpdate(), "linkat");
  ASSERT_GT(n, 0);
  Scene s{kOld, kNew, "A", "x", kLonger};
  s.in_place = true;
  EveryCut("in place", s, [n](FaultFs& fs) { fs.FailAt(n, EACCES); });
}

TEST_P(CrashStates, InPlaceCopyKeepsARecoveryCopyInTheRecoveryPlace) {
  EveryCut("in place, copy in the recovery place", InPlaceInTheRecoveryPlace(), [](FaultFs&) {});
}

TEST_P(CrashStates, UnreadableDirectoryIsSyncedBeforeOne) {
  // The directory refuses the open for its sync, as a 0333 one does: the
  // file system is synced instead, and 1 comes only after that.
  const long n = testutil::LastCall(images_.CallsOfAnUpdate(), "reopen");
  ASSERT_GT(n, 0);
  EveryCut("0333 directory", RenameScene(), [n](FaultFs& fs) { fs.FailAt(n, EACCES); });
}

std::string ParamName(const ::testing::TestParamInfo<std::tuple<FsKind, Before>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + Name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Ext4, CrashStates,
                         ::testing::Combine(::testing::Values(kExt4),
                                            ::testing::ValuesIn(kAllBefore)),
                         ParamName);
INSTANTIATE_TEST_SUITE_P(Ext4WithoutBirthTime, CrashStates,
                         ::testing::Combine(::testing::Values(kExt4NoBirth),
                                            ::testing::Values(Before::kOwnSyncs)),
                         ParamName);
#ifdef PROFILES_NATIVE_TESTS
INSTANTIATE_TEST_SUITE_P(Other, CrashStates,
                         ::testing::Combine(::testing::Values(kXfs, kBtrfs),
                                            ::testing::ValuesIn(kAllBefore)),
                         ParamName);
#endif

// The cuts above must catch an update that gets its order wrong. Each case
// breaks one sync of the update (through its file system, the library as
// it is) and runs a scene's cuts on ext4 in every variant: some variant
// must report the loss the break causes.
struct Break {
  const char* name;
  Scene scene;
  void (*setup)(FaultFs&);
  const char* loss;  // what the report of a cut must say
};

void PrintTo(const Break& b, std::ostream* os) { *os << b.name; }

class BrokenOrder : public ::testing::TestWithParam<Break> {};

TEST_P(BrokenOrder, IsCaughtByTheCuts) {
  const Break& b = GetParam();
  Images images(kExt4);
  const std::string lacks = images.Make();
  if (!lacks.empty()) PROFILES_LACKS(lacks);
  std::string seen;
  // The journal committed without the update's data first, as it shows an
  // order's loss soonest; once a variant has reported it, the others need
  // not run.
  for (const Before before : {Before::kOtherFsync, Before::kWriteBack, Before::kOwnSyncs}) {
    const Problems problems = images.EveryCut(b.name, b.scene, before, b.setup);
    for (const std::string& p : problems) seen += "\n  " + p;
    if (!problems.empty()) std::printf("%s: caught by %s\n", b.name, problems.front().c_str());
    if (seen.find(b.loss) != std::string::npos) break;
  }
  EXPECT_NE(seen.find(b.loss), std::string::npos)
      << b.name << ": no cut reported \"" << b.loss
      << "\"; reported:" << (seen.empty() ? " nothing" : seen);
}

const Break kBreaks[] = {
    // The recovery copy's name is not on disk when the overwrite starts:
    // a cut in the overwrite finds a torn profile and no copy to complete it.
    {"in place without syncing the recovery place", InPlaceInTheRecoveryPlace(),
     [](FaultFs& fs) { fs.set_skip_cwd_sync(true); }, "no whole recovery copy"},
    // The rename reaches the journal before the new file's data: a cut
    // after it finds an empty profile.
    {"the new file synced after the rename", RenameScene(),
     [](FaultFs& fs) { fs.set_fsync_after_rename(true); }, ": profile 0 bytes"},
    {"the new file synced after its link", CreationScene(),
     [](FaultFs& fs) { fs.set_fsync_after_rename(true); }, ": profile 0 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Ext4, BrokenOrder, ::testing::ValuesIn(kBreaks),
                         [](const ::testing::TestParamInfo<Break>& info) {
                           std::string n;
                           for (const char* c = info.param.name; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });

}  // namespace
