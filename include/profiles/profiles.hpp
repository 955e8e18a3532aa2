// SPDX-License-Identifier: MIT
// profiles for C++17: the calls of <profiles/profiles.h> with standard
// strings, ranges and std::error_code. Header only, over the C calls, which
// keep every contract they state there; this header adds none of its own.
//
//   for (auto& s : profiles::sections("app.ini")) std::cout << s << '\n';
//   profiles::edit e("app.ini");
//   e.set("Window", "Width", "640");
//   e.delete_key("Window", "Old");
//   if (std::error_code ec = e.commit()) std::cerr << ec.message() << '\n';
//
// Failures are std::error_code values in the generic category (the C
// call's errno); nothing throws unless asked for with or_throw(), which
// throws std::system_error and exists only where exceptions are enabled.

#ifndef PROFILES_PROFILES_HPP_
#define PROFILES_PROFILES_HPP_

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "profiles/profiles.h"

namespace profiles {

// The library's version as built, "1.1.0".
inline std::string_view version() noexcept { return profiles_version(); }

// One key of a section and the value a lookup of it reads.
struct entry {
  std::string key;
  std::string value;
  bool operator==(const entry& o) const { return key == o.key && value == o.value; }
};

// What a walk found, in file order, and why it stopped short, if it did:
// iterate it as a vector; error() is empty when the walk read the profile.
template <typename T>
class listing {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  const std::vector<T>& items() const noexcept { return items_; }
  const std::error_code& error() const noexcept { return error_; }
  explicit operator bool() const noexcept { return !error_; }
#if defined(__cpp_exceptions)
  // The listing, or a std::system_error for its failure.
  const listing& or_throw() const {
    if (error_) throw std::system_error(error_);
    return *this;
  }
#endif

 private:
  template <typename>
  friend struct detail_access;
  std::vector<T> items_;
  std::error_code error_;
};

template <typename T>
struct detail_access {
  static std::vector<T>& items(listing<T>& l) { return l.items_; }
  static void fail(listing<T>& l) { l.error_ = std::error_code(errno, std::generic_category()); }
};

namespace detail {

inline std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

inline int add_section(void* ctx, const char* name) {
  detail_access<std::string>::items(*static_cast<listing<std::string>*>(ctx)).emplace_back(name);
  return 0;
}

inline int add_entry(void* ctx, const char* key, const char* value) {
  detail_access<entry>::items(*static_cast<listing<entry>*>(ctx)).push_back(entry{key, value});
  return 0;
}

// A callback's result: false (or nothing) goes on, as the C walks want a
// zero; a callable returning bool goes on while it returns true.
template <typename F, typename... A>
int go_on(F& f, A... a) {
  if constexpr (std::is_same_v<std::invoke_result_t<F&, A...>, bool>) {
    return f(a...) ? 0 : 1;
  } else {
    f(a...);
    return 0;
  }
}

template <typename F>
int call_section(void* ctx, const char* name) {
  return go_on(*static_cast<F*>(ctx), std::string_view(name));
}

template <typename F>
int call_entry(void* ctx, const char* key, const char* value) {
  return go_on(*static_cast<F*>(ctx), std::string_view(key), std::string_view(value));
}

}  // namespace detail

// Every section a lookup can reach (profiles_sections).
inline listing<std::string> sections(const std::string& file) {
  listing<std::string> l;
  if (profiles_sections(file.c_str(), detail::add_section, &l) == 0)
    detail_access<std::string>::fail(l);
  return l;
}

// One finding of the linter: the line, counted from 1, and what lookups
// read there, in words.
struct finding {
  unsigned long line;
  std::string what;
  bool operator==(const finding& o) const { return line == o.line && what == o.what; }
};

namespace detail {
inline int add_finding(void* ctx, unsigned long line, const char* what) {
  detail_access<finding>::items(*static_cast<listing<finding>*>(ctx))
      .push_back(finding{line, what});
  return 0;
}
}  // namespace detail

// The lines lookups read otherwise than a person would (profiles_check).
inline listing<finding> check(const std::string& file) {
  listing<finding> l;
  if (profiles_check(file.c_str(), detail::add_finding, &l) == 0) detail_access<finding>::fail(l);
  return l;
}

// Every key of `section` with its value (profiles_entries).
inline listing<entry> entries(const std::string& file, const std::string& section) {
  listing<entry> l;
  if (profiles_entries(file.c_str(), section.c_str(), detail::add_entry, &l) == 0)
    detail_access<entry>::fail(l);
  return l;
}

// The streaming forms: `f(std::string_view)` for each section, or
// `f(std::string_view key, std::string_view value)` for each entry, the
// views valid during the call; a callable returning bool stops the walk
// with false.
template <typename F>
std::error_code for_each_section(const std::string& file, F&& f) {
  using Fn = std::remove_reference_t<F>;
  if (profiles_sections(file.c_str(), detail::call_section<Fn>, &f) == 0)
    return detail::last_error();
  return {};
}

template <typename F>
std::error_code for_each_entry(const std::string& file, const std::string& section, F&& f) {
  using Fn = std::remove_reference_t<F>;
  if (profiles_entries(file.c_str(), section.c_str(), detail::call_entry<Fn>, &f) == 0)
    return detail::last_error();
  return {};
}

// The path every call uses for `file` (profiles_which); with ENOENT, the
// name an update would create.
inline std::string which(const std::string& file, std::error_code& ec) {
  std::string path(256, '\0');
  for (;;) {
    const std::size_t n = profiles_which(file.c_str(), &path[0], path.size());
    const int err = errno;
    if (n != 0) {
      ec.clear();
      path.resize(n);
      return path;
    }
    if (err == ERANGE) {
      path.resize(path.size() * 2);
      continue;
    }
    ec = std::error_code(err, std::generic_category());
    path.resize(path.find('\0'));
    return path;
  }
}

// A reader of one profile with options (profiles_read_*).
class reader {
 public:
  explicit reader(const std::string& file)
      : r_(profiles_read_open(file.c_str())),
        error_(r_ ? std::error_code() : detail::last_error()) {}
  ~reader() { profiles_read_close(r_); }
  reader(reader&& o) noexcept : r_(std::exchange(o.r_, nullptr)), error_(o.error_) {}
  reader& operator=(reader&& o) noexcept {
    std::swap(r_, o.r_);
    std::swap(error_, o.error_);
    return *this;
  }
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Why the reader could not be made, if it could not.
  const std::error_code& error() const noexcept { return error_; }

