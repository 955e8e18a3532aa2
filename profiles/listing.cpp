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

bool NameSet::Reserve(size_t more) {
  while ((used_ + more) * 2 > cap_) {
    if (!Grow()) {
      errno = ENOMEM;
      return false;
    }
  }
  return true;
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

namespace {

// ASCII upper-casing (format::AsciiUpper) of eight bytes at once: 0x20 off
// each byte from 'a' to 'z', every other byte as it is.
inline uint64_t FoldWord(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full, kHigh = 0x8080808080808080ull;
  const uint64_t low = x & kLow7;
  const uint64_t from_a = low + 0x1f1f1f1f1f1f1f1full;  // high bit: at least 'a'
  const uint64_t past_z = low + 0x0505050505050505ull;  // high bit: past 'z'
  return x - ((from_a & ~past_z & ~x & kHigh) >> 2);
}

// Eight bytes at `p` as a number, in the machine's order.
inline uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t Load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// A hash of a name that names equal to the matchers share; never 0. The
// bytes are read eight at a time, the last few as two loads that may
// overlap, so that no load reaches past the name.
uint32_t FoldedHash(const char* s, size_t n) {
  uint64_t h = n * 0x9e3779b97f4a7c15ull;
  auto mix = [&h](uint64_t w) {
    h = (h ^ FoldWord(w)) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) mix(Load8(s + i));
  const size_t rest = n - i;
  if (rest >= 4) {
    mix(Load4(s + i) | Load4(s + n - 4) << 32);
  } else if (rest > 0) {
    const auto byte = [s](size_t at) {
      return static_cast<uint64_t>(static_cast<unsigned char>(s[at]));
    };
    mix(byte(i) | byte(i + rest / 2) << 8 | byte(n - 1) << 16);
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  const uint32_t folded = static_cast<uint32_t>(h >> 32);
  return folded != 0 ? folded : 1;
}

// The section names a walk has seen, to hand out only the first section of
// each. The table holds per name only its hash and the number of its
// header, in buckets of one cache line each, so that a header costs one
// look (prefetched a batch ahead) and a new name one more write; the
// headers' offsets in the profile are kept in the order they came, and the
// names stay in the profile, read again only where the hashes match. The
// table is kept at most three quarters full: 10.7 to 21.3 bytes a name in
// it, and 8 to 16 for the offset (its array grows by doubling).
class SeenHeaders {
 public:
  SeenHeaders() = default;
  ~SeenHeaders() {
    std::free(raw_);
    std::free(at_);
  }
  SeenHeaders(const SeenHeaders&) = delete;
  SeenHeaders& operator=(const SeenHeaders&) = delete;

  // Room for `more` names without growing; false (errno ENOMEM) when out
  // of memory.
  bool Reserve(size_t more) {
    // A header's number must fit its slot.
    if (more > UINT32_MAX - used_) return OutOfRoom();
    while ((used_ + more) * 4 > nbuckets_ * kSlots * 3)
      if (!Grow()) return false;
    if (used_ + more > at_cap_) {
      size_t cap = at_cap_ == 0 ? 256 : at_cap_;
      while (cap < used_ + more) cap *= 2;
      if (cap > SIZE_MAX / sizeof *at_) return OutOfRoom();
      uint64_t* at = static_cast<uint64_t*>(std::realloc(at_, cap * sizeof *at));
      if (at == nullptr) return OutOfRoom();
      at_ = at;
      at_cap_ = cap;
    }
    return true;
  }
  void Prefetch(uint32_t hash) const { __builtin_prefetch(&buckets_[hash & (nbuckets_ - 1)], 1); }

  // The header at `at` names `name`: 1 when no earlier one did (it is
  // recorded), 0 when one did, -1 when an earlier name could not be read
  // again (the reader failed). Needs the room Reserve made.
  int Add(TextReader& in, const char* name, size_t n, uint32_t hash, uint64_t at) {
    for (size_t b = hash & (nbuckets_ - 1);; b = (b + 1) & (nbuckets_ - 1)) {
      Bucket& bucket = buckets_[b];
      // The whole bucket at once, without a branch a slot: which slots are
      // empty (a bucket fills from its start) and which hold this hash.
      unsigned empty = 0, same = 0;
      for (unsigned i = 0; i < kSlots; ++i) {
        empty |= static_cast<unsigned>(bucket.hash[i] == 0) << i;
        same |= static_cast<unsigned>(bucket.hash[i] == hash) << i;
      }
      for (; same != 0; same &= same - 1) {
        char was[kLineMax];
        const long m = in.HeaderNameAt(at_[bucket.number[__builtin_ctz(same)]], was);
        if (m < 0) return -1;
        if (static_cast<size_t>(m) == n && SameName(was, name, n)) return 0;
      }
      if (empty != 0) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(empty));
        bucket.hash[i] = hash;
        bucket.number[i] = static_cast<uint32_t>(used_);
        at_[used_++] = at;
        return 1;
      }
    }
  }

 private:
  static constexpr size_t kSlots = 8;
  struct alignas(64) Bucket {
    uint32_t hash[kSlots];    // 0: an empty slot; a bucket fills from its start
    uint32_t number[kSlots];  // into at_
  };

  static bool OutOfRoom() {
    errno = ENOMEM;
    return false;
  }

  bool Grow() {
    const size_t nbuckets = nbuckets_ == 0 ? 16 : nbuckets_ * 2;
    // One bucket more than asked for, to start the table at a line's
    // border; calloc checks the size and gives zeroed memory.
    void* raw = std::calloc(nbuckets + 1, sizeof(Bucket));
    if (raw == nullptr) return OutOfRoom();
    constexpr uintptr_t kLine = alignof(Bucket);
    Bucket* buckets =
        reinterpret_cast<Bucket*>((reinterpret_cast<uintptr_t>(raw) + kLine - 1) & ~(kLine - 1));
    for (size_t b = 0; b < nbuckets_; ++b) {
      for (size_t i = 0; i < kSlots && buckets_[b].hash[i] != 0; ++i) {
        const uint32_t hash = buckets_[b].hash[i];
        for (size_t t = hash & (nbuckets - 1);; t = (t + 1) & (nbuckets - 1)) {
          size_t j = 0;
          while (j < kSlots && buckets[t].hash[j] != 0) ++j;
          if (j == kSlots) continue;
          buckets[t].hash[j] = hash;
          buckets[t].number[j] = buckets_[b].number[i];
          break;
        }
      }
    }
    std::free(raw_);
    raw_ = raw;
    buckets_ = buckets;
    nbuckets_ = nbuckets;
    return true;
  }

  void* raw_ = nullptr;  // what calloc gave for buckets_
  Bucket* buckets_ = nullptr;
  size_t nbuckets_ = 0;  // a power of two, or 0
  size_t used_ = 0;
  uint64_t* at_ = nullptr;  // the offsets of the headers recorded, in their order
  size_t at_cap_ = 0;
};

// Hands out the header `name` at `at` when it is the first of its name: 1
// go on, 0 the callback stopped the walk, -1 failed (ENOMEM, or the
// reader's error).
int TakeHeader(TextReader& in, SeenHeaders& seen, const char* name, size_t n, uint32_t hash,
               uint64_t at, SectionFn section, void* ctx) {
  const int added = seen.Add(in, name, n, hash, at);
  if (added <= 0) return added < 0 ? -1 : 1;
  return section(ctx, name, n) ? 1 : 0;
}

}  // namespace

