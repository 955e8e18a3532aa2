// SPDX-License-Identifier: MIT
// Every harness works in a scratch directory of its own, on tmpfs where the
// machine has one, so that syncing files costs next to nothing.

#ifndef PROFILES_FUZZ_FUZZ_DIR_H_
#define PROFILES_FUZZ_FUZZ_DIR_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Moves the process into a fresh directory, then writes and reads p.ini by relative name, so
// EnterFuzzDir must run first. Setup errors, failed writes and failed checks abort, which the
// fuzzer reports as a crash.
inline void EnterFuzzDir() {
  std::string tmpl =
      access("/dev/shm", W_OK) == 0 ? "/dev/shm/profiles-fuzz-XXXXXX" : "/tmp/profiles-fuzz-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so chdir gets the finished name.
  if (mkdtemp(&tmpl[0]) == nullptr || chdir(tmpl.c_str()) != 0) {
    std::perror("fuzz scratch directory");
    std::abort();
  }
}

inline void WriteProfile(const std::string& bytes) {
  FILE* f = std::fopen("p.ini", "wb");
  // fclose is checked too, since buffered bytes may fail only when flushed. Empty input passes as
  // 0 == 0 and leaves an empty file.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0)
    std::abort();
}

// Missing and empty profiles both return "", so only *exists tells them apart.
inline std::string ReadProfile(bool* exists) {
  std::string bytes;
  FILE* f = std::fopen("p.ini", "rb");
  *exists = f != nullptr;
  if (f == nullptr) return bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// The do-while makes the check one statement, usable in an unbraced if.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // PROFILES_FUZZ_FUZZ_DIR_H_
