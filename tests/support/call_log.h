// SPDX-License-Identifier: MIT
// Positions in the failing file system's call log (its log(): one name per
// system call, in order), for tests that pick the call to fail.

#ifndef PROFILES_TESTS_SUPPORT_CALL_LOG_H_
#define PROFILES_TESTS_SUPPORT_CALL_LOG_H_

#include <string>
#include <vector>

namespace testutil {

// Index (1-based, as the failing file system counts) of the `nth` call named
// `name` in `log`, or 0 when there are fewer.
long NthCall(const std::vector<std::string>& log, const std::string& name, int nth = 1);

// Index (1-based) of the last call named `name` in `log`, or 0.
long LastCall(const std::vector<std::string>& log, const std::string& name);

}  // namespace testutil

#endif  // PROFILES_TESTS_SUPPORT_CALL_LOG_H_
