#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a C-only parent project that takes the library in through
# add_subdirectory and through FetchContent (a git clone of this checkout's
# commit), and checks that it stays the parent's guest: the parent's build
# type unset, no test program built, nothing of the library installed with
# the parent, profiles::profiles linked; then runs the parent's program.
# With BUILD_SHARED_LIBS, profiles::profiles must be the shared library.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "subproject: $1"; exit 1; }
for via in add_subdirectory FetchContent; do
  build="$work/build-$via"
  source="$root"
  # FETCHCONTENT_TRY_FIND_PACKAGE_MODE: never an installed profiles.
  cmake -S "$root/tests/consumers/parent" -B "$build" -G Ninja -DPROFILES_VIA="$via" \
    -DPROFILES_SOURCE="$source" -DPROFILES_GIT_TAG="$(git -C "$root" rev-parse HEAD)" \
    -DFETCHCONTENT_TRY_FIND_PACKAGE_MODE=NEVER >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "$via: configure failed"; }
  cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "$via: build failed"; }
  type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
  [ -z "$type" ] || fail "$via: the parent's build type became '$type'"
  tests="$(find "$build" -type f -name '*_test' -perm -u+x)"
  [ -z "$tests" ] || fail "$via: test programs built: $tests"
  cmake --install "$build" --prefix "$work/prefix-$via" >/dev/null
  installed="$(cd "$work/prefix-$via" && find . -type f | sort)"
  [ "$installed" = "./bin/parent" ] || fail "$via: the parent's install holds: $installed"
  mkdir "$work/run-$via"
  (cd "$work/run-$via" && "$work/prefix-$via/bin/parent") || fail "$via: the parent's program failed"
  echo "subproject: $via: built as a guest, the parent's program ran"
done
# With BUILD_SHARED_LIBS the parent's profiles::profiles is the shared
# library, as an install's is.
build="$work/build-shared"
cmake -S "$root/tests/consumers/parent" -B "$build" -G Ninja -DPROFILES_SOURCE="$root" \
  -DBUILD_SHARED_LIBS=ON >/dev/null
cmake --build "$build" >/dev/null
readelf -d "$build/parent" | grep -q '\[libprofiles\.so\.' ||
  fail "with BUILD_SHARED_LIBS the parent's program does not need libprofiles.so"
mkdir "$work/run-shared"
(cd "$work/run-shared" && "$build/parent") || fail "the parent's program on the shared library failed"
echo "subproject: with BUILD_SHARED_LIBS, profiles::profiles is libprofiles.so"
