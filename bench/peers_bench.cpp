// posre side by side with the other engines that can run the same searches.
//
// Every engine runs the regression driver's forward line loop over one
// large text: search from an offset; on a match take the line that holds
// the match start, count it, and resume after that line's newline; stop
// when nothing matches any more.  Engines: posre through re_search (the
// pattern-buffer interface, fastmap compiled) and through regexec (with
// REG_STARTEND when the header offers it, otherwise on the NUL-terminated
// rest of the text, which costs a strlen per call), both in the C locale
// and in C.UTF-8; RE2 and Boost.Regex in leftmost-longest mode, the two
// peers posre is measured against; and PCRE2, interpreted and JIT-compiled,
// which is leftmost-first and therefore shown but kept out of the ratios.
// The peers are optional (POSRE_HAVE_RE2, POSRE_HAVE_PCRE2,
// POSRE_HAVE_BOOST_REGEX); with none of them the program measures posre
// alone.  Each engine is used through its own native API.
//
// The expressions: the driver's seven basic expressions and "Sherlock
// Holmes", each case-sensitively and case-insensitively, and six extended
// ones (an alternation of names, a bracket run, a suffix, a word boundary
// expression, a bounded gap between two names, and a literal that never
// occurs).  Every expression is line-bounded: posre compiles with the
// driver's syntax word (period and non-matching lists never match newline)
// or REG_NEWLINE, and the peers get a spelling of their own (kExprs) that
// keeps newline out of negated brackets.  Case folding is ASCII-only for
// posre in the C locale; where a peer would also fold the Latin-1 letters
// an expression names, that peer compiles the expression case-sensitively,
// which in ASCII-only folding is the same set.
//
// The text: at least 32 MiB built at startup from the shared data folder
// (POSRE_SHARED_DIR/bench-data): sherlock.txt and en-sampled.txt
// alternately, CRLF turned into LF, with the lines of plant-lines.txt
// inserted one at a time, cyclically, after every 4099th line of the two
// sources.  Without the folder every benchmark fails with SkipWithError.
//
// Checks: each row's line count is compared, outside the timed passes,
// with a reference engine's count for the same text (RE2, else Boost, else
// posre through re_search in the C locale); a difference fails the row
// with both counts.  The C.UTF-8 rows are not failed for it (the text's
// Latin-1 bytes are not characters there); their counts are listed.
//
// Cost limits: a pass that is still running after --peers_pass_cap
// seconds (default 5) stops within its next eight matches; the row is then
// measured over the part of the text it covered (marked in the output and
// in the summary, with its share of the text), and its count is checked on
// that prefix.  Such rows are the ones whose cost grows with the square of
// the text, so their rate over a prefix is an upper bound.  Rows measure
// for --benchmark_min_time (default 0.2 s here).
//
// After the Google Benchmark rows the program prints a summary: MiB/s per
// expression and engine, posre's time over the fastest leftmost-longest
// peer's and the geometric mean of those ratios, the C.UTF-8/C time ratio
// of the posre rows, line counts per engine, and compile times (microseconds
// per compile, --peers_compile_reps compiles each, default 1000, or 0.2 s).
//
// This is a benchmark, not a test.  Run from the build tree, e.g.
//   bench/posre_bench_peers_bench
//   bench/posre_bench_peers_bench --benchmark_filter='Sherlock' --peers_text_mib=4
// --peers_text_mib=N (default 32) shrinks the text for quick trials.

#include <benchmark/benchmark.h>

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_engines.h"
#include "regex.h"

