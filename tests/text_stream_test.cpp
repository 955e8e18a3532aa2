// SPDX-License-Identifier: MIT
// The text streams: CR dropped, Ctrl-Z ending the data, 255-byte pieces, the
// end-of-file indicator, read errors, and CR LF on output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/fault_fs.h"
#include "os/search.h"
#include "text/text_stream.h"
#include "test_util.h"

namespace {

using profiles::testing::FaultFs;
using profiles::text::TextReader;
using profiles::text::TextWriter;

struct Piece {
  std::string bytes;
  bool eof;  // the indicator right after the read
  bool operator==(const Piece& o) const { return bytes == o.bytes && eof == o.eof; }
};

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{" << testutil::Show(p.bytes) << (p.eof ? ", eof}" : "}");
}

// Reads a file piece by piece until the end; the last entry is the empty
// read that reports it.
std::vector<Piece> ReadAll(profiles::os::Fs& fs, const std::string& path,
                           size_t size = TextReader::kUnknownSize) {
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  TextReader in(fs, fd, size);
  std::vector<Piece> pieces;
  char line[profiles::format::kLineMax];
  for (;;) {
    size_t n = in.ReadPiece(line);
    EXPECT_EQ(line[n], '\0');
    pieces.push_back({std::string(line, n), in.eof()});
    if (n == 0) break;
  }
  EXPECT_FALSE(in.error());
  close(fd);
  return pieces;
}

// The reading rules one byte at a time, as a line reader of a DOS runtime
// does them: the model the buffered reader must agree with.
std::string reference_convert(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\x1a') break;
    if (c != '\r') out += c;
  }
  return out;
}

std::vector<Piece> Model(const std::string& raw) {
  std::vector<Piece> pieces;
  size_t i = 0;
  bool ended = false;
  for (;;) {
    std::string piece;
    bool eof = false;
    while (piece.size() < 255) {
      if (ended || i == raw.size() || raw[i] == '\x1a') {
        ended = eof = true;
        break;
      }
      char c = raw[i++];
      if (c == '\r') continue;
      piece += c;
      if (c == '\n') break;
    }
    pieces.push_back({piece, eof});
    if (piece.empty()) return pieces;
  }
}

TEST(TextReader, ConvertsAndCutsLikeTheModel) {
  const std::string k300 = std::string(299, 'a') + "\n";
  struct Case {
    const char* label;
    std::string raw;
  };
  const Case cases[] = {
      {"crlf lines", "a\r\nb\r\n"},
      {"last line without line end", "a\r\nb"},
      {"CR anywhere", "x\r\ry\r\n\r"},
      {"Ctrl-Z ends the data", std::string("ab\x1a"
                                           "cd\r\n")},
      {"Ctrl-Z first", std::string("\x1a"
                                   "[A]\r\n")},
      {"300-byte line", k300},
      {"255 bytes at the end", std::string(255, 'b')},
      {"254 bytes and a line end", std::string(254, 'c') + "\n"},
      {"255 bytes then CR LF", std::string(255, 'd') + "\r\n"},
      {"CRs make a long raw line short",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "e\r";
         return s + "\n";
       }()},
      {"NUL inside a line", std::string("a\0b\r\n", 5)},
      {"only CRs", "\r\r\r"},
      {"empty", ""},
  };
  profiles::os::PosixFs posix;
  FaultFs short_io;
  short_io.set_short_io(true);
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("f", c.raw);
    EXPECT_EQ(ReadAll(posix, "f"), Model(c.raw)) << c.label;
    EXPECT_EQ(ReadAll(short_io, "f"), Model(c.raw)) << c.label << " (short reads)";
  }
}

