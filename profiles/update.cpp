// The update: the two written line forms, the edit that copies a profile
// with one change made on the way, and the call that finds, locks and
// replaces the profile (the replacement itself is platform/replace.h).
// Contracts are in profiles.h.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/replace.h"
#include "platform/search.h"
#include "profiles/internal.h"

namespace profiles {

using platform::Content;
using platform::FdGuard;
using platform::Fs;
using platform::kLineMax;
using platform::Outcome;
using platform::RetryEintr;
using platform::TextReader;
using platform::TextWriter;

void PutApp(const char* lpApplicationName, TextWriter& outf) {
  outf.PutByte('[');
  outf.Write(lpApplicationName);
  outf.Write("]\n", 2);
}

void PutKey(const char* lpKeyName, const char* lpString, TextWriter& outf) {
  outf.Write(lpKeyName);
  outf.PutByte('=');
  outf.Write(lpString);
  outf.PutByte('\n');
}

namespace {

constexpr char kCtrlZ = 0x1a;

enum class Edit { kChanged, kUnchanged, kFailed };

struct CopyTo {
  TextWriter& out;
  void Raw(const char* data, size_t n) { out.WriteProfileBytes(data, n); }
  void Piece(const char* data, size_t n) { out.Write(data, n); }
};

// Whether the piece just read finishes its line: it holds the newline, or
// the data ended right after it.
bool EndsLine(const char* line, size_t n, const TextReader& in) {
  return line[n - 1] == '\n' || in.eof();
}

enum class Rest { kEnded, kStop, kFailed };

// Whether a piece of a line matters to a lookup wherever it stands: it
// begins with '[' (a header, or the end of a section), or holds an '='
// (a key line for the name before it). Readers stop at a piece's first NUL.
bool SeenByLookups(const char* piece) {
  return piece[0] == '[' || std::strchr(piece, '=') != nullptr;
}

// Reads the pieces that complete a line whose piece in `line` (`*n` bytes)
// was taken already, writing them to `keep` when given, else dropping them,
// up to the first piece that `stop` says must stay: it is left in `line`
// (kStop), to go on from a line start of its own, where it is the same
// piece as before.
template <typename Stop>
Rest PassRestOfLine(TextReader& in, char* line, size_t* n, TextWriter* keep, Stop stop) {
  while (!EndsLine(line, *n, in)) {
    *n = in.ReadPiece(line);
    if (*n == 0) return in.error() ? Rest::kFailed : Rest::kEnded;
    if (stop(line)) return Rest::kStop;
    if (keep != nullptr) keep->Write(line, *n);
  }
  return Rest::kEnded;
}

bool IsHeaderPiece(const char* piece) { return piece[0] == '['; }

bool CopyRest(TextReader& in, TextWriter& out) {
  const char* data;
  size_t n;
  while (in.NextRaw(&data, &n)) out.WriteProfileBytes(data, n);
  return !in.error();
}

// Deletes the section whose header piece was just read: each line is
// judged by its first piece (a comment stays whole, any other line goes
// whole), and the section ends at the first piece, of whatever line, that
// begins with '['. That piece starts a line of its own from there on, so a
// lookup finds after the delete what it found outside the section before.
Edit DeleteSection(TextReader& in, TextWriter& out, char* line, size_t n) {
  Rest rest = PassRestOfLine(in, line, &n, nullptr, IsHeaderPiece);
  bool in_comment = false;
  while (rest == Rest::kEnded) {
    in_comment = false;
    n = in.ReadPiece(line);
    if (n == 0) {
      if (in.error()) return Edit::kFailed;
      return Edit::kChanged;
    }
    if (line[0] == '[') {
      rest = Rest::kStop;
      break;
    }
    in_comment = line[0] == ';';
    if (in_comment) {
      out.EnsureLineStart();
      out.Write(line, n);
    }
    rest = PassRestOfLine(in, line, &n, in_comment ? &out : nullptr, IsHeaderPiece);
  }
  if (rest == Rest::kFailed) return Edit::kFailed;
  // Inside a comment that stays whole, the piece keeps its place in it.
  if (!in_comment) out.EnsureLineStart();
  out.Write(line, n);
  return CopyRest(in, out) ? Edit::kChanged : Edit::kFailed;
}

// Sets the key in the section whose header piece was just read. Pieces are
// matched as the readers match them, so what is written here is what a
// lookup finds afterwards.
Edit SetKey(TextReader& in, TextWriter& out, char* line, size_t n, const char* key,
            const char* value) {
  out.Write(line, n);
  for (;;) {
    n = in.ReadPiece(line);
    if (n == 0) {
      if (in.error()) return Edit::kFailed;
      out.EnsureLineStart();
      PutKey(key, value, out);
      return Edit::kChanged;
    }
    if (line[0] == '[') {
      out.EnsureLineStart();
      PutKey(key, value, out);
      out.Write(line, n);
      break;
    }
    if (CmpKey(line, key) != nullptr) {
      // The new line takes the old piece's place, and the rest of a long old
      // line goes with it (the old value's tail must not survive as a line
      // of its own), up to a piece that lookups see: a header or another
      // key line stays.
      PutKey(key, value, out);
      const Rest rest = PassRestOfLine(in, line, &n, nullptr, SeenByLookups);
      if (rest == Rest::kFailed) return Edit::kFailed;
      if (rest == Rest::kStop) out.Write(line, n);
      break;
    }
    out.Write(line, n);
  }
  return CopyRest(in, out) ? Edit::kChanged : Edit::kFailed;
}

// Copies the profile from `in` to `out` with the change made on the way.
// kUnchanged: the section to delete does not exist.
Edit EditProfile(TextReader& in, TextWriter& out, const char* app,
                 const char* key, const char* value) {
  char line[kLineMax];
  const size_t n = FindSection(in, line, app, CopyTo{out});
  if (in.error()) return Edit::kFailed;
  if (n == 0) {
    if (key == nullptr) return Edit::kUnchanged;
    // A last line without a line end must not run into the new header.
    out.EnsureLineStart();
    PutApp(app, out);
    PutKey(key, value, out);
    return Edit::kChanged;
  }
  return key == nullptr ? DeleteSection(in, out, line, n) : SetKey(in, out, line, n, key, value);
}

BOOL Result(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDone:
      return 1;
    case Outcome::kUnchanged:
      errno = ENOENT;  // no such section: nothing was touched
      return 0;
    default:
      return 0;
  }
}

// The update proper, with the profile open as `fd` and locked.
BOOL UpdateLocked(Fs& fs, int fd, const struct stat& profile, const std::string& fname,
                  const char* app, const char* key, const char* value) {
  return Result(platform::ReplaceProfile(fs, fname, fd, profile, [&](TextWriter& out) {
    TextReader in(fs, fd, static_cast<size_t>(profile.st_size));
    switch (EditProfile(in, out, app, key, value)) {
      case Edit::kChanged:
        return Content::kReady;
      case Edit::kUnchanged:
        return Content::kNone;
      case Edit::kFailed:
        break;
    }
    errno = in.error_code();
    return Content::kFailed;
  }));
}

bool HoldsCtrlZ(const char* s) { return s != nullptr && std::strchr(s, kCtrlZ) != nullptr; }

// Bounds the retries when the profile is replaced or created under us.
constexpr int kMaxAttempts = 1000;

}  // namespace

