// setprobe: asks for a section, a key and a value, over and over, writes
// them into "test.ini" and prints the update's result. Ends when standard
// input does; a set of answers cut short by that makes no update.

#include <iostream>

#include "answer.h"
#include "profiles/profiles.h"

int main() {
  char app[probe_io::kAnswerSize];
  char key[probe_io::kAnswerSize];
  char string[probe_io::kAnswerSize];
  std::cin.tie(&std::cout);  // every prompt shows before we wait
  std::cout << "This test uses file test.ini\n";
  for (;;) {
    std::cout << "Application :";
    if (!probe_io::ReadAnswer(std::cin, app)) break;
    std::cout << "Key :";
    if (!probe_io::ReadAnswer(std::cin, key)) break;
    std::cout << "String :";
    if (!probe_io::ReadAnswer(std::cin, string)) break;
    BOOL no = WritePrivateProfileString(app, key, string, "test.ini");
    std::cout << "no : " << static_cast<int>(no) << "\n";
  }
  // Let the shell's prompt start on a line of its own.
  std::cout << "\n" << std::flush;
  return 0;
}
