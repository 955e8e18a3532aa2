#include "answer.h"

namespace probe_io {

bool ReadAnswer(std::istream& in, char (&answer)[kAnswerSize]) {
  answer[0] = '\0';
  in.get(answer, kAnswerSize);
  if (in.gcount() == 0) {
    if (in.eof() || in.bad()) return false;
    // get() flags extracting nothing as a failure; for an empty line that is
    // just an empty answer, and the stream must go on working.
    in.clear();
  }
  in.ignore(1);
  return true;
}

}  // namespace probe_io
