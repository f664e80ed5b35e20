// posre's backward search loop against its forward loop, on the regression
// driver's workloads, side by side in one run.
//
// Both loops count the lines of one large text that hold the start of a
// match, with posre's pattern-buffer interface (re_compile_pattern under
// the driver's syntax word, RE_IGNORE_CASE in the case-insensitive mode,
// fastmap compiled; bench::PosreSearchMatcher).  The forward loop is
// bench::RunLines: re_search from an offset over the rest of the text,
// count the line holding the match start, resume after that line's
// newline.  The backward loop is the driver's: start at the text's length;
// re_search(buf, text, len, pos, -pos) finds the rightmost match start at
// or before pos; count its line and go on from the newline that ends the
// line before it (nothing is left when the line is the first).  Each
// counts every line that holds at least one match start, so the two counts
// must agree; a backward row whose count differs from the forward loop's
// over the same text fails with both counts.
//
// The text: the English benchmark text of peers_bench (bench::BuildText:
// sherlock.txt and en-sampled.txt from POSRE_SHARED_DIR/bench-data with
// plant-lines.txt inserted), at least --backward_text_mib MiB (default 4;
// 16 works too).  The expressions: peers_bench's English rows
// (bench::kExprs), each case-sensitively and case-insensitively.  Rows are
// named EXPRESSION/MODE/forward and EXPRESSION/MODE/backward.
//
// Cost limits: a pass still running after --backward_pass_cap seconds
// (default 5) stops after its current search (a backward search may run
// long on its own); the row is then measured over the stretch of text it
// covered (the end of the text for a backward pass), marked in the output,
// and its count checked over that stretch.  Rows measure for
// --benchmark_min_time (default 0.2 s here); times are CPU time.
//
// The start-only rows (start_only/...): the forward loop over line-cut
// prefixes of 1 MiB and 4 MiB of the same text for P.*lno under
// RE_POSIX_BASIC_SYNTAX, where the period matches newline, so that the
// leftmost-longest match from every start runs to the text's last "lno",
// while the loop only asks where matches start.  A search that stops once
// it knows a match exists keeps the 4 MiB/1 MiB time ratio near 4; one
// that runs every match to its end makes it about 16 or more.  Their cap is
// --backward_start_only_cap seconds (default 60; at 5 s the 4 MiB pass of
// such a search would stop early and leave only a lower bound).
//
// After the rows, a summary: per expression and case mode the forward and
// backward MiB/s, the backward/forward time ratio, both line counts; the
// geometric means of the ratios (per case mode and over both) and the
// largest ratio; then the start-only times and their ratio.  A default run
// takes about a minute on two cores, at 4 MiB and at 16 MiB alike, some
// 20 s of it in the start-only 4 MiB pass while that is quadratic.
//
// This is a benchmark, not a test.  Run from the build tree, e.g.
//   bench/posre_bench_backward_bench
//   bench/posre_bench_backward_bench --backward_text_mib=16
//   bench/posre_bench_backward_bench --benchmark_filter='Vastrelm' --backward_pass_cap=2
// --backward_summary=0 drops the summary.

#include <benchmark/benchmark.h>

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_engines.h"
#include "regex.h"

