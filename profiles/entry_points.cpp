// SPDX-License-Identifier: MIT
// The three C entry points: each runs its call over the real file system.
// Every failure, out of memory too, comes back as the call's result with
// errno; nothing here needs the C++ runtime.

#include "profiles/internal.h"

extern "C" {

// No wait is passed, so GetString uses its default, os::kLockWaitMs, for the lock of an in-place
// update.
int16_t GetPrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                LPSTR lpReturnedString, int16_t nSize,
                                LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::GetString(fs, lpApplicationName, lpKeyName, lpDefault, lpReturnedString, nSize,
                             lpFileName);
}

WORD GetPrivateProfileInt(LPCSTR lpApplicationName, LPCSTR lpKeyName, int16_t nDefault,
                          LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::GetInt(fs, lpApplicationName, lpKeyName, nDefault, lpFileName);
}

BOOL WritePrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName, LPCSTR lpString,
                               LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::WriteString(fs, lpApplicationName, lpKeyName, lpString, lpFileName);
}

}  // extern "C"

// The calls since 1.1: the walks, the path of a name, the reader and the
// edit handles. A handle holds copies of the names it is given and its
// options, nothing read from a profile.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/search.h"
#include "profiles/check.h"
#include "profiles/fragment.h"
#include "profiles/reads.h"

#ifndef PROFILES_LIBRARY_VERSION
#error "the build names the library's version"
#endif

// Each call on the handle hands `file` and `wait_ms` to a fresh lookup, so two reads in a row may
// see different contents if the profile is written in between.
struct profiles_read {
  char* file;
  int wait_ms;
};

// The changes of an edit, each op's strings in one block that its section
// points to.
struct profiles_edit {
  char* file;
  // In the order the calls were made, which is the order they take effect: a set after a delete of
  // the same key leaves the key there. The first `n` of `cap` slots are filled.
  profiles::WriteOp* ops;
  size_t n, cap;
  profiles::WriteOp* required;
  size_t n_required, cap_required;
  // `required` in here stays null, because Append may move that list when it grows; Options() puts
  // the current pointer into a copy for each run.
  profiles::WriteOptions options;
  // Why the last change was refused as one that could never be written.
  char why[profiles::format::kFaultMessage + 64];
};

namespace {

using profiles::WriteOp;

char* Copy(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* c = static_cast<char*>(std::malloc(n));
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(c, s, n);
  return c;
}

// Appends a copy of {section, key, value} to the list. 1, or 0 with ENOMEM.
int Append(WriteOp** list, size_t* n, size_t* cap, const char* section, const char* key,
           const char* value, bool every = false) {
  // Room grows 0, 8, 16, 32 and so on. `*list` and `*cap` change only once realloc has succeeded,
  // so after a failure the old list is still whole and owned by the edit.
  if (*n == *cap) {
    const size_t grown = *cap == 0 ? 8 : *cap * 2;
    void* p = std::realloc(*list, grown * sizeof(WriteOp));
    if (p == nullptr) {
      errno = ENOMEM;
      return 0;
    }
    *list = static_cast<WriteOp*>(p);
    *cap = grown;
  }
  // Sizes count the NUL, so an empty string takes one byte and a null none. That keeps a null
  // value (delete the key) apart from "" (set it to nothing). For "ab", "k", "v" the sizes are 3,
  // 2, 2: one block of 7 bytes, the key at 3, the value at 5.
  const size_t ns = std::strlen(section) + 1;
  const size_t nk = key != nullptr ? std::strlen(key) + 1 : 0;
  const size_t nv = value != nullptr ? std::strlen(value) + 1 : 0;
  char* block = static_cast<char*>(std::malloc(ns + nk + nv));
  if (block == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  std::memcpy(block, section, ns);
  if (key != nullptr) std::memcpy(block + ns, key, nk);
  if (value != nullptr) std::memcpy(block + ns + nk, value, nv);
  (*list)[(*n)++] = WriteOp{block, key != nullptr ? block + ns : nullptr,
                            value != nullptr ? block + ns + nk : nullptr, every};
  return 1;
}

// `section` is the start of each block, so freeing it frees the key and value too; they must not
// be freed on their own.
void FreeOps(WriteOp* list, size_t n) {
  for (size_t i = 0; i < n; ++i) std::free(const_cast<char*>(list[i].section));
  std::free(list);
}

// Whether the names (and value) read back as the lines they would write:
// a delete's key is judged as a key line with an empty value.
// The reason of a refusal is kept in the edit.
bool Writable(profiles_edit* e, const char* section, const char* key, const char* value) {
  char buf[profiles::format::kFaultMessage];
  // Emptied first, so that a change that passes does not leave an older refusal's reason behind.
  e->why[0] = '\0';
  const char* fault = profiles::format::WrittenLineFault(section, key, value, buf, sizeof buf);
  if (fault == nullptr) return true;
  // The text may lie in `buf`, which ends with this call, so it is copied. strncpy writes no NUL
  // when the source fills the space, hence the last byte set by hand.
  std::strncpy(e->why, fault, sizeof e->why - 1);
  e->why[sizeof e->why - 1] = '\0';
  errno = EINVAL;
  return false;
}

int Invalid() {
  errno = EINVAL;
  return 0;
}

// Turns the C callback's convention into OutFn's: the callback returns 0 to go on, OutFn true. A
// callback that returns 3 makes Hand give false, which stops DryRun with ECANCELED.
struct Out {
  int (*each)(void*, const char*, size_t);
  void* ctx;
  static bool Hand(void* ctx, const char* data, size_t n) {
    const Out& o = *static_cast<Out*>(ctx);
    return o.each(o.ctx, data, n) == 0;
  }
};

// The edit's options with its required keys.
profiles::WriteOptions Options(const profiles_edit* e) {
  // A copy, so the edit itself is not changed. It borrows the `required` list and is good only
  // until the next require call or the close.
  profiles::WriteOptions options = e->options;
  options.required = e->required;
  options.n_required = e->n_required;
  options.nothing_is_done = true;
  return options;
}

}  // namespace

extern "C" {

const char* profiles_version(void) PROFILES_NOEXCEPT { return PROFILES_LIBRARY_VERSION; }

int profiles_sections(const char* file, int (*each)(void*, const char*),
                      void* ctx) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::ReadSections(fs, file, profiles::os::kLockWaitMs, each, nullptr, ctx);
}

int profiles_entries(const char* file, const char* section,
                     int (*each)(void*, const char*, const char*), void* ctx) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::ReadEntries(fs, file, profiles::os::kLockWaitMs, section, each, ctx);
}

