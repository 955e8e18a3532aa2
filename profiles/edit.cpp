// The update's edit: the copy of a profile with one change made on the way,
// and the call that runs it through the update pipeline of os/update.h
// (find, lock, verify; judge here; prepare; edit here; commit). Contracts
// are in include/profiles/profiles.h.

#include <cerrno>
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
  out.Write(line, n);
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
      // key line stays.
      PutKey(key, value, out);
      const Rest rest = PassRestOfLine(in, line, &n, nullptr, format::SeenByLookups);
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
Edit EditProfile(TextReader& in, TextWriter& out, const char* section,
                 const char* key, const char* value) {
  char line[kLineMax];
  const size_t n = FindSection(in, line, section, CopyTo{out});
  if (in.error()) return Edit::kFailed;
  if (n == 0) {
    if (key == nullptr) return Edit::kUnchanged;
    // A last line without a line end must not run into the new header.
    out.EnsureLineStart();
    PutSection(section, out);
    PutKey(key, value, out);
    return Edit::kChanged;
  }
  return key == nullptr ? DeleteSection(in, out, line, n) : SetKey(in, out, line, n, key, value);
}

BOOL Result(Outcome outcome) { return outcome == Outcome::kDone ? 1 : 0; }

bool HoldsCtrlZ(const char* s) { return s != nullptr && std::strchr(s, format::kCtrlZ) != nullptr; }

// The judgement before anything is touched: whether the edit would change
// the profile. Only a delete can find nothing to do (no such section); a
// set always writes its line. False with errno when there is no change or
// the profile could not be read.
bool Changes(Fs& fs, const os::Update& update, const char* section, const char* key) {
  if (key != nullptr) return true;
  TextReader in(fs, update.profile_fd(), static_cast<size_t>(update.profile().st_size));
  char line[kLineMax];
  const bool there = FindSection(in, line, section, NoCopy()) != 0;
  if (in.error()) {
    errno = in.error_code();
    return false;
  }
  if (!there) errno = ENOENT;  // no such section: nothing was touched
  return there;
}

}  // namespace

BOOL WriteString(Fs& fs, const char* section, const char* key, const char* value,
                 const char* file) {
  // A null name or value; a name the search never finds (a profile made
  // under it could never be read or updated again); a Ctrl-Z, which would
  // end the profile's data there, every later line lost to readers and
  // dropped by the next update.
  if (section == nullptr || file == nullptr || (key != nullptr && value == nullptr) ||
      !os::Searchable(file) || HoldsCtrlZ(section) || HoldsCtrlZ(key) || HoldsCtrlZ(value)) {
    errno = EINVAL;
    return 0;
  }

  os::Update update(fs, file);
  for (;;) {
    const os::Update::Found found = update.Lock();
    if (found == os::Update::Found::kFailed) return 0;
    if (found == os::Update::Found::kLocked) break;
    if (key == nullptr) {
      errno = ENOENT;  // no profile, so no section to delete
      return 0;
    }
    text::StringWriter lines;
    PutSection(section, lines);
    PutKey(key, value, lines);
    const Outcome created = update.Create(lines.text().data(), lines.text().size());
    if (created != Outcome::kExists) return Result(created);
    // Someone else created it meanwhile: update theirs.
  }
  if (!Changes(fs, update, section, key)) return 0;
  if (!update.Prepare()) return 0;
  {
    TextReader in(fs, update.profile_fd(), static_cast<size_t>(update.profile().st_size));
    TextWriter out(fs, update.new_fd());
    switch (EditProfile(in, out, section, key, value)) {
      case Edit::kChanged:
        break;
      case Edit::kUnchanged:
        // The judgement found the section; only a writer that ignores the
        // lock can have taken it away since.
        errno = ENOENT;
        return 0;
      case Edit::kFailed:
        errno = in.error_code();
        return 0;
    }
    if (!out.Flush()) return 0;
  }
  return Result(update.Commit());
}

}  // namespace profiles
