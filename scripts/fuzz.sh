#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang into build-fuzz/
# and runs each for a while.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Default: 60 seconds for each of compile_search_fuzz,
# compile_search_utf8_fuzz, re2_diff_fuzz, prefilter_diff_fuzz and
# prefilter_diff_utf8_fuzz.  Each run starts from the
# seed corpus fuzz/corpus/<target>/ (read only) plus a scratch corpus in
# build-fuzz/fuzz/corpus-<target>/ that keeps what the run finds, with
# -max_len=256 -timeout=30 -rss_limit_mb=2048 (POSRE_FUZZ_TIMEOUT sets
# another timeout: libFuzzer's is wall-clock time, so a run that shares
# the machine with builds wants a longer one).  Inputs that crash, leak,
# time out or run out of memory are written to fuzz/crashers/ as
# <target>-crash-<sha1> (or -leak-, -timeout-, -oom-); once the engine is
# fixed they stay there and tests/fuzz_regression_test.cpp replays them.
# Exit status: 0 when no target found anything, 1 otherwise, 2 when the
# build fails.  Needs clang++ with libFuzzer (Debian: clang and
# libclang-rt-14-dev) and, for re2_diff_fuzz, libre2-dev.

set -u
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(compile_search_fuzz compile_search_utf8_fuzz re2_diff_fuzz prefilter_diff_fuzz
           prefilter_diff_utf8_fuzz)
build=${POSRE_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${POSRE_FUZZ_BUILD_JOBS:-2}

cmake -S "$root" -B "$build" \
  -DPOSRE_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 2
cmake --build "$build" -j"$jobs" --target "${targets[@]}" || exit 2

mkdir -p "$root/fuzz/crashers"
found=0
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  [ -x "$exe" ] || { echo "fuzz.sh: $exe not built" >&2; exit 2; }
  scratch="$build/fuzz/corpus-$t"
  mkdir -p "$scratch"
  corpora=("$scratch")
  [ -d "$root/fuzz/corpus/$t" ] && corpora+=("$root/fuzz/corpus/$t")
  dict=()
  case "$t" in compile_search* | prefilter_diff*) dict=(-dict="$root/fuzz/regex.dict") ;; esac
  before=$(ls "$root/fuzz/crashers" | wc -l)
  echo "== $t: ${seconds}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  "$exe" -max_total_time="$seconds" -max_len=256 -timeout="${POSRE_FUZZ_TIMEOUT:-30}" \
    -rss_limit_mb=2048 -report_slow_units=100000 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$root/fuzz/crashers/$t-" "${corpora[@]}" \
    >"$build/fuzz/$t.log" 2>&1
  rc=$?
  tail -n 12 "$build/fuzz/$t.log" | grep -E 'stat::|Done|ERROR|SUMMARY|invariant|disagree' || true
  after=$(ls "$root/fuzz/crashers" | wc -l)
  if [ $rc -ne 0 ] || [ "$after" -ne "$before" ]; then
    echo "== $t: found a problem (exit $rc); see $build/fuzz/$t.log and fuzz/crashers/" >&2
    found=1
  fi
done
exit $found