  // How long each read waits for an in-place update's overwrite.
  std::error_code wait(std::chrono::milliseconds ms) {
    if (error_) return error_;
    if (profiles_read_wait(r_, static_cast<int>(ms.count())) == 0) return detail::last_error();
    return {};
  }

  listing<std::string> sections() const {
    listing<std::string> l;
    if (r_ == nullptr || profiles_read_sections(r_, detail::add_section, nullptr, &l) == 0) fail(l);
    return l;
  }

  listing<entry> entries(const std::string& section) const {
    listing<entry> l;
    if (r_ == nullptr || profiles_read_entries(r_, section.c_str(), detail::add_entry, &l) == 0)
      fail(l);
    return l;
  }

  // Every section with its entries, in one pass under one lock: `on_section(
  // std::string_view)` then `on_entry(std::string_view, std::string_view)`
  // for each of its keys.
  template <typename S, typename E>
  std::error_code walk(S&& on_section, E&& on_entry) const {
    if (r_ == nullptr) return error_;
    struct Both {
      std::remove_reference_t<S>& s;
      std::remove_reference_t<E>& e;
    } both{on_section, on_entry};
    auto section = [](void* ctx, const char* name) {
      return detail::go_on(static_cast<Both*>(ctx)->s, std::string_view(name));
    };
    auto entry = [](void* ctx, const char* key, const char* value) {
      return detail::go_on(static_cast<Both*>(ctx)->e, std::string_view(key),
                           std::string_view(value));
    };
    if (profiles_read_sections(r_, section, entry, &both) == 0) return detail::last_error();
    return {};
  }

  // The linter's findings, with the reader's wait (profiles_read_check).
  listing<finding> check() const {
    listing<finding> l;
    if (r_ == nullptr || profiles_read_check(r_, detail::add_finding, &l) == 0) fail(l);
    return l;
  }

  // Whether the section, or the key in it, is there (an empty value
  // counts); false with `ec` set when the profile could not be read.
  bool exists(const std::string& section, const char* key, std::error_code& ec) const {
    ec.clear();
    if (r_ == nullptr) {
      ec = error_;
      return false;
    }
    if (profiles_read_exists(r_, section.c_str(), key) == 1) return true;
    if (errno != ENOENT) ec = detail::last_error();
    return false;
  }

