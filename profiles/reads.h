// SPDX-License-Identifier: MIT
// The readers' calls over a given file system, behind the public walks,
// the existence test and the path of a name (include/profiles/profiles.h
// states their contracts). `wait_ms`: at most this long waiting for an
// in-place update that is overwriting the profile.

#ifndef PROFILES_PROFILES_READS_H_
#define PROFILES_PROFILES_READS_H_

#include <cstddef>

#include "os/fs.h"

namespace profiles {

using SectionEach = int (*)(void* ctx, const char* section);
using EntryEach = int (*)(void* ctx, const char* key, const char* value);

// Every section, and after each, with `entry` given, its entries.
int ReadSections(os::Fs& fs, const char* file, int wait_ms, SectionEach section, EntryEach entry,
                 void* ctx);
int ReadEntries(os::Fs& fs, const char* file, int wait_ms, const char* section, EntryEach entry,
                void* ctx);
int ReadExists(os::Fs& fs, const char* file, int wait_ms, const char* section, const char* key);
size_t Which(os::Fs& fs, const char* file, char* path, size_t size);

}  // namespace profiles

#endif  // PROFILES_PROFILES_READS_H_
