// SPDX-License-Identifier: MIT
// Benchmarks of the calls against the bare cost of the I/O they do and
// against the INI libraries a user might pick instead. Every measured call is
// complete in itself: open, work, close.
//
//   bench generate small|large|huge FILE   write a profile, deterministically
//   bench run W1|W2|W3|W4|W5 SMALL LARGE   time one workload, print rows
//   bench run W8 SMALL LARGE               100 `profiles edit --set`s against one `profiles set`
//   bench run W9|W10|W11 SMALL LARGE       the walks and a five-change edit against their floors
//   bench run W7 SMALL LARGE               one `profiles get` and one `profiles dump` process; the
//       command and the floor program come from PROFILES_CLI and
//       PROFILES_FLOOR_PROCESS
//   bench rss W2|W5|W9|W10|floor FILE      peak RSS above idle of one call, in KiB
//
// With BENCH_NO_PEERS set, W1 to W5 time the floors and our call only, for
// rounds of before/after comparisons that need no peers' minutes.

#define SI_NO_CONVERSION 1  // byte strings only: no wide characters, no UTF-8 checks
#include <SimpleIni.h>
#include <fcntl.h>
#include <glib.h>
#include <ini.h>
#include <iniparser/iniparser.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "profiles/profiles.h"

namespace {

// --- profiles ------------------------------------------------------------

struct Shape {
  int sections;  // when no size is asked for
  int keys_per_section;
  bool comments;     // a comment and a blank line in each section
  bool long_values;  // values name their section too
};

// A profile of `target` bytes (or of `shape.sections` sections when 0). The
// large ones come out at about 180,000 sections and 1.4 million keys per
// 64 MiB.
std::string Generate(const Shape& shape, size_t target) {
  std::string s;
  unsigned seed = 1;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; target > 0 ? s.size() < target : i < shape.sections; ++i) {
    s += "[section" + std::to_string(i) + "]\r\n";
    if (shape.comments) s += "; settings of part " + std::to_string(i) + "\r\n";
    for (int k = 0; k < shape.keys_per_section; ++k) {
      s += "key" + std::to_string(k) + "=";
      if (shape.long_values) {
        s += std::to_string(next() % 100000000) + " of setting " + std::to_string(k) + " in part " +
             std::to_string(i);
      } else {
        s += "value " + std::to_string(next() % 100000000) + " of setting " + std::to_string(k);
      }
      s += "\r\n";
    }
    if (shape.comments) s += "\r\n";
  }
  return s;
}

int Sections(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += !line.empty() && line[0] == '[';
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// --- timing --------------------------------------------------------------

struct Stats {
  double median, min, max;  // microseconds
};

Stats Time(const std::function<void()>& call, int reps) {
  std::vector<double> us;
  call();  // warm the page cache and the allocator
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us.front(), us.back()};
}

// Times two calls in turns, so that a machine that speeds up or slows down
// during the run weighs on both alike: the ratio of the two is the figure.
std::pair<Stats, Stats> TimePair(const std::function<void()>& a, const std::function<void()>& b,
                                 int reps) {
  std::vector<double> ua, ub;
  a();
  b();
  auto once = [](const std::function<void()>& call, std::vector<double>* us) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    auto t1 = std::chrono::steady_clock::now();
    us->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  };
  for (int r = 0; r < reps; ++r) {
    // Alternate who goes first, so neither always runs on a warmer cache.
    if (r % 2 == 0) {
      once(a, &ua);
      once(b, &ub);
    } else {
      once(b, &ub);
      once(a, &ua);
    }
  }
  auto stats = [](std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    return Stats{us[us.size() / 2], us.front(), us.back()};
  };
  return {stats(ua), stats(ub)};
}

