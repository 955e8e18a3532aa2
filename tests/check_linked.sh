#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless each program, as a shared build links it, takes the library
# from libprofiles.so.1 and carries none of its code: it names that library
# among its NEEDED entries, defines none of the library's calls, and defines
# nothing in namespace profiles but the command's own (profiles::cli), so
# that no lookup, edit, update or listing of the library is compiled into
# it and one update of the library reaches every program. Reads the symbol
# tables with nm, the dynamic section with readelf.
# Usage: check_linked.sh PROGRAM...
set -euo pipefail
nm="${NM:-nm}"
readelf="${READELF:-readelf}"
status=0
fail() { echo "check_linked: $1"; status=1; }
for program in "$@"; do
  if ! "$readelf" -d -W "$program" | grep -q 'NEEDED.*\[libprofiles\.so\.1\]'; then
    fail "$program does not name libprofiles.so.1 among its NEEDED libraries"
  fi
  # Every defined symbol, demangled: code, data, weak instances alike.
  defined="$("$nm" -C --defined-only "$program" | sed 's/^[0-9a-fA-F]* *[A-Za-z] //')"
  calls="$(echo "$defined" | grep -E '^(GetPrivateProfile(String|Int)|WritePrivateProfileString|profiles_[a-z_]+)$' || true)"
  library="$(echo "$defined" | grep -E '^((vtable|typeinfo|typeinfo name|VTT|guard variable) for )?([a-z ]+ )?profiles::' |
             grep -Ev '^((vtable|typeinfo|typeinfo name|VTT|guard variable) for )?([a-z ]+ )?profiles::cli::' || true)"
  if [ -n "$calls" ]; then
    fail "$program defines the library's calls: $(echo $calls)"
  fi
  if [ -n "$library" ]; then
    fail "$program defines $(echo "$library" | wc -l) symbols of the library's code, among them:"
    echo "$library" | head -20 | sed 's/^/  /'
  fi
  if [ -z "$calls" ] && [ -z "$library" ]; then
    echo "check_linked: $program takes the library from libprofiles.so.1 and defines none of it" \
         "($(("$nm" -D --undefined-only "$program" | grep -cE ' (GetPrivateProfile|WritePrivateProfileString|profiles_)') || true) calls imported)"
  fi
done
exit $status
