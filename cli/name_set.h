// SPDX-License-Identifier: MIT
// The names `dump --json` has given, as their JSON strings: a set of byte
// strings that are equal only byte for byte (no case folding), which grows
// as names come and is emptied for each section's keys.

#ifndef PROFILES_CLI_NAME_SET_H_
#define PROFILES_CLI_NAME_SET_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace profiles {
namespace cli {

class NameSet {
 public:
  NameSet() = default;
  ~NameSet() {
    Clear();
    std::free(slots_);
  }
  NameSet(const NameSet&) = delete;
  NameSet& operator=(const NameSet&) = delete;

  // Adds a copy of the `n` bytes at `s` unless they are there: 1 when
  // added, 0 when there, -1 out of memory (errno ENOMEM).
  int Add(const char* s, size_t n) {
    if (2 * (used_ + 1) > cap_ && !Grow()) return -1;
    const uint32_t hash = Hash(s, n);
    size_t i = hash & (cap_ - 1);
    for (; slots_[i].bytes != nullptr; i = (i + 1) & (cap_ - 1))
      if (slots_[i].hash == hash && slots_[i].n == n && std::memcmp(slots_[i].bytes, s, n) == 0)
        return 0;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) return errno = ENOMEM, -1;
    std::memcpy(copy, s, n);
    slots_[i] = Slot{copy, n, hash};
    ++used_;
    return 1;
  }

  void Clear() {
    for (size_t i = 0; i < cap_; ++i) {
      std::free(slots_[i].bytes);
      slots_[i] = Slot();
    }
    used_ = 0;
  }

 private:
  struct Slot {
    char* bytes = nullptr;
    size_t n = 0;
    uint32_t hash = 0;
  };

  static uint32_t Hash(const char* s, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
    return h;
  }

  bool Grow() {
    const size_t cap = cap_ == 0 ? 16 : 2 * cap_;
    Slot* slots = static_cast<Slot*>(std::calloc(cap, sizeof(Slot)));
    if (slots == nullptr) return errno = ENOMEM, false;
    for (size_t i = 0; i < cap_; ++i) {
      if (slots_[i].bytes == nullptr) continue;
      size_t k = slots_[i].hash & (cap - 1);
      while (slots[k].bytes != nullptr) k = (k + 1) & (cap - 1);
      slots[k] = slots_[i];
    }
    std::free(slots_);
    slots_ = slots;
    cap_ = cap;
    return true;
  }

  Slot* slots_ = nullptr;
  size_t cap_ = 0;  // a power of two, or 0
  size_t used_ = 0;
};

}  // namespace cli
}  // namespace profiles

#endif  // PROFILES_CLI_NAME_SET_H_
