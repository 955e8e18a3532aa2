// SPDX-License-Identifier: MIT
// The update's edit: the copy of a profile with one change made on the way,
// and the call that runs it through the update pipeline of os/update.h
// (find, lock, verify; judge here; prepare; edit here; commit). Contracts
// are in include/profiles/profiles.h.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/search.h"
#include "os/update.h"
#include "profiles/internal.h"
#include "profiles/listing.h"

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
  if (in.StartsWithMark())
    out.WriteVerbatim(text::kByteOrderMark, text::kByteOrderMarkSize, 0);
  char line[kLineMax];
  const size_t n = FindSection(in, line, section, CopyTo{in, out});
  if (in.error()) return Edit::kFailed;
  if (n == 0) return AddSection(out, section, key, value);
  return EditSection(in, out, line, n, key, value);
}

// What the judgement's pass over the profile found for the op it judged
// first: the survey of the data, and where that op's edit begins: at its
// section's header piece, or, with no such section, at the data's end.
struct Judged {
  TextReader::Survey survey;
  bool found = false;
  uint64_t resume = 0;
  bool resume_line_start = true;  // that offset begins a line
};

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

// The whole edit. `judged`: what the judgement found of this profile, which
// stays locked.
Edit EditProfile(TextReader& in, TextWriter& out, const WriteOp& op, const Judged* judged) {
  const Edit edit = judged != nullptr && Resumable(*judged)
                        ? EditFrom(in, out, op, *judged)
                        : EditData(in, out, op.section, op.key, op.value);
  if (edit != Edit::kChanged) return edit;
  return CopyTail(in, out) ? Edit::kChanged : Edit::kFailed;
}

BOOL Result(Outcome outcome) { return outcome == Outcome::kDone ? 1 : 0; }

bool HoldsCtrlZ(const char* s) { return s != nullptr && std::strchr(s, format::kCtrlZ) != nullptr; }

// An executable file that starts with "#!" (a script): no profile an
// update may rewrite. 0: it is not one; else the errno, EILSEQ for a
// script.
int Script(Fs& fs, const os::Update& update) {
  if ((update.profile().st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return 0;
  char start[2];
  const ssize_t r = os::RetryEintr([&] { return fs.Pread(update.profile_fd(), start, 2, 0); });
  if (r < 0) return errno;
  return format::StartsScript(start, static_cast<size_t>(r)) ? EILSEQ : 0;
}

// Whether the section holds a piece that lookups read as a key line for
// `key`, as DeleteKey judges them.
bool HoldsKeyLine(TextReader& in, char* line, const char* key) {
  while (in.ReadPiece(line) != 0 && !format::StartsSection(line)) {
    if (format::CmpKey(line, key) != nullptr) return true;
  }
  return false;
}

// Whether the op finds anything to do in the profile as locked: a set
// always has its line to write (whether it changes a byte shows while it
// is written), unless it may change only a key a lookup finds; a delete
// needs its section, or key line. False with errno, ENOENT for nothing to
// do, or the read's error.
bool Finds(Fs& fs, const os::Update& update, const WriteOp& op, bool only_existing) {
  const bool set = op.key != nullptr && op.value != nullptr;
  if (set && !only_existing) return true;
  TextReader in(fs, update.profile_fd(), static_cast<size_t>(update.profile().st_size));
  bool there;
  if (set) {
    there = HasEntry(in, op.section, op.key) == 1;
  } else {
    char line[kLineMax];
    const size_t n = FindSection(in, line, op.section, NoCopy());
    there = n != 0;
    if (there && op.key != nullptr) there = HoldsKeyLine(in, line, op.key);
  }
  if (in.error()) {
    errno = in.error_code();
    return false;
  }
  if (!there) errno = ENOENT;  // no such section or key: nothing was touched
  return there;
}

// Finds for the first op, in the pass that also surveys the data, which
// reads every byte of it once; `*judged` tells what it found. False with
// errno: EILSEQ for a NUL byte in the data (a program, a UTF-16 file: no
// text an update may rewrite), ENOENT for nothing to do, or the read's
// error.
bool JudgeFirst(Fs& fs, const os::Update& update, const WriteOp& op, bool only_existing,
                Judged* judged) {
  TextReader in(fs, update.profile_fd(), static_cast<size_t>(update.profile().st_size));
  in.StartSurvey();
  char line[kLineMax];
  const size_t n = FindSection(in, line, op.section, NoCopy());
  judged->found = n != 0;
  if (judged->found) {
    judged->resume = in.piece_offset();
    judged->resume_line_start = in.piece_starts_line();
  }
  const bool set = op.key != nullptr && op.value != nullptr;
  bool there = judged->found;
  if (set && !only_existing)
    there = true;
  else if (there && op.key != nullptr)
    there = set ? HasKey(in, line, op.key) == 1 : HoldsKeyLine(in, line, op.key);
  if (!in.EndSurvey(&judged->survey)) {
    errno = in.error_code();
    return false;
  }
  if (!judged->found) {
    const TextReader::Survey& s = judged->survey;
    judged->resume = s.data_end;
    judged->resume_line_start = s.ends_line || s.data_end == s.data_start;
  }
  if (!there) errno = ENOENT;
  return there;
}

// The judgement before anything is touched: whether the profile is text an
// update may rewrite, and whether the ops find anything to do. A delete
// that finds nothing in the profile as it is changes nothing, so the first
// op with something to do finds it there: judging each op on the profile
// as locked decides it for the whole sequence.
bool Changes(Fs& fs, const os::Update& update, const WriteOp* ops, size_t n,
             const WriteOptions& options, Judged* judged) {
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 ? JudgeFirst(fs, update, ops[0], options.only_existing, judged)
               : Finds(fs, update, ops[i], options.only_existing)) {
      any = true;
    } else if (errno != ENOENT || options.only_existing) {
      return false;
    }
  }
  if (!any) errno = ENOENT;
  return any;
}

