// SPDX-License-Identifier: MIT
// A C++ program using the installed library: set keys, list them, delete.

#include <profiles/profiles.h>

#include <iostream>
#include <string>
#include <vector>

int main() {
  const char* file = "consumer-cpp.ini";
  for (const char* key : {"one", "two", "three"})
    if (WritePrivateProfileString("Keys", key, "1", file) != 1) return 1;
  char buf[256];
  GetPrivateProfileString("Keys", nullptr, nullptr, buf, sizeof buf, file);
  std::vector<std::string> keys;
  for (const char* p = buf; *p != '\0'; p += keys.back().size() + 1) keys.emplace_back(p);
  if (WritePrivateProfileString("Keys", nullptr, nullptr, file) != 1) return 1;
  const bool gone = GetPrivateProfileInt("Keys", "one", 7, file) == 7;
  std::cout << "c++ consumer:";
  for (const std::string& k : keys) std::cout << ' ' << k;
  std::cout << (gone ? " (deleted)" : " (still there)") << '\n';
  return keys == std::vector<std::string>{"one", "two", "three"} && gone ? 0 : 1;
}
