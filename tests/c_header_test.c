/* The public header must compile as C and the calls must link from C. */

#include <stdio.h>
#include <string.h>

#include "profiles/profiles.h"

int main(void) {
  char buf[16];
  int16_t n = GetPrivateProfileString("A", "x", "none", buf, (int16_t)sizeof buf,
                                      "profiles-c-test-absent.ini");
  WORD w = GetPrivateProfileInt("A", "x", -1, "profiles-c-test-absent.ini");
  BOOL ok = WritePrivateProfileString("A", NULL, NULL, "profiles-c-test-absent.ini");
  if (n != 4 || strcmp(buf, "none") != 0 || w != 65535 || ok != 0) {
    fprintf(stderr, "unexpected results from C: %d %s %u %d\n", n, buf, w, ok);
    return 1;
  }
  return 0;
}
