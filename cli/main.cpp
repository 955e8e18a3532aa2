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

#include "cli/kind.h"
#include "cli/name_set.h"
#include "cli/text.h"
#include "cli/warnings.h"
#include "format/format.h"  // the format's constants only
#include "profiles/profiles.h"

#ifndef PROFILES_VERSION
#define PROFILES_VERSION "unknown"
#endif

namespace {

using profiles::cli::PutJsonString;
using profiles::cli::PutQuoted;

// How long a call waits for another's lock unless told: the library's
// default.
constexpr int kDefaultWaitMs = 30000;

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
    "  list [-z | --format=sh] FILE SECTION         those keys as KEY=VALUE lines; with\n"
    "                                               --format=sh as KEY='VALUE' lines to eval\n"
    "                                               (keys that are no shell names, or name\n"
    "                                               what the shell and the system use, PATH,\n"
    "                                               IFS, LD_*..., left out, named on standard\n"
    "                                               error)\n"
    "  sections [-z] FILE                           the section names a lookup can find\n"
    "  dump [-z | --json] FILE                      every section with its list lines; read\n"
    "                                               back, it answers every lookup as FILE does\n"
    "                                               (--json leaves out only a name whose JSON\n"
    "                                               string is an earlier name's)\n"
    "  exists FILE SECTION [KEY]                    status 0 when there (an empty value counts)\n"
    "  which FILE                                   the path the calls use (status 1: none;\n"
    "                                               then the path an update would create)\n"
    "  check FILE                                   report lines lookups read otherwise than\n"
    "                                               a person does, as FILE:LINE: what (FILE\n"
    "                                               as given; UTF-16 text named as such)\n"
    "  set [--stdin] [--existing] [--mode=OCTAL] FILE SECTION KEY [VALUE]\n"
    "                                               set the key (the value from standard\n"
    "                                               input, less one trailing line end; only a\n"
    "                                               key a lookup finds with --existing, judged\n"
    "                                               under the update's lock; a new profile's\n"
    "                                               permission bits, 0 to 777, with --mode)\n"
    "  delete [--existing] [--all] FILE SECTION [KEY]\n"
    "                                               delete the section (with --all every\n"
    "                                               section of the name), or the key (status 1\n"
    "                                               with --existing when there was none)\n"
    "  edit [--mode=OCTAL] FILE OP...               OP: --set SECTION KEY VALUE, --delete "
    "SECTION,\n"
    "                                               --delete-key SECTION KEY; all in order, under\n"
    "                                               one lock and one replacement, or none\n"
    "  edit --merge [--mode=OCTAL] FILE < FRAGMENT  set every key line of the profile FRAGMENT,\n"
    "                                               in order, the same way; one refused line\n"
    "                                               refuses it all\n"
    "  --wait=SECONDS                               every command: how long to wait for another\n"
    "                                               process's lock (default 30; 0: not at all)\n"
    "  --no-search                                  every command: FILE exactly as given, never\n"
    "                                               along PATH (a missing one is created there)\n"
    "  --verbose                                    set, delete, edit: print changed or unchanged\n"
    "  --dry-run                                    set, delete, edit: print the profile as it "
    "would\n"
    "                                               be and touch nothing (--verbose then on\n"
    "                                               standard error)\n"
    "  --help, -h, --version\n"
    "\n"
    "Options come before operands; -- ends them, and an operand spelled like one of\n"
    "the command's options before it is refused. --default, --mode, --wait and\n"
    "--format also take their value as the next word. Names compare without regard to\n"
    "ASCII case; nothing is trimmed; the first section and the first key line of a\n"
    "name win. set and edit warn (and still set) of a key that differs from the one\n"
    "set only by blanks, and of --mode for a profile that exists. A refused file is\n"
    "named for what it is (an executable script, UTF-16 text, a kernel's file).\n"
    "Exit status: 0 done or found; 1 not found (a missing profile, section or key\n"
    "alike; which FILE tells a missing profile); 2 usage or a refused argument;\n"
    "3 the profile could not be read or written.\n";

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
    case EINVAL:
      return "not a regular file";  // a FIFO, device or socket
    case EILSEQ:
      return "not a text profile";
    case EWOULDBLOCK:
      return "locked by another process";
    default:
      return std::strerror(err);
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

// The same with the reason in words.
int FailedBecause(const char* shown, const char* why) {
  std::fputs("profiles: ", stderr);
  PutQuoted(stderr, shown, false);
  std::fprintf(stderr, ": %s\n", why);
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
  const int err = errno;
  // Found (usable or not), the path is in `buf`; none, or too long for any
  // path, the name as given.
  const bool found =
      profiles_which(file, buf, PATH_MAX) != 0 || (errno != ENOENT && buf[0] != '\0');
  errno = err;
  return found ? buf : file;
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
  kNoSearch = 128,
  kVerbose = 256,
  kFormat = 512,
  kMerge = 1024,
  kAll = 2048,
  kDryRun = 4096,
};

// The options every command takes.
constexpr unsigned kEvery = kWait | kNoSearch;

constexpr int kMaxOperands = 4;

// The command line of one command: its options, then its operands.
struct Args {
  bool nul = false;
  bool stdin_value = false;
  bool existing = false;
  bool json = false;
  bool help = false;
  bool no_search = false;
  bool verbose = false;
  bool merge = false;
  bool all = false;
  bool dry_run = false;
  const char* default_value = nullptr;
  const char* mode = nullptr;
  const char* wait = nullptr;
  const char* format = nullptr;
  const char* operands[kMaxOperands] = {};
  int n = 0;              // kMaxOperands + 1: too many
  char** rest = nullptr;  // every operand, for edit's list
  int rest_n = 0;
};

// The options that stand alone.
struct Flag {
  const char* word;
  unsigned bit;
  bool Args::*field;
};
const Flag kFlags[] = {
    {"-z", kZ, &Args::nul},
    {"--stdin", kStdin, &Args::stdin_value},
    {"--existing", kExisting, &Args::existing},
    {"--json", kJson, &Args::json},
    {"--no-search", kNoSearch, &Args::no_search},
    {"--verbose", kVerbose, &Args::verbose},
    {"--merge", kMerge, &Args::merge},
    {"--all", kAll, &Args::all},
    {"--dry-run", kDryRun, &Args::dry_run},
};

// The options with a value, as --NAME=VALUE or --NAME VALUE.
struct Valued {
  const char* word;  // "--NAME"
  unsigned bit;
  const char* Args::*field;
};
const Valued kValued[] = {
    {"--default", kDefault, &Args::default_value},
    {"--mode", kMode, &Args::mode},
    {"--wait", kWait, &Args::wait},
    {"--format", kFormat, &Args::format},
};

// The value of `a` when it is spelled --NAME=VALUE for `v`, else null.
const char* ValueOf(const char* a, const Valued& v) {
  const size_t n = std::strlen(v.word);
  return std::strncmp(a, v.word, n) == 0 && a[n] == '=' ? a + n + 1 : nullptr;
}

// Whether `a` is spelled like one of the options in `allowed`.
bool IsOption(const char* a, unsigned allowed) {
  if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return true;
  for (const Flag& f : kFlags)
    if ((allowed & f.bit) && std::strcmp(a, f.word) == 0) return true;
  for (const Valued& v : kValued)
    if ((allowed & v.bit) && (std::strcmp(a, v.word) == 0 || ValueOf(a, v) != nullptr)) return true;
  return false;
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
      continue;
    }
    bool known = false;
    for (const Flag& f : kFlags) {
      if ((allowed & f.bit) && std::strcmp(a, f.word) == 0) {
        args->*f.field = true;
        known = true;
      }
    }
    for (const Valued& v : kValued) {
      if (known || (allowed & v.bit) == 0) continue;
      if (const char* value = ValueOf(a, v)) {
        args->*v.field = value;
        known = true;
      } else if (std::strcmp(a, v.word) == 0) {
        // The value as the next word.
        if (i + 1 == argc) {
          std::fprintf(stderr, "profiles: %s: %s needs a value\n", name, a);
          std::fputs("Try 'profiles --help' for more information.\n", stderr);
          return kUsage;
        }
        args->*v.field = argv[++i];
        known = true;
      }
    }
    if (!known) {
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

// A name no search can find: refused by every command.
int Unsearchable(const char* file) {
  std::fputs("profiles: ", stderr);
  PutQuoted(stderr, file, false);
  std::fputs(
      ": no file name the search can find (it is empty, ends in '/', or holds '*' or '?')\n"
      "Try 'profiles --help' for more information.\n",
      stderr);
  return kUsage;
}

// Writes `n` bytes of `text` and the terminator.
void Emit(const char* text, size_t n, bool nul) {
  std::fwrite(text, 1, n, stdout);
  std::fputc(nul ? '\0' : '\n', stdout);
}

// Writes all `n` bytes to `fd`. False with errno.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The profile a reading command reads: FILE, or with "-" a copy of what
// standard input holds from where it stands, read through descriptor 0
// itself (a file is never reopened by a name, which might not be ours to
// open, nor read from its start), through the library's reader.
class Source {
 public:
  ~Source() {
    profiles_read_close(reader_);
    if (copy_ >= 0) close(copy_);
  }
  // kFound, or the status of the failure printed. `plain`: a named
  // profile gets its reader only when Reader() is called (a lookup with
  // the library's own wait needs none).
  int Open(const char* file, int wait_ms = kDefaultWaitMs, bool plain = false) {
    wait_ms_ = wait_ms;
    if (std::strcmp(file, "-") != 0) {
      use_ = shown_ = file;
      if (plain) return kFound;
    } else {
      shown_ = "standard input";
      is_stdin_ = true;
      // A closed descriptor 0 would be taken by the copy itself and read
      // as an empty profile.
      if (fcntl(0, F_GETFD) < 0) return FailedWord(shown_, errno);
      copy_ = memfd_create("profile", MFD_CLOEXEC);
      if (copy_ < 0) return FailedWord(shown_, errno);
      char buf[65536];
      for (;;) {
        const ssize_t r = read(0, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return FailedWord(shown_, errno);
        if (r == 0) break;
        if (!WriteAll(copy_, buf, static_cast<size_t>(r))) return FailedWord(shown_, errno);
      }
      std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", copy_);
      use_ = path_;
    }
    return Reader();
  }
  // The reader of the profile: kFound, or the status of the failure
  // printed (a name no search can find is refused).
  int Reader() {
    if (reader_ != nullptr) return kFound;
    reader_ = profiles_read_open(use_);
    if (reader_ == nullptr) return errno == EINVAL ? Unsearchable(use_) : FailedWord(shown_, errno);
    profiles_read_wait(reader_, wait_ms_);
    return kFound;
  }
  const char* use() const { return use_; }      // the name the calls open
  const char* shown() const { return shown_; }  // the name messages give
  bool is_stdin() const { return is_stdin_; }
  profiles_read* reader() const { return reader_; }

 private:
  profiles_read* reader_ = nullptr;
  int wait_ms_ = kDefaultWaitMs;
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

// The status of a read that gave 0: not found (ENOENT), or the failure
// printed.
int ReadFailed(const Source& src, int err) {
  return err == ENOENT ? kNotFound : SourceFailed(src, err);
}

// --wait: whole seconds, digits only, up to what the millisecond bound
// holds, into `*ms` (the library's bound without it). kFound, or the status
// of the usage error printed.
int WaitOption(const char* name, const Args& a, int* ms) {
  *ms = kDefaultWaitMs;
  if (a.wait == nullptr) return kFound;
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
  *ms = static_cast<int>(secs * 1000);
  return kFound;
}

int Get(const Args& a) {
  if (a.n != 3) return Usage("get: expects FILE SECTION KEY");
  int wait_ms;
  if (const int s = WaitOption("get", a, &wait_ms)) return s;
  // With the library's own wait a lookup is the C call itself, which
  // allocates nothing; a reader only where the wait is another, or for
  // standard input.
  const bool plain = a.wait == nullptr && std::strcmp(a.operands[0], "-") != 0;
  Source src;
  if (const int s = src.Open(a.operands[0], wait_ms, plain)) return s;
  // Room for any value a lookup can return: at most one piece.
  char value[profiles::format::kLineMax];
  errno = 0;
  const int16_t n = plain ? GetPrivateProfileString(a.operands[1], a.operands[2], nullptr, value,
                                                    sizeof value, src.use())
                          : profiles_read_string(src.reader(), a.operands[1], a.operands[2],
                                                 nullptr, value, sizeof value);
  if (errno != 0) return SourceFailed(src, errno);
  // Nothing found: a name no search can find is refused, not missing.
  if (n == 0 && plain)
    if (const int s = src.Reader()) return s;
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
  int wait_ms;
  if (const int s = WaitOption("get-int", a, &wait_ms)) return s;
  Source src;
  if (const int s = src.Open(a.operands[0], wait_ms)) return s;
  // One lookup, as GetPrivateProfileInt makes it, converted as it converts:
  // only here can "nothing found" be told from a value equal to the default.
  unsigned found = 0;
  const bool there = profiles_read_int(src.reader(), a.operands[1], a.operands[2], &found) == 1;
  if (!there && errno != ENOENT) return SourceFailed(src, errno);
  if (!there && a.default_value == nullptr) return kNotFound;
  const WORD v = there ? static_cast<WORD>(found) : static_cast<WORD>(def);
  if (std::printf("%u\n", static_cast<unsigned>(v)) < 0)
    return FailedWord("standard output", errno);
  return kFound;
}

// What the walks print.
struct Printing {
  Printing(bool nul_, bool json_, bool names_only_)
      : nul(nul_), json(json_), names_only(names_only_) {}
  ~Printing() {
    for (LeftOut& l : left_out) {
      if (l.f != nullptr) std::fclose(l.f);
      std::free(l.text);
    }
  }
  bool nul;
  bool json;
  bool names_only;
  bool sh = false;  // KEY='VALUE' lines for a shell's eval
  // sh: the keys left out, quoted, each after a blank: [kNoShellName] as no
  // shell names, [kShellsOwn] as names the shell and the system use.
  struct LeftOut {
    std::FILE* f = nullptr;
    char* text = nullptr;
    size_t n = 0;
  };
  enum { kNoShellName, kShellsOwn };
  LeftOut left_out[2];
  int sections = 0;  // sections printed so far
  int keys = 0;      // keys of this section printed so far
  // JSON: names already given, as JSON strings. A name that is not UTF-8
  // goes as the code points of its bytes, and may then read as an earlier
  // name that is: the first keeps the place, the later one is left out.
  profiles::cli::NameSet json_sections, json_keys;
  bool skipping = false;  // in a section left out so
  int failed = 0;         // ENOMEM when a name could not be kept
};

// Whether `name` is the first of its JSON form in `seen`; false also out
// of memory (`p.failed`).
bool FirstInJson(Printing& p, profiles::cli::NameSet* seen, const char* name, size_t n) {
  char form[6 * profiles::format::kLineMax + 3];  // "\u00XX" for every byte, and quotes
  std::FILE* f = fmemopen(form, sizeof form, "w");
  if (f == nullptr) {
    p.failed = ENOMEM;
    return false;
  }
  PutJsonString(f, name, n);
  const long len = std::ftell(f);
  std::fclose(f);
  // Only the very same JSON string is the same name ("Caf\xe9" is no
  // "caf\xc3\xa9").
  const int added = seen->Add(form, static_cast<size_t>(len));
  if (added < 0) p.failed = ENOMEM;
  return added == 1;
}

// The walks' callbacks: 0 goes on, 1 stops (a failure, kept in `p`, or
// output that cannot be written).
int PrintSection(void* ctx, const char* name) {
  Printing& p = *static_cast<Printing*>(ctx);
  const size_t n = std::strlen(name);
  if (p.json) {
    p.skipping = !FirstInJson(p, &p.json_sections, name, n);
    if (p.failed != 0) return 1;
    if (p.skipping) return 0;
    p.json_keys.Clear();
    std::fputs(p.sections == 0 ? "{\n  " : "},\n  ", stdout);
    PutJsonString(stdout, name, n);
    std::fputs(": {", stdout);
  } else if (p.names_only) {
    Emit(name, n, p.nul);
  } else {
    std::fputc(profiles::format::kSectionOpen, stdout);
    std::fwrite(name, 1, n, stdout);
    const char close = profiles::format::kSectionClose;
    Emit(&close, 1, p.nul);
  }
  ++p.sections;
  p.keys = 0;
  return std::ferror(stdout) ? 1 : 0;
}

// Whether a POSIX shell takes the `n` bytes of `name` as a variable's
// name: a letter or '_', then letters, digits and '_', in ASCII.
bool ShellName(const char* name, size_t n) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (n == 0 || !letter(name[0])) return false;
  for (size_t i = 1; i < n; ++i)
    if (!letter(name[i]) && !(name[i] >= '0' && name[i] <= '9')) return false;
  return true;
}

// Whether an assignment to the shell variable `name` would change what the
// script that evals it runs or how: the variables the shell itself and the
// POSIX utilities read (the command search, word splitting, the files
// sourced at start, the locale, where temporary files go), bash's own, and
// the dynamic loader's, which take effect as soon as they are exported.
// Set from a profile that another may write, PATH or IFS would hand that
// one the script.
bool UsedByTheShell(const char* name, size_t n) {
  static const char* const kNames[] = {
      "BASHOPTS",  "BASH_ENV", "CDPATH",    "ENV",    "FCEDIT",        "GLOBIGNORE",
      "HISTFILE",  "HOME",     "IFS",       "LANG",   "LINENO",        "MAIL",
      "MAILCHECK", "MAILPATH", "NLSPATH",   "OLDPWD", "OPTARG",        "OPTIND",
      "PATH",      "PPID",     "PS1",       "PS2",    "PS3",           "PS4",
      "PWD",       "SHELL",    "SHELLOPTS", "TMPDIR", "PROMPT_COMMAND"};
  for (const char* known : kNames)
    if (std::strlen(known) == n && std::memcmp(known, name, n) == 0) return true;
  for (const char* prefix : {"BASH_", "LC_", "LD_"})
    if (n >= std::strlen(prefix) && std::memcmp(prefix, name, std::strlen(prefix)) == 0)
      return true;
  return false;
}

int PrintKey(void* ctx, const char* name, const char* value) {
  Printing& p = *static_cast<Printing*>(ctx);
  const size_t n = std::strlen(name), value_n = std::strlen(value);
  if (p.json) {
    if (p.skipping) return 0;
    if (!FirstInJson(p, &p.json_keys, name, n)) return p.failed == 0 ? 0 : 1;
    std::fputs(p.keys == 0 ? "\n    " : ",\n    ", stdout);
    PutJsonString(stdout, name, n);
    std::fputs(": ", stdout);
    PutJsonString(stdout, value, value_n);
  } else if (p.names_only) {
    Emit(name, n, p.nul);
  } else if (p.sh) {
    const bool shell_name = ShellName(name, n);
    if (!shell_name || UsedByTheShell(name, n)) {
      Printing::LeftOut& l = p.left_out[shell_name ? Printing::kShellsOwn : Printing::kNoShellName];
      if (l.f == nullptr) l.f = open_memstream(&l.text, &l.n);
      if (l.f == nullptr) {
        p.failed = ENOMEM;
        return 1;
      }
      std::fputc(' ', l.f);
      PutQuoted(l.f, name, n, true);
      return 0;
    }
    // In single quotes nothing is special but the quote itself, which
    // goes as '\'' (end the quotes, a quoted quote, quotes again).
    std::fwrite(name, 1, n, stdout);
    std::fputs("='", stdout);
    for (size_t i = 0; i < value_n; ++i) {
      if (value[i] == '\'') {
        std::fputs("'\\''", stdout);
      } else {
        std::fputc(value[i], stdout);
      }
    }
    std::fputs("'\n", stdout);
  } else {
    std::fwrite(name, 1, n, stdout);
    std::fputc(profiles::format::kKeyEnd, stdout);
    Emit(value, value_n, p.nul);
  }
  ++p.keys;
  return std::ferror(stdout) ? 1 : 0;
}

// keys, list: the keys a lookup in the section can find.
int ListKeys(const Args& a, bool names_only) {
  const char* name = names_only ? "keys" : "list";
  if (a.n != 2)
    return Usage(names_only ? "keys: expects FILE SECTION" : "list: expects FILE SECTION");
  const bool sh = a.format != nullptr;
  if (sh && std::strcmp(a.format, "sh") != 0)
    return Usage("list: --format takes sh, not ", a.format);
  if (sh && a.nul) return Usage("list: -z and --format=sh exclude each other");
  int wait_ms;
  if (const int s = WaitOption(name, a, &wait_ms)) return s;
  Source src;
  if (const int s = src.Open(a.operands[0], wait_ms)) return s;
  Printing p(a.nul, false, names_only);
  p.sh = sh;
  const int found = profiles_read_entries(src.reader(), a.operands[1], PrintKey, &p);
  if (p.failed != 0) return SourceFailed(src, p.failed);
  if (found == 0) return ReadFailed(src, errno);
  // One line for each reason names every key left out so, so that a
  // script sees what it does not get.
  static const char* const kWhy[] = {"not shell names", "names the shell and the system use"};
  for (int why : {Printing::kNoShellName, Printing::kShellsOwn}) {
    Printing::LeftOut& l = p.left_out[why];
    if (l.f == nullptr) continue;
    if (std::fclose(l.f) != 0) return FailedWord("list", ENOMEM);
    l.f = nullptr;
    char buf[PATH_MAX];
    std::fputs("profiles: ", stderr);
    if (src.is_stdin()) {
      std::fputs(src.shown(), stderr);  // words, as they are
    } else {
      PutQuoted(stderr, UsedName(src.use(), buf), false);
    }
    std::fputs(": [", stderr);
    PutQuoted(stderr, a.operands[1], false);
    std::fprintf(stderr, "]: left out, %s:%s\n", kWhy[why], l.text);
  }
  return kFound;
}

// sections, dump: every section a lookup can find, and for dump its keys.
int ListSections(const Args& a, bool dump) {
  if (a.n != 1) return Usage(dump ? "dump: expects FILE" : "sections: expects FILE");
  if (a.json && a.nul) return Usage("dump: -z and --json exclude each other");
  int wait_ms;
  if (const int s = WaitOption(dump ? "dump" : "sections", a, &wait_ms)) return s;
  Source src;
  if (const int s = src.Open(a.operands[0], wait_ms)) return s;
  Printing p(a.nul, a.json, !dump);
  const int read =
      profiles_read_sections(src.reader(), PrintSection, dump ? PrintKey : nullptr, &p);
  if (p.failed != 0) return SourceFailed(src, p.failed);
  if (read == 0) return ReadFailed(src, errno);
  if (a.json)
    std::fputs(p.sections == 0 ? "{}\n" : (p.keys == 0 ? "}\n}\n" : "\n  }\n}\n"), stdout);
  return kFound;
}

int Exists(const Args& a) {
  if (a.n != 2 && a.n != 3) return Usage("exists: expects FILE SECTION [KEY]");
  int wait_ms;
  if (const int s = WaitOption("exists", a, &wait_ms)) return s;
  Source src;
  if (const int s = src.Open(a.operands[0], wait_ms)) return s;
  if (profiles_read_exists(src.reader(), a.operands[1], a.n == 3 ? a.operands[2] : nullptr) == 1)
    return kFound;
  return ReadFailed(src, errno);
}

int Which(const Args& a) {
  if (a.n != 1) return Usage("which: expects FILE");
  // Taken as every command takes it; nothing here waits, since no profile
  // is read.
  int wait_ms;
  if (const int s = WaitOption("which", a, &wait_ms)) return s;
  const char* file = a.operands[0];
  char buf[PATH_MAX];
  const bool used = profiles_which(file, buf, sizeof buf) != 0;
  if (!used && errno == EINVAL) return Unsearchable(file);
  const bool found = used || errno != ENOENT;
  // Not found, or too long to be a path: the calls use the name as given.
  const char* path = found && buf[0] != '\0' ? buf : file;
  Emit(path, std::strlen(path), false);
  return found ? kFound : kNotFound;
}

// check's findings, printed as FILE:LINE: what.
struct Findings {
  const char* shown;
  unsigned long n;
};

int PrintFinding(void* ctx, unsigned long line, const char* finding) {
  Findings& f = *static_cast<Findings*>(ctx);
  profiles::cli::PutEscaped(stdout, f.shown);
  std::printf(":%lu: %s\n", line, finding);
  ++f.n;
  return 0;
}

int Check(const Args& a) {
  if (a.n != 1) return Usage("check: expects FILE");
  int wait_ms;
  if (const int s = WaitOption("check", a, &wait_ms)) return s;
  Source src;
  if (const int s = src.Open(a.operands[0], wait_ms)) return s;
  // A file of the kernel's own is no profile to judge (and some never end).
  if (!src.is_stdin()) {
    char buf[PATH_MAX];
    if (profiles_which(src.use(), buf, sizeof buf) != 0)
      if (const char* kind = profiles::cli::KernelFile(buf)) return FailedBecause(buf, kind);
  }
  Findings f{src.shown(), 0};
  if (profiles_read_check(src.reader(), PrintFinding, &f) == 0) return SourceFailed(src, errno);
  return f.n == 0 ? kFound : kNotFound;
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
    std::fputs(
        "profiles: current directory: cannot keep the recovery copy of an in-place update "
        "(its file system does not survive a reboot)\n",
        stderr);
    return kFailed;
  }
  char buf[PATH_MAX];
  const char* used = UsedName(file, buf);
  // What the file is says more than the error of the call that failed on
  // it (a kernel's file gives ENOENT or EINVAL, say).
  if (const char* kind = profiles::cli::KernelFile(used)) return FailedBecause(used, kind);
  if (err == EILSEQ) return FailedBecause(used, profiles::cli::NotText(used));
  // Every update prepares its content in the current directory: when the
  // profile itself may be written, a refusal comes from there.
  if ((err == EACCES || err == EPERM || err == EROFS) && access(used, W_OK) == 0 &&
      access(".", W_OK | X_OK) != 0)
    return FailedWord("current directory", err);
  return Failed(used, err);
}

// The changes of one update, through the library's edit.
class Update {
 public:
  ~Update() {
    profiles_edit_close(e_);
    std::free(changes_);
  }
  // The profile an update changes: a name the search can find, and not "-"
  // (standard input cannot be replaced; a file named "-" would be made).
  // kFound, or the status of the failure printed.
  int Open(const char* name, const char* file) {
    file_ = file;
    e_ = profiles_edit_open(file);
    if (e_ == nullptr) return errno == EINVAL ? Unsearchable(file) : FailedWord(name, errno);
    if (std::strcmp(file, "-") == 0) {
      char what[64];
      std::snprintf(what, sizeof what, "%s: - (standard input) cannot be updated; ", name);
      return Usage(what, nullptr, "name a file such as ./- instead");
    }
    return kFound;
  }
  profiles_edit* edit() const { return e_; }

  // The options every update takes: --wait, and where the command has it
  // --mode. kFound, or the status of the usage error printed.
  int Options(const char* name, const Args& a) {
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
        std::snprintf(what, sizeof what,
                      "%s: --mode needs an octal number of permission bits, 0 to 777, not ", name);
        return Usage(what, a.mode);
      }
      profiles_edit_mode(e_, static_cast<unsigned>(m));
      mode_ = true;
    }
    if (const int s = WaitOption(name, a, &wait_ms_)) return s;
    profiles_edit_wait(e_, wait_ms_);
    return kFound;
  }

