#!/usr/bin/env bash
# Builds the regression driver and runs it on the bundled sample text (or
# on FILE).  Needs only a C and C++ compiler, CMake and the C library: the
# driver gets its own build tree, build-driver/, configured without tests,
# benchmarks or fuzzers, so that no test framework is needed and the test
# build trees of scripts/test.sh stay as they are.  Exits with the driver's
# status: 0 when all 28 match counts agree with the built-in ones.
#
# Usage: scripts/run-driver.sh [FILE]   (default: driver/sample.txt)
# Environment: POSRE_JOBS (default 2) parallel build jobs.

set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${POSRE_JOBS:-2}
if [ ! -f build-driver/CMakeCache.txt ]; then
  cmake -S . -B build-driver -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPOSRE_BUILD_TESTS=OFF -DPOSRE_BUILD_BENCH=OFF -DPOSRE_BUILD_FUZZ=OFF >/dev/null
fi
cmake --build build-driver --parallel "$jobs" --target posre-driver >/dev/null

status=0
build-driver/driver/posre-driver "${1:-driver/sample.txt}" || status=$?
exit $status
