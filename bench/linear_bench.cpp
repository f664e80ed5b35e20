// How search cost grows with the subject, and what a second thread costs.
//
// Growth.  (a|b)*a(a|b){12}c, an extended expression, searched once over
// 1, 4, 16, 64 and 256 KiB of pseudo-random a/b text (fixed seed; the
// shorter subjects are prefixes of the longest).  The text holds no 'c',
// so no search matches: every engine must rule out every start position,
// its worst case.  Engines (bench_engines.h): posre through re_search over
// the whole subject and through regexec, RE2 (POSIX syntax, longest
// match), Boost.Regex (POSIX extended), PCRE2 interpreted and JIT-compiled;
// the peers are optional.  Each row compiles once and times single
// searches (CPU time of this thread); a search that reports a match or a
// failure fails the row.  posre's rows also give the pattern's
// posre_cache_stats after the row.  The summary gives the time per search
// and, per engine, the growth from each size to the next, among them
// t(64K)/t(16K) and t(256K)/t(64K): about 4 for a search linear in the
// subject, about 16 for one that scans on from every start position.
//
// Rows of one engine run from the smallest subject up; the two small
// sizes are there to predict the cost of the larger ones, so that a
// superlinear engine does not hold up the run.  The prediction is the
// previous size's time times the growth between the two sizes before it
// (at least 4), or times 16 when only one smaller size has run.  A row
// predicted above --linear_max_seconds (default 20) is skipped.  The
// prediction can be far too low (a search may grow much faster above
// some size than below it), so a row predicted
// above one second, or with nothing to go by, runs its first search in a
// child process limited to --linear_max_seconds of CPU time; when the
// child is stopped the row is marked and the larger sizes skipped.
// --linear_max_kib=N skips posre's re_search rows above N KiB outright
// (for quick runs while that search is superlinear).
//
// Threads.  One compiled pattern buffer shared by one and by two threads
// (Google Benchmark's Threads), each running the regression driver's
// forward line loop through re_search over the same copy of sherlock.txt
// (POSRE_SHARED_DIR/bench-data; without it these rows fail with a
// message): search from an offset, resume after the line holding the
// match.  Expressions: "Sherlock Holmes" and "[a-zA-Z]+ing".  The pattern
// is compiled and its cache warmed by one pass before any row runs.  The
// rows' bytes_per_thread counter is each thread's throughput; the summary
// divides the 2-thread figure by the 1-thread one, by wall time and by
// thread CPU time (1.0: the threads do not slow each other down; on a
// machine with other load the wall-time ratio also shows the competition
// for cores), and gives the pattern's posre_cache_stats after the runs.
//
// This is a benchmark, not a test.  Run from the build tree, e.g.
//   bench/posre_bench_linear_bench
//   bench/posre_bench_linear_bench --linear_max_kib=16 --benchmark_min_time=0.05

#include <benchmark/benchmark.h>

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_engines.h"
#include "posre.h"
#include "regex.h"

