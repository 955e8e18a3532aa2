// SPDX-License-Identifier: MIT
// What a lookup can find, walked in file order for the `profiles` command:
// every section (the first header of each name) and in it every key (the
// first line of each name) with the value a lookup of that key returns.
// Over the library's own reader and section search; no standard containers
// and no exceptions, so that a program using it needs the C library alone.

#ifndef PROFILES_PROFILES_LISTING_H_
#define PROFILES_PROFILES_LISTING_H_

#include <cstddef>
#include <cstdint>

#include "os/fs.h"
#include "text/text_stream.h"
#include "profiles/profiles.h"

namespace profiles {

// A set of names that compare without regard to ASCII case, each with a
// number (a line, say). Grows with checked malloc.
class NameSet {
 public:
  NameSet() = default;
  ~NameSet();
  NameSet(const NameSet&) = delete;
  NameSet& operator=(const NameSet&) = delete;
  // Adds the name unless one equal to it is there: 1 when added, 0 when
  // there (`*was` its number), -1 out of memory (errno ENOMEM).
  int Add(const char* name, size_t n, uint32_t number, uint32_t* was = nullptr);
  void Clear();

  // Room for `more` names without growing: false out of memory (errno
  // ENOMEM).
  bool Reserve(size_t more);

 private:
  bool Grow();
  int Insert(const char* name, size_t n, uint32_t hash, uint32_t number, uint32_t* was);
  // The hash is kept, so that neither a probe past other names nor a
  // growth reads their bytes.
  struct Slot {
    uint32_t at;  // offset in bytes_ plus one; 0 for an empty slot
    uint32_t n;
    uint32_t number;
    uint32_t hash;
  };
  Slot* slots_ = nullptr;
  size_t cap_ = 0;  // a power of two, or 0
  size_t used_ = 0;
  char* bytes_ = nullptr;
  size_t bytes_len_ = 0, bytes_cap_ = 0;
};

// Visitors; returning false stops the walk.
using SectionFn = bool (*)(void* ctx, const char* name, size_t n);
using KeyFn = bool (*)(void* ctx, const char* name, size_t n, const char* value, size_t value_n);

// Reads `in` from where it stands: each section a lookup can find, in file
// order (the bytes between its header's '[' and first ']'), then, when
// `key` is given, that section's keys. 0 when done or stopped, else ENOMEM;
// a read error is left in `in`.
int WalkSections(text::TextReader& in, SectionFn section, KeyFn key, void* ctx);

// Reads to the header of `section` and hands out its keys, each the first
// line of its name up to the next piece that begins with '[', with the
// value a lookup of it returns. 1 when the section is there, 0 when not,
// -1 out of memory (errno ENOMEM); a read error is left in `in`.
int WalkKeys(text::TextReader& in, const char* section, KeyFn key, void* ctx);

// Whether the section, or with `key` a key line of that name in it, is
// there (an empty value counts): 1 or 0.
int HasEntry(text::TextReader& in, const char* section, const char* key);
// The same for the key, read on from right after the section's header
// piece (`line`, format::kLineMax bytes, is the reader's buffer).
int HasKey(text::TextReader& in, char* line, const char* key);

}  // namespace profiles

#endif  // PROFILES_PROFILES_LISTING_H_
