// The `profiles` command, run as a script runs it: every output byte, the
// exit status and the message on standard error; and agreement with the C
// calls on fixture and generated profiles.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "profiles/profiles.h"
#include "reference_update.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;

const std::string kCli = PROFILES_CLI;

testutil::Ran Cli(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), kCli);
  return testutil::RunProgram(args, input);
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + testutil::Show(a);
  return s;
}

const std::string kProfile =
    "[A]\r\nx=1\r\ny=\r\n; c=3\r\nsp= v \r\nn=-7\r\n[b]\r\nz=3\r\n[a]\r\nq=9\r\n[Empty]\r\n"
    "[A]\r\nx=2\r\n";

struct Row {
  std::vector<std::string> args;
  std::string out;
  int status;
  std::string err = "";  // a part of standard error; "" for none at all
  std::string input = "";
};

void CheckRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const testutil::Ran ran = Cli(r.args, r.input);
    const std::string where = Joined(r.args);
    EXPECT_EQ(testutil::Show(ran.out), testutil::Show(r.out)) << where;
    EXPECT_EQ(ran.status, r.status) << where << "\n" << ran.err;
    if (r.err.empty()) {
      EXPECT_EQ(ran.err, "") << where;
    } else {
      EXPECT_NE(ran.err.find(r.err), std::string::npos) << where << ": " << ran.err;
      // One line, plus the pointer to --help for a usage error.
      const size_t lines = static_cast<size_t>(std::count(ran.err.begin(), ran.err.end(), '\n'));
      EXPECT_EQ(lines, r.status == 2 ? 2u : 1u) << where << ": " << ran.err;
      EXPECT_EQ(ran.err.rfind("profiles: ", 0), 0u) << where << ": " << ran.err;
    }
  }
}