  // A change taken (1 from the library's call), or the status of its
  // refusal printed, its reason after `prefix`.
  int Took(int taken, const char* prefix = nullptr) {
    if (taken == 1) {
      ++n_;
      return kFound;
    }
    if (errno != EINVAL) return FailedWord("profiles", errno);
    if (prefix == nullptr) return Usage(profiles_edit_why(e_));
    char message[kMessage + 32];
    std::snprintf(message, sizeof message, "%s%s", prefix, profiles_edit_why(e_));
    return Usage(message);
  }
  void Merged() {
    n_ = 0;
    profiles_edit_each(e_, Count, &n_);
  }

  // Commits the changes (or with --dry-run prints the profile they make);
  // the status for the result. `existing`: a delete that finds nothing is
  // "not found"; `required`: so is a set of a key that is not there. With
  // --verbose it prints whether the profile changed; the warnings of the
  // sets follow a success when `warn`.
  int Run(const Args& a, bool existing, bool required, bool warn) {
    profiles::cli::UpdateWarnings warnings;
    bool sets = false;
    if (n_ > 0) {
      changes_ =
          static_cast<profiles::cli::Change*>(std::malloc(n_ * sizeof(profiles::cli::Change)));
      if (changes_ == nullptr) return FailedWord("profiles", ENOMEM);
      n_changes_ = 0;
      profiles_edit_each(e_, Collect, this);
      for (size_t i = 0; i < n_changes_; ++i)
        sets = sets || (changes_[i].key != nullptr && changes_[i].value != nullptr);
      if (warn) warnings.Judge(file_, changes_, n_changes_, mode_, wait_ms_);
    }
    int changed = 0;
    int status = kFound;
    if (n_ > 0) {
      const int r = a.dry_run ? profiles_edit_dry_run(e_, Print, nullptr, &changed)
                              : profiles_edit_commit(e_, &changed);
      if (a.dry_run && std::ferror(stdout)) return kFound;  // main() names the failure
      if (r == 1) {
        if (!changed && existing) status = kNotFound;  // nothing there to delete
      } else {
        // A set always has its line to write: its ENOENT is a profile that
        // could not be created (no such directory, a dangling link), not a
        // key that is missing, unless the key was required.
        if (!(errno == ENOENT && !(sets && !required))) return UpdateFailed(file_, errno);
        status = existing || required ? kNotFound : kFound;
      }
    }
    // A dry run's standard output holds the profile.
    if (a.verbose) std::fputs(changed ? "changed\n" : "unchanged\n", a.dry_run ? stderr : stdout);
    if (warn && warnings.any()) {
      char buf[PATH_MAX];
      warnings.Print(UsedName(file_, buf));
    }
    return status;
  }

