#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless a built library shows the world the three calls and nothing
# else. A shared library: its dynamic symbol table defines exactly the three.
# A static library: it defines no global name but the three calls and names
# in namespace profiles (and weak instances of standard templates), so that
# it clashes with nothing it is linked with; and the three are hidden, so
# that a consumer's own shared library that takes them in does not export
# them. Reads the symbol tables with readelf, which reads every ELF target.
# Usage: check_exports.sh LIBRARY...
set -euo pipefail
want=$'GetPrivateProfileInt\nGetPrivateProfileString\nWritePrivateProfileString'
readelf="${READELF:-readelf}"
status=0
fail() { echo "check_exports: $1"; status=1; }
# Defined global and weak symbols: binding, visibility, name (demangled).
defined() {
  "$readelf" -W -C "$1" "$2" |
    awk '$1 ~ /^[0-9]+:$/ && ($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" {
           name = $8; for (i = 9; i <= NF; i++) name = name " " $i
           print $5 "\t" $6 "\t" name }'
}
for lib in "$@"; do
  case "$lib" in
    *.so*)
      # A named version node (PROFILES_1.0) is a symbol of its own too,
      # listed among the version definitions: no call.
      nodes="$("$readelf" -V -W "$lib" | sed -n 's/.*Index: [0-9]*  *Cnt: [0-9]*  *Name: \([^ ]*\).*/\1/p')"
      got="$(defined --dyn-syms "$lib" | awk -F'\t' '$2 != "HIDDEN" && $2 != "INTERNAL" {print $3}' |
             sed 's/@.*//' | { grep -vxF "${nodes:-@}" || true; } | sort -u)"
      if [ "$got" != "$want" ]; then
        fail "$lib exports other names than the three calls:"
        diff <(echo "$want") <(echo "$got") || true
      else
        echo "check_exports: $lib exports exactly the three calls"
      fi
      ;;
    *)
      syms="$(defined --syms "$lib")"
      # The PC thunks i686 code calls are the compiler's, one copy kept.
      got="$(echo "$syms" | awk -F'\t' '$1 == "GLOBAL" {print $3}' | grep -Ev '^((vtable|typeinfo|typeinfo name|VTT) for )?profiles::' |
             grep -v '^__x86\.get_pc_thunk\.' | sort -u)"
      if [ "$got" != "$want" ]; then
        fail "$lib defines unexpected global names:"
        diff <(echo "$want") <(echo "$got") || true
      else
        echo "check_exports: $lib defines no global names but the three calls"
      fi
      visible="$(echo "$syms" | awk -F'\t' '$2 == "DEFAULT" {print $3}' | grep -xF "$want" | sort -u || true)"
      if [ -n "$visible" ]; then
        fail "$lib marks calls visible for re-export: $(echo $visible)"
      else
        echo "check_exports: $lib keeps the three calls hidden"
      fi
      ;;
  esac
done
exit $status