TEST(Cli, ReadsAsTheLookupsRead) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  ASSERT_EQ(mkdir("d.ini", 0755), 0);
  CheckRows({
      {{"get", "p.ini", "A", "x"}, "1\n", 0},
      {{"get", "p.ini", "a", "X"}, "1\n", 0},
      {{"get", "-z", "p.ini", "A", "x"}, "1\0"s, 0},
      {{"get", "p.ini", "A", "sp"}, " v \n", 0},
      {{"get", "p.ini", "A", "y"}, "", 1},
      {{"get", "--default=dd", "p.ini", "A", "y"}, "dd\n", 0},
      {{"get", "--default", "", "p.ini", "A", "nope"}, "\n", 0},
      {{"get", "--default=" + std::string(400, 'd'), "p.ini", "A", "nope"},
       std::string(400, 'd') + "\n", 0},
      {{"get", "p.ini", "A", "q"}, "", 1},  // in the second section of that name
      {{"get", "p.ini", "Nope", "x"}, "", 1},
      {{"get", "missing.ini", "A", "x"}, "", 1},
      {{"get", "--default=d", "missing.ini", "A", "x"}, "d\n", 0},
      {{"get", "d.ini", "A", "x"}, "", 3, "profiles: d.ini: Is a directory"},
      {{"get", "--default=d", "d.ini", "A", "x"}, "", 3, "d.ini: Is a directory"},
      {{"get-int", "p.ini", "b", "z"}, "3\n", 0},
      {{"get-int", "p.ini", "A", "n"}, "0\n", 0},
      {{"get-int", "p.ini", "A", "nope"}, "", 1},
      {{"get-int", "--default=-1", "p.ini", "A", "nope"}, "65535\n", 0},
      {{"get-int", "--default=65535", "p.ini", "A", "y"}, "65535\n", 0},
      {{"keys", "p.ini", "A"}, "x\ny\n; c\nsp\nn\n", 0},
      {{"keys", "-z", "p.ini", "b"}, "z\0"s, 0},
      {{"keys", "p.ini", "Empty"}, "", 0},
      {{"keys", "p.ini", "Nope"}, "", 1},
      {{"keys", "missing.ini", "A"}, "", 1},
      {{"sections", "p.ini"}, "A\nb\nEmpty\n", 0},
      {{"sections", "-z", "p.ini"}, "A\0b\0Empty\0"s, 0},
      {{"sections", "missing.ini"}, "", 1},
      {{"sections", "d.ini"}, "", 3, "d.ini: Is a directory"},
      {{"exists", "p.ini", "a"}, "", 0},
      {{"exists", "p.ini", "Empty"}, "", 0},
      {{"exists", "p.ini", "A", "y"}, "", 0},  // an empty value is there
      {{"exists", "p.ini", "A", "nope"}, "", 1},
      {{"exists", "p.ini", "A", "q"}, "", 1},
      {{"exists", "p.ini", "Nope"}, "", 1},
      {{"exists", "missing.ini", "A"}, "", 1},
      {{"--version"}, "profiles 1.0.0\n", 0},
  });
  const testutil::Ran help = Cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: profiles", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(Cli, UsageErrorsAndRefusedArguments) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  std::vector<Row> rows = {
      {{}, "", 2, "no command"},
      {{"fetch", "p.ini"}, "", 2, "unknown command 'fetch'"},
      {{"get", "p.ini", "A"}, "", 2, "expects FILE SECTION KEY"},
      {{"get", "p.ini", "A", "x", "extra"}, "", 2, "expects FILE SECTION KEY"},
      {{"get", "-q", "p.ini", "A", "x"}, "", 2, "unknown option '-q'"},
      {{"keys", "--default=x", "p.ini", "A"}, "", 2, "unknown option"},
      {{"get-int", "--default=x", "p.ini", "A", "x"}, "", 2, "--default needs a whole number"},
      {{"get-int", "--default=70000", "p.ini", "A", "x"}, "", 2, "--default"},
      {{"set", "--stdin", "p.ini", "A", "x", "v"}, "", 2, "expects FILE SECTION KEY"},
      {{"set", "p.ini", "A", "x"}, "", 2, "expects FILE SECTION KEY VALUE"},
      {{"delete", "p.ini"}, "", 2, "expects FILE SECTION"},
      {{"exists", "p.ini"}, "", 2, "expects FILE SECTION [KEY]"},
      {{"set", "p.ini", "A\r", "k", "v"}, "", 2, "section name holds a CR"},
      {{"set", "p.ini", "A\nB", "k", "v"}, "", 2, "section name holds a CR, LF"},
      {{"set", "p.ini", "A\x1a", "k", "v"}, "", 2, "Ctrl-Z"},
      {{"set", "p.ini", "A]", "k", "v"}, "", 2, "holds ']'"},
      {{"set", "p.ini", std::string(254, 's'), "k", "v"}, "", 2, "longer than 253"},
      {{"set", "p.ini", "A", "k=j", "v"}, "", 2, "holds '='"},
      {{"set", "p.ini", "A", "[k", "v"}, "", 2, "begins with '['"},
      {{"set", "p.ini", "A", "k\n", "v"}, "", 2, "key name holds a CR, LF"},
      {{"set", "p.ini", "A", std::string(255, 'k'), "v"}, "", 2, "longer than 254"},
      {{"set", "p.ini", "A", "k", "v\nw"}, "", 2, "value holds a CR, LF"},
      {{"set", "p.ini", "A", "k", "v\x1a"}, "", 2, "value holds"},
      {{"set", "p.ini", "A", "k", std::string(253, 'v') + "[B]"}, "", 2, "over the 255 bytes"},
      {{"set", "p.ini", "A", "k", std::string(260, 'v') + "a=b"}, "", 2, "over the 255 bytes"},
      {{"set", "*.ini", "A", "k", "v"}, "", 2, "*.ini: no file name"},
      {{"set", "sub/", "A", "k", "v"}, "", 2, "sub/: no file name"},
      {{"delete", "p.ini", "A\n"}, "", 2, "section name holds"},
      {{"set", "--stdin", "p.ini", "A", "k"}, "", 2, "value holds a CR, LF", "two\nlines\n"},
      {{"set", "--stdin", "p.ini", "A", "k"}, "", 2, "NUL", "a\0b"s},
  };
  CheckRows(rows);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kProfile) << "a refused call changed the profile";
  EXPECT_EQ(dir.Strays({"p.ini"}), "");
}

