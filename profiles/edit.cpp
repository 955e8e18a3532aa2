// The update's edit: the copy of a profile with one change made on the way,
// and the call that runs it through the update pipeline of os/update.h
// (find, lock, verify; judge here; prepare; edit here; commit). Contracts
// are in include/profiles/profiles.h.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/search.h"
#include "os/update.h"
#include "profiles/internal.h"

namespace profiles {

using format::kLineMax;
using format::PutKey;
using format::PutSection;
using os::Fs;
using os::Outcome;
using text::TextReader;
using text::TextWriter;

namespace {

enum class Edit { kChanged, kUnchanged, kFailed };

struct CopyTo {
  TextReader& in;
  TextWriter& out;
  void Raw(const char* data, size_t n) { out.WriteProfileBytes(data, n, in.Offset(data)); }
  void Piece(const char* data, size_t n) { out.CopyPiece(data, n, in); }
};

// Whether the piece just read finishes its line: it holds the newline, or
// the data ended right after it.
bool EndsLine(const char* line, size_t n, const TextReader& in) {
  return line[n - 1] == '\n' || in.eof();
}

enum class Rest { kEnded, kStop, kFailed };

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

// What the judgement's pass found already in its written form is copied
// without being read again.
bool CopyRest(TextReader& in, TextWriter& out) {
  const char* data;
  size_t n;
  while (in.NextRaw(&data, &n)) {
    out.WriteProfileBytes(data, n, in.Offset(data));
    uint64_t at, len;
    bool ends_line;
    if (in.SkipWritten(&at, &len, &ends_line)) out.WriteSourceSpan(at, len, ends_line);
  }
  return !in.error();
}

// After the data: the bytes from its Ctrl-Z on go back exactly as they
// were, after whatever the edit wrote.
bool CopyTail(TextReader& in, TextWriter& out) {
  const char* data;
  size_t n;
  uint64_t at = in.data_end();
  while (in.NextTail(&data, &n)) {
    out.WriteVerbatim(data, n, at);
    at += n;
  }
  return !in.error();
}

// Whether the piece is exactly the line PutKey writes for `key` = `value`.
bool IsWrittenLine(const char* line, size_t n, const char* key, const char* value) {
  const size_t k = std::strlen(key), v = std::strlen(value);
  return n == k + v + 2 && std::memcmp(line, key, k) == 0 && line[k] == format::kKeyEnd &&
         std::memcmp(line + k + 1, value, v) == 0 && line[n - 1] == '\n';
}

// Deletes the key lines for `key` in the section whose header piece was
// just read: each line whose first piece is one goes, with the rest of its
// pieces up to the first that lookups see, which then is judged as a line
// of its own. Every other piece stays as it is; the section ends at the
// first piece that begins with '['.
Edit DeleteKey(TextReader& in, TextWriter& out, char* line, size_t n, const char* key) {
  out.CopyPiece(line, n, in);
  bool line_start = EndsLine(line, n, in);
  bool deleted = false;
  n = in.ReadPiece(line);
  for (;;) {
    if (n == 0) {
      if (in.error()) return Edit::kFailed;
      return deleted ? Edit::kChanged : Edit::kUnchanged;
    }
    if (format::StartsSection(line)) {
      out.CopyPiece(line, n, in);
      break;
    }
    if (line_start && format::CmpKey(line, key) != nullptr) {
      deleted = true;
      const Rest rest = PassRestOfLine(in, line, &n, nullptr, format::SeenByLookups);
      if (rest == Rest::kFailed) return Edit::kFailed;
      if (rest == Rest::kStop) continue;  // that piece starts a line now
    } else {
      out.CopyPiece(line, n, in);
      line_start = EndsLine(line, n, in);
    }
    n = in.ReadPiece(line);
  }
  if (!CopyRest(in, out)) return Edit::kFailed;
  return deleted ? Edit::kChanged : Edit::kUnchanged;
}

// Deletes the section whose header piece was just read: each line is
// judged by its first piece (a comment stays whole, any other line goes
// whole), and the section ends at the first piece, of whatever line, that
// begins with '['. That piece starts a line of its own from there on, so a
// lookup finds after the delete what it found outside the section before.
Edit DeleteSection(TextReader& in, TextWriter& out, char* line, size_t n) {
  Rest rest = PassRestOfLine(in, line, &n, nullptr, format::StartsSection);
  bool in_comment = false;
  while (rest == Rest::kEnded) {
    in_comment = false;
    n = in.ReadPiece(line);
    if (n == 0) {
      if (in.error()) return Edit::kFailed;
      return Edit::kChanged;
    }
    if (format::StartsSection(line)) {
      rest = Rest::kStop;
      break;
    }
    in_comment = format::StartsComment(line);
    if (in_comment) {
      out.EnsureLineStart();
      out.Write(line, n);
    }
    rest = PassRestOfLine(in, line, &n, in_comment ? &out : nullptr, format::StartsSection);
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
  out.CopyPiece(line, n, in);
  for (;;) {
    n = in.ReadPiece(line);
    if (n == 0) {
      if (in.error()) return Edit::kFailed;
      out.EnsureLineStart();
      PutKey(key, value, out);
      return Edit::kChanged;
    }
    if (format::StartsSection(line)) {
      out.EnsureLineStart();
      PutKey(key, value, out);
      out.Write(line, n);
      break;
    }
    if (format::CmpKey(line, key) != nullptr) {
      // The new line takes the old piece's place, and the rest of a long old
      // line goes with it (the old value's tail must not survive as a line
      // of its own), up to a piece that lookups see: a header or another
      // key line stays. A line that already is the new one is kept as
      // it is, so that a set to the same value can leave the file alone.
      if (IsWrittenLine(line, n, key, value)) {
        out.CopyPiece(line, n, in);
        break;
      }
      PutKey(key, value, out);
      const Rest rest = PassRestOfLine(in, line, &n, nullptr, format::SeenByLookups);
      if (rest == Rest::kFailed) return Edit::kFailed;
      if (rest == Rest::kStop) out.CopyPiece(line, n, in);
      break;
    }
    out.CopyPiece(line, n, in);
  }
  return CopyRest(in, out) ? Edit::kChanged : Edit::kFailed;
}

// Copies the profile from `in` to `out` with the change made on the way:
// a byte order mark stays first, the bytes from a Ctrl-Z on stay last.
// kUnchanged: the section or key to delete does not exist. `value` null
// with a key: the key is deleted.
Edit EditData(TextReader& in, TextWriter& out, const char* section, const char* key,
              const char* value) {
  if (in.StartsWithMark())
    out.WriteVerbatim(text::kByteOrderMark, text::kByteOrderMarkSize, 0);
  char line[kLineMax];
  const size_t n = FindSection(in, line, section, CopyTo{in, out});
  if (in.error()) return Edit::kFailed;
  if (n == 0) {
    if (key == nullptr || value == nullptr) return Edit::kUnchanged;
    // A last line without a line end must not run into the new header.
    out.EnsureLineStart();
    PutSection(section, out);
    PutKey(key, value, out);
    return Edit::kChanged;
  }
  if (key == nullptr) return DeleteSection(in, out, line, n);
  if (value == nullptr) return DeleteKey(in, out, line, n, key);
  return SetKey(in, out, line, n, key, value);
}

Edit EditProfile(TextReader& in, TextWriter& out, const char* section, const char* key,
                 const char* value) {
  const Edit edit = EditData(in, out, section, key, value);
  if (edit != Edit::kChanged) return edit;
  return CopyTail(in, out) ? Edit::kChanged : Edit::kFailed;
}

BOOL Result(Outcome outcome) { return outcome == Outcome::kDone ? 1 : 0; }

bool HoldsCtrlZ(const char* s) { return s != nullptr && std::strchr(s, format::kCtrlZ) != nullptr; }

// A profile that is no text: a NUL byte before the end of the data (a
// program, a UTF-16 file), or an executable file that starts with "#!" (a
// script). An update would wreck it. 0: text; else the errno, EILSEQ for
// no text. `*survey`: what the pass over the data found.
int NotText(Fs& fs, const os::Update& update, TextReader::Survey* survey) {
  const struct stat& st = update.profile();
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    char start[2];
    const ssize_t r = os::RetryEintr([&] { return fs.Pread(update.profile_fd(), start, 2, 0); });
    if (r < 0) return errno;
    if (r == 2 && start[0] == '#' && start[1] == '!') return EILSEQ;
  }
  TextReader in(fs, update.profile_fd(), static_cast<size_t>(st.st_size));
  if (!in.SurveyRaw(survey)) return in.error_code();
  return survey->nul ? EILSEQ : 0;
}

// Whether the section holds a line whose first piece is a key line for
// `key`, as DeleteKey judges them.
bool HoldsKeyLine(TextReader& in, char* line, size_t n, const char* key) {
  bool line_start = EndsLine(line, n, in);  // the header's later pieces start no line
  while ((n = in.ReadPiece(line)) != 0 && !format::StartsSection(line)) {
    if (line_start && format::CmpKey(line, key) != nullptr) return true;
    line_start = EndsLine(line, n, in);
  }
  return false;
}

// The judgement before anything is touched: whether the profile is text an
// update may rewrite, and whether the edit finds anything to do. A delete
// may find nothing (no such section or key); a set always has its line to
// write (whether it changes a byte shows while it is written). False with
// errno when there is nothing to do or the profile could not be read.
bool Changes(Fs& fs, const os::Update& update, const char* section, const char* key,
             const char* value, TextReader::Survey* survey) {
  if (const int err = NotText(fs, update, survey)) {
    errno = err;
    return false;
  }
  if (key != nullptr && value != nullptr) return true;
  TextReader in(fs, update.profile_fd(), static_cast<size_t>(update.profile().st_size));
  char line[kLineMax];
  const size_t n = FindSection(in, line, section, NoCopy());
  bool there = n != 0;
  if (there && key != nullptr) there = HoldsKeyLine(in, line, n, key);
  if (in.error()) {
    errno = in.error_code();
    return false;
  }
  if (!there) errno = ENOENT;  // no such section or key: nothing was touched
  return there;
}

}  // namespace

BOOL WriteString(Fs& fs, const char* section, const char* key, const char* value,
                 const char* file) {
  // A null section or file name; a name the search never finds (a profile made
  // under it could never be read or updated again); a Ctrl-Z, which would
  // end the profile's data there, every later line lost to readers and
  // dropped by the next update.
  if (section == nullptr || file == nullptr || !os::Searchable(file) || HoldsCtrlZ(section) ||
      HoldsCtrlZ(key) || HoldsCtrlZ(value)) {
    errno = EINVAL;
    return 0;
  }

  os::Update update(fs, file);
  for (;;) {
    const os::Update::Found found = update.Lock();
    if (found == os::Update::Found::kFailed) return 0;
    if (found == os::Update::Found::kLocked) break;
    if (key == nullptr || value == nullptr) {
      errno = ENOENT;  // no profile, so nothing to delete
      return 0;
    }
    text::StringWriter lines;
    PutSection(section, lines);
    PutKey(key, value, lines);
    const Outcome created = update.Create(lines.text().data(), lines.text().size());
    if (created != Outcome::kExists) return Result(created);
    // Someone else created it meanwhile: update theirs.
  }
  TextReader::Survey survey;
  if (!Changes(fs, update, section, key, value, &survey)) return 0;
  if (!update.Prepare()) return 0;
  {
    TextReader in(fs, update.profile_fd(), static_cast<size_t>(update.profile().st_size));
    in.Trust(survey);  // the profile stays locked
    TextWriter out(fs, update.new_fd(), update.profile_fd());
    switch (EditProfile(in, out, section, key, value)) {
      case Edit::kChanged:
        break;
      case Edit::kUnchanged:
        // The judgement found the section or key; only a writer that
        // ignores the lock can have taken it away since.
        errno = ENOENT;
        return 0;
      case Edit::kFailed:
        errno = in.error_code();
        return 0;
    }
    // A set to what the profile already holds: the file stays as it is
    // (its inode, its times), and the prepared one goes with `update`.
    if (out.Same(static_cast<uint64_t>(update.profile().st_size))) return 1;
    if (!out.Flush()) return 0;
  }
  return Result(update.Commit());
}

}  // namespace profiles
