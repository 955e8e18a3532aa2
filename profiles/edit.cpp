// SPDX-License-Identifier: MIT
// The text edit of edit.h: a profile copied with one change made on the
// way. Contracts are in include/profiles/profiles.h.

#include "profiles/edit.h"

#include <cerrno>
#include <cstring>

#include "profiles/judge.h"

namespace profiles {

using format::kLineMax;
using format::PutKey;
using format::PutSection;
using os::Fs;
using text::TextReader;
using text::TextWriter;

namespace {

struct CopyTo {
  TextReader& in;
  TextWriter& out;
  void Raw(const char* data, size_t n) {
    out.WriteProfileBytes(data, n, in.Offset(data), in.block_paired());
  }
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
  in.AlignReads(out.written());
  const char* data;
  size_t n;
  while (in.NextRaw(&data, &n)) {
    out.WriteProfileBytes(data, n, in.Offset(data), in.block_paired());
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
// just read: each piece that lookups read as one goes, with the rest of its
// line up to the first piece that lookups see, which then is judged as a
// line of its own. A key piece in the middle of a long line is found by
// lookups as any other, so it goes too; the line's earlier pieces stay, and
// since they fill whole pieces, what follows them starts a piece of its own
// without a line end between (one would read as a blank line: an empty
// entry in a key list). Every other piece stays as it is; the section ends
// at the first piece that begins with '['.
Edit DeleteKey(TextReader& in, TextWriter& out, char* line, size_t n, const char* key) {
  out.CopyPiece(line, n, in);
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
    if (format::CmpKey(line, key) != nullptr) {
      deleted = true;
      const Rest rest = PassRestOfLine(in, line, &n, nullptr, format::SeenByLookups);
      if (rest == Rest::kFailed) return Edit::kFailed;
      if (rest == Rest::kStop) continue;  // that piece starts a line now
    } else {
      out.CopyPiece(line, n, in);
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

// The change where the data holds no header of the section: a set adds
// the section with its key after the data; a delete has nothing to do.
Edit AddSection(TextWriter& out, const char* section, const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return Edit::kUnchanged;
  // A last line without a line end must not run into the new header.
  out.EnsureLineStart();
  PutSection(section, out);
  PutKey(key, value, out);
  return Edit::kChanged;
}

// The change in the section whose header piece was just read, and the
// data after it.
Edit EditSection(TextReader& in, TextWriter& out, char* line, size_t n, const char* key,
                 const char* value) {
  if (key == nullptr) return DeleteSection(in, out, line, n);
  if (value == nullptr) return DeleteKey(in, out, line, n, key);
  return SetKey(in, out, line, n, key, value);
}

// Copies the profile from `in` to `out` with the change made on the way:
// a byte order mark stays first, the bytes from a Ctrl-Z on stay last.
// kUnchanged: the section or key to delete does not exist. `value` null
// with a key: the key is deleted.
Edit EditData(TextReader& in, TextWriter& out, const char* section, const char* key,
              const char* value) {
  if (in.StartsWithMark()) out.WriteVerbatim(text::kByteOrderMark, text::kByteOrderMarkSize, 0);
  char line[kLineMax];
  const size_t n = FindSection(in, line, section, CopyTo{in, out});
  if (in.error()) return Edit::kFailed;
  if (n == 0) return AddSection(out, section, key, value);
  return EditSection(in, out, line, n, key, value);
}

// Whether the edit may begin at the judged offset: all before it already is
// what the edit would write there (a byte order mark exactly its three
// bytes, then the written form), so it goes out as it is, unread.
bool Resumable(const Judged& judged) {
  const TextReader::Survey& s = judged.survey;
  return (s.data_start == 0 || s.data_start == text::kByteOrderMarkSize) &&
         s.written_to >= judged.resume;
}

// EditData from the judged offset on, the bytes before it copied without
// being read. The profile, still locked, holds there what it held for the
// judgement; only a writer that ignores the lock can make it differ (EBUSY).
Edit EditFrom(TextReader& in, TextWriter& out, const WriteOp& op, const Judged& judged) {
  out.WriteSourceSpan(0, judged.resume, judged.resume_line_start);
  in.Seek(judged.resume);
  char line[kLineMax];
  const size_t n = in.ReadPiece(line);
  if (in.error()) return Edit::kFailed;
  if (judged.found ? n == 0 || !format::CmpApp(line, op.section) : n != 0) {
    errno = EBUSY;
    return Edit::kFailed;
  }
  if (!judged.found) return AddSection(out, op.section, op.key, op.value);
  return EditSection(in, out, line, n, op.key, op.value);
}

}  // namespace

Edit EditProfile(TextReader& in, TextWriter& out, const WriteOp& op, const Judged* judged) {
  const Edit edit = judged != nullptr && Resumable(*judged)
                        ? EditFrom(in, out, op, *judged)
                        : EditData(in, out, op.section, op.key, op.value);
  if (edit != Edit::kChanged) return edit;
  return CopyTail(in, out) ? Edit::kChanged : Edit::kFailed;
}

Edit Pass(Fs& in_fs, int in_fd, uint64_t size, Fs& out_fs, int out_fd, const WriteOp& op,
          bool* same, const Judged* judged) {
  TextReader in(in_fs, in_fd, static_cast<size_t>(size));
  if (judged != nullptr) in.Trust(judged->survey);
  TextWriter out(out_fs, out_fd, judged != nullptr ? in_fd : -1);
  const Edit edit = EditProfile(in, out, op, judged);
  if (edit == Edit::kFailed) {
    if (in.error()) errno = in.error_code();
    return edit;
  }
  if (edit == Edit::kUnchanged) return edit;
  *same = out.Same(size);
  if (!*same && !out.Flush()) return Edit::kFailed;
  return Edit::kChanged;
}

}  // namespace profiles
