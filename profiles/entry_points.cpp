// The three C entry points: each runs its call over the real file system.
// Every failure, out of memory too, comes back as the call's result with
// errno; nothing here needs the C++ runtime.

#include <cerrno>

#include "profiles/internal.h"

namespace {

// Runs `call`. Built with exceptions, a room that still allocates through
// operator new reports out of memory as std::bad_alloc: then `oom` gives
// the result instead, with ENOMEM, and no exception reaches the C caller.
// Built without them (as the library is meant to be), `call` alone.
template <typename Call, typename Oom>
auto Shielded(Call call, Oom oom) -> decltype(call()) {
#if defined(__cpp_exceptions)
  try {
    return call();
  } catch (...) {
    const auto r = oom();
    errno = ENOMEM;
    return r;
  }
#else
  static_cast<void>(oom);
  return call();
#endif
}

}  // namespace

extern "C" {

int16_t GetPrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                                LPCSTR lpDefault, LPSTR lpReturnedString,
                                int16_t nSize, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return Shielded(
      [&] {
        return profiles::GetString(fs, lpApplicationName, lpKeyName, lpDefault,
                                   lpReturnedString, nSize, lpFileName);
      },
      [&] {
        // Out of memory before the lookup touched the buffer, so the
        // default is still whole, unless it lies in the buffer.
        int16_t n = 0;
        if (lpReturnedString != nullptr && nSize >= 2) {
          const bool usable = lpKeyName != nullptr && lpDefault != nullptr &&
                              !profiles::Overlaps(lpDefault, lpReturnedString, nSize);
          n = profiles::ReturnDefault(usable ? lpDefault : nullptr, lpReturnedString, nSize);
        } else if (lpReturnedString != nullptr && nSize == 1) {
          lpReturnedString[0] = '\0';
        }
        return n;
      });
}

WORD GetPrivateProfileInt(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                          int16_t nDefault, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return Shielded(
      [&] { return profiles::GetInt(fs, lpApplicationName, lpKeyName, nDefault, lpFileName); },
      [&] { return static_cast<WORD>(nDefault); });
}

BOOL WritePrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                               LPCSTR lpString, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return Shielded(
      [&] {
        return profiles::WriteString(fs, lpApplicationName, lpKeyName, lpString, lpFileName);
      },
      [] { return static_cast<BOOL>(0); });
}

}  // extern "C"
