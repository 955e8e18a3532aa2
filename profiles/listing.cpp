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
    size_t j = slots_[i].hash & (cap - 1);
    while (slots[j].at != 0) j = (j + 1) & (cap - 1);
    slots[j] = slots_[i];
  }
  std::free(slots_);
  slots_ = slots;
  cap_ = cap;
  return true;
}

uint32_t NameSet::HashOf(const char* name, size_t n) { return Hash(name, n); }

bool NameSet::Reserve(size_t more) {
  while ((used_ + more) * 2 > cap_) {
    if (!Grow()) {
      errno = ENOMEM;
      return false;
    }
  }
  return true;
}

int NameSet::AddHashed(const char* name, size_t n, uint32_t hash, uint32_t number) {
  return Insert(name, n, hash, number, nullptr);
}

int NameSet::Add(const char* name, size_t n, uint32_t number, uint32_t* was) {
  return Insert(name, n, Hash(name, n), number, was);
}

int NameSet::Insert(const char* name, size_t n, uint32_t hash, uint32_t number, uint32_t* was) {
  if (!Reserve(1)) return -1;
  size_t j = hash & (cap_ - 1);
  for (; slots_[j].at != 0; j = (j + 1) & (cap_ - 1)) {
    const Slot& s = slots_[j];
    if (s.hash == hash && s.n == n && SameName(bytes_ + s.at - 1, name, n)) {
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
  slots_[j] = Slot{static_cast<uint32_t>(bytes_len_ + 1), static_cast<uint32_t>(n), number, hash};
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

// A name that holds a CR: the raw section search can rule out no header
// for it, so it stops at every line that may be one.
constexpr char kAnyHeader[] = "\r";

// The section walk without keys: header names are gathered a batch at a
// time, each name's slot prefetched as it is read, so that the name set's
// cache misses overlap the reading; then they are added and handed out in
// file order.
class SectionBatch {
 public:
  SectionBatch(NameSet& seen, SectionFn section, void* ctx) : seen_(seen), section_(section), ctx_(ctx) {}
  // 1 taken, 0 the callback stopped the walk, -1 out of memory.
  int Take(const char* name, size_t n) {
    if (count_ == kNames || used_ + n > sizeof bytes_) {
      const int went = Flush();
      if (went <= 0) return went;
    }
    // Room first: a growth after the prefetch would lose it.
    if (!seen_.Reserve(count_ + 1)) return -1;
    std::memcpy(bytes_ + used_, name, n);
    const uint32_t hash = NameSet::HashOf(name, n);
    // Fetched while the rest of the batch is read.
    seen_.Prefetch(hash);
    pending_[count_++] = Pending{hash, static_cast<uint32_t>(used_), static_cast<uint32_t>(n)};
    used_ += n;
    return 1;
  }
  int Flush() {
    const size_t count = count_;
    count_ = used_ = 0;
    if (count == 0) return 1;
    for (size_t i = 0; i < count; ++i) {
      const Pending& p = pending_[i];
      const int added = seen_.AddHashed(bytes_ + p.at, p.n, p.hash, 0);
      if (added < 0) return -1;
      if (added == 1 && !section_(ctx_, bytes_ + p.at, p.n)) return 0;
    }
    return 1;
  }

 private:
  static constexpr size_t kNames = 64;
  struct Pending {
    uint32_t hash, at, n;
  };
  NameSet& seen_;
  SectionFn section_;
  void* ctx_;
  Pending pending_[kNames];
  size_t count_ = 0, used_ = 0;
  char bytes_[kNames * kLineMax];
};

int WalkSectionNames(TextReader& in, SectionFn section, void* ctx) {
  NameSet sections;
  SectionBatch batch(sections, section, ctx);
  char line[kLineMax];
  for (;;) {
    // Only headers matter: the lines between are passed over raw.
    const char* skipped;
    size_t n_skipped;
    in.SkipToHeader(kAnyHeader, &skipped, &n_skipped);
    if (in.ReadPiece(line) == 0) break;
    size_t n;
    const char* name = format::HeaderName(line, &n);
    if (name == nullptr) continue;
    const int went = batch.Take(name, n);
    if (went < 0) return ENOMEM;
    if (went == 0) return 0;
  }
  return batch.Flush() < 0 ? ENOMEM : 0;
}

int WalkSections(TextReader& in, SectionFn section, KeyFn key, void* ctx) {
  if (key == nullptr) return WalkSectionNames(in, section, ctx);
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
  return HasKey(in, line, key);
}

int HasKey(TextReader& in, char* line, const char* key) {
  while (in.ReadPiece(line) != 0 && !format::StartsSection(line))
    if (CmpKey(line, key) != nullptr) return 1;
  return 0;
}

}  // namespace profiles
