// SPDX-License-Identifier: MIT
// Fuzzes the readers: the input's bytes become a profile and the names and
// size of a lookup. The output buffer is exactly nSize bytes, so any write
// past it is caught; the results must match the plain model.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_dir.h"
#include "fuzz_input.h"
#include "profiles/profiles.h"
#include "testing/reference_lookup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterFuzzDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in = ParseFuzzInput(data, size);
  const bool absent = in.flags & 1;
  const bool list = in.flags & 2;
  const bool no_default = in.flags & 4;
  if (absent)
    unlink("p.ini");
  else
    WriteProfile(in.profile);
  const char* key = list ? nullptr : in.key.c_str();
  const char* def = no_default ? nullptr : in.text.c_str();
  // Sizes from -2 up; small ones are the interesting ones.
  const int16_t n_size = static_cast<int16_t>(static_cast<int>(in.n % 600) - 2);

  std::unique_ptr<char[]> buf(n_size > 0 ? new char[static_cast<size_t>(n_size)] : nullptr);
  if (n_size > 0) std::memset(buf.get(), 0x5a, static_cast<size_t>(n_size));
  const int16_t got = GetPrivateProfileString(in.app.c_str(), key, def, buf.get(), n_size, "p.ini");

  if (n_size < 2) {
    FUZZ_CHECK(got == 0);
    if (n_size == 1) FUZZ_CHECK(buf[0] == '\0');
  } else {
    FUZZ_CHECK(got >= 0 && got <= n_size);
    // NUL-terminated inside the buffer.
    FUZZ_CHECK(std::memchr(buf.get(), '\0', static_cast<size_t>(n_size)) != nullptr);
    if (list) FUZZ_CHECK(got <= n_size - 1 && buf[got] == '\0');
    std::string want(static_cast<size_t>(n_size), '\x5a');
    const std::string* raw = absent ? nullptr : &in.profile;
    const int16_t expected = reference::GetString(raw, in.app.c_str(), key, def, want, n_size);
    FUZZ_CHECK(got == expected);
    FUZZ_CHECK(std::memcmp(buf.get(), want.data(), want.size()) == 0);
  }

  // The number reader: the default only when nothing was found.
  const int16_t def_num = static_cast<int16_t>(in.n);
  const WORD num = GetPrivateProfileInt(in.app.c_str(), key, def_num, "p.ini");
  char txt[7];
  const int16_t found = GetPrivateProfileString(in.app.c_str(), key, nullptr, txt, 7, "p.ini");
  if (found == 0) {
    FUZZ_CHECK(num == static_cast<WORD>(def_num));
  } else {
    const char* p = txt;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    if (neg) v = -v;
    FUZZ_CHECK(num == ((v < 0 || v > 65535) ? 0 : v));
  }
  return 0;
}