namespace {

using namespace bench;

constexpr double kMiB = 1024.0 * 1024.0;

// ---------------------------------------------------------------------------
// Settings (command-line flags of this program, removed from argv before
// Google Benchmark sees it).
// ---------------------------------------------------------------------------

struct Settings {
  std::size_t text_mib = 4;
  double pass_cap_seconds = 5;
  double start_only_cap_seconds = 60;
  bool summary = true;
};
Settings g_settings;

// ---------------------------------------------------------------------------
// Rows, text and what each row measured.
// ---------------------------------------------------------------------------

// One expression of kExprs in one case mode.
struct Row {
  std::string name;  // label/case or label/icase
  Pattern pattern;
};
std::vector<Row> g_rows;

std::string g_text;        // the English text
std::string g_text_error;  // why there is none, when there is none

enum Direction { kForward, kBackward };
const char *const kDirectionNames[] = {"forward", "backward"};

// A pass of either loop: the lines it counted in the stretch of text it
// covered, TEXT[from, to).  A forward pass covers a prefix, a backward
// pass the end of the text.
struct Span {
  std::size_t lines = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  bool complete = true;
  bool failed = false;
};

struct Cell {
  bool ran = false;
  std::string error;        // compile or engine failure, or a mismatch
  bool mismatch = false;
  Span first;               // the first pass
  long reference = -1;      // the forward loop's count where first ran
  bool capped = false;     // some pass reached the cap
  double bytes = 0;         // all passes
  double cpu_seconds = 0;   // all passes
  double Rate() const { return cpu_seconds > 0 ? bytes / cpu_seconds : 0; }
  bool Usable() const { return ran && bytes > 0 && error.empty(); }
};
std::vector<std::array<Cell, 2>> g_cells;  // [row][direction]

// ---------------------------------------------------------------------------
// The loops.
// ---------------------------------------------------------------------------

Span Forward(Matcher &m, const char *text, std::size_t len, double cap,
             std::size_t from = 0) {
  Pass p = RunLines(m, text, len, cap, from);
  Span s;
  s.lines = p.lines;
  s.from = from;
  s.to = p.covered;
  s.complete = p.complete;
  s.failed = p.failed;
  return s;
}

// The driver's backward loop over TEXT[0, LEN); a pass past CAP seconds
// stops after its current search, having covered TEXT[from, LEN) (FROM the
// start of the last line it counted).
Span Backward(PosreSearchMatcher &m, const char *text, std::size_t len,
              double cap) {
  const double deadline = CoarseSeconds() + cap;
  Span span;
  span.to = len;
  std::size_t pos = len;
  for (;;) {
    long start = m.FindBackward(text, len, pos);
    if (start == -1)
      break;
    if (start < 0 || static_cast<std::size_t>(start) > pos) {
      span.failed = true;
      break;
    }
    // The line holding the match start begins after the newline before it.
    const void *nl = memrchr(text, '\n', static_cast<std::size_t>(start));
    std::size_t line = nl != nullptr ? static_cast<std::size_t>(
                                           static_cast<const char *>(nl) - text) +
                                           1
                                     : 0;
    ++span.lines;
    if (line == 0)
      break;
    pos = line - 1;  // the newline that ends the line before
    if (CoarseSeconds() > deadline) {
      span.complete = false;
      span.from = line;
      return span;
    }
  }
  span.from = 0;
  return span;
}

// The forward loop's count, without a cap, over TEXT[FROM, end) for row R;
// -1 when it cannot run.  Cached per row and offset.
long ForwardReference(std::size_t r, std::size_t from) {
  static std::map<std::pair<std::size_t, std::size_t>, long> cache;
  auto key = std::make_pair(r, from);
  if (auto it = cache.find(key); it != cache.end())
    return it->second;
  long lines = -1;
  PosreSearchMatcher m;
  if (m.Compile(g_rows[r].pattern) == nullptr) {
    Span s = Forward(m, g_text.data(), g_text.size(), 1e9, from);
    if (!s.failed)
      lines = static_cast<long>(s.lines);
  }
  cache[key] = lines;
  return lines;
}

void BM_Loop(benchmark::State &state, std::size_t r, Direction dir) {
  Cell &cell = g_cells[r][dir];
  cell = Cell();
  cell.ran = true;
  const Row &row = g_rows[r];
  if (g_text.empty()) {
    cell.error = g_text_error;
    state.SkipWithError(cell.error.c_str());
    return;
  }
  PosreSearchMatcher matcher;
  if (const char *msg = matcher.Compile(row.pattern); msg != nullptr) {
    cell.error = std::string("does not compile: ") + msg;
    state.SkipWithError(cell.error.c_str());
    return;
  }

  const char *text = g_text.data();
  const std::size_t len = g_text.size();
  const double cap = g_settings.pass_cap_seconds;
  std::vector<Span> passes;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    Span s = dir == kForward ? Forward(matcher, text, len, cap)
                             : Backward(matcher, text, len, cap);
    cell.cpu_seconds += CpuSeconds() - t0;
    passes.push_back(s);
    if (s.failed) {
      state.SkipWithError("re_search reported a failure");
      break;
    }
  }
  if (passes.empty() || passes.back().failed) {
    cell.error = "search failure";
    return;
  }

