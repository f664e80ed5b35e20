// Threads searching one warm compiled pattern, against one thread.
//
// Each benchmark compiles its pattern once, warms the DFA cache with one
// pass over the subjects, and then lets 1 or 2 threads (Google Benchmark's
// Threads()) run regexec over the same subjects with that shared pattern.
// With real time and per-thread byte counts, the reported bytes_per_second
// of the 2-thread run divided by that of the 1-thread run is the scaling:
// 2.0 means no contention at all.  A search takes a cache from the
// pattern's pool (one atomic exchange) and follows transitions with plain
// loads, so the figure shows whether anything on the hot path is shared.
//
// Subjects: 4096 lines of 64 random bytes over an alphabet the pattern
// cares about, so that every search scans its whole line.  The subject set
// is made once per process.
//
// This is a benchmark, not a test.  Run from the build tree:
//   bench/posre_bench_thread_bench --benchmark_filter=Warm
// and compare the threads:1 and threads:2 rows.

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "posre.h"
#include "regex.h"

namespace {

std::vector<std::string> make_lines(const char *alphabet, size_t n_alpha, uint64_t seed) {
  std::vector<std::string> lines;
  uint64_t x = seed;
  for (int i = 0; i < 4096; ++i) {
    std::string s;
    for (int j = 0; j < 64; ++j) {
      x += 0x9e3779b97f4a7c15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      s += alphabet[(z ^ (z >> 31)) % n_alpha];
    }
    lines.push_back(s);
  }
  return lines;
}

struct Workload {
  regex_t re;
  std::vector<std::string> lines;
  size_t bytes = 0;
};

// One compiled, warmed pattern per benchmark, shared by its threads.
Workload *workload(const char *pattern, int cflags, const char *alphabet) {
  auto *w = new Workload;
  if (regcomp(&w->re, pattern, cflags) != 0) return nullptr;
  w->lines = make_lines(alphabet, std::string(alphabet).size(), 7);
  for (const std::string &s : w->lines) {
    w->bytes += s.size();
    regexec(&w->re, s.c_str(), 0, nullptr, 0);  // warm the cache
  }
  return w;
}

void run(benchmark::State &state, Workload *w) {
  if (w == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  long matches = 0;
  for (auto _ : state) {
    for (const std::string &s : w->lines)
      matches += regexec(&w->re, s.c_str(), 0, nullptr, 0) == 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(w->bytes));
}

void BM_WarmGrowingDfa(benchmark::State &state) {
  static Workload *w = workload("(a|b)*a(a|b){8}c", REG_EXTENDED, "ab");
  run(state, w);
}
BENCHMARK(BM_WarmGrowingDfa)->Threads(1)->Threads(2)->UseRealTime();

void BM_WarmWordClass(benchmark::State &state) {
  static Workload *w = workload("[[:alpha:]]+ing\\>", REG_EXTENDED, "abcdefgin g");
  run(state, w);
}
BENCHMARK(BM_WarmWordClass)->Threads(1)->Threads(2)->UseRealTime();

void BM_WarmCaseInsensitive(benchmark::State &state) {
  static Workload *w = workload("holmes.{0,10}watson", REG_EXTENDED | REG_ICASE, "HOLMESwatson ");
  run(state, w);
}
BENCHMARK(BM_WarmCaseInsensitive)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
