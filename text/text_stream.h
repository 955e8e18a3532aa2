// SPDX-License-Identifier: MIT
// Text streams with the profile format's conversion: on the way in every CR
// byte is dropped and a Ctrl-Z ends the data, and lines are handed out in
// pieces of at most 255 bytes; on the way out every newline becomes CR LF.

#ifndef PROFILES_TEXT_TEXT_STREAM_H_
#define PROFILES_TEXT_TEXT_STREAM_H_

#include <errno.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/format.h"
#include "os/fs.h"

namespace profiles {
namespace text {

using os::Fs;

// A buffered text input stream over an open descriptor (not owned).
//
// Reading skips a UTF-8 byte order mark at offset 0, drops every CR byte
// wherever it stands and ends the data at the first Ctrl-Z. End of data and
// a read error are kept apart.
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
  // Out of memory for the block makes a reader that fails with ENOMEM.
  TextReader(Fs& fs, int fd, size_t size = kUnknownSize);
  ~TextReader() { free(heap_); }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // Reads one line piece into `line` (format::kLineMax bytes): at most
  // format::kPiece bytes, the
  // newline included when it fits, then a NUL. Never reads past a newline.
  // Returns the number of bytes placed before the NUL (a piece may hold NUL
  // bytes of its own); 0 at the end of the data or on a read error, and then
  // nothing useful is in `line`. eof() is set by the read that ran into the
  // end of the data, also when that read still delivered a last line without
  // a newline.
  size_t ReadPiece(char* line);

  // Skips to the first line that may be the header of `section`,
  // judging headers on the raw bytes where that is sure, and stopping early,
  // at a line start, wherever piece-by-piece reading must take over: a line
  // too long for one piece with a '[' where a later piece may begin, the
  // buffer's end. Does nothing unless the last piece read ended its line.
  // The skipped raw bytes are `*data`, `*n`, valid until the next call.
  void SkipToHeader(const char* section, const char** data, size_t* n);

  // A header that the raw bytes decide on their own: the name (`n` bytes at
  // `name`, valid until the next read) and the file offset of its '['.
  struct RawHeader {
    const char* name;
    size_t n;
    uint64_t at;
  };
  // SkipToHeader with a name that rules out no header, except that each
  // header the raw bytes decide goes into `out` (room for `cap`) and is
  // passed over with its line: a '[' right at a line start, on a line of at
  // most format::kPiece raw bytes whose newline is in the buffer, whose
  // bytes up to the first ']' hold no CR, LF or NUL. Stops after `cap` of
  // them, or where SkipToHeader would stop for anything else, at a line
  // start, for the pieces to take over. Returns how many it handed out.
  // Without `may_read` it hands out none where it would have to read first,
  // so that the names handed out before stay valid.
  size_t SkipToHeaders(RawHeader* out, size_t cap, bool may_read = true);

  // The name of a header this reader handed out before, at file offset
  // `at` (the '[' of a RawHeader, or piece_offset() of a header piece),
  // read again from the buffer or the file with its CRs dropped into
  // `name` (format::kLineMax bytes): its length, or -1 when it cannot be
  // read (the reader then failed with the read's errno, or EBUSY when the
  // file no longer holds it).
  long HeaderNameAt(uint64_t at, char* name);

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

