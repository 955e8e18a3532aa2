// The runtime services the profile library needs, behind one narrow seam.
//
// `Fs` is the seam: every system call the library makes goes through it, so
// tests and fuzzers can hand in a file system that fails on demand. On top of
// it sit the pieces the library is built from: a text input stream with the
// DOS conversion (CR dropped, Ctrl-Z ends the data) that reads line pieces of
// at most 255 bytes, a text output stream that writes CR LF line ends, the
// search for a profile along PATH, exclusive temporary files, and durable
// replacement helpers.
//
// Nothing here keeps mutable state outside the objects a call creates.

#ifndef PROFILES_PLATFORM_PLATFORM_H_
#define PROFILES_PLATFORM_PLATFORM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace profiles {
namespace platform {

// System calls, POSIX style: a failure returns -1 (or null) and sets errno.
class Fs {
 public:
  virtual ~Fs() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t Pread(int fd, void* buf, size_t n, off_t offset) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Stat(const char* path, struct stat* st) = 0;
  virtual int Lstat(const char* path, struct stat* st) = 0;
  virtual int Flock(int fd, int op) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual int Ftruncate(int fd, off_t length) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Link(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  // Whether the effective user may access `path` in `mode` (W_OK, ...).
  virtual int Access(const char* path, int mode) = 0;
  // The canonical absolute path of `path`, links resolved; false on failure.
  virtual bool RealPath(const char* path, std::string* out) = 0;
  // The value of an environment variable, or null when it is unset.
  virtual const char* GetEnv(const char* name) = 0;
  // Fills `buf` with unpredictable bytes; false on failure.
  virtual bool Random(void* buf, size_t n) = 0;
};

// The real file system. Stateless: a call may make one on its stack.
class PosixFs final : public Fs {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buf, size_t n) override;
  ssize_t Pread(int fd, void* buf, size_t n, off_t offset) override;
  ssize_t Write(int fd, const void* buf, size_t n) override;
  int Fsync(int fd) override;
  int Close(int fd) override;
  int Fstat(int fd, struct stat* st) override;
  int Stat(const char* path, struct stat* st) override;
  int Lstat(const char* path, struct stat* st) override;
  int Flock(int fd, int op) override;
  int Fchmod(int fd, mode_t mode) override;
  int Fchown(int fd, uid_t uid, gid_t gid) override;
  int Ftruncate(int fd, off_t length) override;
  int Rename(const char* from, const char* to) override;
  int Link(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Access(const char* path, int mode) override;
  bool RealPath(const char* path, std::string* out) override;
  const char* GetEnv(const char* name) override;
  bool Random(void* buf, size_t n) override;
};

// Upper-casing for name comparison: ASCII letters only, whatever the locale.
inline unsigned char AsciiUpper(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

// Size of the line buffer every operation reads into: at most 255 bytes of
// one line plus the terminating NUL.
constexpr size_t kLineMax = 256;

// Size of the blocks the streams move between the file and their buffer.
constexpr size_t kBlockSize = 64 * 1024;

// A buffered text input stream over an open descriptor (not owned).
//
// Reading drops every CR byte wherever it stands and ends the data at the
// first Ctrl-Z. End of data and a read error are kept apart.
class TextReader {
 public:
  // `size`, the file's size as fstat reported it, lets a small file be read
  // into a small buffer inside the reader instead of a large one on the
  // heap, and ends the data once that many bytes came in a read shorter
  // than asked for, without a further read to confirm it. A file that grew
  // in between is read on to its new end.
  //
  // kUnchecked: no fstat was made, and `fd` may be anything that opens. The
  // reader reads with pread, which a FIFO, socket or terminal refuses
  // without giving up any data, and so does a directory. The read that
  // brings the data to the inline buffer's size is not used before fstat
  // has been asked: anything but a regular file then reads as an error. A
  // small profile thus costs no status call.
  static constexpr size_t kUnknownSize = static_cast<size_t>(-1);
  static constexpr size_t kUnchecked = static_cast<size_t>(-2);
  TextReader(Fs& fs, int fd, size_t size = kUnknownSize);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Reads one line piece into `line` (kLineMax bytes): at most 255 bytes, the
  // newline included when it fits, then a NUL. Never reads past a newline.
  // Returns the number of bytes placed before the NUL (a piece may hold NUL
  // bytes of its own); 0 at the end of the data or on a read error, and then
  // nothing useful is in `line`. eof() is set by the read that ran into the
  // end of the data, also when that read still delivered a last line without
  // a newline.
  size_t ReadPiece(char* line);

  // Skips to the first line that may be the header of section `app`,
  // judging headers on the raw bytes where that is sure, and stopping early,
  // at a line start, wherever piece-by-piece reading must take over: a line
  // too long for one piece with a '[' where a later piece may begin, the
  // buffer's end. Does nothing unless the last piece read ended its line.
  // The skipped raw bytes are `*data`, `*n`, valid until the next call.
  void SkipToHeader(const char* app, const char** data, size_t* n);

  void Consume(size_t n) { pos_ += n; }

  // The raw bytes buffered from the current position on, when the last
  // piece read ended its line (else none), for readers that judge whole
  // lines themselves; Consume() passes over what they took.
  size_t Buffered(const char** data) const {
    *data = buf_ + pos_;
    return at_line_start_ ? len_ - pos_ : 0;
  }

  // Hands out the rest of the raw data (nothing from a Ctrl-Z on) block by
  // block, each valid until the next call and never ending in a CR (that is
  // decided with the next block), for TextWriter::WriteProfileBytes.
  // Returns false at the end of the data or on error.
  bool NextRaw(const char** data, size_t* n);

  bool eof() const { return eof_; }
  bool error() const { return error_; }

 private:
  bool Fill(size_t keep = 0);
  // The fstat of a kUnchecked reader: false unless a regular file.
  bool CheckRegular();

  static constexpr size_t kSmallBlock = 4096;
  static constexpr size_t kMaxHeads = 1024;

  Fs& fs_;
  int fd_;
  std::unique_ptr<char[]> heap_;
  char small_[kSmallBlock];
  char* buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t size_;
  size_t got_ = 0;  // bytes the reads brought in, and the offset to read at
  bool checked_;  // known to be a regular file
  bool grow_ = false;  // the next block goes into a heap buffer
  bool at_line_start_ = true;
  bool held_cr_ = false;  // NextRaw kept back a CR that ended its block
  bool ended_ = false;  // Ctrl-Z seen or the descriptor reported its end
  // Offsets of the block's '[' bytes, as its scan found them: complete
  // before `covered_`. `head_` is the first the section search has not
  // passed yet.
  uint16_t heads_[kMaxHeads];
  size_t nheads_ = 0;
  size_t head_ = 0;
  size_t covered_ = 0;
  bool eof_ = false;
  bool error_ = false;
};

// A buffered text output stream over an open descriptor (not owned).
// Every newline written becomes CR LF. Errors are sticky.
class TextWriter {
 public:
  TextWriter(Fs& fs, int fd);
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void Write(const char* data, size_t n);
  void Write(const char* text);  // a NUL-terminated string
  // Writes raw profile bytes in the written form: as they are when they
  // already are in it (see Canonical), else with every CR dropped and every
  // LF written as CR LF.
  void WriteProfileBytes(const char* data, size_t n);
  void PutByte(char c) { Write(&c, 1); }
  // Writes a newline unless nothing was written yet or the last byte written
  // was one, so that what follows starts a line of its own.
  void EnsureLineStart();
  // Hands everything buffered to the descriptor. False if any write failed.
  bool Flush();
  bool ok() const { return ok_; }

 private:
  void Append(const char* data, size_t n);

  Fs& fs_;
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  bool ok_ = true;
  bool at_line_start_ = true;
};

// Whether raw bytes are already in the written form: every CR followed by
// LF, every LF preceded by CR. Nothing outside `data` is looked at, so a
// leading LF or a trailing CR counts as stray.
bool Canonical(const char* data, size_t n);

// Writes all `n` bytes, looping over short writes and EINTR. `written`, when
// given, grows by what reached the file, also when a later write failed.
bool WriteAll(Fs& fs, int fd, const char* data, size_t n, size_t* written = nullptr);

// Retries a call interrupted by a signal (never used for close).
template <typename F>
auto RetryEintr(F f) -> decltype(f());

// Result of the profile search.
struct SearchResult {
  bool found = false;  // a directory entry of that name exists
  std::string path;    // the path under which it was found (if asked for)
  int fd = -1;         // open for reading (O_NONBLOCK), or -1
  int open_errno = 0;  // why fd is -1 although found
};

// Finds `name`: first in its own directory (the current one for a bare
// name), then its last component in each directory of PATH (':' separated;
// an empty entry is the current directory; an unset PATH adds nothing).
// Only "no such file" moves the search on; an entry that exists but cannot
// be opened is found, with fd -1. A name without a file part, or whose file
// part holds '*' or '?', is never found. The caller closes `fd`. Without
// `need_path`, `path` stays empty (a reader needs only the descriptor).
SearchResult SearchPath(Fs& fs, const char* name, bool need_path = true);

// Whether the search can ever find `name`: it has a file part without '*'
// or '?'.
bool Searchable(const char* name);

// The directory part of `path` ("" for a bare name, "/" for the root).
std::string DirName(const std::string& path);

// Creates a new file in `dir` ("" is the current directory) under an
// unpredictable name, exclusively (never opening an existing file or
// following a link), write-only with `mode` (before the umask). Returns the
// descriptor and sets `path`, or -1 with errno.
int CreateExclusive(Fs& fs, const std::string& dir, mode_t mode,
                    std::string* path);

// Makes a completed rename in `dir` durable. Best effort: the rename has
// already happened, so a failure here changes no result.
void SyncDir(Fs& fs, const std::string& dir);

// Closes a descriptor the caller owns when it goes out of scope.
class FdGuard {
 public:
  FdGuard(Fs& fs, int fd) : fs_(fs), fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close result.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || fs_.Close(fd) == 0;
  }

 private:
  Fs& fs_;
  int fd_;
};

template <typename F>
auto RetryEintr(F f) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

}  // namespace platform
}  // namespace profiles

#endif  // PROFILES_PLATFORM_PLATFORM_H_
