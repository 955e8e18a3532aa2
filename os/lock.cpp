// SPDX-License-Identifier: MIT
// The locks of lock.h.

#include "os/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>

namespace profiles {
namespace os {

namespace {

// The longest wait between two tries of a lock: short enough that an
// update follows a released lock promptly, long enough not to spin.
constexpr long kMaxBackoffNs = 50L * 1000 * 1000;

long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Calls `try_once` (0, or -1 with errno) until it succeeds, fails other
// than with "taken" (EWOULDBLOCK; EACCES from a record lock), or `wait_ms`
// has passed (EWOULDBLOCK); between tries it sleeps a little longer each
// time.
template <typename F>
bool Waiting(int wait_ms, F try_once) {
  long long deadline = 0;
  long backoff_ns = 500 * 1000;
  for (bool first = true;; first = false) {
    if (try_once() == 0) return true;
    if (errno != EWOULDBLOCK && errno != EACCES) return false;
    const long long now = NowNs();
    if (first) deadline = now + static_cast<long long>(wait_ms) * 1000000LL;
    if (now >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    const long long left = deadline - now;
    const long sleep_ns = left < backoff_ns ? static_cast<long>(left) : backoff_ns;
    struct timespec ts = {sleep_ns / 1000000000L, sleep_ns % 1000000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    if (backoff_ns < kMaxBackoffNs)
      backoff_ns = backoff_ns * 2 < kMaxBackoffNs ? backoff_ns * 2 : kMaxBackoffNs;
  }
}

// An open file description lock of `type` on all of `fd`, waited for
// within `wait_ms`. A file system without such locks (EINVAL, ENOLCK,
// EOPNOTSUPP) has nothing to wait for: true, and `*none` says so.
bool OfdLock(Fs& fs, int fd, short type, int wait_ms, bool* none) {
  *none = false;
  const int before = errno;
  const bool ok = Waiting(wait_ms, [&] {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return RetryEintr([&] { return fs.FcntlLock(fd, F_OFD_SETLK, &lock); });
  });
  if (ok) return true;
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) {
    *none = true;
    errno = before;
    return true;
  }
  return false;
}

}  // namespace

bool ReadLock(Fs& fs, int fd, int wait_ms) {
  bool none = false;
  // Not a file that takes locks (a pipe, a terminal): nothing writes it in
  // place.
  const int before = errno;
  if (OfdLock(fs, fd, F_RDLCK, wait_ms, &none)) return true;
  if (errno != EBADF) return false;
  errno = before;
  return true;
}

bool WriteLock(Fs& fs, int fd, int wait_ms, bool* none) {
  return OfdLock(fs, fd, F_WRLCK, wait_ms, none);
}

bool UpdateLock(Fs& fs, int fd, int op, int wait_ms) {
  const long long start = NowNs();
  if (!Waiting(wait_ms, [&] { return RetryEintr([&] { return fs.Flock(fd, op | LOCK_NB); }); }))
    return false;
  // Then the record lock, within what is left of the same bound.
  const long long spent_ms = (NowNs() - start) / 1000000;
  const int left = spent_ms >= wait_ms ? 0 : wait_ms - static_cast<int>(spent_ms);
  bool none = false;
  return OfdLock(fs, fd, F_RDLCK, left, &none);
}

}  // namespace os
}  // namespace profiles
