// SPDX-License-Identifier: MIT
// The value lookup with a bound of the caller's own on the wait for an
// in-place update's overwrite, for the `profiles` command's --wait. Not
// installed, not part of include/profiles/profiles.h.

#ifndef PROFILES_PROFILES_LOOKUP_WAIT_H_
#define PROFILES_PROFILES_LOOKUP_WAIT_H_

#include <cstdint>

#include "os/fs.h"

namespace profiles {

// What GetString gives for `key` in `section` of the profile `file` with a
// null default, waiting at most `wait_ms` for a writer's lock instead of
// the library's bound: the count placed in `out` (nSize when cut), 0 when
// nothing was found or the value is empty. `*error` is 0, or the errno of a
// profile that was found but could not be read (EWOULDBLOCK when an
// overwrite kept its lock past `wait_ms`). REQUIRES nSize >= 2.
int16_t GetStringWaiting(os::Fs& fs, const char* section, const char* key, char* out,
                         int16_t nSize, const char* file, int wait_ms, int* error);

}  // namespace profiles

#endif  // PROFILES_PROFILES_LOOKUP_WAIT_H_
