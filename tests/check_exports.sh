#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails unless a built library shows the world its calls and nothing else.
# A shared library: its dynamic symbol table defines exactly the calls, each
# in the version node of the release that added it (PROFILES_1.0: the three
# first calls; PROFILES_1.1: the rest). A static library: it defines no
# global name but the calls and names in namespace profiles (and weak
# instances of standard templates), so that it clashes with nothing it is
# linked with; and the calls are hidden, so that a consumer's own shared
# library that takes them in does not export them. Reads the symbol tables
# with readelf, which reads every ELF target.
# Usage: check_exports.sh LIBRARY...
set -euo pipefail
v10='GetPrivateProfileInt GetPrivateProfileString WritePrivateProfileString'
v11='profiles_version profiles_sections profiles_entries profiles_which profiles_check
profiles_read_open profiles_read_close profiles_read_wait profiles_read_sections
profiles_read_entries profiles_read_check profiles_read_exists profiles_read_string profiles_read_int
profiles_edit_open profiles_edit_set profiles_edit_delete_key profiles_edit_delete_section
profiles_edit_delete_sections profiles_edit_merge profiles_edit_why profiles_edit_each
profiles_edit_wait profiles_edit_mode profiles_edit_require_key profiles_edit_commit
profiles_edit_dry_run profiles_edit_close'
want="$(printf '%s\n' $v10 $v11 | LC_ALL=C sort)"
want_versioned="$( (for n in $v10; do echo "$n@@PROFILES_1.0"; done
                    for n in $v11; do echo "$n@@PROFILES_1.1"; done) | LC_ALL=C sort)"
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
             grep -Ev '^PROFILES_[0-9.]+(@@PROFILES_[0-9.]+)?$' | LC_ALL=C sort -u)"
      if [ "$got" != "$want_versioned" ]; then
        fail "$lib exports other names or versions than the calls in their nodes:"
        diff <(echo "$want_versioned") <(echo "$got") || true
      else
        echo "check_exports: $lib exports exactly the calls, each in its version node"
      fi
      ;;
    *)
      syms="$(defined --syms "$lib")"
      # The PC thunks i686 code calls are the compiler's, one copy kept.
      got="$(echo "$syms" | awk -F'\t' '$1 == "GLOBAL" {print $3}' | grep -Ev '^((vtable|typeinfo|typeinfo name|VTT) for )?profiles::' |
             grep -v '^__x86\.get_pc_thunk\.' | LC_ALL=C sort -u)"
      if [ "$got" != "$want" ]; then
        fail "$lib defines unexpected global names:"
        diff <(echo "$want") <(echo "$got") || true
      else
        echo "check_exports: $lib defines no global names but the calls"
      fi
      visible="$(echo "$syms" | awk -F'\t' '$2 == "DEFAULT" {print $3}' | grep -xF "$want" | sort -u || true)"
      if [ -n "$visible" ]; then
        fail "$lib marks calls visible for re-export: $(echo $visible)"
      else
        echo "check_exports: $lib keeps the calls hidden"
      fi
      ;;
  esac
done
exit $status
