// SPDX-License-Identifier: MIT
// The update of a profile as one pipeline, which decides before it touches
// anything. The caller hands content over; nothing here reads or writes
// profile text.
//
// The steps, and the rooms that hold them:
//
//   find       Lock: the search (os/search.h), which walks the name a
//              component at a time from directory descriptors and follows
//              no link the sticky rule refuses, to the entry the name leads
//              to (a symbolic link is followed, and stays a link); the
//              directory that walk ends in is reopened from its descriptor,
//              never by name, and every later call is relative to it, so a
//              directory renamed or swapped, or a link exchanged, meanwhile
//              changes nothing: the update lands where it was checked, or
//              fails
//   lock       Lock: the profile reopened from that directory for writing
//              (one that may not be written stays open for reading, under
//              a shared lock: it is only judged), and the update's lock
//              taken (os/lock.h), waited for at most `lock_wait_ms`
//              (EWOULDBLOCK after that)
//   verify     Lock: the directory's entry still is the file locked (else
//              again, on the file that now holds the name); then the sweep
//              of what killed updates left (os/names.h; only for a profile
//              open for writing) and the roll-forward of a killed in-place
//              overwrite (os/in_place.h)
//   judge      the caller's: it reads the locked profile and decides whether
//              there is anything to change; when not, it stops here, and no
//              file was opened for writing (PrepareUnnamed lets a caller
//              judge while it writes instead: a file without a name is
//              nothing anyone could see)
//   prepare    Prepare: the profile may be written; the new file opened,
//              unnamed beside the profile where the system allows, else
//              under a name beside it, else (the directory takes no new
//              file) in a recovery place, for the in-place overwrite
//   (edit)     the caller writes the new content to it
//   commit     Commit: owner and group, attributes and mode
//              (os/attributes.h), sync; a name beside the profile, the
//              rename over it, the directory's sync. Or, when no rename can
//              do it, the in-place overwrite (os/in_place.h)
//
// or, when there is no profile, Create with the whole new content, linked
// or renamed under the profile's name without replacing a file that
// appeared there (where the file system has neither, the profile itself
// created exclusively and written under its lock).
// A crash, a kill or a failed call at any instant leaves the profile with
// its whole old or its whole new content.
//
// The names it may leave, each only after a kill or a crash and each
// removed or completed by the next update of the profile, are os/names.h's
// (what each holds, where it lies, how the sweep removes it):
// .prf.<name>.tmp, .prf.<name>.new and .prf<random>.tmp beside the profile;
// the recovery copy's .prf.<name>.<inode>.<birth>.part and
// .prf.<name>.<token>.copy, beside it or in a recovery place; and on the
// profile itself the marker user.prf.overwrite (os/in_place.h).
//
// The update's words, as the code uses them:
//
//   judge        decide, under the update's lock and before any file is
//                opened for writing, whether the update changes a byte, and
//                whether it may (a section or key to delete that is not
//                there, a profile that is not text): one read of the locked
//                profile
//   survey       what the judgement's read also records of the data
//                (TextReader::Survey): where it starts and ends, which
//                stretches are already in the written form, whether it
//                ends with a newline
//   trust        a later read of the same profile, still under the same
//                lock, taking a survey as true of the file (TextReader::
//                Trust), so that a stretch found in the written form is
//                copied without being read again
//   written form the bytes as an update writes them: every line end CR LF,
//                no stray CR or LF (text/text_stream.h, Canonical). A
//                profile in the written form whose update changes nothing
//                is left alone
//   blocks in    of a change: lying one or more 64 KiB blocks (kBlockSize)
//                into the profile, after text that the edit copies without
//                reading
//
// Every system call goes through `Fs`. On any failure, errno tells why.
// Nothing here throws or allocates but through checked malloc.

#ifndef PROFILES_OS_UPDATE_H_
#define PROFILES_OS_UPDATE_H_

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "os/fs.h"
#include "os/in_place.h"
#include "os/lock.h"
#include "os/names.h"
#include "os/outcome.h"