// Times three calls in turns, each going first in its round by rotation:
// two floors and our call, all on the same machine state.
std::vector<Stats> TimeThree(const std::function<void()>& a, const std::function<void()>& b,
                             const std::function<void()>& c, int reps) {
  const std::function<void()>* calls[3] = {&a, &b, &c};
  std::vector<double> us[3];
  for (auto* call : calls) (*call)();
  for (int r = 0; r < reps; ++r) {
    for (int i = 0; i < 3; ++i) {
      const int k = (r + i) % 3;
      auto t0 = std::chrono::steady_clock::now();
      (*calls[k])();
      auto t1 = std::chrono::steady_clock::now();
      us[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  std::vector<Stats> out;
  for (auto& v : us) {
    std::sort(v.begin(), v.end());
    out.push_back(Stats{v[v.size() / 2], v.front(), v.back()});
  }
  return out;
}

volatile size_t g_sink;  // keeps results alive

// Times `call` in a child process that gets `limit_s` seconds in all, so a
// peer that is quadratic on a large profile cannot stall the run. A child
// that runs out of time gives a negative median.
Stats TimeBounded(const std::function<void()>& call, int reps, int limit_s) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(static_cast<unsigned>(limit_s));
    Stats s = Time(call, reps);
    if (write(fds[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Stats s{-1, -1, -1};
  if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = {-1, -1, -1};
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return s;
}

// --- floors --------------------------------------------------------------

void FloorOpenReadClose(const char* path) {
  char buf[65536];
  int fd = open(path, O_RDONLY);
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
  close(fd);
  g_sink = total;
}

// The least a reader that never sees half of an in-place overwrite does:
// open, a shared open file description lock, read, close.
void FloorLockedRead(const char* path) {
  char buf[65536];
  int fd = open(path, O_RDONLY);
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLKW, &l) != 0) std::abort();
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
  close(fd);
  g_sink = total;
}

void FloorReadMemchr(const char* path) {
  static char buf[65536];
  int fd = open(path, O_RDONLY);
  size_t hits = 0;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    hits += std::memchr(buf, '\x01', static_cast<size_t>(n)) != nullptr;
  close(fd);
  g_sink = hits;
}

void FloorRewrite(const char* path) {
  static char buf[65536];
  const std::string tmp = std::string(path) + ".floor";
  int in = open(path, O_RDONLY);
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0)
    if (write(out, buf, static_cast<size_t>(n)) != n) std::abort();
  if (fsync(out) != 0) std::abort();
  close(out);
  close(in);
  if (rename(tmp.c_str(), path) != 0) std::abort();
  // Durable: the new name too.
  const std::string p = path;
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (d < 0 || fsync(d) != 0) std::abort();
  close(d);
}

// --- peers ---------------------------------------------------------------

struct Query {
  std::string section, key, value;
};

int InihFind(void* user, const char* section, const char* name, const char* value) {
  auto* q = static_cast<Query*>(user);
  if (q->value.empty() && strcasecmp(section, q->section.c_str()) == 0 &&
      strcasecmp(name, q->key.c_str()) == 0)
    q->value = value;
  return 1;
}

int InihKeys(void* user, const char* section, const char* name, const char*) {
  auto* q = static_cast<Query*>(user);
  if (strcasecmp(section, q->section.c_str()) == 0) (q->value += name) += '\n';
  return 1;
}

std::string InihGet(const char* path, const Query& want) {
  Query q = want;
  ini_parse(path, InihFind, &q);
  return q.value;
}

std::string IniparserGet(const char* path, const Query& q) {
  dictionary* d = iniparser_load(path);
  std::string v = iniparser_getstring(d, (q.section + ":" + q.key).c_str(), "");
  iniparser_freedict(d);
  return v;
}

void IniparserSet(const char* path, const Query& q) {
  dictionary* d = iniparser_load(path);
  iniparser_set(d, (q.section + ":" + q.key).c_str(), q.value.c_str());
  FILE* f = std::fopen(path, "w");
  iniparser_dump_ini(d, f);
  std::fclose(f);
  iniparser_freedict(d);
}

std::string SimpleIniGet(const char* path, const Query& q) {
  CSimpleIniA ini;
  ini.LoadFile(path);
  const char* v = ini.GetValue(q.section.c_str(), q.key.c_str(), "");
  return v;
}

void SimpleIniSet(const char* path, const Query& q) {
  CSimpleIniA ini;
  ini.LoadFile(path);
  ini.SetValue(q.section.c_str(), q.key.c_str(), q.value.c_str());
  ini.SaveFile(path);
}

std::string GKeyGet(const char* path, const Query& q) {
  GKeyFile* kf = g_key_file_new();
  g_key_file_load_from_file(kf, path, G_KEY_FILE_KEEP_COMMENTS, nullptr);
  gchar* v = g_key_file_get_string(kf, q.section.c_str(), q.key.c_str(), nullptr);
  std::string s = v ? v : "";
  g_free(v);
  g_key_file_free(kf);
  return s;
}

void GKeySet(const char* path, const Query& q) {
  GKeyFile* kf = g_key_file_new();
  g_key_file_load_from_file(kf, path, G_KEY_FILE_KEEP_COMMENTS, nullptr);
  g_key_file_set_string(kf, q.section.c_str(), q.key.c_str(), q.value.c_str());
  g_key_file_save_to_file(kf, path, nullptr);
  g_key_file_free(kf);
}

// The walks and the edit of several changes, as each peer offers them:
// W9 the keys of one section with their values, W10 the names of the
// sections, W11 five sets and one save.
struct Walked {
  std::string section;  // W9: the section listed; W10: the last one seen
  size_t n = 0;
};

int InihEntries(void* user, const char* section, const char* name, const char* value) {
  auto* w = static_cast<Walked*>(user);
  if (strcasecmp(section, w->section.c_str()) == 0) w->n += std::strlen(name) + std::strlen(value);
  return 1;
}

// inih hands out keys with their section's name, not the sections: a
// section is counted where the name changes.
int InihSections(void* user, const char* section, const char*, const char*) {
  auto* w = static_cast<Walked*>(user);
  if (w->section != section) {
    w->section = section;
    ++w->n;
  }
  return 1;
}

size_t PeerEntries(const std::string& peer, const char* path, const char* section) {
  if (peer == "inih") {
    Walked w{section};
    ini_parse(path, InihEntries, &w);
    return w.n;
  }
  size_t n = 0;
  if (peer == "iniparser") {
    dictionary* d = iniparser_load(path);
    const int k = iniparser_getsecnkeys(d, section);
    std::vector<const char*> keys(static_cast<size_t>(k > 0 ? k : 0) + 1);
    iniparser_getseckeys(d, section, keys.data());
    for (int i = 0; i < k; ++i) n += std::strlen(iniparser_getstring(d, keys[i], ""));
    iniparser_freedict(d);
  } else if (peer == "SimpleIni") {
    CSimpleIniA ini;
    ini.LoadFile(path);
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section, keys);
    for (const auto& key : keys) n += std::strlen(ini.GetValue(section, key.pItem, ""));
  } else {
    GKeyFile* kf = g_key_file_new();
    g_key_file_load_from_file(kf, path, G_KEY_FILE_KEEP_COMMENTS, nullptr);
    gsize k = 0;
    gchar** keys = g_key_file_get_keys(kf, section, &k, nullptr);
    for (gsize i = 0; i < k; ++i) {
      gchar* v = g_key_file_get_value(kf, section, keys[i], nullptr);
      n += v != nullptr ? std::strlen(v) : 0;
      g_free(v);
    }
    g_strfreev(keys);
    g_key_file_free(kf);
  }
  return n;
}

size_t PeerSections(const std::string& peer, const char* path) {
  if (peer == "inih") {
    Walked w;
    ini_parse(path, InihSections, &w);
    return w.n;
  }
  size_t n = 0;
  if (peer == "iniparser") {
    dictionary* d = iniparser_load(path);
    const int k = iniparser_getnsec(d);
    for (int i = 0; i < k; ++i) n += std::strlen(iniparser_getsecname(d, i));
    iniparser_freedict(d);
  } else if (peer == "SimpleIni") {
    CSimpleIniA ini;
    ini.LoadFile(path);
    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    n = sections.size();
  } else {
    GKeyFile* kf = g_key_file_new();
    g_key_file_load_from_file(kf, path, G_KEY_FILE_KEEP_COMMENTS, nullptr);
    gsize k = 0;
    gchar** groups = g_key_file_get_groups(kf, &k);
    g_strfreev(groups);
    g_key_file_free(kf);
    n = k;
  }
  return n;
}

// Five sets and one save; inih only reads.
void PeerFiveSets(const std::string& peer, const char* path, const std::vector<Query>& sets) {
  if (peer == "iniparser") {
    dictionary* d = iniparser_load(path);
    for (const Query& q : sets)
      iniparser_set(d, (q.section + ":" + q.key).c_str(), q.value.c_str());
    FILE* f = std::fopen(path, "w");
    iniparser_dump_ini(d, f);
    std::fclose(f);
    iniparser_freedict(d);
  } else if (peer == "SimpleIni") {
    CSimpleIniA ini;
    ini.LoadFile(path);
    for (const Query& q : sets) ini.SetValue(q.section.c_str(), q.key.c_str(), q.value.c_str());
    ini.SaveFile(path);
  } else {
    GKeyFile* kf = g_key_file_new();
    g_key_file_load_from_file(kf, path, G_KEY_FILE_KEEP_COMMENTS, nullptr);
    for (const Query& q : sets)
      g_key_file_set_string(kf, q.section.c_str(), q.key.c_str(), q.value.c_str());
    g_key_file_save_to_file(kf, path, nullptr);
    g_key_file_free(kf);
  }
}

// --- workloads -----------------------------------------------------------

constexpr int kPeerLimitS = 60;

void Row(const char* workload, const char* who, const Stats& s, double floor, double best_peer,
         const char* note = "") {
  if (s.median < 0) {
    std::printf("%s\t%s\t-\t-\t-\t-\t-\tgave up after %d s\n", workload, who, kPeerLimitS);
    return;
  }
  std::printf("%s\t%s\t%.1f\t%.1f\t%.1f\t%.2f\t%s\t%s\n", workload, who, s.median, s.min, s.max,
              s.median / floor,
              best_peer > 0 ? std::to_string(s.median / best_peer).substr(0, 4).c_str() : "-",
              note);
}

// Whether a writer kept the rest of the file byte for byte: the file after
// the set, with the new value put back to the old one by hand, must equal
// the original.
const char* Survived(const std::string& before, const std::string& after,
                     const std::string& old_line, const std::string& new_line) {
  std::string restored = after;
  size_t p = restored.find(new_line);
  if (p != std::string::npos) restored.replace(p, new_line.size(), old_line);
  return restored == before ? "rest of file kept" : "rest of file changed";
}

// Starts `argv` with its output thrown away and waits for it.
void RunProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: %s failed\n", args[0]);
    std::exit(1);
  }
}

