#!/usr/bin/env bash
# Builds posre and runs every test, in up to three configurations:
#
#   gcc    build/        g++, RelWithDebInfo (engine assertions kept)
#   asan   build-asan/   g++, Debug, AddressSanitizer + UndefinedBehaviorSanitizer
#                        (leak detection on, any UB report is fatal)
#   tsan   build-tsan/   g++, RelWithDebInfo, ThreadSanitizer; the tests in
#                        which threads share compiled patterns
#   clang  build-clang/  clang++, RelWithDebInfo, plus the libFuzzer targets
#                        and their short smoke runs
#
# Usage: scripts/test.sh [gcc|asan|tsan|clang]...   (default: all four, in order)
# Environment: POSRE_JOBS (default 2) parallel build and test jobs;
# POSRE_NO_SETUP=1 skips installing missing packages (scripts/setup.sh).
# Exit status is non-zero when any configure, build or test fails; every
# requested configuration is still attempted so one run shows all failures.

set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# Install whatever this machine lacks (only when missing; POSRE_NO_SETUP=1
# skips the step).
if [ "${POSRE_NO_SETUP:-0}" != 1 ]; then
  bash scripts/setup.sh || exit 1
fi

# Results must not depend on the caller's locale.
while IFS= read -r var; do unset "$var"; done < <(env | sed -n 's/^\(LC_[A-Z_]*\)=.*/\1/p')
unset LANG LANGUAGE

jobs=${POSRE_JOBS:-2}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export CTEST_OUTPUT_ON_FAILURE=1

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(gcc asan tsan clang)

run_config() {
  local name=$1 dir=$2
  shift 2
  echo "=== posre: $name build in $dir ==="
  cmake -S . -B "$dir" "$@" &&
    cmake --build "$dir" --parallel "$jobs" &&
    ctest --test-dir "$dir" --output-on-failure --parallel "$jobs"
}

status=0
failed=()
for config in "${configs[@]}"; do
  case "$config" in
  gcc)
    run_config gcc build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
    ;;
  asan)
    run_config asan build-asan -DCMAKE_BUILD_TYPE=Debug -DPOSRE_SANITIZE=ON \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DPOSRE_BUILD_BENCH=OFF
    ;;
  tsan)
    # ThreadSanitizer over the tests that share compiled patterns between
    # threads (the rest of the suite is single-threaded).
    echo "=== posre: tsan build in build-tsan ==="
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSRE_SANITIZE_THREAD=ON \
      -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DPOSRE_BUILD_BENCH=OFF \
      -DPOSRE_INSTALL=OFF &&
      cmake --build build-tsan --parallel "$jobs" --target posre_tests &&
      TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
        ctest --test-dir build-tsan --output-on-failure --parallel "$jobs" --no-tests=error \
          -R '^(ThreadTest|Cases/SharedPatternTest|CacheBudgetTest|RegfreeTest)\.'
    ;;
  clang)
    run_config clang build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPOSRE_BUILD_FUZZ=ON
    ;;
  *)
    echo "unknown configuration '$config' (expected gcc, asan, tsan or clang)" >&2
    false
    ;;
  esac
  rc=$?
  if [ $rc -ne 0 ]; then
    status=1
    failed+=("$config")
  fi
done

if [ $status -ne 0 ]; then
  echo "=== posre: FAILED: ${failed[*]} ==="
else
  echo "=== posre: all configurations passed: ${configs[*]} ==="
fi
exit $status
