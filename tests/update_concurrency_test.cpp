// SPDX-License-Identifier: MIT
// Several processes updating one profile at once: no update is lost, and a
// reader never sees a partial profile.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "call_log.h"
#include "os/update.h"
#include "profiles/internal.h"
#include "profiles/profiles.h"
#include "testing/fault_fs.h"
#include "test_util.h"

namespace {

TEST(ConcurrentUpdates, NoneIsLostAndReadersSeeWholeProfiles) {
  testutil::ScratchDir dir;
  std::string start = "[base]\r\ncommon=1\r\n";
  // Some bulk, so that an update takes long enough to overlap with others.
  for (int i = 0; i < 3000; ++i) start += "[pad" + std::to_string(i) + "]\r\nv=1\r\n";
  testutil::WriteFile("p.ini", start);

  const int kWriters = 6, kRounds = 30;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string key = "k" + std::to_string(w);
      const std::string section = "own" + std::to_string(w);
      int failures = 0;
      for (int r = 0; r < kRounds; ++r) {
        const std::string value = std::to_string(r);
        failures += WritePrivateProfileString("base", key.c_str(), value.c_str(), "p.ini") != 1;
        failures += WritePrivateProfileString(section.c_str(), "r", value.c_str(), "p.ini") != 1;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Every version of the profile holds base/common=1.
    char out[8];
    for (int i = 0; i < 400; ++i) {
      if (GetPrivateProfileString("base", "common", "", out, sizeof out, "p.ini") != 1) _exit(1);
    }
    _exit(0);
  }

  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's update failed";
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a broken profile";

  const std::string last = std::to_string(kRounds - 1);
  char out[16];
  for (int w = 0; w < kWriters; ++w) {
    const std::string key = "k" + std::to_string(w);
    const std::string section = "own" + std::to_string(w);
    EXPECT_EQ(GetPrivateProfileString("base", key.c_str(), "", out, sizeof out, "p.ini"), 2) << key;
    EXPECT_EQ(out, last) << key;
    EXPECT_EQ(GetPrivateProfileString(section.c_str(), "r", "", out, sizeof out, "p.ini"), 2);
    EXPECT_EQ(out, last) << section;
  }
  EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{});
}

// An update stopped half-way through writing its content: after its second
// write (a profile of several blocks), in place or on the rename path.
// Lookups meanwhile must wait for the in-place copy, and never for the
// rename path.
// An in-place writer that takes its lock just as a lookup reads: right
// before the lookup's read, it locks the profile (an open file description
// write lock, as an in-place update takes it) and overwrites half of it;
// right before the lookup's next call it finishes and lets go. A lookup
// that only checked for the lock, before or after its read, would return
// the torn half; one that holds a shared lock while it reads keeps the
// writer out and reads the old profile whole.
TEST(ConcurrentUpdates, AWriterStartingAsALookupReadsTearsNothing) {
  testutil::ScratchDir dir;
  const std::string old_text = "[A]\r\nx=old value\r\n";
  const std::string new_text = "[A]\r\nx=NEW VALUE\r\n";
  ASSERT_EQ(old_text.size(), new_text.size());
  testutil::WriteFile("p.ini", old_text);
  const int writer = open("p.ini", O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  bool writing = false, refused = false;
  profiles::testing::FaultFs fs;
  fs.FailAt(0, 0);
  fs.set_before_call([&](long, const char* name) {
    const std::string call = name;
    struct flock lock {};
    lock.l_whence = SEEK_SET;
    if (call == "pread" && !writing && !refused) {
      lock.l_type = F_WRLCK;
      if (fcntl(writer, F_OFD_SETLK, &lock) != 0) {
        refused = true;  // the lookup holds its shared lock
        return;
      }
      writing = true;
      const size_t half = new_text.size() / 2 + 3;
      ASSERT_EQ(pwrite(writer, new_text.data(), half, 0), static_cast<ssize_t>(half));
    } else if (writing) {
      ASSERT_EQ(pwrite(writer, new_text.data(), new_text.size(), 0),
                static_cast<ssize_t>(new_text.size()));
      lock.l_type = F_UNLCK;
      ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &lock), 0);
      writing = false;
    }
  });
  char out[32];
  const int16_t n = profiles::GetString(fs, "A", "x", "", out, sizeof out, "p.ini");
  fs.set_before_call(nullptr);
  close(writer);
  const std::string got(out, static_cast<size_t>(n));
  EXPECT_TRUE(got == "old value" || got == "NEW VALUE") << "read '" << got << "'";
  EXPECT_TRUE(refused) << "the writer got its lock while the lookup read";
}

