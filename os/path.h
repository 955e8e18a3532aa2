// SPDX-License-Identifier: MIT
// Where a path splits into its directory and its last component: the one
// place that decides it, for the search and the update.

#ifndef PROFILES_OS_PATH_H_
#define PROFILES_OS_PATH_H_

#include <cstddef>
#include <cstring>

namespace profiles {
namespace os {

struct PathParts {
  // The length of the directory part: 0 for a bare name, 1 for a name in
  // the root ("/x"), else up to the last '/'.
  size_t dir_len;
  // The last component: after the last '/', or the whole of a bare name.
  const char* name;
};

inline PathParts SplitPath(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return {0, path};
  return {slash == path ? 1 : static_cast<size_t>(slash - path), slash + 1};
}

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_PATH_H_
