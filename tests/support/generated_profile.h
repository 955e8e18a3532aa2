// SPDX-License-Identifier: MIT
// Random profiles full of the cases that matter: duplicate sections and
// keys in both letter cases, long lines, CR, NUL, Ctrl-Z, a byte order
// mark, LF alone, no final line end.

#ifndef PROFILES_TESTS_SUPPORT_GENERATED_PROFILE_H_
#define PROFILES_TESTS_SUPPORT_GENERATED_PROFILE_H_

#include <cstddef>
#include <random>
#include <string>

namespace testutil {

// A name of the generator's small vocabulary, some of which read as other
// lines when written ("[x", "x=y").
std::string GeneratedName(std::mt19937& rng);
// A profile of `lines` generated lines.
std::string GeneratedProfile(std::mt19937& rng, size_t lines);

}  // namespace testutil

#endif  // PROFILES_TESTS_SUPPORT_GENERATED_PROFILE_H_
