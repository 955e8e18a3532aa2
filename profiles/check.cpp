// SPDX-License-Identifier: MIT
// profiles_check: the lines of a profile that lookups read otherwise than a
// person reading the file would, each finding handed out as words. The lines are judged piece by
// piece through the library's reader, as lookups read them; what that reader never hands out (lone
// CRs, which it drops, and bytes after a Ctrl-Z, where it stops) is found on the raw bytes first.

#include "profiles/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/text.h"
#include "os/search.h"
#include "os/update.h"
#include "profiles/listing.h"
#include "text/text_stream.h"

namespace profiles {

using cli::PutQuoted;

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
    const size_t ask =
        static_cast<size_t>(std::min<off_t>(static_cast<off_t>(sizeof buf), limit - at));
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
        const bool more =
            i + 1 < r || os::RetryEintr([&] { return fs.Pread(fd, buf, 1, at + r); }) > 0;
        if (more && !found->Add(line, kAfterCtrlZ)) return *err = ENOMEM, false;
        return true;
      }
    }
    at += r;
  }
  if (held_cr && cr_line != line && !found->Add(line, kLoneCr)) return *err = ENOMEM, false;
  return true;
}

bool Ascii(unsigned char c) { return c != 0 && c < 0x80; }

// Whether `n` bytes from the start of a file are UTF-16 text: a UTF-16 byte
// order mark, or two ASCII characters each beside a NUL byte.
bool LooksUtf16(const unsigned char* p, size_t n) {
  if (n >= 2 && ((p[0] == 0xff && p[1] == 0xfe) || (p[0] == 0xfe && p[1] == 0xff))) return true;
  if (n < 4) return false;
  return (Ascii(p[0]) && p[1] == 0 && Ascii(p[2]) && p[3] == 0) ||
         (p[0] == 0 && Ascii(p[1]) && p[2] == 0 && Ascii(p[3]));
}

bool StartsUtf16(os::Fs& fs, int fd) {
  unsigned char start[4];
  const ssize_t r = os::RetryEintr([&] { return fs.Pread(fd, start, sizeof start, 0); });
  return r > 0 && LooksUtf16(start, static_cast<size_t>(r));
}

class Checker {
 public:
  Checker(CheckFn each, void* ctx, const RawFindings& raw) : each_(each), ctx_(ctx), raw_(raw) {}
  ~Checker() {
    if (out_ != nullptr) std::fclose(out_);
  }

  // Whether the caller asked to stop, or a finding could not be made
  // (`failed()`, ENOMEM).
  bool stopped() const { return stopped_ || failed_; }
  bool failed() const { return failed_; }

  // Prints the raw findings up to `line`.
  void RawUpTo(uint32_t line) {
    for (; next_raw_ < raw_.size() && raw_[next_raw_].line <= line; ++next_raw_) {
      const RawFinding& f = raw_[next_raw_];
      Note(f.line, f.kind == kLoneCr ? kLoneCrFinding : kAfterCtrlZFinding);
    }
  }

  // Judges one piece of line `line`, starting at byte `offset` of it.
  // False out of memory.
  bool Piece(uint32_t line, size_t offset, const char* p, size_t n) {
    RawUpTo(line);
    const size_t len = std::strlen(p);  // the reader's strings end at a NUL
    if (offset == 0) {
      if (len < n)
        Note(
            line,
            "a NUL byte: lookups read its line only up to it, and no update will rewrite the file");
      if (std::strstr(p, text::kByteOrderMark) != nullptr)
        Note(line, "a byte order mark: lookups read its bytes as part of the line");
    }
    if (offset > 0) {
      // A second piece of only the line end (a line of 255 bytes and its CR
      // LF) reads as a blank line: an empty entry in a key list.
      if (offset == format::kPiece) {
        if (Start(line))
          std::fprintf(
              out_,
              "a line of %zu bytes or more: lookups read it, with its line end, in pieces of "
              "%zu bytes, each as a line",
              format::kPiece, format::kPiece);
        End();
      }
      if (format::SeenByLookups(p)) {
        if (Start(line))
          std::fprintf(out_, "its bytes from %zu on read as %s", offset + 1,
                       format::StartsSection(p) ? "a header line" : "a key line");
        End();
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
      if (Start(line)) {
        std::fputs("a comment that holds '=': lookups read it as the key ", out_);
        PutQuoted(out_, p, name_n, true);
      }
      End();
    }
    if (name_n > 0 && (eq[-1] == ' ' || eq[-1] == '\t')) {
      if (Start(line)) {
        std::fputs("a key name that ends in a blank: lookups read the key as ", out_);
        PutQuoted(out_, p, name_n, true);
      }
      End();
    }
    if (!counting_) return true;
    uint32_t was = 0;
    const int added = keys_.Add(p, name_n, line, &was);
    if (added < 0) return false;
    if (added == 0) {
      if (Start(line)) {
        std::fputs("the key ", out_);
        PutQuoted(out_, p, name_n, true);
        std::fprintf(out_, " is hidden by line %u, which lookups read instead", was);
      }
      End();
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
        Note(line,
             "a header without ']': lookups read no section here, and no lookup reaches "
             "the key lines after it, up to the next header");
      return true;
    }
    uint32_t was = 0;
    const int added = sections_.Add(name, n, line, &was);
    if (added < 0) return false;
    if (added == 0) {
      if (Start(line)) {
        std::fputs("the section ", out_);
        PutQuoted(out_, name, n, true);
        std::fprintf(out_, " is hidden by the one on line %u, which lookups read instead", was);
      }
      End();
      return true;
    }
    counting_ = true;
    keys_.Clear();
    return true;
  }

  // A finding of line `line` begins: its words go to out_ until End()
  // hands them on. False when none can be made (stopped, or no memory).
  bool Start(uint32_t line) {
    if (stopped()) return false;
    line_ = line;
    out_ = fmemopen(text_, sizeof text_, "w");
    if (out_ == nullptr) failed_ = true;
    return out_ != nullptr;
  }
  void End() {
    if (out_ == nullptr) return;
    std::fclose(out_);  // NUL-terminates text_ (a finding that would not fit is cut)
    out_ = nullptr;
    if (each_(ctx_, line_, text_) != 0) stopped_ = true;
  }
  void Note(uint32_t line, const char* what) {
    if (Start(line)) std::fputs(what, out_);
    End();
  }

  CheckFn each_;
  void* ctx_;
  const RawFindings& raw_;
  std::FILE* out_ = nullptr;
  // A finding: the longest holds a name of a piece quoted as $'\xHH...'
  // and some words.
  char text_[4 * format::kLineMax + 256];
  uint32_t line_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
  size_t next_raw_ = 0;
  bool in_section_ = false;
  bool counting_ = false;  // in the first section of its name
  NameSet sections_, keys_;
};

}  // namespace

