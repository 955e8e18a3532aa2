// SPDX-License-Identifier: MIT
// What a new file takes of the profile it replaces besides its content:
// owner and group, the access ACL, the extended attributes, the mode.
//
// The owner and group go first (a chown clears set-id bits), then the
// attributes (the ACL among them), then the mode, whose group bits are the
// ACL's mask. The new file carries exactly the profile's access ACL, and
// none when the profile has none (what the directory's default ACL gave it
// is taken away); its user.* attributes, failing when one cannot be
// carried; its security.* and trusted.* ones where the process may set
// them (an unprivileged process may not, and the new file gets its own
// label then).

#ifndef PROFILES_OS_ATTRIBUTES_H_
#define PROFILES_OS_ATTRIBUTES_H_

#include <sys/stat.h>

#include "os/fs.h"

namespace profiles {
namespace os {

// Gives the file `fd` the owner and group of `profile`. Only a privileged
// process may give a file away (or to a group it is not in): then the new
// file keeps another owner, and must not replace the profile. 1 when it
// carries them, 0 when it cannot, -1 with errno on failure.
int GiveOwner(Fs& fs, int fd, const struct stat& profile);

// Gives the file `fd`, which carries the profile's owner and group, the
// attributes and then the mode of the profile open as `profile_fd`, both
// as they are at this call (never wider than the profile is then). False
// with errno when the ACL or a user attribute could not be carried, or the
// profile's could not be read. `*given`: the mode given.
bool GiveAttributesAndMode(Fs& fs, int fd, int profile_fd, mode_t* given);

// After `fd` replaced the profile still open as `profile_fd`: an owner's
// chmod that reached the replaced file after `fd` was given the mode
// `given` (during the sync, the link, the rename) is carried to `fd`, so
// that the rename undoes none. False with errno when one came and could
// not be carried.
bool KeepLaterMode(Fs& fs, int fd, int profile_fd, mode_t given);

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_ATTRIBUTES_H_
