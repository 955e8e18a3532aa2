// SPDX-License-Identifier: MIT
// What an update may change, as the plain model of the reading rules sees
// it: every lookup outside the changed section (and, for a set, outside the
// changed key of that section) gives after the update what it gave before.
// Tests and the update fuzzer hold the library to it.

#ifndef PROFILES_TESTING_REFERENCE_UPDATE_H_
#define PROFILES_TESTING_REFERENCE_UPDATE_H_

#include <set>
#include <string>
#include <vector>

#include "testing/reference_lookup.h"

namespace reference {

inline std::string Folded(const std::string& name) {
  std::string up;
  for (char c : name) up += Up(c);
  return up;
}

// Whether an update refuses the profile as no text: a NUL byte before the
// first Ctrl-Z (an executable "#!" script is the other case).
inline bool HoldsNulInData(const std::string& raw) { return raw.find('\0') < raw.find('\x1a'); }

// What an update keeps as it is around the data: the byte order mark at
// offset 0, and the bytes from the first Ctrl-Z on.
inline std::string MarkOf(const std::string& raw) {
  std::string start;
  for (size_t i = 0; i < raw.size() && start.size() < 3 && raw[i] != '\x1a'; ++i)
    if (raw[i] != '\r') start += raw[i];
  return start == "\xEF\xBB\xBF" ? start : std::string();
}
inline std::string TailOf(const std::string& raw) {
  const size_t z = raw.find('\x1a');
  return z == std::string::npos ? std::string() : raw.substr(z);
}

// The names lookups can be asked for in a profile: the sections of its
// header pieces and the keys of its key pieces, at most `limit` of each.
struct Names {
  std::set<std::string> sections, keys;
};

inline void CollectNames(const std::string& raw, size_t limit, Names* names) {
  for (const std::string& piece : Pieces(Convert(raw))) {
    const char* p = piece.c_str();  // readers stop at a piece's first NUL
    if (p[0] == '[' && names->sections.size() < limit) {
      const char* close = std::strchr(p + 1, ']');
      if (close != nullptr) names->sections.insert(std::string(p + 1, close));
    }
    const char* eq = std::strchr(p, '=');
    if (eq != nullptr && names->keys.size() < limit) names->keys.insert(std::string(p, eq));
  }
}

// The key names held by the comment lines of section `app` (every piece of
// them): a delete keeps those lines, which then follow the section before,
// so lookups of these names there may find them by design.
inline std::set<std::string> KeysOfKeptComments(const std::string& raw, const char* app) {
  std::set<std::string> keys;
  const std::vector<std::string> pieces = Pieces(Convert(raw));
  size_t i = 0;
  while (i < pieces.size() && !IsHeader(pieces[i].c_str(), app)) ++i;
  if (i == pieces.size()) return keys;
  while (i < pieces.size() && pieces[i].back() != '\n') ++i;  // the header's line
  bool comment = false, line_start = true;
  for (++i; i < pieces.size() && pieces[i][0] != '['; ++i) {
    const char* p = pieces[i].c_str();
    if (line_start) comment = p[0] == ';';
    const char* eq = std::strchr(p, '=');
    if (comment && eq != nullptr) keys.insert(Folded(std::string(p, eq)));
    line_start = pieces[i].back() == '\n';
  }
  return keys;
}

// "" when every lookup outside the change agrees before and after; else the
// first that does not. `key` null: the section `app` was deleted.
inline std::string LookupsOutsideTheChangeDiffer(const std::string& before,
                                                 const std::string& after, const char* app,
                                                 const char* key, size_t limit = 64) {
  Names names;
  CollectNames(before, limit, &names);
  CollectNames(after, limit, &names);
  const std::string changed_app = Folded(app);
  const std::string changed_key = key != nullptr ? Folded(key) : std::string();
  const std::set<std::string> moved =
      key == nullptr ? KeysOfKeptComments(before, app) : std::set<std::string>();
  for (const std::string& s : names.sections) {
    const bool same_section = Folded(s) == changed_app;
    if (same_section && key == nullptr) continue;
    for (const std::string& k : names.keys) {
      if (same_section && Folded(k) == changed_key) continue;
      if (moved.count(Folded(k)) != 0) continue;
      std::string b(300, '\x7f'), a(300, '\x7f');
      const int16_t nb = GetString(&before, s.c_str(), k.c_str(), "\x01", b, 300);
      const int16_t na = GetString(&after, s.c_str(), k.c_str(), "\x01", a, 300);
      if (nb != na ||
          b.compare(0, static_cast<size_t>(nb) + 1, a, 0, static_cast<size_t>(na) + 1) != 0)
        return "[" + s + "] " + k + ": '" + b.substr(0, static_cast<size_t>(nb)) + "' became '" +
               a.substr(0, static_cast<size_t>(na)) + "'";
    }
  }
  return "";
}

}  // namespace reference

#endif  // PROFILES_TESTING_REFERENCE_UPDATE_H_
