// numprobe: asks for a section and a key, over and over, and prints the
// key's value in "test.ini" as a number (12345 when it is not there). Ends
// when standard input does.

#include <iostream>

#include "answer.h"
#include "profiles/profiles.h"

int main() {
  char app[probe_io::kAnswerSize];
  char key[probe_io::kAnswerSize];
  std::cin.tie(&std::cout);  // every prompt shows before we wait
  for (;;) {
    std::cout << "Application :";
    if (!probe_io::ReadAnswer(std::cin, app)) break;
    std::cout << "Key :";
    if (!probe_io::ReadAnswer(std::cin, key)) break;
    WORD val = GetPrivateProfileInt(app, key, 12345, "test.ini");
    std::cout << "val : " << static_cast<unsigned>(val) << "\n";
  }
  // Let the shell's prompt start on a line of its own.
  std::cout << "\n" << std::flush;
  return 0;
}
