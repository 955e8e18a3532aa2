// SPDX-License-Identifier: MIT
// The key list a lookup builds, for the rooms above text/: its entries, and
// the raw-bytes fast path over whole lines that the kernels give, in the
// version this machine runs.

#ifndef PROFILES_TEXT_KEY_LIST_H_
#define PROFILES_TEXT_KEY_LIST_H_

#include <cstddef>

#include "text/kernels/kernels.h"

namespace profiles {
namespace text {

using kernels::KeyList;

// Adds to a key list the entries of the lines at the start of raw bytes
// that those bytes decide, and says how many bytes they took (see
// kernels::ListLinesFn). The version is chosen once, when it is made.
class RawKeyLines {
 public:
  RawKeyLines() : list_lines_(kernels::Active().list_lines) {}
  size_t operator()(const char* raw, size_t avail, KeyList* list) const {
    return list_lines_(raw, avail, list);
  }

 private:
  kernels::ListLinesFn list_lines_;
};

}  // namespace text
}  // namespace profiles

#endif  // PROFILES_TEXT_KEY_LIST_H_
