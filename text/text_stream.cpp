// SPDX-License-Identifier: MIT
// Text streams with the profile format's conversion: a leading byte order
// mark is skipped, CR bytes vanish and Ctrl-Z ends the data on the way in, newlines become CR LF on
// the way out.

#include <algorithm>
#include <cstring>

#include "text/kernels/kernels.h"
#include "text/text_stream.h"

namespace profiles {
namespace text {

namespace {

using format::kCR;
using format::kLF;
using format::kLineMax;
using format::kPiece;
using format::MarkLength;
using kernels::BlockScan;
using os::kBlockSize;
using os::RetryEintr;

static_assert(kBlockSize <= 65536, "head offsets are 16 bits");

// One pass over a fresh block: returns the offset of the first Ctrl-Z from
// `from` on (or `n`), and fills `*s` for the bytes before it. Chunks are
// counted from `p`.
size_t ScanBlock(const char* p, size_t from, size_t n, BlockScan* s) {
  // The bytes before `from` are never a Ctrl-Z, so the chunks may hold them.
  const size_t i = kernels::Active().scan_chunks(p, n, s);
  const size_t start = std::max(i, from);
  const void* cz = std::memchr(p + start, format::kCtrlZ, n - start);
  return cz != nullptr ? static_cast<size_t>(static_cast<const char*>(cz) - p) : n;
}

}  // namespace

TextReader::TextReader(Fs& fs, int fd, size_t size)
    : fs_(fs),
      fd_(fd),
      size_(size == kUnchecked ? kUnknownSize : size),
      checked_(size != kUnchecked) {
  // A file smaller than the inline buffer fits in one read there, and saves
  // the heap block (and its page faults) on every call. An unchecked one
  // starts there too.
  if (size < kSmallBlock || size == kUnchecked) {
    buf_ = small_;
    cap_ = kSmallBlock;
  } else if ((heap_ = static_cast<char*>(malloc(kBlockSize))) != nullptr) {
    buf_ = heap_;
    cap_ = kBlockSize;
  } else {
    buf_ = small_;
    cap_ = kSmallBlock;
    error_ = true;
    error_code_ = ENOMEM;
  }
}

bool TextReader::CheckRegular() {
  struct stat st;
  if (fs_.Fstat(fd_, &st) != 0) {
    error_code_ = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error_code_ = EINVAL;
    return false;
  }
  checked_ = true;
  size_ = static_cast<size_t>(st.st_size);
  // It holds more than the inline buffer: go on in full blocks.
  grow_ = true;
  return true;
}

bool TextReader::Fill(size_t keep) {
  pos_ = len_ = 0;
  paired_ = false;
  nheads_ = head_ = covered_ = 0;
  if (error_) return false;
  if (ended_) {
    if (!ctrl_z_) data_end_ = got_;
    eof_ = true;
    return false;
  }
  if (grow_) {
    heap_ = static_cast<char*>(malloc(kBlockSize));
    if (heap_ == nullptr) {
      error_ = true;
      error_code_ = ENOMEM;
      return false;
    }
    buf_ = heap_;
    cap_ = kBlockSize;
    grow_ = false;
  }
  // `keep` is 0 or 1: a held CR goes in front of the new block.
  if (keep > 0) buf_[0] = kCR;
  size_t ask = cap_ - keep;
  if (aligned_) {
    // To a little past where the output's next block border falls.
    uint64_t to = (kReadLead - (got_ + phase_)) % kBlockSize;
    if (to < kReadLead / 4) to += kBlockSize;
    ask = std::min<size_t>(ask, static_cast<size_t>(to));
  }
  ssize_t r =
      RetryEintr([&] { return fs_.Pread(fd_, buf_ + keep, ask, static_cast<off_t>(got_)); });
  if (r < 0) {
    error_ = true;
    // A FIFO, socket or terminal refuses pread: no profile, whatever it holds.
    error_code_ = errno == ESPIPE ? EINVAL : errno;
    return false;
  }
  if (r == 0) {
    data_end_ = got_;
    ended_ = eof_ = true;
    return false;
  }
  // A byte order mark is judged on the file's first three bytes, however
  // short the first reads are.
  const bool first = got_ == 0;
  while (first && static_cast<size_t>(r) < cap_ && MarkLength(buf_, static_cast<size_t>(r)) < 0) {
    const ssize_t more = RetryEintr([&] {
      return fs_.Pread(fd_, buf_ + r, cap_ - static_cast<size_t>(r), static_cast<off_t>(r));
    });
    if (more < 0) {
      error_ = true;
      error_code_ = errno;
      return false;
    }
    if (more == 0) break;
    r += more;
  }
  base_ = got_ - keep;
  if (!checked_ && got_ + static_cast<size_t>(r) >= kSmallBlock && !CheckRegular()) {
    error_ = true;
    return false;
  }
  len_ = static_cast<size_t>(r) + keep;
  got_ += static_cast<size_t>(r);
  // A regular file that held `size_` bytes and gave its last ones in a
  // short read is at its end: save the read that would say so.
  if (got_ == size_ && static_cast<size_t>(r) < ask) ended_ = true;
  // Whatever follows a Ctrl-Z is never data, so cut the block there once
  // instead of testing every byte later.
  BlockScan scan;
  scan.heads = heads_;
  // Raw blocks are only searched for their Ctrl-Z.
  scan.cap = raw_ ? 0 : kMaxHeads;
  const size_t cut = ScanBlock(buf_, keep, len_, &scan);
  nheads_ = scan.nheads;
  covered_ = scan.covered;
  if (cut < len_) {
    len_ = cut;
    ended_ = ctrl_z_ = true;
    data_end_ = tail_at_ = base_ + cut;
    if (len_ == 0) {
      eof_ = true;
      return false;
    }
  }
  const long mark = first ? MarkLength(buf_, len_) : 0;
  if (mark > 0) {
    mark_ = true;
    pos_ = static_cast<size_t>(mark);
    data_start_ = static_cast<uint64_t>(mark);
  }
  // A CR held in front was looked at with the block before.
  const size_t fresh = first ? pos_ : keep;
  if (surveying_ && !SurveyBlock(buf_ + fresh, len_ - fresh, base_ + fresh)) {
    // Nothing of the block is handed out, nor its '[' bytes.
    pos_ = len_ = 0;
    nheads_ = head_ = covered_ = 0;
    return false;
  }
  return true;
}

bool TextReader::SurveyBlock(const char* p, size_t n, uint64_t at) {
  if (n == 0) return true;
  // One pass without branches for both questions, so that the compiler can
  // vectorize it.
  unsigned char nul = p[n - 1] == format::kNotText;
  unsigned char bad = last_cr_ != (p[0] == kLF);
  for (size_t i = 0; i + 1 < n; ++i) {
    nul |= static_cast<unsigned char>(p[i] == format::kNotText);
    bad |= static_cast<unsigned char>((p[i] == kCR) != (p[i + 1] == kLF));
  }
  if (nul != 0) {
    error_ = true;
    error_code_ = EILSEQ;
    return false;
  }
  last_cr_ = p[n - 1] == kCR;
  last_nl_ = p[n - 1] == kLF;
  paired_ = bad == 0;
  if (bad != 0) {
    // The stray byte may be the CR that ended the block before.
    if (!dirty_) dirty_from_ = at > 0 ? at - 1 : 0;
    dirty_ = true;
    dirty_to_ = at + n;
  }
  return true;
}

void TextReader::AlignReads(uint64_t out_offset) {
  aligned_ = true;
  phase_ = out_offset - Offset(buf_ + pos_);
}

bool TextReader::StartsWithMark() {
  if (got_ == 0 && !ended_ && !error_) Fill();
  return mark_;
}

bool TextReader::NextTail(const char** data, size_t* n) {
  if (!ctrl_z_ || error_) return false;
  const ssize_t r =
      RetryEintr([&] { return fs_.Pread(fd_, buf_, cap_, static_cast<off_t>(tail_at_)); });
  if (r < 0) {
    error_ = true;
    error_code_ = errno;
    return false;
  }
  // The buffer now holds tail bytes: nothing of the data is left in it.
  pos_ = len_ = 0;
  paired_ = false;
  nheads_ = head_ = covered_ = 0;
  if (r == 0) return false;
  tail_at_ += static_cast<uint64_t>(r);
  *data = buf_;
  *n = static_cast<size_t>(r);
  return true;
}

size_t TextReader::ReadPiece(char* line) {
  piece_starts_line_ = at_line_start_;
  // The usual short line, whole in the buffer and with no CR but the one
  // before its newline, is taken in one look.
  if (len_ - pos_ >= 32) {
    size_t used;
    if (const size_t n = kernels::Active().short_line(buf_ + pos_, line, &used)) {
      piece_offset_ = Offset(buf_ + pos_);
      piece_written_ = used == n + 1;
      pos_ += used;
      at_line_start_ = true;
      return n;
    }
  }
  size_t n = 0;
  bool started = false;
  bool cr_before = false;  // the raw byte before the next one is a CR
  bool cr_before_lf = false;
  while (n < kPiece) {
    if (pos_ == len_ && !Fill()) break;
    const char* p = buf_ + pos_;
    if (!started) {
      piece_offset_ = Offset(p);
      started = true;
    }
    // Dropped CRs only make a piece shorter, so no more raw bytes than still
    // fit need looking at; the loop comes back for more if CRs went.
    const size_t span = std::min(len_ - pos_, kPiece - n);
    bool line_end = false;
    size_t i = 0;
    while (i < span) {
      const char c = p[i++];
      line[n] = c;
      n += c != kCR;
      if (c == kLF) {
        line_end = true;
        cr_before_lf = i >= 2 ? p[i - 2] == kCR : cr_before;
        break;
      }
    }
    if (i > 0) cr_before = p[i - 1] == kCR;
    pos_ += i;
    if (line_end) break;
  }
  at_line_start_ = n > 0 && line[n - 1] == kLF;
  {
    const uint64_t raw = started ? Offset(buf_ + pos_) - piece_offset_ : 0;
    piece_written_ = at_line_start_ ? raw == n + 1 && cr_before_lf : raw == n;
  }
  // A piece cut short by a failed read is not a line: report nothing.
  if (error_) n = 0;
  line[n] = '\0';
  return n;
}

namespace {

// Judges, on the raw bytes, whether the line text after a '[' certainly does
// not close the header of a section as CmpApp would see it once CRs are gone
// (format::MatchRawName). The name holds no CR.
class HeaderCheck {
 public:
  explicit HeaderCheck(const char* section)
      : section_(section), len_(std::strlen(section)), folded_(kernels::Fold(section, len_)) {}

