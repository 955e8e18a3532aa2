// SPDX-License-Identifier: MIT
// The `profiles` command, run as a script runs it: every output byte, the
// exit status and the message on standard error; and agreement with the C
// calls on fixture and generated profiles.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profiles/profiles.h"
#include "testing/reference_update.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;

// PROFILES_CLI comes from the build as a string literal, so the tests run the program that was
// just built. The Cli helper puts this path in front of a test's arguments. The tests that go
// through a shell or another tool hand it over themselves, mostly by way of testutil::Emulated.
const std::string kCli = PROFILES_CLI;

// The vector is taken by value because the program's path is inserted at its front and the
// caller's list must stay as it was. The input string becomes the command's standard input, so
// rows that name - as FILE, and those with --stdin or --merge, give their text there.
testutil::Ran Cli(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), kCli);
  return testutil::RunProgram(args, input);
}

// A blank goes before a word once the string holds something, so the first word gets none. The
// result is the label in failure messages, and each word passes through Show because arguments
// here hold control bytes, NULs and names hundreds of bytes long.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : " ") + testutil::Show(a);
  return s;
}

// The tests lean on details of this text. Three headers spell the same name in different case, so
// x=2 and q=9 sit in sections that lookups never reach. y is empty, sp has a blank on both sides
// of its value, n is negative, the comment holds '=' and Empty has no keys. Changing a byte
// changes expected outputs and the hand-made replacements further down.
const std::string kProfile =
    "[A]\r\nx=1\r\ny=\r\n; c=3\r\nsp= v \r\nn=-7\r\n[b]\r\nz=3\r\n[a]\r\nq=9\r\n[Empty]\r\n"
    "[A]\r\nx=2\r\n";

// One run of the command and what must come of it. The fields with defaults stand last, so a row
// can leave them out of its braces. A row that gives input but expects no message still has to
// write "" for err, because the fields are filled in order.
struct Row {
  std::vector<std::string> args;
  std::string out;
  int status;
  std::string err = "";  // a part of standard error; "" for none at all
  // Standard input for the run.
  std::string input = "";
};

// Rows run in the order written and share the directory, so a row sees the files as earlier rows
// left them, and many tables rely on that. The checks are EXPECTs, so one failing row does not
// keep the later ones from being run.
void CheckRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    const testutil::Ran ran = Cli(r.args, r.input);
    const std::string where = Joined(r.args);
    EXPECT_EQ(testutil::Show(ran.out), testutil::Show(r.out)) << where;
    EXPECT_EQ(ran.status, r.status) << where << "\n" << ran.err;
    // An empty err is a demand for silence and not a check left out: a stray warning on a run that
    // succeeds fails the row.
    if (r.err.empty()) {
      EXPECT_EQ(ran.err, "") << where;
    } else {
      // The row gives a fragment, so a table can pin the part that matters. The two checks after
      // it hold the rest of the form: the number of lines and the prefix.
      EXPECT_NE(ran.err.find(r.err), std::string::npos) << where << ": " << ran.err;
      // One line, plus the pointer to --help for a usage error.
      const size_t lines = static_cast<size_t>(std::count(ran.err.begin(), ran.err.end(), '\n'));
      // Status 2 must come with two lines and each other status with one, also a success that
      // warns. A run that rightly prints two messages with status 0 cannot go through this table;
      // the list --format=sh test checks such a run by hand.
      EXPECT_EQ(lines, r.status == 2 ? 2u : 1u) << where << ": " << ran.err;
      // rfind with position 0 can match at the very start alone, which makes it a prefix test.
      EXPECT_EQ(ran.err.rfind("profiles: ", 0), 0u) << where << ": " << ran.err;
    }
  }
}

// The statuses divide the outcomes: 0 for found, 1 for nothing there, which includes a missing
// file, and 3 for a file that exists but cannot be read as a profile. A default turns 1 into 0 but
// leaves 3 as it is, so a script does not take a failed read for an absent key.
TEST(Cli, ReadsAsTheLookupsRead) {
  // The relative names used from here on lie in this directory, so it has to be made before the
  // first file is written.
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  // A directory with a profile's name is found by the search but fails when read, which gives the
  // tests an error other than a missing file without needing special permissions.
  ASSERT_EQ(mkdir("d.ini", 0755), 0);
  // Integers come out as unsigned 16-bit numbers: a default of -1 prints as 65536 - 1 = 65535,
  // while the stored -7 reads as 0. An empty value counts as nothing for get, so y gives status 1
  // or the default, yet exists finds it. Expected outputs with NULs need the s suffix, since a
  // plain literal would be cut at its first NUL.
  CheckRows({
      {{"get", "p.ini", "A", "x"}, "1\n", 0},
      {{"get", "p.ini", "a", "X"}, "1\n", 0},
      {{"get", "-z", "p.ini", "A", "x"}, "1\0"s, 0},
      {{"get", "p.ini", "A", "sp"}, " v \n", 0},
      {{"get", "p.ini", "A", "y"}, "", 1},
      {{"get", "--default=dd", "p.ini", "A", "y"}, "dd\n", 0},
      {{"get", "--default", "", "p.ini", "A", "nope"}, "\n", 0},
      {{"get", "--default=" + std::string(400, 'd'), "p.ini", "A", "nope"},
       std::string(400, 'd') + "\n",
       0},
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
      {{"--version"}, "profiles " PROFILES_EXPECTED_VERSION "\n", 0},
  });
  // The help text is checked by its beginning, which a Row cannot express because it compares the
  // whole output.
  const testutil::Ran help = Cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: profiles", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

// Each row must fail while the arguments or the input are judged, before the profile is opened for
// change. The checks after the table then compare the file's bytes and look for files left beside
// it.
TEST(Cli, UsageErrorsAndRefusedArguments) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  // The lengths follow from the longest line allowed, 254 bytes. A section name adds two brackets,
  // so 252 is its limit; a key adds '=', so 253 is its limit even with an empty value. The value
  // of 253 v's and [B] shows why: k= and the v's fill exactly 255 bytes, and [B] would begin the
  // next piece that lookups read, as a header.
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
      {{"set", "p.ini", std::string(254, 's'), "k", "v"}, "", 2, "longer than 252"},
      {{"set", "p.ini", std::string(253, 's'), "k", "v"}, "", 2, "longer than 252"},
      {{"set", "p.ini", "A", "k=j", "v"}, "", 2, "holds '='"},
      {{"set", "p.ini", "A", "[k", "v"}, "", 2, "begins with '['"},
      {{"set", "p.ini", "A", "k\n", "v"}, "", 2, "key name holds a CR, LF"},
      {{"set", "p.ini", "A", std::string(255, 'k'), "v"}, "", 2, "longer than 253"},
      {{"set", "p.ini", "A", std::string(254, 'k'), ""}, "", 2, "longer than 253"},
      {{"set", "p.ini", "A", "k", "v\nw"}, "", 2, "value holds a CR, LF"},
      {{"set", "p.ini", "A", "k", "v\x1a"}, "", 2, "value holds"},
      {{"set", "p.ini", "A", "k", std::string(253, 'v') + "[B]"}, "", 2, "over the 255 bytes"},
      {{"set", "p.ini", "A", "k", std::string(260, 'v') + "a=b"}, "", 2, "over the 255 bytes"},
      {{"set", "*.ini", "A", "k", "v"}, "", 2, "'*.ini': no file name"},
      {{"set", "sub/", "A", "k", "v"}, "", 2, "sub/: no file name"},
      {{"delete", "p.ini", "A\n"}, "", 2, "section name holds"},
      {{"set", "--stdin", "p.ini", "A", "k"}, "", 2, "value holds a CR, LF", "two\nlines\n"},
      {{"set", "--stdin", "p.ini", "A", "k"}, "", 2, "NUL", "a\0b"s},
  };
  CheckRows(rows);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kProfile) << "a refused call changed the profile";
  // Strays gives the names in the directory other than those listed, so an empty set means that no
  // lock, temporary or mistakenly created profile was left behind.
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

// Two oracles are used: each change is read back through the library right after it is made, and
// at the end the whole file is compared with one that the library alone has written.
TEST(Cli, WritesAsTheUpdateWrites) {
  testutil::ScratchDir dir;
  // Section and key are kept apart from the arguments because their place among the words shifts
  // with options such as -- and --stdin, and the read-back needs them by themselves.
  struct Change {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* section;
    const char* key;
    std::string value;  // what the C call reads back
  };
  // A value may look like an option as long as it is not one that set knows, so -v is stored as it
  // stands, and after -- a second -- is plain text. --stdin takes off one line end, LF or CR LF.
  // The input "trailing \n\n" therefore still holds an LF after that, is refused with status 2,
  // and s4 reads back as the empty default.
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
    // Large enough for any value that set accepts, as a key line ends at 254 bytes; the read-back
    // is not cut short.
    char out[300];
    GetPrivateProfileString(c.section, c.key, "", out, sizeof out, "p.ini");
    EXPECT_EQ(std::string(out), c.value) << Joined(c.args);
  }
  // The rest of the file came through byte for byte, and what the command
  // wrote is what the C call writes.
  std::string expected = kProfile;
  // q.ini gets the accepted changes in the same order through the library. Order matters, since
  // new keys and sections take their place in the file as they come. s4 is absent because its set
  // was refused.
  testutil::WriteFile("q.ini", kProfile);
  WritePrivateProfileString("A", "x", "5", "q.ini");
  WritePrivateProfileString("A", "dash", "-v", "q.ini");
  WritePrivateProfileString("A", "dash2", "--", "q.ini");
  WritePrivateProfileString("New", "k", " spaced ", "q.ini");
  for (const char* k : {"s1", "s2", "s3"}) WritePrivateProfileString("A", k, "secret", "q.ini");
  WritePrivateProfileString("A", "", "empty name", "q.ini");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
            testutil::Show(testutil::ReadFile("q.ini")));

  // The rows build on each other. The first deletes b, the second finds nothing and still
  // succeeds, and the third shows that --existing turns the same situation into status 1. New is
  // deleted under the spelling new, since names match without regard to letter case.
  CheckRows({
      {{"delete", "p.ini", "b"}, "", 0},
      {{"delete", "p.ini", "b"}, "", 0},  // nothing left to delete
      {{"delete", "--existing", "p.ini", "b"}, "", 1},
      {{"delete", "--existing", "p.ini", "new"}, "", 0},
      {{"delete", "missing.ini", "A"}, "", 0},
      {{"delete", "--existing", "missing.ini", "A"}, "", 1},
  });
  // A null key makes the call delete the whole section, which brings q.ini level with the two
  // deletes that took effect on p.ini.
  WritePrivateProfileString("b", nullptr, nullptr, "q.ini");
  WritePrivateProfileString("new", nullptr, nullptr, "q.ini");
  EXPECT_EQ(testutil::ReadFile("p.ini"), testutil::ReadFile("q.ini"));
  EXPECT_FALSE(testutil::FileExists("missing.ini"));

  ASSERT_EQ(mkdir("d.ini", 0755), 0);
  // A directory is a failure for delete too, unlike a missing profile, where there is simply
  // nothing to delete.
  CheckRows({{{"set", "d.ini", "A", "k", "v"}, "", 3, "profiles: d.ini: Is a directory"},
             {{"delete", "d.ini", "A"}, "", 3, "d.ini: Is a directory"}});
  EXPECT_EQ(dir.Strays({"p.ini", "q.ini", "d.ini"}), testutil::Names{});
}

// A bare name that is not in the current directory is looked for along PATH, and an update changes
// the file found there. When the search finds nothing, a set creates the profile in the current
// directory.
TEST(Cli, FindsAndCreatesProfilesAsTheLibraryDoes) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("bin", 0755), 0);
  testutil::WriteFile("bin/found.ini", "[S]\r\nk=along PATH\r\n");
  const char* old_path = std::getenv("PATH");
  // The scratch directory goes in front of the old PATH and so is searched first. The new value is
  // built in full before the variable is replaced, which matters because old_path points into the
  // environment being changed. A null old_path adds an empty string.
  testutil::ScopedEnv path("PATH",
                           ((dir / "bin") + ":" + (old_path != nullptr ? old_path : "")).c_str());
  CheckRows({
      {{"get", "found.ini", "S", "k"}, "along PATH\n", 0},
      {{"set", "found.ini", "S", "k", "changed there"}, "", 0},
      {{"set", "new.ini", "A", "x", "1"}, "", 0},
  });
  EXPECT_EQ(testutil::ReadFile("bin/found.ini"), "[S]\r\nk=changed there\r\n");
  // A set that ignored the search would have made a second found.ini here and left the one in bin
  // as it was.
  EXPECT_FALSE(testutil::FileExists("found.ini"));
  EXPECT_EQ(testutil::ReadFile("new.ini"), "[A]\r\nx=1\r\n");
}