namespace {

using namespace bench;

// ---------------------------------------------------------------------------
// Settings (command-line flags of this program, removed from argv before
// Google Benchmark sees it).
// ---------------------------------------------------------------------------

struct Settings {
  std::size_t text_mib = 32;
  double pass_cap_seconds = 5;
  long compile_reps = 1000;
  bool summary = true;
};
Settings g_settings;

// ---------------------------------------------------------------------------
// Expressions.
// ---------------------------------------------------------------------------

// One expression in every engine's spelling (see bench::Pattern).
struct Expr {
  const char *label;
  const char *posre;
  bool extended;
  const char *re2;
  const char *pcre2;
  const char *boost;
  bool icase_too;  // also run case-insensitively
  // RE2 folds case over all of Latin-1; for these expressions (Latin-1
  // letters only) it compiles case-sensitively, the same set under the
  // ASCII-only folding of posre in the C locale, PCRE2 and Boost.
  bool re2_no_fold;
};

#define LATIN1_VOWELS                                                      \
  "[\xe4\xe1\xe0\xe2\xe9\xe8\xea\xed\xec\xee\xf1\xf6\xf3\xf2\xf4\xfc\xfa\xf9" \
  "\xfb]"
#define LATIN1_A "[\xe4\xe1\xe0\xe2]"

const Expr kExprs[] = {
    // The driver's seven, with its spelling for posre and Boost (basic).
    {"latin1_vowels", LATIN1_VOWELS, false, LATIN1_VOWELS, LATIN1_VOWELS,
     LATIN1_VOWELS, true, true},
    {"P.lno", "P.lno", false, "P.lno", "P.lno", "P.lno", true, false},
    {"P.{1}lno", "P.\\{1\\}lno", false, "P.{1}lno", "P.{1}lno",
     "P.\\{1\\}lno", true, false},
    {"P.*lno", "P.*lno", false, "P.*lno", "P.*lno", "P.*lno", true, false},
    {"latin1_a", LATIN1_A, false, LATIN1_A, LATIN1_A, LATIN1_A, true, true},
    {"Vastrelm", "Vastrelm", false, "Vastrelm", "Vastrelm", "Vastrelm", true,
     false},
    {".Vastrelm", ".Vastrelm", false, ".Vastrelm", ".Vastrelm", ".Vastrelm",
     true, false},
    // Classic text-search expressions.
    {"Sherlock_Holmes", "Sherlock Holmes", false, "Sherlock Holmes",
     "Sherlock Holmes", "Sherlock Holmes", true, false},
    {"names", "Sherlock|Holmes|Watson|Irene|Adler|John|Baker", true,
     "Sherlock|Holmes|Watson|Irene|Adler|John|Baker",
     "Sherlock|Holmes|Watson|Irene|Adler|John|Baker",
     "Sherlock|Holmes|Watson|Irene|Adler|John|Baker", false, false},
    {"bracket_run", "[a-q][^u-z]{13}x", true, "[a-q][^u-z\n]{13}x",
     "[a-q][^u-z\n]{13}x", "[a-q][^u-z\n]{13}x", false, false},
    {"ing", "[a-zA-Z]+ing", true, "[a-zA-Z]+ing", "[a-zA-Z]+ing",
     "[a-zA-Z]+ing", false, false},
    {"word_nn", "\\b\\w+nn\\b", true, "\\b\\w+nn\\b", "\\b\\w+nn\\b",
     "\\b\\w+nn\\b", false, false},
    {"Holmes_Watson", "Holmes.{0,25}Watson|Watson.{0,25}Holmes", true,
     "Holmes.{0,25}Watson|Watson.{0,25}Holmes",
     "Holmes.{0,25}Watson|Watson.{0,25}Holmes",
     "Holmes.{0,25}Watson|Watson.{0,25}Holmes", false, false},
    {"never", "zqzqzqxjxj", true, "zqzqzqxjxj", "zqzqzqxjxj", "zqzqzqxjxj",
     false, false},
};

struct Row {
  const Expr *expr;
  bool icase;
  std::string Name() const {
    return std::string(expr->label) + (icase ? "/icase" : "/case");
  }
  Pattern ToPattern() const {
    return {expr->posre, expr->extended, expr->re2,        expr->pcre2,
            expr->boost, icase,          expr->re2_no_fold};
  }
};
std::vector<Row> g_rows;

// ---------------------------------------------------------------------------
// The text.
// ---------------------------------------------------------------------------

std::string g_text;        // the text, followed by its NUL (c_str)
std::string g_text_error;  // why there is no text, when there is none

// The lines of BYTES with CRLF turned into LF, each without its newline.
std::vector<std::string> SplitLines(const std::string &bytes) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string::npos ? bytes.size() : nl;
    std::size_t stop = end > pos && bytes[end - 1] == '\r' ? end - 1 : end;
    lines.emplace_back(bytes, pos, stop - pos);
    pos = end + 1;
  }
  return lines;
}

