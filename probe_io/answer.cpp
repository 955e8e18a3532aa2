// SPDX-License-Identifier: MIT
#include "answer.h"

namespace probe_io {

void Prompt(const char* prompt) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
}

bool ReadAnswer(std::FILE* in, char (&answer)[kAnswerSize]) {
  int n = 0;
  int c = EOF;
  while (n < kAnswerSize - 1 && (c = std::getc(in)) != EOF && c != '\n')
    answer[n++] = static_cast<char>(c);
  answer[n] = '\0';
  if (n == 0 && c == EOF) return false;
  // A full answer leaves its line's next byte unread: skip it, as the
  // newline after a shorter one was.
  if (n == kAnswerSize - 1) std::getc(in);
  return true;
}

}  // namespace probe_io