// A set that cannot create its profile changed nothing: that is a failure,
// not the "nothing to delete" of a delete, which also comes with ENOENT.
TEST(Cli, ASetThatCreatesNothingFails) {
  testutil::ScratchDir dir;
  // The link itself exists, but its target lies in a directory that does not. Opening it reports a
  // missing file, and creating through it fails as well, so the set has no way to succeed.
  ASSERT_EQ(symlink("gone/target.ini", "dangling.ini"), 0);
  CheckRows({
      {{"set", "nodir/new.ini", "A", "x", "1"}, "", 3, "nodir/new.ini: No such file or directory"},
      {{"edit", "nodir/new.ini", "--set", "A", "x", "1"}, "", 3, "nodir/new.ini"},
      {{"set", "dangling.ini", "A", "x", "1"}, "", 3, "dangling.ini"},
      // Nothing to delete stays a success.
      {{"delete", "nodir/new.ini", "A"}, "", 0},
  });
  // The missing directory must not be made on the way to creating the profile.
  EXPECT_FALSE(testutil::FileExists("nodir"));
  EXPECT_EQ(dir.Strays({"dangling.ini"}), testutil::Names{});
}

// Every way `profiles` reads the profile at `file` agrees with the C calls:
// `sections` and `keys` list exactly what lookups find, and `get` prints
// exactly what GetPrivateProfileString returns.
void ExpectAgreement(const std::string& file, const std::string& label) {
  // The file's own bytes go to the reference code, which gathers names without help from the
  // command. A name that the command fails to list therefore still gets asked for.
  const std::string raw = testutil::ReadFile(file);
  reference::Names names;
  reference::CollectNames(raw, 40, &names);

  // With -z each name ends in a NUL, so names with blanks or odd bytes split without doubt. The --
  // keeps a file or section name that begins with '-' from being taken for an option.
  const testutil::Ran sections = Cli({"sections", "-z", "--", file});
  ASSERT_EQ(sections.status, 0) << label << ": " << sections.err;
  std::vector<std::string> listed;
  // p is the start of a name and z its closing NUL. For "A\0b\0" the loop takes bytes 0 to 1 as A,
  // moves to 2, takes b and stops at 4, the end.
  for (size_t p = 0; p < sections.out.size();) {
    const size_t z = sections.out.find('\0', p);
    listed.push_back(sections.out.substr(p, z - p));
    p = z + 1;
  }
  // Each listed section is found, once; every header name is listed (up to
  // letter case).
  std::set<std::string> folded;
  for (const std::string& s : listed) {
    // insert reports false when the folded name is already in the set, so A and a listed side by
    // side fail here.
    EXPECT_TRUE(folded.insert(reference::Folded(s)).second) << label << ": [" << s << "] twice";
    EXPECT_EQ(Cli({"exists", "--", file, s}).status, 0) << label << ": [" << s << "]";
  }
  // The other direction: the loop above shows that what is listed exists, and this one that what
  // the file names is listed.
  for (const std::string& s : names.sections)
    EXPECT_EQ(folded.count(reference::Folded(s)), 1u) << label << ": [" << s << "] not listed";

  // Every key name found in the file is asked for in every listed section, not just in its own.
  // That covers the misses too, such as a key that stands in a later section or in one hidden by
  // an earlier header of the same name.
  for (const std::string& s : listed) {
    const testutil::Ran keys = Cli({"keys", "-z", "--", file, s});
    ASSERT_EQ(keys.status, 0) << label;
    // Names are kept folded, so a key that the section holds twice in different case counts as
    // one.
    std::set<std::string> in_section;
    for (size_t p = 0; p < keys.out.size();) {
      const size_t z = keys.out.find('\0', p);
      in_section.insert(reference::Folded(keys.out.substr(p, z - p)));
      p = z + 1;
    }
    for (const std::string& k : names.keys) {
      char value[300];
      // The null default leaves nothing to copy for an absent key, so n is 0 both for a key that
      // is not there and for one with an empty value. The two branches below deal with that.
      const int16_t n =
          GetPrivateProfileString(s.c_str(), k.c_str(), nullptr, value, sizeof value, file.c_str());
      const testutil::Ran get = Cli({"get", "--", file, s, k});
      const std::string where = label + ": [" + s + "] " + k;
      if (n > 0) {
        EXPECT_EQ(get.status, 0) << where;
        EXPECT_EQ(get.out, std::string(value) + "\n") << where;
        EXPECT_EQ(in_section.count(reference::Folded(k)), 1u) << where << ": not listed";
      } else {
        // get cannot tell an absent key from an empty one, as both give 1. The listing and exists
        // can, and this branch demands that those two agree with each other.
        EXPECT_EQ(get.status, 1) << where;
        // Listed only with an empty value, which `exists` tells.
        const bool listed_key = in_section.count(reference::Folded(k)) != 0;
        EXPECT_EQ(Cli({"exists", "--", file, s, k}).status, listed_key ? 0 : 1) << where;
      }
    }
  }
}

// The fixture profiles the command is held to the library's calls on.
const char* const kFixtures[] = {
    "lookup_stops_at_next_header.ini",      "cr_nul_and_ctrl_z_in_values.ini",
    "first_of_duplicate_sections_wins.ini", "long_header_hides_key_in_second_piece.ini",
    "last_line_without_line_end.ini",       "keys_with_blanks_and_brackets.ini",
    "comment_and_blank_line_in_section.ini"};

TEST(Cli, AgreesWithTheCallsOnFixtures) {
  for (const char* fixture : kFixtures) {
    // A new directory for each fixture, so p.ini and whatever a failed run leaves do not reach the
    // next one.
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", testutil::Fixture(fixture));
    ExpectAgreement("p.ini", fixture);
  }
}

TEST(Cli, AgreesWithTheCallsOnGeneratedProfiles) {
  // The seed is fixed, so a round that fails comes back with the same profile when the test is run
  // again with the same standard library.
  std::mt19937 rng(1221);
  // Gives a number from 0 to n - 1. n must be at least 1, because n - 1 is unsigned and would wrap
  // for 0.
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // The spellings come in pairs that differ by case so that duplicates and hidden names turn up
  // often. The empty name, the one with a blank and the one that begins like a comment are the
  // forms that parsers tend to treat specially.
  const char* const names[] = {"A", "a", "Sec", "k", "K", "", "x y", ";c"};
  for (int round = 0; round < 12; ++round) {
    std::string p;
    // From 1 to 14 lines, each of a random kind, so key lines also land before the first header.
    for (size_t lines = 1 + below(14); lines > 0; --lines) {
      switch (below(5)) {
        case 0:
          p += "[" + std::string(names[below(8)]) + "]";
          break;
        case 1:
          p += std::string(names[below(8)]) + "=v" + std::to_string(below(100));
          break;
        case 2:
          // 250 to 259 fillers, the name and two more bytes put the line on both sides of the
          // 255-byte piece: 250 with a one-letter name makes 253 bytes, 259 with Sec makes 264.
          p += std::string(250 + below(10), 'p') + names[below(8)] + "=w";
          break;
        case 3:
          // With 254 fillers the '[' is byte 255, the last of the first piece, and the name begins
          // the second. Code that splits one byte early or late would see a header where the
          // library sees none.
          p += std::string(254, 'q') + "[" + names[below(8)] + "]";
          break;
        default:
          p += ";" + std::to_string(below(9));
          break;
      }
      // About one line in four ends in a bare LF, so both line ends occur within one file.
      p += below(4) == 0 ? "\n" : "\r\n";
    }
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", p);
    // The label carries the whole generated text, so a failure can be replayed without running the
    // generator.
    ExpectAgreement("p.ini", "round " + std::to_string(round) + " " + testutil::Show(p));
  }
}

}  // namespace

namespace {

// list and dump show what lookups reach and not what the file holds: the second [A] and the
// lower-case [a] do not appear. The rows with - then put the same profile on standard input and
// expect the answers that the named file gives.
TEST(Cli, ListsDumpsAndFinds) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  ASSERT_EQ(mkdir("d.ini", 0755), 0);
  ASSERT_EQ(mkdir("bin", 0755), 0);
  testutil::WriteFile("bin/along.ini", "[S]\r\nk=v\r\n");
  const char* old_path = std::getenv("PATH");
  testutil::ScopedEnv path("PATH",
                           ((dir / "bin") + ":" + (old_path != nullptr ? old_path : "")).c_str());
  // One LF ends each line whatever the file uses, and values keep their blanks, as in "sp= v ".
  // Empty is shown as a bare header so that a section without keys is not lost.
  const std::string dumped = "[A]\nx=1\ny=\n; c=3\nsp= v \nn=-7\n[b]\nz=3\n[Empty]\n";
  // which prints the path that an update would use even when nothing is there yet, and its status
  // 1 tells that case apart. An empty standard input counts as an empty profile, so get gives 1
  // and not 3.
  CheckRows({
      {{"list", "p.ini", "a"}, "x=1\ny=\n; c=3\nsp= v \nn=-7\n", 0},
      {{"list", "-z", "p.ini", "b"}, "z=3\0"s, 0},
      {{"list", "p.ini", "Empty"}, "", 0},
      {{"list", "p.ini", "Nope"}, "", 1},
      {{"list", "missing.ini", "A"}, "", 1},
      {{"list", "d.ini", "A"}, "", 3, "profiles: d.ini: Is a directory"},
      {{"dump", "p.ini"}, dumped, 0},
      {{"dump", "-z", "p.ini"}, "[A]\0x=1\0y=\0; c=3\0sp= v \0n=-7\0[b]\0z=3\0[Empty]\0"s, 0},
      {{"dump", "missing.ini"}, "", 1},
      {{"dump", "-z", "--json", "p.ini"}, "", 2, "exclude each other"},
      {{"which", "p.ini"}, "p.ini\n", 0},
      {{"which", "along.ini"}, dir / "bin/along.ini" + "\n", 0},
      {{"which", "new.ini"}, "new.ini\n", 1},
      // Standard input, from a file or a pipe, as FILE.
      {{"get", "-", "A", "x"}, "1\n", 0, "", kProfile},
      {{"get-int", "-", "b", "z"}, "3\n", 0, "", kProfile},
      {{"keys", "-", "b"}, "z\n", 0, "", kProfile},
      {{"list", "-", "b"}, "z=3\n", 0, "", kProfile},
      {{"sections", "-"}, "A\nb\nEmpty\n", 0, "", kProfile},
      {{"exists", "-", "A", "y"}, "", 0, "", kProfile},
      {{"dump", "-"}, dumped, 0, "", kProfile},
      {{"check", "-"}, "", 0, "", "[A]\r\nx=1\r\n"},
      {{"get", "-", "A", "x"}, "", 1, "", ""},
  });
  // Asking which profile would be used must not create it.
  EXPECT_FALSE(testutil::FileExists("new.ini"));
  // A pipe, not a file, on standard input.
  const testutil::Ran piped = testutil::RunProgram({kCli, "list", "-", "A"}, "[A]\r\nx=1\r\n");
  EXPECT_EQ(piped.out, "x=1\n") << piped.err;
  EXPECT_EQ(piped.status, 0);
}

TEST(Cli, DumpAsJsonParses) {
  // command -v exits with a nonzero status when the shell finds no jq. It is asked first because
  // the rest of the test cannot judge the output without it.
  if (testutil::RunTool({"sh", "-c", "command -v jq"}).status != 0) PROFILES_LACKS("jq");
  testutil::ScratchDir dir;
  // Valid UTF-8 goes as it is; a string with other bytes goes byte for byte
  // as U+0000..U+00FF.
  testutil::WriteFile("p.ini",
                      "[A]\r\nx=1\r\nq=say \"hi\" \\ \x01\r\nu=gr\xc3\xbc\xc3\x9f\r\n"
                      "l=caf\xe9\r\n[b\xff]\r\n[Empty]\r\n");
  const testutil::Ran dumped = testutil::RunProgram({kCli, "dump", "--json", "p.ini"});
  EXPECT_EQ(dumped.status, 0) << dumped.err;
  // jq -c parses the text and prints it again without layout, so the comparison is about valid
  // JSON, its content and the order of names, not about spacing.
  const testutil::Ran ran = testutil::RunTool({"jq", "-c", "."}, dumped.out);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // caf\xe9 is not valid UTF-8, so byte E9 becomes U+00E9, written as C3 A9. In the same way the
  // section b\xff ends in U+00FF, written as C3 BF. The ü and ß of u are valid already and pass
  // through unchanged.
  EXPECT_EQ(
      ran.out,
      "{\"A\":{\"x\":\"1\",\"q\":\"say \\\"hi\\\" \\\\ \\u0001\",\"u\":\"gr\xc3\xbc\xc3\x9f\","
      "\"l\":\"caf\xc3\xa9\"},\"b\xc3\xbf\":{},\"Empty\":{}}\n");
  testutil::WriteFile("e.ini", "no sections\r\n");
  // A file without a section still has to give a JSON object, so that a program reading the output
  // needs no special case.
  EXPECT_EQ(Cli({"dump", "--json", "e.ini"}).out, "{}\n");
}