// sherlock.txt and en-sampled.txt alternately, whole copies, until at
// least MIN_BYTES; after every 4099th of their lines the next line of
// plant-lines.txt, cyclically.
bool BuildText(std::size_t min_bytes, std::string *text, std::string *error) {
  const std::string dir = std::string(POSRE_SHARED_DIR) + "/bench-data/";
  if (std::string(POSRE_SHARED_DIR).empty()) {
    *error = "shared data folder not found (expected ../shared beside the "
             "repository, or configure with -DPOSRE_SHARED_DIR=)";
    return false;
  }
  const char *const names[] = {"sherlock.txt", "en-sampled.txt",
                               "plant-lines.txt"};
  std::vector<std::string> lines[3];
  for (int i = 0; i < 3; ++i) {
    std::string bytes;
    if (!ReadFile(dir + names[i], &bytes) || bytes.empty()) {
      *error = "cannot read " + dir + names[i];
      return false;
    }
    lines[i] = SplitLines(bytes);
  }
  text->clear();
  text->reserve(min_bytes + 2 * (1u << 20));
  std::size_t source_lines = 0, planted = 0;
  for (int k = 0; text->size() < min_bytes; k ^= 1) {
    for (const std::string &line : lines[k]) {
      *text += line;
      *text += '\n';
      if (++source_lines % 4099 == 0) {
        *text += lines[2][planted++ % lines[2].size()];
        *text += '\n';
      }
    }
  }
  if (text->size() > static_cast<std::size_t>(INT32_MAX)) {
    *error = "text too large for regoff_t";
    return false;
  }
  return true;
}

// Sets a locale for a scope and restores the previous one.
struct LocaleScope {
  std::string previous;
  bool ok;
  explicit LocaleScope(const char *name)
      : previous(setlocale(LC_ALL, nullptr)),
        ok(setlocale(LC_ALL, name) != nullptr) {}
  ~LocaleScope() { setlocale(LC_ALL, previous.c_str()); }
};

// ---------------------------------------------------------------------------
// Reference counts.
// ---------------------------------------------------------------------------

Engine ReferenceEngine() {
  if (POSRE_HAVE_RE2)
    return kRe2;
  if (POSRE_HAVE_BOOST_REGEX)
    return kBoost;
  return kPosreSearch;
}

// Lines the reference engine counts in the first PREFIX bytes of the text
// (PREFIX is a line start or the text's length), in the C locale; -1 when
// it cannot run ROW.  Cached per row and prefix.
long ReferenceLines(std::size_t row, std::size_t prefix) {
  static std::map<std::pair<std::size_t, std::size_t>, long> cache;
  auto key = std::make_pair(row, prefix);
  auto it = cache.find(key);
  if (it != cache.end())
    return it->second;
  long lines = -1;
  LocaleScope c_locale("C");
  std::unique_ptr<Matcher> m =
      MakeMatcher(ReferenceEngine(), g_rows[row].ToPattern(), nullptr);
  if (m != nullptr) {
    Pass p = RunLines(*m, g_text.data(), prefix, 1e9);
    if (!p.failed)
      lines = static_cast<long>(p.lines);
  }
  cache[key] = lines;
  return lines;
}

// ---------------------------------------------------------------------------
// What each benchmark row measured, for the summary.
// ---------------------------------------------------------------------------

enum Locale { kLocaleC, kLocaleUtf8 };
const char *const kLocaleNames[] = {"C", "C.UTF-8"};

struct Cell {
  bool ran = false;
  std::string error;          // compile or engine failure, or a mismatch
  bool mismatch = false;
  std::size_t lines = 0;      // of the first pass
  std::size_t covered = 0;    // of the first pass
  bool partial = false;
  double bytes = 0;           // all passes
  double cpu_seconds = 0;     // all passes
  double Rate() const { return cpu_seconds > 0 ? bytes / cpu_seconds : 0; }
};

// cells[row][engine][locale]; peers run in the C locale only.
std::vector<std::array<std::array<Cell, 2>, kEngineCount>> g_cells;


