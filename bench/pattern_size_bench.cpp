// The heap a small compiled pattern holds, posre against RE2, when a
// program keeps many of them: 10,000 patterns (--size_patterns=N) of the
// shape (user|host)K[a-z]+ing [0-9]{2,4}, K = 0..N-1, are compiled side by
// side (posre through regcomp with REG_EXTENDED; RE2 with its POSIX syntax
// and longest match, Latin-1), then each is searched once on a short line,
// then all are freed.  Three searches, one row each per engine: "span", a
// line the pattern matches ("userKtesting 123", "host" for odd K) asking
// for the match's span (one regmatch_t; RE2 one submatch); "match", the
// same line asking only whether it matches (no registers); "miss", a line
// it does not match ("userK testing 123"), without registers.  The heap in
// use is read with glibc's mallinfo2 (the arenas' in-use bytes plus the
// mmapped blocks) before the compiles, after them, after the searches and
// after the frees; the rows report per pattern the bytes after the compile
// ("compiled_B"), after the one search ("searched_B") and what the frees
// left behind ("left_B", 0 unless the engine keeps something
// process-wide), and for posre the bytes its DFA caches hold
// (posre_cache_stats, "cache_B").  C locale.
//
// Each row compiles, searches and frees its patterns once (Iterations(1));
// the Time column is the CPU time of the compiles and searches together.
// After the rows a summary gives the figures in KiB per pattern and
// posre's over RE2's.  What it cannot do: the figures need glibc (else
// "-"), count every allocation between two readings of the heap (an
// engine's process-wide data on first use included) and malloc's own
// per-block overhead, and describe one shape of pattern only.
//
// This is a benchmark, not a test.  Run from the build tree, e.g.
//   bench/posre_bench_pattern_size_bench
//   bench/posre_bench_pattern_size_bench --size_patterns=1000 --benchmark_filter=miss

#include <benchmark/benchmark.h>

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_engines.h"
#include "posre.h"
#include "regex.h"

