// SPDX-License-Identifier: MIT
#include "cli/warnings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cerrno>

#include "cli/text.h"
#include "profiles/profiles.h"

namespace profiles {
namespace cli {

namespace {

// Whether two names are the same name to lookups: ASCII case aside, byte
// for byte.
bool SameName(const char* a, size_t an, const char* b, size_t bn) {
  if (an != bn) return false;
  for (size_t i = 0; i < an; ++i)
    if (!format::SameNameByte(a[i], b[i])) return false;
  return true;
}

bool SameName(const char* a, const char* b) {
  return SameName(a, std::strlen(a), b, std::strlen(b));
}

// Whether two names are the same but for blanks (spaces, tabs) at either
// end, as lookups compare names.
bool SameButBlanks(const char* a, size_t an, const char* b, size_t bn) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (an > 0 && blank(*a)) ++a, --an;
  while (an > 0 && blank(a[an - 1])) --an;
  while (bn > 0 && blank(*b)) ++b, --bn;
  while (bn > 0 && blank(b[bn - 1])) --bn;
  return SameName(a, an, b, bn);
}

bool IsSet(const Change& op) { return op.key != nullptr && op.value != nullptr; }

// The walk over the profile: for each set, whether its key is there, and
// else the first key of its section that differs from it only by blanks.
struct LookAlikes {
  const Change* ops;
  size_t n;
  bool* exact;
  char (*alike)[format::kLineMax];
  bool* has_alike;
  bool in_op_section;
  // The section the walk is in: a copy, since the reader's line buffer
  // holds the next line by the time its keys come.
  char section[format::kLineMax];
  size_t section_n;
};

int NoteSection(void* ctx, const char* name) {
  LookAlikes& l = *static_cast<LookAlikes*>(ctx);
  const size_t n = std::strlen(name);
  std::memcpy(l.section, name, n);
  l.section_n = n;
  l.in_op_section = false;
  for (size_t i = 0; i < l.n && !l.in_op_section; ++i)
    l.in_op_section =
        IsSet(l.ops[i]) && SameName(name, n, l.ops[i].section, std::strlen(l.ops[i].section));
  return 0;
}

int NoteKey(void* ctx, const char* name, const char*) {
  LookAlikes& l = *static_cast<LookAlikes*>(ctx);
  if (!l.in_op_section) return 0;
  const size_t n = std::strlen(name);
  for (size_t i = 0; i < l.n; ++i) {
    const Change& op = l.ops[i];
    if (!IsSet(op) || !SameName(l.section, l.section_n, op.section, std::strlen(op.section)))
      continue;
    const size_t kn = std::strlen(op.key);
    if (!SameButBlanks(name, n, op.key, kn)) continue;
    if (SameName(name, n, op.key, kn)) {
      l.exact[i] = true;
    } else if (!l.has_alike[i]) {
      l.has_alike[i] = true;
      std::memcpy(l.alike[i], name, n);
      l.alike[i][n] = '\0';
    }
  }
  return 0;
}

// Whether the profile is there: the walk stops at its first section.
int Stop(void*, const char*) { return 1; }

void Start(const char* used) {
  std::fputs("profiles: ", stderr);
  PutQuoted(stderr, used, false);
  std::fputs(": warning: ", stderr);
}

}  // namespace

UpdateWarnings::~UpdateWarnings() {
  std::free(exact_);
  std::free(alike_);
  std::free(has_alike_);
}

void UpdateWarnings::Judge(const char* file, const Change* ops, size_t n, bool mode, int wait_ms) {
  ops_ = ops;
  n_ = n;
  profiles_read* r = profiles_read_open(file);
  if (r == nullptr) return;
  profiles_read_wait(r, wait_ms);
  bool sets = false;
  for (size_t i = 0; i < n; ++i) sets = sets || IsSet(ops[i]);
  if (sets) {
    exact_ = static_cast<bool*>(std::calloc(n, sizeof(bool)));
    has_alike_ = static_cast<bool*>(std::calloc(n, sizeof(bool)));
    alike_ = static_cast<char(*)[format::kLineMax]>(std::calloc(n, format::kLineMax));
    if (exact_ == nullptr || has_alike_ == nullptr || alike_ == nullptr) {
      std::free(has_alike_);
      has_alike_ = nullptr;
      sets = false;
    }
  }
  LookAlikes l{ops, n, exact_, alike_, has_alike_, false, {}, 0};
  const int read = sets ? profiles_read_sections(r, NoteSection, NoteKey, &l)
                        : profiles_read_sections(r, Stop, nullptr, nullptr);
  // A profile that is there, though locked past the wait, keeps its bits.
  mode_ignored_ = mode && (read == 1 || errno == EWOULDBLOCK);
  profiles_read_close(r);
}

// Whether set `i` adds a key beside a look-alike, and no earlier set
// added that key already.
bool UpdateWarnings::Warned(size_t i) const {
  if (has_alike_ == nullptr || !has_alike_[i] || exact_[i]) return false;
  for (size_t k = 0; k < i; ++k)
    if (has_alike_[k] && !exact_[k] && SameOp(k, i)) return false;
  return true;
}

bool UpdateWarnings::SameOp(size_t a, size_t b) const {
  return SameName(ops_[a].section, ops_[b].section) && SameName(ops_[a].key, ops_[b].key);
}

bool UpdateWarnings::any() const {
  if (mode_ignored_) return true;
  for (size_t i = 0; i < n_; ++i)
    if (Warned(i)) return true;
  return false;
}

void UpdateWarnings::Print(const char* used) const {
  for (size_t i = 0; i < n_; ++i) {
    if (!Warned(i)) continue;
    Start(used);
    std::fputs("[", stderr);
    PutQuoted(stderr, ops_[i].section, false);
    std::fputs("] holds the key ", stderr);
    PutQuoted(stderr, alike_[i], true);
    std::fputs(", which differs from ", stderr);
    PutQuoted(stderr, ops_[i].key, true);
    std::fputs(" by blanks: ", stderr);
    PutQuoted(stderr, ops_[i].key, true);
    std::fputs(" is added as a key of its own\n", stderr);
  }
  if (mode_ignored_) {
    Start(used);
    std::fputs("--mode applies to new profiles only; this one keeps its permission bits\n", stderr);
  }
}

}  // namespace cli
}  // namespace profiles
