// The profile library: matching, lookup, integer lookup and update.
// Contracts are in profiles.h; the system services come from platform/.

#define PROFILES_INTERNAL 1
#include "profiles/profiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace profiles {

using platform::FdGuard;
using platform::Fs;
using platform::kLineMax;
using platform::RetryEintr;
using platform::TextReader;
using platform::TextWriter;

namespace {

constexpr char kCtrlZ = 0x1a;

}  // namespace

int CmpApp(const char* Line, const char* lpAppName) {
  if (Line[0] != '[') return 0;
  for (const char* l = Line + 1;; ++l, ++lpAppName) {
    if (*lpAppName == '\0') return *l == ']' ? 1 : 0;
    if (*l == '\0' || platform::AsciiUpper(*l) != platform::AsciiUpper(*lpAppName)) return 0;
  }
}

const char* CmpKey(const char* Line, const char* lpKeyName) {
  for (;; ++Line, ++lpKeyName) {
    if (*lpKeyName == '\0') return *Line == '=' ? Line + 1 : nullptr;
    if (*Line == '\0' || platform::AsciiUpper(*Line) != platform::AsciiUpper(*lpKeyName)) return nullptr;
  }
}

namespace {

enum class Raw { kNo, kYes, kUnsure };

// CmpKey on the raw bytes of a whole line, where the answer is sure without
// dropping CRs first; on kYes `*value` is where the value starts.
Raw RawKeyMatch(const char* raw, const char* key, const char** value) {
  for (size_t i = 0;; ++i) {
    const char c = raw[i];
    if (c == '\r' || key[i] == '\r') return Raw::kUnsure;
    if (key[i] == '\0') {
      if (c != '=') return Raw::kNo;
      *value = raw + i + 1;
      return Raw::kYes;
    }
    if (c == '\0' || c == '\n' || platform::AsciiUpper(c) != platform::AsciiUpper(key[i])) return Raw::kNo;
  }
}

// GetKey's copy of a value from raw bytes, running to the line's newline
// `nl`, when CRs cannot change it: only one right before the newline.
// Returns the count, or -1 to read the piece.
int RawValue(const char* value, const char* nl, char* out, int16_t nSize) {
  size_t len = static_cast<size_t>(nl - value);
  if (len > 0 && nl[-1] == '\r') --len;
  // Only the bytes that can reach the buffer matter, and one more, which
  // tells a value that fits from a longer one.
  const size_t seen = std::min(len, static_cast<size_t>(nSize));
  const char* cr = static_cast<const char*>(std::memchr(value, '\r', seen));
  // A NUL ends the piece's string, so a CR after one cannot matter.
  const char* nul = static_cast<const char*>(
      std::memchr(value, '\0', cr != nullptr ? static_cast<size_t>(cr - value) : seen));
  size_t n = len;
  if (nul != nullptr) {
    n = static_cast<size_t>(nul - value);
  } else if (cr != nullptr) {
    return -1;
  }
  if (n >= static_cast<size_t>(nSize)) {
    std::memcpy(out, value, static_cast<size_t>(nSize - 1));
    out[nSize - 1] = '\0';
    return nSize;
  }
  std::memcpy(out, value, n);
  out[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

int16_t GetKey(TextReader& inf, char* Line, const char* lpKeyName,
               char* lpReturnedString, int16_t nSize) {
  for (;;) {
    // Whole lines of at most 255 raw bytes (one piece each, whatever CRs
    // they hold) are judged on the raw bytes where the answer is sure;
    // anything else is read piece by piece.
    const char* raw;
    const size_t avail = inf.Buffered(&raw);
    size_t used = 0;
    while (used < avail) {
      const char* line = raw + used;
      const size_t reach = std::min<size_t>(avail - used, kLineMax - 1);
      const char* nl = static_cast<const char*>(std::memchr(line, '\n', reach));
      if (nl == nullptr) break;
      if (line[0] == '[') return 0;
      const char* value = nullptr;
      const Raw match = RawKeyMatch(line, lpKeyName, &value);
      if (match == Raw::kNo) {
        used = static_cast<size_t>(nl - raw) + 1;
        continue;
      }
      if (match == Raw::kYes) {
        const int n = RawValue(value, nl, lpReturnedString, nSize);
        if (n >= 0) return static_cast<int16_t>(n);
      }
      break;
    }
    inf.Consume(used);
    if (inf.ReadPiece(Line) == 0) break;
    if (Line[0] == '[') return 0;
    const char* value = CmpKey(Line, lpKeyName);
    if (value == nullptr) continue;
    int16_t n = 0;
    while (n < nSize - 1 && value[n] != '\0' && value[n] != '\n') {
      lpReturnedString[n] = value[n];
      ++n;
    }
    lpReturnedString[n] = '\0';
    return (value[n] != '\0' && value[n] != '\n') ? nSize : n;
  }
  return 0;
}

namespace {

// Reads to the first piece that is the header of `app`, leaving it in
// `line`. Every line before it is handed to `copy` (raw spans and pieces
// alike) when one is given. Returns the header piece's length, or 0.
template <typename Copy>
size_t FindSection(TextReader& in, char* line, const char* app, Copy copy) {
  const char* skipped;
  size_t n_skipped;
  for (;;) {
    in.SkipToHeader(app, &skipped, &n_skipped);
    copy.Raw(skipped, n_skipped);
    const size_t n = in.ReadPiece(line);
    if (n == 0) return 0;
    if (CmpApp(line, app)) return n;
    copy.Piece(line, n);
  }
}

struct NoCopy {
  void Raw(const char*, size_t) {}
  void Piece(const char*, size_t) {}
};

struct CopyTo {
  TextWriter& out;
  void Raw(const char* data, size_t n) { out.WriteProfileBytes(data, n); }
  void Piece(const char* data, size_t n) { out.Write(data, n); }
};

// The bytes that end a key name on the raw bytes of a line, or make the
// piece reader decide it: '=', the line end, CR, NUL.
struct NameEnds {
  bool at[256] = {};
  constexpr NameEnds() : at() {
    for (unsigned char c : {'=', '\n', '\r', '\0'}) at[c] = true;
  }
  constexpr bool operator[](unsigned char c) const { return at[c]; }
};
constexpr NameEnds kNameEnd;

// memcpy for the few bytes of a key name, without the call: two copies
// that may overlap cover every length up to 16.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// The key list being built: one entry per line, the name before its '='
// (empty for a line without one), cut where the buffer runs out.
struct KeyList {
  char* out;
  int limit;
  int n = 0;
  bool full = false;  // a further line arrived after the list filled the buffer

  // Adds the entry of a line; false, and `full` set, when there is no room.
  bool Add(const char* name, size_t name_len) {
    if ((full = n >= limit)) return false;
    const size_t take = std::min<size_t>(name_len, static_cast<size_t>(limit - n));
    CopyShort(out + n, name, take);
    n += static_cast<int>(take);
    out[n++] = '\0';
    return true;
  }
};

// A line as the key list sees it: its length, 0 when the raw bytes do not
// decide its entry, and the length of its name (0 without '=').
struct ListLine {
  size_t len;
  size_t name;
};

// The entry of the line at `p` (`avail` bytes on), where the raw bytes
// decide it: a whole line of at most 255 bytes whose name is free of CRs
// and NULs, and which is either named or ends in LF or CR LF right after
// its text.
inline ListLine RawListLine(const char* p, size_t avail) {
  const size_t reach = std::min<size_t>(avail, kLineMax - 1);
  size_t i = 0;
  while (i < reach && !kNameEnd[static_cast<unsigned char>(p[i])]) ++i;
  if (i >= reach) return {0, 0};
  if (p[i] == '=') {
    const void* nl = std::memchr(p + i, '\n', reach - i);
    if (nl == nullptr) return {0, 0};
    return {static_cast<size_t>(static_cast<const char*>(nl) - p) + 1, i};
  }
  if (p[i] == '\n') return {i + 1, 0};
  if (i + 1 < reach && p[i] == '\r' && p[i + 1] == '\n') return {i + 2, 0};
  return {0, 0};
}

// Adds the lines at the start of `raw` that the raw bytes decide to `list`;
// returns the bytes they took.
using ListLinesFn = size_t (*)(const char* raw, size_t avail, KeyList* list);

size_t ListLinesScalar(const char* raw, size_t avail, KeyList* list) {
  KeyList l = *list;  // a local the compiler can keep in registers
  size_t used = 0;
  for (;;) {
    const ListLine line = RawListLine(raw + used, avail - used);
    if (line.len == 0 || !l.Add(raw + used, line.name)) break;
    used += line.len;
  }
  *list = l;
  return used;
}

#if defined(__x86_64__) || defined(__i386__)
// The same, judging a line from the 64 bytes at its start where they tell
// its name and its end, which they do for the usual short line.
__attribute__((target("avx2"))) size_t ListLinesAvx2(const char* raw, size_t avail,
                                                     KeyList* list) {
  const __m256i nl = _mm256_set1_epi8('\n'), eq = _mm256_set1_epi8('='),
                cr = _mm256_set1_epi8('\r'), nul = _mm256_setzero_si256();
  KeyList l = *list;  // a local the compiler can keep in registers
  size_t used = 0;
  for (;;) {
    const char* p = raw + used;
    ListLine line{0, 0};
    if (avail - used >= 64) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i nl_a = _mm256_cmpeq_epi8(a, nl);
      const unsigned ends = static_cast<unsigned>(_mm256_movemask_epi8(
          _mm256_or_si256(_mm256_or_si256(nl_a, _mm256_cmpeq_epi8(a, eq)),
                          _mm256_or_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(a, nul)))));
      if (ends != 0) {
        const size_t i = static_cast<size_t>(__builtin_ctz(ends));
        if (p[i] == '=') {
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
          // The line's first newline comes after its first name end.
          const uint32_t nl_lo = static_cast<uint32_t>(_mm256_movemask_epi8(nl_a));
          const uint32_t nl_hi =
              static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, nl)));
          const uint64_t nls = nl_lo | static_cast<uint64_t>(nl_hi) << 32;
          if (nls != 0) line = {static_cast<size_t>(__builtin_ctzll(nls)) + 1, i};
        } else if (p[i] == '\n') {
          line = {i + 1, 0};
        } else if (p[i] == '\r' && p[i + 1] == '\n') {
          line = {i + 2, 0};
        }
      }
    }
    if (line.len == 0) line = RawListLine(p, avail - used);
    if (line.len == 0 || !l.Add(p, line.name)) break;
    used += line.len;
  }
  *list = l;
  return used;
}
#endif