// W7: a script's lookup, one process per call.
int RunProcessWorkload(const std::string& small, int reps) {
  const char* cli = std::getenv("PROFILES_CLI");
  const char* floor_program = std::getenv("PROFILES_FLOOR_PROCESS");
  if (cli == nullptr || floor_program == nullptr) {
    std::fprintf(stderr, "bench: W7 needs PROFILES_CLI and PROFILES_FLOOR_PROCESS\n");
    return 2;
  }
  const std::string section = "section" + std::to_string(Sections(small) - 1);
  const auto timed = TimePair(
      [&] {
        RunProcess({floor_program, small});
      },
      [&] {
        RunProcess({cli, "get", small, section, "key3"});
      },
      reps);
  // A Python program takes tens of milliseconds to start: fewer turns.
  const Stats crudini = TimeBounded(
      [&] {
        RunProcess({"crudini", "--get", small, section, "key3"});
      },
      std::max(3, reps / 10), kPeerLimitS);
  // The whole profile printed, timed in turns with the floor as well.
  const auto dumped = TimePair(
      [&] {
        RunProcess({floor_program, small});
      },
      [&] {
        RunProcess({cli, "dump", small});
      },
      reps);
  const double best = crudini.median > 0 ? crudini.median : 0;
  Row("W7", "floor", timed.first, timed.first.median, 0, "a C program: open, read, close");
  Row("W7", "profiles get", timed.second, timed.first.median, best);
  Row("W7", "profiles dump", dumped.second, dumped.first.median, 0, "x floor of its own turns");
  Row("W7", "crudini --get", crudini, timed.first.median, best);
  // The command of a shared build, as a distribution installs it: its own
  // turns with the floor, since a second library costs the loader's work.
  const char* shared = std::getenv("PROFILES_CLI_SHARED");
  if (shared != nullptr && *shared != '\0') {
    const char* how = std::getenv("PROFILES_CLI_SHARED_NOTE");
    const auto linked = TimePair(
        [&] {
          RunProcess({floor_program, small});
        },
        [&] {
          RunProcess({shared, "get", small, section, "key3"});
        },
        reps);
    Row("W7", "profiles get, shared library", linked.second, linked.first.median, 0,
        how != nullptr ? how : "x floor of its own turns");
  }
  return 0;
}

