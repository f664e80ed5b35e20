#!/usr/bin/env bash
# Builds the regression driver in build/ (configuring it first if needed,
# with the same settings as the gcc configuration of scripts/test.sh) and
# runs it on the bundled sample text.  Exits with the driver's status:
# 0 when all 28 match counts agree with the built-in ones, 1 otherwise.
#
# Usage: scripts/run-driver.sh [FILE]   (default: driver/sample.txt)

set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${POSRE_JOBS:-2}
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
fi
cmake --build build --parallel "$jobs" --target posre-driver >/dev/null

status=0
build/driver/posre-driver "${1:-driver/sample.txt}" || status=$?
exit $status
