// SPDX-License-Identifier: MIT
// Fuzzes the update: the input's bytes become a profile and a set, a key
// delete or a section delete,
// optionally with one system call failing. Without a failure, the update
// prepared without unnamed files gives the same. Whatever happens, the result is 0
// or 1, a failure leaves the old bytes (a failed sync of the directory, the
// new ones), a success keeps everything before the section, every lookup
// outside the changed section and key finds what it found before, and a
// plain value that was set reads back.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_dir.h"
#include "fuzz_input.h"
#include "testing/fault_fs.h"
#include "profiles/internal.h"
#include "testing/reference_lookup.h"
#include "testing/reference_update.h"

namespace {

// Removes everything but the profile; returns how many names that was.
int RemoveStrays() {
  int strays = 0;
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "p.ini") continue;
      unlink(name.c_str());
      ++strays;
    }
    closedir(d);
  }
  return strays;
}

bool Plain(const std::string& s) { return s.find_first_of("\r\n\x1a") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterFuzzDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FuzzInput in = ParseFuzzInput(data, size);
  const bool absent = in.flags & 1;
  const bool del = in.flags & 2;
  const bool fault = in.flags & 4;
  const bool del_key = !del && (in.flags & 8);
  static const int kErrors[] = {EIO, ENOSPC, EINTR, EACCES, EXDEV, EPERM};
  const int err = kErrors[(in.flags >> 4) % 6];

  RemoveStrays();
  if (absent)
    unlink("p.ini");
  else
    WriteProfile(in.profile);
  profiles::testing::FaultFs fs;
  fs.FailAt(fault ? 1 + in.n % 80 : 0, err);
  const char* key = del ? nullptr : in.key.c_str();
  const BOOL r =
      profiles::WriteString(fs, in.app.c_str(), key, del_key ? nullptr : in.text.c_str(), "p.ini");
  FUZZ_CHECK(r == 0 || r == 1);

  bool exists = false;
  const std::string after = ReadProfile(&exists);
  const bool unlink_failed = fs.failed().find("unlink") != std::string::npos;
  FUZZ_CHECK(RemoveStrays() == 0 || unlink_failed);
  // Without unnamed files a set is judged before anything is prepared, and
  // edited from where the judgement found its change, instead of judged
  // while it streams: the same result and bytes.
  if (!fault && !absent) {
    WriteProfile(in.profile);
    profiles::testing::FaultFs named;
    named.set_refuse_tmpfile(true);
    const BOOL again = profiles::WriteString(named, in.app.c_str(), key,
                                             del_key ? nullptr : in.text.c_str(), "p.ini");
    bool there = false;
    FUZZ_CHECK(again == r && ReadProfile(&there) == after && there == exists);
    FUZZ_CHECK(RemoveStrays() == 0);
  }

  // What no update rewrites, and what every update keeps around the data.
  if (!absent && reference::HoldsNulInData(in.profile)) FUZZ_CHECK(r == 0);
  if (r == 1 && !absent) {
    FUZZ_CHECK(reference::MarkOf(after) == reference::MarkOf(in.profile));
    FUZZ_CHECK(reference::TailOf(after) == reference::TailOf(in.profile));
  }
  const std::string old_text = reference::Convert(in.profile);
  const std::vector<std::string> pieces = reference::Pieces(absent ? std::string() : old_text);
  size_t h = 0;
  std::string prefix;
  while (h < pieces.size() && !reference::IsHeader(pieces[h].c_str(), in.app.c_str()))
    prefix += pieces[h++];
  const bool section_missing = h == pieces.size();

  // A failed sync of the directory comes after the new content is in place.
  const bool unsynced = r == 0 && (fs.failed() == "fsync" || fs.failed() == "syncfs") && exists &&
                        after != in.profile;
  if (r == 0 && !unsynced) {
    if (absent) {
      FUZZ_CHECK(!exists);
    } else {
      FUZZ_CHECK(exists && after == in.profile);  // a failure, or nothing to delete
    }
    return 0;
  }

  FUZZ_CHECK(exists);
  const std::string new_text = reference::Convert(after);
  FUZZ_CHECK(new_text.compare(0, prefix.size(), prefix) == 0);
  if (section_missing) {
    // No such section: it is added at the end, on a line of its own.
    FUZZ_CHECK(!del && !del_key);
    std::string expected = prefix;
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    expected += reference::Convert("[" + in.app + "]\n" + in.key + "=" + in.text + "\n");
    FUZZ_CHECK(new_text == expected);
  }
  // What the written lines cannot turn into something else: a key without
  // '=' that does not start with '[', a section without ']', a value that
  // makes no further line, none long enough for a second piece.
  const bool tame = Plain(in.app) && Plain(in.key) && Plain(in.text) &&
                    in.app.find(']') == std::string::npos &&
                    in.key.find('=') == std::string::npos && (in.key.empty() || in.key[0] != '[') &&
                    in.key.size() + in.text.size() < 250 && in.app.size() < 250;
  if (tame && !absent) {
    FUZZ_CHECK(reference::LookupsOutsideTheChangeDiffer(in.profile, after, in.app.c_str(),
                                                        del ? nullptr : in.key.c_str(), 16)
                   .empty());
  }
  if (!del && !del_key && Plain(in.app) && Plain(in.key) && Plain(in.text) && !in.text.empty() &&
      in.text.size() <= 50 && in.app.size() < 200 && in.key.size() < 200 &&
      (in.key.empty() || in.key[0] != '[')) {
    char out[64];
    const int16_t n =
        GetPrivateProfileString(in.app.c_str(), in.key.c_str(), "", out, sizeof out, "p.ini");
    FUZZ_CHECK(n == static_cast<int16_t>(in.text.size()) && in.text == out);
  }
  return 0;
}
