// SPDX-License-Identifier: MIT
// profiles: the library's calls for shell scripts. What `get` prints is what
// GetPrivateProfileString returns, what `set` writes is what
// WritePrivateProfileString writes; the listings walk the library's reader.
//
// Exit status: 0 done (or found), 1 not found, 2 usage or an argument that
// would change other lines than the one asked for, 3 the profile could not
// be read or written. Only 2 and 3 print to standard error.
//
// No standard containers, strings or exceptions here: fixed buffers bounded
// by the format's 255-byte piece and the system's path limits.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/check.h"
#include "cli/text.h"
#include "format/format.h"
#include "os/search.h"
#include "os/lock.h"
#include "profiles/internal.h"
#include "profiles/listing.h"

#ifndef PROFILES_VERSION
#define PROFILES_VERSION "unknown"
#endif

namespace {

using profiles::cli::PutJsonString;
using profiles::cli::PutQuoted;
using profiles::text::TextReader;

constexpr int kFound = 0, kNotFound = 1, kUsage = 2, kFailed = 3;

const char kUsageText[] =
    "Usage: profiles COMMAND [OPTIONS] OPERANDS\n"
    "Reads and changes profile files ([section] headers, key=value lines, CR LF)\n"
    "with the profiles library's own rules. FILE is looked for as given, then along PATH;\n"
    "for the commands that only read, - is standard input (updates refuse it).\n"
    "\n"
    "  get [-z] [--default=TEXT] FILE SECTION KEY   print the value (NUL after it with -z)\n"
    "  get-int [--default=N] FILE SECTION KEY       print the value as a number 0..65535\n"
    "  keys [-z] FILE SECTION                       the key names a lookup there can find\n"
    "  list [-z] FILE SECTION                       those keys as KEY=VALUE lines\n"
    "  sections [-z] FILE                           the section names a lookup can find\n"
    "  dump [-z | --json] FILE                      every section with its list lines; read\n"
    "                                               back, it answers every lookup as FILE does\n"
    "  exists FILE SECTION [KEY]                    status 0 when there (an empty value counts)\n"
    "  which FILE                                   the path the calls use (status 1: none;\n"
    "                                               then the path an update would create)\n"
    "  check FILE                                   report lines lookups read otherwise than\n"
    "                                               a person does, as FILE:LINE: what\n"
    "  set [--stdin] [--existing] [--mode=OCTAL] [--wait=SECONDS] FILE SECTION KEY [VALUE]\n"
    "                                               set the key (the value from standard\n"
    "                                               input, less one trailing line end; only a\n"
    "                                               key a lookup finds with --existing, judged\n"
    "                                               under the update's lock; a new profile's\n"
    "                                               permission bits, 0 to 777, with --mode)\n"
    "  delete [--existing] [--wait=SECONDS] FILE SECTION [KEY]\n"
    "                                               delete the section, or the key (status 1\n"
    "                                               with --existing when there was none)\n"
    "  edit [--mode=OCTAL] [--wait=SECONDS] FILE OP...\n"
    "                                               OP: --set SECTION KEY VALUE, --delete SECTION,\n"
    "                                               --delete-key SECTION KEY; all in order, under\n"
    "                                               one lock and one replacement, or none\n"
    "  --wait=SECONDS                               how long an update waits for another\n"
    "                                               process's lock (default 30; 0: not at all)\n"
    "  --help, -h, --version\n"
    "\n"
    "Options come before operands; -- ends them, and an operand spelled like one of\n"
    "the command's options before it is refused. --default, --mode and --wait also\n"
    "take their value as the next word. Names compare without regard to\n"
    "ASCII case; nothing is trimmed; the first section and the first key line of a\n"
    "name win. Exit status: 0 done or found, 1 not found, 2 usage or a refused\n"
    "argument, 3 the profile could not be read or written.\n";

// Prints a usage error, `quoted` (if any) quoted between `what` and `rest`,
// and gives its status.
int Usage(const char* what, const char* quoted = nullptr, const char* rest = "") {
  std::fputs("profiles: ", stderr);
  std::fputs(what, stderr);
  if (quoted != nullptr) PutQuoted(stderr, quoted, true);
  std::fputs(rest, stderr);
  std::fputs("\nTry 'profiles --help' for more information.\n", stderr);
  return kUsage;
}

// Why a call failed, in the words of the library's errno.
const char* Reason(int err) {
  switch (err) {
    case EINVAL: return "not a regular file";  // a FIFO, device or socket
    case EILSEQ: return "not a text profile";
    case EWOULDBLOCK: return "locked by another process";
    default: return std::strerror(err);
  }
}

// Prints why the file `shown` could not be used and gives the status for
// it.
int Failed(const char* shown, int err) {
  std::fputs("profiles: ", stderr);
  PutQuoted(stderr, shown, false);
  std::fprintf(stderr, ": %s\n", Reason(err));
  return kFailed;
}

// The same for what is no file name ("standard input", "current
// directory"), which goes as the words it is.
int FailedWord(const char* word, int err) {
  std::fprintf(stderr, "profiles: %s: %s\n", word, Reason(err));
  return kFailed;
}

// The file a call on `file` uses: its path when the search finds it (along
// PATH, say), else the name as given. `buf` holds PATH_MAX bytes.
const char* UsedName(const char* file, char* buf) {
  profiles::os::PosixFs fs;
  const profiles::os::SearchResult found = profiles::os::SearchPath(fs, file, true);
  if (found.fd >= 0) close(found.fd);
  if (!found.found || found.path[0] == '\0') return file;
  std::memcpy(buf, found.path, std::strlen(found.path) + 1);
  return buf;
}

// The failure of a call on the named profile `file`.
int FailedOn(const char* file, int err) {
  char buf[PATH_MAX];
  return Failed(UsedName(file, buf), err);
}

enum Option : unsigned {
  kZ = 1,
  kDefault = 2,
  kStdin = 4,
  kExisting = 8,
  kJson = 16,
  kMode = 32,
  kWait = 64,
};

constexpr int kMaxOperands = 4;

// The command line of one command: its options, then its operands.
struct Args {
  bool nul = false;
  bool stdin_value = false;
  bool existing = false;
  bool json = false;
  bool help = false;
  const char* default_value = nullptr;
  const char* mode = nullptr;
  const char* wait = nullptr;
  const char* operands[kMaxOperands] = {};
  int n = 0;  // kMaxOperands + 1: too many
  char** rest = nullptr;  // every operand, for edit's list
  int rest_n = 0;
};

// Whether `a` is spelled like one of the options in `allowed`.
bool IsOption(const char* a, unsigned allowed) {
  if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return true;
  return ((allowed & kZ) && std::strcmp(a, "-z") == 0) ||
         ((allowed & kStdin) && std::strcmp(a, "--stdin") == 0) ||
         ((allowed & kExisting) && std::strcmp(a, "--existing") == 0) ||
         ((allowed & kJson) && std::strcmp(a, "--json") == 0) ||
         ((allowed & kDefault) && (std::strcmp(a, "--default") == 0 || std::strncmp(a, "--default=", 10) == 0)) ||
         ((allowed & kMode) && (std::strcmp(a, "--mode") == 0 || std::strncmp(a, "--mode=", 7) == 0)) ||
         ((allowed & kWait) && (std::strcmp(a, "--wait") == 0 || std::strncmp(a, "--wait=", 7) == 0));
}

// Splits options from operands for the command `name`, whose options are
// `allowed`. kFound, or the status of the usage error printed.
int Parse(const char* name, int argc, char** argv, unsigned allowed, Args* args) {
  int i = 0;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--") == 0) {
      ++i;
      break;
    }
    if (a[0] != '-' || a[1] == '\0') break;  // the first operand ("-" is one)
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      args->help = true;
    } else if ((allowed & kZ) && std::strcmp(a, "-z") == 0) {
      args->nul = true;
    } else if ((allowed & kStdin) && std::strcmp(a, "--stdin") == 0) {
      args->stdin_value = true;
    } else if ((allowed & kExisting) && std::strcmp(a, "--existing") == 0) {
      args->existing = true;
    } else if ((allowed & kJson) && std::strcmp(a, "--json") == 0) {
      args->json = true;
    } else if ((allowed & kDefault) && std::strncmp(a, "--default=", 10) == 0) {
      args->default_value = a + 10;
    } else if ((allowed & kMode) && std::strncmp(a, "--mode=", 7) == 0) {
      args->mode = a + 7;
    } else if ((allowed & kWait) && std::strncmp(a, "--wait=", 7) == 0) {
      args->wait = a + 7;
    } else if (std::strcmp(a, "--default") == 0 || std::strcmp(a, "--mode") == 0 ||
               std::strcmp(a, "--wait") == 0) {
      // The value as the next word.
      const unsigned which = a[2] == 'd' ? kDefault : a[2] == 'm' ? kMode : kWait;
      if ((allowed & which) == 0) {
        char what[32];
        std::snprintf(what, sizeof what, "%s: unknown option ", name);
        return Usage(what, a);
      }
      if (i + 1 == argc) {
        std::fprintf(stderr, "profiles: %s: %s needs a value\n", name, a);
        std::fputs("Try 'profiles --help' for more information.\n", stderr);
        return kUsage;
      }
      (which == kDefault ? args->default_value : which == kMode ? args->mode : args->wait) = argv[++i];
    } else {
      char what[32];
      std::snprintf(what, sizeof what, "%s: unknown option ", name);
      return Usage(what, a);
    }
  }
  const bool ended = i > 0 && std::strcmp(argv[i - 1], "--") == 0;
  args->rest = argv + i;
  args->rest_n = argc - i;
  for (; i < argc; ++i) {
    // After the first operand an option is no longer taken as one: refuse
    // the word rather than store `--stdin` as a value.
    if (!ended && IsOption(argv[i], allowed)) {
      char what[32];
      std::snprintf(what, sizeof what, "%s: ", name);
      return Usage(what, argv[i],
                   " stands after an operand: options come first (after -- it is an operand)");
    }
    if (args->n < kMaxOperands) args->operands[args->n] = argv[i];
    if (args->n <= kMaxOperands) ++args->n;
  }
  return kFound;
}

