// SPDX-License-Identifier: MIT
// The warnings of `profiles set` and `edit`, where the format surprises: a
// key added beside one that differs from it only by blanks, which lookups
// read as another key, and --mode for a profile that exists and keeps its
// permission bits. The update is made all the same.

#ifndef PROFILES_CLI_WARNINGS_H_
#define PROFILES_CLI_WARNINGS_H_

#include <cstddef>

#include "format/format.h"

namespace profiles {
namespace cli {

// One change of an edit: a null key deletes the section, a null value the
// key.
struct Change {
  const char* section;
  const char* key;
  const char* value;
};

class UpdateWarnings {
 public:
  UpdateWarnings() = default;
  ~UpdateWarnings();
  UpdateWarnings(const UpdateWarnings&) = delete;
  UpdateWarnings& operator=(const UpdateWarnings&) = delete;

  // Reads the profile `file` as it is before the update of `ops` (which
  // must outlive this), waiting `wait_ms` at most for an overwrite; `mode`:
  // --mode was given. Out of memory, or a profile it cannot read, leaves no
  // warnings.
  void Judge(const char* file, const Change* ops, size_t n, bool mode, int wait_ms);

  bool any() const;
  // Prints each as "profiles: USED: warning: what" on standard error.
  void Print(const char* used) const;

 private:
  bool Warned(size_t i) const;
  bool SameOp(size_t a, size_t b) const;

  const Change* ops_ = nullptr;
  size_t n_ = 0;
  bool mode_ignored_ = false;
  bool* exact_ = nullptr;                      // ops_[i].key is there as it is
  char (*alike_)[format::kLineMax] = nullptr;  // the look-alike key of ops_[i]
  bool* has_alike_ = nullptr;
};

}  // namespace cli
}  // namespace profiles

#endif  // PROFILES_CLI_WARNINGS_H_
