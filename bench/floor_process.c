/* SPDX-License-Identifier: MIT */
/* The floor of a command-line lookup: a minimal C program that opens,
 * reads and closes the profile, which any tool must at least do. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char buf[65536];
  int fd;
  if (argc < 2 || (fd = open(argv[1], O_RDONLY)) < 0) return 2;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  return close(fd) == 0 ? 0 : 2;
}
