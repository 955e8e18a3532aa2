// SPDX-License-Identifier: MIT
// The dry run: the changes made as WriteStrings makes them, the result
// handed to a caller's function instead of put in the profile's place.
// Nothing an update takes or leaves is made: the profile is opened as a
// lookup opens it and read under the readers' lock, so an in-place update
// is waited for and never seen half-done; several changes chain in memory,
// or, for a large profile, through unnamed files beside it, which vanish
// with their descriptors.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "os/search.h"
#include "os/update.h"
#include "profiles/chain.h"
#include "profiles/edit.h"
#include "profiles/internal.h"
#include "profiles/judge.h"

namespace profiles {

using os::Fs;

namespace {

// The caller's function behind the seam: descriptor 0 takes what is
// written and hands it on. A false return from the function fails the
// write with ECANCELED, which stops the writer.
class OutFs final : public Fs {
 public:
  OutFs(OutFn out, void* ctx) : out_(out), ctx_(ctx) {}
  ssize_t Write(int fd, const void* data, size_t n) override {
    if (fd != 0) {
      errno = EBADF;
      return -1;
    }
    if (n > 0 && !out_(ctx_, static_cast<const char*>(data), n)) {
      errno = ECANCELED;
      return -1;
    }
    handed_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Writev(int fd, const struct iovec* iov, int n) override {
    ssize_t total = 0;
    for (int i = 0; i < n; ++i) {
      if (Write(fd, iov[i].iov_base, iov[i].iov_len) < 0) return -1;
      total += static_cast<ssize_t>(iov[i].iov_len);
    }
    return total;
  }
  uint64_t handed() const { return handed_; }

 private:
  OutFn out_;
  void* ctx_;
  uint64_t handed_ = 0;
};

// Hands bytes [from, size) of the profile on: what the update would keep.
bool HandProfile(Fs& fs, int fd, uint64_t from, uint64_t size, OutFs& out) {
  char* buf = static_cast<char*>(std::malloc(os::kBlockSize));
  if (buf == nullptr) {
    errno = ENOMEM;
    return false;
  }
  bool ok = true;
  for (uint64_t at = from; ok && at < size;) {
    const ssize_t r =
        os::RetryEintr([&] { return fs.Pread(fd, buf, os::kBlockSize, static_cast<off_t>(at)); });
    if (r <= 0) {
      if (r == 0) break;  // it shrank: a writer that ignores the lock
      ok = false;
      break;
    }
    ok = os::WriteAll(out, 0, buf, static_cast<size_t>(r));
    at += static_cast<uint64_t>(r);
  }
  const os::ErrnoKeeper keep;
  std::free(buf);
  return ok;
}

// Where a large profile's intermediates go: unnamed files in its directory.
struct Scratch {
  Fs& fs;
  char dir[PATH_MAX];
  static int Open(void* ctx) {
    Scratch& s = *static_cast<Scratch*>(ctx);
    return s.fs.Open(s.dir[0] != '\0' ? s.dir : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  }
};

}  // namespace

BOOL DryRun(Fs& fs, const WriteOp* ops, size_t n_ops, const char* file, const WriteOptions& options,
            OutFn out_fn, void* ctx, bool* changed) {
  *changed = false;
  if (RefusesChanges(file, ops, n_ops) || out_fn == nullptr) {
    errno = EINVAL;
    return 0;
  }
  OutFs out(out_fn, ctx);
  const int caller_errno = errno;
  const os::SearchResult found = os::SearchPath(fs, file, true);
  if (found.fd < 0) {
    if (found.found) {
      errno = found.open_errno;
      return 0;
    }
    // No profile: what a creation would write.
    Chain chain(fs, -1, 0, true);
    const FromNothing made = MakeFromNothing(chain, ops, n_ops, options);
    if (made != FromNothing::kMade) return made == FromNothing::kNothingDone ? 1 : 0;
    if (!chain.CopyTo(out, 0)) return 0;
    *changed = true;
    errno = caller_errno;
    return 1;
  }
  os::FdGuard guard(fs, found.fd);
  const int fd = found.fd;
  if (!os::ReadLock(fs, fd, options.lock_wait_ms)) return 0;
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    // As an update refuses them.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return 0;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (const int err = Script(fs, fd, st)) {
    errno = err;
    return 0;
  }
  if (!HasRequired(fs, fd, size, options.required, options.n_required)) return 0;
  Judged judged;
  if (!Changes(fs, fd, size, ops, n_ops, options, &judged)) {
    if (errno != ENOENT || !options.nothing_is_done || options.only_existing) return 0;
    if (!HandProfile(fs, fd, 0, size, out)) return 0;
    errno = caller_errno;
    return 1;
  }
  if (n_ops == 1 && !ops[0].every) {
    bool same = false;
    if (!PassedAsJudged(Pass(fs, fd, size, out, 0, ops[0], &same))) return 0;
    // Unchanged: the writer handed on only what it wrote before it knew;
    // the rest is the profile's own.
    if (same && !HandProfile(fs, fd, out.handed(), size, out)) return 0;
    *changed = !same;
  } else {
    Scratch scratch{fs, {}};
    bool in_memory = FitsMemory(size, ops, n_ops);
    if (!in_memory) {
      // A directory that takes no unnamed file: the passes in memory.
      if (!os::DirName(found.path, scratch.dir)) return 0;
      const int probe = Scratch::Open(&scratch);
      if (probe < 0) {
        in_memory = true;
      } else {
        fs.Close(probe);
      }
    }
    Chain chain(fs, fd, size, in_memory, Scratch::Open, &scratch);
    bool made;
    if (!chain.Run(ops, n_ops, &made)) return 0;
    if (!(made ? chain.CopyTo(out, 0) : HandProfile(fs, fd, 0, size, out))) return 0;
    *changed = made;
  }
  errno = caller_errno;
  return 1;
}

}  // namespace profiles