namespace {

using namespace bench;

struct Settings {
  double max_seconds = 20;
  std::size_t max_kib = 0;  // 0: no cap
};
Settings g_settings;

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------
// Growth with the subject.
// ---------------------------------------------------------------------------

const Pattern kGrowthPattern = {"(a|b)*a(a|b){12}c", true, "(a|b)*a(a|b){12}c",
                                "(a|b)*a(a|b){12}c", "(a|b)*a(a|b){12}c",
                                false, false};
constexpr std::array<std::size_t, 5> kSizesKib = {1, 4, 16, 64, 256};

// SIZE bytes of a and b, the same stream for every size.
std::string AbText(std::size_t size) {
  std::string s(size, 'a');
  uint64_t x = 0x5eed;
  for (char &c : s) {
    x += 0x9e3779b97f4a7c15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    c = ((z ^ (z >> 31)) & 1) != 0 ? 'b' : 'a';
  }
  return s;
}

// One timed search and what it left behind.
struct CacheFigures {
  bool known = false;  // posre only
  std::size_t bytes = 0;
  unsigned long resets = 0;
};
struct Search {
  double seconds = 0;   // CPU time of the search
  long found = 0;       // Matcher::Find's result
  std::string failure;  // Matcher::failure() after a failure
  CacheFigures cache;   // posre_cache_stats after the search
};

Search TimedSearch(Matcher &m, const std::string &subject) {
  Search r;
  double t0 = ThreadCpuSeconds();
  r.found = m.Find(subject.c_str(), subject.size(), 0);
  r.seconds = ThreadCpuSeconds() - t0;
  if (r.found == -2)
    r.failure = m.failure();
  struct posre_cache_stats st;
  if (m.posre_pattern() != nullptr && posre_cache_stats(m.posre_pattern(), &st) == 0)
    r.cache = {true, st.bytes, st.resets};
  return r;
}

// What a search run in a child process did.
struct ChildSearch {
  enum Status { kDone, kOverLimit, kBroken } status = kBroken;
  Search search;
};

// What one growth row found, for the summary.  Google Benchmark calls a
// row more than once while it settles the iteration count; the last call
// is the one it reports, and a search run in a child process is run once.
struct GrowthCell {
  bool ran = false;
  double seconds = 0;    // CPU seconds per search; 0 when not measured
  std::string note;      // why there is no time
  std::string failure;   // what the engine said when it failed
  // Stopped or skipped for its time: the larger sizes are skipped.
  bool too_slow = false;
  // The first search, when it ran in a child process (see SearchInChild).
  bool child_ran = false;
  ChildSearch child;
};
std::array<std::array<GrowthCell, kSizesKib.size()>, kEngineCount> g_growth;

// Predicted searches at least this long run in a child process.
constexpr double kChildFromSeconds = 1.0;

// The predicted time of row SIZE_INDEX of ENGINE from its smaller sizes:
// 0 for the smallest subject, -1 when the row before has no time,
// infinity when it was stopped or skipped for its time.
double PredictedSeconds(Engine engine, std::size_t size_index) {
  const auto &cells = g_growth[engine];
  if (size_index == 0)
    return 0;
  if (cells[size_index - 1].too_slow)
    return std::numeric_limits<double>::infinity();
  double last = cells[size_index - 1].seconds;
  if (last <= 0)
    return -1;
  if (size_index >= 2 && cells[size_index - 2].seconds > 0)
    return last * std::max(4.0, last / cells[size_index - 2].seconds);
  return last * 16;
}

// Runs one search of SUBJECT with M in a child process that may use
// LIMIT seconds of CPU time, so that a search far slower than predicted
// cannot hold up the run.  The child reports on a pipe, in one line:
// found, seconds, cache figures, failure message.
ChildSearch SearchInChild(Matcher &m, const std::string &subject, double limit) {
  ChildSearch r;
  int fds[2];
  if (pipe(fds) != 0)
    return r;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    rlim_t cpu = static_cast<rlim_t>(std::ceil(limit));
    rlimit cpu_limit = {cpu, cpu + 1};  // SIGXCPU, then SIGKILL
    setrlimit(RLIMIT_CPU, &cpu_limit);
    Search one = TimedSearch(m, subject);
    char line[400];
    int n = snprintf(line, sizeof line, "%ld %.9g %d %zu %lu %s", one.found,
                     one.seconds, one.cache.known ? 1 : 0, one.cache.bytes,
                     one.cache.resets, one.failure.c_str());
    n = std::clamp(n, 0, static_cast<int>(sizeof line) - 1);
    _exit(write(fds[1], line, static_cast<std::size_t>(n)) == n ? 0 : 1);
  }
  close(fds[1]);
  std::string line;
  char buf[256];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) &&
      (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)) {
    r.status = ChildSearch::kOverLimit;
    return r;
  }
  Search &one = r.search;
  int known = 0, used = 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      sscanf(line.c_str(), "%ld %lg %d %zu %lu %n", &one.found, &one.seconds,
             &known, &one.cache.bytes, &one.cache.resets, &used) >= 5) {
    one.cache.known = known != 0;
    one.failure = line.substr(static_cast<std::size_t>(used));
    r.status = ChildSearch::kDone;
  }
  return r;
}

