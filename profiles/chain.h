// SPDX-License-Identifier: MIT
// The chain of several changes: each op a pass of the text edit (edit.h)
// over what the pass before made, so that the profile ends exactly as the
// single calls one after another would leave it.

#ifndef PROFILES_PROFILES_CHAIN_H_
#define PROFILES_PROFILES_CHAIN_H_

#include <cstddef>
#include <cstdint>

#include "os/fs.h"
#include "profiles/internal.h"
#include "profiles/memory_fs.h"

namespace profiles {

// A small profile's passes chain through memory: an upper bound of any
// intermediate's size (every LF may become CR LF, every set may add its
// lines) at most this.
constexpr uint64_t kMemoryChain = uint64_t{1} << 20;

// The content between passes: the profile itself until a pass changes it,
// then one of two intermediates, in memory (MemoryFs) or in unnamed files
// beside the update's new file; each pass writes the one not being read.
class Chain {
 public:
  // Where an intermediate goes when not in memory: a fresh unnamed file
  // (its descriptor, which the chain closes), or -1 with errno.
  using ScratchFn = int (*)(void* ctx);
  // The content starts as the `size` bytes of the profile open as `fd`; a
  // profile to create starts empty (StartEmpty, in memory: it holds only
  // what the ops write).
  Chain(os::Fs& fs, int fd, uint64_t size, bool in_memory, ScratchFn scratch = nullptr,
        void* scratch_ctx = nullptr)
      : fs_(fs),
        profile_fd_(fd),
        profile_size_(size),
        in_memory_(in_memory),
        scratch_(scratch),
        scratch_ctx_(scratch_ctx) {}
  ~Chain() {
    for (int& fd : fds_)
      if (fd >= 0) fs_.Close(fd);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Runs every op in order. False with errno on a failure; `*changed`
  // tells whether the content now differs from the start's.
  bool Run(const WriteOp* ops, size_t n, bool* changed);

  // A profile to create starts as nothing (in memory).
  void StartEmpty() {
    memory_.Clear(0);
    current_ = 0;
    size_ = 0;
  }

  // The content now, when in memory.
  const char* data() const { return memory_.data(current_); }
  size_t size() const { return static_cast<size_t>(size_); }

  // Copies the content now to `fd` of `out_fs` (the update's new file).
  // False with errno.
  bool CopyTo(os::Fs& out_fs, int fd);

 private:
  os::Fs& in_fs() { return in_memory_ ? static_cast<os::Fs&>(memory_) : fs_; }
  int in_fd() const { return in_memory_ ? current_ : fds_[current_]; }

  os::Fs& fs_;
  int profile_fd_;
  uint64_t profile_size_;
  bool in_memory_;
  ScratchFn scratch_;
  void* scratch_ctx_;
  MemoryFs memory_;
  int fds_[2] = {-1, -1};
  int current_ = -1;  // which intermediate holds the content; -1: the profile
  uint64_t size_ = 0;
};

// Whether the ops' intermediates surely stay within kMemoryChain for a
// profile of `size` bytes.
bool FitsMemory(uint64_t size, const WriteOp* ops, size_t n);

// What the ops make of a profile that is not there, for an update to create
// and for a dry run to show alike. kMade: `chain` (a chain of no profile,
// `fd` -1, in memory) holds the content; kNothingDone: the ops make
// nothing, which `options` count as done (nothing_is_done); kFailed: errno,
// ENOENT where `options` need a profile (only_existing, required keys) or
// the ops make nothing.
enum class FromNothing { kMade, kNothingDone, kFailed };
FromNothing MakeFromNothing(Chain& chain, const WriteOp* ops, size_t n,
                            const WriteOptions& options);

}  // namespace profiles

#endif  // PROFILES_PROFILES_CHAIN_H_