// The size fstat gave ends the data without a read to confirm it, but only
// when a short read brought the total to exactly that size: a file that grew
// or shrank since, or a kernel file that reports 0, is read to its end.
TEST(TextReader, FileSizeSavesTheConfirmingReadOnlyWhenItMatches) {
  std::string large;
  while (large.size() < 100000) large += "key=" + std::to_string(large.size()) + "\r\n";
  const std::string small = "[A]\r\nx=1\r\ny";
  // Just past the inline buffer, with its last bytes read from the heap one.
  const std::string just_over = large.substr(0, 4100);
  const size_t unknown = TextReader::kUnknownSize;
  const size_t unchecked = TextReader::kUnchecked;
  struct Case {
    const char* label;
    const std::string& raw;
    size_t size;
    bool short_io;
    long reads;  // read calls, the one that returns 0 included; 0: not counted
    long fstats;
  };
  const Case cases[] = {
      {"small, size matches", small, small.size(), false, 1, 0},
      {"small, size unknown", small, unknown, false, 2, 0},
      {"small, grew since", small, small.size() - 3, false, 2, 0},
      {"small, shrank since", small, small.size() + 3, false, 2, 0},
      {"small, reported as 0", small, 0, false, 2, 0},
      {"small, short reads", small, small.size(), true, 0, 0},
      {"small, unchecked", small, unchecked, false, 2, 0},
      {"small, unchecked, short reads", small, unchecked, true, 0, 0},
      {"just over the inline buffer, unchecked", just_over, unchecked, false, 2, 1},
      {"large, size matches", large, large.size(), false, 2, 0},
      {"large, size unknown", large, unknown, false, 3, 0},
      {"large, grew since", large, large.size() - 1, false, 3, 0},
      {"large, size a block", large, profiles::os::kBlockSize, false, 3, 0},
      {"large, short reads", large, large.size(), true, 0, 0},
      // The first read fills the inline buffer; fstat's size then saves the
      // last read.
      {"large, unchecked", large, unchecked, false, 3, 1},
      {"large, unchecked, short reads", large, unchecked, true, 0, 1},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir dir;
    testutil::WriteFile("f", c.raw);
    FaultFs fs;
    fs.set_short_io(c.short_io);
    fs.FailAt(0, 0);
    EXPECT_EQ(ReadAll(fs, "f", c.size), Model(c.raw)) << c.label;
    const auto count = [&](const char* call) {
      return std::count(fs.log().begin(), fs.log().end(), std::string(call));
    };
    if (c.reads != 0) {
      EXPECT_EQ(count("pread"), c.reads) << c.label;
    }
    EXPECT_EQ(count("fstat"), c.fstats) << c.label;
  }
}

TEST(TextReader, UncheckedReaderUsesNothingButARegularFile) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("dir", 0755), 0);
  // A FIFO that holds data: the reader must leave it there.
  const std::string data = "[A]\r\nx=1\r\n";
  testutil::FifoHolding fifo("fifo", data);
  struct Case {
    const char* path;
    bool error;  // else an empty file
  };
  // /dev/zero gives a full inline buffer at once: its bytes must not come
  // out as pieces before the status check turns them down.
  const Case cases[] = {{"dir", true}, {"fifo", true}, {"/dev/zero", true}, {"/dev/null", false}};
  for (const Case& c : cases) {
    const int fd = open(c.path, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << c.path;
    profiles::os::PosixFs posix;
    TextReader in(posix, fd, TextReader::kUnchecked);
    char line[profiles::format::kLineMax];
    EXPECT_EQ(in.ReadPiece(line), 0u) << c.path;
    EXPECT_EQ(in.error(), c.error) << c.path;
    EXPECT_EQ(in.eof(), !c.error) << c.path;
    close(fd);
  }
  EXPECT_EQ(fifo.Unread(), data);
}

TEST(TextReader, AgreesWithModelAcrossBlocksOnRandomProfiles) {
  std::mt19937 rng(20261220);
  const char alphabet[] = "ab=[];\r\n\r\n\x1a\0";
  for (int round = 0; round < 20; ++round) {
    std::string raw;
    size_t size = 1 + rng() % 300000;
    while (raw.size() < size) {
      // Mostly ordinary lines, now and then a long one or a stray byte.
      size_t len = rng() % 10 == 0 ? rng() % 700 : rng() % 40;
      for (size_t i = 0; i < len; ++i) raw += static_cast<char>('a' + rng() % 26);
      char extra = alphabet[rng() % (sizeof alphabet - 1)];
      if (extra == '\x1a' && rng() % 50 != 0) extra = 'z';  // keep most data alive
      raw += extra;
      raw += "\r\n";
    }
    testutil::ScratchDir dir;
    testutil::WriteFile("f", raw);
    profiles::os::PosixFs posix;
    ASSERT_EQ(ReadAll(posix, "f"), Model(raw)) << "round " << round;
  }
}