int CheckProfile(os::Fs& fs, int fd, CheckFn each, void* ctx) {
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) return -1;
  // Lines are counted in what lookups read: a regular file, or a device's
  // first bytes (/dev/null reads as empty); a FIFO, socket or terminal
  // they never read (and a FIFO would be consumed).
  if (S_ISDIR(st.st_mode)) return errno = EISDIR, -1;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(fd)) return errno = EINVAL, -1;
  // UTF-16 text reads as bytes, a NUL beside each character: one finding
  // says it all.
  if (StartsUtf16(fs, fd)) {
    each(ctx, 1, kUtf16Finding);
    return 0;
  }
  // A lookup reads a device no further than its first 4 KiB (and refuses
  // one that holds more): a byte past them is all the raw scan needs.
  constexpr off_t kDeviceRead = 4096;
  const off_t limit = S_ISREG(st.st_mode) ? std::numeric_limits<off_t>::max() : kDeviceRead + 1;
  RawFindings raw;
  int err = 0;
  if (!ScanRaw(fs, fd, limit, &raw, &err)) return errno = err, -1;
  Checker check(each, ctx, raw);
  TextReader in(fs, fd, TextReader::kUnchecked);
  char piece[kLineMax];
  uint32_t line = 1;
  size_t offset = 0;
  size_t n;
  while (!check.stopped() && (n = in.ReadPiece(piece)) != 0) {
    if (!check.Piece(line, offset, piece, n)) return errno = ENOMEM, -1;
    if (piece[n - 1] == '\n') {
      ++line;
      offset = 0;
    } else {
      offset += n;
    }
  }
  if (in.error()) return errno = in.error_code(), -1;
  check.RawUpTo(UINT32_MAX);
  if (check.failed()) return errno = ENOMEM, -1;
  return 0;
}

bool FindRawFaults(os::Fs& fs, int fd, RawFaults* faults) {
  *faults = RawFaults();
  if (StartsUtf16(fs, fd)) {
    faults->utf16 = true;
    return true;
  }
  RawFindings raw;
  int err = 0;
  if (!ScanRaw(fs, fd, std::numeric_limits<off_t>::max(), &raw, &err)) return errno = err, false;
  for (size_t i = 0; i < raw.size(); ++i) {
    uint32_t& line = raw[i].kind == kLoneCr ? faults->lone_cr : faults->after_ctrl_z;
    if (line == 0) line = raw[i].line;
  }
  return true;
}

int Check(os::Fs& fs, const char* file, int wait_ms, CheckFn each, void* ctx) {
  if (file == nullptr || each == nullptr) return errno = EINVAL, 0;
  const int caller_errno = errno;
  const os::SearchResult found = os::SearchPath(fs, file, false);
  if (found.fd < 0) {
    errno = found.found ? found.open_errno : ENOENT;
    return 0;
  }
  os::FdGuard guard(fs, found.fd);
  if (!os::ReadLock(fs, found.fd, wait_ms)) return 0;
  if (CheckProfile(fs, found.fd, each, ctx) != 0) return 0;
  errno = caller_errno;
  return 1;
}

}  // namespace profiles