void BM_Growth(benchmark::State &state, Engine engine, std::size_t size_index) {
  GrowthCell &cell = g_growth[engine][size_index];
  cell.ran = true;
  cell.seconds = 0;
  cell.note.clear();
  cell.failure.clear();
  const std::size_t kib = kSizesKib[size_index];
  char msg[160];
  if (engine == kPosreSearch && g_settings.max_kib != 0 && kib > g_settings.max_kib) {
    snprintf(msg, sizeof msg, "skipped: above --linear_max_kib=%zu", g_settings.max_kib);
    cell.note = "capped";
    state.SkipWithError(msg);
    return;
  }
  const double predicted = PredictedSeconds(engine, size_index);
  if (predicted > g_settings.max_seconds) {
    if (std::isinf(predicted)) {
      snprintf(msg, sizeof msg,
               "skipped: a smaller subject was stopped or skipped for its time");
      cell.note = "skipped";
    } else {
      snprintf(msg, sizeof msg, "skipped: predicted %.3g s per search > %g s",
               predicted, g_settings.max_seconds);
      char note[32];
      snprintf(note, sizeof note, predicted < 10 ? "~%.1f s?" : "~%.0f s?", predicted);
      cell.note = note;
    }
    cell.too_slow = true;
    state.SkipWithError(msg);
    return;
  }
  std::string error;
  std::unique_ptr<Matcher> matcher = MakeMatcher(engine, kGrowthPattern, &error);
  if (matcher == nullptr) {
    cell.note = "compile";
    state.SkipWithError(("does not compile: " + error).c_str());
    return;
  }
  // Its own copy, so that the byte after the subject is its NUL.
  const std::string subject = AbText(kib * 1024);
  // A search whose time is not known to be small first runs in a child.
  bool use_child = false;
  if (!cell.child_ran && (predicted < 0 || predicted >= kChildFromSeconds)) {
    cell.child_ran = use_child = true;
    cell.child = SearchInChild(*matcher, subject, g_settings.max_seconds);
    if (cell.child.status != ChildSearch::kDone) {
      if (cell.child.status == ChildSearch::kOverLimit) {
        cell.too_slow = true;
        snprintf(msg, sizeof msg, "stopped: over %g s per search", g_settings.max_seconds);
        char note[32];
        snprintf(note, sizeof note, "> %g s", g_settings.max_seconds);
        cell.note = note;
      } else {
        snprintf(msg, sizeof msg, "the search in a child process broke down");
        cell.note = "child";
      }
      state.SkipWithError(msg);
      return;
    }
  }
  double cpu = 0;
  bool first = true;
  CacheFigures cache;
  for (auto _ : state) {
    Search one;
    if (first && use_child) {  // the child's search stands for the first
      one = cell.child.search;
    } else {
      one = TimedSearch(*matcher, subject);
    }
    first = false;
    state.SetIterationTime(one.seconds);
    cpu += one.seconds;
    cache = one.cache;
    if (one.found != -1) {
      cell.note = one.found == -2 ? "failed" : "match!";
      cell.failure = one.found == -2 ? one.failure : "found a match in a text without 'c'";
      std::string why = one.found == -2 ? "the engine reported a failure" : cell.failure;
      if (one.found == -2 && !one.failure.empty())
        why += ": " + one.failure;
      state.SkipWithError(why.c_str());
      return;
    }
  }
  cell.seconds = cpu / static_cast<double>(state.iterations());
  if (cache.known) {
    state.counters["cache_KiB"] = static_cast<double>(cache.bytes) / 1024;
    state.counters["resets"] = static_cast<double>(cache.resets);
  }
  if (use_child)
    state.SetLabel("first search in a child process");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(subject.size()));
}

// ---------------------------------------------------------------------------
// One pattern, two threads.
// ---------------------------------------------------------------------------

struct ThreadWorkload {
  const char *label;
  Pattern pattern;
  std::unique_ptr<Matcher> matcher;  // posre re_search, shared by the threads
  std::string error;                 // why it cannot run
  // Per thread count (1, 2): sums over the threads of their bytes, wall
  // seconds and CPU seconds.
  struct Totals {
    double bytes = 0, wall = 0, cpu = 0;
    int threads = 0;
  } totals[2];
};

std::vector<ThreadWorkload> g_workloads;
std::mutex g_totals_mutex;
std::string g_text;  // sherlock.txt as it is, followed by its NUL

void SetUpWorkloads() {
  g_workloads.push_back({"Sherlock Holmes",
                         {"Sherlock Holmes", false, "Sherlock Holmes", "Sherlock Holmes",
                          "Sherlock Holmes", false, false},
                         nullptr, "", {}});
  g_workloads.push_back({"[a-zA-Z]+ing",
                         {"[a-zA-Z]+ing", true, "[a-zA-Z]+ing", "[a-zA-Z]+ing",
                          "[a-zA-Z]+ing", false, false},
                         nullptr, "", {}});
  std::string path;
  if (std::string(POSRE_SHARED_DIR).empty())
    path = "(no shared data folder: expected ../shared beside the repository, "
           "or configure with -DPOSRE_SHARED_DIR=)";
  else
    path = std::string(POSRE_SHARED_DIR) + "/bench-data/sherlock.txt";
  if (!ReadFile(path, &g_text) || g_text.empty()) {
    g_text.clear();
    for (ThreadWorkload &w : g_workloads)
      w.error = "cannot read " + path;
    return;
  }
  for (ThreadWorkload &w : g_workloads) {
    w.matcher = MakeMatcher(kPosreSearch, w.pattern, &w.error);
    if (w.matcher != nullptr)
      RunLines(*w.matcher, g_text.data(), g_text.size(), 1e9);  // warm the cache
  }
}

