/* SPDX-License-Identifier: MIT */
/* A C11 program using the installed library: write a profile, read it back. */

#include <profiles/profiles.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char colour[32];
  if (WritePrivateProfileString("Window", "Colour", "blue", "consumer-c.ini") != 1) return 1;
  if (WritePrivateProfileString("Window", "Width", "800", "consumer-c.ini") != 1) return 1;
  int16_t n = GetPrivateProfileString("window", "colour", "black", colour,
                                      (int16_t)sizeof colour, "consumer-c.ini");
  WORD width = GetPrivateProfileInt("Window", "Width", 640, "consumer-c.ini");
  WORD height = GetPrivateProfileInt("Window", "Height", 480, "consumer-c.ini");
  printf("c consumer: %s %u %u\n", colour, width, height);
  return (n == 4 && strcmp(colour, "blue") == 0 && width == 800 && height == 480) ? 0 : 1;
}