namespace {

using namespace bench;

struct Settings {
  long patterns = 10000;
};
Settings g_settings;

bool ParseOwnFlags(int *argc, char **argv) {
  auto take = [](const char *arg) {
    if (const char *v = FlagValue(arg, "--size_patterns")) {
      g_settings.patterns = strtol(v, nullptr, 10);
    } else {
      return false;
    }
    return true;
  };
  if (!TakeOwnFlags(argc, argv, "--size_", "pattern_size_bench", take))
    return false;
  if (g_settings.patterns < 1) {
    std::fprintf(stderr, "pattern_size_bench: --size_patterns must be positive\n");
    return false;
  }
  return true;
}

using bench::HeapInUse;

std::string PatternOf(long k) {
  return "(user|host)" + std::to_string(k) + "[a-z]+ing [0-9]{2,4}";
}
// The searches of a row.
enum Search { kSpan = 0, kMatch, kMiss, kSearches };
const char *const kSearchNames[kSearches] = {"span", "match", "miss"};
int NmatchOf(Search s) { return s == kSpan ? 1 : 0; }
std::string LineOf(long k, Search s) {
  return std::string(k % 2 ? "host" : "user") + std::to_string(k) +
         (s == kMiss ? " testing 123" : "testing 123");
}

// What one row measured, per pattern; NaN when unknown.
struct Figures {
  bool ran = false;
  double compiled = NAN, searched = NAN, left = NAN, cache = NAN;
};
Figures g_posre[kSearches], g_re2[kSearches];

void Record(benchmark::State &state, Figures *f, long long h0, long long h1,
            long long h2, long long h3, double cache_total) {
  const double n = static_cast<double>(g_settings.patterns);
  f->ran = true;
  if (h0 >= 0) {
    f->compiled = static_cast<double>(h1 - h0) / n;
    f->searched = static_cast<double>(h2 - h0) / n;
    f->left = static_cast<double>(h3 - h0) / n;
    state.counters["compiled_B"] = f->compiled;
    state.counters["searched_B"] = f->searched;
    state.counters["left_B"] = f->left;
  }
  if (cache_total >= 0) {
    f->cache = cache_total / n;
    state.counters["cache_B"] = f->cache;
  }
}

void BM_Posre(benchmark::State &state, Search search) {
  const long n = g_settings.patterns;
  std::vector<std::string> patterns, lines;
  for (long k = 0; k < n; ++k) {
    patterns.push_back(PatternOf(k));
    lines.push_back(LineOf(k, search));
  }
  std::vector<regex_t> res(static_cast<size_t>(n));
  for (auto _ : state) {
    const double t0 = CpuSeconds();
    const long long h0 = HeapInUse();
    for (long k = 0; k < n; ++k)
      if (regcomp(&res[k], patterns[k].c_str(), REG_EXTENDED) != 0) {
        state.SkipWithError("posre: a compile failed");
        return;
      }
    const long long h1 = HeapInUse();
    regmatch_t m[1];
    for (long k = 0; k < n; ++k)
      if ((regexec(&res[k], lines[k].c_str(), static_cast<size_t>(NmatchOf(search)), m, 0) ==
           0) != (search != kMiss)) {
        state.SkipWithError("posre: a search answered wrongly");
        return;
      }
    const long long h2 = HeapInUse();
    const double t1 = CpuSeconds();
    double cache = 0;
    for (long k = 0; k < n; ++k) {
      struct posre_cache_stats st;
      if (posre_cache_stats(&res[k], &st) == 0) cache += static_cast<double>(st.bytes);
      regfree(&res[k]);
    }
    const long long h3 = HeapInUse();
    state.SetIterationTime(t1 - t0);
    Record(state, &g_posre[search], h0, h1, h2, h3, cache);
  }
}

#if POSRE_HAVE_RE2
void BM_Re2(benchmark::State &state, Search search) {
  const long n = g_settings.patterns;
  std::vector<std::string> patterns, lines;
  for (long k = 0; k < n; ++k) {
    patterns.push_back(PatternOf(k));
    lines.push_back(LineOf(k, search));
  }
  std::vector<std::unique_ptr<RE2>> res(static_cast<size_t>(n));
  RE2::Options opts;
  opts.set_posix_syntax(true);
  opts.set_longest_match(true);
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  for (auto _ : state) {
    const double t0 = CpuSeconds();
    const long long h0 = HeapInUse();
    for (long k = 0; k < n; ++k) {
      res[k] = std::make_unique<RE2>(patterns[k], opts);
      if (!res[k]->ok()) {
        state.SkipWithError("RE2: a compile failed");
        return;
      }
    }
    const long long h1 = HeapInUse();
    re2::StringPiece m[1];
    for (long k = 0; k < n; ++k)
      if (res[k]->Match(lines[k], 0, lines[k].size(), RE2::UNANCHORED, m, NmatchOf(search)) !=
          (search != kMiss)) {
        state.SkipWithError("RE2: a search answered wrongly");
        return;
      }
    const long long h2 = HeapInUse();
    const double t1 = CpuSeconds();
    for (long k = 0; k < n; ++k) res[k].reset();
    const long long h3 = HeapInUse();
    state.SetIterationTime(t1 - t0);
    Record(state, &g_re2[search], h0, h1, h2, h3, -1);
  }
}
#endif

std::string Kib(double bytes) {
  if (std::isnan(bytes)) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", bytes / 1024);
  return buf;
}
std::string Ratio(double a, double b) {
  if (std::isnan(a) || std::isnan(b) || b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", a / b);
  return buf;
}

void PrintSummary() {
  std::printf(
      "\nHeap per compiled pattern, KiB (%ld patterns (user|host)K[a-z]+ing [0-9]{2,4};\n"
      "mallinfo2 in-use bytes; one search each):\n",
      g_settings.patterns);
  std::printf("  %-6s %-6s %9s %9s %9s %9s\n", "search", "engine", "compiled", "searched",
              "cache", "left");
  for (int s = 0; s < kSearches; ++s) {
    auto row = [s](const char *name, const Figures &f) {
      if (!f.ran) return;
      std::printf("  %-6s %-6s %9s %9s %9s %9s\n", kSearchNames[s], name, Kib(f.compiled).c_str(),
                  Kib(f.searched).c_str(), Kib(f.cache).c_str(), Kib(f.left).c_str());
    };
    row("posre", g_posre[s]);
    row("RE2", g_re2[s]);
    if (g_posre[s].ran && g_re2[s].ran)
      std::printf("  %-6s posre/RE2: compiled %s, searched %s\n", kSearchNames[s],
                  Ratio(g_posre[s].compiled, g_re2[s].compiled).c_str(),
                  Ratio(g_posre[s].searched, g_re2[s].searched).c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (!ParseOwnFlags(&argc, argv) || !StartBenchmark(argc, argv, false))
    return 1;
  setlocale(LC_ALL, "C");
  for (int s = 0; s < kSearches; ++s) {
    const Search search = static_cast<Search>(s);
    const std::string posre = std::string("size/") + kSearchNames[s] + "/posre_regexec";
    benchmark::RegisterBenchmark(posre.c_str(), BM_Posre, search)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#if POSRE_HAVE_RE2
    const std::string re2 = std::string("size/") + kSearchNames[s] + "/RE2";
    benchmark::RegisterBenchmark(re2.c_str(), BM_Re2, search)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#endif
  }
  return RunBenchmarks(PrintSummary);
}
