// SPDX-License-Identifier: MIT
// The profile generator of generated_profile.h.

#include "generated_profile.h"

namespace testutil {

namespace {

const char* const kNames[] = {"a", "A", "b", "key", "Key ", "", "sect", "[x", "x=y"};

std::string Line(std::mt19937& rng) {
  switch (rng() % 12) {
    case 0:
    case 1:
      return "[" + GeneratedName(rng) + "]";
    case 2:
      return "[" + GeneratedName(rng) + "] trailing";
    case 3:
      return ";" + GeneratedName(rng) + "=c";
    case 4:
      return "";
    case 5:
      return std::string(200 + rng() % 400, static_cast<char>('a' + rng() % 3)) +
             (rng() % 2 ? "[a]" : "key=long");
    case 6:
      return GeneratedName(rng) + "=" + std::string(rng() % 300, 'v');
    case 7:
      return GeneratedName(rng) + "=v\r" + std::string(1, '\0') + "w";
    case 8:
      return "Z" + GeneratedName(rng) + "=\x1b[Z";  // bytes a scan may take for '[' or Ctrl-Z
    default:
      return GeneratedName(rng) + "=" + std::to_string(rng() % 100000);
  }
}

}  // namespace

std::string GeneratedName(std::mt19937& rng) {
  return kNames[rng() % (sizeof kNames / sizeof *kNames)];
}

std::string GeneratedProfile(std::mt19937& rng, size_t lines) {
  std::string raw;
  for (size_t i = 0; i < lines; ++i) {
    raw += Line(rng);
    raw += rng() % 5 == 0 ? "\n" : "\r\n";  // LF alone now and then
  }
  if (rng() % 10 == 0) raw.insert(rng() % (raw.size() + 1), 1, '\x1a');
  if (rng() % 6 == 0) raw.insert(0, "\xEF\xBB\xBF");  // a byte order mark, as editors write
  if (rng() % 3 == 0 && !raw.empty()) raw.resize(raw.size() - 1 - rng() % 2);  // no final line end
  return raw;
}

}  // namespace testutil