// Why `profiles` refuses these names for an update, or null: what the
// library refuses, and what would make the written lines read as other
// lines (the format's own rule). A message with a number is made in `buf`
// (kMessage bytes).
constexpr size_t kMessage = profiles::format::kFaultMessage;
const char* Refused(const char* section, const char* key, const char* value, char* buf) {
  return profiles::format::WrittenLineFault(section, key, value, buf, kMessage);
}

// A name no search can find: refused by every command.
int Unsearchable(const char* file) {
  std::fputs("profiles: ", stderr);
  PutQuoted(stderr, file, false);
  std::fputs(": no file name the search can find (it is empty, ends in '/', or holds '*' or '?')\n"
             "Try 'profiles --help' for more information.\n", stderr);
  return kUsage;
}

// Writes `n` bytes of `text` and the terminator.
void Emit(const char* text, size_t n, bool nul) {
  std::fwrite(text, 1, n, stdout);
  std::fputc(nul ? '\0' : '\n', stdout);
}

// The profile a reading command reads: FILE, or with "-" a copy of what
// standard input holds from where it stands, read through descriptor 0
// itself (a file is never reopened by a name, which might not be ours to
// open, nor read from its start).
class Source {
 public:
  ~Source() {
    if (copy_ >= 0) close(copy_);
  }
  // kFound, or the status of the failure printed.
  int Open(const char* file) {
    if (std::strcmp(file, "-") != 0) {
      use_ = shown_ = file;
      return profiles::os::Searchable(file) ? kFound : Unsearchable(file);
    }
    shown_ = "standard input";
    is_stdin_ = true;
    copy_ = memfd_create("profile", MFD_CLOEXEC);
    if (copy_ < 0) return FailedWord(shown_, errno);
    char buf[65536];
    for (;;) {
      const ssize_t r = read(0, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return FailedWord(shown_, errno);
      if (r == 0) break;
      if (!profiles::os::WriteAll(fs_, copy_, buf, static_cast<size_t>(r)))
        return FailedWord(shown_, errno);
    }
    std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", copy_);
    use_ = path_;
    return kFound;
  }
  const char* use() const { return use_; }  // the name the calls open
  const char* shown() const { return shown_; }  // the name messages give
  bool is_stdin() const { return is_stdin_; }

 private:
  profiles::os::PosixFs fs_;
  int copy_ = -1;
  bool is_stdin_ = false;
  char path_[32];
  const char* use_ = nullptr;
  const char* shown_ = nullptr;
};

// The failure of a call on the profile `src`.
int SourceFailed(const Source& src, int err) {
  return src.is_stdin() ? FailedWord(src.shown(), err) : FailedOn(src.use(), err);
}

// The profile opened as a lookup opens it.
class Opened {
 public:
  ~Opened() {
    if (fd_ >= 0) close(fd_);
  }
  // kFound, kNotFound (no profile), or the status of the failure printed.
  int Open(const Source& src) {
    profiles::os::SearchResult found = profiles::os::SearchPath(fs_, src.use(), false);
    if (found.fd >= 0) {
      fd_ = found.fd;
      // As a lookup does: an in-place update holds its write lock while it
      // overwrites, and a walk reads the whole new profile once it is done.
      if (!profiles::os::ReadLock(fs_, fd_)) return SourceFailed(src, errno);
      return kFound;
    }
    if (!found.found) return kNotFound;
    return SourceFailed(src, found.open_errno);
  }
  profiles::os::Fs& fs() { return fs_; }
  int fd() const { return fd_; }