// `dump`, read back as a profile, answers every lookup of the names in the
// file as the file does.
void ExpectDumpReadsBack(const std::string& file, const std::string& label) {
  const testutil::Ran dump = Cli({"dump", "--", file});
  ASSERT_EQ(dump.status, 0) << label << ": " << dump.err;
  // The output is stored as a profile of its own, and from here on the library reads both files
  // and is the judge of whether they mean the same.
  testutil::WriteFile("back.ini", dump.out);
  const testutil::Ran dump_z = Cli({"dump", "-z", "--", file});
  // Turning each NUL of the -z form into an LF must give the plain form exactly: the two differ in
  // the byte that ends a line and in nothing else.
  std::string as_lines = dump_z.out;
  std::replace(as_lines.begin(), as_lines.end(), '\0', '\n');
  EXPECT_EQ(as_lines, dump.out) << label;
  reference::Names names;
  reference::CollectNames(testutil::ReadFile(file), 40, &names);
  // The nameless key, from a line such as =v, is asked for in each section too, even where the
  // collected names do not hold it.
  names.keys.insert("");
  for (const std::string& s : names.sections) {
    for (const std::string& k : names.keys) {
      char in_file[300], read_back[300];
      // Both calls get the same visible default. A name that the dump lost then reads as (none) on
      // one side and as its value on the other, so the lengths and the bytes differ.
      const int16_t a = GetPrivateProfileString(s.c_str(), k.c_str(), "(none)", in_file,
                                                sizeof in_file, file.c_str());
      const int16_t b = GetPrivateProfileString(s.c_str(), k.c_str(), "(none)", read_back,
                                                sizeof read_back, "back.ini");
      EXPECT_EQ(a, b) << label << ": [" << s << "] " << k << "\n" << testutil::Show(dump.out);
      EXPECT_EQ(testutil::Show(in_file), testutil::Show(read_back))
          << label << ": [" << s << "] " << k;
    }
  }
}

TEST(Cli, DumpReadsBackAsTheProfile) {
  for (const char* fixture : kFixtures) {
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", testutil::Fixture(fixture));
    ExpectDumpReadsBack("p.ini", fixture);
  }
  std::mt19937 rng(2417);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // The last name begins with the three bytes of a UTF-8 byte order mark. Its literal is split
  // because a hex escape takes in every hex digit after it, and the A would otherwise become part
  // of \xbf.
  const char* const names[] = {"A",
                               "a",
                               "Sec",
                               "k",
                               "K",
                               "",
                               "x y",
                               ";c",
                               "\xef\xbb\xbf"
                               "A"};
  for (int round = 0; round < 40; ++round) {
    std::string p;
    for (size_t lines = 1 + below(16); lines > 0; --lines) {
      // Chosen before the kind of line, so each kind can meet each name: a header, a key line, a
      // long line or a header with no end may all carry the empty name or the one with the byte
      // order mark.
      const std::string name = names[below(9)];
      switch (below(9)) {
        case 0:
          p += "[" + name + "]";
          break;
        case 1:
          p += name + "=v" + std::to_string(below(100));
          break;
        case 2:
          p += std::string(250 + below(10), 'p') + name + "=w";
          break;
        case 3:
          p += std::string(254, 'q') + "[" + name + "]";
          break;
        case 4:
          // The value has 240 to 269 bytes. With a one-letter name, 240 makes a line of 242 bytes
          // that fits in a piece, while 254 or more makes one of at least 256 that spills into a
          // second.
          p += name + "=" + std::string(240 + below(30), 'v');
          break;  // over a piece
        case 5:
          p += name + "=c\rr";
          break;  // a lone CR, dropped
        case 6:
          // One time in four the line starts with a Ctrl-Z, with a section and a key after it that
          // lookups must not reach. Otherwise a byte order mark stands before a header, which
          // hides it unless the line opens the file.
          p += below(4) == 0 ? "\x1a"
                               "[A]\r\nk=after"
                             : "\xef\xbb\xbf[" + name + "]";
          break;
        case 7:
          p += "[" + name;
          break;  // no ']'
        default:
          p += name + "=dup";
          break;
      }
      p += below(4) == 0 ? "\n" : "\r\n";
    }
    testutil::ScratchDir dir;
    testutil::WriteFile("p.ini", p);
    ExpectDumpReadsBack("p.ini", "round " + std::to_string(round) + " " + testutil::Show(p));
  }
}

TEST(Cli, ChecksWhatReadsOtherwise) {
  testutil::ScratchDir dir;
  // kProfile's comment holds '=', a key to lookups: reported below.
  std::string clean = kProfile.substr(0, kProfile.find("[a]")) + "[c]\r\n";
  // The seven bytes are the five of "; c=3" and the CR LF after it. Cutting at [a] has already
  // dropped the sections that repeat a name, so what stays has nothing to report, although y is
  // empty and sp has blanks in its value.
  clean.erase(clean.find("; c=3\r\n"), 7);
  testutil::WriteFile("clean.ini", clean);
  testutil::WriteFile("p.ini",
                      "k=v\r\n"                                // 1
                      "[A]\r\n"                                // 2
                      "x=1\r\n"                                // 3
                      "X=2\r\n"                                // 4
                      "key =3\r\n"                             // 5
                      "  ind=4\r\n"                            // 6
                      " [B]\r\n"                               // 7
                      "[C\r\n"                                 // 8
                      "a=1\rb\r\n"                             // 9
                      "[a]\r\n"                                // 10
                          + std::string(255, 'p') + "[D]\r\n"  // 11
                          + std::string(255, 'p') +
                          "e=1\r\n"              // 12
                          "n=\0z\r\n"s           // 13
                          "\xef\xbb\xbf[E]\r\n"  // 14
                          "\x1a"
                          "[F]\r\n");  // 15
  // A byte order mark at the very start is skipped by readers: no finding.
  testutil::WriteFile("marked.ini", "\xef\xbb\xbf[A]\r\nk=1\r\n");
  // check gives 0 for no finding and 1 for some, so a missing file has to be 3 here, unlike the
  // lookups, where it is 1. The two overlong lines give two findings each, one for the length and
  // one for what their tail turns into.
  CheckRows({
      {{"check", "clean.ini"}, "", 0},
      {{"check", "marked.ini"}, "", 0},
      {{"check", "p.ini"},
       "p.ini:1: a key line before the first section header: no lookup reads it\n"
       "p.ini:4: the key 'X' is hidden by line 3, which lookups read instead\n"
       "p.ini:5: a key name that ends in a blank: lookups read the key as 'key '\n"
       "p.ini:6: a key line preceded by blanks: lookups read the blanks as part of its name\n"
       "p.ini:7: a header preceded by blanks: lookups read no header here\n"
       "p.ini:8: a header without ']': lookups read no section here, and no lookup reaches the key "
       "lines after it, up to the next header\n"
       "p.ini:9: a CR byte that ends no line: lookups drop it\n"
       "p.ini:10: the section 'a' is hidden by the one on line 2, which lookups read instead\n"
       "p.ini:11: a line of 255 bytes or more: lookups read it, with its line end, in pieces of "
       "255 bytes, each as a line\n"
       "p.ini:11: its bytes from 256 on read as a header line\n"
       "p.ini:12: a line of 255 bytes or more: lookups read it, with its line end, in pieces of "
       "255 bytes, each as a line\n"
       "p.ini:12: its bytes from 256 on read as a key line\n"
       "p.ini:13: a NUL byte: lookups read its line only up to it, and no update will rewrite the "
       "file\n"
       "p.ini:14: a byte order mark: lookups read its bytes as part of the line\n"
       "p.ini:15: bytes after a Ctrl-Z: no lookup reads them (an update keeps them as they are)\n",
       1},
      {{"check", "missing.ini"}, "", 3, "profiles: missing.ini: No such file or directory"},
  });
}

// --existing makes a set do nothing where the key is not already reachable, and --mode gives the
// permission bits of a profile that the command creates. Neither may alter a profile in any other
// way.
TEST(Cli, SetsOnlyWhatIsThereAndWithTheModeAsked) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  CheckRows({
      {{"set", "--existing", "p.ini", "A", "y", "now"}, "", 0},
      {{"set", "--existing", "p.ini", "A", "q", "no"}, "", 1},  // only in the hidden [a]
      {{"set", "--existing", "p.ini", "Nope", "x", "no"}, "", 1},
      {{"set", "--existing", "missing.ini", "A", "x", "no"}, "", 1},
      {{"set", "--mode=0600", "new.ini", "A", "x", "1"}, "", 0},
      {{"set", "--mode", "0751", "exec.ini", "A", "x", "1"}, "", 0},
      {{"set", "--mode=0600", "p.ini", "A", "x", "kept mode"},
       "",
       0,
       "warning: --mode applies to new profiles only"},
      {{"set", "--mode=0999", "bad.ini", "A", "x", "1"}, "", 2, "--mode needs an octal number"},
      {{"set", "--mode=", "bad.ini", "A", "x", "1"}, "", 2, "--mode"},
      {{"set", "--mode=-1", "bad.ini", "A", "x", "1"}, "", 2, "--mode"},
  });
  // The expected file is made by hand from kProfile. find stops at the first match, which lies in
  // the first [A], the section that an update changes; x=2 in the last one stays. The lengths 4
  // and 5 are those of the old lines with their CR LF.
  std::string expected = kProfile;
  expected.replace(expected.find("y=\r\n"), 4, "y=now\r\n");
  expected.replace(expected.find("x=1\r\n"), 5, "x=kept mode\r\n");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")), testutil::Show(expected));
  struct stat st;
  ASSERT_EQ(stat("new.ini", &st), 0);
  // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits, so
  // an unwanted special bit would show up as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat("exec.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // exact, whatever the umask
  ASSERT_EQ(stat("p.ini", &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0600u) << "an existing profile keeps its own bits";
  EXPECT_FALSE(testutil::FileExists("missing.ini"));
  EXPECT_FALSE(testutil::FileExists("bad.ini"));
  EXPECT_EQ(dir.Strays({"p.ini", "new.ini", "exec.ini"}), testutil::Names{});
}

// These arguments could be carried out in some way, but the result would not be what the caller
// expects. They are refused with status 2, and p.ini is compared afterwards to show that nothing
// was written.
TEST(Cli, RefusesInputsThatMislead) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  // An option after the first operand is ambiguous: in set p.ini S Token --stdin the last word may
  // be a value or a misplaced option. Storing it would silently put "--stdin" into the profile, so
  // it is refused, and -- is the way to say that it is meant as text.
  CheckRows({
      // A key that a delete of its section would keep as a comment line.
      {{"set", "p.ini", "S", ";token", "x"}, "", 2, "begins with ';'"},
      // Any line over the 255 bytes a lookup reads, the limit named.
      {{"set", "p.ini", "S", "k", std::string(254, 'v')}, "", 2, "255 bytes"},
      {{"set", "p.ini", "S", std::string(254, 'k'), "v"}, "", 2, "255 bytes"},
      {{"set", "p.ini", std::string(254, 's'), "k", "v"}, "", 2, "255 bytes"},
      {{"set", "--stdin", "p.ini", "S", "k"}, "", 2, "255 bytes", std::string(5000, 'v')},
      // Operands spelled like the command's own options.
      {{"set", "p.ini", "S", "Token", "--stdin"}, "", 2, "'--stdin' stands after an operand"},
      {{"set", "p.ini", "S", "Token", "--mode=0600"}, "", 2, "stands after an operand"},
      {{"get", "p.ini", "A", "-z"}, "", 2, "'-z' stands after an operand"},
      {{"get", "p.ini", "A", "x", "--default=d"}, "", 2, "stands after an operand"},
      {{"delete", "p.ini", "--existing"}, "", 2, "stands after an operand"},
      {{"list", "p.ini", "--help"}, "", 2, "stands after an operand"},
      // Names no search can find, in every command.
      {{"get", "*.ini", "A", "x"}, "", 2, "no file name the search can find"},
      {{"get-int", "a?.ini", "A", "x"}, "", 2, "no file name"},
      {{"keys", "sub/", "A"}, "", 2, "no file name"},
      {{"list", "", "A"}, "", 2, "'': no file name"},
      {{"sections", "*"}, "", 2, "no file name"},
      {{"dump", "*"}, "", 2, "no file name"},
      {{"exists", "*", "A"}, "", 2, "no file name"},
      {{"which", "dir/"}, "", 2, "no file name"},
      {{"check", "?"}, "", 2, "no file name"},
      {{"delete", "*", "A"}, "", 2, "no file name"},
  });
  EXPECT_EQ(testutil::ReadFile("p.ini"), kProfile);
  // After -- they are operands.
  CheckRows({{{"set", "--", "p.ini", "S", "Token", "--stdin"}, "", 0},
             {{"get", "--", "p.ini", "S", "Token"}, "--stdin\n", 0}});
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