int profiles_check(const char* file, int (*each)(void*, unsigned long, const char*),
                   void* ctx) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::Check(fs, file, profiles::os::kLockWaitMs, each, ctx);
}

size_t profiles_which(const char* file, char* path, size_t size) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::Which(fs, file, path, size);
}

profiles_read* profiles_read_open(const char* file) PROFILES_NOEXCEPT {
  if (file == nullptr || !profiles::os::Searchable(file)) {
    errno = EINVAL;
    return nullptr;
  }
  profiles_read* r = static_cast<profiles_read*>(std::malloc(sizeof(profiles_read)));
  if (r == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  r->file = Copy(file);
  if (r->file == nullptr) {
    std::free(r);
    return nullptr;
  }
  r->wait_ms = profiles::os::kLockWaitMs;
  return r;
}

void profiles_read_close(profiles_read* r) PROFILES_NOEXCEPT {
  if (r == nullptr) return;
  std::free(r->file);
  std::free(r);
}

int profiles_read_wait(profiles_read* r, int milliseconds) PROFILES_NOEXCEPT {
  if (r == nullptr || milliseconds < 0) return Invalid();
  r->wait_ms = milliseconds;
  return 1;
}

int profiles_read_sections(profiles_read* r, int (*section)(void*, const char*),
                           int (*entry)(void*, const char*, const char*),
                           void* ctx) PROFILES_NOEXCEPT {
  if (r == nullptr) return Invalid();
  profiles::os::PosixFs fs;
  return profiles::ReadSections(fs, r->file, r->wait_ms, section, entry, ctx);
}

int profiles_read_entries(profiles_read* r, const char* section,
                          int (*each)(void*, const char*, const char*),
                          void* ctx) PROFILES_NOEXCEPT {
  if (r == nullptr) return Invalid();
  profiles::os::PosixFs fs;
  return profiles::ReadEntries(fs, r->file, r->wait_ms, section, each, ctx);
}

int profiles_read_check(profiles_read* r, int (*each)(void*, unsigned long, const char*),
                        void* ctx) PROFILES_NOEXCEPT {
  if (r == nullptr) return Invalid();
  profiles::os::PosixFs fs;
  return profiles::Check(fs, r->file, r->wait_ms, each, ctx);
}

int profiles_read_exists(profiles_read* r, const char* section, const char* key) PROFILES_NOEXCEPT {
  if (r == nullptr) return Invalid();
  profiles::os::PosixFs fs;
  return profiles::ReadExists(fs, r->file, r->wait_ms, section, key);
}

int16_t profiles_read_string(profiles_read* r, const char* section, const char* key,
                             const char* def, char* buf, int16_t size) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  // Invalid() would return with `buf` untouched, so a null handle runs the lookup with a null file
  // name instead and GetString settles what the buffer gets.
  if (r == nullptr) return profiles::GetString(fs, section, key, def, buf, size, nullptr);
  return profiles::GetString(fs, section, key, def, buf, size, r->file, r->wait_ms);
}

