// SPDX-License-Identifier: MIT
// The library's lookup held against the plain model of the reading rules.

#ifndef PROFILES_TESTS_SUPPORT_MODEL_LOOKUP_H_
#define PROFILES_TESTS_SUPPORT_MODEL_LOOKUP_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace testutil {

// GetPrivateProfileString on `file`, whose bytes are `raw`, against the model
// on `raw`: both into a buffer of `size` bytes that held `fill` bytes before.
// Success when both give the same count and leave the same buffer; the
// failure shows both.
::testing::AssertionResult LookupMatchesModel(const std::string& raw, const char* app,
                                              const char* key, const char* def, int16_t size,
                                              const char* file = "p.ini", char fill = '\x5a');

}  // namespace testutil

#endif  // PROFILES_TESTS_SUPPORT_MODEL_LOOKUP_H_