// A message has to name the file that was really used and must not pass on bytes that a terminal
// would act on. Names that hold such bytes are shown in the shell's $'...' form, which can also be
// pasted back.
TEST(Cli, MessagesNameWhatFailed) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("bin", 0755), 0);
  ASSERT_EQ(mkdir("bin/d.ini", 0755), 0);
  // The name begins with the escape sequence that clears a terminal's screen. Printed raw in a
  // message it would wipe what stands there.
  ASSERT_EQ(mkdir("\x1b[2Jx.ini", 0755), 0);
  const char* old_path = std::getenv("PATH");
  testutil::ScopedEnv path("PATH",
                           ((dir / "bin") + ":" + (old_path != nullptr ? old_path : "")).c_str());
  // d.ini exists in bin alone, so the message must give the path found along PATH and not the word
  // that was typed.
  CheckRows({
      // The path actually used, when found along PATH.
      {{"get", "d.ini", "A", "x"}, "", 3, "profiles: " + (dir / "bin/d.ini") + ": Is a directory"},
      {{"set", "d.ini", "A", "x", "1"}, "", 3, (dir / "bin/d.ini") + ": Is a directory"},
      // Control bytes never reach the terminal raw.
      {{"get", "\x1b[2Jx.ini", "A", "x"}, "", 3, "profiles: $'\\e[2Jx.ini': Is a directory"},
      {{"fetch\x1b[2J"}, "", 2, "unknown command $'fetch\\e[2J'"},
      {{"get", "-q\x07", "p.ini", "A", "x"}, "", 2, "unknown option $'-q\\x07'"},
      {{"get", "p.ini", "A", "x\x1b[2J", "more"}, "", 2, "expects FILE SECTION KEY"},
  });
  // A file size limit stops the update with "File too large", not a signal.
  std::string big = "[S]\r\n";
  while (big.size() < 8192) big += "key" + std::to_string(big.size()) + "=some value\r\n";
  testutil::WriteFile("big.ini", big);
  // The shell sets the limit for itself and then becomes the command, which inherits it. The sh
  // after the script is $0, and the words pushed behind it become "$@". The file has at least 8192
  // bytes, so writing it anew goes past four blocks whether the shell counts 512 or 1024 bytes to
  // a block.
  std::vector<std::string> limited_argv = {"/bin/sh", "-c", "ulimit -f 4; exec \"$@\"", "sh"};
  for (const std::string& word : testutil::Emulated({kCli, "set", "big.ini", "S", "k", "v"}))
    limited_argv.push_back(word);
  const testutil::Ran limited = testutil::RunTool(limited_argv);
  // A write over the limit raises SIGXFSZ, which by default kills the process. Status 3 and the
  // exact message show that the command survives it and reports the error.
  EXPECT_EQ(limited.status, 3) << limited.err;
  EXPECT_EQ(limited.err, "profiles: big.ini: File too large\n");
  EXPECT_EQ(testutil::ReadFile("big.ini"), big);
  EXPECT_EQ(dir.Strays({"bin", "\x1b[2Jx.ini", "big.ini"}), testutil::Names{});
}

}  // namespace

namespace {

// The same calls, one after another, through the library.
void CallOneByOne(const std::vector<std::vector<std::string>>& ops, const std::string& file) {
  // The first word picks the call. --set uses all four words of an op, --delete two, and
  // --delete-key, which takes the last branch, three. The results are not looked at, because a
  // delete that finds nothing is allowed in these lists.
  for (const std::vector<std::string>& op : ops) {
    if (op[0] == "--set") {
      WritePrivateProfileString(op[1].c_str(), op[2].c_str(), op[3].c_str(), file.c_str());
    } else if (op[0] == "--delete") {
      // A null key removes the section; the branch below passes the key with a null value, which
      // removes that key alone.
      WritePrivateProfileString(op[1].c_str(), nullptr, nullptr, file.c_str());
    } else {
      WritePrivateProfileString(op[1].c_str(), op[2].c_str(), nullptr, file.c_str());
    }
  }
}

std::vector<std::string> EditArgs(const std::string& file,
                                  const std::vector<std::vector<std::string>>& ops) {
  // The -- ends the options, so FILE may begin with '-'. The words after FILE are operations of
  // edit and keep their meaning although they begin with two dashes.
  std::vector<std::string> args = {"edit", "--", file};
  for (const std::vector<std::string>& op : ops) args.insert(args.end(), op.begin(), op.end());
  return args;
}

// A key delete works on the first section of the name, as a lookup does. Once x is gone from the
// first [A], the x=2 of the later [A] neither counts as existing nor gets deleted.
TEST(Cli, DeletesKeys) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  testutil::WriteFile("q.ini", kProfile);
  CheckRows({
      {{"delete", "p.ini", "a", "X"}, "", 0},
      {{"delete", "p.ini", "A", "x"}, "", 0},  // nothing left to delete in the first [A]
      {{"delete", "--existing", "p.ini", "A", "x"}, "", 1},
      {{"delete", "--existing", "p.ini", "A", "n"}, "", 0},
      {{"delete", "p.ini", "Nope", "x"}, "", 0},
      {{"delete", "--existing", "missing.ini", "A", "x"}, "", 1},
      {{"delete", "p.ini", "A", "k=j"}, "", 2, "holds '='"},
      {{"delete", "-", "A", "x"}, "", 2, "standard input) cannot be updated"},
      {{"delete", "p.ini", "A", "x", "more"}, "", 2, "expects FILE SECTION [KEY]"},
  });
  // Just two of the rows above change the file, so two calls bring q.ini to the same state. The
  // null value asks for the delete of one key.
  WritePrivateProfileString("a", "X", nullptr, "q.ini");
  WritePrivateProfileString("A", "n", nullptr, "q.ini");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
            testutil::Show(testutil::ReadFile("q.ini")));
  EXPECT_FALSE(testutil::FileExists("missing.ini"));
  // A - taken for a file name would have left a file called - here.
  EXPECT_FALSE(testutil::FileExists("-"));
}

// edit applies a list of operations to one copy of the profile and replaces the file once, so
// readers see all of the changes or none. The result must equal the same calls made one by one,
// and a refused operation anywhere in the list must stop the earlier ones as well.
TEST(Cli, EditsUnderOneReplacementOrNotAtAll) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  // Later operations work on the result of earlier ones: New gets k and then loses it again, which
  // fails to match the single calls if each operation is worked out from the original text.
  const std::vector<std::vector<std::string>> ops = {
      {"--set", "A", "x", "5"},     {"--delete", "b"},
      {"--delete-key", "A", "n"},   {"--set", "New", "k", "v"},
      {"--delete-key", "New", "k"}, {"--set", "A", "y", "--"}};
  CheckRows({{EditArgs("p.ini", ops), "", 0}});
  testutil::WriteFile("q.ini", kProfile);
  CallOneByOne(ops, "q.ini");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
            testutil::Show(testutil::ReadFile("q.ini")));

  // Refused: nothing at all is done, whichever op is refused.
  const std::string before = testutil::ReadFile("p.ini");
  struct stat st_before, st_after;
  ASSERT_EQ(stat("p.ini", &st_before), 0);
  // The bad operation mostly stands behind a valid --set of x to 1, which would show in the file
  // if operations were carried out as they are read. The row without a refusal sets x to 5, the
  // value it already has, and deletes names that are not there, so it has nothing to write.
  CheckRows({
      {{"edit", "p.ini"}, "", 2, "expects FILE OP"},
      {{"edit", "p.ini", "--set", "A", "x"}, "", 2, "--set expects SECTION KEY VALUE"},
      {{"edit", "p.ini", "--set", "A", "x", "1", "--put", "A"}, "", 2, "unknown operation '--put'"},
      {{"edit", "p.ini", "--set", "A", "x", "1", "--set", "A", "k", "--delete", "A"},
       "",
       2,
       "not '--delete'"},
      {{"edit", "p.ini", "--set", "A", "x", "1", "--set", "A", ";k", "v"},
       "",
       2,
       "begins with ';'"},
      {{"edit", "p.ini", "--set", "A", "x", "1", "--delete", "A]"}, "", 2, "holds ']'"},
      {{"edit", "p.ini", "--delete-key", "A", std::string(300, 'k')}, "", 2, "255 bytes"},
      {{"edit", "-", "--delete", "A"}, "", 2, "cannot be updated"},
      {{"edit", "*", "--delete", "A"}, "", 2, "no file name"},
      {{"edit", "--mode=4755", "p.ini", "--delete", "A"}, "", 2, "--mode"},
      {{"edit", "--wait=-1", "p.ini", "--delete", "A"}, "", 2, "--wait needs whole seconds"},
      // Nothing to change: untouched.
      {{"edit", "p.ini", "--delete", "Nope", "--delete-key", "A", "nope", "--set", "A", "x", "5"},
       "",
       0},
      {{"edit", "missing.ini", "--delete", "A", "--delete-key", "A", "x"}, "", 0},
  });
  ASSERT_EQ(stat("p.ini", &st_after), 0);
  EXPECT_EQ(testutil::ReadFile("p.ini"), before);
  // An update that replaces the file puts a new inode in its place. The same number after all
  // these runs shows that not even an identical copy was moved there.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "a refused or empty edit replaced the file";
  EXPECT_FALSE(testutil::FileExists("missing.ini"));

  // A new profile, with the bits asked.
  CheckRows({{{"edit", "--mode=0640", "n.ini", "--delete", "A", "--set", "S", "k", "1", "--set",
               "S", "j", "2"},
              "",
              0}});
  // The --delete in front finds no file and does nothing; the two sets then create the profile
  // with one section, in the order given.
  EXPECT_EQ(testutil::ReadFile("n.ini"), "[S]\r\nk=1\r\nj=2\r\n");
  struct stat st;
  ASSERT_EQ(stat("n.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A failure half-way (a file size limit at the last op) leaves the file
  // as it was, though every earlier op would fit.
  std::string big = "[S]\r\n";
  while (big.size() < 4000) big += "key" + std::to_string(big.size()) + "=some value\r\n";
  testutil::WriteFile("big.ini", big);
  // Where the shell counts blocks of 1024 bytes the limit is 4096. The file has 4000 to 4019 bytes
  // and a=1 with its line end adds five, which still fits; the section T with its 200-byte value
  // goes over. A command that wrote after each operation would leave a=1 behind.
  std::vector<std::string> limited_argv = {"/bin/sh", "-c", "ulimit -f 4; exec \"$@\"", "sh"};
  for (const std::string& word :
       testutil::Emulated({kCli, "edit", "big.ini", "--set", "S", "a", "1", "--set", "T", "b",
                           std::string(200, 'v')}))
    limited_argv.push_back(word);
  const testutil::Ran limited = testutil::RunTool(limited_argv);
  EXPECT_EQ(limited.status, 3) << limited.err;
  EXPECT_EQ(limited.err, "profiles: big.ini: File too large\n");
  EXPECT_EQ(testutil::ReadFile("big.ini"), big);
  EXPECT_EQ(dir.Strays({"p.ini", "q.ini", "n.ini", "big.ini"}), testutil::Names{});
}

// `edit` leaves each generated profile exactly as the same calls one after
// another do, through memory for small profiles and through files beside
// it for big ones.
TEST(Cli, EditEqualsOneByOneCalls) {
  std::mt19937 rng(2024);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char* const names[] = {"A",
                               "a",
                               "Sec",
                               "k",
                               "K",
                               "",
                               "x y",
                               "\xef\xbb\xbf"
                               "A"};
  for (int round = 0; round < 40; ++round) {
    // About one profile in five starts with a byte order mark, which readers skip at the start of
    // a file and nowhere else.
    std::string p = below(5) == 0 ? "\xef\xbb\xbf" : "";
    // From 0 to 15 lines, so an empty profile is among the cases.
    for (size_t lines = below(16); lines > 0; --lines) {
      const std::string name = names[below(8)];
      switch (below(9)) {
        case 0:
          p += "[" + name + "]";
          break;
        case 1:
          p += name + "=v" + std::to_string(below(100));
          break;
        case 2:
          p += std::string(250 + below(10), 'p') + name + "=w";
          break;
        case 3:
          p += std::string(254, 'q') + "[" + name + "]";
          break;
        case 4:
          p += name + "=" + std::string(240 + below(30), 'v');
          break;
        case 5:
          p += name + "=c\rr";
          break;
        case 6:
          p += "\x1a"
               "[A]\r\nk=after";
          break;
        case 7:
          p += ";" + name + "=comment";
          break;
        default:
          p += name + "=dup";
          break;
      }
      p += below(4) == 0 ? "\n" : "\r\n";
    }
    // Some profiles too big for the chain in memory.
    if (round % 10 == 9) p = "[Big]\r\n" + std::string(700000, 'b') + "\r\n" + p;
    // One to eight operations. Names are drawn from the first seven, so the one with the byte
    // order mark occurs in the file but not in an operation, and an operation on A must not touch
    // it.
    std::vector<std::vector<std::string>> ops;
    for (size_t n = 1 + below(8); n > 0; --n) {
      const std::string s = names[below(7)], k = names[below(7)];
      switch (below(4)) {
        case 0:
          ops.push_back({"--delete", s});
          break;
        case 1:
          ops.push_back({"--delete-key", s, k});
          break;
        default:
          // Two of the four draws end here, so sets are as common as both deletes together. A
          // value of dup often equals what the profile already holds, which exercises sets that
          // change nothing.
          ops.push_back({"--set", s, k, below(3) == 0 ? "dup" : "n" + std::to_string(below(9))});
      }
    }
    testutil::ScratchDir dir;
    // Six of the 40 rounds, 3, 10, 17 and so on, start without a file. Lists with a set must then
    // create it and lists of deletes must not.
    const bool absent = round % 7 == 3;
    if (!absent) testutil::WriteFile("p.ini", p);
    if (!absent) testutil::WriteFile("q.ini", p);
    const testutil::Ran ran = Cli(EditArgs("p.ini", ops));
    const std::string label =
        "round " + std::to_string(round) + " " + Joined(EditArgs("p.ini", ops));
    EXPECT_EQ(ran.status, 0) << label << ": " << ran.err;
    CallOneByOne(ops, "q.ini");
    // Asserted before the contents are read: after a list of deletes on an absent profile neither
    // file may exist, and there is nothing to compare.
    ASSERT_EQ(testutil::FileExists("p.ini"), testutil::FileExists("q.ini")) << label;
    if (testutil::FileExists("p.ini")) {
      EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
                testutil::Show(testutil::ReadFile("q.ini")))
          << label << "\n"
          << testutil::Show(p);
    }
    EXPECT_EQ(dir.Strays({"p.ini", "q.ini"}), testutil::Names{}) << label;
  }
}