// One op's pass from the `size` bytes of `in_fd` to `out_fd`. kChanged:
// the new content is written and flushed, unless `*same` (byte for byte the
// old); kUnchanged: nothing to do, and what reached `out_fd` is no content.
// `judged` (of `in_fd`, which stays locked; `in_fs` and `out_fs` then the
// same): the bytes that stay are copied from `in_fd` to `out_fd` inside the
// kernel, and what the judgement read and found in its written form is
// not read again.
Edit Pass(Fs& in_fs, int in_fd, uint64_t size, Fs& out_fs, int out_fd, const WriteOp& op,
          bool* same, const Judged* judged = nullptr) {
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

// A set, judged while it is written: one pass reads the profile, refuses
// it at a NUL byte in its data, and writes the new content to the unnamed
// new file as it goes, each byte read once and written from where it was
// read. True when the content is flushed, or `*same`, byte for byte the
// old; false with errno: EILSEQ for a NUL byte, or a read's or a write's
// error.
bool Stream(Fs& fs, const os::Update& update, const WriteOp& op, bool* same) {
  const uint64_t size = static_cast<uint64_t>(update.profile().st_size);
  TextReader in(fs, update.profile_fd(), static_cast<size_t>(size));
  in.StartSurvey();
  TextWriter out(fs, update.new_fd());
  in.AlignReads(0);
  TextReader::Survey survey;
  if (EditProfile(in, out, op, nullptr) != Edit::kChanged || !in.EndSurvey(&survey)) {
    // Only the reader fails a set's edit.
    errno = in.error_code();
    return false;
  }
  *same = out.Same(size);
  return *same || out.Flush();
}

// A small profile's passes chain through memory: an upper bound of any
// intermediate's size (every LF may become CR LF, every set may add its
// lines) at most this.
constexpr uint64_t kMemoryChain = uint64_t{1} << 20;

// Content held in memory behind the seam, for the passes of a small
// profile: descriptors 0 and 1 are two growing buffers, read by pread and
// written by write (appended); every other call fails.
class MemoryFs final : public Fs {
 public:
  MemoryFs() = default;
  ~MemoryFs() {
    std::free(buf_[0].data);
    std::free(buf_[1].data);
  }
  MemoryFs(const MemoryFs&) = delete;
  MemoryFs& operator=(const MemoryFs&) = delete;
  void Clear(int fd) { buf_[fd].size = 0; }
  const char* data(int fd) const { return buf_[fd].data; }
  size_t size(int fd) const { return buf_[fd].size; }

  ssize_t Pread(int fd, void* out, size_t n, off_t at) override {
    if (!Valid(fd)) return -1;
    const Buffer& b = buf_[fd];
    const size_t from = static_cast<size_t>(at) < b.size ? static_cast<size_t>(at) : b.size;
    const size_t k = n < b.size - from ? n : b.size - from;
    if (k > 0) std::memcpy(out, b.data + from, k);
    return static_cast<ssize_t>(k);
  }
  ssize_t Write(int fd, const void* data, size_t n) override {
    if (!Valid(fd)) return -1;
    Buffer& b = buf_[fd];
    if (b.size + n > b.cap) {
      size_t cap = b.cap == 0 ? 8192 : b.cap;
      while (cap < b.size + n) cap *= 2;
      char* grown = static_cast<char*>(std::realloc(b.data, cap));
      if (grown == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      b.data = grown;
      b.cap = cap;
    }
    std::memcpy(b.data + b.size, data, n);
    b.size += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t Writev(int fd, const struct iovec* iov, int n) override {
    ssize_t total = 0;
    for (int i = 0; i < n; ++i) {
      if (Write(fd, iov[i].iov_base, iov[i].iov_len) < 0) return -1;
      total += static_cast<ssize_t>(iov[i].iov_len);
    }
    return total;
  }
  int Fstat(int fd, struct stat* st) override {
    if (!Valid(fd)) return -1;
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0600;
    st->st_size = static_cast<off_t>(buf_[fd].size);
    return 0;
  }
  ssize_t Read(int, void*, size_t) override { return Fail(); }
  ssize_t CopyRange(int, off_t*, int, size_t) override { return Fail(); }
  int Open(const char*, int, mode_t) override { return Fail(); }
  int Fsync(int) override { return Fail(); }
  int Fdatasync(int) override { return Fail(); }
  int Syncfs(int) override { return Fail(); }
  int Close(int) override { return Fail(); }
  int Fstatfs(int, struct statfs*) override { return Fail(); }
  int Stat(const char*, struct stat*) override { return Fail(); }
  int Lstat(const char*, struct stat*) override { return Fail(); }
  int Flock(int, int) override { return Fail(); }
  int Fchmod(int, mode_t) override { return Fail(); }
  int Fchown(int, uid_t, gid_t) override { return Fail(); }
  int Ftruncate(int, off_t) override { return Fail(); }
  int Fallocate(int, int, off_t, off_t) override { return Fail(); }
  int FcntlLock(int, int, struct flock*) override { return Fail(); }
  int Rename(const char*, const char*) override { return Fail(); }
  int Rename2(const char*, const char*, unsigned) override { return Fail(); }
  int Link(const char*, const char*, int) override { return Fail(); }
  int Unlink(const char*) override { return Fail(); }
  int OpenAt(int, const char*, int, mode_t) override { return Fail(); }
  int FstatAt(int, const char*, struct stat*, int) override { return Fail(); }
  int LinkAt(int, const char*, int, const char*, int) override { return Fail(); }
  int RenameAt(int, const char*, int, const char*, unsigned) override { return Fail(); }
  int UnlinkAt(int, const char*, int) override { return Fail(); }
  ssize_t Flistxattr(int, char*, size_t) override { return Fail(); }
  ssize_t Fgetxattr(int, const char*, void*, size_t) override { return Fail(); }
  int Fsetxattr(int, const char*, const void*, size_t, int) override { return Fail(); }
  int Fremovexattr(int, const char*) override { return Fail(); }
  int Access(const char*, int) override { return Fail(); }
  bool RealPath(const char*, char*) override { return Fail() == 0; }
  const char* EnvironmentVariable(const char*) override { return nullptr; }
  bool RandomBytes(void*, size_t) override { return Fail() == 0; }

 private:
  struct Buffer {
    char* data = nullptr;
    size_t size = 0, cap = 0;
  };
  static bool Valid(int fd) {
    if (fd == 0 || fd == 1) return true;
    errno = EBADF;
    return false;
  }
  static int Fail() {
    errno = ENOSYS;
    return -1;
  }
  Buffer buf_[2];
};

// The content between passes: the profile itself until a pass changes it,
// then one of two intermediates, in memory (MemoryFs) or in unnamed files
// beside the profile; each pass writes the one not being read.
class Chain {
 public:
  // `update` null: the profile is created, and its content starts empty
  // (in memory: it holds only what the ops write).
  Chain(Fs& fs, os::Update* update, bool in_memory)
      : fs_(fs), update_(update), in_memory_(in_memory) {}
  ~Chain() {
    for (int& fd : fds_)
      if (fd >= 0) fs_.Close(fd);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Runs every op in order. False with errno on a failure; `*changed`
  // tells whether the content now differs from the start's.
  bool Run(const WriteOp* ops, size_t n, bool* changed) {
    *changed = false;
    for (size_t i = 0; i < n; ++i) {
      const int next = current_ == 0 ? 1 : 0;
      Fs& out_fs = in_memory_ ? static_cast<Fs&>(memory_) : fs_;
      int out_fd = next;
      if (in_memory_) {
        memory_.Clear(next);
      } else {
        if (fds_[next] >= 0) fs_.Close(fds_[next]);
        fds_[next] = update_->OpenScratch();
        if (fds_[next] < 0) return false;
        out_fd = fds_[next];
      }
      bool same = false;
      const Edit edit = current_ < 0
                            ? Pass(fs_, update_->profile_fd(),
                                   static_cast<uint64_t>(update_->profile().st_size), out_fs,
                                   out_fd, ops[i], &same)
                            : Pass(in_fs(), in_fd(), size_, out_fs, out_fd, ops[i], &same);
      if (edit == Edit::kFailed) return false;
      if (edit == Edit::kUnchanged || same) continue;  // the content stays where it is
      struct stat st;
      if (out_fs.Fstat(out_fd, &st) != 0) return false;
      current_ = next;
      size_ = static_cast<uint64_t>(st.st_size);
      *changed = true;
    }
    return true;
  }

  // A profile to create starts as nothing (in memory).
  void StartEmpty() {
    memory_.Clear(0);
    current_ = 0;
    size_ = 0;
  }

  // The content now, when in memory.
  const char* data() const { return memory_.data(current_); }
  size_t size() const { return static_cast<size_t>(size_); }

  // Copies the content now to `fd` (the update's new file). False with
  // errno.
  bool CopyTo(int fd) {
    if (in_memory_) return os::WriteAll(fs_, fd, memory_.data(current_), size());
    char* buf = static_cast<char*>(std::malloc(os::kBlockSize));
    if (buf == nullptr) {
      errno = ENOMEM;
      return false;
    }
    bool ok = true;
    for (uint64_t at = 0; ok && at < size_;) {
      const ssize_t r = os::RetryEintr(
          [&] { return fs_.Pread(fds_[current_], buf, os::kBlockSize, static_cast<off_t>(at)); });
      if (r <= 0) {
        if (r == 0) errno = EIO;  // it shrank under us: nobody else has it
        ok = false;
        break;
      }
      ok = os::WriteAll(fs_, fd, buf, static_cast<size_t>(r));
      at += static_cast<uint64_t>(r);
    }
    const os::ErrnoKeeper keep;
    std::free(buf);
    return ok;
  }

 private:
  Fs& in_fs() { return in_memory_ ? static_cast<Fs&>(memory_) : fs_; }
  int in_fd() const { return in_memory_ ? current_ : fds_[current_]; }

  Fs& fs_;
  os::Update* update_;
  bool in_memory_;
  MemoryFs memory_;
  int fds_[2] = {-1, -1};
  int current_ = -1;  // which intermediate holds the content; -1: the profile
  uint64_t size_ = 0;
};

// Whether the ops' intermediates surely stay within kMemoryChain for a
// profile of `size` bytes.
bool FitsMemory(uint64_t size, const WriteOp* ops, size_t n) {
  uint64_t bound = 2 * size + text::kByteOrderMarkSize;
  for (size_t i = 0; i < n; ++i) {
    // A header and a key line, each with CR LF, and the line end before.
    bound += std::strlen(ops[i].section) + 12;
    if (ops[i].key != nullptr) bound += std::strlen(ops[i].key);
    if (ops[i].value != nullptr) bound += std::strlen(ops[i].value);
    if (bound > kMemoryChain) return false;
  }
  return bound <= kMemoryChain;
}

bool Refused(const WriteOp& op) {
  return op.section == nullptr || HoldsCtrlZ(op.section) || HoldsCtrlZ(op.key) ||
         HoldsCtrlZ(op.value);
}

}  // namespace

BOOL WriteStrings(Fs& fs, const WriteOp* ops, size_t n_ops, const char* file,
                  const WriteOptions& options) {
  // A null section or file name; a name the search never finds (a profile made
  // under it could never be read or updated again); a Ctrl-Z, which would
  // end the profile's data there, every later line lost to readers and
  // dropped by the next update.
  bool refused = file == nullptr || !os::Searchable(file) || n_ops == 0;
  for (size_t i = 0; i < n_ops && !refused; ++i) refused = Refused(ops[i]);
  if (refused) {
    errno = EINVAL;
    return 0;
  }

  os::Update update(fs, file, options.lock_wait_ms);
  if (options.exact_mode) update.CreateWithMode(options.create_mode);
  for (;;) {
    const os::Update::Found found = update.Lock();
    if (found == os::Update::Found::kFailed) return 0;
    if (found == os::Update::Found::kLocked) break;
    if (options.only_existing) {
      errno = ENOENT;  // no profile, so no key to set
      return 0;
    }
    // No profile: the ops make its content from nothing, and deletes find
    // nothing to delete.
    Chain chain(fs, nullptr, true);
    chain.StartEmpty();
    bool changed;
    if (!chain.Run(ops, n_ops, &changed)) return 0;
    if (!changed) {
      errno = ENOENT;
      return 0;
    }
    const Outcome created = update.Create(chain.data(), chain.size());
    if (created != Outcome::kExists) return Result(created);
    // Someone else created it meanwhile: update theirs.
  }
  if (const int err = Script(fs, update)) {
    errno = err;
    return 0;
  }
  // A set needs no judgement before it is written but the one its pass
  // makes, when the new file is one nobody can see: if the pass refuses
  // the profile, that file goes, and nothing was touched.
  const bool set = ops[0].key != nullptr && ops[0].value != nullptr;
  if (n_ops == 1 && set && !options.only_existing) {
    const int before = errno;
    if (update.PrepareUnnamed()) {
      bool same = false;
      if (!Stream(fs, update, ops[0], &same)) return 0;
      // A set to what the profile already holds: the file stays as it is
      // (its inode, its times), and the prepared one goes with `update`.
      return same ? 1 : Result(update.Commit());
    }
    // Judged first, and then prepared as the profile and its directory
    // allow.
    errno = before;
  }
  Judged judged;
  if (!Changes(fs, update, ops, n_ops, options, &judged)) return 0;
  if (!update.Prepare()) return 0;
  const uint64_t size = static_cast<uint64_t>(update.profile().st_size);
  if (n_ops == 1) {
    // One op goes straight into the new file.
    bool same = false;
    switch (Pass(fs, update.profile_fd(), size, fs, update.new_fd(), ops[0], &same, &judged)) {
      case Edit::kChanged:
        break;
      case Edit::kUnchanged:
        // The judgement found the section or key; only a writer that
        // ignores the lock can have taken it away since.
        errno = ENOENT;
        return 0;
      case Edit::kFailed:
        return 0;
    }
    // A set to what the profile already holds: the file stays as it is
    // (its inode, its times), and the prepared one goes with `update`.
    if (same) return 1;
  } else {
    Chain chain(fs, &update, FitsMemory(size, ops, n_ops));
    bool changed;
    if (!chain.Run(ops, n_ops, &changed)) return 0;
    if (!changed) return 1;
    if (!chain.CopyTo(update.new_fd())) return 0;
  }
  return Result(update.Commit());
}

BOOL WriteString(Fs& fs, const char* section, const char* key, const char* value,
                 const char* file) {
  const WriteOp op{section, key, value};
  return WriteStrings(fs, &op, 1, file, WriteOptions());
}

}  // namespace profiles
