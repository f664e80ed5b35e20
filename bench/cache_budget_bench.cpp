// Memory and time of a pattern whose DFA grows without bound, with the
// DFA cache budget and without it.
//
// (a|b)*a(a|b){k}c over random a/b text in 64-byte lines reaches about
// 2^k distinct DFA states, each with a 2 KiB transition table; an
// unbounded cache would hold hundreds of MiB for k = 16 and GiBs for
// k = 20.  Each iteration compiles the pattern afresh and runs one regexec
// (no registers) over the whole text; every start position scans to the
// end of its line, so the search is linear in the text.
//
// Counters:
//   cache_MiB    what the pattern's caches hold after the search
//                (posre_cache_stats), just before regfree
//   resets       caches cleared because of the budget
//   maxrss_MiB   the process's peak resident size so far (getrusage);
//                run one benchmark per process to read it for one case:
//                  bench/posre_bench_cache_budget_bench
//                    --benchmark_filter='Budgeted/20$'
// Budgeted uses the default budget; Unbounded a budget of 1 TiB (only
// k <= 16: beyond, the machine runs out of memory).
//
// This is a benchmark, not a test.

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <sys/resource.h>

#include <string>

#include "posre.h"
#include "regex.h"

namespace {

const std::string &text() {
  static const std::string t = [] {
    std::string s;
    uint64_t x = 42;
    for (int i = 0; i < 256 * 1024; ++i) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      s += (i % 64 == 63) ? '\n' : ((x >> 40) & 1 ? 'a' : 'b');
    }
    return s;
  }();
  return t;
}

void run(benchmark::State &state, size_t budget) {
  const std::string pattern = "(a|b)*a(a|b){" + std::to_string(state.range(0)) + "}c";
  const std::string &subject = text();
  size_t cache_bytes = 0;
  unsigned long resets = 0;
  for (auto _ : state) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED) != 0) {
      state.SkipWithError("compile failed");
      return;
    }
    if (budget != 0) posre_set_cache_budget(&re, budget);
    benchmark::DoNotOptimize(regexec(&re, subject.c_str(), 0, nullptr, 0));
    struct posre_cache_stats st;
    posre_cache_stats(&re, &st);
    cache_bytes = st.bytes;
    resets = st.resets;
    regfree(&re);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["cache_MiB"] = static_cast<double>(cache_bytes) / (1 << 20);
  state.counters["resets"] = static_cast<double>(resets);
  state.counters["maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(subject.size()));
}

void BM_Budgeted(benchmark::State &state) { run(state, 0); }
BENCHMARK(BM_Budgeted)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_Unbounded(benchmark::State &state) { run(state, size_t(1) << 40); }
BENCHMARK(BM_Unbounded)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