// W8: a script's many changes as one `profiles edit` of 100 sets, against
// one `profiles set`, timed in turns on the same profile. Every value
// differs from the one before, so each call replaces the file.
int RunEditWorkload(const std::string& small, int reps) {
  const char* cli = std::getenv("PROFILES_CLI");
  if (cli == nullptr) {
    std::fprintf(stderr, "bench: W8 needs PROFILES_CLI\n");
    return 2;
  }
  const int sections = Sections(small);
  int turn = 0;
  const auto timed = TimePair(
      [&] {
        RunProcess({cli, "set", small, "section0", "key3", "one " + std::to_string(++turn)});
      },
      [&] {
        std::vector<std::string> args = {cli, "edit", small};
        ++turn;
        for (int i = 0; i < 100; ++i) {
          args.insert(args.end(), {"--set", "section" + std::to_string(i % sections),
                                   "key" + std::to_string(i / sections),
                                   "v" + std::to_string(turn) + "-" + std::to_string(i)});
        }
        RunProcess(args);
      },
      reps);
  Row("W8", "profiles set", timed.first, timed.first.median, 0, "one set");
  Row("W8", "profiles edit", timed.second, timed.first.median, 0, "100 --set, x one set");
  return 0;
}

// Each peer timed by `time(peer)`, none with BENCH_NO_PEERS set.
std::vector<std::pair<const char*, Stats>> Peers(std::initializer_list<const char*> names,
                                                 const std::function<Stats(const char*)>& time) {
  std::vector<std::pair<const char*, Stats>> out;
  if (std::getenv("BENCH_NO_PEERS") != nullptr) return out;
  for (const char* peer : names) out.push_back({peer, time(peer)});
  return out;
}

