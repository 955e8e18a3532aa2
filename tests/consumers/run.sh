#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the project into temporary prefixes, once with the static library
# only and once with the shared one too, then builds and runs a C consumer
# (through pkg-config) and a C++ consumer (through find_package) against
# each, and checks what the installed libraries export.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for kind in static shared; do
  shared=OFF
  if [ "$kind" = shared ]; then shared=ON; fi
  prefix="$work/prefix-$kind"
  cmake -S "$root" -B "$work/build-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPROFILES_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=$shared -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$work/build-$kind" >/dev/null
  cmake --install "$work/build-$kind" >/dev/null
  libdir="$(dirname "$(find "$prefix" -name profiles.pc)")/.."
  for f in include/profiles/profiles.h include/profiles/profiles.hpp bin/numprobe bin/setprobe bin/profiles \
           share/man/man1/numprobe.1 share/man/man1/setprobe.1 share/man/man1/profiles.1 \
           share/man/man3/profiles.3 share/bash-completion/completions/profiles; do
    test -e "$prefix/$f" || { echo "consumers: $kind install lacks $f"; exit 1; }
  done
  echo "consumers: $kind install, version $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion profiles)"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$root/tests/consumers/c/main.c" -o "$work/c-$kind" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs profiles)
  cmake -S "$root/tests/consumers/cpp" -B "$work/cpp-$kind" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/cpp-$kind" >/dev/null
  run="$work/run-$kind"
  mkdir "$run"
  (cd "$run" && LD_LIBRARY_PATH="$libdir" "$work/c-$kind" && LD_LIBRARY_PATH="$libdir" "$work/cpp-$kind/consumer")
  # The installed command reads what the consumers wrote, as they read it.
  colour="$(cd "$run" && "$prefix/bin/profiles" get consumer-c.ini Window Colour)"
  [ "$colour" = blue ] || { echo "consumers: the installed profiles command read '$colour'"; exit 1; }
  if [ "$kind" = shared ]; then
    ldd "$work/c-$kind" | grep -q "libprofiles.so" || { echo "consumers: C program not linked to the shared library"; exit 1; }
    bash "$root/tests/check_exports.sh" "$libdir"/libprofiles.so.1 "$libdir"/libprofiles.a
  else
    bash "$root/tests/check_exports.sh" "$libdir"/libprofiles.a
  fi
done
echo "consumers: all passed"
