// SPDX-License-Identifier: MIT
// The checks of check.h. The lines are judged piece by piece through the
// library's reader, as lookups read them; what that reader never hands out
// (lone CRs, which it drops, and bytes after a Ctrl-Z, where it stops) is
// found on the raw bytes first.

#include "cli/check.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/kind.h"
#include "cli/text.h"
#include "text/text_stream.h"
#include "profiles/listing.h"

namespace profiles {
namespace cli {

namespace {

using format::kLineMax;
using text::TextReader;

enum RawKind { kLoneCr, kAfterCtrlZ };

struct RawFinding {
  uint32_t line;
  RawKind kind;
};

// The raw findings, in line order.
class RawFindings {
 public:
  ~RawFindings() { std::free(items_); }
  bool Add(uint32_t line, RawKind kind) {
    if (n_ == cap_) {
      const size_t cap = cap_ == 0 ? 16 : cap_ * 2;
      void* items = std::realloc(items_, cap * sizeof(RawFinding));
      if (items == nullptr) return false;
      items_ = static_cast<RawFinding*>(items);
      cap_ = cap;
    }
    items_[n_++] = RawFinding{line, kind};
    return true;
  }
  size_t size() const { return n_; }
  const RawFinding& operator[](size_t i) const { return items_[i]; }

 private:
  RawFinding* items_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

// Reads the raw bytes for what the reader never shows: a CR that ends no
// line (one per line), and bytes after the Ctrl-Z that ends the data.
// A device is read no further than lookups read it: `limit` bytes.
bool ScanRaw(os::Fs& fs, int fd, off_t limit, RawFindings* found, int* err) {
  char buf[65536];
  off_t at = 0;
  uint32_t line = 1, cr_line = 0;
  bool held_cr = false;
  for (;;) {
    if (at >= limit) break;
    const size_t ask = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), limit - at));
    const ssize_t r = os::RetryEintr([&] { return fs.Pread(fd, buf, ask, at); });
    if (r < 0) {
      *err = errno;
      return false;
    }
    if (r == 0) break;
    for (ssize_t i = 0; i < r; ++i) {
      const char c = buf[i];
      if (held_cr && c != '\n' && cr_line != line) {
        if (!found->Add(line, kLoneCr)) return *err = ENOMEM, false;
        cr_line = line;
      }
      held_cr = c == '\r';
      if (c == '\n') ++line;
      if (c == format::kCtrlZ) {
        // Anything after it is lost to readers; an update keeps it as it is.
        const bool more = i + 1 < r || os::RetryEintr([&] {
                                         return fs.Pread(fd, buf, 1, at + r);
                                       }) > 0;
        if (more && !found->Add(line, kAfterCtrlZ)) return *err = ENOMEM, false;
        return true;
      }
    }
    at += r;
  }
  if (held_cr && cr_line != line && !found->Add(line, kLoneCr)) return *err = ENOMEM, false;
  return true;
}

class Checker {
 public:
  Checker(const char* shown, const RawFindings& raw) : shown_(shown), raw_(raw) {}

  int findings() const { return findings_; }

  // Prints the raw findings up to `line`.
  void RawUpTo(uint32_t line) {
    for (; next_raw_ < raw_.size() && raw_[next_raw_].line <= line; ++next_raw_) {
      const RawFinding& f = raw_[next_raw_];
      Start(f.line);
      std::fputs(f.kind == kLoneCr
                     ? "a CR byte that ends no line: lookups drop it\n"
                     : "bytes after a Ctrl-Z: no lookup reads them (an update keeps them as they are)\n",
                 stdout);
    }
  }

