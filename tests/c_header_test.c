/* SPDX-License-Identifier: MIT */
/* The public header must compile as C and the calls must link from C. Built
 * twice: against the static library, and against the shared one
 * (PROFILES_TEST_SHARED), where the calls must come from libprofiles.so. */

#if defined(PROFILES_TEST_SHARED)
#define _GNU_SOURCE
#include <dlfcn.h>
#endif
#include <stdio.h>
#include <string.h>

#include "profiles/profiles.h"

/* The type names mean what the header says they mean. */
_Static_assert(_Generic((LPSTR)0, char* : 1, default : 0), "LPSTR is char*");
_Static_assert(_Generic((LPCSTR)0, const char* : 1, default : 0), "LPCSTR is const char*");
_Static_assert(_Generic((BOOL)0, int16_t : 1, default : 0), "BOOL is int16_t");
_Static_assert(_Generic((WORD)0, uint16_t : 1, default : 0), "WORD is uint16_t");

int main(void) {
  char buf[16];
  LPCSTR file = "profiles-c-test-absent.ini";
  int16_t n = GetPrivateProfileString("A", "x", "none", buf, (int16_t)sizeof buf, file);
  WORD w = GetPrivateProfileInt("A", "x", -1, file);
  BOOL ok = WritePrivateProfileString("A", NULL, NULL, file);
  if (n != 4 || strcmp(buf, "none") != 0 || w != 65535 || ok != 0) {
    fprintf(stderr, "unexpected results from C: %d %s %u %d\n", n, buf, w, ok);
    return 1;
  }
#if defined(PROFILES_TEST_SHARED)
  /* The function's address as dladdr takes it (ISO C has no cast for it). */
  int16_t (*const call)(const char*, const char*, const char*, const char*) =
      WritePrivateProfileString;
  void* address;
  memcpy(&address, &call, sizeof address);
  Dl_info where;
  if (dladdr(address, &where) == 0 || where.dli_fname == NULL ||
      strstr(where.dli_fname, "libprofiles.so") == NULL) {
    fprintf(stderr, "WritePrivateProfileString is not the shared library's: %s\n",
            where.dli_fname != NULL ? where.dli_fname : "(unknown)");
    return 1;
  }
#endif
  return 0;
}