ListLinesFn PickListLines() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return ListLinesAvx2;
#endif
  return ListLinesScalar;
}

}  // namespace

int16_t GetAllKeys(TextReader& inf, char* Line, char* lpReturnedString,
                   int16_t nSize) {
  static const ListLinesFn list_lines = PickListLines();
  KeyList list{lpReturnedString, nSize - 2};
  for (;;) {
    // The common line is taken from the raw bytes; anything else is read
    // piece by piece.
    const char* raw;
    const size_t avail = inf.Buffered(&raw);
    inf.Consume(list_lines(raw, avail, &list));
    if (list.full) break;
    if (inf.ReadPiece(Line) == 0) break;
    // Readers stop at a line's first NUL, so strchr is the right reach.
    const char* eq = std::strchr(Line, '=');
    if (!list.Add(Line, eq != nullptr ? static_cast<size_t>(eq - Line) : 0)) break;
  }
  if (list.full) {
    lpReturnedString[nSize - 2] = '\0';
    lpReturnedString[nSize - 1] = '\0';
    return static_cast<int16_t>(list.limit);
  }
  lpReturnedString[list.n] = '\0';
  return static_cast<int16_t>(list.n);
}

int16_t GetString(Fs& fs, const char* lpApplicationName, const char* lpKeyName,
                  const char* lpDefault, char* lpReturnedString, int16_t nSize,
                  const char* lpFileName) {
  if (lpReturnedString == nullptr || nSize <= 0) return 0;
  if (nSize == 1) {
    lpReturnedString[0] = '\0';
    return 0;
  }
  int16_t nChars = 0;
  if (lpApplicationName != nullptr && lpFileName != nullptr) {
    const int fd = platform::SearchPath(fs, lpFileName, false).fd;
    if (fd >= 0) {
      FdGuard guard(fs, fd);
      // The reader refuses what is not a regular file; a small profile needs
      // no status call for that.
      TextReader inf(fs, fd, TextReader::kUnchecked);
      char Line[kLineMax];
      if (FindSection(inf, Line, lpApplicationName, NoCopy()) != 0) {
        nChars = lpKeyName != nullptr
                     ? GetKey(inf, Line, lpKeyName, lpReturnedString, nSize)
                     : GetAllKeys(inf, Line, lpReturnedString, nSize);
      }
    }
  }
  if (nChars == 0) {
    if (lpDefault != nullptr && lpKeyName != nullptr) {
      const size_t n = std::strlen(lpDefault);
      if (n >= static_cast<size_t>(nSize)) {
        std::memcpy(lpReturnedString, lpDefault, static_cast<size_t>(nSize - 1));
        lpReturnedString[nSize - 1] = '\0';
        nChars = nSize;
      } else {
        std::memcpy(lpReturnedString, lpDefault, n + 1);
        nChars = static_cast<int16_t>(n);
      }
    } else {
      lpReturnedString[0] = '\0';
      lpReturnedString[1] = '\0';
    }
  }
  return nChars;
}

