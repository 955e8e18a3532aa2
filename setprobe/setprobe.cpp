// SPDX-License-Identifier: MIT
// setprobe: asks for a section, a key and a value, over and over, writes
// them into "test.ini" and prints the update's result. Ends when standard
// input does; a set of answers cut short by that makes no update.

#include <cstdio>

#include "answer.h"
#include "profiles/profiles.h"

int main() {
  char app[probe_io::kAnswerSize];
  char key[probe_io::kAnswerSize];
  char string[probe_io::kAnswerSize];
  std::fputs("This test uses file test.ini\n", stdout);
  for (;;) {
    probe_io::Prompt("Application :");
    if (!probe_io::ReadAnswer(stdin, app)) break;
    probe_io::Prompt("Key :");
    if (!probe_io::ReadAnswer(stdin, key)) break;
    probe_io::Prompt("String :");
    if (!probe_io::ReadAnswer(stdin, string)) break;
    BOOL no = WritePrivateProfileString(app, key, string, "test.ini");
    std::printf("no : %d\n", static_cast<int>(no));
  }
  // Let the shell's prompt start on a line of its own.
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return 0;
}