// The best peer's median, or 0 without one.
double BestOf(const std::vector<std::pair<const char*, Stats>>& peers) {
  double best = 0;
  for (auto& p : peers)
    if (p.second.median >= 0 && (best == 0 || p.second.median < best)) best = p.second.median;
  return best;
}

int CountSection(void* ctx, const char*) {
  ++*static_cast<size_t*>(ctx);
  return 0;
}

int CountEntry(void* ctx, const char*, const char* value) {
  *static_cast<size_t*>(ctx) += std::strlen(value);
  return 0;
}

// W9-W11: the walks and the edit of several changes, each against its
// floor in turns. W9: profiles_entries over the small profile against the
// locked read (open, shared OFD lock, read, close); W10: profiles_sections
// over the large profile against a bare read of it (open, read it all,
// close); W11: one edit of five sets on the small profile against one
// WritePrivateProfileString (one lock, one replacement, the same syncs).
int RunCallsWorkload(const std::string& w, const std::string& small, const std::string& large,
                     int reps) {
  if (w == "W9") {
    const char* path = small.c_str();
    const auto timed = TimePair([&] { FloorLockedRead(path); },
                                [&] {
                                  size_t n = 0;
                                  profiles_entries(path, "section4", CountEntry, &n);
                                  g_sink = n;
                                },
                                reps * 20);
    const auto peers = Peers({"inih", "iniparser", "SimpleIni", "GKeyFile"}, [&](const char* peer) {
      return TimeBounded([&] { g_sink = PeerEntries(peer, path, "section4"); }, reps * 20,
                         kPeerLimitS);
    });
    const double best = BestOf(peers);
    Row("W9", "floor", timed.first, timed.first.median, 0, "open, shared OFD lock, read, close");
    Row("W9", "profiles_entries", timed.second, timed.first.median, best);
    for (auto& p : peers) Row("W9", p.first, p.second, timed.first.median, best);
    return 0;
  }
  if (w == "W10") {
    const char* path = large.c_str();
    const auto timed = TimePair([&] { FloorOpenReadClose(path); },
                                [&] {
                                  size_t n = 0;
                                  profiles_sections(path, CountSection, &n);
                                  g_sink = n;
                                },
                                std::max(3, reps / 50));
    const auto peers = Peers({"inih", "iniparser", "SimpleIni", "GKeyFile"}, [&](const char* peer) {
      return TimeBounded([&] { g_sink = PeerSections(peer, path); }, std::max(3, reps / 50),
                         kPeerLimitS);
    });
    const double best = BestOf(peers);
    Row("W10", "floor", timed.first, timed.first.median, 0, "open, read it all, close");
    Row("W10", "profiles_sections", timed.second, timed.first.median, best);
    for (auto& p : peers) Row("W10", p.first, p.second, timed.first.median, best);
    return 0;
  }
  const char* path = small.c_str();
  const int sections = Sections(small);
  int turn = 0;
  // Every value differs from the one before, so each call replaces the file.
  const auto timed = TimePair(
      [&] {
        const std::string v = "one " + std::to_string(++turn);
        g_sink =
            static_cast<size_t>(WritePrivateProfileString("section0", "key3", v.c_str(), path));
      },
      [&] {
        profiles_edit* e = profiles_edit_open(path);
        ++turn;
        for (int i = 0; i < 5; ++i) {
          const std::string section = "section" + std::to_string(i % sections);
          const std::string v = "v" + std::to_string(turn) + "-" + std::to_string(i);
          profiles_edit_set(e, section.c_str(), "key3", v.c_str());
        }
        g_sink = static_cast<size_t>(profiles_edit_commit(e, nullptr));
        profiles_edit_close(e);
      },
      reps);
  // The peers on copies of the profile, five sets and one save each.
  const std::string original = ReadAll(small);
  const auto peers = Peers({"iniparser", "SimpleIni", "GKeyFile"}, [&](const char* peer) {
    const std::string copy = small + "." + peer;
    WriteAll(copy, original);
    return TimeBounded(
        [&] {
          ++turn;
          std::vector<Query> sets;
          for (int i = 0; i < 5; ++i)
            sets.push_back({"section" + std::to_string(i % sections), "key3",
                            "v" + std::to_string(turn) + "-" + std::to_string(i)});
          PeerFiveSets(peer, copy.c_str(), sets);
        },
        reps, kPeerLimitS);
  });
  const double best = BestOf(peers);
  Row("W11", "WritePrivateProfileString", timed.first, timed.first.median, 0, "one set");
  Row("W11", "profiles_edit_commit", timed.second, timed.first.median, best,
      "five sets, x one set");
  for (auto& p : peers)
    Row("W11", p.first, p.second, timed.first.median, best, "five sets, one save");
  return 0;
}