WORD GetInt(Fs& fs, const char* lpApplicationName, const char* lpKeyName,
            int16_t nDefault, const char* lpFileName) {
  // Seven bytes: at most six value bytes reach the conversion.
  char txt[7];
  if (GetString(fs, lpApplicationName, lpKeyName, nullptr, txt, sizeof txt,
                lpFileName) == 0)
    return static_cast<WORD>(nDefault);
  const char* p = txt;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' ||
         *p == '\r')
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The digits come from txt, so there are at most six of them: the value
  // stays below 10^6 and cannot overflow 32 bits.
  static_assert(sizeof txt - 1 <= 9, "more digits could overflow int32_t");
  int32_t val = 0;
  for (; *p >= '0' && *p <= '9'; ++p) val = val * 10 + (*p - '0');
  if (negative) val = -val;
  if (val < 0 || val > 65535) return 0;
  return static_cast<WORD>(val);
}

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

enum class Edit { kChanged, kUnchanged, kFailed };

// Whether the piece just read finishes its line: it holds the newline, or
// the data ended right after it.
bool EndsLine(const char* line, size_t n, const TextReader& in) {
  return line[n - 1] == '\n' || in.eof();
}

// Reads and drops the pieces that complete a line whose piece `line` (`n`
// bytes) was taken already. False on a read error.
bool SkipRestOfLine(TextReader& in, char* line, size_t n) {
  while (!EndsLine(line, n, in)) {
    n = in.ReadPiece(line);
    if (n == 0) return !in.error();
  }
  return true;
}

