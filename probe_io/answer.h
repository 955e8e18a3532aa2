// SPDX-License-Identifier: MIT
// Reading the answers the console drivers ask for. Shared by numprobe and
// setprobe; the library itself never touches the console. Over the C
// library's streams only.

#ifndef PROFILES_PROBE_IO_ANSWER_H_
#define PROFILES_PROBE_IO_ANSWER_H_

#include <cstdio>

namespace probe_io {

// Room for one answer: at most 80 bytes and the NUL.
constexpr int kAnswerSize = 81;

// Writes `prompt` to standard output and flushes it, so that it shows
// before the driver waits for the answer.
void Prompt(const char* prompt);

// Reads one answer into `answer`: up to 80 bytes, stopping before a newline,
// then skips one input character (normally that newline, else the 81st byte
// of a longer line, whose rest becomes the next answer). An empty line gives
// an empty answer. An answer that runs into the end of the input still
// counts. Returns false, with an empty answer, when the input had ended
// before the answer began.
bool ReadAnswer(std::FILE* in, char (&answer)[kAnswerSize]);

}  // namespace probe_io

#endif  // PROFILES_PROBE_IO_ANSWER_H_
