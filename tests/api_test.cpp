// SPDX-License-Identifier: MIT
// The calls since 1.1: the walks against a model of what lookups reach and
// against the lookups themselves, the path of a name, the readers' wait,
// and the edit against the single calls one by one, byte for byte, on
// generated profiles, with every system call of its commit failed in turn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_log.h"
#include "generated_profile.h"
#include "profiles/internal.h"
#include "profiles/profiles.h"
#include "profiles/reads.h"
#include "testing/fault_fs.h"
#include "testing/reference_lookup.h"
#include "test_util.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Walked = std::vector<std::pair<std::string, Entries>>;

std::string Folded(const std::string& s) {
  std::string f;
  for (char c : s) f += reference::Up(c);
  return f;
}

// What the walks should hand out, from the reading rules alone: the first
// header of each name, in it the first key line of each name up to the
// next piece that begins with '[', each value up to the line end.
Walked ModelWalk(const std::string& raw) {
  Walked out;
  std::set<std::string> sections, keys;
  bool listing = false;
  for (const std::string& piece : reference::Pieces(reference::Convert(raw))) {
    const char* line = piece.c_str();  // a reader ends a piece at its NUL
    if (line[0] == '[') {
      listing = false;
      const char* close = std::strchr(line + 1, ']');
      if (close == nullptr) continue;
      const std::string name(line + 1, close);
      if (!sections.insert(Folded(name)).second) continue;
      out.push_back({name, {}});
      keys.clear();
      listing = true;
      continue;
    }
    if (!listing) continue;
    const char* eq = std::strchr(line, '=');
    if (eq == nullptr) continue;
    const std::string key(line, eq);
    if (!keys.insert(Folded(key)).second) continue;
    out.back().second.push_back({key, std::string(eq + 1, std::strcspn(eq + 1, "\n"))});
  }
  return out;
}

int OnSection(void* ctx, const char* name) {
  static_cast<Walked*>(ctx)->push_back({name, {}});
  return 0;
}

int OnEntry(void* ctx, const char* key, const char* value) {
  static_cast<Walked*>(ctx)->back().second.push_back({key, value});
  return 0;
}

int CollectEntry(void* ctx, const char* key, const char* value) {
  static_cast<Entries*>(ctx)->push_back({key, value});
  return 0;
}

// The whole profile through the one-pass walk of a reader.
Walked ReadAll(const char* file) {
  Walked got;
  profiles_read* r = profiles_read_open(file);
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(profiles_read_sections(r, OnSection, OnEntry, &got), 1);
  profiles_read_close(r);
  return got;
}

TEST(Walks, HandOutWhatTheModelAndTheLookupsFindOnGeneratedProfiles) {
  std::mt19937 rng(31);
  testutil::ScratchDir dir;
  for (int round = 0; round < 300; ++round) {
    const std::string raw = testutil::GeneratedProfile(rng, 1 + rng() % 40);
    testutil::WriteFile("p.ini", raw);
    const Walked want = ModelWalk(raw);
    SCOPED_TRACE(testutil::Show(raw));
    ASSERT_EQ(ReadAll("p.ini"), want);
    // The section walk alone, and each section's entries alone.
    Walked sections;
    ASSERT_EQ(profiles_sections("p.ini", OnSection, &sections), 1);
    ASSERT_EQ(sections.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(sections[i].first, want[i].first);
      Entries entries;
      ASSERT_EQ(profiles_entries("p.ini", want[i].first.c_str(), CollectEntry, &entries), 1);
      EXPECT_EQ(entries, want[i].second);
      // Each entry is what the lookup of it returns (the default for an
      // empty value), and the existence test finds it.
      for (const auto& [key, value] : entries) {
        char buf[512];
        const int16_t n = GetPrivateProfileString(want[i].first.c_str(), key.c_str(), "\x01", buf,
                                                  sizeof buf, "p.ini");
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), value.empty() ? "\x01" : value) << key;
      }
    }
    // A name the lookups find a value for is in the walk (but for one that
    // holds '=': a lookup matches it on a line whose key is its start).
    profiles_read* r = profiles_read_open("p.ini");
    for (int probe = 0; probe < 10; ++probe) {
      const std::string app = testutil::GeneratedName(rng), key = testutil::GeneratedName(rng);
      if (key.find('=') != std::string::npos) continue;
      std::string buf(512, '\0');
      const int16_t n = reference::GetString(&raw, app.c_str(), key.c_str(), nullptr, buf, 512);
      const int has = profiles_read_exists(r, app.c_str(), key.c_str());
      if (n > 0) {
        EXPECT_EQ(has, 1) << app << "/" << key;
        Entries entries;
        ASSERT_EQ(profiles_entries("p.ini", app.c_str(), CollectEntry, &entries), 1);
        bool listed = false;
        for (const auto& e : entries) listed = listed || Folded(e.first) == Folded(key);
        EXPECT_TRUE(listed) << app << "/" << key;
      }
    }
    profiles_read_close(r);
  }
}

int StopAfterTwo(void* ctx, const char*) { return ++*static_cast<int*>(ctx) == 2; }

TEST(Walks, StopWhereTheCallbackSaysAndReportWhatIsMissing) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[a]\r\nk=1\r\n[b]\r\n[c]\r\n");
  int seen = 0;
  EXPECT_EQ(profiles_sections("p.ini", StopAfterTwo, &seen), 1);
  EXPECT_EQ(seen, 2);
  struct Case {
    const char* file;
    const char* section;
    int err;
  } cases[] = {
      {"none.ini", "a", ENOENT},  {"p.ini", "z", ENOENT}, {nullptr, "a", EINVAL},
      {"p.ini", nullptr, EINVAL}, {".", "a", EISDIR},
  };
  for (const Case& c : cases) {
    Entries entries;
    errno = 0;
    EXPECT_EQ(profiles_entries(c.file, c.section, CollectEntry, &entries), 0) << c.file;
    EXPECT_EQ(errno, c.err) << (c.file ? c.file : "null") << " "
                            << (c.section ? c.section : "null");
  }
  errno = 0;
  EXPECT_EQ(profiles_sections("none.ini", OnSection, nullptr), 0);
  EXPECT_EQ(errno, ENOENT);
  // An empty profile is read: no section, result 1, errno as it was.
  testutil::WriteFile("e.ini", "");
  Walked none;
  errno = 1234;
  EXPECT_EQ(profiles_sections("e.ini", OnSection, &none), 1);
  EXPECT_EQ(errno, 1234);
  EXPECT_TRUE(none.empty());
  profiles_read* r = profiles_read_open("p.ini");
  EXPECT_EQ(profiles_read_exists(r, "A", nullptr), 1);
  EXPECT_EQ(profiles_read_exists(r, "c", nullptr), 1);
  errno = 0;
  EXPECT_EQ(profiles_read_exists(r, "a", "j"), 0);
  EXPECT_EQ(errno, ENOENT);
  profiles_read_close(r);
}

