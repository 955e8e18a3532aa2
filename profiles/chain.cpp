// SPDX-License-Identifier: MIT
// The chain of chain.h.

#include "profiles/chain.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "profiles/edit.h"
#include "text/text_stream.h"

namespace profiles {

using os::Fs;

bool Chain::Run(const WriteOp* ops, size_t n, bool* changed) {
  *changed = false;
  for (size_t i = 0; i < n; ++i) {
    // A delete of every section of a name deletes the first again while
    // one is left: each pass drops a header, so it ends.
    for (bool again = true; again;) {
      again = false;
      const int next = current_ == 0 ? 1 : 0;
      Fs& out_fs = in_memory_ ? static_cast<Fs&>(memory_) : fs_;
      int out_fd = next;
      if (in_memory_) {
        memory_.Clear(next);
      } else {
        if (fds_[next] >= 0) fs_.Close(fds_[next]);
        fds_[next] = scratch_ != nullptr ? scratch_(scratch_ctx_) : -1;
        if (scratch_ == nullptr) errno = ENOSYS;
        if (fds_[next] < 0) return false;
        out_fd = fds_[next];
      }
      bool same = false;
      const Edit edit = current_ < 0
                            ? Pass(fs_, profile_fd_, profile_size_, out_fs, out_fd, ops[i], &same)
                            : Pass(in_fs(), in_fd(), size_, out_fs, out_fd, ops[i], &same);
      if (edit == Edit::kFailed) return false;
      if (edit == Edit::kUnchanged || same) break;  // the content stays where it is
      struct stat st;
      if (out_fs.Fstat(out_fd, &st) != 0) return false;
      current_ = next;
      size_ = static_cast<uint64_t>(st.st_size);
      *changed = true;
      again = ops[i].every;
    }
  }
  return true;
}

bool Chain::CopyTo(Fs& out_fs, int fd) {
  if (in_memory_) return os::WriteAll(out_fs, fd, memory_.data(current_), size());
  char* buf = static_cast<char*>(std::malloc(os::kBlockSize));
  if (buf == nullptr) {
    errno = ENOMEM;
    return false;
  }
  bool ok = true;
  for (uint64_t at = 0; ok && at < size_;) {
    const ssize_t r = os::RetryEintr(
        [&] { return fs_.Pread(fds_[current_], buf, os::kBlockSize, static_cast<off_t>(at)); });
    if (r <= 0) {
      if (r == 0) errno = EIO;  // it shrank under us: nobody else has it
      ok = false;
      break;
    }
    ok = os::WriteAll(out_fs, fd, buf, static_cast<size_t>(r));
    at += static_cast<uint64_t>(r);
  }
  const os::ErrnoKeeper keep;
  std::free(buf);
  return ok;
}

bool FitsMemory(uint64_t size, const WriteOp* ops, size_t n) {
  uint64_t bound = 2 * size + text::kByteOrderMarkSize;
  for (size_t i = 0; i < n; ++i) {
    // A header and a key line, each with CR LF, and the line end before.
    bound += std::strlen(ops[i].section) + 12;
    if (ops[i].key != nullptr) bound += std::strlen(ops[i].key);
    if (ops[i].value != nullptr) bound += std::strlen(ops[i].value);
    if (bound > kMemoryChain) return false;
  }
  return bound <= kMemoryChain;
}

FromNothing MakeFromNothing(Chain& chain, const WriteOp* ops, size_t n,
                            const WriteOptions& options) {
  if (options.only_existing || options.n_required > 0) {
    errno = ENOENT;  // no profile, so no key to set or to find
    return FromNothing::kFailed;
  }
  // Deletes find nothing to delete.
  chain.StartEmpty();
  bool made;
  if (!chain.Run(ops, n, &made)) return FromNothing::kFailed;
  if (made) return FromNothing::kMade;
  if (options.nothing_is_done) return FromNothing::kNothingDone;
  errno = ENOENT;
  return FromNothing::kFailed;
}

}  // namespace profiles
