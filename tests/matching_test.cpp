// SPDX-License-Identifier: MIT
// Section headers and key lines: what opens a section, what holds a key.

#include <gtest/gtest.h>

#include "profiles/internal.h"

namespace {

TEST(HeaderMatch, NeedsBracketsInFirstColumnAndIgnoresAsciiCaseOnly) {
  struct Case {
    const char* line;
    const char* name;
    int hit;
  };
  const Case cases[] = {
      {"[colors]\n", "Colors", 1},
      {"[COLORS] ; comment\n", "Colors", 1},  // text after ']' is ignored
      {"[Colors]", "Colors", 1},              // no line end
      {"[Colorset]\n", "Colors", 0},
      {"[Colors\n", "Colors", 0},  // no closing bracket
      {"[Col]\n", "Colors", 0},
      {" [Colors]\n", "Colors", 0},  // not in the first column
      {"Colors]\n", "Colors", 0},
      {"[]\n", "", 1},
      {"[x]\n", "", 0},
      {"[a b]\n", "A B", 1},
      {"[@]\n", "`", 0},  // 0x40 and 0x60 differ only in the case bit
      {"[[]\n", "{", 0},
      {"[\xe4]\n", "\xc4", 0},  // bytes above 0x7f must be equal
      {"[\xe4]\n", "\xe4", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(profiles::format::CmpApp(c.line, c.name), c.hit) << c.line << " / " << c.name;
}

TEST(KeyMatch, FindsValueAfterFirstEqualsSign) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"FORE=red\n", "fore", "red\n"},
      {"fore =red\n", "fore", nullptr},  // the blank belongs to the name
      {"fore= red\n", "fore", " red\n"},
      {"k=a=b\n", "k", "a=b\n"},
      {"k=\n", "k", "\n"},
      {"=v\n", "", "v\n"},  // an empty name matches a line that starts with '='
      {"x=v\n", "", nullptr},
      {"key\n", "key", nullptr},
      {"ke=1\n", "key", nullptr},
      {"keys=1\n", "key", nullptr},
      {"[k=1]\n", "[k", "1]\n"},
      {"^=1\n", "~", nullptr},  // 0x5e and 0x7e
      {"\xe4=1\n", "\xc4", nullptr},
      {"\xe4=1\n", "\xe4", "1\n"},
  };
  for (const Case& c : cases) {
    const char* got = profiles::format::CmpKey(c.line, c.name);
    if (c.value == nullptr)
      EXPECT_EQ(got, nullptr) << c.line << " / " << c.name;
    else
      EXPECT_STREQ(got, c.value) << c.line << " / " << c.name;
  }
}

}  // namespace