int RunWorkload(const std::string& w, const std::string& small, const std::string& large,
                int reps) {
  if (w == "W7") return RunProcessWorkload(small, reps);
  if (w == "W8") return RunEditWorkload(small, reps);
  if (w == "W9" || w == "W10" || w == "W11") return RunCallsWorkload(w, small, large, reps);
  const bool big = w == "W2" || w == "W5";
  const std::string& file = big ? large : small;
  const char* path = file.c_str();
  const int sections = Sections(file);
  Query q{"section" + std::to_string(w == "W5" ? sections / 2 : sections - 1), "key3", ""};
  if (w == "W3") q.section = "section4";
  if (big) reps = std::max(3, reps / 50);
  // A small lookup takes microseconds: many more turns give a steady median.
  if (w == "W1" || w == "W3") reps *= 20;
  char out[4096];

  if (w == "W1" || w == "W2" || w == "W3") {
    const bool list = w == "W3";
    // W1 and W3 against the locked read (the least a reader that never sees
    // half of an overwrite does) and the bare one; W2 against the bare read
    // and read + memchr.
    const auto timed = TimeThree(
        [&] { big ? FloorOpenReadClose(path) : FloorLockedRead(path); },
        [&] { big ? FloorReadMemchr(path) : FloorOpenReadClose(path); },
        [&] {
          g_sink = static_cast<size_t>(GetPrivateProfileString(
              q.section.c_str(), list ? nullptr : q.key.c_str(), "", out, sizeof out, path));
        },
        reps);
    const Stats& floor = timed[0];
    const Stats& second_floor = timed[1];
    const Stats& ours = timed[2];
    std::vector<std::pair<const char*, Stats>> peers;
    if (std::getenv("BENCH_NO_PEERS") != nullptr) {
    } else if (!list) {
      peers.push_back(
          {"inih", TimeBounded([&] { g_sink = InihGet(path, q).size(); }, reps, kPeerLimitS)});
      peers.push_back({"iniparser", TimeBounded([&] { g_sink = IniparserGet(path, q).size(); },
                                                reps, kPeerLimitS)});
      peers.push_back({"SimpleIni", TimeBounded([&] { g_sink = SimpleIniGet(path, q).size(); },
                                                reps, kPeerLimitS)});
      peers.push_back(
          {"GKeyFile", TimeBounded([&] { g_sink = GKeyGet(path, q).size(); }, reps, kPeerLimitS)});
    } else {
      peers.push_back({"inih", Time(
                                   [&] {
                                     Query k{q.section, "", ""};
                                     ini_parse(path, InihKeys, &k);
                                     g_sink = k.value.size();
                                   },
                                   reps)});
      peers.push_back({"iniparser", Time(
                                        [&] {
                                          dictionary* d = iniparser_load(path);
                                          int n = iniparser_getsecnkeys(d, q.section.c_str());
                                          std::vector<const char*> keys(static_cast<size_t>(n) + 1);
                                          iniparser_getseckeys(d, q.section.c_str(), keys.data());
                                          g_sink = static_cast<size_t>(n);
                                          iniparser_freedict(d);
                                        },
                                        reps)});
      peers.push_back({"SimpleIni", Time(
                                        [&] {
                                          CSimpleIniA ini;
                                          ini.LoadFile(path);
                                          CSimpleIniA::TNamesDepend keys;
                                          ini.GetAllKeys(q.section.c_str(), keys);
                                          g_sink = keys.size();
                                        },
                                        reps)});
      peers.push_back(
          {"GKeyFile", Time(
                           [&] {
                             GKeyFile* kf = g_key_file_new();
                             g_key_file_load_from_file(kf, path, G_KEY_FILE_NONE, nullptr);
                             gsize n = 0;
                             gchar** keys = g_key_file_get_keys(kf, q.section.c_str(), &n, nullptr);
                             g_strfreev(keys);
                             g_key_file_free(kf);
                             g_sink = n;
                           },
                           reps)});
    }
    double best = 0;  // none without peers
    for (auto& p : peers)
      if (p.second.median >= 0 && (best == 0 || p.second.median < best)) best = p.second.median;
    Row(w.c_str(), "floor", floor, floor.median, 0,
        big ? "open, read it all, close" : "open, shared OFD lock, read, close");
    Row(w.c_str(), big ? "read + memchr" : "bare read", second_floor, floor.median, 0,
        big ? "read() in 64 KiB blocks + memchr" : "open, read, close");
    Row(w.c_str(), "profiles", ours, floor.median, best);
    if (big) Row(w.c_str(), "profiles", ours, second_floor.median, best, "x read + memchr");
    for (auto& p : peers) Row(w.c_str(), p.first, p.second, floor.median, best);
    return 0;
  }

  // Updates: each round sets the key to the other of two values, so every
  // call really changes the file. Peers work on copies of the same file.
  const std::string original = ReadAll(file);
  const std::string old_line = "key3=value";
  int flip = 0;
  auto next_value = [&] { return std::string((flip++ & 1) ? "one" : "two"); };
  const auto timed = TimePair([&] { FloorRewrite(path); },
                              [&] {
                                g_sink = static_cast<size_t>(WritePrivateProfileString(
                                    q.section.c_str(), q.key.c_str(), next_value().c_str(), path));
                              },
                              reps);
  const Stats& floor = timed.first;
  const Stats& ours = timed.second;
  WriteAll(file, original);
  WritePrivateProfileString(q.section.c_str(), q.key.c_str(), "kept", path);
  std::string after = ReadAll(file);
  size_t at = original.find("[" + q.section + "]");
  size_t line = original.find("key3=", at);
  std::string old_full = original.substr(line, original.find("\r\n", line) - line);
  const char* ours_note = Survived(original, after, old_full, "key3=kept");
  WriteAll(file, original);

  struct Peer {
    const char* name;
    void (*set)(const char*, const Query&);
  };
  const Peer peers[] = {
      {"iniparser", IniparserSet}, {"SimpleIni", SimpleIniSet}, {"GKeyFile", GKeySet}};
  std::vector<std::pair<const Peer*, Stats>> results;
  std::vector<const char*> notes;
  const bool with_peers = std::getenv("BENCH_NO_PEERS") == nullptr;
  for (const Peer& p : peers) {
    if (!with_peers) break;
    const std::string copy = file + "." + p.name;
    WriteAll(copy, original);
    Stats s = TimeBounded(
        [&] {
          Query set = q;
          set.value = next_value();
          p.set(copy.c_str(), set);
        },
        reps, kPeerLimitS);
    if (s.median >= 0) {
      WriteAll(copy, original);
      Query set = q;
      set.value = "kept";
      p.set(copy.c_str(), set);
      notes.push_back(Survived(original, ReadAll(copy), old_full, "key3=kept") ==
                              std::string("rest of file kept")
                          ? "rest of file kept"
                          : "rest of file changed");
    } else {
      notes.push_back("");
    }
    std::remove(copy.c_str());
    results.push_back({&p, s});
  }
  double best = 1e300;
  for (auto& r : results)
    if (r.second.median >= 0) best = std::min(best, r.second.median);
  Row(w.c_str(), "floor", floor, floor.median, 0);
  Row(w.c_str(), "profiles", ours, floor.median, best, ours_note);
  for (size_t i = 0; i < results.size(); ++i)
    Row(w.c_str(), results[i].first->name, results[i].second, floor.median, best, notes[i]);
  return 0;
}