void BM_Lines(benchmark::State &state, std::size_t row_index, Engine engine,
              Locale locale) {
  Cell &cell = g_cells[row_index][engine][locale];
  cell = Cell();
  cell.ran = true;
  if (g_text.empty()) {
    cell.error = g_text_error;
    state.SkipWithError(g_text_error.c_str());
    return;
  }
  const Row &row = g_rows[row_index];
  LocaleScope scope(kLocaleNames[locale]);
  if (!scope.ok) {
    cell.error = std::string("locale ") + kLocaleNames[locale] + " unavailable";
    state.SkipWithError(cell.error.c_str());
    return;
  }
  std::string error;
  std::unique_ptr<Matcher> matcher = MakeMatcher(engine, row.ToPattern(), &error);
  if (matcher == nullptr) {
    cell.error = "does not compile: " + error;
    state.SkipWithError(cell.error.c_str());
    return;
  }

  const char *text = g_text.data();
  const std::size_t len = g_text.size();
  std::vector<Pass> passes;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    Pass p = RunLines(*matcher, text, len, g_settings.pass_cap_seconds);
    cell.cpu_seconds += CpuSeconds() - t0;
    passes.push_back(p);
    if (p.failed) {
      state.SkipWithError("the engine reported a search failure");
      break;
    }
  }
  if (passes.empty() || passes.back().failed) {
    cell.error = "search failure";
    return;
  }

  // Outside the timed passes: every pass against the reference engine's
  // count for the text it covered.
  cell.lines = passes.front().lines;
  cell.covered = passes.front().covered;
  for (const Pass &p : passes) {
    cell.bytes += static_cast<double>(p.covered);
    cell.partial |= !p.complete;
  }
  long reference = ReferenceLines(row_index, cell.covered);
  state.SetBytesProcessed(static_cast<int64_t>(cell.bytes));
  state.counters["lines"] = static_cast<double>(cell.lines);
  if (cell.partial) {
    state.counters["text_share"] = static_cast<double>(cell.covered) /
                                   static_cast<double>(len);
    state.SetLabel("pass cap reached: measured on a prefix");
  }
  for (const Pass &p : passes) {
    long ref = p.covered == cell.covered ? reference
                                         : ReferenceLines(row_index, p.covered);
    if (ref >= 0 && static_cast<long>(p.lines) != ref) {
      char msg[300];
      snprintf(msg, sizeof msg, "line count %zu, %s counts %ld (over %zu bytes)",
               p.lines, kEngineNames[ReferenceEngine()], ref, p.covered);
      cell.mismatch = true;
      cell.error = msg;
      // Google Benchmark calls a row more than once; say it once.
      static std::map<std::string, bool> said;
      std::string key = row.Name() + kEngineNames[engine] + kLocaleNames[locale];
      if (!said[key])
        std::fprintf(stderr, "peers_bench: %s %s [%s]: %s\n", row.Name().c_str(),
                     kEngineNames[engine], kLocaleNames[locale], msg);
      said[key] = true;
      // Another locale is another workload: its counts are listed, the
      // row keeps its timing.
      if (locale == kLocaleC)
        state.SkipWithError(msg);
      else
        state.SetLabel(msg);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Compile times.
// ---------------------------------------------------------------------------

// Microseconds per compile (and free) of ROW by ENGINE in LOCALE: up to
// --peers_compile_reps compiles or 0.2 s, whichever comes first; negative
// when the engine refuses the expression.
double CompileMicros(const Row &row, Engine engine, Locale locale) {
  LocaleScope scope(kLocaleNames[locale]);
  if (!scope.ok)
    return -1;
  if (MakeMatcher(engine, row.ToPattern(), nullptr) == nullptr)  // warm-up, untimed
    return -1;
  long reps = 0;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  while (reps < g_settings.compile_reps &&
         now - t0 < std::chrono::milliseconds(200)) {
    if (MakeMatcher(engine, row.ToPattern(), nullptr) == nullptr)
      return -1;
    ++reps;
    now = Clock::now();
  }
  return reps == 0 ? -1
                   : std::chrono::duration<double, std::micro>(now - t0).count() /
                         static_cast<double>(reps);
}

// ---------------------------------------------------------------------------
// Summary.
// ---------------------------------------------------------------------------

constexpr double kMiB = 1024.0 * 1024.0;

std::string RateText(const Cell &c) {
  if (!c.ran)
    return "-";
  if (c.bytes == 0 || (!c.error.empty() && !c.mismatch))
    return "err";
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f%s%s", c.Rate() / kMiB, c.partial ? "*" : "",
           c.mismatch ? "!" : "");
  return buf;
}

bool Usable(const Cell &c) { return c.ran && c.bytes > 0 && c.error.empty(); }

// A time ratio; '+' when it is a lower bound (the slower side was measured
// on a prefix, and its cost grows faster than the text), '~' when both
// sides were.
std::string RatioText(double ratio, bool slow_partial, bool fast_partial) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f%s", ratio,
           fast_partial ? "~" : (slow_partial ? "+" : ""));
  return buf;
}

