// SPDX-License-Identifier: MIT
// The writing strategies: how a sequence of changes runs through the
// update pipeline of os/update.h (find, lock, verify; judge, judge.h;
// prepare; edit, edit.h; commit). A single set of a profile that opens
// for writing is judged while it streams into an unnamed new file; any
// other single change is judged first and written straight into the new
// file; several changes chain (chain.h) and the result is copied in.
// Contracts are in include/profiles/profiles.h.

#include <cerrno>
#include <cstring>

#include "os/search.h"
#include "os/update.h"
#include "profiles/chain.h"
#include "profiles/edit.h"
#include "profiles/internal.h"
#include "profiles/judge.h"

namespace profiles {

using os::Fs;
using os::Outcome;
using text::TextReader;
using text::TextWriter;

namespace {

BOOL Result(Outcome outcome) { return outcome == Outcome::kDone ? 1 : 0; }

// A set, judged while it is written: one pass reads the profile, refuses
// it at a NUL byte in its data, and writes the new content to the unnamed
// new file as it goes, each byte read once and written from where it was
// read. True when the content is flushed, or `*same`, byte for byte the
// old; false with errno: EILSEQ for a NUL byte, or a read's or a write's
// error.
bool Stream(Fs& fs, const os::Update& update, const WriteOp& op, bool* same) {
  const uint64_t size = static_cast<uint64_t>(update.profile().st_size);
  TextReader in(fs, update.profile_fd(), static_cast<size_t>(size));
  in.StartSurvey();
  TextWriter out(fs, update.new_fd());
  in.AlignReads(0);
  TextReader::Survey survey;
  if (EditProfile(in, out, op, nullptr) != Edit::kChanged || !in.EndSurvey(&survey)) {
    // Only the reader fails a set's edit.
    errno = in.error_code();
    return false;
  }
  *same = out.Same(size);
  return *same || out.Flush();
}

// Commits the prepared content: `*changed` once it is in place, also when
// syncing its directory failed (0 then, with that errno).
BOOL Committed(os::Update& update, bool* changed) {
  const Outcome outcome = update.Commit();
  *changed = outcome == Outcome::kDone || outcome == Outcome::kUnsynced;
  return Result(outcome);
}

}  // namespace

bool RefusesChanges(const char* file, const WriteOp* ops, size_t n) {
  // A null section or file name; a name the search never finds (a profile made
  // under it could never be read or updated again); a Ctrl-Z, which would
  // end the profile's data there, every later line lost to readers and
  // dropped by the next update.
  bool refused = file == nullptr || !os::Searchable(file) || n == 0;
  for (size_t i = 0; i < n && !refused; ++i) refused = Refused(ops[i]);
  return refused;
}

BOOL WriteStrings(Fs& fs, const WriteOp* ops, size_t n_ops, const char* file,
                  const WriteOptions& options, bool* changed_out) {
  bool ignored;
  bool& changed = changed_out != nullptr ? *changed_out : ignored;
  changed = false;
  if (RefusesChanges(file, ops, n_ops)) {
    errno = EINVAL;
    return 0;
  }

  os::Update update(fs, file, options.lock_wait_ms);
  if (options.exact_mode) update.CreateWithMode(options.create_mode);
  for (;;) {
    const os::Update::Found found = update.Lock();
    if (found == os::Update::Found::kFailed) return 0;
    if (found == os::Update::Found::kLocked) break;
    // No profile: the ops make its content from nothing.
    Chain chain(fs, -1, 0, true);
    const FromNothing made = MakeFromNothing(chain, ops, n_ops, options);
    if (made != FromNothing::kMade) return made == FromNothing::kNothingDone ? 1 : 0;
    const Outcome created = update.Create(chain.data(), chain.size());
    if (created != Outcome::kExists) {
      changed = created == Outcome::kDone || created == Outcome::kUnsynced;
      return Result(created);
    }
    // Someone else created it meanwhile: update theirs.
  }
  const int fd = update.profile_fd();
  const uint64_t size = static_cast<uint64_t>(update.profile().st_size);
  if (const int err = Script(fs, fd, update.profile())) {
    errno = err;
    return 0;
  }
  if (!HasRequired(fs, fd, size, options.required, options.n_required)) return 0;
  // A set needs no judgement before it is written but the one its pass
  // makes, when the new file is one nobody can see: if the pass refuses
  // the profile, that file goes, and nothing was touched.
  const bool set = ops[0].key != nullptr && ops[0].value != nullptr;
  if (n_ops == 1 && set && !options.only_existing) {
    const int before = errno;
    if (update.PrepareUnnamed()) {
      bool same = false;
      if (!Stream(fs, update, ops[0], &same)) return 0;
      // A set to what the profile already holds: the file stays as it is
      // (its inode, its times), and the prepared one goes with `update`.
      if (same) return 1;
      return Committed(update, &changed);
    }
    // Judged first, and then prepared as the profile and its directory
    // allow.
    errno = before;
  }
  Judged judged;
  if (!Changes(fs, fd, size, ops, n_ops, options, &judged)) {
    // Without only_existing, ENOENT is every op finding nothing to do.
    return errno == ENOENT && options.nothing_is_done && !options.only_existing ? 1 : 0;
  }
  if (!update.Prepare()) return 0;
  if (n_ops == 1 && !ops[0].every) {
    // One op goes straight into the new file.
    bool same = false;
    if (!PassedAsJudged(Pass(fs, fd, size, fs, update.new_fd(), ops[0], &same, &judged))) return 0;
    // A set to what the profile already holds: the file stays as it is
    // (its inode, its times), and the prepared one goes with `update`.
    if (same) return 1;
  } else {
    Chain chain(
        fs, fd, size, FitsMemory(size, ops, n_ops),
        [](void* u) { return static_cast<os::Update*>(u)->OpenScratch(); }, &update);
    bool made;
    if (!chain.Run(ops, n_ops, &made)) return 0;
    if (!made) return 1;
    if (!chain.CopyTo(fs, update.new_fd())) return 0;
  }
  return Committed(update, &changed);
}

BOOL WriteString(Fs& fs, const char* section, const char* key, const char* value,
                 const char* file) {
  const WriteOp op{section, key, value};
  return WriteStrings(fs, &op, 1, file, WriteOptions());
}

}  // namespace profiles