TEST(Cli, WritesAsTheUpdateWrites) {
  testutil::ScratchDir dir;
  struct Change {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* section;
    const char* key;
    std::string value;  // what the C call reads back
  };
  const Change changes[] = {
      {{"set", "p.ini", "A", "x", "5"}, "", 0, "A", "x", "5"},
      {{"set", "p.ini", "A", "dash", "-v"}, "", 0, "A", "dash", "-v"},
      {{"set", "--", "p.ini", "A", "dash2", "--"}, "", 0, "A", "dash2", "--"},
      {{"set", "p.ini", "New", "k", " spaced "}, "", 0, "New", "k", " spaced "},
      {{"set", "--stdin", "p.ini", "A", "s1"}, "secret\n", 0, "A", "s1", "secret"},
      {{"set", "--stdin", "p.ini", "A", "s2"}, "secret\r\n", 0, "A", "s2", "secret"},
      {{"set", "--stdin", "p.ini", "A", "s3"}, "secret", 0, "A", "s3", "secret"},
      {{"set", "--stdin", "p.ini", "A", "s4"}, "trailing \n\n", 2, "A", "s4", ""},
      {{"set", "p.ini", "A", "", "empty name"}, "", 0, "A", "", "empty name"},
  };
  testutil::WriteFile("p.ini", kProfile);
  for (const Change& c : changes) {
    const testutil::Ran ran = Cli(c.args, c.input);
    EXPECT_EQ(ran.status, c.status) << Joined(c.args) << ": " << ran.err;
    EXPECT_EQ(ran.out, "") << Joined(c.args);
    char out[300];
    GetPrivateProfileString(c.section, c.key, "", out, sizeof out, "p.ini");
    EXPECT_EQ(std::string(out), c.value) << Joined(c.args);
  }
  // The rest of the file came through byte for byte, and what the command
  // wrote is what the C call writes.
  std::string expected = kProfile;
  testutil::WriteFile("q.ini", kProfile);
  WritePrivateProfileString("A", "x", "5", "q.ini");
  WritePrivateProfileString("A", "dash", "-v", "q.ini");
  WritePrivateProfileString("A", "dash2", "--", "q.ini");
  WritePrivateProfileString("New", "k", " spaced ", "q.ini");
  for (const char* k : {"s1", "s2", "s3"}) WritePrivateProfileString("A", k, "secret", "q.ini");
  WritePrivateProfileString("A", "", "empty name", "q.ini");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")), testutil::Show(testutil::ReadFile("q.ini")));

  CheckRows({
      {{"delete", "p.ini", "b"}, "", 0},
      {{"delete", "p.ini", "b"}, "", 0},  // nothing left to delete
      {{"delete", "--existing", "p.ini", "b"}, "", 1},
      {{"delete", "--existing", "p.ini", "new"}, "", 0},
      {{"delete", "missing.ini", "A"}, "", 0},
      {{"delete", "--existing", "missing.ini", "A"}, "", 1},
  });
  WritePrivateProfileString("b", nullptr, nullptr, "q.ini");
  WritePrivateProfileString("new", nullptr, nullptr, "q.ini");
  EXPECT_EQ(testutil::ReadFile("p.ini"), testutil::ReadFile("q.ini"));
  EXPECT_FALSE(testutil::FileExists("missing.ini"));

  ASSERT_EQ(mkdir("d.ini", 0755), 0);
  CheckRows({{{"set", "d.ini", "A", "k", "v"}, "", 3, "profiles: d.ini: Is a directory"},
             {{"delete", "d.ini", "A"}, "", 3, "d.ini: Is a directory"}});
  EXPECT_EQ(dir.Strays({"p.ini", "q.ini", "d.ini"}), "");
}

TEST(Cli, FindsAndCreatesProfilesAsTheLibraryDoes) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("bin", 0755), 0);
  testutil::WriteFile("bin/found.ini", "[S]\r\nk=along PATH\r\n");
  const char* old_path = std::getenv("PATH");
  testutil::ScopedEnv path("PATH", ((dir / "bin") + ":" + (old_path != nullptr ? old_path : "")).c_str());
  CheckRows({
      {{"get", "found.ini", "S", "k"}, "along PATH\n", 0},
      {{"set", "found.ini", "S", "k", "changed there"}, "", 0},
      {{"set", "new.ini", "A", "x", "1"}, "", 0},
  });
  EXPECT_EQ(testutil::ReadFile("bin/found.ini"), "[S]\r\nk=changed there\r\n");
  EXPECT_FALSE(testutil::FileExists("found.ini"));
  EXPECT_EQ(testutil::ReadFile("new.ini"), "[A]\r\nx=1\r\n");
}

