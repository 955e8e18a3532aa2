// SPDX-License-Identifier: MIT
// What putting new content in a profile's place came to: the pipeline's
// Commit and Create (os/update.h) and the in-place overwrite
// (os/in_place.h) report it alike.

#ifndef PROFILES_OS_OUTCOME_H_
#define PROFILES_OS_OUTCOME_H_

namespace profiles {
namespace os {

enum class Outcome {
  kDone,      // the new content is in place and on disk
  kFailed,    // the profile is as it was (or, creating, still absent)
  kUnsynced,  // the new content is in place, but syncing its directory failed
  kDamaged,   // the in-place copy failed half-way; the recovery copy stays
  kExists,    // creating: another process created the profile meanwhile
};

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_OUTCOME_H_
