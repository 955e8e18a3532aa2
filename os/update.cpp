// The update pipeline of update.h.
//
//   NewFile          a file being prepared: unnamed, or named exclusively
//   Finish           owner, attributes, mode, fsync
//   Update::Lock     search, open, flock, and the check that the name still
//                    holds the file locked
//   Update::Commit   name beside the profile, rename, sync the directory
//   Stage            the same through a copy beside a profile on another
//                    file system
//   InPlace          the copy over the profile when no rename is possible
//   Update::Create   link a finished file under a name that must be free

#include "os/update.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "os/search.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace profiles {
namespace os {

// A file that is to hold new content until it takes the profile's place.
// It has no name where the system allows (a process that dies leaves
// nothing), else an unpredictable one, made exclusively. Whatever name it
// has is removed when it goes out of scope, unless it was handed on.
class NewFile {
 public:
  explicit NewFile(Fs& fs) : fs_(fs) {}
  ~NewFile() { Discard(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Opens it in `dir` ("" is the current directory), for reading and
  // writing, with `mode` (before the umask).
  bool Open(const std::string& dir, mode_t mode) {
    // Naming an unnamed file later takes its /proc link.
    if (fs_.Access("/proc/self/fd", X_OK) == 0) {
      const std::string d = dir.empty() ? "." : dir;
      fd_ = RetryEintr([&] { return fs_.Open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
      if (fd_ >= 0) return true;
      // No unnamed files here: EOPNOTSUPP from the file system, EISDIR from
      // a kernel without O_TMPFILE (it sees O_DIRECTORY), EINVAL from one
      // that rejects the flag combination. Fall back to a name.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    }
    return CreateNamed(dir, mode);
  }

  int fd() const { return fd_; }
  bool named() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

  // Gives the unnamed file the name `path`; false with errno (EEXIST when
  // the name is taken).
  bool LinkAs(std::string path) {
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    if (fs_.Link(proc, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    Own(path);
    return true;
  }

  // Gives the file a fresh unpredictable name in `dir`: links it there when
  // it has none, else moves its name there.
  bool NameIn(const std::string& dir) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string candidate;
      if (!FreshName(dir, &candidate)) return false;
      if (name_.empty()) {
        if (LinkAs(std::move(candidate))) return true;
      } else if (fs_.Rename2(name_.c_str(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
        Own(candidate);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }

  // The name is no longer this file's to remove: it now is the profile, or
  // is to stay.
  void Release() { name_.clear(); }

  // Closes the file and removes its name now.
  void Discard() {
    const ErrnoKeeper keep;
    if (fd_ >= 0) fs_.Close(fd_);
    if (!name_.empty()) fs_.Unlink(name_.c_str());
    fd_ = -1;
    name_.clear();
  }

 private:
  // Twelve random letters clash only when someone plants names on purpose;
  // a hundred draws bound that.
  static constexpr int kAttempts = 100;

  // Takes a name that now exists. A swap, which cannot fail: an allocation
  // that failed here would leave a file whose name nobody removes.
  void Own(std::string& name) noexcept { name_.swap(name); }

  bool FreshName(const std::string& dir, std::string* out) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[12];
    if (!fs_.RandomBytes(random, sizeof random)) return false;
    std::string name = ".prf";
    for (unsigned char r : random) name += kAlphabet[r % (sizeof kAlphabet - 1)];
    name += ".tmp";
    char joined[PATH_MAX];
    if (!JoinPath(dir.data(), dir.size(), name.c_str(), joined)) return false;
    *out = joined;
    return true;
  }

  // Never opens an existing file or follows a link; a clash means someone
  // else holds that name (or planted a link there): try a fresh one.
  bool CreateNamed(const std::string& dir, mode_t mode) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string candidate;
      if (!FreshName(dir, &candidate)) return false;
      fd_ = RetryEintr([&] {
        return fs_.Open(candidate.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      });
      if (fd_ >= 0) {
        Own(candidate);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }

  Fs& fs_;
  int fd_ = -1;
  std::string name_;
};

namespace {

// Makes a rename or link in `dir` durable. A directory that may be written
// and searched but not read cannot be opened for its fsync; then the whole
// file system is synced through `held`, a descriptor on it.
bool SyncDir(Fs& fs, const std::string& dir, int held) {
  // No allocation here: the new name is already in place.
  const char* d = dir.empty() ? "." : dir.c_str();
  const int fd = RetryEintr([&] { return fs.Open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return RetryEintr([&] { return fs.Syncfs(held); }) == 0;
  FdGuard guard(fs, fd);
  return RetryEintr([&] { return fs.Fsync(fd); }) == 0;
}

// Copies the extended attributes of `from` to `to`: the access ACL, user,
// security and trusted attributes, each where this process may set it.
// Best effort, as the owner is: the content matters more.
void CopyAttributes(Fs& fs, int from, int to) {
  const ErrnoKeeper keep;
  const ssize_t listed = fs.Flistxattr(from, nullptr, 0);
  if (listed <= 0) return;
  std::unique_ptr<char[]> names(new char[static_cast<size_t>(listed)]);
  const ssize_t n = fs.Flistxattr(from, names.get(), static_cast<size_t>(listed));
  if (n <= 0) return;
  for (const char* name = names.get(); name < names.get() + n; name += std::strlen(name) + 1) {
    const ssize_t size = fs.Fgetxattr(from, name, nullptr, 0);
    if (size < 0) continue;
    std::unique_ptr<char[]> value(new char[static_cast<size_t>(size) + 1]);
    const ssize_t got = fs.Fgetxattr(from, name, value.get(), static_cast<size_t>(size));
    if (got < 0) continue;
    fs.Fsetxattr(to, name, value.get(), static_cast<size_t>(got), 0);
  }
}

// Gives a finished file the profile's owner, group, attributes and mode,
// and puts it on disk. The owner is best effort: only a privileged process
// may give a file away.
bool Finish(Fs& fs, int fd, int profile_fd, const struct stat& profile) {
  {
    const ErrnoKeeper keep;
    if (fs.Fchown(fd, profile.st_uid, profile.st_gid) != 0)
      fs.Fchown(fd, static_cast<uid_t>(-1), profile.st_gid);
  }
  CopyAttributes(fs, profile_fd, fd);
  // After the chown, which may clear set-id bits, and after the ACL, whose
  // mask the mode's group bits are.
  if (fs.Fchmod(fd, profile.st_mode & 07777) != 0) return false;
  return RetryEintr([&] { return fs.Fsync(fd); }) == 0;
}

// Copies all of `from` (read from its start) to `to`. Returns the number
// of bytes copied, or -1; `touched`, when given, tells whether any byte
// reached `to` before a failure.
off_t CopyContent(Fs& fs, int from, int to, bool* touched = nullptr) {
  std::unique_ptr<char[]> buf(new char[kBlockSize]);
  off_t total = 0;
  for (;;) {
    const ssize_t r = RetryEintr([&] { return fs.Pread(from, buf.get(), kBlockSize, total); });
    if (r < 0) return -1;
    if (r == 0) return total;
    size_t written = 0;
    const bool ok = WriteAll(fs, to, buf.get(), static_cast<size_t>(r), &written);
    if (written > 0 && touched != nullptr) *touched = true;
    if (!ok) return -1;
    total += r;
  }
}

// The profile's directory refuses new names (EACCES, EPERM: no write
// permission, or a sticky or immutable directory), or the profile is a
// mount point of its own (EBUSY): no rename can replace it.
bool NoRenameHere(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

// No rename can put the content in place (the profile's directory is not
// writable, or the profile is a mount point of its own): copy it over the
// profile itself.
Outcome InPlace(Fs& fs, NewFile& tmp, const std::string& dest) {
  // The recovery copy must survive a crash before the profile is touched.
  struct statfs where;
  if (fs.Fstatfs(tmp.fd(), &where) != 0) return Outcome::kFailed;
  // f_type is a signed word of the machine's size, the magic numbers 32-bit
  // unsigned (RAMFS_MAGIC above INT_MAX): compare them as those.
  const uint32_t type = static_cast<uint32_t>(where.f_type);
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
    errno = EXDEV;
    return Outcome::kFailed;
  }
  char tmp_dir[PATH_MAX];
  const bool here = tmp.named() && DirName(tmp.name().c_str(), tmp_dir) && tmp_dir[0] == '\0';
  if (!here && !tmp.NameIn(std::string())) return Outcome::kFailed;
  if (!SyncDir(fs, std::string(), tmp.fd())) return Outcome::kFailed;

  const int fd = RetryEintr([&] {
    return fs.Open(dest.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (fd < 0) return Outcome::kFailed;
  FdGuard guard(fs, fd);
  bool touched = false;
  const off_t size = CopyContent(fs, tmp.fd(), fd, &touched);
  if (size < 0) {
    if (!touched) return Outcome::kFailed;
    tmp.Release();
    return Outcome::kDamaged;
  }
  // The new bytes go to disk before the cut: a journal may commit the
  // truncate with the last block while the overwritten blocks are still in
  // memory.
  if (RetryEintr([&] { return fs.Fdatasync(fd); }) != 0 ||
      RetryEintr([&] { return fs.Ftruncate(fd, size); }) != 0 ||
      RetryEintr([&] { return fs.Fsync(fd); }) != 0 || !guard.Close()) {
    tmp.Release();
    return Outcome::kDamaged;
  }
  return Outcome::kDone;  // the recovery copy goes with `tmp`
}

// The profile lives on another file system than the current directory:
// stage a copy beside it, where a rename is atomic again.
Outcome Stage(Fs& fs, NewFile& tmp, const std::string& dest, int profile_fd,
              const struct stat& profile) {
  char dir_buf[PATH_MAX];
  if (!DirName(dest.c_str(), dir_buf)) return Outcome::kFailed;
  const std::string dir = dir_buf;
  NewFile stage(fs);
  if (!stage.Open(dir, 0600)) {
    if (NoRenameHere(errno)) return InPlace(fs, tmp, dest);
    return Outcome::kFailed;
  }
  if (CopyContent(fs, tmp.fd(), stage.fd()) < 0 || !Finish(fs, stage.fd(), profile_fd, profile))
    return Outcome::kFailed;
  if ((!stage.named() && !stage.NameIn(dir)) ||
      fs.Rename(stage.name().c_str(), dest.c_str()) != 0) {
    if (!NoRenameHere(errno)) return Outcome::kFailed;
    stage.Discard();
    return InPlace(fs, tmp, dest);
  }
  stage.Release();
  return SyncDir(fs, dir, stage.fd()) ? Outcome::kDone : Outcome::kUnsynced;
}

}  // namespace

Update::Update(Fs& fs, const char* name) : fs_(fs), name_(name) {}

Update::~Update() {
  // The new file goes first: the profile's lock is held until nothing of
  // this update is left but what became the profile.
  new_.reset();
  if (profile_fd_ >= 0) {
    const ErrnoKeeper keep;
    fs_.Close(profile_fd_);
  }
}

namespace {

// Bounds the retries when the profile is replaced or created under us:
// each one means another update finished meanwhile, so only a storm of
// them keeps us going round.
constexpr int kMaxAttempts = 1000;

}  // namespace

Update::Found Update::Lock() {
  while (attempts_++ < kMaxAttempts) {
    if (profile_fd_ >= 0) {
      const ErrnoKeeper keep;
      fs_.Close(profile_fd_);
      profile_fd_ = -1;
    }
    SearchResult found = SearchPath(fs_, name_);
    if (!found.found) {
      if (!lost_creation_) return Found::kAbsent;
      // The name is taken, but still not found (a dangling link): give up
      // instead of going round again.
      errno = ENOENT;
      return Found::kFailed;
    }
    // It exists but cannot be opened: never create a second one, never
    // replace what we could not read.
    if (found.fd < 0) {
      errno = found.open_errno;
      return Found::kFailed;
    }
    profile_fd_ = found.fd;
    path_ = found.path;
    struct stat st;
    if (fs_.Fstat(profile_fd_, &st) != 0) return Found::kFailed;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return Found::kFailed;
    }
    if (RetryEintr([&] { return fs_.Flock(profile_fd_, LOCK_EX); }) != 0) return Found::kFailed;
    // The lock belongs to the file we opened; if an update replaced it while
    // we waited, start again on the file that now holds the name.
    if (fs_.Stat(path_.c_str(), &profile_) != 0) {
      if (errno == ENOENT) continue;
      return Found::kFailed;
    }
    if (profile_.st_dev != st.st_dev || profile_.st_ino != st.st_ino) continue;
    return Found::kLocked;
  }
  errno = EBUSY;
  return Found::kFailed;
}

bool Update::Prepare() {
  if (fs_.Access(path_.c_str(), W_OK) != 0) return false;
  // A profile that is a symbolic link stays one: its target is replaced.
  dest_ = path_;
  struct stat lst;
  if (fs_.Lstat(path_.c_str(), &lst) != 0) return false;
  char real[PATH_MAX];
  if (S_ISLNK(lst.st_mode) && !fs_.RealPath(path_.c_str(), real)) return false;
  if (S_ISLNK(lst.st_mode)) dest_ = real;
  new_.reset(new NewFile(fs_));
  return new_->Open(std::string(), 0600);
}

int Update::new_fd() const { return new_ != nullptr ? new_->fd() : -1; }

Outcome Update::Commit() {
  NewFile& tmp = *new_;
  if (!Finish(fs_, tmp.fd(), profile_fd_, profile_)) return Outcome::kFailed;

  char dir_buf[PATH_MAX];
  if (!DirName(dest_.c_str(), dir_buf)) return Outcome::kFailed;
  const std::string dir = dir_buf;
  if (!tmp.named() && !tmp.NameIn(dir)) {
    // EXDEV: the current directory, where the unnamed file is, lies on
    // another file system than the profile.
    if (errno == EXDEV) return Stage(fs_, tmp, dest_, profile_fd_, profile_);
    if (NoRenameHere(errno)) return InPlace(fs_, tmp, dest_);
    return Outcome::kFailed;
  }
  if (fs_.Rename(tmp.name().c_str(), dest_.c_str()) != 0) {
    // Only a named fallback file in the current directory can be on
    // another file system than the profile.
    if (errno == EXDEV) return Stage(fs_, tmp, dest_, profile_fd_, profile_);
    if (NoRenameHere(errno)) return InPlace(fs_, tmp, dest_);
    return Outcome::kFailed;
  }
  tmp.Release();
  return SyncDir(fs_, dir, tmp.fd()) ? Outcome::kDone : Outcome::kUnsynced;
}

namespace {

// Neither hard links nor an exclusive rename on this file system: create the
// profile itself exclusively, and hold its lock while writing, so that a
// concurrent update waits for the content.
Outcome CreateDirect(Fs& fs, const std::string& path, const std::string& content) {
  const int fd = RetryEintr([&] {
    return fs.Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (fd < 0) return errno == EEXIST ? Outcome::kExists : Outcome::kFailed;
  FdGuard guard(fs, fd);
  const bool ok = RetryEintr([&] { return fs.Flock(fd, LOCK_EX); }) == 0 &&
                  WriteAll(fs, fd, content.data(), content.size()) &&
                  RetryEintr([&] { return fs.Fsync(fd); }) == 0;
  if (!ok) {
    // Nothing else can hold this new file's content yet: take it back.
    const ErrnoKeeper keep;
    fs.Unlink(path.c_str());
    return Outcome::kFailed;
  }
  char dir[PATH_MAX];
  if (!DirName(path.c_str(), dir) || !SyncDir(fs, dir, fd)) return Outcome::kUnsynced;
  return guard.Close() ? Outcome::kDone : Outcome::kUnsynced;
}

}  // namespace

Outcome Update::Create(const std::string& content) {
  const std::string path = name_;
  char dir_buf[PATH_MAX];
  if (!DirName(path.c_str(), dir_buf)) return Outcome::kFailed;
  const std::string dir = dir_buf;
  const Outcome outcome = [&] {
    NewFile file(fs_);
    if (!file.Open(dir, 0666)) return Outcome::kFailed;
    if (!WriteAll(fs_, file.fd(), content.data(), content.size())) return Outcome::kFailed;
    if (RetryEintr([&] { return fs_.Fsync(file.fd()); }) != 0) return Outcome::kFailed;

    if (!file.named()) {
      // A link fails rather than replace: EEXIST means someone else made it.
      if (!file.LinkAs(path)) return errno == EEXIST ? Outcome::kExists : Outcome::kFailed;
      file.Release();
      return SyncDir(fs_, dir, file.fd()) ? Outcome::kDone : Outcome::kUnsynced;
    }
    if (fs_.Rename2(file.name().c_str(), path.c_str(), RENAME_NOREPLACE) == 0) {
      file.Release();
      return SyncDir(fs_, dir, file.fd()) ? Outcome::kDone : Outcome::kUnsynced;
    }
    if (errno == EEXIST) return Outcome::kExists;
    // EINVAL: the file system has no RENAME_NOREPLACE; ENOSYS: the kernel
    // has no renameat2. Anything else is a real failure.
    if (errno != EINVAL && errno != ENOSYS) return Outcome::kFailed;
    // No exclusive rename here: a hard link is exclusive too, and the
    // temporary name goes when `file` does.
    if (fs_.Link(file.name().c_str(), path.c_str(), 0) == 0)
      return SyncDir(fs_, dir, file.fd()) ? Outcome::kDone : Outcome::kUnsynced;
    if (errno == EEXIST) return Outcome::kExists;
    // EPERM, EOPNOTSUPP: no hard links on this file system (FAT, some
    // network ones); the direct creation needs neither links nor renames.
    if (errno != EPERM && errno != EOPNOTSUPP) return Outcome::kFailed;
    file.Discard();
    return CreateDirect(fs_, path, content);
  }();
  if (outcome == Outcome::kExists) lost_creation_ = true;
  return outcome;
}

}  // namespace os
}  // namespace profiles
