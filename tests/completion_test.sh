#!/usr/bin/env bash
# The bash completion of profiles(1): commands, options, and section and key
# names read from the file by the built command.
# Usage: completion_test.sh COMPLETION_FILE PROFILES_BINARY
set -uo pipefail
completion="$1" cli="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The command as the completion finds it on PATH (through the emulator for
# a cross build).
printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${PROFILES_EMULATOR:-}" "$cli" > "$work/bin/profiles"
chmod +x "$work/bin/profiles"
cd "$work"
printf '[Window]\r\nColour=blue\r\nWidth=640\r\n[Two Words]\r\nk=v\r\n' > app.ini
export PATH="$work/bin:$PATH"
# shellcheck source=/dev/null
source "$completion"
status=0
expect() {  # expect "WANTED" WORD...: completes the last word
  local want="$1"
  shift
  COMP_WORDS=(profiles "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _profiles || true
  local got
  got="$(printf '%s|' "${COMPREPLY[@]}")"
  if [ "$got" != "$want" ]; then
    echo "completion of '$*': got '$got', wanted '$want'"
    status=1
  fi
}
expect "get|get-int|" ge
expect "--default=|" get --d
expect "Window|Two\\ Words|" get app.ini ""
expect "Two\\ Words|" keys -z -- app.ini T
expect "Colour|" set app.ini Window C
expect "Width|" get app.ini window W
expect "|" sections app.ini ""  # nothing: printf prints the separator alone
expect "Window|" delete app.ini W
[ $status -eq 0 ] && echo "completion: all cases complete as expected"
exit $status
