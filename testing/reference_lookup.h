// SPDX-License-Identifier: MIT
// A plain model of the reading rules, written for clarity instead of speed:
// the whole file in memory, converted, cut into pieces, then the lookup done
// on the list of pieces. Tests and fuzzers hold the library against it.

#ifndef PROFILES_TESTING_REFERENCE_LOOKUP_H_
#define PROFILES_TESTING_REFERENCE_LOOKUP_H_

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace reference {

// The data as the library sees it: every CR gone, nothing from a Ctrl-Z
// on, and no byte order mark at its start.
inline std::string Convert(const std::string& raw) {
  std::string text;
  for (char c : raw) {
    if (c == '\x1a') break;
    if (c != '\r') text += c;
  }
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

// The converted data cut into reads of at most 255 bytes, each ending after
// a newline at the latest.
inline std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    piece += c;
    if (c == '\n' || piece.size() == 255) {
      pieces.push_back(piece);
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

inline char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline bool IsHeader(const char* line, const char* app) {
  if (line[0] != '[') return false;
  size_t i = 0;
  for (; app[i] != '\0'; ++i)
    if (line[i + 1] == '\0' || Up(line[i + 1]) != Up(app[i])) return false;
  return line[i + 1] == ']';
}

inline const char* ValueOf(const char* line, const char* key) {
  size_t i = 0;
  for (; key[i] != '\0'; ++i)
    if (line[i] == '\0' || Up(line[i]) != Up(key[i])) return nullptr;
  return line[i] == '=' ? line + i + 1 : nullptr;
}

// What GetPrivateProfileString returns and leaves in a buffer that held
// `buf` before (nSize >= 2). `raw` is null for a missing profile.
inline int16_t GetString(const std::string* raw, const char* app, const char* key, const char* def,
                         std::string& buf, int16_t nSize) {
  int n = 0;
  if (raw != nullptr) {
    std::vector<std::string> pieces = Pieces(Convert(*raw));
    size_t i = 0;
    while (i < pieces.size() && !IsHeader(pieces[i].c_str(), app)) ++i;
    if (i < pieces.size()) {
      ++i;
      if (key != nullptr) {
        for (; i < pieces.size(); ++i) {
          const char* line = pieces[i].c_str();
          if (line[0] == '[') break;
          const char* v = ValueOf(line, key);
          if (v == nullptr) continue;
          int k = 0;
          while (k < nSize - 1 && v[k] != '\0' && v[k] != '\n') buf[k] = v[k], ++k;
          buf[k] = '\0';
          n = (v[k] != '\0' && v[k] != '\n') ? nSize : k;
          break;
        }
      } else {
        bool full = false;
        for (; i < pieces.size(); ++i) {
          if (n >= nSize - 2) {
            buf[nSize - 2] = buf[nSize - 1] = '\0';
            n = nSize - 2;
            full = true;
            break;
          }
          const char* line = pieces[i].c_str();
          if (const char* eq = std::strchr(line, '=')) {
            for (const char* p = line; p < eq; ++p)
              if (n < nSize - 2) buf[n++] = *p;
          }
          buf[n++] = '\0';
        }
        if (!full) buf[n] = '\0';
      }
    }
  }
  if (n == 0) {
    if (def != nullptr && key != nullptr) {
      const int len = static_cast<int>(std::strlen(def));
      if (len >= nSize) {
        buf.replace(0, static_cast<size_t>(nSize - 1), def, static_cast<size_t>(nSize - 1));
        buf[nSize - 1] = '\0';
        n = nSize;
      } else {
        buf.replace(0, static_cast<size_t>(len) + 1, def, static_cast<size_t>(len) + 1);
        n = len;
      }
    } else {
      buf[0] = buf[1] = '\0';
    }
  }
  return static_cast<int16_t>(n);
}

}  // namespace reference

#endif  // PROFILES_TESTING_REFERENCE_LOOKUP_H_