bool CopyRest(TextReader& in, TextWriter& out) {
  const char* data;
  size_t n;
  while (in.NextRaw(&data, &n)) out.WriteProfileBytes(data, n);
  return !in.error();
}

// Copies the profile from `in` to `out` with the change made on the way.
// kUnchanged: the section to delete does not exist (the copy is whole).
Edit EditProfile(TextReader& in, TextWriter& out, const char* app,
                 const char* key, const char* value) {
  char line[kLineMax];
  size_t n = FindSection(in, line, app, CopyTo{out});
  const bool found = n != 0;
  if (in.error()) return Edit::kFailed;

  if (!found) {
    if (key == nullptr) return Edit::kUnchanged;
    // A last line without a line end must not run into the new header.
    out.EnsureLineStart();
    PutApp(app, out);
    PutKey(key, value, out);
    return Edit::kChanged;
  }

  if (key == nullptr) {
    // Delete. Lines are judged whole by their first piece, so a long comment
    // survives whole and no kept piece is joined to a dropped one.
    if (!SkipRestOfLine(in, line, n)) return Edit::kFailed;
    while ((n = in.ReadPiece(line)) != 0) {
      if (line[0] == '[') {
        out.EnsureLineStart();
        out.Write(line, n);
        break;
      }
      const bool keep = line[0] == ';';
      if (keep) out.EnsureLineStart();
      for (;;) {
        if (keep) out.Write(line, n);
        if (EndsLine(line, n, in)) break;
        if ((n = in.ReadPiece(line)) == 0) break;
      }
      if (in.error()) return Edit::kFailed;
    }
    if (in.error()) return Edit::kFailed;
    return CopyRest(in, out) ? Edit::kChanged : Edit::kFailed;
  }

  // Set. Pieces are matched as the readers match them, so what is written
  // here is what a lookup finds afterwards.
  out.Write(line, n);
  for (;;) {
    n = in.ReadPiece(line);
    if (n == 0) {
      if (in.error()) return Edit::kFailed;
      out.EnsureLineStart();
      PutKey(key, value, out);
      break;
    }
    if (line[0] == '[') {
      out.EnsureLineStart();
      PutKey(key, value, out);
      out.Write(line, n);
      break;
    }
    if (CmpKey(line, key) != nullptr) {
      // The new line takes the old piece's place, and the rest of a long old
      // line goes with it: its tail must not survive as a line of its own.
      PutKey(key, value, out);
      if (!SkipRestOfLine(in, line, n)) return Edit::kFailed;
      break;
    }
    out.Write(line, n);
  }
  return CopyRest(in, out) ? Edit::kChanged : Edit::kFailed;
}

