/* SPDX-License-Identifier: MIT */
/* A C program with type names of its own by the header's spellings defines
 * PROFILES_NO_TYPE_NAMES: the header then defines none of them, and the calls
 * take and give <stdint.h> types. Built twice: with <X11/Xmd.h> included
 * first (PROFILES_TEST_XMD), whose BOOL is an 8-bit type, and with names of
 * this program's own. */

#if defined(PROFILES_TEST_XMD)
#include <X11/Xmd.h>
#else
typedef struct {
  int own;
} BOOL;
#endif
typedef double WORD;
typedef int LPSTR;
typedef long LPCSTR;

#define PROFILES_NO_TYPE_NAMES
#include "profiles/profiles.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  char buf[16];
  const char* file = "profiles-c-names-test-absent.ini";
  _Static_assert(
      _Generic(GetPrivateProfileString("A", "x", "", buf, 2, file), int16_t : 1, default : 0),
      "GetPrivateProfileString gives int16_t");
  _Static_assert(_Generic(GetPrivateProfileInt("A", "x", 0, file), uint16_t : 1, default : 0),
                 "GetPrivateProfileInt gives uint16_t");
  _Static_assert(
      _Generic(WritePrivateProfileString("A", NULL, NULL, file), int16_t : 1, default : 0),
      "WritePrivateProfileString gives int16_t");
  int16_t n = GetPrivateProfileString("A", "x", "none", buf, (int16_t)sizeof buf, file);
  uint16_t v = GetPrivateProfileInt("A", "x", -1, file);
  int16_t ok = WritePrivateProfileString("A", NULL, NULL, file);
  WORD own = 0.5; /* the program's names stay its own */
  if (n != 4 || strcmp(buf, "none") != 0 || v != 65535 || ok != 0 || own != 0.5) {
    fprintf(stderr, "unexpected results from C: %d %s %u %d\n", n, buf, v, ok);
    return 1;
  }
  return 0;
}