  // Outside the timed passes: every pass against the forward loop's count
  // over the stretch it covered.
  cell.first = passes.front();
  for (const Span &s : passes) {
    cell.bytes += static_cast<double>(s.to - s.from);
    cell.capped |= !s.complete;
  }
  state.SetBytesProcessed(static_cast<int64_t>(cell.bytes));
  state.counters["lines"] = static_cast<double>(cell.first.lines);
  if (cell.capped) {
    state.counters["text_share"] =
        static_cast<double>(cell.first.to - cell.first.from) /
        static_cast<double>(len);
    state.SetLabel("pass cap reached: measured on the text covered");
  }
  if (dir == kBackward && g_cells[r][kForward].Usable())
    state.counters["bwd_over_fwd"] = g_cells[r][kForward].Rate() / cell.Rate();
  for (const Span &s : passes) {
    // A forward pass over a prefix is checked against the uncapped loop
    // over the whole text only when it covered all of it.
    if (dir == kForward && !s.complete)
      continue;
    long ref = ForwardReference(r, s.from);
    if (&s == &passes.front())
      cell.reference = ref;
    if (ref >= 0 && static_cast<long>(s.lines) != ref) {
      char msg[300];
      snprintf(msg, sizeof msg,
               "%s loop counts %zu lines, forward loop %ld (bytes %zu to %zu)",
               kDirectionNames[dir], s.lines, ref, s.from, s.to);
      cell.mismatch = true;
      cell.error = msg;
      static std::map<std::string, bool> said;  // rows run more than once
      std::string key = row.name + kDirectionNames[dir];
      if (!said[key])
        std::fprintf(stderr, "backward_bench: %s: %s\n", row.name.c_str(), msg);
      said[key] = true;
      state.SkipWithError(msg);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// The start-only rows.
// ---------------------------------------------------------------------------

constexpr const char *kStartOnlyPattern = "P.*lno";
constexpr reg_syntax_t kStartOnlySyntax =
    RE_POSIX_BASIC_SYNTAX | RE_PERIOD_MATCHES_NEWLINE;
constexpr std::size_t kStartOnlyMib[] = {1, 4};

std::string g_check_text;  // at least 4 MiB: g_text, or one built for it
struct StartOnlyCell {
  bool ran = false;
  std::string error;
  std::size_t bytes = 0;  // the prefix
  Span first;
  bool capped = false;
  int passes = 0;
  double cpu_seconds = 0;  // all passes
  double PassSeconds() const { return passes > 0 ? cpu_seconds / passes : 0; }
};
StartOnlyCell g_start_only[std::size(kStartOnlyMib)];

// The longest prefix of TEXT of at most MIB MiB that ends after a newline.
std::size_t LinePrefix(const std::string &text, std::size_t mib) {
  std::size_t n = std::min(text.size(), mib << 20);
  if (n == text.size())
    return n;
  std::size_t nl = text.rfind('\n', n - 1);
  return nl == std::string::npos ? 0 : nl + 1;
}

void BM_StartOnly(benchmark::State &state, std::size_t k) {
  StartOnlyCell &cell = g_start_only[k];
  cell = StartOnlyCell();
  cell.ran = true;
  const std::size_t want = kStartOnlyMib[k] << 20;
  if (g_check_text.size() < want) {
    cell.error = g_text_error.empty() ? "text shorter than the prefix" : g_text_error;
    state.SkipWithError(cell.error.c_str());
    return;
  }
  PosreSearchMatcher matcher;
  if (const char *msg = matcher.Compile(kStartOnlyPattern, kStartOnlySyntax);
      msg != nullptr) {
    cell.error = std::string("does not compile: ") + msg;
    state.SkipWithError(cell.error.c_str());
    return;
  }
  cell.bytes = LinePrefix(g_check_text, kStartOnlyMib[k]);
  double bytes = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    Span s = Forward(matcher, g_check_text.data(), cell.bytes,
                     g_settings.start_only_cap_seconds);
    cell.cpu_seconds += CpuSeconds() - t0;
    if (cell.passes++ == 0)
      cell.first = s;
    cell.capped |= !s.complete;
    bytes += static_cast<double>(s.to);
    if (s.failed) {
      cell.error = "search failure";
      state.SkipWithError("re_search reported a failure");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["lines"] = static_cast<double>(cell.first.lines);
  state.counters["prefix_bytes"] = static_cast<double>(cell.bytes);
  if (cell.capped) {
    state.counters["text_share"] =
        static_cast<double>(cell.first.to) / static_cast<double>(cell.bytes);
    state.SetLabel("pass cap reached: measured on the prefix covered");
  }
}

// ---------------------------------------------------------------------------
// Summary.
// ---------------------------------------------------------------------------

std::string RateText(const Cell &c) {
  if (!c.ran)
    return "-";
  if (c.bytes == 0 || (!c.error.empty() && !c.mismatch))
    return "err";
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f%s%s", c.Rate() / kMiB, c.capped ? "*" : "",
           c.mismatch ? "!" : "");
  return buf;
}

std::string LinesText(const Cell &c) {
  char buf[32];
  if (!c.ran)
    snprintf(buf, sizeof buf, "-");
  else if (!c.error.empty() && !c.mismatch)
    snprintf(buf, sizeof buf, "err");
  else
    snprintf(buf, sizeof buf, "%zu%s%s", c.first.lines,
             c.first.complete ? "" : "*", c.mismatch ? "!" : "");
  return buf;
}

void PrintSummary() {
  std::printf(
      "\n==== posre backward against forward: %.1f MiB of English text, CPU "
      "time ====\n",
      static_cast<double>(g_text.size()) / kMiB);
  std::printf(
      "MiB/s of each loop; ratio = backward time over forward time for the\n"
      "same bytes.  '*': pass cap reached, measured on the text covered (the\n"
      "backward loop covers the text's end; share = the covered share of the\n"
      "text).  Lines: each loop's count (first pass, where it ran), and the\n"
      "forward loop's count where the backward loop ran; '!': the two differ\n"
      "(an engine fault; the row fails).\n\n");
  std::printf("%-22s %-5s %10s %10s %8s %6s %9s %9s %9s\n", "expression",
              "mode", "forward", "backward", "ratio", "share", "fwd lines",
              "bwd lines", "fwd there");
  GeoMean mean_case, mean_icase, mean_all;
  double largest = 0;
  std::string largest_row;
  for (std::size_t r = 0; r < g_rows.size(); ++r) {
    const Cell &f = g_cells[r][kForward];
    const Cell &b = g_cells[r][kBackward];
    if (!f.ran && !b.ran)
      continue;
    const std::string &name = g_rows[r].name;
    std::size_t slash = name.rfind('/');
    std::printf("%-22s %-5s %10s %10s", name.substr(0, slash).c_str(),
                name.substr(slash + 1).c_str(), RateText(f).c_str(),
                RateText(b).c_str());
    if (f.Usable() && b.Usable()) {
      double ratio = f.Rate() / b.Rate();
      (g_rows[r].pattern.icase ? mean_icase : mean_case).Add(ratio);
      mean_all.Add(ratio);
      if (ratio > largest) {
        largest = ratio;
        largest_row = name;
      }
      std::printf(" %7.2f%s", ratio, b.capped || f.capped ? "*" : " ");
    } else {
      std::printf(" %8s", "-");
    }
    if (b.ran && b.first.to > b.first.from)
      std::printf(" %5.0f%%", 100.0 * static_cast<double>(b.first.to - b.first.from) /
                                  static_cast<double>(g_text.size()));
    else
      std::printf(" %6s", "-");
    std::printf(" %9s %9s", LinesText(f).c_str(), LinesText(b).c_str());
    if (b.reference >= 0)
      std::printf(" %9ld", b.reference);
    else
      std::printf(" %9s", "-");
    std::printf("\n");
  }
  std::printf("\ngeometric mean of the ratios: case %s, icase %s, both %s\n",
              mean_case.Text().c_str(), mean_icase.Text().c_str(),
              mean_all.Text().c_str());
  if (!largest_row.empty())
    std::printf("largest ratio: %.2f (%s)\n", largest, largest_row.c_str());

  bool any_start_only = false;
  for (const StartOnlyCell &c : g_start_only)
    any_start_only |= c.ran;
  if (any_start_only) {
    std::printf(
        "\nStart-only check: the forward loop for %s under RE_POSIX_BASIC_SYNTAX\n"
        "(the period matches newline) over line-cut prefixes of the text; CPU\n"
        "seconds per pass.  About 4 from 1 MiB to 4 MiB when a search stops at\n"
        "the first match end it needs; about 16 or more when every search runs\n"
        "its match to the text's last \"lno\".  '*': pass cap reached ('+': the\n"
        "ratio is at least that).\n\n",
        kStartOnlyPattern);
    std::printf("%-8s %10s %10s %9s\n", "prefix", "bytes", "seconds", "lines");
    for (std::size_t k = 0; k < std::size(kStartOnlyMib); ++k) {
      const StartOnlyCell &c = g_start_only[k];
      if (!c.ran)
        continue;
      if (!c.error.empty()) {
        std::printf("%zu MiB    %s\n", kStartOnlyMib[k], c.error.c_str());
        continue;
      }
      std::printf("%zu MiB    %10zu %9.3f%s %8zu%s\n", kStartOnlyMib[k], c.bytes,
                  c.PassSeconds(), c.capped ? "*" : " ", c.first.lines,
                  c.first.complete ? "" : "*");
    }
    const StartOnlyCell &small = g_start_only[0];
    const StartOnlyCell &large = g_start_only[1];
    if (small.ran && large.ran && small.error.empty() && large.error.empty() &&
        small.PassSeconds() > 0)
      std::printf("4 MiB time over 1 MiB time: %.1f%s\n",
                  large.PassSeconds() / small.PassSeconds(),
                  large.capped && !small.capped ? "+" : (small.capped ? "~" : ""));
  }

  bool any_problem = false;
  for (std::size_t r = 0; r < g_rows.size(); ++r)
    for (int d = 0; d < 2; ++d)
      if (const Cell &c = g_cells[r][d]; c.ran && !c.error.empty()) {
        if (!any_problem)
          std::printf("\nRows with a failure or a different count:\n");
        any_problem = true;
        std::printf("  %s/%s: %s\n", g_rows[r].name.c_str(), kDirectionNames[d],
                    c.error.c_str());
      }
}

// Takes this program's --backward_* flags out of ARGV.
bool ParseOwnFlags(int *argc, char **argv) {
  auto take = [](const char *arg) {
    if (const char *v = FlagValue(arg, "--backward_text_mib")) {
      g_settings.text_mib = static_cast<std::size_t>(strtoul(v, nullptr, 10));
    } else if (const char *v2 = FlagValue(arg, "--backward_pass_cap")) {
      g_settings.pass_cap_seconds = strtod(v2, nullptr);
    } else if (const char *v4 = FlagValue(arg, "--backward_start_only_cap")) {
      g_settings.start_only_cap_seconds = strtod(v4, nullptr);
    } else if (const char *v3 = FlagValue(arg, "--backward_summary")) {
      g_settings.summary = strcmp(v3, "0") != 0 && strcmp(v3, "false") != 0;
    } else {
      return false;
    }
    return true;
  };
  if (!TakeOwnFlags(argc, argv, "--backward_", "backward_bench", take))
    return false;
  if (g_settings.text_mib == 0 || g_settings.text_mib > 1024 ||
      g_settings.pass_cap_seconds <= 0 || g_settings.start_only_cap_seconds <= 0) {
    std::fprintf(stderr, "backward_bench: --backward_text_mib must be 1 to "
                         "1024, --backward_pass_cap and "
                         "--backward_start_only_cap positive\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // A short default measuring time, unless the caller chose one.
  if (!ParseOwnFlags(&argc, argv) || !StartBenchmark(argc, argv, true))
    return 1;

  setlocale(LC_ALL, "C");
  if (!BuildText(g_settings.text_mib << 20, false, &g_text, &g_text_error)) {
    g_text.clear();
    std::fprintf(stderr, "backward_bench: %s\n", g_text_error.c_str());
  }
  const std::size_t check_bytes = kStartOnlyMib[std::size(kStartOnlyMib) - 1] << 20;
  if (g_text.size() >= check_bytes)
    g_check_text = g_text;
  else if (g_text_error.empty() &&
           !BuildText(check_bytes, false, &g_check_text, &g_text_error))
    g_check_text.clear();
  benchmark::AddCustomContext("backward_text_bytes", std::to_string(g_text.size()));
  benchmark::AddCustomContext("backward_pass_cap",
                              std::to_string(g_settings.pass_cap_seconds));
  benchmark::AddCustomContext("backward_start_only_cap",
                              std::to_string(g_settings.start_only_cap_seconds));

  for (const Expr &e : kExprs)
    for (bool icase : {false, true})
      g_rows.push_back({std::string(e.label) + (icase ? "/icase" : "/case"),
                        Pattern{e.posre, e.extended, e.re2, e.pcre2, e.boost,
                                icase, e.re2_no_fold, false}});
  g_cells.resize(g_rows.size());
  for (std::size_t r = 0; r < g_rows.size(); ++r)
    for (Direction d : {kForward, kBackward})
      benchmark::RegisterBenchmark(
          (g_rows[r].name + "/" + kDirectionNames[d]).c_str(), BM_Loop, r, d)
          ->Unit(benchmark::kMillisecond);
  for (std::size_t k = 0; k < std::size(kStartOnlyMib); ++k)
    benchmark::RegisterBenchmark(("start_only/" + std::string(kStartOnlyPattern) +
                                  "/" + std::to_string(kStartOnlyMib[k]) + "MiB")
                                     .c_str(),
                                 BM_StartOnly, k)
        ->Unit(benchmark::kMillisecond);

  return RunBenchmarks(g_settings.summary ? PrintSummary : nullptr);
}