 private:
  static int Count(void* ctx, const char*, const char*, const char*) {
    ++*static_cast<size_t*>(ctx);
    return 0;
  }
  static int Collect(void* ctx, const char* section, const char* key, const char* value) {
    Update& u = *static_cast<Update*>(ctx);
    if (u.n_changes_ < u.n_)
      u.changes_[u.n_changes_++] = profiles::cli::Change{section, key, value};
    return 0;
  }
  static int Print(void*, const char* data, size_t n) {
    return std::fwrite(data, 1, n, stdout) == n ? 0 : 1;
  }

  profiles_edit* e_ = nullptr;
  const char* file_ = nullptr;
  size_t n_ = 0;  // changes taken
  profiles::cli::Change* changes_ = nullptr;
  size_t n_changes_ = 0;
  bool mode_ = false;
  int wait_ms_ = kDefaultWaitMs;
};

int Set(const Args& a) {
  const int want = a.stdin_value ? 3 : 4;
  if (a.n != want)
    return Usage(a.stdin_value ? "set --stdin: expects FILE SECTION KEY"
                               : "set: expects FILE SECTION KEY VALUE");
  const char* file = a.operands[0];
  Update u;
  if (const int s = u.Open("set", file)) return s;
  if (const int s = u.Options("set", a)) return s;
  char stdin_value[kValueMax + 1];
  const char* value = a.operands[3];
  if (a.stdin_value) {
    size_t n;
    bool longer;
    if (!ReadValue(stdin_value, &n, &longer)) return FailedWord("standard input", errno);
    if (std::memchr(stdin_value, '\0', n) != nullptr) return Usage("the value holds a NUL byte");
    if (longer) {
      char buf[kMessage];
      std::snprintf(buf, sizeof buf,
                    "the value is over %zu bytes, over the %zu bytes of a line that lookups read",
                    kValueMax, profiles::format::kPiece);
      return Usage(buf);
    }
    value = stdin_value;
  }
  if (const int s = u.Took(profiles_edit_set(u.edit(), a.operands[1], a.operands[2], value)))
    return s;
  // --existing is judged under the update's lock: no other update can add
  // or remove the key between the look and the write.
  if (a.existing) {
    if (const int s = u.Took(profiles_edit_require_key(u.edit(), a.operands[1], a.operands[2])))
      return s;
    u.Merged();  // the required key is no change
  }
  return u.Run(a, false, a.existing, true);
}

