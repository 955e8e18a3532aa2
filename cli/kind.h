// SPDX-License-Identifier: MIT
// What a file is, where that is the real reason a command refuses it: an
// executable script, UTF-16 text, a file of the kernel's own file systems.
// Only asked once a command has failed or is about to judge a file, with
// the system's calls themselves: nothing of this is the library's.

#ifndef PROFILES_CLI_KIND_H_
#define PROFILES_CLI_KIND_H_

#include <cstddef>

namespace profiles {
namespace cli {

// Whether `n` bytes from the start of a file are UTF-16 text: a UTF-16 byte
// order mark, or two ASCII characters each beside a NUL byte.
bool LooksUtf16(const unsigned char* p, size_t n);

// Why an update refused the profile at `path` as no text (EILSEQ), in
// words: an executable script, UTF-16 text, or a NUL byte.
const char* NotText(const char* path);

// When `path` is a file of the kernel's proc or sys file system, or would
// be made in one of its directories, what that is in words; else null.
const char* KernelFile(const char* path);

}  // namespace cli
}  // namespace profiles

#endif  // PROFILES_CLI_KIND_H_
