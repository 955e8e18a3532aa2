// SPDX-License-Identifier: MIT
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <set>
#include <sstream>

namespace testutil {

#ifndef PROFILES_EMULATOR
#define PROFILES_EMULATOR ""
#endif

bool RequireAll() {
  const char* v = std::getenv("PROFILES_TEST_REQUIRE_ALL");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Puts the emulator's words in front: a setting of `emu -L lib` and argv {prog, x} give emu, -L,
// lib, prog, x. Quotes in the setting mean nothing, so a word cannot hold a blank.
std::vector<std::string> Emulated(const std::vector<std::string>& argv) {
  std::vector<std::string> full;
  // The emulator setting may carry its own arguments, split at blanks.
  std::istringstream emulator(PROFILES_EMULATOR);
  for (std::string word; emulator >> word;) full.push_back(word);
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

namespace {

// How long a program may run before it is taken for hung and killed: long
// enough for a mount, a sync or a copy of a file system image on a loaded
// machine of two cores.
constexpr int kDeadlineS = 180;

// The one way the suites start a program: its own pipes for the three
// standard streams, a working directory of its own if asked, and a deadline.
Ran Run(const std::vector<std::string>& argv, const std::string& input, const std::string& dir,
        bool emulated) {
  std::vector<std::string> full = emulated ? Emulated(argv) : argv;
  std::vector<char*> args;
  for (std::string& a : full) args.push_back(&a[0]);
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  Ran ran;
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return ran;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The duplicates stay. A write end of its own standard input left open here would keep the
    // program from ever seeing the end of that input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    execvp(args[0], args.data());  // the emulator and the tools are found along PATH
    _exit(127);
  }
  // With its copies of the write ends open, the parent would never read end of file from out or
  // err, and the loop below counts on that to finish.
  for (int fd : {in[0], out[1], err[1]}) close(fd);
  // Feed the input and drain both outputs together, so that neither side
  // waits on a full pipe.
  size_t fed = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // A program that ends without reading its input would otherwise kill the test process at the
  // write. Ignored, the signal turns into a failed write, which closes the input below.
  signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDeadlineS);
  for (int open_outputs = 2; open_outputs > 0;) {
    // Rebuilt each round: a closed output is -1, which poll passes over, and zeroed revents make
    // an interrupted poll a round with nothing ready.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << argv[0] << " ran longer than " << kDeadlineS << " s";
      break;
    }
    if (poll(fds, in[1] >= 0 ? 3 : 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0 || fds[i].fd < 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? ran.out : ran.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in[1], input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      if (n < 0 || fed == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]})
    if (fd >= 0) close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program killed by signal 9 at the deadline gives 128 + 9 = 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace

Ran RunProgram(const std::vector<std::string>& argv, const std::string& input,
               const std::string& dir) {
  return Run(argv, input, dir, true);
}

Ran RunTool(const std::vector<std::string>& argv, const std::string& input) {
  return Run(argv, input, "", false);
}

// The quoted name is looked up in the environment at run time and wins; when it is unset or empty,
// the macro of the same name gives the directory.
std::string Fixture(const std::string& name) {
  // The unprivileged run reads a copy its user may reach.
  const char* dir = std::getenv("PROFILES_FIXTURE_DIR");
  return ReadFile(std::string(dir != nullptr && *dir != '\0' ? dir : PROFILES_FIXTURE_DIR) + "/" +
                  name);
}

const std::string& TwoSections() {
  static const std::string bytes = Fixture("two_sections_of_one_key.ini");
  return bytes;
}

const std::string& CommentAndBlankLine() {
  static const std::string bytes = Fixture("comment_and_blank_line_in_section.ini");
  return bytes;
}

// Stops once both minimums are met. For bytes = 20 and lines = 0, the first lines take 11 bytes
// each, so two lines give 22.
std::string FillerLines(size_t bytes, size_t lines) {
  std::string s;
  for (size_t i = 0; s.size() < bytes || i < lines; ++i)
    s += "f" + std::to_string(i) + "=filler\r\n";
  return s;
}

// Input CRs are dropped and each LF brings its own, so `a CR CR LF b LF` becomes `a CR LF b CR
// LF`, and text already in this form is unchanged.
std::string WrittenForm(const std::string& raw) {
  std::string out;
  for (const char c : raw) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const PrepareMode kPrepareModes[2] = {{"unnamed", false}, {"named", true}};

void LayProfile(const std::optional<std::string>& profile) {
  for (const std::string& name : Strays(".")) unlink(name.c_str());
  if (profile) WriteFile("p.ini", *profile);
}

int WaitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // _exit runs no exit handlers and flushes no stdio buffers copied from the parent. Only the low
  // eight bits of the result arrive: 256 would read as 0.
  if (pid == 0) _exit(body());
  return WaitFor(pid);
}

int AsUser(uid_t id, const std::function<int()>& body) {
  return InChild([&] {
    // The order matters: once the user id is given up, the right to change groups goes with it.
    // Real, effective and saved ids are all set, so no old id is left to return to.
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0)
      return kNoSuchUser;
    return body();
  });
}

int InMountNamespace(const std::function<int()>& body) {
  return InChild([&] {
    // A new namespace keeps the propagation of the old one, so a mount under a shared / would
    // still reach the machine; making the whole tree private stops that before `body` runs.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return kNoMountNamespace;
    return body();
  });
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // ASSERT would need a void function; after a failed open the test goes on with an empty string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/profiles-test-XXXXXX";
  // mkdtemp overwrites the six X in place, so `tmpl` holds the real name afterwards.
  char* made = mkdtemp(&tmpl[0]);
  EXPECT_NE(made, nullptr);
  path_ = tmpl;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
  EXPECT_EQ(chdir(path_.c_str()), 0);
}

ScratchDir::~ScratchDir() {
  // Leaves the tree before removing it. An empty old_cwd_ means getcwd failed, and there is
  // nowhere to return to.
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) std::perror("chdir");
  std::error_code ec;
  // Undo any permission a test took away, so the tree can go.
  for (auto& e : std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec)) {
    // The iterator steps into a directory only after this body, so the added rights come in time.
    // Symlinks are left out, since the change could follow them out of the tree.
    if (e.is_directory(ec) && !e.is_symlink(ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

Names Strays(const std::string& dir, std::initializer_list<std::string> expected) {
  const std::set<std::string> known(expected);
  Names strays;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << dir << ": " << std::strerror(errno);
    return strays;
  }
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || known.count(name) != 0) continue;
    strays.push_back(name);
  }
  closedir(d);
  // readdir promises no order; sorted names can be compared with a literal list.
  std::sort(strays.begin(), strays.end());
  return strays;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // had_ tells an unset variable from an empty one. The value is copied because setenv may
  // invalidate the pointer.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

FifoHolding::FifoHolding(const std::string& path, const std::string& data) {
  if (mkfifo(path.c_str(), 0644) != 0) {
    ADD_FAILURE() << "mkfifo " << path;
    return;
  }
  // Open for both ends, so that neither the open nor the write waits.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK);
  if (fd_ < 0 || write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    ADD_FAILURE() << "filling FIFO " << path;
}

FifoHolding::~FifoHolding() {
  if (fd_ >= 0) close(fd_);
}

// Once the FIFO is empty, read fails at once instead of waiting or giving end of file, since fd_
// is non-blocking and itself a writer.
std::string FifoHolding::Unread() {
  std::string out;
  char buf[4096];
  ssize_t n;
  while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string Show(const std::string& bytes) {
  std::string out;
  char hex[8];
  // Unsigned, so that bytes from 0x80 up stay positive and 0xEF shows as \xef. An LF also breaks
  // the line in the output.
  for (unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n\n";
    else if (c < 0x20 || c >= 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

}  // namespace testutil