// The section names of a model walk, in order.
std::vector<std::string> ModelSections(const std::string& raw) {
  std::vector<std::string> names;
  for (const auto& section : ModelWalk(raw)) names.push_back(section.first);
  return names;
}

int CollectSection(void* ctx, const char* name) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  return 0;
}

// The section walk judges most headers on the raw bytes and keeps of each
// name only a hash and where its header is, reading an earlier name again
// when a later one hashes the same: each header the raw bytes cannot
// decide, placed at every distance from the reader's block borders, with
// earlier names far back (read again from the file) and near (still in
// the block), must give what the pieces give.
TEST(Walks, SectionWalkGivesWhatThePiecesGiveWhereverAHeaderFalls) {
  const std::string n253(253, 'n'), n254(254, 'm');
  const std::string later_piece = std::string(255, 'x') + "[Later]\r\n";
  const struct Case {
    const char* what;
    std::string lines;
  } cases[] = {
      {"names differing only in letter case, at both ends of the alphabet",
       "[Zone]\r\n[zONE]\r\n[alpha]\r\n[ALPHA]\r\n[a]\r\n[A]\r\n[z]\r\n[Z]\r\n"},
      {"bytes past ASCII are not folded", "[\xe4x]\r\n[\xc4x]\r\n[\xe4X]\r\n"},
      {"a header in a later 255-byte piece of a long line", later_piece + "[later]\r\n"},
      {"a header line longer than a piece", "[Long]" + std::string(400, ' ') + "\r\n[long]\r\n"},
      {"a 253-byte name fills its piece, a 254-byte one has no ']' in it",
       "[" + n253 + "]\r\n[" + n254 + "]\r\n[" + n253 + "]\r\n[" + n254 + "]x\r\n"},
      {"CR-only line ends and CRs in and before names",
       "[cr]\r[cr2]\r\r\n\r[cr]\r\n[c\rr]\r\n[c\r\rr2]\r\n\r\r[cr3]\r\n[cr\r]\r\n"},
      {"a NUL before the ']'", std::string("[nu\0l]\r\n[nu]\r\n", 14)},
      {"'[' inside lines and after a header", "x[no]\r\n [no]\r\n[one][two]\r\n[two]\r\n"},
      {"a header without its line end before a Ctrl-Z", "[cz]\r\n[last]\x1a[after]\r\n"},
      {"a Ctrl-Z inside a name", "[ctrl\x1az]\r\n[ctrl]\r\n"},
  };
  testutil::ScratchDir dir;
  // Enough names that the table grows, each named again far later.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "[name" + std::to_string(i) + "]\r\nk=v\r\n";
  for (const Case& c : cases) {
    const std::string& body = c.lines;
    for (const size_t border : {size_t{4096}, size_t{65536}, size_t{2 * 65536}}) {
      for (size_t shift = 0; shift < 40; shift += 3) {
        // Filler lines that put the case's first bytes `shift` short of a
        // border (or past it, where the filler ends in a long line).
        std::string raw;
        while (raw.size() + 64 < border - shift) raw += "filler=line of text\r\n";
        raw += std::string(border - shift - raw.size() - 2, 'f') + "\r\n";
        raw += body + many + body;
        for (const bool mark : {false, true}) {
          const std::string file = mark ? "\xEF\xBB\xBF" + raw : raw;
          testutil::WriteFile("p.ini", file);
          std::vector<std::string> got;
          ASSERT_EQ(profiles_sections("p.ini", CollectSection, &got), 1);
          ASSERT_EQ(got, ModelSections(file))
              << c.what << ", " << shift << " short of " << border << (mark ? ", marked" : "");
        }
      }
    }
  }
  // A byte order mark with a CR among its bytes, then a header at once.
  const std::string marked = "\xEF\r\xBB\xBF[m]\r\n[M]\r\n[n]\r\n";
  testutil::WriteFile("p.ini", marked);
  std::vector<std::string> got;
  ASSERT_EQ(profiles_sections("p.ini", CollectSection, &got), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(got, ModelSections(marked));
}

int StopAtCount(void* ctx, const char* name) {
  auto& [left, got] = *static_cast<std::pair<size_t, std::vector<std::string>>*>(ctx);
  got.push_back(name);
  return --left == 0;
}

// The section walk keeps of each name only a 32-bit hash and tells names
// apart by their bytes only where hashes meet, in buckets of eight slots
// probed one after the other. Each pair here shares its hash although the
// names differ, and the "w" names all start their probe at the table's
// last bucket while it is small, so that they overflow bucket after bucket
// and wrap around to the first, before and after the table grows (on a
// little-endian machine: the hash takes the bytes eight at a time). Each
// name comes first as its own header, its partner far later (past the
// reader's block, so that the earlier name is read again from the file),
// then both again in other letter cases, near and far, each header in
// forms the raw bytes decide and forms the pieces do.
TEST(Walks, NamesWhoseHashesMeetAreToldApartByTheirBytes) {
  const int pairs[][2] = {
      {871695, 2407546},  {110034, 2536993},  {1522895, 2155306}, {410216, 2183201},
      {1387732, 2349566}, {270530, 2009322},  {892587, 969861},   {1915627, 2339929},
      {1410760, 2062025}, {711717, 1166646},  {443877, 2913873},  {1661919, 2803834},
      {1704625, 1952104}, {1823319, 2611290}, {273268, 1077545},  {1806252, 2569965},
  };
  const int at_the_end[] = {
      73,    104,   369,   490,   499,   611,   829,   1082,  1124,  1142,  1267,  1447,
      1583,  1758,  1809,  1828,  2275,  2393,  2919,  2927,  2976,  3024,  3132,  3491,
      3768,  3825,  3878,  3902,  3942,  4793,  5161,  5269,  5325,  5364,  5430,  5593,
      5657,  5659,  5705,  5839,  5981,  6050,  6719,  6854,  7377,  7385,  7692,  7800,
      7873,  7929,  7947,  7953,  7990,  8034,  8051,  8161,  8244,  8248,  8282,  8566,
      8568,  8734,  8747,  8852,  8976,  8978,  9052,  9383,  9385,  9565,  9654,  9883,
      9906,  10012, 10127, 10285, 10454, 10507, 10566, 10591, 10604, 10763, 10999, 11017,
      11132, 11282, 11306, 11503, 11579, 11731, 11927, 12095, 12124, 12462, 12874, 12960,
      13136, 13217, 13324, 13443, 13778, 13947, 14000, 14266, 14314, 14436, 14493, 14736,
      14955, 14966, 15123, 15136, 15210, 15308, 15325, 15372, 15629, 15678, 15731, 15794,
  };
  // A header as the raw bytes decide it, and three the pieces decide: a CR
  // before its '[', a line longer than a piece, a CR inside the name.
  const auto header = [](const std::string& name, size_t form) {
    switch (form % 4) {
      case 0:
        return "[" + name + "]\r\nk=v\r\n";
      case 1:
        return "\r[" + name + "]\r\n";
      case 2:
        return "[" + name + "]" + std::string(300, ' ') + "\r\n";
      default:
        return "[" + name.substr(0, 1) + "\r" + name.substr(1) + "]\r\n";
    }
  };
  std::vector<std::string> first, later;
  for (const auto& pair : pairs) {
    first.push_back("c" + std::to_string(pair[0]));
    later.push_back("c" + std::to_string(pair[1]));
  }
  for (size_t i = 0; i < std::size(at_the_end); ++i)
    (i % 2 == 0 ? first : later).push_back("w" + std::to_string(at_the_end[i]));
  std::string far;
  while (far.size() < 70000) far += "; between the headers, past the reader's block\r\n";
  std::string raw;
  for (size_t i = 0; i < first.size(); ++i) raw += header(first[i], i);
  raw += far;
  for (size_t i = 0; i < later.size(); ++i) {
    raw += header(later[i], i + 1);
    raw += header(Folded(first[i % first.size()]), i + 2);
  }
  raw += far;
  for (size_t i = 0; i < later.size(); ++i) {
    raw += header(Folded(later[i]), i + 3);
    raw += header(first[i % first.size()], i);
  }
  testutil::ScratchDir dir;
  for (const bool mark : {false, true}) {
    const std::string file = mark ? "\xEF\xBB\xBF" + raw : raw;
    testutil::WriteFile("p.ini", file);
    const std::vector<std::string> want = ModelSections(file);
    ASSERT_EQ(want.size(), first.size() + later.size());
    std::vector<std::string> got;
    ASSERT_EQ(profiles_sections("p.ini", CollectSection, &got), 1);
    ASSERT_EQ(got, want) << (mark ? "marked" : "");
    // Stopped after each header in turn: the walk up to there.
    for (size_t stop = 1; stop <= want.size(); ++stop) {
      std::pair<size_t, std::vector<std::string>> stopping{stop, {}};
      ASSERT_EQ(profiles_sections("p.ini", StopAtCount, &stopping), 1);
      ASSERT_EQ(stopping.second, std::vector<std::string>(want.begin(), want.begin() + stop))
          << "stopped after " << stop << (mark ? ", marked" : "");
    }
    // Reads cut short, the earlier names read again byte by byte.
    profiles::testing::FaultFs fs;
    fs.set_short_io(true);
    got.clear();
    ASSERT_EQ(profiles::ReadSections(fs, "p.ini", 0, CollectSection, nullptr, &got), 1);
    EXPECT_EQ(got, want) << "short reads" << (mark ? ", marked" : "");
  }
}

// The section walk hashes a batch of headers before it hands out the one
// before: the names waiting are read from the reader's block, so a header
// line that ends right where a read ended must not let the next read
// overwrite them. Short header lines, one after the other over the first
// blocks' borders from every start, and through reads of a few bytes, so
// that line ends meet read ends everywhere.
TEST(Walks, HeadersWaitingInABatchSurviveTheNextRead) {
  std::string body;
  for (int i = 0; body.size() < 140000; ++i)
    body += (i % 3 == 0 ? "[X" : "[x") + std::to_string(i % 9000) + (i % 2 ? "]\n" : "]\r\n");
  testutil::ScratchDir dir;
  for (size_t pad = 0; pad < 10; ++pad) {
    const std::string raw = ";" + std::string(pad, 'p') + "\r\n" + body;
    testutil::WriteFile("p.ini", raw);
    const std::vector<std::string> want = ModelSections(raw);
    ASSERT_EQ(want.size(), 9000u);
    std::vector<std::string> got;
    ASSERT_EQ(profiles_sections("p.ini", CollectSection, &got), 1);
    ASSERT_EQ(got, want) << "after " << pad;
    profiles::testing::FaultFs fs;
    fs.set_short_io(true);
    got.clear();
    ASSERT_EQ(profiles::ReadSections(fs, "p.ini", 0, CollectSection, nullptr, &got), 1);
    ASSERT_EQ(got, want) << "short reads, after " << pad;
  }
}

// A header whose name was seen blocks before is told apart by reading the
// earlier name again from the file: a read cut short there gives the same
// walk, and a failed one fails the walk with its error, the sections handed
// out before it a start of the whole walk.
TEST(Walks, ASectionWalkWhoseReadsFailOrComeShortFailsWithTheirErrorOrGivesTheSame) {
  testutil::ScratchDir dir;
  constexpr int kNames = 300;
  std::string raw;
  for (int i = 0; i < kNames; ++i) raw += "[sec" + std::to_string(i) + "]\r\nkey=value\r\n";
  while (raw.size() < 3 * 65536) raw += "; a comment between the headers\r\n";
  for (int i = 0; i < kNames; ++i) raw += "[SEC" + std::to_string(i) + "]\r\n";
  raw += "[tail]\r\n";
  testutil::WriteFile("p.ini", raw);
  const std::vector<std::string> want = ModelSections(raw);
  ASSERT_EQ(want.size(), static_cast<size_t>(kNames + 1));
  profiles::testing::FaultFs fs;
  std::vector<std::string> got;
  fs.set_short_io(true);
  ASSERT_EQ(profiles::ReadSections(fs, "p.ini", 0, CollectSection, nullptr, &got), 1);
  EXPECT_EQ(got, want);
  fs.set_short_io(false);
  fs.FailAt(0, 0);
  got.clear();
  ASSERT_EQ(profiles::ReadSections(fs, "p.ini", 0, CollectSection, nullptr, &got), 1);
  const long calls = fs.calls();
  int failed_in_the_names_seen_before = 0;
  for (long n = 1; n <= calls; ++n) {
    fs.FailAt(n, EIO);
    got.clear();
    errno = 0;
    const int r = profiles::ReadSections(fs, "p.ini", 0, CollectSection, nullptr, &got);
    SCOPED_TRACE(fs.failed() + " as call " + std::to_string(n));
    if (r == 1) {
      EXPECT_EQ(got, want);
      continue;
    }
    EXPECT_EQ(errno, EIO);
    ASSERT_LE(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    failed_in_the_names_seen_before += got.size() == static_cast<size_t>(kNames);
  }
  // Each earlier name read again is a read that can fail.
  EXPECT_GE(failed_in_the_names_seen_before, kNames);
}

TEST(Walks, AnEmptyValueCountsForExistenceAndIntegers) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[a]\r\nempty=\r\nn= 42x\r\nbig=70000\r\n");
  profiles_read* r = profiles_read_open("p.ini");
  EXPECT_EQ(profiles_read_exists(r, "a", "EMPTY"), 1);
  unsigned v = 7;
  struct Case {
    const char* key;
    int result;
    unsigned value;
    int err;
  } cases[] = {{"n", 1, 42, 0}, {"big", 1, 0, 0}, {"empty", 0, 7, ENOENT}, {"no", 0, 7, ENOENT}};
  for (const Case& c : cases) {
    v = 7;
    errno = 0;
    EXPECT_EQ(profiles_read_int(r, "a", c.key, &v), c.result) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
    EXPECT_EQ(errno, c.err) << c.key;
  }
  char buf[16];
  EXPECT_EQ(profiles_read_string(r, "a", "n", "d", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, " 42x");
  profiles_read_close(r);
}

// An open file description of the profile holding the in-place writer's
// lock, as an update that overwrites it holds it.
struct WriterLock {
  explicit WriterLock(const char* path) : fd(open(path, O_RDWR)) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0);
  }
  ~WriterLock() { close(fd); }
  int fd;
};