// Every way `profiles` reads the profile at `file` agrees with the C calls:
// `sections` and `keys` list exactly what lookups find, and `get` prints
// exactly what GetPrivateProfileString returns.
void ExpectAgreement(const std::string& file, const std::string& label) {
  const std::string raw = testutil::ReadFile(file);
  reference::Names names;
  reference::CollectNames(raw, 40, &names);

  const testutil::Ran sections = Cli({"sections", "-z", "--", file});
  ASSERT_EQ(sections.status, 0) << label << ": " << sections.err;
  std::vector<std::string> listed;
  for (size_t p = 0; p < sections.out.size();) {
    const size_t z = sections.out.find('\0', p);
    listed.push_back(sections.out.substr(p, z - p));
    p = z + 1;
  }
  // Each listed section is found, once; every header name is listed (up to
  // letter case).
  std::set<std::string> folded;
  for (const std::string& s : listed) {
    EXPECT_TRUE(folded.insert(reference::Folded(s)).second) << label << ": [" << s << "] twice";
    EXPECT_EQ(Cli({"exists", "--", file, s}).status, 0) << label << ": [" << s << "]";
  }
  for (const std::string& s : names.sections)
    EXPECT_EQ(folded.count(reference::Folded(s)), 1u) << label << ": [" << s << "] not listed";

  for (const std::string& s : listed) {
    const testutil::Ran keys = Cli({"keys", "-z", "--", file, s});
    ASSERT_EQ(keys.status, 0) << label;
    std::set<std::string> in_section;
    for (size_t p = 0; p < keys.out.size();) {
      const size_t z = keys.out.find('\0', p);
      in_section.insert(reference::Folded(keys.out.substr(p, z - p)));
      p = z + 1;
    }
    for (const std::string& k : names.keys) {
      char value[300];
      const int16_t n = GetPrivateProfileString(s.c_str(), k.c_str(), nullptr, value, sizeof value,
                                                file.c_str());
      const testutil::Ran get = Cli({"get", "--", file, s, k});
      const std::string where = label + ": [" + s + "] " + k;
      if (n > 0) {
        EXPECT_EQ(get.status, 0) << where;
        EXPECT_EQ(get.out, std::string(value) + "\n") << where;
        EXPECT_EQ(in_section.count(reference::Folded(k)), 1u) << where << ": not listed";
      } else {
        EXPECT_EQ(get.status, 1) << where;
        // Listed only with an empty value, which `exists` tells.
        const bool listed_key = in_section.count(reference::Folded(k)) != 0;
        EXPECT_EQ(Cli({"exists", "--", file, s, k}).status, listed_key ? 0 : 1) << where;
      }
    }
  }
}

TEST(Cli, AgreesWithTheCallsOnFixtures) {
  for (const char* fixture : {"basic.ini", "dos_bytes.ini", "duplicates.ini", "long_lines.ini",
                              "no_final_newline.ini", "odd_keys.ini", "update_base.ini"}) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", testutil::Fixture(fixture));
    ExpectAgreement("p.ini", fixture);
  }
}

TEST(Cli, AgreesWithTheCallsOnGeneratedProfiles) {
  std::mt19937 rng(1221);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char* const names[] = {"A", "a", "Sec", "k", "K", "", "x y", ";c"};
  for (int round = 0; round < 12; ++round) {
    std::string p;
    for (size_t lines = 1 + below(14); lines > 0; --lines) {
      switch (below(5)) {
        case 0: p += "[" + std::string(names[below(8)]) + "]"; break;
        case 1: p += std::string(names[below(8)]) + "=v" + std::to_string(below(100)); break;
        case 2: p += std::string(250 + below(10), 'p') + names[below(8)] + "=w"; break;
        case 3: p += std::string(254, 'q') + "[" + names[below(8)] + "]"; break;
        default: p += ";" + std::to_string(below(9)); break;
      }
      p += below(4) == 0 ? "\n" : "\r\n";
    }
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", p);
    ExpectAgreement("p.ini", "round " + std::to_string(round) + " " + testutil::Show(p));
  }
}

}  // namespace
