/*
 * Prepares what the tests run on: whole files read and written byte for byte, and objects that
 * change the process for a scope and undo it in their destructors. ScratchDir moves the process
 * into a fresh directory, so relative names given later to WriteFile or FifoHolding land there and
 * go with the tree. Make it before the objects that use its directory, since destruction runs in
 * reverse. The working directory and the environment belong to the whole process, so its threads
 * share these changes.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace testutil {

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(PROFILES_FIXTURE_DIR) + "/" + name);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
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
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/profiles-test-XXXXXX";
  // A template such as /tmp/profiles-test-XXXXXX comes back with the X replaced in the same
  // buffer, which is then kept as path_.
  char* made = mkdtemp(&tmpl[0]);
  EXPECT_NE(made, nullptr);
  path_ = tmpl;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
  EXPECT_EQ(chdir(path_.c_str()), 0);
}

ScratchDir::~ScratchDir() {
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) std::perror("chdir");
  std::error_code ec;
  // Undo any permission a test took away, so the tree can go.
  for (auto& e : std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec)) {
    // Removing an entry needs rights on its directory, not on the file, so only directories are
    // changed; a symlink could lead outside the tree.
    if (e.is_directory(ec) && !e.is_symlink(ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::Strays(std::initializer_list<std::string> expected) const {
  std::set<std::string> known(expected);
  std::string strays;
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || known.count(name)) continue;
      strays += name + " ";
    }
    closedir(d);
  }
  return strays;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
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
  // The descriptor does not wait, so data beyond what the FIFO can hold gives a short or failed
  // write, reported here.
  if (fd_ < 0 || write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    ADD_FAILURE() << "filling FIFO " << path;
}

FifoHolding::~FifoHolding() {
  if (fd_ >= 0) close(fd_);
}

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
  for (unsigned char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n\n";
    else if (c < 0x20 || c >= 0x7f) {
      // Four characters and the final NUL fit the eight bytes: 0x1a becomes \x1a.
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else out += static_cast<char>(c);
  }
  return out;
}

}  // namespace testutil
