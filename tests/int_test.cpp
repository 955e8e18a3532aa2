// SPDX-License-Identifier: MIT
// GetPrivateProfileInt: conversion of at most six bytes, range, defaults.

#include <gtest/gtest.h>

#include <clocale>

#include "profiles/profiles.h"
#include "test_util.h"

namespace {

TEST(IntLookup, ConvertsSixBytesIntoRange) {
  struct Case {
    const char* app;
    const char* key;
    int16_t def;
    WORD expected;
  };
  const Case cases[] = {
      {"N", "v42", 9, 42},
      {"N", "tail", 9, 42},
      {"N", "blank", 9, 42},
      {"N", "tab", 9, 7},
      {"N", "max", 9, 65535},
      {"N", "over", 9, 0},
      {"N", "six", 9, 0},        // 999999 is out of range
      {"N", "seven", 9, 12345},  // only the first six digits count
      {"N", "seven_big", 9, 0},  // 655369 from its first six
      {"N", "neg", 9, 0},
      {"N", "abc", 9, 0},  // present but no number: 0, not the default
      {"N", "plus", 9, 7},
      {"N", "plusminus", 9, 0},
      {"N", "twelve", 9, 12},
      {"N", "zeros", 9, 0},  // the 1 is the seventh byte
      {"N", "negzero", 9, 0},
      {"N", "spaced", 9, 1},
      {"N", "signblank", 9, 0},
      {"n", "V42", 9, 42},   // letter case
      {"N", "empty", 9, 9},  // empty value: the default
      {"N", "missing", 9, 9},
      {"N", "missing", -1, 65535},  // the default's 16 bits, unsigned
      {"N", "missing", -32768, 32768},
      {"Absent", "v42", 77, 77},
      {"Listed", nullptr, 9, 314},  // null key: the first key list entry
      {"Blank", nullptr, 9, 0},     // its first entry is empty: found, no digits
      {"Absent", nullptr, 5, 5},
  };
  testutil::ScratchDir dir;
  testutil::WriteFile("n.ini", testutil::Fixture("integer_forms.ini"));
  for (const Case& c : cases)
    EXPECT_EQ(GetPrivateProfileInt(c.app, c.key, c.def, "n.ini"), c.expected)
        << c.app << " / " << (c.key ? c.key : "(null)");
  EXPECT_EQ(GetPrivateProfileInt("N", "v42", 3, "absent.ini"), 3);
}

TEST(IntLookup, IgnoresTheLocale) {
  // A locale with other white space or digit rules must change nothing.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) std::setlocale(LC_ALL, "");
  testutil::ScratchDir dir;
  testutil::WriteFile("n.ini",
                      "[N]\r\nv=\xc2\xa0"
                      "5\r\nw=\xd9\xa3\r\n");
  EXPECT_EQ(GetPrivateProfileInt("N", "v", 9, "n.ini"), 0);
  EXPECT_EQ(GetPrivateProfileInt("N", "w", 9, "n.ini"), 0);
  std::setlocale(LC_ALL, "C");
}

}  // namespace
