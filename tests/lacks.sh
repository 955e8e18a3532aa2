#!/bin/sh
# SPDX-License-Identifier: MIT
# A CTest case for what this build lacks: skipped (exit 77), naming it, or
# failed where every case must run (PROFILES_TEST_REQUIRE_ALL=1).
# Usage: lacks.sh WHAT
echo "lacks $1"
if [ "${PROFILES_TEST_REQUIRE_ALL:-}" = 1 ]; then exit 1; fi
exit 77