TEST(ConcurrentUpdates, LookupsWaitForAnInPlaceCopyAndNeverForARename) {
  testutil::ScratchDir dir;
  std::string old_text = "[A]\r\nx=old\r\n";
  for (int i = 0; i < 20000; ++i) old_text += "k" + std::to_string(i) + "=v\r\n";
  for (const bool in_place : {true, false}) {
    const char* label = in_place ? "in place" : "rename";
    testutil::WriteFile("p.ini", old_text);
    profiles::testing::FaultFs probe;
    probe.FailAt(0, 0);
    ASSERT_EQ(profiles::WriteString(probe, "A", "x", "new", "p.ini"), 1);
    const long link = testutil::NthCall(probe.log(), "linkat");
    ASSERT_GT(link, 0);
    testutil::WriteFile("p.ini", old_text);

    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      profiles::testing::FaultFs fs;
      // The directory refuses the new name, as an unwritable one does.
      fs.FailAt(in_place ? link : 0, EACCES);
      int writes = 0;
      fs.set_before_call([&](long n, const char* name) {
        // In place, the profile's writes are those after the refused link.
        // Unchanged bytes may go by a copy inside the kernel.
        const std::string call = name;
        if ((call != "write" && call != "writev" && call != "copy_file_range") ||
            (in_place && n < link) || ++writes != 2)
          return;
        char c = 's';
        if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1) _exit(9);
      });
      _exit(profiles::WriteString(fs, "A", "x", "new", "p.ini") == 1 ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(up[0], &c, 1), 1) << label;

    // A lookup in another process; its answer comes through a pipe.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      char out[16];
      GetPrivateProfileString("A", "x", "", out, sizeof out, "p.ini");
      const ssize_t n = write(answer[1], out, strlen(out));
      _exit(n > 0 ? 0 : 1);
    }
    close(answer[1]);
    struct pollfd wait_for = {answer[0], POLLIN, 0};
    const int ready = poll(&wait_for, 1, 300);
    // A reader that takes the shared lock at once, or is refused it.
    const int fd = open("p.ini", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    profiles::os::PosixFs real;
    errno = 0;
    const bool locked = profiles::os::ReadLock(real, fd, 0);
    const int lock_errno = errno;
    close(fd);
    if (in_place) {
      EXPECT_EQ(ready, 0) << label << ": a lookup read the profile while it was overwritten";
      EXPECT_FALSE(locked) << label;
      EXPECT_EQ(lock_errno, EWOULDBLOCK) << label;
    } else {
      EXPECT_EQ(ready, 1) << label << ": a lookup waited for the rename path";
      EXPECT_TRUE(locked) << label;
    }
    ASSERT_EQ(write(down[1], "g", 1), 1);
    char got[16] = {};
    ASSERT_GT(read(answer[0], got, sizeof got - 1), 0) << label;
    // The in-place reader waited, and read the whole new profile.
    EXPECT_STREQ(got, in_place ? "new" : "old") << label;
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label << ": update gave 0";
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    for (int p : {up[0], up[1], down[0], down[1], answer[0]}) close(p);
    EXPECT_EQ(dir.Strays({"p.ini"}), testutil::Names{}) << label;
  }
}

}  // namespace