// Removes a temporary file when the update that made it gives up.
class TempGuard {
 public:
  TempGuard(Fs& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) fs_.Unlink(path_.c_str());
  }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  Fs& fs_;
  std::string path_;
};

// Gives a finished temporary file the profile's owner, group and mode, and
// puts it on disk. The owner is best effort: only a privileged process may
// give a file away, and the content matters more than who owns it.
bool Finish(Fs& fs, int fd, const struct stat& profile) {
  if (fs.Fchown(fd, profile.st_uid, profile.st_gid) != 0)
    fs.Fchown(fd, static_cast<uid_t>(-1), profile.st_gid);
  // After the chown, which may clear set-id bits.
  if (fs.Fchmod(fd, profile.st_mode & 07777) != 0) return false;
  return RetryEintr([&] { return fs.Fsync(fd); }) == 0;
}

// Copies the file `from` byte for byte into the open descriptor `to`.
// Returns the number of bytes copied, or -1; `touched`, when given, tells
// whether any byte reached `to` before a failure.
off_t CopyFile(Fs& fs, const std::string& from, int to, bool* touched = nullptr) {
  int fd = RetryEintr([&] { return fs.Open(from.c_str(), O_RDONLY | O_CLOEXEC, 0); });
  if (fd < 0) return -1;
  FdGuard guard(fs, fd);
  std::unique_ptr<char[]> buf(new char[platform::kBlockSize]);
  off_t total = 0;
  for (;;) {
    ssize_t r = RetryEintr([&] { return fs.Read(fd, buf.get(), platform::kBlockSize); });
    if (r < 0) return -1;
    if (r == 0) return total;
    size_t written = 0;
    bool ok = platform::WriteAll(fs, to, buf.get(), static_cast<size_t>(r), &written);
    if (written > 0 && touched != nullptr) *touched = true;
    if (!ok) return -1;
    total += r;
  }
}

enum class Replace { kDone, kFailed, kDamaged };