TEST(Cli, UpdatesWaitForTheLockAsAsked) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  const int fd = open("p.ini", O_RDWR);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open of the file. The command opens the file for itself and so
  // competes for the lock like any other process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // With --wait=0 the command gives up at once, with 1 after a second. The two malformed waits
  // give status 2 although the lock is held, which shows that arguments are judged before the lock
  // is tried.
  CheckRows({
      {{"set", "--wait=0", "p.ini", "A", "x", "2"},
       "",
       3,
       "profiles: p.ini: locked by another process"},
      {{"set", "--wait", "1", "p.ini", "A", "x", "2"}, "", 3, "locked by another process"},
      {{"delete", "--wait=0", "p.ini", "A"}, "", 3, "locked by another process"},
      {{"delete", "--wait=0", "p.ini", "A", "x"}, "", 3, "locked by another process"},
      {{"edit", "--wait=0", "p.ini", "--set", "A", "x", "2"}, "", 3, "locked by another process"},
      {{"set", "--wait= 1", "p.ini", "A", "x", "2"}, "", 2, "--wait needs whole seconds"},
      {{"set", "--wait=1.5", "p.ini", "A", "x", "2"}, "", 2, "--wait"},
  });
  // Closing the descriptor gives up the lock. The set at the end then succeeds with the same
  // --wait=0, so it was the lock that stopped the earlier ones.
  close(fd);
  EXPECT_EQ(testutil::ReadFile("p.ini"), kProfile);
  CheckRows({{{"set", "--wait=0", "p.ini", "A", "x", "2"}, "", 0}});
}