int profiles_read_int(profiles_read* r, const char* section, const char* key,
                      unsigned* value) PROFILES_NOEXCEPT {
  if (r == nullptr || value == nullptr) return Invalid();
  profiles::os::PosixFs fs;
  const int caller_errno = errno;
  // GetString's length cannot tell a failure from an empty value, so errno carries the failure and
  // has to start at 0; a value left by the caller would look like an error.
  errno = 0;
  char txt[profiles::format::kIntBytes];
  const int16_t n =
      profiles::GetString(fs, section, key, nullptr, txt, sizeof txt, r->file, r->wait_ms);
  if (errno != 0) return 0;
  // With a null default a key that is not there gives length 0, as does one with an empty value
  // such as "Port=", so both count as not found. `*value` stays as it was.
  if (n == 0) {
    errno = ENOENT;
    return 0;
  }
  *value = profiles::format::ConvertInt(txt);
  errno = caller_errno;
  return 1;
}

profiles_edit* profiles_edit_open(const char* file) PROFILES_NOEXCEPT {
  if (file == nullptr || !profiles::os::Searchable(file)) {
    errno = EINVAL;
    return nullptr;
  }
  // The zeroes are needed: Append starts both lists from a null pointer with `n` and `cap` at 0,
  // and FreeOps accepts the same state.
  profiles_edit* e = static_cast<profiles_edit*>(std::calloc(1, sizeof(profiles_edit)));
  if (e == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  e->file = Copy(file);
  if (e->file == nullptr) {
    std::free(e);
    return nullptr;
  }
  // All-zero bytes are not the defaults: `lock_wait_ms` would be 0, a single try for the lock.
  e->options = profiles::WriteOptions();
  e->why[0] = '\0';
  return e;
}

void profiles_edit_close(profiles_edit* e) PROFILES_NOEXCEPT {
  if (e == nullptr) return;
  FreeOps(e->ops, e->n);
  FreeOps(e->required, e->n_required);
  std::free(e->file);
  std::free(e);
}

int profiles_edit_set(profiles_edit* e, const char* section, const char* key,
                      const char* value) PROFILES_NOEXCEPT {
  if (e == nullptr || section == nullptr || key == nullptr || value == nullptr) return Invalid();
  if (!Writable(e, section, key, value)) return 0;
  return Append(&e->ops, &e->n, &e->cap, section, key, value);
}

int profiles_edit_delete_key(profiles_edit* e, const char* section,
                             const char* key) PROFILES_NOEXCEPT {
  if (e == nullptr || section == nullptr || key == nullptr) return Invalid();
  // The check wants a whole key line, so it gets an empty value; the null stored below is what
  // makes this a delete.
  if (!Writable(e, section, key, "")) return 0;
  return Append(&e->ops, &e->n, &e->cap, section, key, nullptr);
}

int profiles_edit_delete_section(profiles_edit* e, const char* section) PROFILES_NOEXCEPT {
  if (e == nullptr || section == nullptr) return Invalid();
  if (!Writable(e, section, nullptr, nullptr)) return 0;
  return Append(&e->ops, &e->n, &e->cap, section, nullptr, nullptr);
}

int profiles_edit_delete_sections(profiles_edit* e, const char* section) PROFILES_NOEXCEPT {
  if (e == nullptr || section == nullptr) return Invalid();
  if (!Writable(e, section, nullptr, nullptr)) return 0;
  // `every` is the only difference from profiles_edit_delete_section, which removes one section of
  // the name.
  return Append(&e->ops, &e->n, &e->cap, section, nullptr, nullptr, true);
}

int profiles_edit_merge(profiles_edit* e, int fd, unsigned long* line) PROFILES_NOEXCEPT {
  if (line != nullptr) *line = 0;
  if (e == nullptr || fd < 0) return Invalid();
  e->why[0] = '\0';
  profiles::os::PosixFs fs;
  profiles::Fragment fragment;
  unsigned at = 0;
  const int read = fragment.Read(fs, fd, &at, e->why, sizeof e->why);
  if (line != nullptr) *line = at;
  // -2 is a read or memory failure with errno set already; -1 is a fragment refused for what it
  // says, with the reason in `why` and EINVAL as errno.
  if (read == -2) return 0;
  if (read == -1) return Invalid();
  // All or none: the sets taken so far go if one cannot be kept.
  const size_t before = e->n;
  for (size_t i = 0; i < fragment.size(); ++i) {
    const WriteOp& op = fragment.ops()[i];
    // Append copies the strings, since the fragment's own go when this function returns. Writable
    // is not asked again: Read has put each set through the same check.
    if (Append(&e->ops, &e->n, &e->cap, op.section, op.key, op.value) == 0) {
      // With 5 changes before and the third set failing, blocks 5 and 6 are freed and `n` returns
      // to 5; the grown capacity stays.
      for (size_t k = before; k < e->n; ++k) std::free(const_cast<char*>(e->ops[k].section));
      e->n = before;
      return 0;
    }
  }
  return 1;
}

// A null key marks a section delete, a null value a key delete. A nonzero return from `each` ends
// the walk early and is still a success.
int profiles_edit_each(const profiles_edit* e,
                       int (*each)(void*, const char*, const char*, const char*),
                       void* ctx) PROFILES_NOEXCEPT {
  if (e == nullptr || each == nullptr) return Invalid();
  for (size_t i = 0; i < e->n; ++i)
    if (each(ctx, e->ops[i].section, e->ops[i].key, e->ops[i].value) != 0) break;
  return 1;
}

// Points into the edit, so the text lasts until the next change is checked or the edit is closed.
// Empty when there is no reason.
const char* profiles_edit_why(const profiles_edit* e) PROFILES_NOEXCEPT {
  return e != nullptr ? e->why : "";
}

int profiles_edit_wait(profiles_edit* e, int milliseconds) PROFILES_NOEXCEPT {
  if (e == nullptr || milliseconds < 0) return Invalid();
  e->options.lock_wait_ms = milliseconds;
  return 1;
}

int profiles_edit_mode(profiles_edit* e, unsigned mode) PROFILES_NOEXCEPT {
  if (e == nullptr || mode > 0777) return Invalid();
  // `exact_mode` is separate because 0 is itself a mode that could be asked for. Modes above 0777,
  // such as 04755 with its set-user-ID bit, were refused above.
  e->options.exact_mode = true;
  e->options.create_mode = static_cast<mode_t>(mode);
  return 1;
}

int profiles_edit_require_key(profiles_edit* e, const char* section,
                              const char* key) PROFILES_NOEXCEPT {
  if (e == nullptr || section == nullptr || key == nullptr) return Invalid();
  if (!Writable(e, section, key, "")) return 0;
  return Append(&e->required, &e->n_required, &e->cap_required, section, key, nullptr);
}

int profiles_edit_commit(profiles_edit* e, int* changed) PROFILES_NOEXCEPT {
  if (changed != nullptr) *changed = 0;
  if (e == nullptr || e->n == 0) return Invalid();
  profiles::os::PosixFs fs;
  bool did = false;
  // The pipeline leaves ENOENT behind for a delete of a name that is not
  // there, which is no failure here: success keeps the caller's errno.
  const int caller_errno = errno;
  // The changes stay in the edit whatever the result: a second commit runs them all again.
  const int r = profiles::WriteStrings(fs, e->ops, e->n, e->file, Options(e), &did);
  if (changed != nullptr) *changed = did ? 1 : 0;
  if (r == 1) errno = caller_errno;
  return r;
}

int profiles_edit_dry_run(profiles_edit* e, int (*each)(void*, const char*, size_t), void* ctx,
                          int* changed) PROFILES_NOEXCEPT {
  if (changed != nullptr) *changed = 0;
  if (e == nullptr || e->n == 0 || each == nullptr) return Invalid();
  profiles::os::PosixFs fs;
  // Must outlive the DryRun call, which passes its address back to Hand with the data.
  Out out{each, ctx};
  bool did = false;
  const int caller_errno = errno;
  const int r = profiles::DryRun(fs, e->ops, e->n, e->file, Options(e), Out::Hand, &out, &did);
  if (changed != nullptr) *changed = did ? 1 : 0;
  if (r == 1) errno = caller_errno;
  return r;
}

}  // extern "C"