TEST(Walks, AReaderWaitsAsLongAsItsOptionSays) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[a]\r\nk=1\r\n");
  const WriterLock writer("p.ini");
  profiles_read* r = profiles_read_open("p.ini");
  for (int wait : {0, 300}) {
    ASSERT_EQ(profiles_read_wait(r, wait), 1);
    const auto start = std::chrono::steady_clock::now();
    Walked got;
    errno = 0;
    EXPECT_EQ(profiles_read_sections(r, OnSection, OnEntry, &got), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(got.empty());
    Entries entries;
    errno = 0;
    EXPECT_EQ(profiles_read_entries(r, "a", CollectEntry, &entries), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    char buf[8];
    errno = 0;
    EXPECT_EQ(profiles_read_string(r, "a", "k", "d", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "d");
    EXPECT_EQ(errno, EWOULDBLOCK);
    unsigned v;
    errno = 0;
    EXPECT_EQ(profiles_read_int(r, "a", "k", &v), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    const auto took = std::chrono::steady_clock::now() - start;
    // Four reads, each waiting its bound: never less.
    EXPECT_GE(took, std::chrono::milliseconds(4 * wait)) << wait;
  }
  errno = 0;
  EXPECT_EQ(profiles_read_wait(r, -1), 0);
  EXPECT_EQ(errno, EINVAL);
  profiles_read_close(r);
  errno = 0;
  EXPECT_EQ(profiles_read_open(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// A walk whose callback updates the profile it walks, through the
// library's update with `fs`.
struct Updating {
  profiles::os::Fs* fs;
  int wait_ms;
  int result = -1;
  int err = 0;
  Walked seen;
};

int UpdateFromCallback(void* ctx, const char* name) {
  Updating& u = *static_cast<Updating*>(ctx);
  u.seen.push_back({name, {}});
  if (u.result != -1) return 0;
  profiles::WriteOptions options;
  options.lock_wait_ms = u.wait_ms;
  const profiles::WriteOp op{"b", "k", "new"};
  errno = 0;
  u.result = profiles::WriteStrings(*u.fs, &op, 1, "p.ini", options);
  u.err = errno;
  return 0;
}

TEST(Walks, ACallbackThatUpdatesTheProfileCompletesOrFailsClearly) {
  const std::string before = "[a]\r\n[b]\r\nk=old\r\n[c]\r\n";
  testutil::ScratchDir dir;
  // The rename path: the update completes, and the walk goes on over the
  // content it opened.
  testutil::WriteFile("p.ini", before);
  profiles::os::PosixFs posix;
  Updating renamed{&posix, 0, -1, 0, {}};
  ASSERT_EQ(profiles_sections("p.ini", UpdateFromCallback, &renamed), 1);
  EXPECT_EQ(renamed.result, 1);
  EXPECT_EQ(renamed.seen.size(), 3u);
  EXPECT_EQ(testutil::ReadFile("p.ini"), "[a]\r\n[b]\r\nk=new\r\n[c]\r\n");
  // The copy in place (the directory refuses the rename): it waits for the
  // walk's lock as long as it may, then gives up with EWOULDBLOCK and
  // leaves the profile and the directory as they were.
  testutil::WriteFile("p.ini", before);
  profiles::testing::FaultFs probe;
  {
    const profiles::WriteOp op{"b", "k", "new"};
    ASSERT_EQ(profiles::WriteStrings(probe, &op, 1, "p.ini", profiles::WriteOptions()), 1);
  }
  const long rename = testutil::NthCall(probe.log(), "renameat");
  ASSERT_GT(rename, 0);
  for (int wait : {0, 200}) {
    testutil::WriteFile("p.ini", before);
    profiles::testing::FaultFs fs;
    fs.FailAt(rename, EACCES);
    Updating in_place{&fs, wait, -1, 0, {}};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(profiles_sections("p.ini", UpdateFromCallback, &in_place), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wait));
    EXPECT_EQ(in_place.result, 0);
    EXPECT_EQ(in_place.err, EWOULDBLOCK);
    EXPECT_EQ(in_place.seen.size(), 3u);
    EXPECT_EQ(testutil::ReadFile("p.ini"), before);
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
    // Once the walk is over, the same update goes through in place.
    fs.FailAt(rename, EACCES);
    const profiles::WriteOp op{"b", "k", "new"};
    EXPECT_EQ(profiles::WriteStrings(fs, &op, 1, "p.ini", profiles::WriteOptions()), 1);
    EXPECT_EQ(testutil::ReadFile("p.ini"), "[a]\r\n[b]\r\nk=new\r\n[c]\r\n");
  }
}

TEST(Which, GivesThePathEveryCallUses) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("bin", 0755), 0);
  testutil::WriteFile("bin/along.ini", "[a]\r\n");
  testutil::WriteFile("here.ini", "[a]\r\n");
  const std::string along = dir / "bin/along.ini";
  testutil::ScopedEnv path("PATH", (dir / "bin").c_str());
  struct Case {
    const char* file;
    size_t size;
    size_t result;
    std::string path;
    int err;
  } cases[] = {
      {"here.ini", 64, 8, "here.ini", 0},
      {"along.ini", 4096, along.size(), along, 0},
      {"none.ini", 64, 0, "none.ini", ENOENT},
      {"here.ini", 8, 0, "", ERANGE},
      {"here.ini", 9, 8, "here.ini", 0},
      {"bad*.ini", 64, 0, "", EINVAL},
      {"dir/", 64, 0, "", EINVAL},
  };
  for (const Case& c : cases) {
    char buf[4096];
    std::memset(buf, 'x', sizeof buf);
    errno = 1234;
    EXPECT_EQ(profiles_which(c.file, buf, c.size), c.result) << c.file;
    EXPECT_EQ(std::string(buf), c.path) << c.file;
    EXPECT_EQ(errno, c.err == 0 ? 1234 : c.err) << c.file;
  }
}

// --- The edit ---------------------------------------------------------

struct Op {
  const char* section;
  const char* key;
  const char* value;
};

// Names every update writes as asked (the edit refuses the others).
const char* const kEditNames[] = {"a", "A", "b", "key", "Key ", "sect", "new"};
const char* const kValues[] = {"1", "", "v", "long value with = and [x]", "42"};

std::vector<Op> RandomOps(std::mt19937& rng, size_t n) {
  auto name = [&] { return kEditNames[rng() % (sizeof kEditNames / sizeof *kEditNames)]; };
  std::vector<Op> ops;
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 5) {
      case 0:
        ops.push_back({name(), nullptr, nullptr});
        break;
      case 1:
        ops.push_back({name(), name(), nullptr});
        break;
      default:
        ops.push_back({name(), name(), kValues[rng() % (sizeof kValues / sizeof *kValues)]});
    }
  }
  return ops;
}

profiles_edit* EditOf(const char* file, const std::vector<Op>& ops) {
  profiles_edit* e = profiles_edit_open(file);
  EXPECT_NE(e, nullptr);
  for (const Op& op : ops) {
    const int took = op.key == nullptr     ? profiles_edit_delete_section(e, op.section)
                     : op.value == nullptr ? profiles_edit_delete_key(e, op.section, op.key)
                                           : profiles_edit_set(e, op.section, op.key, op.value);
    EXPECT_EQ(took, 1);
  }
  return e;
}

int Append(void* ctx, const char* data, size_t n) {
  static_cast<std::string*>(ctx)->append(data, n);
  return 0;
}

struct Stamp {
  ino_t ino;
  timespec mtime, ctime;
  bool operator==(const Stamp& o) const {
    return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<Stamp> StampOf(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return std::nullopt;
  return Stamp{st.st_ino, st.st_mtim, st.st_ctim};
}

std::optional<std::string> Content(const char* path) {
  if (!testutil::FileExists(path)) return std::nullopt;
  return testutil::ReadFile(path);
}

void Lay(const std::optional<std::string>& content) {
  unlink("p.ini");
  if (content) testutil::WriteFile("p.ini", *content);
}

// The single calls one after another: the profile they leave, and the
// errno of the first that failed otherwise than by finding nothing.
std::pair<std::optional<std::string>, int> OneByOne(const std::optional<std::string>& start,
                                                    const std::vector<Op>& ops) {
  Lay(start);
  int err = 0;
  for (const Op& op : ops) {
    errno = 0;
    if (WritePrivateProfileString(op.section, op.key, op.value, "p.ini") == 0 && errno != ENOENT) {
      err = errno;
      break;
    }
  }
  return {Content("p.ini"), err};
}

TEST(Edit, LeavesTheProfileAsTheSingleCallsOneByOne) {
  std::mt19937 rng(29);
  testutil::ScratchDir dir;
  int changed_rounds = 0, unchanged_rounds = 0, refused_rounds = 0;
  for (int round = 0; round < 400; ++round) {
    std::optional<std::string> start;
    if (round % 10 != 0) {
      std::string raw = testutil::GeneratedProfile(rng, rng() % 30);
      // Most without a NUL byte, which makes a profile no text to update.
      if (round % 7 != 0)
        for (char& c : raw)
          if (c == '\0') c = 'n';
      start = raw;
    }
    const std::vector<Op> ops = RandomOps(rng, 1 + rng() % 6);
    const auto [want, err] = OneByOne(start, ops);
    SCOPED_TRACE(start ? testutil::Show(*start) : "no profile");
    // The dry run hands out the same bytes and touches nothing.
    Lay(start);
    const std::optional<Stamp> stamp = StampOf("p.ini");
    profiles_edit* e = EditOf("p.ini", ops);
    std::string shown;
    int dry_changed = -1;
    errno = 0;
    const int dry = profiles_edit_dry_run(e, Append, &shown, &dry_changed);
    const int dry_err = errno;
    EXPECT_EQ(Content("p.ini"), start);
    EXPECT_TRUE(StampOf("p.ini") == stamp);
    EXPECT_EQ(dir.Strays(start ? std::initializer_list<std::string>{"p.ini"}
                               : std::initializer_list<std::string>{}),
              testutil::Names{});
    int changed = -1;
    errno = 0;
    const int result = profiles_edit_commit(e, &changed);
    const int commit_err = errno;
    profiles_edit_close(e);
    if (err != 0) {
      ++refused_rounds;
      EXPECT_EQ(result, 0);
      EXPECT_EQ(commit_err, err);
      EXPECT_EQ(dry, 0);
      EXPECT_EQ(dry_err, err);
      EXPECT_EQ(Content("p.ini"), start);
      continue;
    }
    EXPECT_EQ(result, 1) << commit_err;
    EXPECT_EQ(Content("p.ini"), want);
    EXPECT_EQ(changed, want != start ? 1 : 0);
    EXPECT_EQ(dry, 1) << dry_err;
    EXPECT_EQ(dry_changed, changed);
    EXPECT_EQ(shown, want.value_or(""));
    if (want == start) {
      ++unchanged_rounds;
      EXPECT_TRUE(StampOf("p.ini") == stamp);
    } else {
      ++changed_rounds;
    }
  }
  // Every kind of round happened.
  EXPECT_GT(changed_rounds, 100);
  EXPECT_GT(unchanged_rounds, 5);
  EXPECT_GT(refused_rounds, 5);
}

TEST(Edit, ChainsALargeProfileThroughUnnamedFiles) {
  // Past what the chain keeps in memory: the passes go through files
  // beside the profile, and leave none.
  testutil::ScratchDir dir;
  std::string raw;
  for (int i = 0; raw.size() < (3u << 20) / 2; ++i)
    raw += "[s" + std::to_string(i % 50) + "]\r\nkey" + std::to_string(i) + "=value\n";
  const std::vector<Op> ops = {{"s3", "key3", "x"},
                               {"s7", nullptr, nullptr},
                               {"new", "k", "v"},
                               {"s9", "key9", nullptr},
                               {"s1", "key1", "y"}};
  const auto [want, err] = OneByOne(raw, ops);
  ASSERT_EQ(err, 0);
  Lay(raw);
  profiles_edit* e = EditOf("p.ini", ops);
  std::string shown;
  int changed = 0;
  ASSERT_EQ(profiles_edit_dry_run(e, Append, &shown, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(shown == *want);
  EXPECT_EQ(Content("p.ini"), raw);
  ASSERT_EQ(profiles_edit_commit(e, &changed), 1);
  EXPECT_TRUE(Content("p.ini") == want);
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
  profiles_edit_close(e);
  // A set that changes nothing, streamed: what the writer handed out
  // before it knew, and then the rest of the profile, once each.
  e = EditOf("p.ini", {{"s3", "key3", "x"}});
  shown.clear();
  ASSERT_EQ(profiles_edit_dry_run(e, Append, &shown, &changed), 1);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(shown.size(), want->size());
  EXPECT_TRUE(shown == *want);
  profiles_edit_close(e);
}

TEST(Edit, EveryFailingCallOfACommitLeavesAllOrNothing) {
  std::mt19937 rng(37);
  // With unnamed files, and where the system makes none (named ones then).
  for (int round = 0; round < 16; ++round) {
    const bool refuse_tmpfile = round % 2 == 1;
    testutil::ScratchDir dir;
    std::string raw = testutil::GeneratedProfile(rng, 5 + rng() % 20);
    for (char& c : raw)
      if (c == '\0') c = 'n';
    std::vector<Op> ops = RandomOps(rng, 5);
    ops.push_back({"new", "k", "v"});  // something always changes
    const auto [want, err] = OneByOne(raw, ops);
    ASSERT_EQ(err, 0);
    std::vector<profiles::WriteOp> write_ops;
    for (const Op& op : ops) write_ops.push_back({op.section, op.key, op.value});
    Lay(raw);
    profiles::testing::FaultFs fs;
    fs.set_refuse_tmpfile(refuse_tmpfile);
    fs.FailAt(0, 0);
    ASSERT_EQ(profiles::WriteStrings(fs, write_ops.data(), write_ops.size(), "p.ini",
                                     profiles::WriteOptions()),
              1);
    ASSERT_TRUE(Content("p.ini") == want);
    const long calls = fs.calls();
    ASSERT_GT(calls, 5);
    for (int fault : {EIO, ENOSPC}) {
      int failed = 0;
      for (long n = 1; n <= calls; ++n) {
        Lay(raw);
        fs.FailAt(n, fault);
        errno = 0;
        bool changed = false;
        const BOOL r = profiles::WriteStrings(fs, write_ops.data(), write_ops.size(), "p.ini",
                                              profiles::WriteOptions(), &changed);
        const std::string label =
            fs.failed() + " #" + std::to_string(n) + (refuse_tmpfile ? ", no unnamed files" : "");
        const std::optional<std::string> now = Content("p.ini");
        // The whole old or the whole new profile, and nothing else left.
        EXPECT_TRUE(now == raw || now == want) << label;
        EXPECT_EQ(changed, now == want) << label;
        if (r == 1) {
          EXPECT_TRUE(now == want) << label;
        } else {
          ++failed;
          // Only the directory's sync fails after the change is in place.
          if (now == want) {
            EXPECT_EQ(fs.failed(), "fsync") << label;
          }
          EXPECT_EQ(errno, fault) << label;
        }
        EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << label;
      }
      EXPECT_GT(failed, 0);
    }
  }
}

TEST(Edit, RefusesWhatCouldNeverBeWrittenAndStaysUsable) {
  testutil::ScratchDir dir;
  profiles_edit* e = profiles_edit_open("p.ini");
  ASSERT_NE(e, nullptr);
  const std::string long_value(260, 'v');
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } refused[] = {
      {"a", "k", "x\ry"},  {"a", "k", "x\ny"},  {"a", "k", "x\x1ay"},
      {"a", "k=", "v"},    {"a", "[k", "v"},    {"a", ";k", "v"},
      {"a]", "k", "v"},    {"a\n", "k", "v"},   {nullptr, "k", "v"},
      {"a", nullptr, "v"}, {"a", "k", nullptr}, {"a", "key", long_value.c_str()},
  };
  for (const Case& c : refused) {
    errno = 0;
    EXPECT_EQ(profiles_edit_set(e, c.section, c.key, c.value), 0) << (c.key ? c.key : "null");
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(profiles_edit_delete_key(e, "a", "k=x"), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(profiles_edit_delete_section(e, "a]"), 0);
  EXPECT_EQ(profiles_edit_require_key(e, "a", "[k"), 0);
  EXPECT_EQ(profiles_edit_mode(e, 01644), 0);
  EXPECT_EQ(profiles_edit_wait(e, -5), 0);
  // Nothing taken yet: a commit has nothing to commit.
  int changed = 7;
  errno = 0;
  EXPECT_EQ(profiles_edit_commit(e, &changed), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(testutil::FileExists("p.ini"));
  // Still usable: the changes that can be written go in.
  EXPECT_EQ(profiles_edit_set(e, "a", "k", "1"), 1);
  EXPECT_EQ(profiles_edit_mode(e, 0604), 1);
  EXPECT_EQ(profiles_edit_commit(e, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(testutil::ReadFile("p.ini"), "[a]\r\nk=1\r\n");
  struct stat st;
  ASSERT_EQ(stat("p.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // Committed again: the profile holds it all already.
  const std::optional<Stamp> stamp = StampOf("p.ini");
  EXPECT_EQ(profiles_edit_commit(e, &changed), 1);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(StampOf("p.ini") == stamp);
  profiles_edit_close(e);
  errno = 0;
  EXPECT_EQ(profiles_edit_open("x/"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  profiles_edit_close(nullptr);
}

TEST(Edit, DeletesOfWhatIsNotThereAreNoChange) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[a]\nk=1\n");  // not in the written form
  const std::optional<Stamp> stamp = StampOf("p.ini");
  profiles_edit* e = EditOf("p.ini", {{"b", nullptr, nullptr}, {"a", "j", nullptr}});
  int changed = 7;
  // Success leaves errno as the caller left it: the missing names are no
  // failure.
  errno = 1234;
  EXPECT_EQ(profiles_edit_commit(e, &changed), 1);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(StampOf("p.ini") == stamp);
  EXPECT_EQ(testutil::ReadFile("p.ini"), "[a]\nk=1\n");
  std::string shown;
  errno = 1234;
  EXPECT_EQ(profiles_edit_dry_run(e, Append, &shown, &changed), 1);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(shown, "[a]\nk=1\n");
  profiles_edit_close(e);
  // With a change beside them, the same.
  e = EditOf("p.ini", {{"b", nullptr, nullptr}, {"a", "k", "2"}, {"a", "j", nullptr}});
  errno = 1234;
  EXPECT_EQ(profiles_edit_commit(e, &changed), 1);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(testutil::ReadFile("p.ini"), "[a]\r\nk=2\r\n");
  profiles_edit_close(e);
  // No profile at all: nothing made.
  e = EditOf("none.ini", {{"b", nullptr, nullptr}});
  errno = 1234;
  EXPECT_EQ(profiles_edit_commit(e, &changed), 1);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(testutil::FileExists("none.ini"));
  profiles_edit_close(e);
}

TEST(Edit, ARequiredKeyIsJudgedUnderTheLock) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[a]\r\nk=\r\n");
  struct Case {
    const char* section;
    const char* key;
    int result;
    int err;
  } cases[] = {{"A", "K", 1, 0}, {"a", "j", 0, ENOENT}, {"b", "k", 0, ENOENT}};
  for (const Case& c : cases) {
    testutil::WriteFile("p.ini", "[a]\r\nk=\r\n");
    profiles_edit* e = EditOf("p.ini", {{"a", "n", "1"}});
    EXPECT_EQ(profiles_edit_require_key(e, c.section, c.key), 1);
    std::string shown;
    errno = 0;
    EXPECT_EQ(profiles_edit_dry_run(e, Append, &shown, nullptr), c.result) << c.key;
    if (c.result == 0) {
      EXPECT_EQ(errno, c.err) << c.key;
    }
    errno = 0;
    EXPECT_EQ(profiles_edit_commit(e, nullptr), c.result) << c.key;
    if (c.result == 0) {
      EXPECT_EQ(errno, c.err) << c.key;
    }
    EXPECT_EQ(testutil::ReadFile("p.ini"), c.result ? "[a]\r\nk=\r\nn=1\r\n" : "[a]\r\nk=\r\n");
    profiles_edit_close(e);
  }
  // No profile: no key is there, and nothing is created.
  profiles_edit* e = EditOf("none.ini", {{"a", "n", "1"}});
  EXPECT_EQ(profiles_edit_require_key(e, "a", "k"), 1);
  errno = 0;
  EXPECT_EQ(profiles_edit_commit(e, nullptr), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(testutil::FileExists("none.ini"));
  profiles_edit_close(e);
}

int StopAtOnce(void*, const char*, size_t) { return 1; }

TEST(Edit, ADryRunTouchesNothingAndWaitsAsAReader) {
  testutil::ScratchDir dir;
  // No profile: what a creation would write, and nothing created.
  profiles_edit* e = EditOf("p.ini", {{"a", "k", "1"}, {"b", "j", "2"}});
  std::string shown;
  int changed = 0;
  ASSERT_EQ(profiles_edit_dry_run(e, Append, &shown, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(shown, "[a]\r\nk=1\r\n[b]\r\nj=2\r\n");
  EXPECT_EQ(dir.Strays({}), testutil::Names{});
  // A callback that stops it.
  testutil::WriteFile("p.ini", "[a]\r\nk=0\r\n");
  errno = 0;
  EXPECT_EQ(profiles_edit_dry_run(e, StopAtOnce, nullptr, &changed), 0);
  EXPECT_EQ(errno, ECANCELED);
  // An in-place writer's lock: waited for as its wait says, as a reader.
  {
    const WriterLock writer("p.ini");
    ASSERT_EQ(profiles_edit_wait(e, 0), 1);
    errno = 0;
    EXPECT_EQ(profiles_edit_dry_run(e, Append, &shown, &changed), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  // A profile that is no text is refused as the commit refuses it.
  testutil::WriteFile("p.ini", std::string("[a]\r\nk=\0\r\n", 10));
  errno = 0;
  EXPECT_EQ(profiles_edit_dry_run(e, Append, &shown, &changed), 0);
  EXPECT_EQ(errno, EILSEQ);
  profiles_edit_close(e);
}

TEST(Version, IsTheProjectsVersion) { EXPECT_STREQ(profiles_version(), PROFILES_EXPECTED_VERSION); }

}  // namespace

namespace {

using Findings = std::vector<std::pair<unsigned long, std::string>>;

int KeepFinding(void* ctx, unsigned long line, const char* finding) {
  static_cast<Findings*>(ctx)->push_back({line, finding});
  return 0;
}

int FirstFindingOnly(void* ctx, unsigned long line, const char* finding) {
  static_cast<Findings*>(ctx)->push_back({line, finding});
  return 1;
}

using Changes = std::vector<std::vector<std::optional<std::string>>>;

int KeepChange(void* ctx, const char* section, const char* key, const char* value) {
  auto opt = [](const char* s) {
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
  };
  static_cast<Changes*>(ctx)->push_back({opt(section), opt(key), opt(value)});
  return 0;
}

int KeepSection(void* ctx, const char* section) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(section);
  return 0;
}

}  // namespace

// The linter: each line lookups read otherwise than a person would, in file
// order, as words; a stop where the callback says; what is no profile.
TEST(Check, FindsWhatLookupsReadOtherwiseInFileOrder) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "k=0\r\n[A]\r\nkey =1\r\n[a]\r\nx=2\r\nK\r=3\r\n");
  Findings found;
  errno = 1234;
  ASSERT_EQ(profiles_check("p.ini", KeepFinding, &found), 1);
  EXPECT_EQ(errno, 1234);
  const Findings expected = {
      {1, "a key line before the first section header: no lookup reads it"},
      {3, "a key name that ends in a blank: lookups read the key as 'key '"},
      {4, "the section 'a' is hidden by the one on line 2, which lookups read instead"},
      {6, "a CR byte that ends no line: lookups drop it"},
  };
  EXPECT_EQ(found, expected);
  Findings first;
  ASSERT_EQ(profiles_check("p.ini", FirstFindingOnly, &first), 1);
  EXPECT_EQ(first, Findings(expected.begin(), expected.begin() + 1));
  // The reader's check is the same, with its wait.
  profiles_read* r = profiles_read_open("p.ini");
  ASSERT_NE(r, nullptr);
  Findings again;
  ASSERT_EQ(profiles_read_check(r, KeepFinding, &again), 1);
  profiles_read_close(r);
  EXPECT_EQ(again, expected);

  testutil::WriteFile("u.ini", std::string("[\0A\0]\0", 6));
  Findings utf16;
  ASSERT_EQ(profiles_check("u.ini", KeepFinding, &utf16), 1);
  ASSERT_EQ(utf16.size(), 1u);
  EXPECT_EQ(utf16[0].first, 1u);
  EXPECT_NE(utf16[0].second.find("UTF-16"), std::string::npos);

  ASSERT_EQ(mkdir("d.ini", 0755), 0);
  struct {
    const char* file;
    int (*each)(void*, unsigned long, const char*);
    int err;
  } const failures[] = {{"missing.ini", KeepFinding, ENOENT},
                        {"d.ini", KeepFinding, EISDIR},
                        {nullptr, KeepFinding, EINVAL},
                        {"p.ini", nullptr, EINVAL}};
  for (const auto& f : failures) {
    Findings none;
    errno = 0;
    EXPECT_EQ(profiles_check(f.file, f.each, &none), 0) << (f.file ? f.file : "(null)");
    EXPECT_EQ(errno, f.err) << (f.file ? f.file : "(null)");
    EXPECT_TRUE(none.empty());
  }
}

// A fragment's key lines become the edit's sets, in order; a refused line
// refuses them all and names its line and why; the edit lists its changes.
TEST(Edit, MergesAFragmentAndListsItsChanges) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[S]\r\nk=1\r\n[S]\r\nj=2\r\n[T]\r\nt=0\r\n[s]\r\n");
  testutil::WriteFile("f.ini", "; settings\r\n[T]\r\nt=1\r\nu=2\r\n\r\n[New]\r\nn=v\r\n");
  testutil::WriteFile("bad.ini", "[T]\r\nt=1\r\nno key line\r\n");
  profiles_edit* e = profiles_edit_open("p.ini");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(profiles_edit_delete_sections(e, "S"), 1);
  const int bad = open("bad.ini", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(bad, 0);
  unsigned long line = 0;
  EXPECT_EQ(profiles_edit_merge(e, bad, &line), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(line, 3u);
  EXPECT_STRNE(profiles_edit_why(e), "");
  close(bad);
  const int fd = open("f.ini", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(profiles_edit_merge(e, fd, &line), 1);
  close(fd);
  Changes changes;
  ASSERT_EQ(profiles_edit_each(e, KeepChange, &changes), 1);
  const Changes expected = {
      {"S", std::nullopt, std::nullopt}, {"T", "t", "1"}, {"T", "u", "2"}, {"New", "n", "v"}};
  EXPECT_EQ(changes, expected);
  int changed = 0;
  ASSERT_EQ(profiles_edit_commit(e, &changed), 1);
  EXPECT_EQ(changed, 1);
  profiles_edit_close(e);
  // Every section of the name went, none resurfaced.
  EXPECT_EQ(testutil::ReadFile("p.ini"), "[T]\r\nt=1\r\nu=2\r\n[New]\r\nn=v\r\n");
  std::vector<std::string> sections;
  ASSERT_EQ(profiles_sections("p.ini", KeepSection, &sections), 1);
  EXPECT_EQ(sections, (std::vector<std::string>{"T", "New"}));

  // Why a change could never be written, in words.
  e = profiles_edit_open("p.ini");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(profiles_edit_set(e, "T", "a=b", "1"), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(std::string(profiles_edit_why(e)).find('='), std::string::npos) << profiles_edit_why(e);
  EXPECT_EQ(profiles_edit_delete_sections(e, "x]y"), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(profiles_edit_merge(e, -1, nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  profiles_edit_close(e);
  EXPECT_STREQ(profiles_edit_why(nullptr), "");
}

// A delete of every section of a name is one change of the commit: with
// every system call of it failed in turn, the profile is the whole old or
// the whole new one (no section of the name left), and nothing else stays.
TEST(Edit, EverySectionOfANameGoesInOneCommitOrNone) {
  testutil::ScratchDir dir;
  const std::string raw =
      "[s]\r\na=1\r\n; kept\r\n[t]\r\nb=2\r\n[S]\r\nc=3\r\n[u]\r\n[s]\r\nd=4\r\n" +
      testutil::FillerLines(3000);
  // What single deletes of the first make, one after another.
  Lay(raw);
  while (WritePrivateProfileString("s", nullptr, nullptr, "p.ini") == 1) {
  }
  ASSERT_EQ(WritePrivateProfileString("new", "k", "v", "p.ini"), 1);
  const std::optional<std::string> want = Content("p.ini");
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(want->find("[s]"), std::string::npos);
  profiles::WriteOp ops[] = {{"s", nullptr, nullptr}, {"new", "k", "v"}};
  ops[0].every = true;
  for (const bool refuse_tmpfile : {false, true}) {
    profiles::testing::FaultFs fs;
    fs.set_refuse_tmpfile(refuse_tmpfile);
    Lay(raw);
    fs.FailAt(0, 0);
    ASSERT_EQ(profiles::WriteStrings(fs, ops, 2, "p.ini", profiles::WriteOptions()), 1);
    ASSERT_TRUE(Content("p.ini") == want);
    const long calls = fs.calls();
    int failed = 0;
    for (long n = 1; n <= calls; ++n) {
      Lay(raw);
      fs.FailAt(n, EIO);
      bool changed = false;
      const BOOL r =
          profiles::WriteStrings(fs, ops, 2, "p.ini", profiles::WriteOptions(), &changed);
      const std::string label =
          fs.failed() + " #" + std::to_string(n) + (refuse_tmpfile ? ", no unnamed files" : "");
      const std::optional<std::string> now = Content("p.ini");
      EXPECT_TRUE(now == raw || now == want) << label;
      EXPECT_EQ(changed, now == want) << label;
      if (r != 1) ++failed;
      EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << label;
    }
    EXPECT_GT(failed, 0);
  }
  // Alone, through the public call and its dry run: the same bytes.
  Lay(raw);
  profiles_edit* e = profiles_edit_open("p.ini");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(profiles_edit_delete_sections(e, "S"), 1);
  ASSERT_EQ(profiles_edit_set(e, "new", "k", "v"), 1);
  std::string shown;
  int changed = 0;
  ASSERT_EQ(profiles_edit_dry_run(e, Append, &shown, &changed), 1);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(shown == *want);
  EXPECT_EQ(Content("p.ini"), raw);
  ASSERT_EQ(profiles_edit_commit(e, &changed), 1);
  profiles_edit_close(e);
  EXPECT_TRUE(Content("p.ini") == want);
}
