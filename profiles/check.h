// SPDX-License-Identifier: MIT
// The linter behind profiles_check (include/profiles/profiles.h states its
// contract): the lines of a profile that lookups read otherwise than a
// person reading the file would.

#ifndef PROFILES_PROFILES_CHECK_H_
#define PROFILES_PROFILES_CHECK_H_

#include <cstdint>

#include "os/fs.h"

namespace profiles {

using CheckFn = int (*)(void* ctx, unsigned long line, const char* finding);

// Hands each finding of the profile `file`, found and read-locked as a
// lookup does (waiting at most `wait_ms`), to `each` in file order. 1, or 0
// with errno.
int Check(os::Fs& fs, const char* file, int wait_ms, CheckFn each, void* ctx);

// What the reader never shows, in the raw bytes of a regular file open as
// `fd` (read from its start): the first line that holds a CR ending no
// line, the line of a Ctrl-Z that more bytes follow (0: none), and whether
// it begins as UTF-16 text. False with errno. For a fragment, whose every
// line must mean what it shows.
struct RawFaults {
  uint32_t lone_cr = 0;
  uint32_t after_ctrl_z = 0;
  bool utf16 = false;
};
bool FindRawFaults(os::Fs& fs, int fd, RawFaults* faults);

// The findings' words, shared with the fragment's refusals (constants of
// each file that uses them: no name the library would export).
constexpr char kLoneCrFinding[] = "a CR byte that ends no line: lookups drop it";
constexpr char kAfterCtrlZFinding[] =
    "bytes after a Ctrl-Z: no lookup reads them (an update keeps them as they are)";
constexpr char kUtf16Finding[] =
    "UTF-16 text, not a profile: lookups read its bytes, not its characters";

}  // namespace profiles

#endif  // PROFILES_PROFILES_CHECK_H_
