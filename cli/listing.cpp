// The listings of listing.h, piece by piece as every lookup reads.

#include "cli/listing.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "os/search.h"
#include "profiles/internal.h"

namespace profiles {
namespace cli {

namespace {

using format::kLineMax;
using text::TextReader;

std::string Folded(const char* name, size_t n) {
  std::string up(name, n);
  for (char& c : up) c = static_cast<char>(format::AsciiUpper(c));
  return up;
}

// Opens the profile as a lookup does and hands its reader to `body`, which
// returns what it found. A profile that is there but unreadable is kError.
template <typename Body>
Found WithProfile(const char* file, Body body) {
  os::PosixFs fs;
  const os::SearchResult found = os::SearchPath(fs, file, false);
  if (found.fd < 0) {
    if (!found.found) return Found::kNo;
    errno = found.open_errno;
    return Found::kError;
  }
  os::FdGuard guard(fs, found.fd);
  TextReader in(fs, found.fd, TextReader::kUnchecked);
  const Found result = body(in);
  if (in.error()) {
    errno = in.error_code();
    return Found::kError;
  }
  return result;
}

// Reads to the section's header; false when there is none.
bool ToSection(TextReader& in, char* line, const char* section) {
  return FindSection(in, line, section, NoCopy()) != 0;
}

}  // namespace

Found Sections(const char* file, std::vector<std::string>* names) {
  return WithProfile(file, [&](TextReader& in) {
    std::set<std::string> seen;
    char line[kLineMax];
    while (in.ReadPiece(line) != 0) {
      // The reader ends a piece's string at its first NUL, as CmpApp does.
      if (line[0] != '[') continue;
      const char* close = std::strchr(line + 1, ']');
      if (close == nullptr) continue;
      const size_t n = static_cast<size_t>(close - line - 1);
      if (seen.insert(Folded(line + 1, n)).second) names->emplace_back(line + 1, n);
    }
    return Found::kYes;
  });
}

Found Keys(const char* file, const char* section, std::vector<std::string>* names) {
  return WithProfile(file, [&](TextReader& in) {
    char line[kLineMax];
    if (!ToSection(in, line, section)) return Found::kNo;
    std::set<std::string> seen;
    while (in.ReadPiece(line) != 0 && line[0] != '[') {
      const char* eq = std::strchr(line, '=');
      if (eq == nullptr) continue;
      const size_t n = static_cast<size_t>(eq - line);
      if (seen.insert(Folded(line, n)).second) names->emplace_back(line, n);
    }
    return Found::kYes;
  });
}

Found Exists(const char* file, const char* section, const char* key) {
  return WithProfile(file, [&](TextReader& in) {
    char line[kLineMax];
    if (!ToSection(in, line, section)) return Found::kNo;
    if (key == nullptr) return Found::kYes;
    while (in.ReadPiece(line) != 0 && line[0] != '[')
      if (format::CmpKey(line, key) != nullptr) return Found::kYes;
    return Found::kNo;
  });
}

}  // namespace cli
}  // namespace profiles
