#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when the built shared library breaks the ABI of a released one:
# abidiff (Debian's abigail-tools) against the baseline kept in tests/abi/
# (abidw of the release, its types limited to the public header). Added
# calls are compatible; a call removed, or its types changed incompatibly
# (compared where the build carries debug information), is not. Without
# abidiff it skips (status 77), naming what it lacks, or fails where every
# case must run (PROFILES_TEST_REQUIRE_ALL=1).
# Usage: check_abi.sh BASELINE LIBRARY HEADERS_DIR
set -euo pipefail
baseline="$1" lib="$2" headers="$3"
if ! command -v abidiff >/dev/null; then
  echo "check_abi: lacks abidiff (abigail-tools)"
  if [ "${PROFILES_TEST_REQUIRE_ALL:-}" = 1 ]; then exit 1; fi
  exit 77
fi
status=0
abidiff --headers-dir2 "$headers" "$baseline" "$lib" || status=$?
# abidiff's status bits: 1 error, 2 usage, 4 a change, 8 an incompatible one.
if ((status & 3)); then
  echo "check_abi: abidiff could not compare $lib with $baseline (status $status)"
  exit 1
fi
if ((status & 8)); then
  echo "check_abi: $lib breaks the ABI of $(basename "$baseline")"
  exit 1
fi
echo "check_abi: $lib keeps the ABI of $(basename "$baseline")"
