// The update of a profile as one pipeline, which decides before it touches
// anything:
//
//   Lock      find the profile (os/search.h), lock it, and verify that the
//             file locked still is the one the name holds
//   (judge)   the caller reads the locked profile and decides whether there
//             is anything to change; when not, it stops here, and no file
//             was opened for writing
//   Prepare   check the profile may be written, open the new file
//   (edit)    the caller writes the new content to it
//   Commit    owner, attributes, mode, sync; put it in place; sync the
//             directory
//
// or, when there is no profile, Create with the whole new content. The
// caller hands content over; nothing here reads or writes profile text.
//
// Putting new content in a profile's place, and creating a profile, is done
// so that a crash, a kill or a failed call at any instant leaves the profile
// with its whole old or its whole new content, and no other file behind.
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
// Every system call goes through `Fs`. On any failure, errno tells why.

#ifndef PROFILES_OS_UPDATE_H_
#define PROFILES_OS_UPDATE_H_

#include <sys/stat.h>

#include <memory>
#include <string>

#include "os/fs.h"

namespace profiles {
namespace os {

enum class Outcome {
  kDone,      // the new content is in place and on disk
  kFailed,    // the profile is as it was (or, creating, still absent)
  kUnsynced,  // the new content is in place, but syncing its directory failed
  kDamaged,   // the in-place copy failed half-way; the recovery copy stays
  kExists,    // creating: another process created the profile meanwhile
};

class NewFile;

// One update of the profile that the search finds under `name`. Whatever it
// opened or named is closed or removed when it goes out of scope, unless it
// became the profile; errno is kept across that.
class Update {
 public:
  Update(Fs& fs, const char* name);
  ~Update();
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  enum class Found {
    kLocked,  // profile_fd() is the profile, locked; profile() its status
    kAbsent,  // there is no profile of that name: Create() makes one
    kFailed,  // errno tells why (a profile that cannot be used, EBUSY when
              // it kept being replaced, ENOENT when a creation was lost to
              // a name that still finds nothing)
  };
  // Find -> lock -> verify. May be called again after Create() gave
  // kExists, to update the profile another process made.
  Found Lock();
  int profile_fd() const { return profile_fd_; }
  const struct stat& profile() const { return profile_; }

  // Creates the profile with `content` (already in its written form),
  // never replacing a file that appeared under that name meanwhile
  // (kExists). Mode 0666 before the umask, as for any new file.
  Outcome Create(const std::string& content);

  // After the caller judged that there is a change: checks that the locked
  // profile may be written (a read-only one stays as it is, though its
  // directory may allow replacing it) and opens the file the new content
  // goes to, new_fd(). False with errno.
  bool Prepare();
  int new_fd() const;

  // Puts the new content, written and flushed to new_fd(), in the
  // profile's place: a symbolic link is followed, and stays; the new file
  // takes the profile's owner (where the process may), its extended
  // attributes (ACLs among them, where the process may set them) and its
  // mode.
  Outcome Commit();

 private:
  Fs& fs_;
  const char* name_;
  std::string path_;  // where the search found the profile
  int profile_fd_ = -1;
  struct stat profile_ {};
  int attempts_ = 0;
  bool lost_creation_ = false;
  std::string dest_;  // the file the new content replaces: path_, links resolved
  std::unique_ptr<NewFile> new_;
};

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_UPDATE_H_
