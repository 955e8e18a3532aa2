// SPDX-License-Identifier: MIT
// The library's own building blocks, for its sources and for this project's
// tests, fuzzers, benchmarks and the `profiles` command: not installed, not
// part of the interface in include/profiles/profiles.h.

#ifndef PROFILES_PROFILES_INTERNAL_H_
#define PROFILES_PROFILES_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "format/format.h"
#include "os/fs.h"
#include "os/update.h"
#include "profiles/profiles.h"
#include "text/text_stream.h"

namespace profiles {

/* Read on after a section header: one key's value, or the key list. */
int16_t GetKey(text::TextReader& inf, char* Line, const char* key, char* lpReturnedString,
               int16_t nSize);
int16_t GetAllKeys(text::TextReader& inf, char* Line, char* lpReturnedString, int16_t nSize);
/* The lookup's answer when nothing was found: `lpDefault` cut to fit (its
 * length, or nSize when cut), or with a null default NUL at positions 0 and
 * 1 and 0. The default may lie in the buffer. REQUIRES nSize >= 2. */
int16_t ReturnDefault(const char* lpDefault, char* lpReturnedString, int16_t nSize);
/* Whether the string `lpDefault` shares a byte with the buffer. */
bool Overlaps(const char* lpDefault, const char* lpReturnedString, int16_t nSize);

/* The three calls over a given file system. Out of memory is a result as
 * any other failure: the lookups give the default (or the empty result),
 * the update 0, each with errno ENOMEM. */
// `wait_ms`: at most this long waiting for an in-place update's write lock.
int16_t GetString(os::Fs& fs, const char* section, const char* key, const char* lpDefault,
                  char* lpReturnedString, int16_t nSize, const char* lpFileName,
                  int wait_ms = os::kLockWaitMs);
WORD GetInt(os::Fs& fs, const char* section, const char* key, int16_t nDefault,
            const char* lpFileName);
BOOL WriteString(os::Fs& fs, const char* section, const char* key, const char* lpString,
                 const char* lpFileName);

// One change of WriteStrings: what one WritePrivateProfileString(section,
// key, value) would make (a null key deletes the section, a null value the
// key).
struct WriteOp {
  const char* section;
  const char* key;
  const char* value;
  // A section delete (null key) that goes on until no section of the name
  // is left: every one a lookup could reach in turn, judged under the lock.
  bool every = false;
};

struct WriteOptions {
  // At most this long waiting for another process's lock (0: one try).
  int lock_wait_ms = os::kLockWaitMs;
  // A profile this call creates gets exactly `create_mode` (else 0666 less
  // the umask); an existing one keeps its own.
  bool exact_mode = false;
  mode_t create_mode = 0;
  // A set changes only a key a lookup finds in the profile as locked; else
  // nothing is touched and the call gives 0 with ENOENT.
  bool only_existing = false;
  // Keys (a WriteOp's section and key) that must be there, judged under the
  // lock before anything is prepared: else nothing is touched and the call
  // gives 0 with ENOENT.
  const WriteOp* required = nullptr;
  size_t n_required = 0;
  // Changes that find nothing to do (a delete of what is not there) give 1
  // with the profile untouched, rather than 0 with ENOENT.
  bool nothing_is_done = false;
};

// The `n` changes in order, under one lock and one replacement: the profile
// ends exactly as the same calls one after another would leave it, or, on
// any failure, as it was. 1 when done (also when nothing changed a byte);
// 0 with errno, ENOENT when there was nothing to change (a delete of what
// is not there, no profile to delete from). Each pass after the first
// reads what the one before made: in memory for a small profile, else in
// unnamed files beside the update's new file, so memory stays bounded.
// `*changed`, when given, tells on 1 whether any byte of the profile
// changed (a profile that keeps its bytes keeps its inode and times too).
BOOL WriteStrings(os::Fs& fs, const WriteOp* ops, size_t n, const char* lpFileName,
                  const WriteOptions& options, bool* changed = nullptr);

// Whether WriteStrings refuses the changes before it looks at any file
// (EINVAL): a null or unsearchable file name, no change, a null section, a
// Ctrl-Z in a name or value.
bool RefusesChanges(const char* file, const WriteOp* ops, size_t n);

// Hands the profile as WriteStrings would leave it to `out` (bytes in
// order; a false return stops it with ECANCELED), touching nothing: no
// update lock, no file left or changed; the profile is read under the
// readers' lock. `*changed`: whether it differs from the profile. 1, or 0
// with the errno WriteStrings would give before preparing anything.
using OutFn = bool (*)(void* ctx, const char* data, size_t n);
BOOL DryRun(os::Fs& fs, const WriteOp* ops, size_t n, const char* file, const WriteOptions& options,
            OutFn out, void* ctx, bool* changed);

// Reads to the first piece that is the header of `section`, leaving it in
// `line`. Every line before it is handed to `copy` (raw spans through
// copy.Raw, pieces through copy.Piece). Returns the header piece's length,
// or 0 at the end of the data or on a read error.
template <typename Copy>
size_t FindSection(text::TextReader& in, char* line, const char* section, Copy copy) {
  const char* skipped;
  size_t n_skipped;
  for (;;) {
    in.SkipToHeader(section, &skipped, &n_skipped);
    copy.Raw(skipped, n_skipped);
    const size_t n = in.ReadPiece(line);
    if (n == 0) return 0;
    if (format::CmpApp(line, section)) return n;
    copy.Piece(line, n);
  }
}

struct NoCopy {
  void Raw(const char*, size_t) {}
  void Piece(const char*, size_t) {}
};

}  // namespace profiles

#endif  // PROFILES_PROFILES_INTERNAL_H_