// An in-place update holds an open file description write lock while it
// overwrites; every reading command waits for it, as a lookup does, and
// reads the whole new profile, never the torn one it found at the start.
TEST(Cli, ReadingCommandsWaitForAnInPlaceOverwrite) {
  testutil::ScratchDir dir;
  const std::string whole = "[A]\r\nx=new\r\n[B]\r\ny=2\r\n";
  // The first nine bytes, up to x=ne, are those of the new text. A command that did not wait would
  // show x with the wrong value and find no section B.
  const std::string torn = "[A]\r\nx=neB]\r\n";  // new bytes, then old ones
  // Hides the outer Row inside this test. The runs are not sent through CheckRows because each
  // needs a writer running beside it.
  struct Row {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Row> rows = {
      {{"list", "p.ini", "A"}, "x=new\n", 0}, {{"dump", "p.ini"}, "[A]\nx=new\n[B]\ny=2\n", 0},
      {{"keys", "p.ini", "B"}, "y\n", 0},     {{"sections", "p.ini"}, "A\nB\n", 0},
      {{"exists", "p.ini", "B", "y"}, "", 0}, {{"check", "p.ini"}, "", 0},
  };
  for (const Row& row : rows) {
    testutil::WriteFile("p.ini", torn);
    const int fd = open("p.ini", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The zeroed start and length cover the whole file, and this kind of lock needs l_pid to be 0.
    // It belongs to the open file description, so closing some other descriptor of the file in
    // this process does not drop it, as it would an ordinary fcntl lock.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    // Cli returns only when the command has ended, and the command ends only after the lock is
    // gone, so the overwrite has to happen on a second thread. The asserts come before it starts,
    // because leaving the test with an unjoined thread would end the program.
    std::thread writer([&] {
      // Gives the command time to start, open the torn file and run into the lock. If it were
      // slower than this it would find the whole text and pass without having waited.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The overwrite ends: whole, then unlocked (the descriptor closed).
      EXPECT_EQ(pwrite(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
      EXPECT_EQ(ftruncate(fd, static_cast<off_t>(whole.size())), 0);
      // The unlock comes last, after the bytes and the length are right. Closing earlier would let
      // the command in while the text is still torn.
      close(fd);
    });
    const testutil::Ran ran = Cli(row.args);
    // Joined before the results are judged and before the next row writes p.ini again; the thread
    // also uses fd and whole by reference.
    writer.join();
    EXPECT_EQ(ran.out, row.out) << Joined(row.args) << ": " << ran.err;
    EXPECT_EQ(ran.status, row.status) << Joined(row.args) << ": " << ran.err;
  }
}

// The limit is tested at the byte. k= and 252 v's make 254 bytes and pass, one v more makes 255
// and is refused. A section name of 252 bytes with its two brackets comes to 254 as well.
TEST(Cli, WritesTheLongestLineLookupsReadAndRefusesOneByteMore) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  // A 254-byte key line, the longest set writes, is no finding; one of 255
  // bytes reads with its line end as the line and a blank one (an empty
  // entry that ends a key list), so set refuses it and check reports it.
  CheckRows({
      {{"set", "p.ini", "Full", "k", std::string(252, 'v')}, "", 0},
      {{"get", "p.ini", "Full", "k"}, std::string(252, 'v') + "\n", 0},
      {{"set", "p.ini", "Full", "k", std::string(253, 'v')}, "", 2, "255 bytes"},
      {{"set", "p.ini", std::string(252, 's'), "k", "v"}, "", 0},
      {{"keys", "p.ini", std::string(252, 's')}, "k\n", 0},
  });
  // The key line is written straight to the file because set would refuse it: k= and 253 v's make
  // 255 bytes. Just the length is reported, since the rest of the line is a line end and reads as
  // neither header nor key.
  testutil::WriteFile("l.ini", "[F]\r\nk=" + std::string(253, 'v') + "\r\nj=1\r\n");
  CheckRows({{{"check", "l.ini"},
              "l.ini:2: a line of 255 bytes or more: lookups read it, with its line end, in pieces "
              "of 255 bytes, each as a line\n",
              1}});
}

TEST(Cli, CheckReportsACommentThatHoldsAnEqualsSign) {
  // A comment that holds '=' is a live key; the longest line is no finding.
  testutil::ScratchDir dir;
  const std::string full = "k=" + std::string(252, 'v');
  testutil::WriteFile("f.ini", "[F]\r\n" + full + "\r\n;c=4\r\n");
  CheckRows({
      {{"check", "f.ini"},
       "f.ini:3: a comment that holds '=': lookups read it as the key ';c'\n",
       1},
  });
}

TEST(Cli, CheckRefusesWhatIsNoRegularFile) {
  testutil::ScratchDir dir;
  // A plain open of a FIFO for reading waits until someone opens it for writing, which nobody does
  // here. The command has to recognise it and answer instead of hanging.
  ASSERT_EQ(mkfifo("fifo.ini", 0600), 0);
  CheckRows({
      {{"check", "fifo.ini"}, "", 3, "profiles: fifo.ini: not a regular file"},
  });
}

TEST(Cli, JsonDumpKeepsTheFirstOfNamesThatCollide) {
  testutil::ScratchDir dir;
  // The two names are é in UTF-8 and as the single byte E9. They are different names to lookups,
  // but both become U+00E9 in JSON, where a repeated name would make readers drop one of the
  // values. The same clash is set up for sections and for keys.
  testutil::WriteFile("u.ini",
                      "[\xc3\xa9]\r\nk=1\r\n[\xe9]\r\nk=2\r\n[B]\r\n\xc3\xa9=1\r\n\xe9=2\r\n");
  CheckRows({
      // JSON names that collide: the first keeps its place.
      {{"dump", "--json", "u.ini"},
       "{\n  \"\xc3\xa9\": {\n    \"k\": \"1\"},\n  \"B\": {\n    \"\xc3\xa9\": \"1\"\n  }\n}\n",
       0},
  });
}

TEST(Cli, ModeAndDefaultTakeNoSetIdBitsBlanksOrSigns) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  // C's number parsers accept a leading blank or a plus sign, so these rows show that the text is
  // checked more strictly than that. A minus sign stays allowed for the default of get-int, but
  // 4755 is refused because its first digit is the set-user-ID bit.
  CheckRows({
      {{"set", "--mode=4755", "n.ini", "A", "k", "v"}, "", 2, "--mode"},
      {{"set", "--mode= 644", "n.ini", "A", "k", "v"}, "", 2, "--mode"},
      {{"set", "--mode=+644", "n.ini", "A", "k", "v"}, "", 2, "--mode"},
      {{"get-int", "--default= 5", "p.ini", "A", "nope"}, "", 2, "--default"},
      {{"get-int", "--default=+5", "p.ini", "A", "nope"}, "", 2, "--default"},
  });
  EXPECT_FALSE(testutil::FileExists("n.ini"));
}

// As FILE, - means standard input, which can be read but has no file to replace. The refusal must
// also not fall back to a profile named -, hence the check at the end.
TEST(Cli, StandardInputIsNeverUpdated) {
  testutil::ScratchDir dir;
  CheckRows({
      {{"set", "-", "A", "k", "v"}, "", 2, "cannot be updated"},
      {{"edit", "-", "--set", "A", "k", "v"}, "", 2, "cannot be updated"},
  });
  EXPECT_FALSE(testutil::FileExists("-"));
}

TEST(Cli, ShortHelpOptionShowsTheHelp) {
  const testutil::Ran help = Cli({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--help, -h"), std::string::npos) << help.out;
}

TEST(Cli, MarksThatReorderATerminalsTextAreEscaped) {
  // Marks that reorder a terminal's text are escaped; words are words.
  testutil::ScratchDir dir;
  // The bytes E2 80 AE are U+202E, the right-to-left override. The literal is split because the d
  // after it is a hex digit and would be taken into the escape.
  ASSERT_EQ(mkdir("a\xe2\x80\xae"
                  "d.ini",
                  0755),
            0);
  CheckRows({{{"get",
               "a\xe2\x80\xae"
               "d.ini",
               "A", "x"},
              "",
              3,
              "profiles: $'a\\xe2\\x80\\xaed.ini': Is a directory"}});
}

TEST(Cli, QuotingAndJsonWriteEachByteThatNeedsItAsItsEscape) {
  testutil::ScratchDir dir;
  // The shell's $'...' form and JSON's string share the backslash escapes
  // of a backslash, LF, CR and tab; each escapes its own quote.
  CheckRows({
      {{"fetch'\\\n\r\t\x1b\x01"}, "", 2, "unknown command $'fetch\\'\\\\\\n\\r\\t\\e\\x01'"},
      {{"it's"}, "", 2, "unknown command $'it\\'s'"},
      {{"a b"}, "", 2, "unknown command 'a b'"},
  });
  testutil::WriteFile("p.ini", "[t\tb]\r\nk=q\"b\\s\t\x7f\r\n");
  EXPECT_EQ(Cli({"dump", "--json", "p.ini"}).out,
            "{\n  \"t\\tb\": {\n    \"k\": \"q\\\"b\\\\s\\t\\u007f\"\n  }\n}\n");
}

TEST(Cli, StandardInputIsReadThroughItsOwnDescriptor) {
  // From where it stands, and a write-only one fails as unreadable.
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  testutil::WriteFile("off.ini", "skipped line\n[A]\r\nk=1\r\n");
  // Builds the command line for a shell script in which "$@" stands for the command, so that
  // redirections can be written as a script would write them.
  auto shell = [](const std::string& script) {
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    for (const std::string& word : testutil::Emulated({kCli})) argv.push_back(word);
    return testutil::RunTool(argv);
  };
  // The shell's read takes the first line and leaves the file offset just behind it. A command
  // that reopened the file or went back to its start would see "skipped line" too.
  const testutil::Ran offset = shell("{ read l; exec \"$@\" list - A; } < off.ini");
  EXPECT_EQ(offset.out, "k=1\n") << offset.err;
  // cat has moved the offset to the end, so the command finds an empty profile: status 1, the key
  // is not there, and no error.
  const testutil::Ran at_end = shell("{ cat >/dev/null; exec \"$@\" get - A k; } < off.ini");
  EXPECT_EQ(at_end.status, 1) << at_end.err;
  // 0> opens descriptor 0 for writing, so the first read from it fails with a bad descriptor. That
  // must be an error and not pass for an empty profile.
  const testutil::Ran write_only = shell("exec \"$@\" get - A k 0>wo.txt");
  EXPECT_EQ(write_only.status, 3);
  EXPECT_EQ(write_only.err, "profiles: standard input: Bad file descriptor\n");
  // set --stdin from a write-only descriptor: the word, unquoted.
  const testutil::Ran value_wo = shell("exec \"$@\" set --stdin p.ini A k 0>wo.txt");
  EXPECT_EQ(value_wo.status, 3);
  EXPECT_EQ(value_wo.err, "profiles: standard input: Bad file descriptor\n");
  // A closed one is no empty profile or fragment: the same failure, the
  // profile untouched.
  const std::string before = testutil::ReadFile("p.ini");
  // <&- closes standard input altogether. For edit --merge and set --stdin, taking that for empty
  // input would quietly change nothing or store an empty value, so they have to fail as the
  // readers do.
  for (const char* command :
       {"get - A k", "list - A", "edit --merge p.ini", "set --stdin p.ini A k"}) {
    const testutil::Ran closed = shell(std::string("exec \"$@\" ") + command + " <&-");
    EXPECT_EQ(closed.status, 3) << command;
    EXPECT_EQ(closed.err, "profiles: standard input: Bad file descriptor\n") << command;
  }
  EXPECT_EQ(testutil::ReadFile("p.ini"), before);
}

}  // namespace

namespace {

// The shell scripts' conveniences and the messages that name the real
// reason.

// Holds an open file description write lock on `file`, as an in-place
// update does while it overwrites, until it goes out of scope.
class WriteLocked {
 public:
  // A failed open or a lock held by someone else is recorded and not thrown, so the test has to
  // assert held() before it relies on the lock. O_CLOEXEC keeps the commands started meanwhile
  // from inheriting the descriptor and with it the lock.
  explicit WriteLocked(const char* file) : fd_(open(file, O_RDWR | O_CLOEXEC)) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_OFD_SETLK returns at once instead of waiting when the lock is taken. The test of fd_ comes
    // first, so fcntl is not called on a failed open.
    held_ = fd_ >= 0 && fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~WriteLocked() {
    // Closing the one descriptor of this open releases the lock. After a failed open fd_ is
    // negative and there is nothing to close.
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

TEST(Cli, ReadersWaitForTheLockAsAsked) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  const std::string locked = "profiles: p.ini: locked by another process";
  {
    // The inner braces end the lock's life before the last table, which repeats some of the reads
    // with --wait=0 and finds them answered.
    WriteLocked lock("p.ini");
    ASSERT_TRUE(lock.held());
    // A default does not cover up a lock: what the profile says is unknown, not absent, so the
    // status is 3. The bad --wait values give 2 even now, as they are judged before the profile is
    // opened.
    CheckRows({
        {{"get", "--wait=0", "p.ini", "A", "x"}, "", 3, locked},
        {{"get", "--wait=0", "--default=d", "p.ini", "A", "x"}, "", 3, locked},
        {{"get-int", "--wait", "0", "p.ini", "b", "z"}, "", 3, locked},
        {{"keys", "--wait=0", "p.ini", "A"}, "", 3, locked},
        {{"list", "--wait=1", "p.ini", "A"}, "", 3, locked},
        {{"sections", "--wait=0", "p.ini"}, "", 3, locked},
        {{"exists", "--wait=0", "p.ini", "A"}, "", 3, locked},
        {{"dump", "--wait=0", "--json", "p.ini"}, "", 3, locked},
        {{"check", "--wait=0", "p.ini"}, "", 3, locked},
        // It reads no profile, so it has nothing to wait for.
        {{"which", "--wait=0", "p.ini"}, "p.ini\n", 0},
        {{"get", "--wait=x", "p.ini", "A", "x"}, "", 2, "--wait needs whole seconds"},
        {{"keys", "--wait= 1", "p.ini", "A"}, "", 2, "--wait needs whole seconds"},
    });
  }
  CheckRows({
      {{"get", "--wait=0", "p.ini", "A", "x"}, "1\n", 0},
      {{"get-int", "--wait=0", "p.ini", "b", "z"}, "3\n", 0},
      {{"sections", "--wait", "0", "p.ini"}, "A\nb\nEmpty\n", 0},
  });
}

// With --no-search a bare name means the file in the current directory and nothing else. The two
// files in bin bear the names used here, so a search that still took place would show in a value
// read, in a status or in their changed bytes.
TEST(Cli, NoSearchUsesTheNameAsGiven) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("bin", 0755), 0);
  const std::string along = "[S]\r\nk=along PATH\r\n";
  testutil::WriteFile("bin/app.ini", along);
  testutil::WriteFile("bin/other.ini", along);
  const char* old_path = std::getenv("PATH");
  testutil::ScopedEnv path("PATH",
                           ((dir / "bin") + ":" + (old_path != nullptr ? old_path : "")).c_str());
  // The rows depend on their order. app.ini is absent at first, is created by the set and then
  // read back. The deletes of other.ini find nothing here, the set creates it, and the last row,
  // with the search on, prefers this file to the one in bin.
  CheckRows({
      {{"get", "--no-search", "app.ini", "S", "k"}, "", 1},
      {{"get", "--no-search", "--default=d", "./app.ini", "S", "k"}, "d\n", 0},
      {{"exists", "--no-search", "app.ini", "S"}, "", 1},
      {{"which", "--no-search", "./app.ini"}, "./app.ini\n", 1},
      {{"set", "--no-search", "./app.ini", "S", "k", "here"}, "", 0},
      {{"get", "--no-search", "app.ini", "S", "k"}, "here\n", 0},
      {{"delete", "--no-search", "other.ini", "S"}, "", 0},
      {{"delete", "--no-search", "--existing", "other.ini", "S"}, "", 1},
      {{"edit", "--no-search", "new.ini", "--set", "S", "k", "1"}, "", 0},
      {{"set", "--no-search", "other.ini", "S", "k", "made here"}, "", 0},
      // Without it, the search as before.
      {{"get", "bin.ini", "S", "k"}, "", 1},
      {{"which", "other.ini"}, "other.ini\n", 0},
  });
  EXPECT_EQ(testutil::ReadFile("bin/app.ini"), along);
  EXPECT_EQ(testutil::ReadFile("bin/other.ini"), along);
  EXPECT_EQ(testutil::ReadFile("app.ini"), "[S]\r\nk=here\r\n");
  EXPECT_EQ(testutil::ReadFile("other.ini"), "[S]\r\nk=made here\r\n");
  EXPECT_EQ(testutil::ReadFile("new.ini"), "[S]\r\nk=1\r\n");
  EXPECT_EQ(dir.Strays({"bin", "app.ini", "other.ini", "new.ini"}), testutil::Names{});
}

TEST(Cli, VerboseTellsWhetherTheProfileChanged) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  ASSERT_EQ(mkdir("d.ini", 0755), 0);
  // The word tells of the bytes and not of the request. x is 1 at first, so setting 1 is no
  // change, 2 is one, and 2 again from standard input is not. The status keeps its own meaning:
  // --existing on an absent name prints unchanged and still gives 1.
  CheckRows({
      {{"set", "--verbose", "p.ini", "A", "x", "1"}, "unchanged\n", 0},
      {{"set", "--verbose", "p.ini", "A", "x", "2"}, "changed\n", 0},
      {{"set", "--verbose", "--stdin", "p.ini", "A", "x"}, "unchanged\n", 0, "", "2\n"},
      {{"set", "--verbose", "--existing", "p.ini", "Nope", "k", "v"}, "unchanged\n", 1},
      {{"set", "--verbose", "--existing", "p.ini", "A", "y", "v"}, "changed\n", 0},
      {{"set", "--verbose", "n.ini", "A", "x", "2"}, "changed\n", 0},
      {{"delete", "--verbose", "p.ini", "Nope"}, "unchanged\n", 0},
      {{"delete", "--verbose", "--existing", "p.ini", "Nope"}, "unchanged\n", 1},
      {{"delete", "--verbose", "missing.ini", "A"}, "unchanged\n", 0},
      {{"delete", "--verbose", "p.ini", "b"}, "changed\n", 0},
      {{"delete", "--verbose", "p.ini", "A", "n"}, "changed\n", 0},
      {{"edit", "--verbose", "p.ini", "--set", "A", "x", "2", "--delete", "Nope"},
       "unchanged\n",
       0},
      {{"edit", "--verbose", "p.ini", "--set", "A", "x", "3", "--delete", "Nope"}, "changed\n", 0},
      // A failure prints no word: its status and message tell.
      {{"set", "--verbose", "d.ini", "A", "x", "1"}, "", 3, "d.ini: Is a directory"},
  });
  EXPECT_EQ(testutil::ReadFile("n.ini"), "[A]\r\nx=2\r\n");
}

// Runs `script` in the shell `shell` with the command as "$@".
testutil::Ran InShell(const std::string& shell, const std::string& script) {
  // The shell takes the sh after the script as $0 and the words behind it as "$@". Scripts can
  // thus run the command without quoting its path.
  std::vector<std::string> argv = {shell, "-c", script, "sh"};
  for (const std::string& word : testutil::Emulated({kCli})) argv.push_back(word);
  return testutil::RunTool(argv);
}

TEST(Cli, ListsASectionAsShellAssignments) {
  testutil::ScratchDir dir;
  // The value of name holds what a shell would act on: quotes, a variable, both forms of command
  // substitution, a backslash and a control byte. NAME repeats name in another case and so is
  // hidden from lookups. Own mixes names that steer the shell or the system with ones that merely
  // resemble them, such as PATHS and LDX.
  testutil::WriteFile(
      "p.ini",
      "[S]\r\nname=it's \"q\" $HOME `touch ran` $(touch ran) \\ \x01 end\r\n"
      "empty=\r\nmy key=1\r\n_ok9=2\r\n9bad=3\r\n=no name\r\nx-y=4\r\nNAME=hidden by name\r\n"
      "[Fine]\r\na=1\r\n"
      "[Own]\r\nPATH=.\r\nIFS=/\r\nColour=red\r\nLD_PRELOAD=./e.so\r\nLC_ALL=C\r\nBASH_ENV=./e\r\n"
      "TMPDIR=.\r\nPATHS=1\r\nLDX=2\r\n"
      "[Both]\r\n9=nine\r\nPATH=.\r\n");
  // A value goes between single quotes, where the shell expands nothing. A quote inside it closes
  // the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. What is left
  // out is named on standard error, and the status stays 0.
  CheckRows({
      {{"list", "--format=sh", "p.ini", "S"},
       "name='it'\\''s \"q\" $HOME `touch ran` $(touch ran) \\ \x01 end'\nempty=''\n_ok9='2'\n",
       0,
       "profiles: p.ini: [S]: left out, not shell names: 'my key' '9bad' '' 'x-y'"},
      {{"list", "--format", "sh", "p.ini", "Fine"}, "a='1'\n", 0},
      // Names the shell and the system take meaning from: a profile that
      // another may write must not hand that one the script's commands.
      {{"list", "--format=sh", "p.ini", "Own"},
       "Colour='red'\nPATHS='1'\nLDX='2'\n",
       0,
       "profiles: p.ini: [Own]: left out, names the shell and the system use: 'PATH' 'IFS' "
       "'LD_PRELOAD' 'LC_ALL' 'BASH_ENV' 'TMPDIR'\n"},
      {{"list", "--format=sh", "-", "S"},
       "",
       0,
       "profiles: standard input: [S]: left out, not shell names: '9'\n",
       "[S]\r\n9=nine\r\n"},
      {{"list", "--format=sh", "p.ini", "Nope"}, "", 1},
      {{"list", "--format=sh", "missing.ini", "S"}, "", 1},
      {{"list", "--format=json", "p.ini", "S"}, "", 2, "--format"},
      {{"list", "-z", "--format=sh", "p.ini", "S"}, "", 2, "exclude each other"},
  });
  // Left out for both reasons: a line for each.
  const testutil::Ran both = Cli({"list", "--format=sh", "p.ini", "Both"});
  // Checked without CheckRows, which allows one line of messages for a successful run, while this
  // one prints two.
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err,
            "profiles: p.ini: [Both]: left out, not shell names: '9'\n"
            "profiles: p.ini: [Both]: left out, names the shell and the system use: 'PATH'\n");
  // Read back by every POSIX shell there is: the same bytes, nothing run.
  int shells = 0;
  for (const char* shell :
       {"/bin/sh", "/bin/dash", "/bin/bash", "/bin/ksh", "/bin/mksh", "/bin/zsh", "/bin/busybox"}) {
    // Not every system has all of these shells, so absent ones are skipped; the count at the end
    // makes sure that at least one was tried.
    if (access(shell, X_OK) != 0) continue;
    ++shells;
    const std::string sh = std::string(shell) == "/bin/busybox" ? "/bin/busybox sh" : shell;
    // The listing is evaluated and the variables printed with bars between them, so the empty one
    // shows as two bars next to each other. The left-out message goes to /dev/null because the
    // shell's standard error is part of the failure text.
    const testutil::Ran ran = InShell(shell,
                                      "eval \"$(\"$@\" list --format=sh p.ini S 2>/dev/null)\" && "
                                      "printf '%s|%s|%s' \"$name\" \"$empty\" \"$_ok9\"");
    EXPECT_EQ(testutil::Show(ran.out),
              testutil::Show("it's \"q\" $HOME `touch ran` $(touch ran) \\ \x01 end||2"))
        << shell << ": " << ran.err;
    // Both substitutions in the value would create this file if the shell ran them.
    EXPECT_FALSE(testutil::FileExists("ran")) << shell;
    // PATH is saved first and compared after the eval. IFS is printed as it stands and must still
    // be blank, tab and LF, the shell's default, and not the / of the profile; Colour shows that
    // the rest of the section did arrive.
    const testutil::Ran own = InShell(shell,
                                      "p=$PATH; eval \"$(\"$@\" list --format=sh p.ini Own "
                                      "2>/dev/null)\" && [ \"$PATH\" = \"$p\" ] && "
                                      "printf '%s|%s' \"$Colour\" \"$IFS\"");
    EXPECT_EQ(testutil::Show(own.out), testutil::Show("red| \t\n")) << shell << ": " << own.err;
  }
  EXPECT_GE(shells, 1);
}

TEST(Cli, MergesAFragmentInOneReplacement) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  testutil::WriteFile("q.ini", kProfile);
  // Comments, among them the one that holds '=', and blank lines are passed over, both line ends
  // are taken, and z= sets an empty value. The four calls below are what remains.
  const std::string fragment =
      "; how the service runs\r\n[A]\r\nx=5\r\nnew=1\r\n\r\n[New]\nk=v\n[b]\r\nz=\r\n;c=3\r\n";
  CheckRows({{{"edit", "--merge", "p.ini"}, "", 0, "", fragment}});
  CallOneByOne({{"--set", "A", "x", "5"},
                {"--set", "A", "new", "1"},
                {"--set", "New", "k", "v"},
                {"--set", "b", "z", ""}},
               "q.ini");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
            testutil::Show(testutil::ReadFile("q.ini")));

  // A refused line refuses the whole fragment: nothing at all is done.
  const std::string before = testutil::ReadFile("p.ini");
  struct stat st_before, st_after;
  ASSERT_EQ(stat("p.ini", &st_before), 0);
  CheckRows({
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:1: a key line before the first section header",
       "k=1\r\n[A]\r\nx=9\r\n"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:3: a header without ']'",
       "[A]\r\nx=9\r\n[B\r\ny=1\r\n"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:3: ",
       "[A]\r\nx=9\r\nk=" + std::string(260, 'v') + "\r\n"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:3: neither a header, a key line, a comment nor blank",
       "[A]\r\nx=9\r\ntext without equals\r\n"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:3: the key 'X' again",
       "[A]\r\nx=9\r\nX=10\r\n"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:3: the section 'a' again",
       "[A]\r\nx=9\r\n[a]\r\ny=1\r\n"},
      {{"edit", "--merge", "p.ini"}, "", 2, "standard input:2: a NUL byte", "[A]\r\nx=\0\r\n"s},
      // What a person reads as lines of their own, lookups would not.
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:1: a CR byte that ends no line",
       "[A]\rx=9\ry=1\r"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:3: a CR byte that ends no line",
       "[A]\r\nx=9\r\ny=1\rz=2\r\n"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:3: bytes after a Ctrl-Z",
       "[A]\r\nx=9\r\n\x1a[B]\r\ny=1\r\n"},
      {{"edit", "--merge", "p.ini"},
       "",
       2,
       "standard input:1: UTF-16 text",
       "\xff\xfe[\0A\0]\0\r\0\n\0"s},
      {{"edit", "--merge", "p.ini"}, "", 2, "standard input:1: UTF-16 text", "[\0A\0]\0\r\0\n\0"s},
      {{"edit", "--merge", "p.ini", "--set", "A", "x", "1"},
       "",
       2,
       "--merge takes FILE alone",
       "[A]\r\nx=9\r\n"},
      {{"edit", "--merge", "-"}, "", 2, "cannot be updated", "[A]\r\nx=9\r\n"},
      // Nothing to set: untouched.
      {{"edit", "--merge", "p.ini"}, "", 0, "", "; nothing\r\n[A]\r\n"},
      {{"edit", "--merge", "p.ini"}, "", 0, "", "[A]\r\nx=5\r\n"},
      // A Ctrl-Z that ends the text, with nothing after it, hides nothing.
      {{"edit", "--merge", "p.ini"}, "", 0, "", "[A]\r\nx=5\r\n\x1a"},
  });
  ASSERT_EQ(stat("p.ini", &st_after), 0);
  EXPECT_EQ(testutil::ReadFile("p.ini"), before);
  // The last three fragments are accepted but change nothing, as x has been 5 since the first
  // merge. The unchanged inode shows that such a merge does not rewrite the file either.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "a refused or empty merge replaced the file";

  // Many keys, one replacement, as the calls one by one.
  std::string many = "[M]\r\n";
  // The same 300 keys are built twice, as fragment text and as single operations, so the one merge
  // can be compared with 300 calls of the library.
  std::vector<std::vector<std::string>> ops;
  for (int i = 0; i < 300; ++i) {
    many += "key" + std::to_string(i) + "=" + std::to_string(i * 7) + "\r\n";
    ops.push_back({"--set", "M", "key" + std::to_string(i), std::to_string(i * 7)});
  }
  CheckRows({{{"edit", "--merge", "--verbose", "p.ini"}, "changed\n", 0, "", many}});
  CallOneByOne(ops, "q.ini");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
            testutil::Show(testutil::ReadFile("q.ini")));
  EXPECT_EQ(dir.Strays({"p.ini", "q.ini"}), testutil::Names{});
}