// The section walk without keys. Headers the raw bytes decide come from
// the block scan's '[' offsets a batch at a time, each name's bucket
// prefetched as it is hashed; a batch is taken only after the next one was
// hashed, so that its looks have a batch's work to arrive in. The rest are
// read as pieces.
int WalkSectionNames(TextReader& in, SectionFn section, void* ctx) {
  SeenHeaders seen;
  constexpr size_t kBatch = 16;
  TextReader::RawHeader batch[2][kBatch];
  uint32_t hashes[2][kBatch];
  size_t pending = 0;  // headers of batch[was] hashed, not yet taken
  int was = 0;
  char line[kLineMax];
  for (;;) {
    // The pending batch's names stay valid: no read while it waits.
    const int next = was ^ 1;
    const size_t k = in.SkipToHeaders(batch[next], kBatch, pending == 0);
    if (k > 0) {
      if (!seen.Reserve(pending + k)) return ENOMEM;
      for (size_t i = 0; i < k; ++i) {
        hashes[next][i] = FoldedHash(batch[next][i].name, batch[next][i].n);
        seen.Prefetch(hashes[next][i]);
      }
    }
    for (size_t i = 0; i < pending; ++i) {
      const TextReader::RawHeader& h = batch[was][i];
      const int went = TakeHeader(in, seen, h.name, h.n, hashes[was][i], h.at, section, ctx);
      if (went <= 0) return went < 0 && !in.error() ? ENOMEM : 0;
    }
    const bool took = pending > 0;
    pending = k;
    was = next;
    if (k > 0 || took) continue;
    // Where the raw bytes do not decide, a piece at a time.
    if (in.ReadPiece(line) == 0) break;
    size_t n;
    const char* name = format::HeaderName(line, &n);
    if (name == nullptr) continue;
    if (!seen.Reserve(1)) return ENOMEM;
    const int went =
        TakeHeader(in, seen, name, n, FoldedHash(name, n), in.piece_offset(), section, ctx);
    if (went <= 0) return went < 0 && !in.error() ? ENOMEM : 0;
  }
  return 0;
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