// A geometric mean accumulated one ratio at a time.
struct GeoMean {
  double log_sum = 0;
  int n = 0;
  void Add(double ratio) {
    log_sum += std::log(ratio);
    ++n;
  }
  std::string Text() const {
    if (n == 0)
      return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", std::exp(log_sum / n));
    return buf;
  }
};

// Whether any benchmark of row R ran (a filter may have skipped it).
bool RowRan(std::size_t r) {
  for (const auto &per_locale : g_cells[r])
    for (const Cell &c : per_locale)
      if (c.ran)
        return true;
  return false;
}

void PrintSummary() {
  const std::size_t nrows = g_rows.size();
  std::printf("\n==== posre against its peers: %.1f MiB of text, CPU time ====\n",
              static_cast<double>(g_text.size()) / kMiB);
  std::printf(
      "MiB/s per engine (C locale).  '*': pass cap reached, measured on a\n"
      "prefix; '!': line count differs from the reference.  ratio = posre's\n"
      "time over the fastest leftmost-longest peer's (RE2, Boost), for\n"
      "re_search and for regexec.  PCRE2 is leftmost-first: shown, not in the\n"
      "ratios; '+' after a ratio: at least that (posre on a prefix).  regexec\n"
      "%s.\n\n",
#ifdef REG_STARTEND
      "searches with REG_STARTEND"
#else
      "searches the NUL-terminated rest of the text (no REG_STARTEND)"
#endif
  );
  std::printf("%-22s", "expression");
  for (int e = 0; e < kEngineCount; ++e)
    std::printf(" %13s", kEngineNames[e]);
  std::printf(" %9s %9s\n", "ratio", "ratio_rx");
  GeoMean peers_mean[2];
  for (std::size_t r = 0; r < nrows; ++r) {
    if (!RowRan(r))
      continue;
    std::printf("%-22s", g_rows[r].Name().c_str());
    for (int e = 0; e < kEngineCount; ++e)
      std::printf(" %13s", RateText(g_cells[r][e][kLocaleC]).c_str());
    double best = 0;
    for (Engine peer : {kRe2, kBoost})
      if (Usable(g_cells[r][peer][kLocaleC]))
        best = std::max(best, g_cells[r][peer][kLocaleC].Rate());
    for (int v = 0; v < 2; ++v) {
      const Cell &c = g_cells[r][v == 0 ? kPosreSearch : kPosreRegexec][kLocaleC];
      if (best > 0 && Usable(c)) {
        double ratio = best / c.Rate();
        peers_mean[v].Add(ratio);
        std::printf(" %9s", RatioText(ratio, c.partial, false).c_str());
      } else {
        std::printf(" %9s", "-");
      }
    }
    std::printf("\n");
  }
  std::printf("%-22s", "geometric mean");
  for (int e = 0; e < kEngineCount; ++e)
    std::printf(" %13s", "");
  for (int v = 0; v < 2; ++v)
    std::printf(" %9s", peers_mean[v].Text().c_str());
  std::printf("\n");

  std::printf(
      "\nposre in C.UTF-8 against the C locale (MiB/s; ratio = UTF-8 time over\n"
      "C time; '+': at least, '~': both sides on a prefix).  '!': line count\n"
      "differs from the C-locale reference, a different workload: such rows\n"
      "count in the first mean only.\n\n");
  std::printf("%-22s %11s %11s %7s %11s %11s %7s\n", "expression", "search C",
              "search U8", "ratio", "regexec C", "regexec U8", "ratio");
  GeoMean utf8_all[2], utf8_same[2];
  for (std::size_t r = 0; r < nrows; ++r) {
    if (!RowRan(r))
      continue;
    std::printf("%-22s", g_rows[r].Name().c_str());
    for (int v = 0; v < 2; ++v) {
      const auto &cells = g_cells[r][v == 0 ? kPosreSearch : kPosreRegexec];
      const Cell &c = cells[kLocaleC];
      const Cell &u = cells[kLocaleUtf8];
      std::printf(" %11s %11s", RateText(c).c_str(), RateText(u).c_str());
      bool u_ok = u.ran && u.bytes > 0 && (u.error.empty() || u.mismatch);
      if (Usable(c) && u_ok) {
        double ratio = c.Rate() / u.Rate();
        utf8_all[v].Add(ratio);
        if (!u.mismatch)
          utf8_same[v].Add(ratio);
        std::printf(" %7s", RatioText(ratio, u.partial, c.partial).c_str());
      } else {
        std::printf(" %7s", "-");
      }
    }
    std::printf("\n");
  }
  std::printf("%-22s", "geometric mean, all");
  for (int v = 0; v < 2; ++v)
    std::printf(" %11s %11s %7s", "", "", utf8_all[v].Text().c_str());
  std::printf("\n%-22s", "  same line counts");
  for (int v = 0; v < 2; ++v)
    std::printf(" %11s %11s %7s", "", "", utf8_same[v].Text().c_str());
  std::printf("\n");

  std::printf(
      "\nMatching lines (first pass; over the covered prefix where marked\n"
      "'*'), reference engine %s.\n\n",
      kEngineNames[ReferenceEngine()]);
  std::printf("%-22s %9s", "expression", "reference");
  for (int e = 0; e < kEngineCount; ++e)
    std::printf(" %13s", kEngineNames[e]);
  std::printf(" %13s %13s\n", "posre U8", "regexec U8");
  for (std::size_t r = 0; r < nrows; ++r) {
    if (!RowRan(r))
      continue;
    std::printf("%-22s", g_rows[r].Name().c_str());
    long ref = g_text.empty() ? -1 : ReferenceLines(r, g_text.size());
    if (ref >= 0)
      std::printf(" %9ld", ref);
    else
      std::printf(" %9s", "-");
    auto show = [](const Cell &c) {
      char buf[32];
      if (!c.ran)
        snprintf(buf, sizeof buf, "-");
      else if (c.bytes == 0)
        snprintf(buf, sizeof buf, "err");
      else
        snprintf(buf, sizeof buf, "%zu%s%s", c.lines, c.partial ? "*" : "",
                 c.mismatch ? "!" : "");
      std::printf(" %13s", buf);
    };
    for (int e = 0; e < kEngineCount; ++e)
      show(g_cells[r][e][kLocaleC]);
    show(g_cells[r][kPosreSearch][kLocaleUtf8]);
    show(g_cells[r][kPosreRegexec][kLocaleUtf8]);
    std::printf("\n");
  }
  bool any_problem = false;
  for (std::size_t r = 0; r < nrows; ++r)
    for (int e = 0; e < kEngineCount; ++e)
      for (int l = 0; l < 2; ++l) {
        const Cell &c = g_cells[r][e][l];
        if (c.ran && !c.error.empty()) {
          if (!any_problem)
            std::printf("\nRows with a failure or a different count:\n");
          any_problem = true;
          std::printf("  %s %s [%s]: %s\n", g_rows[r].Name().c_str(),
                      kEngineNames[e], kLocaleNames[l], c.error.c_str());
        }
      }

  if (g_settings.compile_reps <= 0)
    return;
  std::printf(
      "\nCompile times, microseconds per compile and free (up to %ld compiles\n"
      "or 0.2 s each; posre: re_compile_pattern with its fastmap, and\n"
      "regcomp; PCRE2 JIT includes pcre2_jit_compile).\n\n",
      g_settings.compile_reps);
  std::printf("%-22s", "expression");
  for (int e = 0; e < kEngineCount; ++e)
    std::printf(" %13s", kEngineNames[e]);
  std::printf(" %13s\n", "posre U8");
  for (std::size_t r = 0; r < nrows; ++r) {
    if (!RowRan(r))
      continue;
    std::printf("%-22s", g_rows[r].Name().c_str());
    auto show = [&](Engine e, Locale l) {
      if (!EngineAvailable(e)) {
        std::printf(" %13s", "-");
        return;
      }
      double us = CompileMicros(g_rows[r], e, l);
      if (us < 0)
        std::printf(" %13s", "err");
      else
        std::printf(" %13.2f", us);
    };
    for (int e = 0; e < kEngineCount; ++e)
      show(static_cast<Engine>(e), kLocaleC);
    show(kPosreSearch, kLocaleUtf8);
    std::printf("\n");
  }
}

