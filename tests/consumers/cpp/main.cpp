// SPDX-License-Identifier: MIT
// A C++ program using the installed library: the three calls, and the rest
// through <profiles/profiles.hpp>.

#include <profiles/profiles.h>
#include <profiles/profiles.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

// Builds a profile with three keys, changes it through an edit object, and checks the result with
// free functions and then a reader. Calls that can fail hand back an error that is false on
// success, so a ! in a check asks for success. The first edit is committed twice, and later counts
// rest on the one section and three keys it leaves.
#define CHECK(c)                                        \
  do {                                                  \
    if (!(c)) {                                         \
      std::cout << "c++ consumer: failed: " #c << '\n'; \
      return 1;                                         \
    }                                                   \
  } while (0)

int main() {
  const char* file = "consumer-cpp.ini";
  std::remove(file);  // a run starts from no profile
  for (const char* key : {"one", "two", "three"})
    CHECK(WritePrivateProfileString("Keys", key, "1", file) == 1);
  char buf[256];
  // A null key asks for the section's key names, each ended by a NUL, with an empty string closing
  // the list.
  GetPrivateProfileString("Keys", nullptr, nullptr, buf, sizeof buf, file);
  std::vector<std::string> keys;
  // The step skips the name just stored and its NUL: one, two and three start at 0, 4 and 8, and
  // the empty string at 14 ends the loop.
  for (const char* p = buf; *p != '\0'; p += keys.back().size() + 1) keys.emplace_back(p);
  CHECK((keys == std::vector<std::string>{"one", "two", "three"}));
  CHECK(profiles::version() == "1.1.0");

  profiles::edit e(file);
  e.set("Keys", "four", "4");
  e.delete_key("Keys", "two");
  e.set("Other", "k", "v");
  e.require_key("Keys", "one");
  e.wait(std::chrono::milliseconds(500));
  e.mode(0600);
  std::string preview;
  bool changed = false;
  CHECK(!e.dry_run(preview, &changed) && changed);
  CHECK(!e.commit(&changed) && changed);
  // The edit takes further changes after a commit; the second one removes Other, while preview
  // still holds the earlier text.
  e.delete_section("Other");
  CHECK(!e.commit());

  std::vector<std::string> names;
  for (auto& s : profiles::sections(file)) names.push_back(s);
  CHECK((names == std::vector<std::string>{"Keys"}));
  std::string listed;
  for (auto& entry : profiles::entries(file, "Keys")) listed += entry.key + "=" + entry.value + ";";
  CHECK(listed == "one=1;three=1;four=4;");
  CHECK(preview.find("Other") != std::string::npos);
  int walked = 0;
  CHECK(!profiles::for_each_section(file, [&](std::string_view) { ++walked; }));
  CHECK(!profiles::for_each_entry(file, "Keys", [&](std::string_view, std::string_view) {
    return ++walked < 2;  // stops after the first key
  }));
  // The section walk leaves 1 and the first key makes it 2, where the callback returns false;
  // going on would give 4.
  CHECK(walked == 2);
  std::error_code ec;
  CHECK(profiles::which(file, ec) == file && !ec);
  CHECK(profiles::entries(file, "None").error() == std::errc::no_such_file_or_directory);

  profiles::reader r(file);
  CHECK(!r.error() && !r.wait(std::chrono::milliseconds(0)));
  CHECK(r.sections().size() == 1 && r.entries("keys").size() == 3);
  CHECK(r.exists("Keys", "FOUR", ec) && !ec);
  CHECK(r.get("Keys", "four", ec).value_or("") == "4");
  CHECK(r.get_int("Keys", "four", ec).value_or(0) == 4);
  int in_walk = 0;
  CHECK(!r.walk([&](std::string_view) { ++in_walk; },
                [&](std::string_view, std::string_view) { ++in_walk; }));
  CHECK(in_walk == 4);
  CHECK(r.check().empty() && !r.check().error());
  CHECK(profiles::check(file).empty() && !profiles::check(file).error());
  profiles::edit all(file);
  CHECK(!all.delete_sections("Keys"));
  CHECK(all.set("Bad]", "k", "v") == std::errc::invalid_argument && !all.why().empty());
  // The refusal holds for the commit: the delete taken before it is not written.
  CHECK(all.commit() == std::errc::invalid_argument && profiles::sections(file).size() == 1);
  CHECK(profiles::edit(file).merge(-1) == std::errc::invalid_argument);
  std::cout << "c++ consumer:";
  // These names were read before the edit, so they still include two, which listed lacks.
  for (const std::string& k : keys) std::cout << ' ' << k;
  std::cout << ", then " << listed << '\n';
  return 0;
}