TEST(Cli, DeletesEverySectionOfAName) {
  testutil::ScratchDir dir;
  // The [A] in the middle of the long line has its '[' on byte 255 and its name from byte 256,
  // right at the border between two pieces. The bytes k=in a piece follow on a line of their own
  // and belong to whatever section lookups see there.
  const std::string long_line = "[B]\r\n" + std::string(254, 'p') + "[A]\r\nk=in a piece\r\n";
  // The long line is tried before and after the ordinary sections, because deleting sections in
  // front of or behind it must not change how it is read.
  for (const std::string& p : {kProfile, long_line + kProfile, kProfile + long_line}) {
    testutil::WriteFile("p.ini", p);
    testutil::WriteFile("q.ini", p);
    CheckRows({
        {{"delete", "--all", "p.ini", "a"}, "", 0},
        {{"exists", "p.ini", "A"}, "", 1},
        {{"delete", "--all", "p.ini", "a"}, "", 0},
        {{"delete", "--all", "--existing", "p.ini", "A"}, "", 1},
    });
    // The reference result comes from deleting the first section of the name until a lookup finds
    // none, which is what --all does in a single run.
    while (Cli({"exists", "q.ini", "A"}).status == 0)
      WritePrivateProfileString("A", nullptr, nullptr, "q.ini");
    EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
              testutil::Show(testutil::ReadFile("q.ini")))
        << testutil::Show(p);
    // The comment line stood inside a deleted section. It holds '=', so lookups read it as a key,
    // yet a section delete keeps it as a comment.
    EXPECT_NE(testutil::ReadFile("p.ini").find("; c=3"), std::string::npos) << "a comment went";
  }
  CheckRows({
      {{"delete", "--all", "--verbose", "p.ini", "b"}, "changed\n", 0},
      {{"delete", "--all", "missing.ini", "A"}, "", 0},
      {{"delete", "--all", "p.ini", "A", "x"}, "", 2, "--all deletes sections"},
  });
  EXPECT_FALSE(testutil::FileExists("missing.ini"));
}

TEST(Cli, WarnsWhereTheFormatSurprises) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", "[PHP]\r\nmemory_limit = 128M\r\n max_input\t=1\r\n[Other]\r\n");
  // Keys are told apart by their blanks: "memory_limit = 128M" defines a key whose name ends in a
  // blank, so setting memory_limit adds a second one. The second set finds its own key and says
  // nothing, and so does Memory_Limit with the blank, which matches the old key but for case. The
  // warnings do not change the status.
  CheckRows({
      {{"set", "p.ini", "PHP", "memory_limit", "256M"},
       "",
       0,
       "profiles: p.ini: warning: [PHP] holds the key 'memory_limit ', which differs from "
       "'memory_limit' by blanks: 'memory_limit' is added as a key of its own"},
      {{"set", "p.ini", "php", "MAX_INPUT", "2"}, "", 0, "' max_input\\t'"},
      // Once there, it is replaced: nothing to warn of.
      {{"set", "p.ini", "PHP", "memory_limit", "512M"}, "", 0},
      {{"set", "p.ini", "Other", "max_input", "1"}, "", 0},
      {{"edit", "p.ini", "--set", "PHP", "Memory_Limit ", "1", "--set", "PHP", "k", "1"}, "", 0},
      {{"edit", "p.ini", "--set", "PHP", " k", "1"}, "", 0, "warning: [PHP] holds the key 'k'"},
      {{"set", "--mode=0600", "p.ini", "PHP", "k", "v"},
       "",
       0,
       "profiles: p.ini: warning: --mode applies to new profiles only; this one keeps its "
       "permission bits"},
      {{"edit", "--mode=0600", "p.ini", "--set", "PHP", "k", "w"},
       "",
       0,
       "--mode applies to new profiles only"},
      {{"set", "--mode=0600", "new.ini", "S", "k", "v"}, "", 0},
  });
  // Still done, as the calls do it.
  testutil::WriteFile("q.ini", "[PHP]\r\nmemory_limit = 128M\r\n max_input\t=1\r\n[Other]\r\n");
  // The same changes through the library. The 256M and the k=v of the table are missing because a
  // later set replaces each in place, so leaving them out gives the same file.
  CallOneByOne({{"--set", "PHP", "memory_limit", "512M"},
                {"--set", "php", "MAX_INPUT", "2"},
                {"--set", "Other", "max_input", "1"},
                {"--set", "PHP", "Memory_Limit ", "1"},
                {"--set", "PHP", "k", "1"},
                {"--set", "PHP", " k", "1"},
                {"--set", "PHP", "k", "w"}},
               "q.ini");
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
            testutil::Show(testutil::ReadFile("q.ini")));
}

TEST(Cli, DumpAsJsonLeavesOutOnlyTheSameJsonName) {
  testutil::ScratchDir dir;
  // Caf\xe9 and the UTF-8 spelling of café differ in JSON by the letter C alone. JSON names are
  // case-sensitive, so both must stay. Left out are \xe9=3, which turns into the same JSON name as
  // the key before it, and the last section, which matches [é].
  testutil::WriteFile(
      "u.ini",
      "[Caf\xe9]\r\nk=1\r\n[caf\xc3\xa9]\r\nk=2\r\n[B]\r\nCaf\xe9=1\r\ncaf\xc3\xa9=2\r\n"
      "caf\xe9=3\r\n[\xc3\xa9]\r\n[\xe9]\r\n");
  CheckRows(
      {{{"dump", "--json", "u.ini"},
        "{\n  \"Caf\xc3\xa9\": {\n    \"k\": \"1\"},\n  \"caf\xc3\xa9\": {\n    \"k\": \"2\"},\n"
        "  \"B\": {\n    \"Caf\xc3\xa9\": \"1\",\n    \"caf\xc3\xa9\": \"2\"},\n  \"\xc3\xa9\": "
        "{}\n}\n",
        0}});
}

