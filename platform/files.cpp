// Finding a profile along PATH, and the file helpers an update is built
// from: exclusive temporary files and making a rename durable.

#include <fcntl.h>

#include <cstring>

#include "platform/platform.h"

namespace profiles {
namespace platform {

namespace {

std::string Join(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

// One try of the search. The open doubles as the existence test, so the
// usual case costs one system call; O_NONBLOCK keeps a FIFO from hanging us.
bool TryCandidate(Fs& fs, const char* candidate, bool need_path, SearchResult* result) {
  int fd = RetryEintr([&] {
    return fs.Open(candidate, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  });
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    // The open failed for another reason (no permission, too many files...):
    // the entry still counts as found when it can be seen at all, so that an
    // update never creates a second profile beside one it may not read.
    struct stat st;
    if (fs.Stat(candidate, &st) != 0) return false;
    result->open_errno = err;
  }
  result->found = true;
  result->fd = fd;
  if (need_path) result->path = candidate;
  return true;
}

}  // namespace

bool Searchable(const char* name) {
  if (name == nullptr) return false;
  const char* slash = std::strrchr(name, '/');
  const char* file = slash != nullptr ? slash + 1 : name;
  return *file != '\0' && std::strpbrk(file, "*?") == nullptr;
}

SearchResult SearchPath(Fs& fs, const char* name, bool need_path) {
  SearchResult result;
  if (!Searchable(name)) return result;
  if (TryCandidate(fs, name, need_path, &result)) return result;

  const char* path = fs.GetEnv("PATH");
  if (path == nullptr) return result;
  const char* slash = std::strrchr(name, '/');
  const std::string file = slash != nullptr ? slash + 1 : name;
  for (const char* p = path;;) {
    const char* colon = std::strchr(p, ':');
    const size_t len = colon != nullptr ? static_cast<size_t>(colon - p) : std::strlen(p);
    if (TryCandidate(fs, Join(std::string(p, len), file).c_str(), need_path, &result)) return result;
    if (colon == nullptr) break;
    p = colon + 1;
  }
  return result;
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int CreateExclusive(Fs& fs, const std::string& dir, mode_t mode,
                    std::string* path) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // A clash means someone else holds that name (or planted a link there):
  // try a fresh name, a bounded number of times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (!fs.Random(random, sizeof random)) return -1;
    std::string name = ".prf";
    for (unsigned char r : random) name += kAlphabet[r % (sizeof kAlphabet - 1)];
    name += ".tmp";
    std::string candidate = Join(dir, name);
    int fd = RetryEintr([&] {
      return fs.Open(candidate.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void SyncDir(Fs& fs, const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  int fd = RetryEintr([&] {
    return fs.Open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  });
  if (fd < 0) return;
  RetryEintr([&] { return fs.Fsync(fd); });
  fs.Close(fd);
}

}  // namespace platform
}  // namespace profiles
