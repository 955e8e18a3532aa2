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

TextReader::TextReader(Fs& fs, int fd)
    : fs_(fs), fd_(fd), buf_(new char[kBlockSize]) {}

bool TextReader::Fill() {
  pos_ = len_ = 0;
  if (error_) return false;
  if (ended_) {
    eof_ = true;
    return false;
  }
  ssize_t r = RetryEintr([&] { return fs_.Read(fd_, buf_.get(), kBlockSize); });
  if (r < 0) {
    error_ = true;
    return false;
  }
  if (r == 0) {
    ended_ = eof_ = true;
    return false;
  }
  len_ = static_cast<size_t>(r);
  // Whatever follows a Ctrl-Z is never data, so cut the block there once
  // instead of testing every byte later.
  if (const void* z = std::memchr(buf_.get(), kCtrlZ, len_)) {
    len_ = static_cast<size_t>(static_cast<const char*>(z) - buf_.get());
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
    const char* p = buf_.get() + pos_;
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
  // A piece cut short by a failed read is not a line: report nothing.
  if (error_) n = 0;
  line[n] = '\0';
  return n;
}

bool TextReader::NextSpan(const char** data, size_t* n) {
  if (pos_ == len_ && !Fill()) return false;
  // Squeeze the CRs out of the rest of the block in place.
  char* start = buf_.get() + pos_;
  char* end = buf_.get() + len_;
  char* out = static_cast<char*>(std::memchr(start, '\r', len_ - pos_));
  if (out != nullptr) {
    for (char* q = out + 1; q < end;) {
      char* cr = static_cast<char*>(std::memchr(q, '\r', static_cast<size_t>(end - q)));
      char* stop = cr != nullptr ? cr : end;
      std::memmove(out, q, static_cast<size_t>(stop - q));
      out += stop - q;
      if (cr == nullptr) break;
      q = cr + 1;
    }
    end = out;
  }
  *data = start;
  *n = static_cast<size_t>(end - start);
  pos_ = len_;
  return true;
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