// Takes this program's --peers_* flags out of ARGV.
bool ParseOwnFlags(int *argc, char **argv) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string_view arg(argv[i]);
    auto value = [&](std::string_view flag) -> const char * {
      if (arg.substr(0, flag.size()) == flag && arg.size() > flag.size() &&
          arg[flag.size()] == '=')
        return argv[i] + flag.size() + 1;
      return nullptr;
    };
    if (const char *v = value("--peers_text_mib")) {
      g_settings.text_mib = static_cast<std::size_t>(strtoul(v, nullptr, 10));
    } else if (const char *v2 = value("--peers_pass_cap")) {
      g_settings.pass_cap_seconds = strtod(v2, nullptr);
    } else if (const char *v3 = value("--peers_compile_reps")) {
      g_settings.compile_reps = strtol(v3, nullptr, 10);
    } else if (const char *v4 = value("--peers_summary")) {
      g_settings.summary = strcmp(v4, "0") != 0 && strcmp(v4, "false") != 0;
    } else if (arg.substr(0, 8) == "--peers_") {
      std::fprintf(stderr, "peers_bench: unknown flag %s\n", argv[i]);
      return false;
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  argv[out] = nullptr;
  if (g_settings.text_mib == 0 || g_settings.pass_cap_seconds <= 0) {
    std::fprintf(stderr, "peers_bench: --peers_text_mib and --peers_pass_cap "
                         "must be positive\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (!ParseOwnFlags(&argc, argv))
    return 1;
  // A short default measuring time, unless the caller chose one.
  std::vector<char *> args(argv, argv + argc);
  bool has_min_time = false;
  for (char *a : args)
    has_min_time |= strncmp(a, "--benchmark_min_time", 20) == 0;
  static char default_min_time[] = "--benchmark_min_time=0.2";
  if (!has_min_time)
    args.push_back(default_min_time);
  int bargc = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&bargc, args.data());
  if (benchmark::ReportUnrecognizedArguments(bargc, args.data()))
    return 1;

  setlocale(LC_ALL, "C");
  if (!BuildText(g_settings.text_mib << 20, &g_text, &g_text_error)) {
    g_text.clear();
    std::fprintf(stderr, "peers_bench: %s\n", g_text_error.c_str());
  }
  benchmark::AddCustomContext("peers_text_bytes", std::to_string(g_text.size()));
  benchmark::AddCustomContext("peers_reference", kEngineNames[ReferenceEngine()]);
#ifdef REG_STARTEND
  benchmark::AddCustomContext("peers_regexec", "REG_STARTEND");
#else
  benchmark::AddCustomContext("peers_regexec", "NUL-terminated rest of the text");
#endif

  for (const Expr &e : kExprs) {
    g_rows.push_back({&e, false});
    if (e.icase_too)
      g_rows.push_back({&e, true});
  }
  g_cells.resize(g_rows.size());

  for (std::size_t r = 0; r < g_rows.size(); ++r) {
    const std::string base = g_rows[r].Name() + "/";
    for (int e = 0; e < kEngineCount; ++e) {
      Engine engine = static_cast<Engine>(e);
      if (!EngineAvailable(engine))
        continue;
      std::string name = base + kEngineNames[e] + (IsPosre(engine) ? "/C" : "");
      benchmark::RegisterBenchmark(name.c_str(), BM_Lines, r, engine, kLocaleC)
          ->Unit(benchmark::kMillisecond);
    }
    for (Engine engine : {kPosreSearch, kPosreRegexec}) {
      std::string name = base + kEngineNames[engine] + "/UTF-8";
      benchmark::RegisterBenchmark(name.c_str(), BM_Lines, r, engine, kLocaleUtf8)
          ->Unit(benchmark::kMillisecond);
    }
  }

  benchmark::RunSpecifiedBenchmarks();
  if (g_settings.summary)
    PrintSummary();
  benchmark::Shutdown();
  return 0;
}