void BM_Threads(benchmark::State &state, std::size_t index) {
  ThreadWorkload &w = g_workloads[index];
  if (w.matcher == nullptr) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  double bytes = 0, wall0 = 0, cpu0 = 0;
  bool failed = false, first = true;
  for (auto _ : state) {
    if (first) {  // the threads have all started
      wall0 = WallSeconds();
      cpu0 = ThreadCpuSeconds();
      first = false;
    }
    Pass p = RunLines(*w.matcher, g_text.data(), g_text.size(), 1e9);
    bytes += static_cast<double>(p.covered);
    if (p.failed) {
      state.SkipWithError("the engine reported a search failure");
      failed = true;
      break;
    }
  }
  double wall = WallSeconds() - wall0, cpu = ThreadCpuSeconds() - cpu0;
  if (failed)
    return;
  state.counters["bytes_per_thread"] = benchmark::Counter(
      bytes, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads,
      benchmark::Counter::kIs1024);
  // Google Benchmark runs a row more than once while it settles the
  // iteration count; the last run is the one it reports.
  std::lock_guard<std::mutex> lock(g_totals_mutex);
  ThreadWorkload::Totals &t = w.totals[state.threads() - 1];
  if (t.threads >= state.threads())  // the first thread of a new run
    t = ThreadWorkload::Totals();
  t.bytes += bytes;
  t.wall += wall;
  t.cpu += cpu;
  ++t.threads;
}

// ---------------------------------------------------------------------------
// Summary.
// ---------------------------------------------------------------------------

std::string TimeText(const GrowthCell &c) {
  if (!c.ran)
    return "-";
  if (c.seconds <= 0)
    return c.note.empty() ? "?" : c.note;
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", c.seconds * 1e3);
  return buf;
}

std::string GrowthText(const GrowthCell &small, const GrowthCell &large) {
  if (small.seconds <= 0 || large.seconds <= 0)
    return "-";
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f", large.seconds / small.seconds);
  return buf;
}