// No atomic form is possible (the profile's directory is not writable, the
// profile is): write the new content over the profile itself. The caller
// keeps the temporary file until this has succeeded.
Replace ReplaceInPlace(Fs& fs, const std::string& tmp, const std::string& dest) {
  int fd = RetryEintr([&] {
    return fs.Open(dest.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  });
  if (fd < 0) return Replace::kFailed;
  FdGuard guard(fs, fd);
  bool touched = false;
  off_t size = CopyFile(fs, tmp, fd, &touched);
  if (size < 0) return touched ? Replace::kDamaged : Replace::kFailed;
  if (RetryEintr([&] { return fs.Ftruncate(fd, size); }) != 0) return Replace::kDamaged;
  if (RetryEintr([&] { return fs.Fsync(fd); }) != 0) return Replace::kDamaged;
  if (!guard.Close()) return Replace::kDamaged;
  fs.Unlink(tmp.c_str());
  return Replace::kDone;
}

// Puts the finished temporary file `tmp` in the place of the profile `dest`
// (its link target already resolved). On kDone `tmp` is gone.
Replace PutInPlace(Fs& fs, const std::string& tmp, const std::string& dest,
                   const struct stat& profile) {
  if (fs.Rename(tmp.c_str(), dest.c_str()) == 0) {
    platform::SyncDir(fs, platform::DirName(dest));
    return Replace::kDone;
  }
  if (errno == EACCES || errno == EPERM) return ReplaceInPlace(fs, tmp, dest);
  if (errno != EXDEV) return Replace::kFailed;

  // Another file system: stage the content beside the profile, where a
  // rename is atomic again.
  const std::string dir = platform::DirName(dest);
  std::string stage;
  int fd = platform::CreateExclusive(fs, dir, 0600, &stage);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return ReplaceInPlace(fs, tmp, dest);
    return Replace::kFailed;
  }
  TempGuard stage_guard(fs, stage);
  FdGuard guard(fs, fd);
  if (CopyFile(fs, tmp, fd) < 0 || !Finish(fs, fd, profile) || !guard.Close())
    return Replace::kFailed;
  if (fs.Rename(stage.c_str(), dest.c_str()) != 0) return Replace::kFailed;
  stage_guard.Release();
  platform::SyncDir(fs, dir);
  fs.Unlink(tmp.c_str());
  return Replace::kDone;
}

// The update proper, with the profile open as `fd` and locked.
BOOL UpdateLocked(Fs& fs, int fd, const struct stat& profile,
                  const std::string& fname, const char* app, const char* key,
                  const char* value) {
  std::string tmp;
  int tfd = platform::CreateExclusive(fs, std::string(), 0600, &tmp);
  if (tfd < 0) return 0;
  TempGuard tmp_guard(fs, tmp);
  FdGuard tmp_fd(fs, tfd);

  Edit edit;
  {
    TextReader in(fs, fd, static_cast<size_t>(profile.st_size));
    TextWriter out(fs, tfd);
    edit = EditProfile(in, out, app, key, value);
    if (edit == Edit::kFailed || !out.Flush()) return 0;
  }
  if (!Finish(fs, tfd, profile) || !tmp_fd.Close()) return 0;

  // A profile that is a symbolic link stays one: its target is replaced.
  std::string dest = fname;
  struct stat lst;
  if (fs.Lstat(fname.c_str(), &lst) != 0) return 0;
  if (S_ISLNK(lst.st_mode) && !fs.RealPath(fname.c_str(), &dest)) return 0;

  switch (PutInPlace(fs, tmp, dest, profile)) {
    case Replace::kDone:
      break;
    case Replace::kFailed:
      return 0;
    case Replace::kDamaged:
      // The profile was written half-way: the temporary file now holds the
      // only complete copy of the new content, so it stays.
      tmp_guard.Release();
      return 0;
  }
  tmp_guard.Release();
  return edit == Edit::kChanged ? 1 : 0;
}

enum class Create { kDone, kFailed, kExists };

