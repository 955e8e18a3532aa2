#!/usr/bin/env bash
# Fails unless a built library defines no global names but the three calls:
# everything else must live in namespace profiles (or be a weak instance of
# a standard template). A shared library must export the three calls only.
# Usage: check_exports.sh LIBRARY...
set -euo pipefail
want=$'GetPrivateProfileInt\nGetPrivateProfileString\nWritePrivateProfileString'
nm="${NM:-nm}"  # the target's nm for a cross build
status=0
for lib in "$@"; do
  case "$lib" in
    *.so*) got="$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort)" ;;
    *) got="$("$nm" -C -g --defined-only "$lib" | awk 'NF >= 3 && $2 ~ /^[TDBR]$/ {$1=""; $2=""; sub(/^  /, ""); print}' |
              grep -v '^profiles::' | sort)" ;;
  esac
  if [ "$got" != "$want" ]; then
    echo "check_exports: $lib defines unexpected global names:"
    diff <(echo "$want") <(echo "$got") || true
    status=1
  else
    echo "check_exports: $lib exports exactly the three calls"
  fi
done
exit $status