 private:
  profiles::os::PosixFs fs_;
  int fd_ = -1;
};

// The failure of a walk: the reader's error, or out of memory.
int WalkFailed(const Source& src, const TextReader& in, int err) {
  return SourceFailed(src, in.error() ? in.error_code() : err);
}

int Get(const Args& a) {
  if (a.n != 3) return Usage("get: expects FILE SECTION KEY");
  Source src;
  if (const int s = src.Open(a.operands[0])) return s;
  // Room for any value a lookup can return: at most one piece.
  char value[profiles::format::kLineMax];
  errno = 0;
  const int16_t n =
      GetPrivateProfileString(a.operands[1], a.operands[2], nullptr, value, sizeof value, src.use());
  if (errno != 0) return SourceFailed(src, errno);
  // An empty value reads as none, as for the C call; the default is printed
  // whole, never cut.
  if (n == 0 && a.default_value == nullptr) return kNotFound;
  if (n != 0) {
    Emit(value, static_cast<size_t>(n), a.nul);
  } else {
    Emit(a.default_value, std::strlen(a.default_value), a.nul);
  }
  return kFound;
}

int GetInt(const Args& a) {
  if (a.n != 3) return Usage("get-int: expects FILE SECTION KEY");
  int16_t def = 0;
  if (a.default_value != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(a.default_value, &end, 10);
    // Digits, after at most a minus: no blanks or plus that strtol would pass.
    const char* digits = a.default_value + (a.default_value[0] == '-' ? 1 : 0);
    if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || v < -32768 || v > 65535)
      return Usage("get-int: --default needs a whole number from -32768 to 65535");
    def = static_cast<int16_t>(v > 32767 ? v - 65536 : v);  // the same 16 bits
  }
  Source src;
  if (const int s = src.Open(a.operands[0])) return s;
  // One lookup, as GetPrivateProfileInt makes it, converted as it converts:
  // only here can "nothing found" be told from a value equal to the default.
  char txt[profiles::format::kIntBytes];
  errno = 0;
  const int16_t n =
      GetPrivateProfileString(a.operands[1], a.operands[2], nullptr, txt, sizeof txt, src.use());
  if (errno != 0) return SourceFailed(src, errno);
  if (n == 0 && a.default_value == nullptr) return kNotFound;
  const WORD v = n != 0 ? profiles::format::ConvertInt(txt) : static_cast<WORD>(def);
  if (std::printf("%u\n", static_cast<unsigned>(v)) < 0) return FailedWord("standard output", errno);
  return kFound;
}

