#!/usr/bin/env bash
# Compares posre's rows of the peer benchmark between an older revision and
# the working tree, in one run: both builds of bench/peers_bench.cpp (the
# older one from a temporary git worktree) run their posre rows in turn,
# ROUNDS times, and the best time of each row is kept.  Prints, per row,
# the old and new milliseconds and new/old, then the geometric mean and
# the rows slower by more than 5%.  Not part of CI.
#
# Usage: scripts/bench-compare.sh [OLD_REV] [ROUNDS]     (default: HEAD~1, 3)
# Environment: BENCH_FILTER (regex over row names, default every posre
# row), BENCH_MIB (text size, default 16), POSRE_SHARED_DIR.
# Needs Google Benchmark; checks the older revision out into build-cmp-src/
# and builds into build-cmp-old/ and build-cmp-new/.

set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
old_rev=${1:-HEAD~1}
rounds=${2:-3}
filter=${BENCH_FILTER:-/posre}
mib=${BENCH_MIB:-16}
shared=${POSRE_SHARED_DIR:-$root/../shared}

# The older sources always go to one place, so that build-cmp-old/ can be
# reused from one run to the next.
old_src=$root/build-cmp-src
git worktree remove --force "$old_src" >/dev/null 2>&1 || rm -rf "$old_src"
trap 'git -C "$root" worktree remove --force "$old_src" >/dev/null 2>&1 || rm -rf "$old_src"' EXIT
git worktree add --detach "$old_src" "$old_rev" >/dev/null

build() {  # source-dir build-dir
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DPOSRE_BUILD_TESTS=OFF \
    -DPOSRE_BUILD_DRIVER=OFF -DPOSRE_INSTALL=OFF -DPOSRE_SHARED_DIR="$shared" >/dev/null
  cmake --build "$2" -j2 --target posre_bench_peers_bench >/dev/null
}
build "$old_src" "$root/build-cmp-old"
build "$root" "$root/build-cmp-new"

out=$(mktemp -d /tmp/posre-cmp-out-XXXXXX)
for ((i = 0; i < rounds; ++i)); do
  for side in old new; do
    "$root/build-cmp-$side/bench/posre_bench_peers_bench" --peers_summary=0 \
      --peers_compile_reps=0 --peers_text_mib="$mib" --benchmark_filter="$filter" \
      --benchmark_format=json >"$out/$side-$i.json" 2>/dev/null
  done
done

python3 - "$out" "$rounds" <<'EOF'
import json, math, sys
out, rounds = sys.argv[1], int(sys.argv[2])
best = {"old": {}, "new": {}}
for side in best:
    for i in range(rounds):
        for b in json.load(open(f"{out}/{side}-{i}.json"))["benchmarks"]:
            t = b["cpu_time"]
            name = b["name"]
            best[side][name] = min(t, best[side].get(name, t))
rows = [n for n in best["new"] if n in best["old"]]
logs, slower = [], []
print(f"{'row':60} {'old ms':>9} {'new ms':>9} {'new/old':>8}")
for n in rows:
    o, w = best["old"][n], best["new"][n]
    r = w / o if o > 0 else float("nan")
    logs.append(math.log(r))
    if r > 1.05:
        slower.append((n, r))
    print(f"{n:60} {o:9.2f} {w:9.2f} {r:8.3f}")
if logs:
    print(f"geometric mean new/old: {math.exp(sum(logs) / len(logs)):.3f} over {len(logs)} rows")
for n, r in slower:
    print(f"slower: {n} {r:.3f}")
EOF
rm -rf "$out"
