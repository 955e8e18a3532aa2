// SPDX-License-Identifier: MIT
// Helpers shared by the test suites: scratch directories, whole-file I/O,
// fixtures and the profiles most suites start from, generated lines,
// environment overrides, listings of what a directory holds, running
// programs and children (as another user, in a mount namespace of their
// own).

#ifndef PROFILES_TESTS_SUPPORT_TEST_UTIL_H_
#define PROFILES_TESTS_SUPPORT_TEST_UTIL_H_

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace testutil {

// Bytes of a file in tests/fixtures (PROFILES_FIXTURE_DIR in the
// environment names another copy of that directory).
std::string Fixture(const std::string& name);

// The two small profiles most suites start from: two sections of one key
// each, "[A]" with x=1 and "[B]" with z=3 (two_sections_of_one_key.ini);
// and the same with a comment, a second key and a blank line in the first
// section (comment_and_blank_line_in_section.ini).
const std::string& TwoSections();
const std::string& CommentAndBlankLine();

// Key lines f0=filler, f1=filler, ... in their written form, as many as
// make at least `bytes` bytes and at least `lines` lines.
std::string FillerLines(size_t bytes, size_t lines = 0);

// Raw bytes in their written form: every CR dropped, every LF as CR LF.
std::string WrittenForm(const std::string& raw);

// The two ways an update prepares its new content: an unnamed file, and
// the named one the system falls back to where it refuses unnamed files.
struct PrepareMode {
  const char* label;
  bool refuse_tmpfile;
};
extern const PrepareMode kPrepareModes[2];

// Empties the current directory (the leftovers of an earlier run
// included) and lays `profile` down as p.ini; nullopt: no profile.
void LayProfile(const std::optional<std::string>& profile);

// Whole-file reads and writes, byte for byte. ReadFile fails the test when
// the file cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Names of files, e.g. what a directory holds.
using Names = std::vector<std::string>;

// The names in directory `dir` (sorted, "." and ".." left out) other than
// those given, e.g. leftover temporaries.
Names Strays(const std::string& dir, std::initializer_list<std::string> expected = {});

// A fresh directory that becomes the current one; the old current directory
// comes back and the tree is removed at the end of the scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the directory other than those given, e.g. leftover temporaries.
  Names Strays(std::initializer_list<std::string> expected) const {
    return testutil::Strays(path_, expected);
  }

 private:
  std::string path_;
  std::string old_cwd_;
};

// Sets (or, with null, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A FIFO made at `path` that holds `data`, kept open for writing (and
// reading) for the scope, so that a test can see whether a reader took any
// of it. Failures to set it up fail the test.
class FifoHolding {
 public:
  FifoHolding(const std::string& path, const std::string& data);
  ~FifoHolding();
  FifoHolding(const FifoHolding&) = delete;
  FifoHolding& operator=(const FifoHolding&) = delete;
  // Takes and returns what is still in the FIFO.
  std::string Unread();

 private:
  int fd_ = -1;
};

// What a program run printed and how it ended.
struct Ran {
  std::string out, err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

// Runs one of the project's programs, `argv` (argv[0] a path), with `input`
// as its standard input, in directory `dir` ("" for the current one), and
// waits for it; a program that runs longer than 180 s is killed. Where the
// tests were built for another machine, the program runs under the emulator
// the build was configured with.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
               const std::string& dir = "");

// `argv` as the suites start a program of this project: through the
// emulator the build was configured with, if any. For a program started by
// a system tool (a shell that sets a limit first, say).
std::vector<std::string> Emulated(const std::vector<std::string>& argv);

// Runs a program of this system (argv[0] found along PATH) the same way,
// never under the emulator: the tools a test prepares its scene with.
Ran RunTool(const std::vector<std::string>& argv, const std::string& input = "");

// Waits for the child `pid`: its exit status, 128 + the signal that ended
// it, or -1 when it cannot be waited for.
int WaitFor(pid_t pid);

// Runs `body` in a forked child, which exits with what it returns, and
// waits for it (as WaitFor; -1 also when no child could be made).
int InChild(const std::function<int()>& body);

// The same as user and group `id` (no other groups) in the current
// directory; kNoSuchUser when the child could not become that user.
constexpr int kNoSuchUser = 99;
int AsUser(uid_t id, const std::function<int()>& body);

// The same in a private mount namespace of the child's own (root with
// CAP_SYS_ADMIN), where its mounts leave the machine's alone;
// kNoMountNamespace when it could not have one.
constexpr int kNoMountNamespace = 3;
int InMountNamespace(const std::function<int()>& body);

// Whether every case must run: PROFILES_TEST_REQUIRE_ALL=1 (CI sets it).
bool RequireAll();

// For a case that needs what the machine running the tests may not give (a
// privilege, a kind of mount): skips the case, naming what it lacks, or,
// where every case must run, fails it. Returns from the calling function.
#define PROFILES_LACKS(what)                                          \
  do {                                                                \
    if (::testutil::RequireAll()) {                                   \
      FAIL() << "lacks " << what << " (PROFILES_TEST_REQUIRE_ALL=1)"; \
    } else {                                                          \
      GTEST_SKIP() << "lacks " << what;                               \
    }                                                                 \
  } while (0)

// Shows bytes readably in failure messages: CR, LF, NUL and other control
// bytes as escapes.
std::string Show(const std::string& bytes);

}  // namespace testutil

#endif  // PROFILES_TESTS_SUPPORT_TEST_UTIL_H_
