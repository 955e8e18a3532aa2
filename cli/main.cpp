// profiles: the library's calls for shell scripts. What `get` prints is what
// GetPrivateProfileString returns, what `set` writes is what
// WritePrivateProfileString writes; the listings use the library's reader.
//
// Exit status: 0 done (or found), 1 not found, 2 usage or an argument that
// would change other lines than the one asked for, 3 the profile could not
// be read or written. Only 2 and 3 print to standard error.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/listing.h"
#include "format/format.h"
#include "os/search.h"

#ifndef PROFILES_VERSION
#define PROFILES_VERSION "unknown"
#endif

namespace {

using profiles::cli::Found;

constexpr int kFound = 0, kNotFound = 1, kUsage = 2, kFailed = 3;

const char kUsageText[] =
    "Usage: profiles COMMAND [OPTIONS] OPERANDS\n"
    "Reads and changes profile files ([section] headers, key=value lines, CR LF)\n"
    "with the profiles library's own rules. FILE is looked for as given, then along PATH.\n"
    "\n"
    "  get [-z] [--default=TEXT] FILE SECTION KEY   print the value (NUL after it with -z)\n"
    "  get-int [--default=N] FILE SECTION KEY       print the value as a number 0..65535\n"
    "  keys [-z] FILE SECTION                       the key names a lookup there can find\n"
    "  sections [-z] FILE                           the section names a lookup can find\n"
    "  exists FILE SECTION [KEY]                    status 0 when there (an empty value counts)\n"
    "  set [--stdin] FILE SECTION KEY [VALUE]       set the key (the value from standard\n"
    "                                               input, less one trailing line end)\n"
    "  delete [--existing] FILE SECTION             delete the section (status 1 with\n"
    "                                               --existing when there was none)\n"
    "  --help, --version\n"
    "\n"
    "Options come before operands; -- ends them. Names compare without regard to ASCII\n"
    "case; nothing is trimmed; the first section and the first key line of a name win.\n"
    "Exit status: 0 done or found, 1 not found, 2 usage or a refused argument,\n"
    "3 the profile could not be read or written.\n";

// Prints the usage error and gives its status.
int Usage(const std::string& what) {
  std::fprintf(stderr, "profiles: %s\nTry 'profiles --help' for more information.\n", what.c_str());
  return kUsage;
}

// Prints why FILE could not be used and gives the status for it. EINVAL is
// what the library reports for a FIFO, device or socket.
int Failed(const char* file, int err) {
  std::fprintf(stderr, "profiles: %s: %s\n", file,
               err == EINVAL ? "not a regular file" : std::strerror(err));
  return kFailed;
}

// The command line of one command: its options, then its operands.
struct Args {
  bool nul = false;
  bool stdin_value = false;
  bool existing = false;
  bool help = false;
  const char* default_value = nullptr;
  std::vector<const char*> operands;
};

// Splits options from operands for the command `name`, whose options are
// those in `allowed` ("z", "default", "stdin", "existing"). "" on success,
// else what was wrong.
std::string Parse(const char* name, int argc, char** argv, const std::vector<std::string>& allowed,
                  Args* args) {
  auto allows = [&](const char* opt) {
    for (const std::string& a : allowed)
      if (a == opt) return true;
    return false;
  };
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
    } else if (std::strcmp(a, "-z") == 0 && allows("z")) {
      args->nul = true;
    } else if (std::strcmp(a, "--stdin") == 0 && allows("stdin")) {
      args->stdin_value = true;
    } else if (std::strcmp(a, "--existing") == 0 && allows("existing")) {
      args->existing = true;
    } else if (std::strncmp(a, "--default=", 10) == 0 && allows("default")) {
      args->default_value = a + 10;
    } else if (std::strcmp(a, "--default") == 0 && allows("default")) {
      if (i + 1 == argc) return std::string(name) + ": --default needs a value";
      args->default_value = argv[++i];
    } else {
      return std::string(name) + ": unknown option '" + a + "'";
    }
  }
  for (; i < argc; ++i) args->operands.push_back(argv[i]);
  return "";
}

// Why `profiles` refuses these names for an update, or "": what the library
// refuses, and what would make the written lines read as other lines.
std::string Refused(const char* file, const char* section, const char* key, const char* value) {
  if (!profiles::os::Searchable(file))
    return std::string(file) + ": no file name the search can find (it ends in '/', or holds '*' or '?')";
  const char* fault = profiles::format::WrittenLineFault(section, key, value);
  return fault != nullptr ? fault : "";
}

// Writes `text` and its terminator; false when standard output failed.
bool Emit(const std::string& text, bool nul) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fputc(nul ? '\0' : '\n', stdout) != EOF;
}

// The status for a listing or test result.
int FoundStatus(Found found, const char* file) {
  switch (found) {
    case Found::kYes:
      return kFound;
    case Found::kNo:
      return kNotFound;
    case Found::kError:
      break;
  }
  return Failed(file, errno);
}

int Get(const Args& a) {
  if (a.operands.size() != 3) return Usage("get: expects FILE SECTION KEY");
  const char* file = a.operands[0];
  // Room for any value a lookup can return: at most one piece.
  char value[profiles::format::kLineMax];
  errno = 0;
  const int16_t n =
      GetPrivateProfileString(a.operands[1], a.operands[2], nullptr, value, sizeof value, file);
  if (errno != 0) return Failed(file, errno);
  // An empty value reads as none, as for the C call; the default is printed
  // whole, never cut.
  if (n == 0 && a.default_value == nullptr) return kNotFound;
  const std::string out = n != 0 ? std::string(value) : std::string(a.default_value);
  return Emit(out, a.nul) ? kFound : Failed("standard output", errno);
}