BOOL WriteString(Fs& fs, const char* lpApplicationName, const char* lpKeyName,
                 const char* lpString, const char* lpFileName) {
  // A null name or value; a name the search never finds (a profile made
  // under it could never be read or updated again); a Ctrl-Z, which would
  // end the profile's data there, every later line lost to readers and
  // dropped by the next update.
  if (lpApplicationName == nullptr || lpFileName == nullptr ||
      (lpKeyName != nullptr && lpString == nullptr) || !platform::Searchable(lpFileName) ||
      HoldsCtrlZ(lpApplicationName) || HoldsCtrlZ(lpKeyName) || HoldsCtrlZ(lpString)) {
    errno = EINVAL;
    return 0;
  }

  bool created_by_other = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    platform::SearchResult found = platform::SearchPath(fs, lpFileName);
    if (!found.found) {
      // No section to delete. Or the name is taken but still not found (a
      // dangling link): give up instead of going round again.
      if (lpKeyName == nullptr || created_by_other) {
        errno = ENOENT;
        return 0;
      }
      const Outcome created = platform::CreateProfile(fs, lpFileName, [&](TextWriter& out) {
        PutApp(lpApplicationName, out);
        PutKey(lpKeyName, lpString, out);
        return Content::kReady;
      });
      if (created != Outcome::kExists) return Result(created);
      created_by_other = true;
      continue;  // someone else created it: update theirs
    }
    // It exists but cannot be opened: never create a second one, never
    // replace what we could not read.
    if (found.fd < 0) {
      errno = found.open_errno;
      return 0;
    }
    FdGuard guard(fs, found.fd);
    struct stat st;
    if (fs.Fstat(found.fd, &st) != 0) return 0;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return 0;
    }
    if (RetryEintr([&] { return fs.Flock(found.fd, LOCK_EX); }) != 0) return 0;
    // The lock belongs to the file we opened; if an update replaced it while
    // we waited, start again on the file that now holds the name.
    struct stat now;
    if (fs.Stat(found.path.c_str(), &now) != 0) {
      if (errno == ENOENT) continue;
      return 0;
    }
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
    // A read-only profile stays as it is, though its directory may allow
    // replacing it.
    if (fs.Access(found.path.c_str(), W_OK) != 0) return 0;
    return UpdateLocked(fs, found.fd, now, found.path, lpApplicationName, lpKeyName, lpString);
  }
  errno = EBUSY;
  return 0;
}

}  // namespace profiles
