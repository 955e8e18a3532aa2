// SPDX-License-Identifier: MIT
// The owner, attributes and mode of attributes.h.

#include "os/attributes.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>

namespace profiles {
namespace os {

namespace {

// The access ACL, as an extended attribute.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// Whether the new file may go without attribute `name` when it cannot be
// set: security.* and trusted.* belong to the system (a label, a
// capability), which an unprivileged process is refused, and the new file
// gets its own label. The ACL and user.* are the owner's: without them the
// file could be open to more people, or lose what they hold.
bool MayLeaveOut(const char* name) {
  return strncmp(name, "security.", 9) == 0 || strncmp(name, "trusted.", 8) == 0;
}

// How often a list or value that changed size between its two reads is
// read again before giving up (ERANGE).
constexpr int kSizeAttempts = 8;

// Reads all of the attribute list (names == nullptr) or of one value into
// a fresh malloc'd buffer; its size in `*size`. Null with errno on failure.
char* ReadAttribute(Fs& fs, int fd, const char* name, size_t* size) {
  for (int attempt = 0; attempt < kSizeAttempts; ++attempt) {
    const ssize_t want =
        name == nullptr ? fs.Flistxattr(fd, nullptr, 0) : fs.Fgetxattr(fd, name, nullptr, 0);
    if (want < 0) return nullptr;
    char* buf = static_cast<char*>(malloc(static_cast<size_t>(want) + 1));
    if (buf == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    // Nothing to read: a second call with no room would only ask the size
    // again.
    if (want == 0) {
      *size = 0;
      return buf;
    }
    const ssize_t got = name == nullptr ? fs.Flistxattr(fd, buf, static_cast<size_t>(want))
                                        : fs.Fgetxattr(fd, name, buf, static_cast<size_t>(want));
    if (got >= 0) {
      *size = static_cast<size_t>(got);
      return buf;
    }
    const ErrnoKeeper keep;
    free(buf);
    if (errno != ERANGE) return nullptr;  // else it grew meanwhile
  }
  return nullptr;  // ERANGE
}

// Gives `to` exactly the extended attributes of `from`: its access ACL (or
// none, taking away what the directory's default ACL gave the new file),
// its user attributes, and its security and trusted ones where this process
// may set them. False with errno when the ACL or a user attribute could not
// be carried, or the profile's could not be read.
bool CopyAttributes(Fs& fs, int from, int to) {
  size_t listed = 0;
  char* names = ReadAttribute(fs, from, nullptr, &listed);
  if (names == nullptr) {
    // A file system without extended attributes has none to carry, and no
    // ACL to take away.
    return errno == EOPNOTSUPP;
  }
  bool ok = true;
  bool has_acl = false;
  for (const char* name = names; ok && name < names + listed; name += strlen(name) + 1) {
    size_t size = 0;
    char* value = ReadAttribute(fs, from, name, &size);
    if (value == nullptr) {
      ok = errno == ENODATA;  // removed since the list was read
      continue;
    }
    if (strcmp(name, kAccessAcl) == 0) has_acl = true;
    if (fs.Fsetxattr(to, name, value, size, 0) != 0 && !MayLeaveOut(name)) ok = false;
    const ErrnoKeeper keep;
    free(value);
  }
  {
    const ErrnoKeeper keep;
    free(names);
  }
  if (!ok) return false;
  if (has_acl || fs.Fremovexattr(to, kAccessAcl) == 0) return true;
  return errno == ENODATA || errno == EOPNOTSUPP;
}

}  // namespace

int GiveOwner(Fs& fs, int fd, const struct stat& profile) {
  if (fs.Fchown(fd, profile.st_uid, profile.st_gid) == 0) return 1;
  // Some file systems refuse every chown, yet make the file the caller's,
  // which may be the profile's owner and group already.
  struct stat st;
  if (fs.Fstat(fd, &st) != 0) return -1;
  return st.st_uid == profile.st_uid && st.st_gid == profile.st_gid ? 1 : 0;
}

bool GiveAttributesAndMode(Fs& fs, int fd, int profile_fd, mode_t* given) {
  if (!CopyAttributes(fs, profile_fd, fd)) return false;
  // The mode as it is now, read after the ACL: an owner's chmod since the
  // profile was locked narrows the ACL's mask and the mode alike, and the
  // mode saved at the lock would widen both again.
  struct stat now;
  if (fs.Fstat(profile_fd, &now) != 0) return false;
  // After the chown, which may clear set-id bits, and after the ACL, whose
  // mask the mode's group bits are.
  *given = now.st_mode & 07777;
  return fs.Fchmod(fd, *given) == 0;
}

bool KeepLaterMode(Fs& fs, int fd, int profile_fd, mode_t given) {
  // The replaced file's status not to be had: no chmod is known to have
  // come, and the new content is in place already.
  struct stat now;
  const int before = errno;
  if (fs.Fstat(profile_fd, &now) != 0) {
    errno = before;
    return true;
  }
  if ((now.st_mode & 07777) == given) return true;
  return fs.Fchmod(fd, now.st_mode & 07777) == 0;
}

}  // namespace os
}  // namespace profiles
