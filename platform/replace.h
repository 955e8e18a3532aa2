// Putting new content in a profile's place, and creating a profile, so that
// a crash, a kill or a failed call at any instant leaves the profile with
// its whole old or its whole new content, and no other file behind.
//
// The content is prepared in a file that has no name (O_TMPFILE) in the
// current directory, or in the profile's directory when a profile is
// created. It is written, given the profile's owner, attributes and mode,
// and synced; only then is it linked under a fresh unpredictable name next
// to the profile and renamed over it, and the directory synced. A process
// that dies before the link leaves nothing; the only window in which a kill
// can leave a file (".prf*.tmp") is the two calls between link and rename.
// Where the system refuses unnamed files (older kernels, some file systems)
// or /proc is not mounted, a file created exclusively under such a name
// takes its place and is removed on every failure.
//
// When the profile's directory refuses the new name or the rename (no
// write permission; a profile bind-mounted onto itself), the new content is
// copied over the profile in place. That copy is not atomic: the content is
// first kept under a name in the current directory, synced there, and that
// copy stays behind, holding the new content, only when the in-place copy
// failed half-way (kDamaged). A current directory on a file system that
// does not survive a reboot (tmpfs, ramfs) cannot hold such a copy, and the
// in-place copy is then refused (kFailed, EXDEV).
//
// Every system call goes through `Fs`. On any result but kDone, errno tells
// why.

#ifndef PROFILES_PLATFORM_REPLACE_H_
#define PROFILES_PLATFORM_REPLACE_H_

#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/fs.h"
#include "platform/text_stream.h"

namespace profiles {
namespace platform {

enum class Outcome {
  kDone,       // the new content is in place and on disk
  kUnchanged,  // the content said there was nothing to change: no file touched
  kFailed,     // the profile is as it was (or, creating, still absent)
  kUnsynced,   // the new content is in place, but syncing its directory failed
  kDamaged,    // the in-place copy failed half-way; the recovery copy stays
  kExists,     // creating: another process created the profile meanwhile
};

// What the content writer reports.
enum class Content { kReady, kNone, kFailed };
using ContentFn = std::function<Content(TextWriter& out)>;

// Replaces the profile at `path` (a symbolic link is followed, and stays)
// with what `write` produces. `profile_fd` is the profile, open and locked
// by the caller, and `profile` its status; the new file takes its owner
// (where the process may), its extended attributes (ACLs among them, where
// the process may set them) and its mode.
Outcome ReplaceProfile(Fs& fs, const std::string& path, int profile_fd,
                       const struct stat& profile, const ContentFn& write);

// Creates the profile `path` with what `write` produces, never replacing a
// file that appeared under that name meanwhile (kExists). Mode 0666 before
// the umask, as for any new file.
Outcome CreateProfile(Fs& fs, const std::string& path, const ContentFn& write);

}  // namespace platform
}  // namespace profiles

#endif  // PROFILES_PLATFORM_REPLACE_H_
