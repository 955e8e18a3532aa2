// SPDX-License-Identifier: MIT
// `profiles check`: the lines of a profile that lookups read otherwise than
// a person reading the file would.

#ifndef PROFILES_CLI_CHECK_H_
#define PROFILES_CLI_CHECK_H_

#include "os/fs.h"

namespace profiles {
namespace cli {

// Prints each finding as "SHOWN:LINE: what" on standard output, for the
// profile open as `fd`. Returns the number of findings, or -1 with `*err`
// set when it could not be read.
int CheckProfile(os::Fs& fs, int fd, const char* shown, int* err);

}  // namespace cli
}  // namespace profiles

#endif  // PROFILES_CLI_CHECK_H_