void PrintSummary() {
  bool any = false;
  for (const auto &cells : g_growth)
    for (const GrowthCell &c : cells)
      any |= c.ran;
  if (any) {
    std::printf(
        "\n==== (a|b)*a(a|b){12}c over a/b text without 'c': CPU ms per search ====\n"
        "A search linear in the subject shows about 4 in the growth columns,\n"
        "one that scans on from every start position about 16.  '> N s':\n"
        "stopped after N s of CPU time (--linear_max_seconds); '~N s?': skipped,\n"
        "predicted N s; 'skipped': a smaller subject was one of those; 'capped':\n"
        "above --linear_max_kib.  PCRE2 stays flat: it rules these subjects out\n"
        "without matching (no 'c' in them).\n\n");
    std::printf("%-14s", "engine");
    for (std::size_t k : kSizesKib)
      std::printf(" %10zuK", k);
    for (std::size_t s = 1; s < kSizesKib.size(); ++s) {
      std::string head = std::to_string(kSizesKib[s]) + "K/" +
                         std::to_string(kSizesKib[s - 1]) + "K";
      std::printf(" %9s", head.c_str());
    }
    std::printf("\n");
    for (int e = 0; e < kEngineCount; ++e) {
      const auto &cells = g_growth[e];
      if (std::none_of(cells.begin(), cells.end(),
                       [](const GrowthCell &c) { return c.ran; }))
        continue;
      std::printf("%-14s", kEngineNames[e]);
      for (const GrowthCell &c : cells)
        std::printf(" %11s", TimeText(c).c_str());
      for (std::size_t s = 1; s < cells.size(); ++s)
        std::printf(" %9s", GrowthText(cells[s - 1], cells[s]).c_str());
      std::printf("\n");
    }
    // Failures, one line per engine and message.
    for (int e = 0; e < kEngineCount; ++e) {
      std::vector<std::pair<std::string, std::string>> said;  // message, sizes
      for (std::size_t s = 0; s < kSizesKib.size(); ++s) {
        const std::string &f = g_growth[e][s].failure;
        if (f.empty())
          continue;
        auto it = std::find_if(said.begin(), said.end(),
                               [&](const auto &m) { return m.first == f; });
        if (it == said.end())
          it = said.insert(said.end(), {f, ""});
        it->second += " " + std::to_string(kSizesKib[s]) + "K";
      }
      for (const auto &[message, sizes] : said)
        std::printf("%s (%s): %s\n", kEngineNames[e], sizes.c_str() + 1,
                    message.c_str());
    }
  }

  bool any_threads = false;
  for (const ThreadWorkload &w : g_workloads)
    any_threads |= w.totals[0].threads > 0 || w.totals[1].threads > 0;
  if (!any_threads)
    return;
  std::printf(
      "\n==== One compiled pattern, re_search line loop over sherlock.txt "
      "(%zu KiB) ====\n"
      "MiB/s per thread with 1 and with 2 threads; ratio = 2-thread over\n"
      "1-thread figure (1.0: no contention), by wall time and by thread CPU\n"
      "time.  Cache: posre_cache_stats after the runs.\n\n",
      g_text.size() / 1024);
  std::printf("%-16s %9s %9s %7s %9s %9s %7s %9s %7s\n", "expression", "wall 1T",
              "wall 2T", "ratio", "cpu 1T", "cpu 2T", "ratio", "cache KiB",
              "resets");
  constexpr double kMiB = 1024.0 * 1024.0;
  for (const ThreadWorkload &w : g_workloads) {
    std::printf("%-16s", w.label);
    double wall_rate[2] = {0, 0}, cpu_rate[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
      const ThreadWorkload::Totals &tot = w.totals[t];
      // Per thread: the threads' bytes over their summed times.
      if (tot.threads > 0 && tot.wall > 0 && tot.cpu > 0) {
        wall_rate[t] = tot.bytes / tot.wall / kMiB;
        cpu_rate[t] = tot.bytes / tot.cpu / kMiB;
      }
    }
    auto rate = [](double r) {
      if (r > 0)
        std::printf(" %9.1f", r);
      else
        std::printf(" %9s", "-");
    };
    auto ratio = [](double one, double two) {
      if (one > 0 && two > 0)
        std::printf(" %7.2f", two / one);
      else
        std::printf(" %7s", "-");
    };
    rate(wall_rate[0]);
    rate(wall_rate[1]);
    ratio(wall_rate[0], wall_rate[1]);
    rate(cpu_rate[0]);
    rate(cpu_rate[1]);
    ratio(cpu_rate[0], cpu_rate[1]);
    struct posre_cache_stats st;
    if (w.matcher != nullptr && w.matcher->posre_pattern() != nullptr &&
        posre_cache_stats(w.matcher->posre_pattern(), &st) == 0)
      std::printf(" %9.1f %7lu\n", static_cast<double>(st.bytes) / 1024, st.resets);
    else
      std::printf(" %9s %7s   %s\n", "-", "-", w.error.c_str());
  }
}

// Takes this program's --linear_* flags out of ARGV.
bool ParseOwnFlags(int *argc, char **argv) {
  auto take = [](const char *arg) {
    if (const char *v = FlagValue(arg, "--linear_max_seconds")) {
      g_settings.max_seconds = strtod(v, nullptr);
    } else if (const char *v2 = FlagValue(arg, "--linear_max_kib")) {
      g_settings.max_kib = static_cast<std::size_t>(strtoul(v2, nullptr, 10));
    } else {
      return false;
    }
    return true;
  };
  if (!TakeOwnFlags(argc, argv, "--linear_", "linear_bench", take))
    return false;
  if (g_settings.max_seconds <= 0) {
    std::fprintf(stderr, "linear_bench: --linear_max_seconds must be positive\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (!ParseOwnFlags(&argc, argv) || !StartBenchmark(argc, argv, false))
    return 1;

  for (int e = 0; e < kEngineCount; ++e) {
    Engine engine = static_cast<Engine>(e);
    if (!EngineAvailable(engine))
      continue;
    for (std::size_t s = 0; s < kSizesKib.size(); ++s) {
      std::string name = std::string("Growth/") + kEngineNames[e] + "/" +
                         std::to_string(kSizesKib[s]) + "K";
      benchmark::RegisterBenchmark(name.c_str(), BM_Growth, engine, s)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  SetUpWorkloads();
  for (std::size_t i = 0; i < g_workloads.size(); ++i) {
    std::string name = std::string("Threads/") + g_workloads[i].label;
    benchmark::RegisterBenchmark(name.c_str(), BM_Threads, i)
        ->Threads(1)
        ->Threads(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }

  return RunBenchmarks(PrintSummary);
}