// What the walks print.
struct Printing {
  Printing(bool nul_, bool json_, bool names_only_) : nul(nul_), json(json_), names_only(names_only_) {}
  bool nul;
  bool json;
  bool names_only;
  int sections = 0;  // sections printed so far
  int keys = 0;  // keys of this section printed so far
  // JSON: names already given, as JSON strings. A name that is not UTF-8
  // goes as the code points of its bytes, and may then read as an earlier
  // name that is: the first keeps the place, the later one is left out.
  profiles::NameSet json_sections, json_keys;
  bool skipping = false;  // in a section left out so
  int failed = 0;  // ENOMEM when a name could not be kept
};

// Whether `name` is the first of its JSON form in `seen`; false also out
// of memory (`p.failed`).
bool FirstInJson(Printing& p, profiles::NameSet* seen, const char* name, size_t n) {
  char form[6 * profiles::format::kLineMax + 3];  // "\u00XX" for every byte, and quotes
  std::FILE* f = fmemopen(form, sizeof form, "w");
  if (f == nullptr) {
    p.failed = ENOMEM;
    return false;
  }
  PutJsonString(f, name, n);
  const long len = std::ftell(f);
  std::fclose(f);
  const int added = seen->Add(form, static_cast<size_t>(len), 0);
  if (added < 0) p.failed = ENOMEM;
  return added == 1;
}

