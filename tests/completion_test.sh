#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of profiles(1): commands, options, and section and key
# names read from the file by the built command, with words split as bash
# splits them (quotes, backslashes, '='), and nothing in a word ever run.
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
printf '[Window]\r\nColour=blue\r\nWidth=640\r\n[Two Words]\r\nk=v\r\nmy key=1\r\n' > app.ini
cp app.ini "sp ace.ini"
# Names a careless completion would run or expand.
printf '[$(touch ran1)]\r\n[`touch ran2`]\r\n[*]\r\nx=1\r\n' > odd.ini
export PATH="$work/bin:$PATH"
for lib in /usr/share/bash-completion/bash_completion /etc/bash_completion; do
  # shellcheck source=/dev/null
  [ -r "$lib" ] && { source "$lib"; break; }
done
if ! declare -F _init_completion >/dev/null; then
  # Skipped (77), or failed where every case must run.
  echo "lacks bash-completion"
  if [ "${PROFILES_TEST_REQUIRE_ALL:-}" = 1 ]; then exit 1; fi
  exit 77
fi
# shellcheck source=/dev/null
source "$completion"
status=0
# Splits LINE into COMP_WORDS as bash does: blanks outside quotes end a
# word, and each of COMP_WORDBREAKS' '=' and ':' is a word of its own.
split_line() {
  local line=$1 word="" c q="" i
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ -n $q ]]; then
      word+=$c
      [[ $c == "$q" ]] && q=""
      [[ $q == '"' && $c == '\' ]] && { word+=${line:i+1:1}; ((i++)); }
    elif [[ $c == '\' ]]; then
      word+=$c${line:i+1:1}
      ((i++))
    elif [[ $c == [\"\'] ]]; then
      word+=$c
      q=$c
    elif [[ $c == ' ' ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word=""
    elif [[ $c == [=:] ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      COMP_WORDS+=("$c")
      word=""
    else
      word+=$c
    fi
  done
  COMP_WORDS+=("$word")  # the word being completed, maybe empty
}
expect() {  # expect "WANTED" "LINE": completes LINE at its end
  local want="$1"
  COMP_LINE="profiles $2"
  COMP_POINT=${#COMP_LINE}
  split_line "$COMP_LINE"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _profiles profiles "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" || true
  local got
  got="$(printf '%s|' "${COMPREPLY[@]}")"
  if [ "$got" != "$want" ]; then
    echo "completion of '$2': got '$got', wanted '$want'"
    status=1
  fi
}
expect "get|get-int|" "ge"
expect "dump|delete|" "d"
expect "--default=|" "get --d"
expect "--existing|" "set --e"
expect "--json|" "dump --j"
expect "Window|Two\\ Words|" "get app.ini "
expect "Two\\ Words|" "keys -z -- app.ini T"
expect "Two\\ Words|" "list app.ini Two\\ W"
expect "Two Words|" "get app.ini \"Two W"
expect "Two Words|" "get app.ini 'Two"
expect "my\\ key|" "get app.ini \"Two Words\" m"
expect "my\\ key|" "set app.ini Two\\ Words my"
expect "Colour|" "set app.ini Window C"
expect "Width|" "get --default=x app.ini window W"
expect "Window|" "get sp\\ ace.ini W"
expect "Window|" "get 'sp ace.ini' W"
expect "|" "sections app.ini "  # nothing: printf prints the separator alone
expect "|" "dump app.ini "
expect "Window|" "delete app.ini W"
expect "\\\$\\(touch\\ ran1\\)|\\\`touch\\ ran2\\\`|\\*|" "get odd.ini "
expect "\\\$\\(touch\\ ran1\\)|" "get odd.ini \\\$"
expect "x|" "get odd.ini '*' "
expect "x|" "get odd.ini \\* "
expect "|" "get odd.ini '\$(touch ran1)' "
expect "|" "get odd.ini \"\`touch ran2\`\" "
expect "edit|" "ed"
expect "--wait=|" "delete --w"
expect "--mode=|--merge|--verbose|--dry-run|--wait=|--no-search|--help|" "edit --"
expect "--set|--delete|--delete-key|" "edit app.ini "
expect "Window|" "edit app.ini --set W"
expect "Colour|" "edit app.ini --set Window C"
expect "|" "edit app.ini --set Window Colour "
expect "--delete|--delete-key|" "edit app.ini --set Window Colour red --del"
expect "Two\\ Words|" "edit --wait 3 app.ini --delete-key T"
expect "my\\ key|" "edit -- app.ini --delete-key Two\\ Words m"
expect "Width|" "delete app.ini Window W"
# - is the FILE operand (standard input), and a separate option value is
# no FILE.
expect "|" "get - "
expect "|" "list -- - "
expect "Window|" "get --default x app.ini W"
expect "Window|" "set --mode 0600 app.ini W"
expect "|" "set --mode "
# Names that hold the characters bash splits words at: completed whole, the
# part before the last ':' or '=' left as readline keeps it.
printf '[a:b]\r\nk:1=x\r\n[a=b]\r\nk=2=y\r\n' > colon.ini
expect "b|" "get colon.ini a:"
expect "b|" "get colon.ini a="
expect "1|" "get colon.ini a:b k:"
expect "a:b|" "get colon.ini 'a:"
# An unquoted '$' begins a name here, not a variable.
expect "\\\$\\(touch\\ ran1\\)|" "get odd.ini \$"
expect "\\\$\\(touch\\ ran1\\)|" "edit odd.ini --delete \$"
# The FILE as the shell passes it: variables and ~ expanded, nothing run.
export PROFILES_COMPLETION_DIR="$work"
expect "Window|Two\\ Words|" "get \$PROFILES_COMPLETION_DIR/app.ini "
expect "Window|" "get \${PROFILES_COMPLETION_DIR}/app.ini W"
expect "Window|" "get \"\$PROFILES_COMPLETION_DIR/app.ini\" W"
expect "Colour|" "edit \$PROFILES_COMPLETION_DIR/app.ini --set Window C"
expect "|" "get '\$PROFILES_COMPLETION_DIR/app.ini' W"
expect "|" "get \$(touch\ ran3)/app.ini W"
HOME="$work" expect "Window|" "get ~/app.ini W"
HOME="$work" expect "Colour|" "edit ~/app.ini --set Window C"
user_home=$(getent passwd "$(id -un)" | cut -d: -f6)
[ -d "$user_home" ] && expect "Window|" "get ~$(id -un)/$(realpath --relative-to="$user_home" "$work")/app.ini W"
# Options of their own for the readers and the updates.
expect "--wait=|" "dump --w"
expect "--no-search|" "which --n"
expect "--verbose|" "delete --v"
expect "--dry-run|" "delete --d"
expect "--dry-run|" "set --d"
expect "--format=|" "list --f"
expect "sh|" "list --format="
expect "--merge|" "edit --me"
expect "--all|" "delete --a"
for f in ran1 ran2 ran3; do
  [ -e "$f" ] && { echo "completion ran a command held in a name ($f)"; status=1; }
done
[ $status -eq 0 ] && echo "completion: all cases complete as expected"
exit $status
