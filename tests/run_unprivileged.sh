#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test binary as an unprivileged user, so that permission bits bind.
# As root the binary and the programs it drives (setprobe, profiles), with
# the shared library of a shared build and the fixtures, are copied to a
# fresh directory the user can reach (the build and source trees may sit
# where it cannot).
# Usage: run_unprivileged.sh TEST_BINARY SETPROBE CLI [gtest args...]
# PROFILES_EMULATOR, when set, is the emulator that runs the test binary (a
# cross build); the binary starts its programs through it itself.
set -euo pipefail
fixtures="$(cd "$(dirname "$0")" && pwd)/fixtures"
bin="$1" setprobe="$2" cli="$3"
shift 3
if [ "$(id -u)" -ne 0 ]; then
  # shellcheck disable=SC2086
  PROFILES_SETPROBE="$setprobe" PROFILES_CLI="$cli" exec ${PROFILES_EMULATOR:-} "$bin" "$@"
fi
work="$(mktemp -d /tmp/profiles-unprivileged-XXXXXX)"
# The suite runs as a child, not in this shell's place (an exec would drop
# the trap), so that the copy goes whether the suite passes or fails, and on
# an interrupt.
trap 'cd / && rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
cp "$bin" "$setprobe" "$work/"
cp "$cli" "$work/profiles-cli"
cp -R "$fixtures" "$work/fixtures"
# A shared build's programs find the library beside themselves ($ORIGIN).
for lib in "$(dirname "$cli")"/libprofiles.so*; do
  if [ -e "$lib" ]; then cp -P "$lib" "$work/"; fi
done
chmod 755 "$work" "$work"/*
chmod 644 "$work"/fixtures/*
cd "$work"
status=0
# shellcheck disable=SC2086
setpriv --reuid=65534 --regid=65534 --clear-groups \
  env HOME=/tmp TMPDIR=/tmp PROFILES_FIXTURE_DIR="$work/fixtures" PROFILES_SETPROBE="$work/$(basename "$setprobe")" \
  PROFILES_CLI="$work/profiles-cli" ${PROFILES_EMULATOR:-} "$work/$(basename "$bin")" "$@" ||
  status=$?
exit "$status"