long MaxRssKiB() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "generate") {
    const std::string kind = argv[2];
    std::string data;
    if (kind == "small")
      data = Generate({10, 6, true, false}, 0);
    else if (kind == "large")
      data = Generate({0, 8, false, true}, 64u << 20);
    else if (kind == "huge")
      data = Generate({0, 8, false, true}, 256u << 20);
    else if (kind == "tiny")
      data = Generate({0, 8, false, true}, 64u << 10);
    else
      return 2;
    WriteAll(argv[3], data);
    size_t sections = 0, keys = 0;
    for (size_t at = 0; at < data.size(); at = data.find('\n', at) + 1) {
      sections += data[at] == '[';
      keys += data[at] == 'k';
    }
    std::printf("%s: %zu bytes, %zu sections, %zu keys\n", kind.c_str(), data.size(), sections,
                keys);
    return 0;
  }
  if (argc >= 5 && std::string(argv[1]) == "run") {
    const int reps = argc >= 6 ? std::atoi(argv[5]) : 300;
    return RunWorkload(argv[2], argv[3], argv[4], reps);
  }
  if (argc >= 4 && std::string(argv[1]) == "rss") {
    const std::string what = argv[2];
    const char* path = argv[3];
    const int sections = Sections(path);
    const std::string last = "section" + std::to_string(sections - 1);
    const std::string mid = "section" + std::to_string(sections / 2);
    char out[256];
    const long idle = MaxRssKiB();
    if (what == "W2")
      GetPrivateProfileString(last.c_str(), "key3", "", out, sizeof out, path);
    else if (what == "W5")
      WritePrivateProfileString(mid.c_str(), "key3", "rss", path);
    else if (what == "W9") {
      size_t n = 0;
      profiles_entries(path, last.c_str(), CountEntry, &n);
    } else if (what == "W10") {
      size_t n = 0;
      profiles_sections(path, CountSection, &n);
    } else
      FloorReadMemchr(path);
    std::printf("%ld\n", MaxRssKiB() - idle);
    return 0;
  }
  std::fprintf(stderr, "usage: see the top of bench.cpp\n");
  return 2;
}