namespace profiles {
namespace os {

// One update of the profile that the search finds under `name`. Whatever it
// opened or named is closed or removed when it goes out of scope, unless it
// became the profile; errno is kept across that.
class Update {
 public:
  // `lock_wait_ms`: at most this long waiting for the profile's lock (0:
  // one try).
  Update(Fs& fs, const char* name, int lock_wait_ms = kLockWaitMs);
  ~Update();
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  enum class Found {
    kLocked,  // profile_fd() is the profile, locked; profile() its status
    kAbsent,  // there is no profile of that name: Create() makes one
    kFailed,  // errno tells why (a profile that cannot be used, EBUSY when
              // it kept being replaced, ENOENT when a creation was lost to
              // a name that still finds nothing, EWOULDBLOCK when its lock
              // stayed taken)
  };
  // Find -> open the directory -> lock -> verify. May be called again after
  // Create() gave kExists, to update the profile another process made.
  Found Lock();
  int profile_fd() const { return profile_fd_; }
  const struct stat& profile() const { return profile_; }

  // Creates the profile with the `size` bytes of `content` (already in its
  // written form), never replacing a file that appeared under that name
  // meanwhile (kExists). Mode 0666 before the umask, as for any new file,
  // unless CreateWithMode() asked for other bits.
  Outcome Create(const char* content, size_t size);

  // A profile Create() makes gets exactly the permission bits `mode`
  // (07777 at most), whatever the umask. An existing profile keeps its own.
  void CreateWithMode(mode_t mode) {
    create_mode_ = mode & 07777;
    exact_mode_ = true;
  }

  // After Prepare(): a further unnamed file beside the new one, for content
  // on its way to it (the caller owns and closes the descriptor). -1 with
  // errno where the system makes no unnamed files there.
  int OpenScratch();

  // After the caller judged that there is a change: checks that the locked
  // profile may be written (a read-only one stays as it is, though its
  // directory may allow replacing it) and opens the file the new content
  // goes to, new_fd(). False with errno.
  bool Prepare();
  // Prepare() where the new file can be made beside the profile without a
  // name: nothing anyone could see is made, so the caller may still judge
  // while it writes, and give up (the file goes with the update). False
  // with errno where it cannot; Prepare() may still find a way.
  bool PrepareUnnamed();
  int new_fd() const { return new_fd_; }

  // Puts the new content, written and flushed to new_fd(), in the
  // profile's place: a symbolic link is followed, and stays. The rename
  // takes only a new file that carries the profile's owner and group and
  // then its attributes and mode (os/attributes.h); otherwise, and where
  // the directory refuses the name or the rename, the content is copied in
  // place (os/in_place.h).
  Outcome Commit();

 private:
  void CloseAll();
  bool OpenDir(int walked);
  // What a named new file is for, which gives its name.
  enum class NewKind {
    kBeside,    // beside the locked profile
    kPartial,   // the recovery copy, in a recovery place
    kCreation,  // a creation's content
  };
  bool OpenNew(int dirfd, mode_t mode, NewKind kind);
  bool OpenUnnamed(int dirfd, mode_t mode, bool* none);
  bool CreateNamed(int dirfd, mode_t mode);
  bool CreateAs(int dirfd, const char* name, mode_t mode);
  bool CreateForCreation(mode_t mode);
  bool LinkBeside();
  LockedProfile Locked();
  Outcome CreateDirect(const char* content, size_t size);
  void DiscardNew();

  Fs& fs_;
  const char* name_;
  int lock_wait_ms_;
  mode_t create_mode_ = 0666;
  bool exact_mode_ = false;  // create_mode_ is given exactly, past the umask
  int profile_fd_ = -1;
  bool writable_ = false;  // profile_fd_ is open for writing
  int write_errno_ = 0;    // else why it could not be
  struct stat profile_ {};
  uint64_t birth_ = 0;  // its birth time (ns), 0 where none is kept
  int attempts_ = 0;
  bool lost_creation_ = false;
  int dir_fd_ = -1;             // the directory holding the profile's entry
  bool dir_path_only_ = false;  // dir_fd_ may not be read (O_PATH): no fsync
  Name base_ = {};              // the entry's name in it
  bool leftover_free_ = false;  // the sweep removed the new content's name
  bool partial_free_ = false;   // and the recovery copy's partial one
  bool creation_free_ = false;  // Create's sweep freed the creation's
  int new_fd_ = -1;             // the new content
  int place_fd_ = -1;           // the recovery place, for an in-place update
  int new_dir_ = -1;            // where its name is (dir_fd_ or place_fd_)
  Name new_name_ = {};          // its name, "" while it has none
};

}  // namespace os
}  // namespace profiles

#endif  // PROFILES_OS_UPDATE_H_
