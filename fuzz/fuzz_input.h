// SPDX-License-Identifier: MIT
// How a fuzz input becomes a call: a few control bytes, then names separated
// by 0xFF bytes, then the profile's bytes.
//
//   flags (1 byte) | n (2 bytes, little endian) | app 0xFF key 0xFF text 0xFF | profile

#ifndef PROFILES_FUZZ_FUZZ_INPUT_H_
#define PROFILES_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct FuzzInput {
  uint8_t flags = 0;
  uint16_t n = 0;
  std::string app, key, text, profile;
};

inline FuzzInput ParseFuzzInput(const uint8_t* data, size_t size) {
  FuzzInput in;
  size_t i = 0;
  if (i < size) in.flags = data[i++];
  if (i + 1 < size) {
    in.n = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
    i += 2;
  }
  std::string* fields[] = {&in.app, &in.key, &in.text};
  for (std::string* f : fields) {
    while (i < size && data[i] != 0xFF) *f += static_cast<char>(data[i++]);
    if (i < size) ++i;
  }
  in.profile.assign(reinterpret_cast<const char*>(data + i), size - i);
  // Names are C strings: they end at their first NUL.
  for (std::string* f : fields) f->resize(std::strlen(f->c_str()));
  return in;
}

#endif  // PROFILES_FUZZ_FUZZ_INPUT_H_
