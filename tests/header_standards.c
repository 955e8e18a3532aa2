/* SPDX-License-Identifier: MIT */
/* The public header in each language standard a program may be compiled
 * with, C89 and C++98 on, with -pedantic -Wall -Wextra -Werror:
 * tools/check-header compiles this file as C and as C++ with each, with the
 * short type names and without them (PROFILES_NO_TYPE_NAMES). */

#include "profiles/profiles.h"

#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(noexcept(GetPrivateProfileInt(0, 0, 0, 0)), "the calls are noexcept");
#endif

int main(void) {
  char buf[8];
  int16_t n;
  uint16_t w;
  int16_t ok;
#ifndef PROFILES_NO_TYPE_NAMES
  LPSTR out = buf;
  LPCSTR file = "absent.ini";
  WORD word;
  BOOL done;
#endif
  n = GetPrivateProfileString("A", "x", "d", buf, (int16_t)sizeof buf, "absent.ini");
  w = GetPrivateProfileInt("A", "x", 1, "absent.ini");
  ok = WritePrivateProfileString("A", 0, 0, "absent.ini");
#ifndef PROFILES_NO_TYPE_NAMES
  word = GetPrivateProfileInt("A", "x", 1, file);
  done = WritePrivateProfileString("A", 0, 0, file);
  n = (int16_t)(n + GetPrivateProfileString("A", "x", "d", out, 8, file) + word + done);
#endif
  return n + w + ok == 0;
}