  // What a reader that surveyed the data (StartSurvey, then EndSurvey)
  // found, for a later reader of the same file while it stays locked:
  // where the data starts (after a byte order mark) and ends; that every
  // byte from its start to `written_to` is in its written form (see
  // Canonical), and every byte from `clean_from` to its end (the data's
  // end when no such part); and whether its last byte is a newline.
  struct Survey {
    uint64_t data_start = 0;
    uint64_t written_to = 0;
    uint64_t clean_from = 0;
    uint64_t data_end = 0;
    bool ends_line = false;
  };
  // Before the first read: every block read from here on is also looked
  // at for the survey, so that one pass both judges the lines and surveys
  // the data. A NUL byte in the data fails the reader with EILSEQ.
  void StartSurvey() { surveying_ = true; }
  // Reads on to the end of the data, raw, and fills `survey`. False on a
  // read error, or with EILSEQ for a NUL byte.
  bool EndSurvey(Survey* survey);
  // Lets SkipWritten pass over what `survey`, made of this file, found in
  // its written form.
  void Trust(const Survey& survey) {
    trust_ = survey;
    trusted_ = true;
  }
  // Right after NextRaw: when the trusted survey found the data from the
  // next unread byte on to its end in its written form, hands that out as
  // an offset and a length (`*ends_line`: its last byte is a newline), and
  // goes on reading after it as though it had been read. False otherwise.
  bool SkipWritten(uint64_t* at, uint64_t* n, bool* ends_line);
  // Before the first read: reading starts at `at`, a piece's offset that
  // another reader of the same file found (or the data's end), as though
  // everything before it had been read.
  void Seek(uint64_t at) {
    got_ = base_ = at;
    piece_offset_ = at;
  }

  // For a copy to a TextWriter whose output is at `out_offset` when the
  // next byte of this reader is handed out: from here on each read ends a
  // little past where a block border of the output falls, so that the
  // writer sends whole aligned blocks from this reader's buffer and keeps
  // only a little of each.
  void AlignReads(uint64_t out_offset);

  // Whether the file begins with a byte order mark, which readers skip and
  // an update keeps. Reads the first block when nothing was read yet.
  bool StartsWithMark();

  // Whether the survey found every CR of the block buffered now followed by
  // LF and every LF preceded by CR (the pair across its start included):
  // bytes handed out of it are then in their written form unless they
  // begin with that LF or end with such a CR.
  bool block_paired() const { return paired_; }

  // The file offset of a byte handed out by SkipToHeader or NextRaw.
  uint64_t Offset(const char* p) const { return base_ + static_cast<uint64_t>(p - buf_); }
  // Of the last piece ReadPiece gave: the offset of its first raw byte, and
  // whether its raw bytes are its written form (the only CR the one before
  // its newline).
  uint64_t piece_offset() const { return piece_offset_; }
  bool piece_written() const { return piece_written_; }
  // Whether that piece began a line (else it continues a long one).
  bool piece_starts_line() const { return piece_starts_line_; }

  // After the end of the data: where it ended (the first Ctrl-Z, else the
  // end of the file), and then, block by block, the raw bytes from that
  // Ctrl-Z on, each valid until the next call. False at their end or on
  // error.
  uint64_t data_end() const { return data_end_; }
  bool NextTail(const char** data, size_t* n);

  bool eof() const { return eof_; }
  bool error() const { return error_; }
  // Why the stream failed: the errno of the failed call, or EINVAL for
  // something that is not a regular file. 0 without an error.
  int error_code() const { return error_code_; }

 private:
  bool Fill(size_t keep = 0);
  // The fstat of a kUnchecked reader: false unless a regular file.
  bool CheckRegular();
  // The survey's look at `n` fresh data bytes at file offset `at`; false
  // (the reader failed with EILSEQ) when they hold a NUL byte.
  bool SurveyBlock(const char* p, size_t n, uint64_t at);

  static constexpr size_t kSmallBlock = 4096;
  // How far past an output block border an aligned read ends: room for the
  // line that straddles it, which the section search leaves to the pieces.
  static constexpr size_t kReadLead = 4096;
  static constexpr size_t kMaxHeads = 1024;