  // `q` is the '['; the buffer ends at `end`.
  bool SurelyNot(const char* q, const char* end) const {
    const char* l = q + 1;
    if (static_cast<size_t>(end - l) <= len_) return false;  // runs past the buffer
    // A short name is compared 16 bytes at once, the rest byte by byte.
    const size_t same =
        len_ < 16 && end - l >= 16 ? kernels::Active().first_difference(l, folded_) : 0;
    return format::MatchRawName(l, section_, len_, format::kSectionClose, same) ==
           format::RawMatch::kNo;
  }

 private:
  const char* section_;
  size_t len_;
  kernels::FoldedName folded_;
};

// The start of the line that holds `at`, in a buffer that starts a line at
// `begin`.
const char* LineStartOf(const char* begin, const char* at) {
  const void* nl = memrchr(begin, kLF, static_cast<size_t>(at - begin));
  return nl != nullptr ? static_cast<const char*>(nl) + 1 : begin;
}

}  // namespace

void TextReader::SkipToHeader(const char* section, const char** data, size_t* n) {
  // An empty buffer at a line start is filled here, so that its first line
  // is judged on the raw bytes too.
  if (at_line_start_ && pos_ == len_) Fill();
  const char* begin = buf_ + pos_;
  const char* end = buf_ + len_;
  const char* stop = begin;  // the line start to stop at
  const HeaderCheck check(section);
  // A CR inside the name leaves every judgement to the pieces.
  const bool raw_judged = std::strchr(section, kCR) == nullptr;
  if (at_line_start_) {
    // Judges the '[' at `q`: true when the search must stop, at `stop`.
    auto must_stop = [&](const char* q) {
      const char* start = q;
      while (start > begin && start[-1] == kCR) --start;
      if (start == begin || start[-1] == kLF) {
        // It begins its line once CRs are gone: the header, unless the raw
        // bytes say surely not.
        if (start == q && raw_judged && check.SurelyNot(q, end)) return false;
        stop = start;
        return true;
      }
      // Inside a line it begins a piece of its own only where the line holds
      // a full piece of raw bytes before it: such a line is read in pieces.
      constexpr ptrdiff_t kReach = static_cast<ptrdiff_t>(kPiece);
      if (q - begin < kReach || memrchr(q - kReach, kLF, kPiece) != nullptr) return false;
      stop = LineStartOf(begin, q);
      return true;
    };
    bool found = false;
    // First the '[' bytes the block scan recorded, then the rest by search.
    for (; head_ < nheads_; ++head_) {
      const char* q = buf_ + heads_[head_];
      if (q >= begin && must_stop(q)) {
        found = true;
        break;
      }
    }
    for (const char* from = std::max<const char*>(begin, buf_ + covered_); !found;) {
      const char* q = static_cast<const char*>(
          std::memchr(from, format::kSectionOpen, static_cast<size_t>(end - from)));
      if (q == nullptr) {
        // No candidate left in the buffer: pass over its complete lines.
        stop = LineStartOf(begin, end);
        break;
      }
      found = must_stop(q);
      from = q + 1;
    }
  }
  *data = begin;
  *n = static_cast<size_t>(stop - begin);
  pos_ += *n;
}

size_t TextReader::SkipToHeaders(RawHeader* out, size_t cap, bool may_read) {
  if (at_line_start_ && pos_ == len_) {
    if (!may_read) return 0;
    Fill();
  }
  if (!at_line_start_ || cap == 0) return 0;
  // A line start, moved past each header handed out.
  const char* begin = buf_ + pos_;
  const char* const end = buf_ + len_;
  const char* stop = nullptr;
  size_t k = 0;
  const kernels::HeaderLineFn header_line = kernels::Active().header_line;
  // The '[' at `q`: 1 handed out, 0 no header piece, -1 the search stops
  // at `stop`. The same judgement as SkipToHeader's when no name can be
  // ruled out.
  auto judge = [&](const char* q) -> int {
    if (q < begin) return 0;  // in a header line handed out
    if (q == begin || q[-1] == kLF) {
      const kernels::HeaderLine h = header_line(q, static_cast<size_t>(end - q));
      if (h.line == 0) {
        stop = q;
        return -1;
      }
      out[k++] = RawHeader{q + 1, h.name, Offset(q)};
      begin = q + h.line;
      return 1;
    }
    const char* start = q;
    while (start > begin && start[-1] == kCR) --start;
    if (start == begin || start[-1] == kLF) {
      stop = start;
      return -1;
    }
    constexpr ptrdiff_t kReach = static_cast<ptrdiff_t>(kPiece);
    if (q - begin < kReach || memrchr(q - kReach, kLF, kPiece) != nullptr) return 0;
    stop = LineStartOf(begin, q);
    return -1;
  };
  for (; head_ < nheads_ && k < cap; ++head_) {
    if (judge(buf_ + heads_[head_]) < 0) break;
  }
  if (stop == nullptr && k < cap) {
    for (const char* from = std::max<const char*>(begin, buf_ + covered_);;) {
      from = std::max(from, begin);
      const char* q = static_cast<const char*>(
          std::memchr(from, format::kSectionOpen, static_cast<size_t>(end - from)));
      if (q == nullptr) {
        stop = LineStartOf(begin, end);
        break;
      }
      if (judge(q) < 0 || k == cap) break;
      from = q + 1;
    }
  }
  pos_ = static_cast<size_t>((stop != nullptr ? stop : begin) - buf_);
  return k;
}

long TextReader::HeaderNameAt(uint64_t at, char* name) {
  char chunk[512];
  size_t n = 0;
  bool opened = false;
  for (uint64_t off = at;;) {
    const char* p;
    size_t avail;
    if (off >= base_ && off < base_ + len_) {
      p = buf_ + (off - base_);
      avail = static_cast<size_t>(base_ + len_ - off);
    } else {
      const ssize_t r =
          RetryEintr([&] { return fs_.Pread(fd_, chunk, sizeof chunk, static_cast<off_t>(off)); });
      if (r <= 0) {
        error_ = true;
        // Shorter than it was: only a writer that ignores the lock does that.
        error_code_ = r == 0 ? EBUSY : errno;
        return -1;
      }
      p = chunk;
      avail = static_cast<size_t>(r);
    }
    for (size_t i = 0; i < avail; ++i) {
      const char c = p[i];
      if (c == kCR) continue;
      if (!opened) {
        opened = c == format::kSectionOpen;
        if (opened) continue;
      } else if (c == format::kSectionClose) {
        return static_cast<long>(n);
      } else if (c != kLF && c != '\0' && n < kPiece) {
        name[n++] = c;
        continue;
      }
      // No header there now: only a writer that ignores the lock does that.
      error_ = true;
      error_code_ = EBUSY;
      return -1;
    }
    off += avail;
  }
}

bool Canonical(const char* data, size_t n) {
  if (n == 0) return true;
  if (data[0] == kLF) return false;
  // One pass without branches, so that the compiler can vectorize it.
  unsigned char bad = 0;
  for (size_t i = 0; i + 1 < n; ++i)
    bad |= static_cast<unsigned char>((data[i] == kCR) != (data[i + 1] == kLF));
  return bad == 0 && data[n - 1] != kCR;
}

bool TextReader::NextRaw(const char** data, size_t* n) {
  raw_ = true;
  for (;;) {
    if (pos_ == len_ && !Fill(held_cr_ ? 1 : 0)) return false;
    const char* begin = buf_ + pos_;
    size_t len = len_ - pos_;
    pos_ = len_;
    if (len == 0) continue;  // a first block that held a byte order mark only
    at_line_start_ = false;
    // A CR that ends a block is decided with the next one (it belongs to an
    // LF there, or is dropped): Fill puts it in front of the next block.
    held_cr_ = begin[len - 1] == kCR;
    if (held_cr_) --len;
    if (len == 0) continue;
    *data = begin;
    *n = len;
    return true;
  }
}

bool TextReader::EndSurvey(Survey* survey) {
  const char* data;
  size_t n;
  while (NextRaw(&data, &n)) {
  }
  if (error_) return false;
  *survey = Survey();
  survey->data_start = data_start_;
  survey->data_end = data_end_;
  survey->ends_line = last_nl_;
  survey->written_to = dirty_ ? dirty_from_ : data_end_;
  survey->clean_from = dirty_ ? dirty_to_ : 0;
  // A CR at the very end has no LF to pair with.
  if (last_cr_) {
    if (!dirty_) survey->written_to = data_end_ - 1;
    survey->clean_from = data_end_;
  }
  return true;
}

bool TextReader::SkipWritten(uint64_t* at, uint64_t* n, bool* ends_line) {
  // The byte before the next one must not be a CR (held_cr_): an LF after
  // it would belong to it.
  if (!trusted_ || error_ || ended_ || held_cr_ || pos_ != len_) return false;
  if (got_ < trust_.clean_from || got_ >= trust_.data_end) return false;
  *at = got_;
  *n = trust_.data_end - got_;
  *ends_line = trust_.ends_line;
  got_ = trust_.data_end;
  base_ = got_;
  pos_ = len_ = 0;
  nheads_ = head_ = covered_ = 0;
  return true;
}

TextWriter::TextWriter(Fs& fs, int fd, int source)
    : fs_(fs), fd_(fd), buf_(static_cast<char*>(malloc(kBlockSize))), source_(source) {
  if (buf_ == nullptr) {
    ok_ = false;
    error_code_ = ENOMEM;
  }
}

namespace {

// Unchanged spans shorter than this go through the buffer: a copy inside
// the kernel saves nothing on a few lines, and costs a call.
constexpr uint64_t kMinSpan = 16 * 1024;

// The kernel will not copy between these files (another file system on an
// older kernel, a file system without the call, a kernel without it): read
// and write instead.
bool CopyRefused(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

}  // namespace

void TextWriter::Append(const char* data, size_t n) {
  if (span_len_ > 0) EmitSpan();
  written_ += n;
  if (buf_ == nullptr) return;
  // Every write but the last ends at a block border of the file: the page
  // cache takes whole aligned blocks much faster than writes that straddle
  // them. Bytes that reach a border go out from where they are, after what
  // the buffer holds, in one call.
  while (n > 0) {
    const size_t limit = kBlockSize - static_cast<size_t>(out_at_ % kBlockSize);
    if (len_ >= limit) {
      FlushBuffer();
      continue;
    }
    if (len_ + n < limit) {
      std::memcpy(buf_ + len_, data, n);
      len_ += n;
      return;
    }
    const size_t k = limit - len_ + (n - (limit - len_)) / kBlockSize * kBlockSize;
    if (ok_ && !os::WriteAll2(fs_, fd_, buf_, len_, data, k)) Failed();
    out_at_ += len_ + k;
    len_ = 0;
    data += k;
    n -= k;
  }
}

void TextWriter::Span(const char* data, size_t n, uint64_t at) {
  const bool joins = span_len_ > 0 && span_at_ + span_len_ == at;
  // While the output is the profile's beginning, that is one span from 0.
  if (source_ < 0 || !(same_ || joins || n >= kMinSpan)) {
    Append(data, n);
    return;
  }
  if (!joins) {
    if (span_len_ > 0) EmitSpan();
    FlushBuffer();
    span_at_ = at;
  }
  span_len_ += n;
  written_ += n;
}

void TextWriter::FlushBuffer() {
  if (ok_ && len_ > 0 && !os::WriteAll(fs_, fd_, buf_, len_)) Failed();
  out_at_ += len_;
  len_ = 0;
}

void TextWriter::EmitSpan() {
  const uint64_t at = span_at_, n = span_len_;
  span_len_ = 0;
  if (!ok_ || n == 0) return;
  if (n < kMinSpan) {
    if (!ReadSpan(at, static_cast<size_t>(n))) Failed();
    return;
  }
  if (!CopySpan(at, n)) Failed();
  out_at_ += n;
}

// A short span goes into the buffer (empty while a span is pending), ahead
// of what follows it.
bool TextWriter::ReadSpan(uint64_t at, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = RetryEintr(
        [&] { return fs_.Pread(source_, buf_ + got, n - got, static_cast<off_t>(at + got)); });
    if (r <= 0) {
      // The profile lost bytes it had a moment ago: only a writer that
      // ignores the lock does that.
      if (r == 0) errno = EBUSY;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  len_ = got;
  return true;
}

bool TextWriter::CopySpan(uint64_t at, uint64_t n) {
  off_t from = static_cast<off_t>(at);
  const off_t end = static_cast<off_t>(at + n);
  while (kernel_copy_ && from < end) {
    // At most 1 GiB a call: the kernel's limit on 32-bit systems is lower
    // than a size_t can say.
    const size_t ask = static_cast<size_t>(std::min<off_t>(end - from, off_t{1} << 30));
    const ssize_t r = RetryEintr([&] { return fs_.CopyRange(source_, &from, fd_, ask); });
    if (r > 0) continue;
    if (r == 0) {
      errno = EBUSY;  // shorter than it was: see ReadSpan
      return false;
    }
    if (!CopyRefused(errno)) return false;
    kernel_copy_ = false;
  }
  // Through user space, a block at a time.
  while (from < end) {
    const size_t ask = static_cast<size_t>(std::min<off_t>(end - from, kBlockSize));
    const ssize_t r = RetryEintr([&] { return fs_.Pread(source_, buf_, ask, from); });
    if (r <= 0) {
      if (r == 0) errno = EBUSY;
      return false;
    }
    if (!os::WriteAll(fs_, fd_, buf_, static_cast<size_t>(r))) return false;
    from += r;
  }
  return true;
}

void TextWriter::Converted(const char* data, size_t n) {
  if (n == 0) return;
  ToWritten(data, n, [&](const char* d, size_t k) { Append(d, k); });
  at_line_start_ = data[n - 1] == kLF;
}

void TextWriter::Write(const char* data, size_t n) {
  if (n == 0) return;
  same_ = false;
  Converted(data, n);
}

void TextWriter::Write(const char* text) { Write(text, std::strlen(text)); }

void TextWriter::CopyPiece(const char* line, size_t n, const TextReader& in) {
  if (!in.piece_written() || in.piece_offset() != written_) same_ = false;
  if (same_ && source_ >= 0 && n > 0) {
    // Its raw bytes are its written form: the piece and the CR before its
    // newline.
    const bool nl = line[n - 1] == kLF;
    if (span_len_ == 0) {
      FlushBuffer();
      span_at_ = written_;
    }
    span_len_ += n + (nl ? 1 : 0);
    written_ += n + (nl ? 1 : 0);
    at_line_start_ = nl;
    return;
  }
  Converted(line, n);
}

void TextWriter::WriteSourceSpan(uint64_t at, uint64_t n, bool ends_line) {
  if (n == 0) return;
  if (at != written_) same_ = false;
  if (!(span_len_ > 0 && span_at_ + span_len_ == at)) {
    if (span_len_ > 0) EmitSpan();
    FlushBuffer();
    span_at_ = at;
  }
  span_len_ += n;
  written_ += n;
  at_line_start_ = ends_line;
}

void TextWriter::WriteVerbatim(const char* data, size_t n, uint64_t at) {
  if (at != written_) same_ = false;
  // Always through the buffer: the byte order mark written need not be the
  // bytes the profile holds there (CRs inside one are dropped).
  Append(data, n);
}

void TextWriter::WriteProfileBytes(const char* data, size_t n, uint64_t at, bool paired) {
  if (n == 0) return;
  if (paired ? data[0] != kLF && data[n - 1] != kCR : Canonical(data, n)) {
    if (at != written_) same_ = false;
    Span(data, n, at);
    at_line_start_ = data[n - 1] == kLF;
    return;
  }
  same_ = false;
  const char* end = data + n;
  for (const char* p = data; p < end;) {
    const char* cr = static_cast<const char*>(std::memchr(p, kCR, static_cast<size_t>(end - p)));
    const char* stop = cr != nullptr ? cr : end;
    Converted(p, static_cast<size_t>(stop - p));
    if (cr == nullptr) break;
    p = cr + 1;
  }
}

void TextWriter::EnsureLineStart() {
  if (!at_line_start_) PutByte(kLF);
}

bool TextWriter::Flush() {
  if (span_len_ > 0) EmitSpan();
  FlushBuffer();
  if (!ok_) errno = error_code_;
  return ok_;
}

}  // namespace text
}  // namespace profiles
