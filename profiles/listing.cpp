// SPDX-License-Identifier: MIT
// The walks of listing.h, piece by piece as every lookup reads.

#include "profiles/listing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "profiles/internal.h"

namespace profiles {

using format::AsciiUpper;
using format::CmpKey;
using format::kLineMax;
using text::TextReader;

namespace {

uint32_t Hash(const char* s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(AsciiUpper(s[i]))) * 16777619u;
  return h;
}

bool SameName(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!format::SameNameByte(a[i], b[i])) return false;
  return true;
}

}  // namespace

NameSet::~NameSet() {
  std::free(slots_);
  std::free(bytes_);
}

void NameSet::Clear() {
  if (slots_ != nullptr) std::memset(slots_, 0, cap_ * sizeof(Slot));
  used_ = 0;
  bytes_len_ = 0;
}

bool NameSet::Grow() {
  const size_t cap = cap_ == 0 ? 64 : cap_ * 2;
  Slot* slots = static_cast<Slot*>(std::calloc(cap, sizeof(Slot)));
  if (slots == nullptr) return false;
  for (size_t i = 0; i < cap_; ++i) {
    if (slots_[i].at == 0) continue;
    size_t j = Hash(bytes_ + slots_[i].at - 1, slots_[i].n) & (cap - 1);
    while (slots[j].at != 0) j = (j + 1) & (cap - 1);
    slots[j] = slots_[i];
  }
  std::free(slots_);
  slots_ = slots;
  cap_ = cap;
  return true;
}

int NameSet::Add(const char* name, size_t n, uint32_t number, uint32_t* was) {
  if ((used_ + 1) * 2 > cap_ && !Grow()) {
    errno = ENOMEM;
    return -1;
  }
  size_t j = Hash(name, n) & (cap_ - 1);
  for (; slots_[j].at != 0; j = (j + 1) & (cap_ - 1)) {
    const Slot& s = slots_[j];
    if (s.n == n && SameName(bytes_ + s.at - 1, name, n)) {
      if (was != nullptr) *was = s.number;
      return 0;
    }
  }
  if (bytes_len_ + n + 1 > bytes_cap_) {
    size_t cap = bytes_cap_ == 0 ? 4096 : bytes_cap_;
    while (cap < bytes_len_ + n + 1) cap *= 2;
    char* bytes = static_cast<char*>(std::realloc(bytes_, cap));
    if (bytes == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    bytes_ = bytes;
    bytes_cap_ = cap;
  }
  std::memcpy(bytes_ + bytes_len_, name, n);
  slots_[j] = Slot{static_cast<uint32_t>(bytes_len_ + 1), static_cast<uint32_t>(n), number};
  bytes_len_ += n + 1;
  ++used_;
  return 1;
}

namespace {

// One key line of a walk: the first of its name goes to `key`. 1 go on, 0
// stopped, -1 out of memory. Readers stop at a piece's first NUL, so strchr
// is the right reach, and a value ends there or at the newline, as GetKey's.
int KeyPiece(const char* line, NameSet* seen, KeyFn key, void* ctx) {
  const char* eq = format::KeyEnd(line);
  if (eq == nullptr) return 1;
  const size_t n = static_cast<size_t>(eq - line);
  const int added = seen->Add(line, n, 0);
  if (added < 0) return -1;
  if (added == 0) return 1;  // a later line of a name: lookups never reach it
  const char* value = eq + 1;
  return key(ctx, line, n, value, std::strcspn(value, "\n")) ? 1 : 0;
}

}  // namespace

int WalkSections(TextReader& in, SectionFn section, KeyFn key, void* ctx) {
  NameSet sections, keys;
  char line[kLineMax];
  bool listing = false;  // in a section that counts, with keys asked for
  while (in.ReadPiece(line) != 0) {
    if (format::StartsSection(line)) {
      listing = false;
      size_t n;
      const char* name = format::HeaderName(line, &n);
      if (name == nullptr) continue;
      const int added = sections.Add(name, n, 0);
      if (added < 0) return ENOMEM;
      if (added == 0) continue;
      if (!section(ctx, name, n)) return 0;
      listing = key != nullptr;
      keys.Clear();
      continue;
    }
    if (!listing) continue;
    const int went = KeyPiece(line, &keys, key, ctx);
    if (went < 0) return ENOMEM;
    if (went == 0) return 0;
  }
  return 0;
}

int WalkKeys(TextReader& in, const char* section, KeyFn key, void* ctx) {
  char line[kLineMax];
  if (FindSection(in, line, section, NoCopy()) == 0) return 0;
  NameSet seen;
  while (in.ReadPiece(line) != 0 && !format::StartsSection(line)) {
    const int went = KeyPiece(line, &seen, key, ctx);
    if (went < 0) return -1;
    if (went == 0) break;
  }
  return 1;
}

int HasEntry(TextReader& in, const char* section, const char* key) {
  char line[kLineMax];
  if (FindSection(in, line, section, NoCopy()) == 0) return 0;
  if (key == nullptr) return 1;
  while (in.ReadPiece(line) != 0 && !format::StartsSection(line))
    if (CmpKey(line, key) != nullptr) return 1;
  return 0;
}

BOOL WriteStringsOn(os::Fs& fs, const WriteOp* ops, size_t n, const char* file,
                    const WriteOptions& options) noexcept {
  return WriteStrings(fs, ops, n, file, options);
}

}  // namespace profiles
