// SPDX-License-Identifier: MIT
// The linter behind profiles_check (include/profiles/profiles.h states its
// contract): the lines of a profile that lookups read otherwise than a
// person reading the file would.

#ifndef PROFILES_PROFILES_CHECK_H_
#define PROFILES_PROFILES_CHECK_H_

#include "os/fs.h"

namespace profiles {

using CheckFn = int (*)(void* ctx, unsigned long line, const char* finding);

// Hands each finding of the profile `file`, found and read-locked as a
// lookup does (waiting at most `wait_ms`), to `each` in file order. 1, or 0
// with errno.
int Check(os::Fs& fs, const char* file, int wait_ms, CheckFn each, void* ctx);

}  // namespace profiles

#endif  // PROFILES_PROFILES_CHECK_H_