  Fs& fs_;
  int fd_;
  char* heap_ = nullptr;
  char small_[kSmallBlock];
  char* buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t size_;
  size_t got_ = 0;     // bytes the reads brought in, and the offset to read at
  bool checked_;       // known to be a regular file
  bool grow_ = false;  // the next block goes into a heap buffer
  bool at_line_start_ = true;
  bool held_cr_ = false;  // NextRaw kept back a CR that ended its block
  bool ended_ = false;    // Ctrl-Z seen or the descriptor reported its end
  bool mark_ = false;     // a byte order mark was skipped
  bool ctrl_z_ = false;   // the data ended at a Ctrl-Z, at data_end_
  uint64_t base_ = 0;     // the file offset of buf_[0]
  uint64_t data_end_ = 0;
  uint64_t tail_at_ = 0;  // where NextTail reads next
  uint64_t piece_offset_ = 0;
  bool piece_written_ = false;
  bool piece_starts_line_ = true;
  // Offsets of the block's '[' bytes, as its scan found them: complete
  // before `covered_`. `head_` is the first the section search has not
  // passed yet.
  uint16_t heads_[kMaxHeads];
  size_t nheads_ = 0;
  size_t head_ = 0;
  size_t covered_ = 0;
  bool eof_ = false;
  bool error_ = false;
  int error_code_ = 0;
  bool raw_ = false;  // only NextRaw reads on: no '[' bytes to record
  bool trusted_ = false;
  Survey trust_;
  bool aligned_ = false;  // see AlignReads
  uint64_t phase_ = 0;    // the output's offset less the input's
  // The survey so far: whether it is on; the data's start; whether the last
  // byte looked at is a CR (its pair is judged with the next byte) or a
  // newline; and, once a byte out of its written form was seen, the range
  // of the blocks that held such bytes.
  bool surveying_ = false;
  bool paired_ = false;  // see block_paired()
  uint64_t data_start_ = 0;
  bool last_cr_ = false;
  bool last_nl_ = false;
  bool dirty_ = false;
  uint64_t dirty_from_ = 0;
  uint64_t dirty_to_ = 0;
};

// A buffered text output stream over an open descriptor (not owned).
// Every newline written becomes CR LF. Errors are sticky.
//
// Given the profile's descriptor as `source`, bytes of the profile that go
// out unchanged are not copied through the buffer: as long as the output
// is the profile's own beginning, nothing is written at all (a set that
// changes nothing then costs no write), and that beginning, like any later
// large unchanged span, is copied from the profile inside the kernel
// (copy_file_range), or with reads and writes where the system refuses
// that. The profile must then not change before Flush.
class TextWriter {
 public:
  // Out of memory for the buffer makes a writer that failed with ENOMEM.
  TextWriter(Fs& fs, int fd, int source = -1);
  ~TextWriter() { free(buf_); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // New text: the output is no longer the same as the profile's.
  void Write(const char* data, size_t n);
  void Write(const char* text);  // a NUL-terminated string
  // Writes raw profile bytes, which lie at offset `at` of the profile, in
  // the written form: as they are when they already are in it (see
  // Canonical), else with every CR dropped and every LF written as CR LF.
  // `paired`: from a block the reader found paired (block_paired()).
  void WriteProfileBytes(const char* data, size_t n, uint64_t at, bool paired = false);
  // Writes the piece `in` read last, in the written form.
  void CopyPiece(const char* line, size_t n, const TextReader& in);
  // Writes `n` bytes of the profile at `at` (the source's, which must be
  // given), known to be in their written form, without their having been
  // read; `ends_line`: the last of them is a newline.
  void WriteSourceSpan(uint64_t at, uint64_t n, bool ends_line);
  // Writes bytes exactly as they are (a byte order mark, the bytes from a
  // Ctrl-Z on), which lie at offset `at` of the profile; they start no line.
  void WriteVerbatim(const char* data, size_t n, uint64_t at);
  // Whether everything written is byte for byte the profile's first `size`
  // bytes, and nothing more: each part came from the same offset of it,
  // already in its written form.
  bool Same(uint64_t size) const { return ok_ && same_ && written_ == size; }
  // The bytes written so far.
  uint64_t written() const { return written_; }
  void PutByte(char c) { Write(&c, 1); }
  // Writes a newline unless nothing was written yet or the last byte written
  // was one, so that what follows starts a line of its own.
  void EnsureLineStart();
  // Hands everything buffered to the descriptor. False, with errno set to
  // that of the first failed write, if any write failed.
  bool Flush();
  bool ok() const { return ok_; }

 private:
  void Append(const char* data, size_t n);
  void Converted(const char* data, size_t n);
  // Bytes of the profile at `at`, already in the written form: a span of
  // the source where one may be, else buffered.
  void Span(const char* data, size_t n, uint64_t at);
  void FlushBuffer();
  // Writes the pending span of the source, and empties it.
  void EmitSpan();
  bool CopySpan(uint64_t at, uint64_t n);
  bool ReadSpan(uint64_t at, size_t n);
  void Failed() {
    ok_ = false;
    error_code_ = errno;
  }

  Fs& fs_;
  int fd_;
  char* buf_;
  size_t len_ = 0;
  bool ok_ = true;
  int error_code_ = 0;
  bool at_line_start_ = true;
  bool same_ = true;
  uint64_t written_ = 0;
  uint64_t out_at_ = 0;  // the bytes handed to the descriptor
  int source_;
  // Output not yet written that is the source's bytes [span_at_, +span_len_),
  // after everything buffered went out (the buffer is empty meanwhile).
  uint64_t span_at_ = 0;
  uint64_t span_len_ = 0;
  bool kernel_copy_ = true;  // copy_file_range not refused yet
};

// The byte order mark the readers skip and an update keeps (format.h).
using format::kByteOrderMark;
using format::kByteOrderMarkSize;

// Whether raw bytes are already in the written form: every CR followed by
// LF, every LF preceded by CR. Nothing outside `data` is looked at, so a
// leading LF or a trailing CR counts as stray.
bool Canonical(const char* data, size_t n);

// The written form of `n` bytes of text: every newline becomes CR LF. The
// spans are handed to `emit(data, n)` in order.
template <typename Emit>
void ToWritten(const char* data, size_t n, Emit emit) {
  const char* end = data + n;
  for (const char* p = data; p < end;) {
    const char* nl =
        static_cast<const char*>(std::memchr(p, format::kLF, static_cast<size_t>(end - p)));
    if (nl == nullptr) {
      emit(p, static_cast<size_t>(end - p));
      break;
    }
    emit(p, static_cast<size_t>(nl - p));
    emit(format::kLineEnd, format::kLineEndSize);
    p = nl + 1;
  }
}

// A writer into a growing buffer, for content small enough to hand over
// whole (a new profile's two lines): the same written form as TextWriter.
// Out of memory is sticky: ok() false, errno ENOMEM.
class StringWriter {
 public:
  StringWriter() = default;
  ~StringWriter() { free(text_); }
  StringWriter(const StringWriter&) = delete;
  StringWriter& operator=(const StringWriter&) = delete;

  void Write(const char* data, size_t n) {
    ToWritten(data, n, [&](const char* d, size_t k) { Append(d, k); });
  }
  void Write(const char* text) { Write(text, std::strlen(text)); }
  void PutByte(char c) { Write(&c, 1); }
  bool ok() const { return ok_; }
  const char* data() const { return text_; }
  size_t size() const { return len_; }

 private:
  void Append(const char* d, size_t k) {
    if (!ok_) return;
    if (k > cap_ - len_) {
      size_t cap = cap_ > 0 ? cap_ : 64;
      while (cap - len_ < k) {
        if (cap > static_cast<size_t>(-1) / 2) return Fail();
        cap *= 2;
      }
      char* grown = static_cast<char*>(realloc(text_, cap));
      if (grown == nullptr) return Fail();
      text_ = grown;
      cap_ = cap;
    }
    std::memcpy(text_ + len_, d, k);
    len_ += k;
  }
  void Fail() {
    ok_ = false;
    errno = ENOMEM;
  }

  char* text_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool ok_ = true;
};

}  // namespace text
}  // namespace profiles

#endif  // PROFILES_TEXT_TEXT_STREAM_H_