  // The value a lookup finds (at most 255 bytes), or nothing when it finds
  // none or an empty one; `ec` set when the profile could not be read.
  std::optional<std::string> get(const std::string& section, const std::string& key,
                                 std::error_code& ec) const {
    ec.clear();
    if (r_ == nullptr) {
      ec = error_;
      return std::nullopt;
    }
    char buf[256];
    const int before = errno;
    errno = 0;
    const int16_t n =
        profiles_read_string(r_, section.c_str(), key.c_str(), nullptr, buf, sizeof buf);
    if (errno != 0) ec = detail::last_error();
    errno = before;
    if (ec || n == 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // The value as GetPrivateProfileInt converts it, or nothing.
  std::optional<unsigned> get_int(const std::string& section, const std::string& key,
                                  std::error_code& ec) const {
    ec.clear();
    if (r_ == nullptr) {
      ec = error_;
      return std::nullopt;
    }
    unsigned v = 0;
    if (profiles_read_int(r_, section.c_str(), key.c_str(), &v) == 1) return v;
    if (errno != ENOENT) ec = detail::last_error();
    return std::nullopt;
  }

 private:
  template <typename T>
  void fail(listing<T>& l) const {
    if (r_ == nullptr) errno = error_.value();
    detail_access<T>::fail(l);
  }
  profiles_read* r_;
  std::error_code error_;
};

// Several changes in one replacement under one lock, or none
// (profiles_edit_*). A change that is refused (EINVAL: it could never be
// written as asked) is kept as the edit's error, and commit() then gives
// it without writing anything, so that a sequence of calls commits as
// asked or not at all.
class edit {
 public:
  explicit edit(const std::string& file)
      : e_(profiles_edit_open(file.c_str())),
        error_(e_ ? std::error_code() : detail::last_error()) {}
  ~edit() { profiles_edit_close(e_); }
  edit(edit&& o) noexcept : e_(std::exchange(o.e_, nullptr)), error_(o.error_) {}
  edit& operator=(edit&& o) noexcept {
    std::swap(e_, o.e_);
    std::swap(error_, o.error_);
    return *this;
  }
  edit(const edit&) = delete;
  edit& operator=(const edit&) = delete;

  std::error_code set(const std::string& section, const std::string& key,
                      const std::string& value) {
    return take(profiles_edit_set(e_, section.c_str(), key.c_str(), value.c_str()));
  }
  std::error_code delete_key(const std::string& section, const std::string& key) {
    return take(profiles_edit_delete_key(e_, section.c_str(), key.c_str()));
  }
  std::error_code delete_section(const std::string& section) {
    return take(profiles_edit_delete_section(e_, section.c_str()));
  }
  // Every section of the name (profiles_edit_delete_sections).
  std::error_code delete_sections(const std::string& section) {
    return take(profiles_edit_delete_sections(e_, section.c_str()));
  }
  // The sets of the fragment on descriptor `fd` (profiles_edit_merge);
  // `line` (when given) the refused line.
  std::error_code merge(int fd, unsigned long* line = nullptr) {
    return take(profiles_edit_merge(e_, fd, line));
  }
  // Why the last refused change could never be written, in words.
  std::string_view why() const noexcept { return profiles_edit_why(e_); }
  std::error_code wait(std::chrono::milliseconds ms) {
    return take(profiles_edit_wait(e_, static_cast<int>(ms.count())));
  }
  std::error_code mode(unsigned bits) { return take(profiles_edit_mode(e_, bits)); }
  std::error_code require_key(const std::string& section, const std::string& key) {
    return take(profiles_edit_require_key(e_, section.c_str(), key.c_str()));
  }

  // The first refusal, or why the edit could not be made.
  const std::error_code& error() const noexcept { return error_; }

  // Every change on disk, or none; `changed` (when given) whether any byte
  // of the profile changed. After a refused change it gives that refusal
  // and writes nothing, so that an edit whose changes were not all taken
  // never writes the rest of them (the C handle itself stays usable).
  std::error_code commit(bool* changed = nullptr) {
    if (changed != nullptr) *changed = false;
    if (error_) return error_;
    int did = 0;
    const int r = profiles_edit_commit(e_, &did);
    if (changed != nullptr) *changed = did != 0;
    return r == 1 ? std::error_code() : detail::last_error();
  }

  // The profile as commit() would leave it, touching nothing.
  std::error_code dry_run(std::string& out, bool* changed = nullptr) const {
    if (changed != nullptr) *changed = false;
    if (error_) return error_;
    out.clear();
    auto append = [](void* ctx, const char* data, std::size_t n) {
      static_cast<std::string*>(ctx)->append(data, n);
      return 0;
    };
    int did = 0;
    const int r = profiles_edit_dry_run(e_, append, &out, &did);
    if (changed != nullptr) *changed = did != 0;
    return r == 1 ? std::error_code() : detail::last_error();
  }

 private:
  std::error_code take(int result) {
    if (e_ == nullptr) return error_;
    if (result == 1) return {};
    const std::error_code ec = detail::last_error();
    if (!error_) error_ = ec;
    return ec;
  }
  profiles_edit* e_;
  std::error_code error_;
};

}  // namespace profiles

#endif  // PROFILES_PROFILES_HPP_
