// The three C entry points: each runs its call over the real file system,
// and no exception ever crosses into the caller's C code.

#include <cerrno>

#include "profiles/internal.h"

extern "C" {

int16_t GetPrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                                LPCSTR lpDefault, LPSTR lpReturnedString,
                                int16_t nSize, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  try {
    profiles::os::PosixFs fs;
    return profiles::GetString(fs, lpApplicationName, lpKeyName, lpDefault,
                               lpReturnedString, nSize, lpFileName);
  } catch (...) {
    // Out of memory before the lookup touched the buffer, so the default
    // is still whole, unless it lies in the buffer.
    int16_t n = 0;
    if (lpReturnedString != nullptr && nSize >= 2) {
      const bool usable = lpKeyName != nullptr && lpDefault != nullptr &&
                          !profiles::Overlaps(lpDefault, lpReturnedString, nSize);
      n = profiles::ReturnDefault(usable ? lpDefault : nullptr, lpReturnedString, nSize);
    } else if (lpReturnedString != nullptr && nSize == 1) {
      lpReturnedString[0] = '\0';
    }
    errno = ENOMEM;
    return n;
  }
}

WORD GetPrivateProfileInt(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                          int16_t nDefault, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  try {
    profiles::os::PosixFs fs;
    return profiles::GetInt(fs, lpApplicationName, lpKeyName, nDefault, lpFileName);
  } catch (...) {
    errno = ENOMEM;
    return static_cast<WORD>(nDefault);
  }
}

BOOL WritePrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                               LPCSTR lpString, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  try {
    profiles::os::PosixFs fs;
    return profiles::WriteString(fs, lpApplicationName, lpKeyName, lpString, lpFileName);
  } catch (...) {
    // Whatever the update had prepared went with the unwinding.
    errno = ENOMEM;
    return 0;
  }
}

}  // extern "C"