bool PrintSection(void* ctx, const char* name, size_t n) {
  Printing& p = *static_cast<Printing*>(ctx);
  if (p.json) {
    p.skipping = !FirstInJson(p, &p.json_sections, name, n);
    if (p.failed != 0) return false;
    if (p.skipping) return true;
    p.json_keys.Clear();
    std::fputs(p.sections == 0 ? "{\n  " : "},\n  ", stdout);
    PutJsonString(stdout, name, n);
    std::fputs(": {", stdout);
  } else if (p.names_only) {
    Emit(name, n, p.nul);
  } else {
    std::fputc(profiles::format::kSectionOpen, stdout);
    std::fwrite(name, 1, n, stdout);
    Emit(&profiles::format::kSectionClose, 1, p.nul);
  }
  ++p.sections;
  p.keys = 0;
  return !std::ferror(stdout);
}

bool PrintKey(void* ctx, const char* name, size_t n, const char* value, size_t value_n) {
  Printing& p = *static_cast<Printing*>(ctx);
  if (p.json) {
    if (p.skipping) return true;
    if (!FirstInJson(p, &p.json_keys, name, n)) return p.failed == 0;
    std::fputs(p.keys == 0 ? "\n    " : ",\n    ", stdout);
    PutJsonString(stdout, name, n);
    std::fputs(": ", stdout);
    PutJsonString(stdout, value, value_n);
  } else if (p.names_only) {
    Emit(name, n, p.nul);
  } else {
    std::fwrite(name, 1, n, stdout);
    std::fputc(profiles::format::kKeyEnd, stdout);
    Emit(value, value_n, p.nul);
  }
  ++p.keys;
  return !std::ferror(stdout);
}

// keys, list: the keys a lookup in the section can find.
int ListKeys(const Args& a, bool names_only) {
  if (a.n != 2) return Usage(names_only ? "keys: expects FILE SECTION" : "list: expects FILE SECTION");
  Source src;
  if (const int s = src.Open(a.operands[0])) return s;
  Opened file;
  if (const int s = file.Open(src)) return s;
  TextReader in(file.fs(), file.fd(), TextReader::kUnchecked);
  Printing p(a.nul, false, names_only);
  const int found = profiles::WalkKeys(in, a.operands[1], PrintKey, &p);
  if (found < 0 || in.error()) return WalkFailed(src, in, errno);
  return found == 1 ? kFound : kNotFound;
}

// sections, dump: every section a lookup can find, and for dump its keys.
int ListSections(const Args& a, bool dump) {
  if (a.n != 1) return Usage(dump ? "dump: expects FILE" : "sections: expects FILE");
  if (a.json && a.nul) return Usage("dump: -z and --json exclude each other");
  Source src;
  if (const int s = src.Open(a.operands[0])) return s;
  Opened file;
  if (const int s = file.Open(src)) return s;
  TextReader in(file.fs(), file.fd(), TextReader::kUnchecked);
  Printing p(a.nul, a.json, !dump);
  int err = profiles::WalkSections(in, PrintSection, dump ? PrintKey : nullptr, &p);
  if (err == 0) err = p.failed;
  if (err != 0 || in.error()) return WalkFailed(src, in, err);
  if (a.json) std::fputs(p.sections == 0 ? "{}\n" : (p.keys == 0 ? "}\n}\n" : "\n  }\n}\n"), stdout);
  return kFound;
}

int Exists(const Args& a) {
  if (a.n != 2 && a.n != 3) return Usage("exists: expects FILE SECTION [KEY]");
  Source src;
  if (const int s = src.Open(a.operands[0])) return s;
  Opened file;
  if (const int s = file.Open(src)) return s;
  TextReader in(file.fs(), file.fd(), TextReader::kUnchecked);
  const int there = profiles::HasEntry(in, a.operands[1], a.n == 3 ? a.operands[2] : nullptr);
  if (in.error()) return WalkFailed(src, in, 0);
  return there ? kFound : kNotFound;
}

