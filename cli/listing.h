// What the `profiles` command reads beyond the three calls: the sections of
// a profile, the keys of a section, whether a section or key is there. All
// of it goes through the library's own reader, section search and matching,
// so it sees exactly what the lookups see.

#ifndef PROFILES_CLI_LISTING_H_
#define PROFILES_CLI_LISTING_H_

#include <string>
#include <vector>

namespace profiles {
namespace cli {

enum class Found { kYes, kNo, kError };  // kError: errno says why

// Every section name a lookup can find, each once (its first header), in
// file order: the bytes between a header's '[' and its first ']'. kNo when
// there is no profile.
Found Sections(const char* file, std::vector<std::string>* names);

// The names of the key lines a lookup in `section` can find: from its
// header to the next piece that begins with '[', each name once (its first
// line), in file order. kNo when the profile or the section is missing.
Found Keys(const char* file, const char* section, std::vector<std::string>* names);

// Whether the section, or with `key` a key line of that name in it, is
// there (an empty value counts).
Found Exists(const char* file, const char* section, const char* key);

}  // namespace cli
}  // namespace profiles

#endif  // PROFILES_CLI_LISTING_H_
