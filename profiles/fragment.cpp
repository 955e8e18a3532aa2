// SPDX-License-Identifier: MIT
#include "profiles/fragment.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/format.h"
#include "profiles/check.h"
#include "profiles/listing.h"
#include "text/text_stream.h"

namespace profiles {

// The sets in `ops_` point into `bytes_`, so ops() is good only while the fragment lives.
Fragment::~Fragment() {
  std::free(bytes_);
  std::free(at_);
  std::free(ops_);
}

// Gives back an offset, not a pointer, because realloc may move `bytes_` while later names are
// kept.
bool Fragment::Keep(const char* s, size_t n, size_t* at) {
  if (bytes_len_ + n + 1 > bytes_cap_) {
    // Doubles until the string and its NUL fit: from empty, 5000 bytes need 5001, so 4096 becomes
    // 8192.
    size_t cap = bytes_cap_ == 0 ? 4096 : bytes_cap_;
    while (bytes_len_ + n + 1 > cap) cap *= 2;
    void* grown = std::realloc(bytes_, cap);
    if (grown == nullptr) return errno = ENOMEM, false;
    bytes_ = static_cast<char*>(grown);
    bytes_cap_ = cap;
  }
  *at = bytes_len_;
  std::memcpy(bytes_ + bytes_len_, s, n);
  bytes_[bytes_len_ + n] = '\0';
  bytes_len_ += n + 1;
  return true;
}

bool Fragment::Push(size_t section, size_t key, size_t value) {
  if (n_ == cap_) {
    const size_t cap = cap_ == 0 ? 64 : cap_ * 2;
    void* grown = std::realloc(at_, cap * 3 * sizeof(size_t));
    if (grown == nullptr) return errno = ENOMEM, false;
    at_ = static_cast<size_t*>(grown);
    cap_ = cap;
  }
  // Three slots per set: the third set (`n_` is 2) fills 6, 7 and 8.
  at_[3 * n_] = section;
  at_[3 * n_ + 1] = key;
  at_[3 * n_ + 2] = value;
  ++n_;
  return true;
}

// Runs once all strings are kept, when `bytes_` moves no more and offsets can become pointers.
// ops() is null until then, though size() counts already, so both are read only after Read gave 0.
bool Fragment::Build() {
  if (n_ == 0) return true;
  ops_ = static_cast<WriteOp*>(std::malloc(n_ * sizeof(WriteOp)));
  if (ops_ == nullptr) return errno = ENOMEM, false;
  for (size_t i = 0; i < n_; ++i)
    ops_[i] = WriteOp{bytes_ + at_[3 * i], bytes_ + at_[3 * i + 1], bytes_ + at_[3 * i + 2]};
  return true;
}

int Fragment::Read(os::Fs& fs, int fd, unsigned* line, char* why, size_t why_n) {
  *line = 0;
  // What the reader never shows would make a line mean otherwise than it
  // reads: a CR that ends no line (a person sees two lines, lookups one),
  // text after a Ctrl-Z (lookups never read it), UTF-16 text. A file that
  // is no regular file is left to the reader, which refuses it.
  RawFaults raw;
  struct stat st;
  if (fs.Fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (!FindRawFaults(fs, fd, &raw)) return -2;
    if (raw.utf16) {
      *line = 1;
      std::snprintf(why, why_n, "%s", kUtf16Finding);
      return -1;
    }
  }
  text::TextReader in(fs, fd, text::TextReader::kUnchecked);
  char piece[format::kLineMax];
  // `sections` spans the fragment, `keys` one section: it is cleared at each header, so a key may
  // recur in another section.
  NameSet sections, keys;
  size_t section = 0;
  bool in_section = false;
  char fault[format::kFaultMessage];
  for (size_t n; (n = in.ReadPiece(piece)) != 0;) {
    ++*line;
    if (*line == raw.lone_cr) {
      std::snprintf(why, why_n, "%s", kLoneCrFinding);
      return -1;
    }
    const bool ended = piece[n - 1] == '\n';
    // A last line without a newline passes if it is shorter than this.
    if (!ended && n == format::kPiece) {
      std::snprintf(why, why_n, "a line of %zu bytes or more, which lookups read in pieces",
                    format::kPiece);
      return -1;
    }
    if (ended) piece[--n] = '\0';
    // strlen stops at the first NUL, so a shorter length shows one inside the line.
    if (std::strlen(piece) < n) {
      std::snprintf(why, why_n, "a NUL byte");
      return -1;
    }
    if (n == 0 || format::StartsComment(piece)) continue;
    uint32_t was = 0;
    if (format::StartsSection(piece)) {
      size_t name_n;
      const char* name = format::HeaderName(piece, &name_n);
      if (name == nullptr) {
        std::snprintf(why, why_n, "a header without ']'");
        return -1;
      }
      // Add gives 0 for a name it already holds, with its first line in `was`, and a negative
      // result on failure.
      const int added = sections.Add(name, name_n, *line, &was);
      if (added < 0) return -2;
      if (added == 0) {
        std::snprintf(why, why_n,
                      "the section '%.*s' again (first on line %u): a lookup reads only the first",
                      static_cast<int>(name_n), name, was);
        return -1;
      }
      // Stored once per header; the sets below it share the offset.
      if (!Keep(name, name_n, &section)) return -2;
      keys.Clear();
      in_section = true;
      continue;
    }
    const char* eq = format::KeyEnd(piece);
    if (eq == nullptr) {
      std::snprintf(why, why_n, "neither a header, a key line, a comment nor blank");
      return -1;
    }
    if (!in_section) {
      std::snprintf(why, why_n, "a key line before the first section header");
      return -1;
    }
    // For "Port=80" `n` is 7 and `key_n` 4, which leaves 7 - 4 - 1 = 2 bytes of value.
    const size_t key_n = static_cast<size_t>(eq - piece);
    const int added = keys.Add(piece, key_n, *line, &was);
    if (added < 0) return -2;
    if (added == 0) {
      std::snprintf(why, why_n,
                    "the key '%.*s' again (first on line %u): a lookup reads only the first",
                    static_cast<int>(key_n), piece, was);
      return -1;
    }
    size_t key, value;
    if (!Keep(piece, key_n, &key) || !Keep(eq + 1, n - key_n - 1, &value) ||
        !Push(section, key, value))
      return -2;
    // Pointers are formed only here, after the last Keep for this line, which may have moved
    // `bytes_`. This is the check Writable makes, and profiles_edit_merge relies on it.
    if (const char* refused = format::WrittenLineFault(bytes_ + section, bytes_ + key,
                                                       bytes_ + value, fault, sizeof fault)) {
      std::snprintf(why, why_n, "%s", refused);
      return -1;
    }
  }
  // ReadPiece gives 0 for the end and for an error alike.
  if (in.error()) {
    errno = in.error_code();
    return -2;
  }
  // Comes last because it lies past the lines read above, whose faults are named first.
  if (raw.after_ctrl_z != 0) {
    *line = raw.after_ctrl_z;
    std::snprintf(why, why_n, "%s", kAfterCtrlZFinding);
    return -1;
  }
  return Build() ? 0 : -2;
}

}  // namespace profiles
