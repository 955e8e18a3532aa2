// SPDX-License-Identifier: MIT
// numprobe: asks for a section and a key, over and over, and prints the
// key's value in "test.ini" as a number (12345 when it is not there). Ends
// when standard input does.

#include <cstdio>

#include "answer.h"
#include "profiles/profiles.h"

int main() {
  char app[probe_io::kAnswerSize];
  char key[probe_io::kAnswerSize];
  for (;;) {
    probe_io::Prompt("Application :");
    if (!probe_io::ReadAnswer(stdin, app)) break;
    probe_io::Prompt("Key :");
    if (!probe_io::ReadAnswer(stdin, key)) break;
    WORD val = GetPrivateProfileInt(app, key, 12345, "test.ini");
    std::printf("val : %u\n", static_cast<unsigned>(val));
  }
  // Let the shell's prompt start on a line of its own.
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return 0;
}