// Creates the profile `fname` holding one section with one key. The content
// is written under a temporary name beside it and then linked into place,
// so the profile appears whole or not at all, and a profile that another
// process created meanwhile is never overwritten (kExists).
Create CreateProfile(Fs& fs, const std::string& fname, const char* app,
                     const char* key, const char* value) {
  const std::string dir = platform::DirName(fname);
  std::string tmp;
  // 0666 before the umask, as for any new file; it becomes the profile.
  int fd = platform::CreateExclusive(fs, dir, 0666, &tmp);
  if (fd < 0) return Create::kFailed;
  TempGuard tmp_guard(fs, tmp);
  {
    FdGuard guard(fs, fd);
    TextWriter out(fs, fd);
    PutApp(app, out);
    PutKey(key, value, out);
    if (!out.Flush() || RetryEintr([&] { return fs.Fsync(fd); }) != 0 ||
        !guard.Close())
      return Create::kFailed;
  }
  if (fs.Link(tmp.c_str(), fname.c_str()) == 0) {
    platform::SyncDir(fs, dir);
    return Create::kDone;
  }
  if (errno == EEXIST) return Create::kExists;
  if (errno != EPERM && errno != EOPNOTSUPP) return Create::kFailed;

  // A file system without hard links: create the profile itself
  // exclusively and hold its lock while writing, so that a concurrent update
  // waits for the content.
  fd = RetryEintr([&] {
    return fs.Open(fname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666);
  });
  if (fd < 0) return errno == EEXIST ? Create::kExists : Create::kFailed;
  FdGuard guard(fs, fd);
  bool ok = RetryEintr([&] { return fs.Flock(fd, LOCK_EX); }) == 0;
  TextWriter out(fs, fd);
  PutApp(app, out);
  PutKey(key, value, out);
  ok = ok && out.Flush() && RetryEintr([&] { return fs.Fsync(fd); }) == 0;
  if (!ok) {
    // Nothing else can hold this new file's content yet: take it back.
    fs.Unlink(fname.c_str());
    return Create::kFailed;
  }
  if (!guard.Close()) return Create::kFailed;
  platform::SyncDir(fs, dir);
  return Create::kDone;
}

// Bounds the retries when the profile is replaced or created under us.
constexpr int kMaxAttempts = 1000;

}  // namespace

BOOL WriteString(Fs& fs, const char* lpApplicationName, const char* lpKeyName,
                 const char* lpString, const char* lpFileName) {
  if (lpApplicationName == nullptr || lpFileName == nullptr) return 0;
  if (lpKeyName != nullptr && lpString == nullptr) return 0;
  // A profile made under a name the search never finds could never be read
  // or updated again.
  if (!platform::Searchable(lpFileName)) return 0;
  // A Ctrl-Z written into the profile would end its data there: every later
  // line would be lost to readers, and dropped by the next update.
  if (std::strchr(lpApplicationName, kCtrlZ) != nullptr ||
      (lpKeyName != nullptr && std::strchr(lpKeyName, kCtrlZ) != nullptr) ||
      (lpString != nullptr && std::strchr(lpString, kCtrlZ) != nullptr))
    return 0;

  bool created_by_other = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    platform::SearchResult found = platform::SearchPath(fs, lpFileName);
    if (!found.found) {
      // The name is taken but still not found (a dangling link): give up
      // instead of going round again.
      if (lpKeyName == nullptr || created_by_other) return 0;
      switch (CreateProfile(fs, lpFileName, lpApplicationName, lpKeyName, lpString)) {
        case Create::kDone:
          return 1;
        case Create::kFailed:
          return 0;
        case Create::kExists:
          created_by_other = true;
          continue;  // someone else created it: update theirs
      }
    }
    // It exists but cannot be opened: never create a second one, never
    // replace what we could not read.
    if (found.fd < 0) return 0;
    FdGuard guard(fs, found.fd);
    struct stat st;
    if (fs.Fstat(found.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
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
    return UpdateLocked(fs, found.fd, now, found.path, lpApplicationName,
                        lpKeyName, lpString);
  }
  return 0;
}

}  // namespace profiles

extern "C" {

int16_t GetPrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                                LPCSTR lpDefault, LPSTR lpReturnedString,
                                int16_t nSize, LPCSTR lpFileName) {
  profiles::platform::PosixFs fs;
  return profiles::GetString(fs, lpApplicationName, lpKeyName, lpDefault,
                             lpReturnedString, nSize, lpFileName);
}

WORD GetPrivateProfileInt(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                          int16_t nDefault, LPCSTR lpFileName) {
  profiles::platform::PosixFs fs;
  return profiles::GetInt(fs, lpApplicationName, lpKeyName, nDefault,
                          lpFileName);
}

BOOL WritePrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                               LPCSTR lpString, LPCSTR lpFileName) {
  profiles::platform::PosixFs fs;
  return profiles::WriteString(fs, lpApplicationName, lpKeyName, lpString,
                               lpFileName);
}

}  // extern "C"
