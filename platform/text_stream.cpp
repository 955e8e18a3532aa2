// Text streams with the profile format's conversion: CR bytes vanish and
// Ctrl-Z ends the data on the way in, newlines become CR LF on the way out.

#include <algorithm>
#include <cstring>

#include "platform/platform.h"

namespace profiles {
namespace platform {

namespace {
constexpr char kCtrlZ = 0x1a;
}  // namespace

TextReader::TextReader(Fs& fs, int fd, size_t size_hint) : fs_(fs), fd_(fd) {
  // One more byte than the file so that the read seeing its end needs no
  // second block.
  if (size_hint < kSmallBlock) {
    buf_ = small_;
    cap_ = kSmallBlock;
  } else {
    heap_.reset(new char[kBlockSize]);
    buf_ = heap_.get();
    cap_ = kBlockSize;
  }
}

bool TextReader::Fill(size_t keep) {
  pos_ = len_ = 0;
  if (error_) return false;
  if (ended_) {
    eof_ = true;
    return false;
  }
  // `keep` is 0 or 1: a held CR goes in front of the new block.
  if (keep > 0) buf_[0] = '\r';
  ssize_t r = RetryEintr([&] { return fs_.Read(fd_, buf_ + keep, cap_ - keep); });
  if (r < 0) {
    error_ = true;
    return false;
  }
  if (r == 0) {
    ended_ = eof_ = true;
    return false;
  }
  len_ = static_cast<size_t>(r) + keep;
  // Whatever follows a Ctrl-Z is never data, so cut the block there once
  // instead of testing every byte later.
  if (const void* z = std::memchr(buf_ + keep, kCtrlZ, len_ - keep)) {
    len_ = static_cast<size_t>(static_cast<const char*>(z) - buf_);
    ended_ = true;
    if (len_ == 0) {
      eof_ = true;
      return false;
    }
  }
  return true;
}

size_t TextReader::ReadPiece(char* line) {
  constexpr size_t kMax = kLineMax - 1;
  size_t n = 0;
  while (n < kMax) {
    if (pos_ == len_ && !Fill()) break;
    const char* p = buf_ + pos_;
    // Dropped CRs only make a piece shorter, so no more raw bytes than still
    // fit need looking at; the loop comes back for more if CRs went.
    size_t span = std::min(len_ - pos_, kMax - n);
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', span));
    size_t take = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : span;
    const char* end = p + take;
    for (const char* q = p; q < end;) {
      const char* cr =
          static_cast<const char*>(std::memchr(q, '\r', static_cast<size_t>(end - q)));
      const char* stop = cr != nullptr ? cr : end;
      std::memcpy(line + n, q, static_cast<size_t>(stop - q));
      n += static_cast<size_t>(stop - q);
      if (cr == nullptr) break;
      q = cr + 1;
    }
    pos_ += take;
    if (nl != nullptr) break;
  }
  at_line_start_ = n > 0 && line[n - 1] == '\n';
  // A piece cut short by a failed read is not a line: report nothing.
  if (error_) n = 0;
  line[n] = '\0';
  return n;
}

void TextReader::SkipLines(const char* stops, const char** data, size_t* n) {
  const char* begin = buf_ + pos_;
  const char* end = buf_ + len_;
  const char* p = begin;
  if (at_line_start_) {
    while (p < end) {
      const char c = *p;
      if (c == '\r' || c == '\0') break;
      bool stop = false;
      for (const char* s = stops; *s != '\0'; ++s) stop |= c == *s;
      if (stop) break;
      // A line of at most 255 raw bytes, newline included, is one piece
      // whatever CRs it holds.
      const size_t reach = std::min<size_t>(static_cast<size_t>(end - p), kLineMax - 1);
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', reach));
      if (nl == nullptr) break;
      p = nl + 1;
    }
  }
  *data = begin;
  *n = static_cast<size_t>(p - begin);
  pos_ += *n;
}

bool Canonical(const char* data, size_t n, bool prev_cr) {
  if (n == 0) return true;
  if ((data[0] == '\n') != prev_cr) return false;
  // One pass without branches, so that the compiler can vectorize it.
  unsigned char bad = 0;
  for (size_t i = 0; i + 1 < n; ++i)
    bad |= static_cast<unsigned char>((data[i] == '\r') != (data[i + 1] == '\n'));
  return bad == 0 && data[n - 1] != '\r';
}

bool TextReader::NextRaw(const char** data, size_t* n, bool* canonical) {
  for (;;) {
    if (pos_ == len_ && !Fill(held_cr_ ? 1 : 0)) return false;
    const char* begin = buf_ + pos_;
    size_t len = len_ - pos_;
    pos_ = len_;
    at_line_start_ = false;
    // A CR that ends a block is decided with the next one (it belongs to an
    // LF there, or is dropped): Fill puts it in front of the next block.
    held_cr_ = begin[len - 1] == '\r';
    if (held_cr_) --len;
    if (len == 0) continue;
    *data = begin;
    *n = len;
    *canonical = Canonical(begin, len, false);
    return true;
  }
}

TextWriter::TextWriter(Fs& fs, int fd)
    : fs_(fs), fd_(fd), buf_(new char[kBlockSize]) {}

void TextWriter::Append(const char* data, size_t n) {
  if (len_ + n > kBlockSize) {
    Flush();
    if (n >= kBlockSize) {
      if (ok_ && !WriteAll(fs_, fd_, data, n)) ok_ = false;
      return;
    }
  }
  std::memcpy(buf_.get() + len_, data, n);
  len_ += n;
}

void TextWriter::Write(const char* data, size_t n) {
  if (n == 0) return;
  const char* end = data + n;
  for (const char* p = data; p < end;) {
    const char* nl =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) {
      Append(p, static_cast<size_t>(end - p));
      break;
    }
    Append(p, static_cast<size_t>(nl - p));
    Append("\r\n", 2);
    p = nl + 1;
  }
  at_line_start_ = end[-1] == '\n';
}

void TextWriter::Write(const char* text) { Write(text, std::strlen(text)); }

void TextWriter::WriteRaw(const char* data, size_t n) {
  if (n == 0) return;
  Append(data, n);
  at_line_start_ = data[n - 1] == '\n';
}

void TextWriter::WriteConverted(const char* data, size_t n) {
  const char* end = data + n;
  for (const char* p = data; p < end;) {
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    const char* stop = cr != nullptr ? cr : end;
    Write(p, static_cast<size_t>(stop - p));
    if (cr == nullptr) break;
    p = cr + 1;
  }
}

void TextWriter::EnsureLineStart() {
  if (!at_line_start_) PutByte('\n');
}

bool TextWriter::Flush() {
  if (ok_ && len_ > 0 && !WriteAll(fs_, fd_, buf_.get(), len_)) ok_ = false;
  len_ = 0;
  return ok_;
}

bool WriteAll(Fs& fs, int fd, const char* data, size_t n, size_t* written) {
  while (n > 0) {
    ssize_t w = RetryEintr([&] { return fs.Write(fd, data, n); });
    if (w <= 0) {
      // A write that moves nothing would loop forever; take it as a full disk.
      if (w == 0) errno = ENOSPC;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    if (written != nullptr) *written += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace platform
}  // namespace profiles
