// SPDX-License-Identifier: MIT
#include "call_log.h"

namespace testutil {

long NthCall(const std::vector<std::string>& log, const std::string& name, int nth) {
  // Only matches count nth down: for open, read, open, an nth of 2 gives 3.
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == name && --nth == 0) return static_cast<long>(i + 1);
  return 0;
}

long LastCall(const std::vector<std::string>& log, const std::string& name) {
  // Running i from size() down to 1 keeps the unsigned index from wrapping.
  for (size_t i = log.size(); i > 0; --i)
    if (log[i - 1] == name) return static_cast<long>(i);
  return 0;
}

}  // namespace testutil
