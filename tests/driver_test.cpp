// SPDX-License-Identifier: MIT
// The console drivers, run as a user runs them: piped input, every output
// byte compared, and the profile they leave behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_util.h"

namespace {

// Runs `program` in the current directory with `input` as its standard
// input; the run's deadline guards against a dialogue that never ends.
testutil::Ran RunWith(const std::string& program, const std::string& input) {
  return testutil::RunProgram({program}, input);
}

const std::string kNum = PROFILES_NUMPROBE;
const std::string kSet = PROFILES_SETPROBE;
const std::string kApp80 = "S" + std::string(79, 's');  // an answer of exactly 80 bytes

// A dialogue ends where a new round would begin: the program asks for a section once more, meets
// the end of input and ends the line. Input that stops at the key never gets back to that prompt,
// so its row spells the output out.
std::string Prompts(const std::string& vals) { return vals + "Application :\n"; }

TEST(Numprobe, PrintsValuesAsTheDialogueGoes) {
  struct Case {
    const char* label;
    std::string input;
    std::string output;
  };
  const std::string ask = "Application :Key :";
  // 12345 is what a lookup without a match prints, and a negative number prints as 0. In the
  // 81-byte rows the first 80 bytes answer the section, the Z is dropped and reading goes on
  // behind it: "Zn\n" leaves n as the key (42), "Z\n" leaves a bare line end, an empty key that
  // matches "=5".
  const Case cases[] = {
      {"found", "A\nn\n", Prompts(ask + "val : 17\n")},
      {"missing key", "A\nm\n", Prompts(ask + "val : 12345\n")},
      {"negative value", "a\nNEG\n", Prompts(ask + "val : 0\n")},
      {"empty key matches '=' line", "A\n\n", Prompts(ask + "val : 3\n")},
      {"empty answers go on", "\n\nA\nn\n", Prompts(ask + "val : 12345\n" + ask + "val : 17\n")},
      {"81st byte skipped, rest is the key", kApp80 + "Zn\n", Prompts(ask + "val : 42\n")},
      {"exactly 81 bytes: empty next answer", kApp80 + "Z\n", Prompts(ask + "val : 5\n")},
      {"last answer without line end counts", "A\nn", Prompts(ask + "val : 17\n")},
      {"input ends after a section", "A\n", "Application :Key :\n"},
      {"no input at all", "", "Application :\n"},
      {"several lookups", "A\nn\nA\nbig\n", Prompts(ask + "val : 17\n" + ask + "val : 65535\n")},
  };
  testutil::ScratchDir dir;
  // One profile serves the whole table because the rows only look values up. The empty key holds 3
  // under [A] and 5 under the 80-byte section, so the number printed shows which section was
  // searched.
  testutil::WriteFile(
      "test.ini", "[A]\r\nn=17\r\nneg=-5\r\n=3\r\nbig=65535\r\n[" + kApp80 + "]\r\nn=42\r\n=5\r\n");
  for (const Case& c : cases) {
    const testutil::Ran r = RunWith(kNum, c.input);
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(testutil::Show(r.out), testutil::Show(c.output)) << c.label;
  }
}

TEST(Numprobe, FindsTestIniAlongPath) {
  testutil::ScratchDir dir;
  ASSERT_EQ(mkdir("etc", 0755), 0);
  ASSERT_EQ(mkdir("work", 0755), 0);
  testutil::WriteFile("etc/test.ini", "[A]\r\nn=99\r\n");
  ASSERT_EQ(chdir("work"), 0);
  // etc goes ahead of the old PATH, so its test.ini is met before any further along. getenv
  // returns null for an unset PATH, which must not be appended to a string, hence the empty
  // fallback.
  std::string path = dir / "etc" + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  testutil::ScopedEnv env("PATH", path.c_str());
  EXPECT_EQ(RunWith(kNum, "A\nn\n").out, "Application :Key :val : 99\nApplication :\n");
}

TEST(Setprobe, WritesWhatItIsTold) {
  const std::string head = "This test uses file test.ini\n";
  const std::string ask = "Application :Key :String :";
  struct Case {
    const char* label;
    std::string input;
    std::string output;
    std::string file;
  };
  // In the third row the answer "a" matches [A], so m=2 joins k=v ahead of [B] instead of starting
  // a section at the end.
  const Case cases[] = {
      {"first set creates test.ini", "A\nk\nv\n", head + ask + "no : 1\nApplication :\n",
       "[A]\r\nk=v\r\n"},
      {"same key twice is held once", "A\nk\nv\nA\nk\nw\n",
       head + ask + "no : 1\n" + ask + "no : 1\nApplication :\n", "[A]\r\nk=w\r\n"},
      {"key added to existing section", "A\nk\nv\nB\nj\n1\na\nm\n2\n",
       head + ask + "no : 1\n" + ask + "no : 1\n" + ask + "no : 1\nApplication :\n",
       "[A]\r\nk=v\r\nm=2\r\n[B]\r\nj=1\r\n"},
      {"empty answers set an empty key", "A\n\n\n", head + ask + "no : 1\nApplication :\n",
       "[A]\r\n=\r\n"},
      {"81st byte skipped, rest is the next answer", kApp80 + "Zk\nv\n",
       head + ask + "no : 1\nApplication :\n", "[" + kApp80 + "]\r\nk=v\r\n"},
      {"last answer without line end counts", "A\nk\nv", head + ask + "no : 1\nApplication :\n",
       "[A]\r\nk=v\r\n"},
  };
  for (const Case& c : cases) {
    // Each row needs an empty directory, since setprobe adds to a test.ini it finds: k=v from the
    // first row would otherwise show up in the file the empty-key row compares.
    testutil::ScratchDir dir;
    const testutil::Ran r = RunWith(kSet, c.input);
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_EQ(testutil::Show(r.out), testutil::Show(c.output)) << c.label;
    EXPECT_EQ(testutil::Show(testutil::ReadFile("test.ini")), testutil::Show(c.file)) << c.label;
  }
}

TEST(Setprobe, AnswersCutShortByEndOfInputMakeNoCall) {
  const std::string head = "This test uses file test.ini\n";
  for (const std::string& input : {std::string(), std::string("A\n"), std::string("A\nk\n")}) {
    testutil::ScratchDir dir;
    const testutil::Ran r = RunWith(kSet, input);
    EXPECT_EQ(r.status, 0);
    const std::string asked[] = {
        "Application :", "Application :Key :", "Application :Key :String :"};
    // Each line end completes one answer, so the count picks the last prompt reached: "A\nk\n"
    // gives 2, the string prompt. Inputs here must end in a line end and hold at most two answers,
    // or the index is wrong.
    size_t answers = static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
    EXPECT_EQ(r.out, head + asked[answers] + "\n");
    EXPECT_FALSE(testutil::FileExists("test.ini"));
  }
}

TEST(Drivers, SetprobeWritesWhatNumprobeReads) {
  testutil::ScratchDir dir;
  // The value " 640" is set with a leading blank and must still read back as 640. Height is never
  // set, so the last lookup below prints 12345.
  RunWith(kSet, "Colors\nDepth\n42\nColors\nWidth\n 640\n");
  EXPECT_EQ(RunWith(kNum, "colors\ndepth\nCOLORS\nwidth\nColors\nHeight\n").out,
            "Application :Key :val : 42\nApplication :Key :val : 640\n"
            "Application :Key :val : 12345\nApplication :\n");
}

}  // namespace