TEST(Cli, MessagesSayWhatTheFileIs) {
  testutil::ScratchDir dir;
  testutil::WriteFile("s.ini", "#!/bin/sh\n[S]\nk=v\n");
  // The first line begins with #! and the file can be executed. Replacing such a file as if it
  // were a profile could break a program that someone runs.
  ASSERT_EQ(chmod("s.ini", 0755), 0);
  // The little-endian text starts with its byte order mark and puts a NUL after each character.
  // The big-endian one has no mark and a NUL before each, so it has to be recognised by the
  // pattern of its NULs.
  const std::string utf16le = "\xff\xfe[\0S\0]\0\r\0\n\0k\0=\0v\0\r\0\n\0"s;
  const std::string utf16be = "\0[\0S\0]\0\r\0\n\0k\0=\0v\0\r\0\n"s;
  testutil::WriteFile("le.ini", utf16le);
  testutil::WriteFile("be.ini", utf16be);
  testutil::WriteFile("nul.ini", "[S]\r\nk=\0\r\n"s);
  const std::string script = "an executable script, not a profile";
  const std::string utf16 = "UTF-16 text, not a profile";
  // Updates refuse these files with 3, while check can still read UTF-16 and reports it as a
  // finding with 1. /dev/null ends at once and counts as an empty profile. /dev/zero never ends,
  // so reading it to the end would not return.
  CheckRows({
      {{"set", "s.ini", "S", "k", "w"}, "", 3, "profiles: s.ini: " + script},
      {{"delete", "s.ini", "S", "k"}, "", 3, script},
      {{"edit", "s.ini", "--delete", "S"}, "", 3, script},
      {{"set", "le.ini", "S", "k", "w"}, "", 3, "profiles: le.ini: " + utf16},
      {{"delete", "le.ini", "S"}, "", 3, utf16},
      {{"edit", "be.ini", "--set", "S", "k", "w"}, "", 3, "profiles: be.ini: " + utf16},
      {{"check", "le.ini"},
       "le.ini:1: " + utf16 + ": lookups read its bytes, not its characters\n",
       1},
      {{"check", "be.ini"},
       "be.ini:1: " + utf16 + ": lookups read its bytes, not its characters\n",
       1},
      {{"set", "nul.ini", "S", "k", "w"},
       "",
       3,
       "profiles: nul.ini: not a text profile (it holds a NUL byte)"},
      // check and dump read a device as the lookups do.
      {{"check", "/dev/null"}, "", 0},
      {{"dump", "/dev/null"}, "", 0},
      {{"check", "/dev/zero"}, "", 3, "profiles: /dev/zero: not a regular file"},
      {{"dump", "/dev/zero"}, "", 3, "profiles: /dev/zero: not a regular file"},
      // A file of the kernel's own.
      {{"set", "/proc/cpuinfo", "S", "k", "v"},
       "",
       3,
       "profiles: /proc/cpuinfo: a file of the kernel's proc file system, not a profile"},
      {{"edit", "/proc/cpuinfo", "--set", "S", "k", "v"},
       "",
       3,
       "a file of the kernel's proc file system"},
      {{"check", "/proc/self/status"},
       "",
       3,
       "profiles: /proc/self/status: a file of the kernel's proc file system"},
      {{"set", "/proc/new.ini", "S", "k", "v"},
       "",
       3,
       "profiles: /proc/new.ini: the kernel's proc file system takes no new profiles"},
  });
  EXPECT_EQ(testutil::ReadFile("s.ini"), "#!/bin/sh\n[S]\nk=v\n");
  EXPECT_EQ(testutil::ReadFile("le.ini"), utf16le);
}

TEST(Cli, CheckNamesTheFileAsGiven) {
  testutil::ScratchDir dir;
  // Starts with the colon, so each row puts the expected spelling of the name in front of it.
  const std::string finding =
      ":1: a key line before the first section header: no lookup reads it\n";
  for (const std::string& name : {"my file.ini"s, "it's.ini"s,
                                  "a\xe2\x80\xae"
                                  "b.ini"s,
                                  "e\x1b[2J.ini"s}) {
    testutil::WriteFile(name, "k=v\r\n[A]\r\n");
  }
  // Unlike the messages on standard error, a finding gives the name without quotes even when it
  // holds a blank or a quote, so that the form name:line: stays easy to split and the name matches
  // what was typed.
  CheckRows({
      {{"check", "my file.ini"}, "my file.ini" + finding, 1},
      {{"check", "it's.ini"}, "it's.ini" + finding, 1},
      {{"check", "./my file.ini"}, "./my file.ini" + finding, 1},
      // Only what would act on a terminal is escaped.
      {{"check", "e\x1b[2J.ini"}, "e\\x1b[2J.ini" + finding, 1},
      {{"check",
        "a\xe2\x80\xae"
        "b.ini"},
       "a\\xe2\\x80\\xaeb.ini" + finding,
       1},
      {{"check", "-"}, "standard input" + finding, 1, "", "k=v\r\n[A]\r\n"},
  });
}

// get alone cannot say why it gave 1. The rows show that which can, and the last check makes sure
// that the help text tells the reader so.
TEST(Cli, AMissingProfileAndAMissingKeyBothGiveOneAndWhichTellsThemApart) {
  testutil::ScratchDir dir;
  testutil::WriteFile("p.ini", kProfile);
  CheckRows({
      {{"get", "missing.ini", "A", "x"}, "", 1},
      {{"get", "p.ini", "A", "nope"}, "", 1},
      {{"which", "missing.ini"}, "missing.ini\n", 1},
      {{"which", "p.ini"}, "p.ini\n", 0},
  });
  const testutil::Ran help = Cli({"--help"});
  EXPECT_NE(help.out.find("alike; which FILE tells a missing profile)"), std::string::npos)
      << help.out;
}

}  // namespace

namespace {

// What tells a touched profile from an untouched one: an update that
// replaces it gives a new inode, one in place new times.
struct Touch {
  ino_t ino;
  off_t size;
  // Both times are kept, to the nanosecond. A program can set the modification time back after a
  // write, but the change time moves on when it does.
  struct timespec mtime, ctime;
};

// Uses EXPECT because a function that returns a value cannot use the ASSERT macros, which return
// without one.
Touch TouchOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return Touch{st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool SameTouch(const Touch& a, const Touch& b) {
  return a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

}  // namespace

// --dry-run prints what the same command would leave in the profile and
// touches nothing: not its bytes, inode or times, and no file (a lock, a
// temporary, a created profile) appears beside it.
TEST(Cli, DryRunPrintsTheProfileAsItWouldBeAndTouchesNothing) {
  testutil::ScratchDir dir;
  // Each case runs twice, as a dry run in dry and for real in real. With separate directories,
  // anything that appears in dry can only come from the dry run.
  ASSERT_EQ(mkdir("dry", 0755), 0);
  ASSERT_EQ(mkdir("real", 0755), 0);
  const std::string fragment = "[A]\r\nx=5\r\nnew=1\r\n[New]\r\nk=v\r\n";
  struct Case {
    std::vector<std::string> args;  // FILE is the word "FILE"
    std::string input;
  };
  // The updates in their various forms, with changes and without. They run first on an existing
  // profile and then on an absent one, where the deletes and --existing have nothing to work on.
  const std::vector<Case> cases = {
      {{"set", "FILE", "A", "x", "5"}, ""},
      {{"set", "FILE", "A", "x", "1"}, ""},  // no change: the profile as it is
      {{"set", "--stdin", "FILE", "A", "x"}, "7\n"},
      {{"set", "--existing", "FILE", "A", "y", "v"}, ""},
      {{"set", "--mode=600", "FILE", "New", "k", "v"}, ""},
      {{"delete", "FILE", "b"}, ""},
      {{"delete", "FILE", "A", "n"}, ""},
      {{"delete", "FILE", "Nope"}, ""},
      {{"delete", "--all", "FILE", "A"}, ""},
      {{"edit", "FILE", "--set", "A", "x", "2", "--delete", "b", "--delete-key", "a", "q"}, ""},
      {{"edit", "--merge", "FILE"}, fragment},
  };
  // Puts the real path in place of the word FILE. --dry-run goes in right behind the command's
  // name, because an option after an operand would be refused.
  auto with = [](std::vector<std::string> args, const std::string& file, bool dry) {
    for (std::string& a : args)
      if (a == "FILE") a = file;
    if (dry) args.insert(args.begin() + 1, "--dry-run");
    return args;
  };
  // In the first pass each case starts from a fresh kProfile, in the second from no file at all.
  for (const bool created : {false, true}) {
    unlink("dry/p.ini");
    unlink("real/p.ini");
    for (const Case& c : cases) {
      const std::string dry = created ? "dry/new.ini" : "dry/p.ini";
      const std::string real = created ? "real/new.ini" : "real/p.ini";
      if (!created) {
        testutil::WriteFile(dry, kProfile);
        testutil::WriteFile(real, kProfile);
      }
      const std::vector<std::string> args = with(c.args, dry, true);
      const std::string where = Joined(args);
      // Taken after the profile is written and right before the dry run. In the second pass there
      // is no file to take it of.
      const Touch before = created ? Touch{} : TouchOf(dry);
      const testutil::Ran shown = Cli(args, c.input);
      const testutil::Ran made = Cli(with(c.args, real, false), c.input);
      EXPECT_EQ(shown.status, made.status) << where << "\n" << shown.err;
      std::string made_err = made.err;  // its messages name the other file
      // Replaces the real path wherever the messages name it, so both runs can be compared as
      // whole text. The loop ends because the path put in does not contain the one searched for.
      for (size_t at; (at = made_err.find(real)) != std::string::npos;)
        made_err.replace(at, real.size(), dry);
      EXPECT_EQ(shown.err, made_err) << where;
      // The output is the profile only when the command succeeds. A successful delete on an absent
      // profile leaves no file, and the dry run must then print nothing.
      if (made.status == 0) {
        const std::string expected = testutil::FileExists(real) ? testutil::ReadFile(real) : "";
        EXPECT_EQ(testutil::Show(shown.out), testutil::Show(expected)) << where;
      }
      if (created) {
        EXPECT_EQ(testutil::Strays("dry"), testutil::Names{}) << where << ": a dry run made a file";
        // The real run may have created the profile, and the next case has to start without it
        // again.
        unlink(real.c_str());
      } else {
        EXPECT_EQ(testutil::ReadFile(dry), kProfile) << where;
        EXPECT_TRUE(SameTouch(before, TouchOf(dry))) << where << ": a dry run touched the profile";
        EXPECT_EQ(testutil::Strays("dry", {"p.ini"}), testutil::Names{})
            << where << ": a dry run left a file";
      }
    }
  }
  // --verbose goes to standard error then: standard output is the profile.
  testutil::WriteFile("dry/p.ini", kProfile);
  // x is already 1, so the profile is printed as it is and the word unchanged must not mix with
  // it.
  const testutil::Ran verbose = Cli({"set", "--dry-run", "--verbose", "dry/p.ini", "A", "x", "1"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(testutil::Show(verbose.out), testutil::Show(kProfile));
  EXPECT_EQ(verbose.err, "unchanged\n");
  // Only the updates take it.
  CheckRows(
      {{{"get", "--dry-run", "dry/p.ini", "A", "x"}, "", 2, "get: unknown option '--dry-run'"}});
}

// delete --all takes every section of the name, as judged under the lock of
// its one replacement: none of them resurfaces.
TEST(Cli, DeleteAllLeavesNoSectionOfTheName) {
  testutil::ScratchDir dir;
  std::string many = kProfile;
  // Together with the three in kProfile this makes 43 sections of the name, each of the new ones
  // with a key to delete and a comment to keep. They stand directly one after another, so deleting
  // one at a time brings up the next.
  for (int i = 0; i < 40; ++i)
    many += "[a]\r\nk" + std::to_string(i) + "=v\r\n; kept " + std::to_string(i) + "\r\n";
  testutil::WriteFile("p.ini", many);
  testutil::WriteFile("q.ini", many);
  CheckRows({{{"delete", "--all", "--verbose", "p.ini", "A"}, "changed\n", 0},
             {{"delete", "--all", "--verbose", "--existing", "p.ini", "a"}, "unchanged\n", 1},
             {{"sections", "p.ini"}, "b\nEmpty\n", 0}});
  // As many single deletes as it takes, one by one.
  while (WritePrivateProfileString("A", nullptr, nullptr, "q.ini") == 1) {
  }
  // The library deletes until it no longer reports success. Equal bytes show that the single
  // replacement also keeps the 40 comments, in the same places.
  EXPECT_EQ(testutil::Show(testutil::ReadFile("p.ini")),
            testutil::Show(testutil::ReadFile("q.ini")));
  EXPECT_EQ(dir.Strays({"p.ini", "q.ini"}), testutil::Names{});
}