int Delete(const Args& a) {
  if (a.n != 2 && a.n != 3) return Usage("delete: expects FILE SECTION [KEY]");
  if (a.all && a.n == 3) return Usage("delete: --all deletes sections: FILE SECTION, no KEY");
  const char* file = a.operands[0];
  Update u;
  if (const int s = u.Open("delete", file)) return s;
  if (const int s = u.Options("delete", a)) return s;
  profiles_edit* e = u.edit();
  const char* section = a.operands[1];
  // Every section of the name, with --all: judged under the lock, so a
  // section another process adds meanwhile goes too.
  const int taken = a.n == 3 ? profiles_edit_delete_key(e, section, a.operands[2])
                    : a.all  ? profiles_edit_delete_sections(e, section)
                             : profiles_edit_delete_section(e, section);
  if (const int s = u.Took(taken)) return s;
  return u.Run(a, a.existing, false, false);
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

// edit --merge: the sets of the fragment on standard input.
int Merge(const Args& a, Update& u) {
  if (a.rest_n != 1)
    return Usage("edit: --merge takes FILE alone (the changes come from standard input)");
  Source src;
  if (const int s = src.Open("-")) return s;
  int fd;
  do {
    fd = open(src.use(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailedWord("standard input", errno);
  unsigned long line = 0;
  const int merged = profiles_edit_merge(u.edit(), fd, &line);
  const int err = errno;
  close(fd);
  if (merged == 0 && err != EINVAL) return FailedWord("standard input", err);
  if (merged == 0) {
    // The reason may name a key of the fragment: shown with escapes.
    std::fprintf(stderr, "profiles: edit --merge: standard input:%lu: ", line);
    profiles::cli::PutEscaped(stderr, profiles_edit_why(u.edit()));
    std::fputs("\nTry 'profiles --help' for more information.\n", stderr);
    return kUsage;
  }
  u.Merged();
  return u.Run(a, false, false, true);
}

int Edit(const Args& a) {
  if (a.rest_n < (a.merge ? 1 : 2))
    return Usage(a.merge ? "edit --merge: expects FILE" : "edit: expects FILE OP...");
  const char* file = a.rest[0];
  Update u;
  if (const int s = u.Open("edit", file)) return s;
  if (const int s = u.Options("edit", a)) return s;
  if (a.merge) return Merge(a, u);
  for (int i = 1; i < a.rest_n;) {
    const EditOp* op = FindEditOp(a.rest[i]);
    if (op == nullptr)
      return Usage("edit: unknown operation ", a.rest[i], " (--set, --delete, --delete-key)");
    char what[96];
    std::snprintf(what, sizeof what, "edit: %s expects %s", op->word, op->expects);
    if (i + op->words >= a.rest_n) return Usage(what);
    // A word spelled like an operation or option where a name or value
    // stands means one was left out: refuse rather than shift the rest.
    for (int w = 1; w <= op->words; ++w) {
      const char* word = a.rest[i + w];
      if (FindEditOp(word) != nullptr ||
          IsOption(word, kMode | kEvery | kVerbose | kMerge | kDryRun)) {
        std::snprintf(what, sizeof what, "edit: %s expects %s, not ", op->word, op->expects);
        return Usage(what, word, " (a value spelled so can be given with set)");
      }
    }
    const char* section = a.rest[i + 1];
    const char* key = op->words >= 2 ? a.rest[i + 2] : nullptr;
    const char* value = op->words == 3 ? a.rest[i + 3] : nullptr;
    const int taken = value != nullptr ? profiles_edit_set(u.edit(), section, key, value)
                      : key != nullptr ? profiles_edit_delete_key(u.edit(), section, key)
                                       : profiles_edit_delete_section(u.edit(), section);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "edit: %s: ", op->word);
    if (const int s = u.Took(taken, prefix)) return s;
    i += op->words + 1;
  }
  return u.Run(a, false, false, true);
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
    {"get", kEvery | kZ | kDefault, Get},
    {"get-int", kEvery | kDefault, GetInt},
    {"keys", kEvery | kZ, Keys},
    {"list", kEvery | kZ | kFormat, List},
    {"sections", kEvery | kZ, Sections},
    {"dump", kEvery | kZ | kJson, Dump},
    {"exists", kEvery, Exists},
    {"which", kEvery, Which},
    {"check", kEvery, Check},
    {"set", kEvery | kStdin | kExisting | kMode | kVerbose | kDryRun, Set},
    {"delete", kEvery | kExisting | kVerbose | kAll | kDryRun, Delete},
    {"edit", kEvery | kMode | kVerbose | kMerge | kDryRun, Edit},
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
    // FILE exactly as given: the search looks along PATH only when there
    // is one, and this process runs no other program that would need it.
    if (args.no_search && unsetenv("PATH") != 0) return FailedWord("--no-search", errno);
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
