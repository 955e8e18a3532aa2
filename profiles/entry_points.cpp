// SPDX-License-Identifier: MIT
// The three C entry points: each runs its call over the real file system.
// Every failure, out of memory too, comes back as the call's result with
// errno; nothing here needs the C++ runtime.

#include "profiles/internal.h"

extern "C" {

int16_t GetPrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                                LPCSTR lpDefault, LPSTR lpReturnedString,
                                int16_t nSize, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::GetString(fs, lpApplicationName, lpKeyName, lpDefault, lpReturnedString, nSize,
                             lpFileName);
}

WORD GetPrivateProfileInt(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                          int16_t nDefault, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::GetInt(fs, lpApplicationName, lpKeyName, nDefault, lpFileName);
}

BOOL WritePrivateProfileString(LPCSTR lpApplicationName, LPCSTR lpKeyName,
                               LPCSTR lpString, LPCSTR lpFileName) PROFILES_NOEXCEPT {
  profiles::os::PosixFs fs;
  return profiles::WriteString(fs, lpApplicationName, lpKeyName, lpString, lpFileName);
}

}  // extern "C"