int GetInt(const Args& a) {
  if (a.operands.size() != 3) return Usage("get-int: expects FILE SECTION KEY");
  int16_t def = 0;
  if (a.default_value != nullptr) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(a.default_value, &end, 10);
    if (*a.default_value == '\0' || *end != '\0' || errno != 0 || v < -32768 || v > 65535)
      return Usage("get-int: --default needs a whole number from -32768 to 65535");
    def = static_cast<int16_t>(v > 32767 ? v - 65536 : v);  // the same 16 bits
  }
  // One lookup, as GetPrivateProfileInt makes it, converted as it converts:
  // only here can "nothing found" be told from a value equal to the default.
  const char* file = a.operands[0];
  char txt[profiles::format::kIntBytes];
  errno = 0;
  const int16_t n = GetPrivateProfileString(a.operands[1], a.operands[2], nullptr, txt, sizeof txt, file);
  if (errno != 0) return Failed(file, errno);
  if (n == 0 && a.default_value == nullptr) return kNotFound;
  const WORD v = n != 0 ? profiles::format::ConvertInt(txt) : static_cast<WORD>(def);
  return Emit(std::to_string(v), false) ? kFound : Failed("standard output", errno);
}

int List(const Args& a, bool keys) {
  const size_t want = keys ? 2 : 1;
  if (a.operands.size() != want)
    return Usage(keys ? "keys: expects FILE SECTION" : "sections: expects FILE");
  const char* file = a.operands[0];
  std::vector<std::string> names;
  const Found found = keys ? profiles::cli::Keys(file, a.operands[1], &names)
                           : profiles::cli::Sections(file, &names);
  if (found != Found::kYes) return FoundStatus(found, file);
  for (const std::string& name : names)
    if (!Emit(name, a.nul)) return Failed("standard output", errno);
  return kFound;
}

int Exists(const Args& a) {
  if (a.operands.size() != 2 && a.operands.size() != 3)
    return Usage("exists: expects FILE SECTION [KEY]");
  const char* key = a.operands.size() == 3 ? a.operands[2] : nullptr;
  return FoundStatus(profiles::cli::Exists(a.operands[0], a.operands[1], key), a.operands[0]);
}

// All of standard input, less one trailing LF or CR LF.
bool ReadValue(std::string* value) {
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) value->append(buf, n);
  if (std::ferror(stdin)) return false;
  if (!value->empty() && value->back() == '\n') {
    value->pop_back();
    if (!value->empty() && value->back() == '\r') value->pop_back();
  }
  return true;
}

int Set(const Args& a) {
  const size_t want = a.stdin_value ? 3 : 4;
  if (a.operands.size() != want)
    return Usage(a.stdin_value ? "set --stdin: expects FILE SECTION KEY"
                               : "set: expects FILE SECTION KEY VALUE");
  const char* file = a.operands[0];
  std::string value;
  if (a.stdin_value) {
    if (!ReadValue(&value)) return Failed("standard input", errno);
    if (value.find('\0') != std::string::npos) return Usage("the value holds a NUL byte");
  } else {
    value = a.operands[3];
  }
  const std::string refused = Refused(file, a.operands[1], a.operands[2], value.c_str());
  if (!refused.empty()) return Usage(refused);
  if (WritePrivateProfileString(a.operands[1], a.operands[2], value.c_str(), file) == 1) return kFound;
  return Failed(file, errno);
}

int Delete(const Args& a) {
  if (a.operands.size() != 2) return Usage("delete: expects FILE SECTION");
  const char* file = a.operands[0];
  const std::string refused = Refused(file, a.operands[1], nullptr, nullptr);
  if (!refused.empty()) return Usage(refused);
  if (WritePrivateProfileString(a.operands[1], nullptr, nullptr, file) == 1) return kFound;
  // No such section (or profile): nothing was touched.
  if (errno == ENOENT) return a.existing ? kNotFound : kFound;
  return Failed(file, errno);
}

struct Command {
  const char* name;
  std::vector<std::string> options;
  int (*run)(const Args&);
};

int Keys(const Args& a) { return List(a, true); }
int Sections(const Args& a) { return List(a, false); }

const Command kCommands[] = {
    {"get", {"z", "default"}, Get},
    {"get-int", {"default"}, GetInt},
    {"keys", {"z"}, Keys},
    {"sections", {"z"}, Sections},
    {"exists", {}, Exists},
    {"set", {"stdin"}, Set},
    {"delete", {"existing"}, Delete},
};

int Main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsageText, stdout);
    return kFound;
  }
  if (first == "--version") {
    std::puts("profiles " PROFILES_VERSION);
    return kFound;
  }
  for (const Command& c : kCommands) {
    if (first != c.name) continue;
    Args args;
    const std::string wrong = Parse(c.name, argc - 2, argv + 2, c.options, &args);
    if (!wrong.empty()) return Usage(wrong);
    if (args.help) {
      std::fputs(kUsageText, stdout);
      return kFound;
    }
    return c.run(args);
  }
  return Usage("unknown command '" + first + "'");
}

}  // namespace

int main(int argc, char** argv) {
  int status = Main(argc, argv);
  // Output that never arrived is a failure, not a result.
  if (std::fflush(stdout) != 0 && status != kUsage) status = Failed("standard output", errno);
  return status;
}
