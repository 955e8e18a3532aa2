#!/usr/bin/env bash
# Runs a test binary as an unprivileged user, so that permission bits bind.
# As root the binary and the programs it drives (setprobe, profiles) are
# copied to a fresh directory the user can reach (the build tree may sit
# where it cannot).
# Usage: run_unprivileged.sh TEST_BINARY SETPROBE CLI [gtest args...]
set -euo pipefail
bin="$1" setprobe="$2" cli="$3"
shift 3
if [ "$(id -u)" -ne 0 ]; then
  PROFILES_SETPROBE="$setprobe" PROFILES_CLI="$cli" exec "$bin" "$@"
fi
work="$(mktemp -d /tmp/profiles-unprivileged-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cp "$bin" "$setprobe" "$work/"
cp "$cli" "$work/profiles-cli"
chmod 755 "$work" "$work"/*
cd "$work"
exec setpriv --reuid=65534 --regid=65534 --clear-groups \
  env HOME=/tmp TMPDIR=/tmp PROFILES_SETPROBE="$work/$(basename "$setprobe")" \
  PROFILES_CLI="$work/profiles-cli" "$work/$(basename "$bin")" "$@"