  // Judges one piece of line `line`, starting at byte `offset` of it.
  // False out of memory.
  bool Piece(uint32_t line, size_t offset, const char* p, size_t n) {
    RawUpTo(line);
    const size_t len = std::strlen(p);  // the reader's strings end at a NUL
    if (offset == 0) {
      if (len < n) Note(line, "a NUL byte: lookups read its line only up to it, and no update will rewrite the file");
      if (std::strstr(p, text::kByteOrderMark) != nullptr)
        Note(line, "a byte order mark: lookups read its bytes as part of the line");
    }
    if (offset > 0) {
      // A second piece of only the line end (a line of 255 bytes and its CR
      // LF) reads as a blank line: an empty entry in a key list.
      if (offset == format::kPiece) {
        Start(line);
        std::printf("a line of %zu bytes or more: lookups read it, with its line end, in pieces of "
                    "%zu bytes, each as a line\n",
                    format::kPiece, format::kPiece);
      }
      if (format::SeenByLookups(p)) {
        Start(line);
        std::printf("its bytes from %zu on read as %s\n", offset + 1,
                    format::StartsSection(p) ? "a header line" : "a key line");
      }
    }
    if (format::StartsSection(p)) return Header(line, offset, p);
    if (offset == 0 && (p[0] == ' ' || p[0] == '\t')) {
      const char* q = p + std::strspn(p, " \t");
      size_t header_n;
      if (format::HeaderName(q, &header_n) != nullptr) {
        Note(line, "a header preceded by blanks: lookups read no header here");
      } else if (format::KeyEnd(q) != nullptr && format::KeyEnd(q) != q) {
        Note(line, "a key line preceded by blanks: lookups read the blanks as part of its name");
      }
    }
    const char* eq = format::KeyEnd(p);
    if (eq == nullptr) return true;
    const size_t name_n = static_cast<size_t>(eq - p);
    if (!in_section_) {
      Note(line, "a key line before the first section header: no lookup reads it");
      return true;
    }
    if (offset == 0 && format::StartsComment(p)) {
      Start(line);
      std::fputs("a comment that holds '=': lookups read it as the key ", stdout);
      PutQuoted(stdout, p, name_n, true);
      std::fputc('\n', stdout);
    }
    if (name_n > 0 && (eq[-1] == ' ' || eq[-1] == '\t')) {
      Start(line);
      std::fputs("a key name that ends in a blank: lookups read the key as ", stdout);
      PutQuoted(stdout, p, name_n, true);
      std::fputc('\n', stdout);
    }
    if (!counting_) return true;
    uint32_t was = 0;
    const int added = keys_.Add(p, name_n, line, &was);
    if (added < 0) return false;
    if (added == 0) {
      Start(line);
      std::fputs("the key ", stdout);
      PutQuoted(stdout, p, name_n, true);
      std::printf(" is hidden by line %u, which lookups read instead\n", was);
    }
    return true;
  }

 private:
  bool Header(uint32_t line, size_t offset, const char* p) {
    in_section_ = true;
    counting_ = false;
    size_t n;
    const char* name = format::HeaderName(p, &n);
    if (name == nullptr) {
      if (offset == 0)
        Note(line, "a header without ']': lookups read no section here, and no lookup reaches "
                   "the key lines after it, up to the next header");
      return true;
    }
    uint32_t was = 0;
    const int added = sections_.Add(name, n, line, &was);
    if (added < 0) return false;
    if (added == 0) {
      Start(line);
      std::fputs("the section ", stdout);
      PutQuoted(stdout, name, n, true);
      std::printf(" is hidden by the one on line %u, which lookups read instead\n", was);
      return true;
    }
    counting_ = true;
    keys_.Clear();
    return true;
  }

  void Start(uint32_t line) {
    PutEscaped(stdout, shown_);
    std::printf(":%u: ", line);
    ++findings_;
  }
  void Note(uint32_t line, const char* what) {
    Start(line);
    std::fputs(what, stdout);
    std::fputc('\n', stdout);
  }

  const char* shown_;
  const RawFindings& raw_;
  size_t next_raw_ = 0;
  int findings_ = 0;
  bool in_section_ = false;
  bool counting_ = false;  // in the first section of its name
  NameSet sections_, keys_;
};

}  // namespace

int CheckProfile(os::Fs& fs, int fd, const char* shown, int* err) {
  // UTF-16 text reads as bytes, a NUL beside each character: one finding
  // says it all.
  if (StartsUtf16(fs, fd)) {
    PutEscaped(stdout, shown);
    std::fputs(":1: UTF-16 text, not a profile: lookups read its bytes, not its characters\n", stdout);
    return 1;
  }
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) {
    *err = errno;
    return -1;
  }
  // A lookup reads a device no further than its first 4 KiB (and refuses
  // one that holds more): a byte past them is all the raw scan needs.
  constexpr off_t kDeviceRead = 4096;
  const off_t limit = S_ISREG(st.st_mode) ? std::numeric_limits<off_t>::max() : kDeviceRead + 1;
  RawFindings raw;
  if (!ScanRaw(fs, fd, limit, &raw, err)) return -1;
  Checker check(shown, raw);
  TextReader in(fs, fd, TextReader::kUnchecked);
  char piece[kLineMax];
  uint32_t line = 1;
  size_t offset = 0;
  size_t n;
  while ((n = in.ReadPiece(piece)) != 0) {
    if (!check.Piece(line, offset, piece, n)) {
      *err = ENOMEM;
      return -1;
    }
    if (piece[n - 1] == '\n') {
      ++line;
      offset = 0;
    } else {
      offset += n;
    }
  }
  if (in.error()) {
    *err = in.error_code();
    return -1;
  }
  check.RawUpTo(UINT32_MAX);
  return check.findings();
}

}  // namespace cli
}  // namespace profiles