TEST(TextReader, ReportsReadErrorApartFromEnd) {
  testutil::ScratchDir dir;
  testutil::WriteFile("f", "[A]\r\nx=1\r\n");
  int fd = open("f", O_RDONLY);
  FaultFs fs;
  fs.FailAt(1, EIO);
  TextReader in(fs, fd);
  char line[profiles::format::kLineMax];
  EXPECT_EQ(in.ReadPiece(line), 0u);
  EXPECT_TRUE(in.error());
  EXPECT_FALSE(in.eof());
  close(fd);
}

TEST(TextReader, RawBlocksGiveTheWrittenFormOfTheRest) {
  // CR, LF and CR LF placed at random, so that many fall on block borders.
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    std::string raw = "[A]\r\n";
    const size_t size = 1000 + rng() % 200000;
    while (raw.size() < size) {
      switch (rng() % 8) {
        case 0:
          raw += '\r';
          break;
        case 1:
          raw += '\n';
          break;
        case 2:
        case 3:
          raw += "\r\n";
          break;
        default:
          raw += std::string(rng() % 90, 'a');
      }
    }
    if (round % 5 == 0)
      raw +=
          "\x1a"
          "gone\r\n";
    testutil::ScratchDir dir;
    testutil::WriteFile("f", raw);
    int fd = open("f", O_RDONLY);
    FaultFs fs;
    fs.set_short_io(round % 3 == 0);
    TextReader in(fs, fd);
    // A surveying reader tells which blocks are paired, and the writer
    // then looks only at their ends.
    if (round % 2 == 0) in.StartSurvey();
    char line[profiles::format::kLineMax];
    ASSERT_EQ(in.ReadPiece(line), 4u);
    // Some whole lines are taken from the buffer first and written as well.
    const char* skipped;
    size_t n = in.Buffered(&skipped);
    const void* nl = memrchr(skipped, '\n', std::min<size_t>(n, 1 + rng() % 60000));
    n = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - skipped) + 1 : 0;
    in.Consume(n);
    int out_fd = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
      TextWriter out(fs, out_fd);
      out.WriteProfileBytes(skipped, n, in.Offset(skipped), in.block_paired());
      const char* data;
      while (in.NextRaw(&data, &n)) {
        std::string block(data, n);
        EXPECT_EQ(profiles::text::Canonical(data, n),
                  block == testutil::WrittenForm(reference_convert(block)));
        out.WriteProfileBytes(data, n, in.Offset(data), in.block_paired());
      }
      EXPECT_TRUE(out.Flush());
    }
    close(out_fd);
    const std::string got = testutil::ReadFile("out");
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(got, testutil::WrittenForm(reference_convert(raw.substr(5)))) << "round " << round;
    close(fd);
  }
}