int Which(const Args& a) {
  if (a.n != 1) return Usage("which: expects FILE");
  const char* file = a.operands[0];
  if (!profiles::os::Searchable(file)) return Unsearchable(file);
  profiles::os::PosixFs fs;
  const profiles::os::SearchResult found = profiles::os::SearchPath(fs, file, true);
  if (found.fd >= 0) close(found.fd);
  // Not found, or too long to be a path: the calls use the name as given.
  const char* path = found.found && found.path[0] != '\0' ? found.path : file;
  Emit(path, std::strlen(path), false);
  return found.found ? kFound : kNotFound;
}

int Check(const Args& a) {
  if (a.n != 1) return Usage("check: expects FILE");
  Source src;
  if (const int s = src.Open(a.operands[0])) return s;
  Opened file;
  if (const int s = file.Open(src)) return s == kNotFound ? SourceFailed(src, ENOENT) : s;
  // Only a regular file has lines to count (a FIFO would be consumed).
  struct stat st;
  if (fstat(file.fd(), &st) != 0) return SourceFailed(src, errno);
  if (!S_ISREG(st.st_mode)) return SourceFailed(src, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  int err = 0;
  const int findings = profiles::cli::CheckProfile(file.fs(), file.fd(), src.shown(), &err);
  if (findings < 0) return SourceFailed(src, err);
  return findings == 0 ? kFound : kNotFound;
}

// The value for --stdin: standard input less one trailing LF or CR LF. Up
// to kValueMax bytes are kept; `*longer` tells there were more.
constexpr size_t kValueMax = 1024;
bool ReadValue(char* value, size_t* n, bool* longer) {
  *n = 0;
  *longer = false;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(0, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    const size_t take = std::min(static_cast<size_t>(r), kValueMax - *n);
    std::memcpy(value + *n, buf, take);
    *n += take;
    if (take < static_cast<size_t>(r)) *longer = true;
  }
  if (!*longer && *n > 0 && value[*n - 1] == '\n') {
    --*n;
    if (*n > 0 && value[*n - 1] == '\r') --*n;
  }
  value[*n] = '\0';
  return true;
}

// Gives the status of a failed update on `file`, naming what failed.
int UpdateFailed(const char* file, int err) {
  // The in-place update keeps its recovery copy in the current directory.
  if (err == EXDEV) {
    std::fputs("profiles: current directory: cannot keep the recovery copy of an in-place update "
               "(its file system does not survive a reboot)\n", stderr);
    return kFailed;
  }
  // Every update prepares its content in the current directory: when the
  // profile itself may be written, a refusal comes from there.
  char buf[PATH_MAX];
  const char* used = UsedName(file, buf);
  if ((err == EACCES || err == EPERM || err == EROFS) && access(used, W_OK) == 0 &&
      access(".", W_OK | X_OK) != 0)
    return FailedWord("current directory", err);
  return Failed(used, err);
}

// The options every update takes: --wait, and where the command has it
// --mode. kFound, or the status of the usage error printed.
int UpdateOptions(const char* name, const Args& a, profiles::WriteOptions* options) {
  if (a.mode != nullptr) {
    // One to four octal digits, nothing else, and no set-id or sticky bit:
    // a profile is no program.
    const size_t n = std::strlen(a.mode);
    unsigned long m = 0;
    bool ok = n >= 1 && n <= 4;
    for (size_t i = 0; ok && i < n; ++i) {
      ok = a.mode[i] >= '0' && a.mode[i] <= '7';
      m = m * 8 + static_cast<unsigned long>(a.mode[i] - '0');
    }
    if (!ok || m > 0777) {
      char what[80];
      std::snprintf(what, sizeof what, "%s: --mode needs an octal number of permission bits, 0 to 777, not ",
                    name);
      return Usage(what, a.mode);
    }
    options->exact_mode = true;
    options->create_mode = static_cast<mode_t>(m);
  }
  if (a.wait != nullptr) {
    // Whole seconds, digits only, up to what the millisecond bound holds.
    const size_t n = std::strlen(a.wait);
    long long secs = 0;
    bool ok = n >= 1 && n <= 7;
    for (size_t i = 0; ok && i < n; ++i) {
      ok = a.wait[i] >= '0' && a.wait[i] <= '9';
      secs = secs * 10 + (a.wait[i] - '0');
    }
    if (!ok || secs > INT_MAX / 1000) {
      char what[80];
      std::snprintf(what, sizeof what, "%s: --wait needs whole seconds, 0 to %d, not ", name,
                    INT_MAX / 1000);
      return Usage(what, a.wait);
    }
    options->lock_wait_ms = static_cast<int>(secs * 1000);
  }
  return kFound;
}

// The profile an update changes: a name the search can find, and not "-"
// (standard input cannot be replaced; a file named "-" would be made).
int UpdatedFile(const char* name, const char* file) {
  if (!profiles::os::Searchable(file)) return Unsearchable(file);
  if (std::strcmp(file, "-") == 0) {
    char what[64];
    std::snprintf(what, sizeof what, "%s: - (standard input) cannot be updated; ", name);
    return Usage(what, nullptr, "name a file such as ./- instead");
  }
  return kFound;
}

// Runs the changes; the status for the result.
int RunUpdate(const char* file, const profiles::WriteOp* ops, size_t n,
              const profiles::WriteOptions& options, bool missing_is_not_found) {
  profiles::os::PosixFs fs;
  if (profiles::WriteStringsOn(fs, ops, n, file, options) == 1) return kFound;
  // A set always has its line to write: its ENOENT is a profile that could
  // not be created (no such directory, a dangling link), not a success.
  bool sets = false;
  for (size_t i = 0; i < n; ++i) sets = sets || (ops[i].key != nullptr && ops[i].value != nullptr);
  // Nothing to change (no such section, key or profile): nothing touched.
  if (errno == ENOENT && !(sets && !options.only_existing))
    return missing_is_not_found ? kNotFound : kFound;
  return UpdateFailed(file, errno);
}

int Set(const Args& a) {
  const int want = a.stdin_value ? 3 : 4;
  if (a.n != want)
    return Usage(a.stdin_value ? "set --stdin: expects FILE SECTION KEY"
                               : "set: expects FILE SECTION KEY VALUE");
  const char* file = a.operands[0];
  if (const int s = UpdatedFile("set", file)) return s;
  profiles::WriteOptions options;
  if (const int s = UpdateOptions("set", a, &options)) return s;
  char stdin_value[kValueMax + 1];
  const char* value = a.operands[3];
  if (a.stdin_value) {
    size_t n;
    bool longer;
    if (!ReadValue(stdin_value, &n, &longer)) return FailedWord("standard input", errno);
    if (std::memchr(stdin_value, '\0', n) != nullptr) return Usage("the value holds a NUL byte");
    if (longer) {
      char buf[kMessage];
      std::snprintf(buf, sizeof buf, "the value is over %zu bytes, over the %zu bytes of a line that lookups read",
                    kValueMax, profiles::format::kPiece);
      return Usage(buf);
    }
    value = stdin_value;
  }
  char buf[kMessage];
  if (const char* refused = Refused(a.operands[1], a.operands[2], value, buf)) return Usage(refused);
  // --existing is judged under the update's lock: no other update can add
  // or remove the key between the look and the write.
  options.only_existing = a.existing;
  const profiles::WriteOp op{a.operands[1], a.operands[2], value};
  return RunUpdate(file, &op, 1, options, a.existing);
}

int Delete(const Args& a) {
  if (a.n != 2 && a.n != 3) return Usage("delete: expects FILE SECTION [KEY]");
  const char* file = a.operands[0];
  if (const int s = UpdatedFile("delete", file)) return s;
  profiles::WriteOptions options;
  if (const int s = UpdateOptions("delete", a, &options)) return s;
  const char* key = a.n == 3 ? a.operands[2] : nullptr;
  char buf[kMessage];
  if (const char* refused = Refused(a.operands[1], key, key != nullptr ? "" : nullptr, buf))
    return Usage(refused);
  const profiles::WriteOp op{a.operands[1], key, nullptr};
  return RunUpdate(file, &op, 1, options, a.existing);
}

// edit's operations, and how many words each takes after it.
struct EditOp {
  const char* word;
  int words;
  const char* expects;
};
const EditOp kEditOps[] = {
    {"--set", 3, "SECTION KEY VALUE"},
    {"--delete", 1, "SECTION"},
    {"--delete-key", 2, "SECTION KEY"},
};

const EditOp* FindEditOp(const char* word) {
  for (const EditOp& op : kEditOps)
    if (std::strcmp(word, op.word) == 0) return &op;
  return nullptr;
}

// Owns the list of changes.
struct OpList {
  ~OpList() { std::free(ops); }
  profiles::WriteOp* ops = nullptr;
  size_t n = 0;
};

int Edit(const Args& a) {
  if (a.rest_n < 2) return Usage("edit: expects FILE OP...");
  const char* file = a.rest[0];
  if (const int s = UpdatedFile("edit", file)) return s;
  profiles::WriteOptions options;
  if (const int s = UpdateOptions("edit", a, &options)) return s;
  OpList list;
  list.ops = static_cast<profiles::WriteOp*>(
      std::malloc(static_cast<size_t>(a.rest_n) * sizeof(profiles::WriteOp)));
  if (list.ops == nullptr) return FailedWord("edit", ENOMEM);
  for (int i = 1; i < a.rest_n;) {
    const EditOp* op = FindEditOp(a.rest[i]);
    if (op == nullptr) return Usage("edit: unknown operation ", a.rest[i], " (--set, --delete, --delete-key)");
    char what[96];
    std::snprintf(what, sizeof what, "edit: %s expects %s", op->word, op->expects);
    if (i + op->words >= a.rest_n) return Usage(what);
    // A word spelled like an operation or option where a name or value
    // stands means one was left out: refuse rather than shift the rest.
    for (int w = 1; w <= op->words; ++w) {
      const char* word = a.rest[i + w];
      if (FindEditOp(word) != nullptr || IsOption(word, kMode | kWait)) {
        std::snprintf(what, sizeof what, "edit: %s expects %s, not ", op->word, op->expects);
        return Usage(what, word, " (a value spelled so can be given with set)");
      }
    }
    const char* section = a.rest[i + 1];
    const char* key = op->words >= 2 ? a.rest[i + 2] : nullptr;
    const char* value = op->words == 3 ? a.rest[i + 3] : nullptr;
    char buf[kMessage];
    const char* refused =
        Refused(section, key, value != nullptr ? value : (key != nullptr ? "" : nullptr), buf);
    if (refused != nullptr) {
      char message[kMessage + 32];
      std::snprintf(message, sizeof message, "edit: %s: %s", op->word, refused);
      return Usage(message);
    }
    list.ops[list.n++] = profiles::WriteOp{section, key, value};
    i += op->words + 1;
  }
  return RunUpdate(file, list.ops, list.n, options, false);
}

int Keys(const Args& a) { return ListKeys(a, true); }
int List(const Args& a) { return ListKeys(a, false); }
int Sections(const Args& a) { return ListSections(a, false); }
int Dump(const Args& a) { return ListSections(a, true); }

struct Command {
  const char* name;
  unsigned options;
  int (*run)(const Args&);
};

const Command kCommands[] = {
    {"get", kZ | kDefault, Get},
    {"get-int", kDefault, GetInt},
    {"keys", kZ, Keys},
    {"list", kZ, List},
    {"sections", kZ, Sections},
    {"dump", kZ | kJson, Dump},
    {"exists", 0, Exists},
    {"which", 0, Which},
    {"check", 0, Check},
    {"set", kStdin | kExisting | kMode | kWait, Set},
    {"delete", kExisting | kWait, Delete},
    {"edit", kMode | kWait, Edit},
};

int Main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
    std::fputs(kUsageText, stdout);
    return kFound;
  }
  if (std::strcmp(first, "--version") == 0) {
    std::puts("profiles " PROFILES_VERSION);
    return kFound;
  }
  for (const Command& c : kCommands) {
    if (std::strcmp(first, c.name) != 0) continue;
    Args args;
    if (const int s = Parse(c.name, argc - 2, argv + 2, c.options, &args)) return s;
    if (args.help) {
      std::fputs(kUsageText, stdout);
      return kFound;
    }
    return c.run(args);
  }
  return Usage("unknown command ", first);
}

}  // namespace

int main(int argc, char** argv) {
  // A file size limit (ulimit -f) then fails the write with EFBIG, which
  // the update reports, instead of killing the process half-way.
  signal(SIGXFSZ, SIG_IGN);
  // A buffer of our own: stdio would otherwise ask what stdout is and
  // allocate one, which costs a one-line lookup several system calls.
  static char out_buffer[8192];
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  int status = Main(argc, argv);
  // Output that never arrived is a failure, not a result.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status != kUsage)
    status = FailedWord("standard output", errno);
  return status;
}