// The survey of a pass that reads pieces, then the rest raw: where the
// data starts and ends, whether it ends a line, that it is in its written
// form from its start up to `written_to` and from `clean_from` on (bounds
// at or before the first stray CR or LF, and past the last), and a NUL
// byte in the data (never in the tail) fails it with EILSEQ.
TEST(TextReader, SurveyTellsWhereTheWrittenFormHolds) {
  std::mt19937 rng(8);
  for (int round = 0; round < 200; ++round) {
    std::string raw;
    const char* const marks[] = {"", "", "\xEF\xBB\xBF", "\xEF\r\xBB\xBF"};
    raw += marks[rng() % 4];
    const size_t size = rng() % 3 == 0 ? rng() % 5000 : 60000 + rng() % 140000;
    const size_t strays = rng() % 3 == 0 ? 0 : 1 + rng() % 3;
    while (raw.size() < size) raw += std::string(1 + rng() % 90, 'a') + "\r\n";
    // Lone CRs and LFs, at block borders too, and a CR LF split by one.
    for (size_t i = 0; i < strays; ++i) {
      const size_t at = rng() % 2 == 0
                            ? rng() % (raw.size() + 1)
                            : std::min<size_t>(raw.size(), 65536 * (1 + rng() % 3) - rng() % 3);
      raw.insert(at, 1, rng() % 2 == 0 ? '\r' : '\n');
    }
    const bool nul = rng() % 6 == 0;
    if (nul) raw.insert(rng() % (raw.size() + 1), 1, '\0');
    const bool tail = rng() % 4 == 0;
    if (tail) raw += "\x1a[T]\r\n\0\n";
    testutil::ScratchDir dir;
    testutil::WriteFile("f", raw);

    // The model, byte by byte.
    const size_t start = raw.compare(0, 3, "\xEF\xBB\xBF") == 0     ? 3
                         : raw.compare(0, 4, "\xEF\r\xBB\xBF") == 0 ? 4
                                                                    : 0;
    const size_t end = std::min(raw.find('\x1a'), raw.size());
    const bool holds_nul = raw.find('\0') < end;
    size_t first = end, last = 0;
    bool any = false;
    for (size_t i = start; i < end; ++i) {
      const bool stray = raw[i] == '\r'   ? i + 1 >= end || raw[i + 1] != '\n'
                         : raw[i] == '\n' ? i == start || raw[i - 1] != '\r'
                                          : false;
      if (!stray) continue;
      if (!any) first = i;
      any = true;
      last = i;
    }

    const std::string where = "round " + std::to_string(round);
    int fd = open("f", O_RDONLY);
    profiles::os::PosixFs fs;
    TextReader in(fs, fd, raw.size());
    in.StartSurvey();
    char line[profiles::format::kLineMax];
    for (size_t k = rng() % 40; k > 0 && in.ReadPiece(line) != 0;) --k;
    TextReader::Survey survey;
    const bool ok = in.EndSurvey(&survey);
    close(fd);
    if (holds_nul) {
      EXPECT_FALSE(ok) << where;
      EXPECT_EQ(in.error_code(), EILSEQ) << where;
      continue;
    }
    ASSERT_TRUE(ok) << where;
    EXPECT_EQ(survey.data_start, start) << where;
    EXPECT_EQ(survey.data_end, end) << where;
    EXPECT_EQ(survey.ends_line, end > start && raw[end - 1] == '\n') << where;
    if (any) {
      EXPECT_LE(survey.written_to, first) << where;
      EXPECT_GT(survey.clean_from, last) << where;
    } else {
      EXPECT_EQ(survey.written_to, end) << where;
      EXPECT_LE(survey.clean_from, start) << where;
    }
  }
}

TEST(TextWriter, WritesCrLfAndSurvivesShortWrites) {
  testutil::ScratchDir dir;
  int fd = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FaultFs fs;
  fs.set_short_io(true);
  std::string big(100000, 'x');
  {
    TextWriter out(fs, fd);
    out.Write("a\nb");
    out.EnsureLineStart();
    out.EnsureLineStart();  // only one line end for the open line
    out.Write(big.data(), big.size());
    out.Write("\n\n", 2);
    out.EnsureLineStart();
    EXPECT_TRUE(out.Flush());
  }
  close(fd);
  EXPECT_EQ(testutil::ReadFile("out"), "a\r\nb\r\n" + big + "\r\n\r\n");
}

TEST(TextWriter, FailedWriteIsSticky) {
  testutil::ScratchDir dir;
  int fd = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FaultFs fs;
  fs.FailAt(1, ENOSPC);
  TextWriter out(fs, fd);
  out.Write("a\n");
  EXPECT_FALSE(out.Flush());
  out.Write("b\n");
  EXPECT_FALSE(out.Flush());
  EXPECT_FALSE(out.ok());
  close(fd);
}

}  // namespace
