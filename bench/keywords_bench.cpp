// posre against RE2, PCRE2-JIT and Boost.Regex on large alternations of
// words.  For keyword lists of 100, 1,000 and 10,000 words taken from the
// English benchmark text, as a plain alternation, case-insensitively and
// between word anchors, every engine runs the regression driver's line
// loop over that text (at least 8 MiB, C locale), its line count checked
// against RE2's, and the program reports MB/s of cold and warm passes,
// compile times and the heap each compiled pattern holds before and after
// searching.  A default run takes about four minutes, most of it in rows
// that a 10 s pass cap stops.  It cannot look beyond one text and one way
// of choosing words; its memory figures need glibc and count whatever an
// engine allocates between two readings of the heap; and rows stopped by
// the cap are measured on a prefix of the text only.
//
// The text is peers_bench's English benchmark text (bench::BuildText:
// sherlock.txt and en-sampled.txt of POSRE_SHARED_DIR/bench-data in whole
// copies, plant-lines.txt inserted), at least --keywords_text_mib MiB
// (default 8), searched in the C locale.  The words come from the text
// itself: every maximal run of word characters ([A-Za-z0-9_], what \b
// sees) that is 6 to 12 ASCII letters long is counted, case folded; the
// words that occur more than --keywords_max_count times per 8 MiB of text
// (default 50, scaled to the text's size) are dropped, and the rest, each
// in its most frequent spelling, are put in a pseudo-random order that
// depends only on --keywords_seed (Fisher-Yates over the sorted words with
// splitmix64).  The list of N words is the first N of that order, so the
// smaller lists are part of the larger ones; when the text holds fewer
// eligible words than N, the run says so and the list takes them all (a
// list no longer than the one before it is left out).
//
// Each list gives three rows: the plain alternation w1|w2|..., the same
// case-insensitively, and the alternation between word anchors (posre:
// \<(...)\>; RE2 and Boost.Regex: \b(...)\b; PCRE2: \b(?:...)\b, all the
// same set here since every word is letters only).  Engines, each through
// its native API (bench_engines.h): RE2 (POSIX syntax, longest match,
// Latin-1, its default memory budget), the reference; posre through
// regexec (REG_EXTENDED | REG_NEWLINE, REG_STARTEND) and through re_search
// (extended syntax word, fastmap compiled); PCRE2 JIT-compiled
// (leftmost-first, which finds the same match starts); Boost.Regex in
// POSIX extended mode, leftmost-longest.  Every engine runs the regression
// driver's forward line loop (bench::RunLines: search from an offset,
// count the line holding the match start, resume after it) and must count
// the same lines as the reference (RE2, else PCRE2-JIT, else posre's
// regexec, whichever first compiles the row) over the text both of them
// covered: when a row's pass went further than the reference's, the row
// counts again, untimed, over the reference's stretch.  A row that counts
// otherwise fails loudly, with both counts.
//
// What a row measures: the compile, with the heap bytes it left in use
// (glibc's mallinfo2, the arenas' in-use bytes plus the mmapped blocks,
// before and after); a first pass over the text, cold, after which the
// heap is read again ("size after search": posre and RE2 build their DFAs
// lazily during searches; for posre also posre_cache_stats); then warm
// passes until they add up to --keywords_min_time CPU seconds (default
// 0.5, at least one pass and at most 64).  The row's rate is that of the
// warm passes (the first pass's when there are none); Google Benchmark's
// Time column shows one such pass, its CPU column all the row's work.
// The compile time is the median of --keywords_compile_reps compiles
// (default 5; fewer once they have taken 2 s).  Times are process CPU
// time; the loop itself allocates nothing between the clock readings
// (Boost.Regex allocates a results object per search in its POSIX mode;
// that is part of its cost).
//
// Cost limits: a pass still running after --keywords_pass_cap seconds
// (default 10, on the wall clock) stops within its next eight matches; the
// row is then measured on the prefix it covered (marked '*'), checked on
// it, and gets no warm passes.  The rows it stops are those of the
// backtracking engines on the larger lists and those where a DFA outgrows
// its memory budget.  A default run takes about four minutes, most of it
// in such rows, whatever the machine's speed.
//
// What it cannot do: the memory figures count every allocation between two
// readings of the heap, so they hold the engines' process-wide caches on
// their first use (Boost's block cache, for one), and they need glibc
// (elsewhere: "-").  A list too large for RE2's memory budget or PCRE2's
// default link size is reported as such, not worked around.  Rows stopped
// by the cap are measured over prefixes of different lengths (the text
// begins with sherlock.txt), so a ratio marked '~' compares different
// stretches of text.  And the figures are for one text and one way of
// choosing words: no misses-only text, no lists of shared prefixes, no
// other locale.
//
// After the rows a summary: MB/s (10^6 bytes per CPU second) per row and
// engine with posre's time over RE2's and the geometric means of those
// ratios; the first pass's MB/s; compile times; compiled sizes and sizes
// after the first pass, with posre's cache figures; line counts; and the
// word lists (sizes, the first words of the order, the frequency limit),
// with the machine's load average at the start and at the end.
//
// This is a benchmark, not a test.  Run from the build tree, e.g.
//   bench/posre_bench_keywords_bench
//   bench/posre_bench_keywords_bench --benchmark_filter='^w1000/' --keywords_text_mib=2
// --keywords_summary=0 drops the summary.

#include <benchmark/benchmark.h>

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_engines.h"
#include "posre.h"
#include "regex.h"


namespace {

using namespace bench;

// ---------------------------------------------------------------------------
// Settings (command-line flags of this program, removed from argv before
// Google Benchmark sees it).
// ---------------------------------------------------------------------------

struct Settings {
  std::size_t text_mib = 8;
  double pass_cap_seconds = 10;
  double min_time = 0.5;
  long compile_reps = 5;
  std::size_t max_count = 50;  // per 8 MiB of text
  uint64_t seed = 20240611;
  bool summary = true;
};
Settings g_settings;

// Takes this program's --keywords_* flags out of ARGV.
bool ParseOwnFlags(int *argc, char **argv) {
  auto take = [](const char *arg) {
    if (const char *v = FlagValue(arg, "--keywords_text_mib")) {
      g_settings.text_mib = static_cast<std::size_t>(strtoul(v, nullptr, 10));
    } else if (const char *v2 = FlagValue(arg, "--keywords_pass_cap")) {
      g_settings.pass_cap_seconds = strtod(v2, nullptr);
    } else if (const char *v3 = FlagValue(arg, "--keywords_min_time")) {
      g_settings.min_time = strtod(v3, nullptr);
    } else if (const char *v4 = FlagValue(arg, "--keywords_compile_reps")) {
      g_settings.compile_reps = strtol(v4, nullptr, 10);
    } else if (const char *v5 = FlagValue(arg, "--keywords_max_count")) {
      g_settings.max_count = static_cast<std::size_t>(strtoul(v5, nullptr, 10));
    } else if (const char *v6 = FlagValue(arg, "--keywords_seed")) {
      g_settings.seed = strtoull(v6, nullptr, 10);
    } else if (const char *v7 = FlagValue(arg, "--keywords_summary")) {
      g_settings.summary = strcmp(v7, "0") != 0 && strcmp(v7, "false") != 0;
    } else {
      return false;
    }
    return true;
  };
  if (!TakeOwnFlags(argc, argv, "--keywords_", "keywords_bench", take))
    return false;
  if (g_settings.text_mib == 0 || g_settings.pass_cap_seconds <= 0 ||
      g_settings.min_time < 0 || g_settings.compile_reps < 1 ||
      g_settings.max_count == 0) {
    std::fprintf(stderr,
                 "keywords_bench: --keywords_text_mib, --keywords_pass_cap, "
                 "--keywords_compile_reps and --keywords_max_count must be "
                 "positive, --keywords_min_time not negative\n");
    return false;
  }
  return true;
}

constexpr std::size_t kListSizes[] = {100, 1000, 10000};
constexpr int kMaxWarmPasses = 64;

// The engines in the order each row runs them: the reference first, so
// that its pass gives the count the others are checked against.
constexpr Engine kEngines[] = {kRe2, kPosreRegexec, kPosreSearch, kPcre2Jit,
                               kBoost};
// The summary's column order.
constexpr Engine kShown[] = {kPosreRegexec, kPosreSearch, kRe2, kPcre2Jit,
                             kBoost};

// ---------------------------------------------------------------------------
// The heap.
// ---------------------------------------------------------------------------

using bench::HeapInUse;

// ---------------------------------------------------------------------------
// The text and the word lists.
// ---------------------------------------------------------------------------

std::string g_text;        // the text, followed by its NUL (c_str)
std::string g_text_error;  // why there is no text, when there is none

struct WordStats {
  std::size_t distinct = 0;      // case-folded words of 6-12 letters
  std::size_t too_frequent = 0;  // of those, above the limit
  std::size_t limit = 0;         // occurrences allowed over this text
  std::size_t occurrences = 0;   // of all 6-12 letter words
  std::vector<std::string> order;  // the eligible words, shuffled
};
WordStats g_words;

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}
bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint64_t SplitMix64(uint64_t *state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Counts the text's words and fills g_words (see the opening comment).
void ChooseWords(const std::string &text) {
  std::unordered_map<std::string, std::size_t> spellings;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (!IsWordByte(p[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool letters = true;
    while (j < n && IsWordByte(p[j])) {
      letters &= IsLetter(p[j]);
      ++j;
    }
    if (letters && j - i >= 6 && j - i <= 12)
      ++spellings[text.substr(i, j - i)];
    i = j;
  }
  // Per folded word: its count and its most frequent spelling (the
  // smallest in byte order among equals, so that the choice is fixed).
  struct Folded {
    std::size_t count = 0;
    std::string spelling;
    std::size_t spelling_count = 0;
  };
  std::map<std::string, Folded> folded;
  for (const auto &[word, count] : spellings) {
    std::string key = word;
    for (char &c : key)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    Folded &f = folded[key];
    f.count += count;
    if (count > f.spelling_count ||
        (count == f.spelling_count && word < f.spelling)) {
      f.spelling = word;
      f.spelling_count = count;
    }
  }
  const double scale = static_cast<double>(n) / (8.0 * 1024 * 1024);
  g_words.limit = std::max<std::size_t>(
      1, static_cast<std::size_t>(
             std::lround(static_cast<double>(g_settings.max_count) * scale)));
  g_words.distinct = folded.size();
  for (const auto &[key, f] : folded) {
    g_words.occurrences += f.count;
    if (f.count > g_words.limit)
      ++g_words.too_frequent;
    else
      g_words.order.push_back(f.spelling);
  }
  uint64_t state = g_settings.seed;
  std::vector<std::string> &v = g_words.order;
  for (std::size_t i = v.size(); i > 1; --i)
    std::swap(v[i - 1], v[SplitMix64(&state) % i]);
}

// ---------------------------------------------------------------------------
// Rows.
// ---------------------------------------------------------------------------

enum Shape { kAlt, kIcase, kWord };
const char *const kShapeNames[] = {"alt", "icase", "word"};

struct Row {
  std::string name;
  std::size_t asked = 0;  // the list size asked for
  std::size_t words = 0;  // the words it holds
  Shape shape = kAlt;
  std::string posre, re2, pcre2, boost;
  Pattern ToPattern() const {
    return Pattern{posre.c_str(), true,  re2.c_str(), pcre2.c_str(),
                   boost.c_str(), shape == kIcase, false, false};
  }
};
std::vector<Row> g_rows;

void BuildRows() {
  std::size_t previous = 0;
  for (std::size_t asked : kListSizes) {
    const std::size_t n = std::min(asked, g_words.order.size());
    if (n < asked)
      std::fprintf(stderr,
                   "keywords_bench: the text holds %zu eligible words, fewer "
                   "than %zu; the %zu-word list takes them all\n",
                   g_words.order.size(), asked, asked);
    if (n == 0 || n == previous) {
      if (n != 0)
        std::fprintf(stderr,
                     "keywords_bench: the %zu-word list would repeat the one "
                     "before it; left out\n",
                     asked);
      continue;
    }
    previous = n;
    std::string alt;
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0)
        alt += '|';
      alt += g_words.order[i];
    }
    for (Shape shape : {kAlt, kIcase, kWord}) {
      Row row;
      row.name = "w" + std::to_string(asked) + "/" + kShapeNames[shape];
      row.asked = asked;
      row.words = n;
      row.shape = shape;
      if (shape == kWord) {
        row.posre = "\\<(" + alt + ")\\>";
        row.re2 = row.boost = "\\b(" + alt + ")\\b";
        row.pcre2 = "\\b(?:" + alt + ")\\b";
      } else {
        row.posre = row.re2 = row.boost = row.pcre2 = alt;
      }
      g_rows.push_back(std::move(row));
    }
  }
}

// The row compiled for ENGINE; Boost.Regex keeps its match results from
// one search to the next, so that the loop itself does not allocate them.
std::unique_ptr<Matcher> Compile(Engine engine, const Row &row,
                                 std::string *error) {
  return MakeMatcher(engine, row.ToPattern(), error, true);
}

// ---------------------------------------------------------------------------
// Reference counts.
// ---------------------------------------------------------------------------

// The row's reference: the first of RE2 and PCRE2-JIT that is built in and
// compiles it, else posre's regexec (which then checks only re_search).
std::map<std::size_t, Engine> g_reference_engine;

Engine ReferenceEngine(std::size_t row) {
  auto it = g_reference_engine.find(row);
  if (it != g_reference_engine.end())
    return it->second;
  Engine engine = kPosreRegexec;
  for (Engine e : {kRe2, kPcre2Jit})
    if (EngineAvailable(e) && Compile(e, g_rows[row], nullptr) != nullptr) {
      engine = e;
      break;
    }
  g_reference_engine[row] = engine;
  return engine;
}

// The reference's pass over the text, under the pass cap like any other:
// its own row's first pass when that ran first, else one of its own.
struct ReferencePass {
  bool known = false;  // false: it could not count
  Engine engine = kRe2;
  std::size_t covered = 0;
  std::size_t lines = 0;
  bool complete = true;
};
std::map<std::size_t, ReferencePass> g_reference_pass;

const ReferencePass &ReferenceFor(std::size_t row) {
  auto it = g_reference_pass.find(row);
  if (it != g_reference_pass.end())
    return it->second;
  ReferencePass ref;
  ref.engine = ReferenceEngine(row);
  if (std::unique_ptr<Matcher> m = Compile(ref.engine, g_rows[row], nullptr)) {
    Pass p = RunLines(*m, g_text.data(), g_text.size(),
                      g_settings.pass_cap_seconds);
    if (!p.failed) {
      ref.known = true;
      ref.covered = p.covered;
      ref.lines = p.lines;
      ref.complete = p.complete;
    }
  }
  return g_reference_pass[row] = ref;
}

// The reference's count over the text's first PREFIX bytes (a line start
// short of the reference pass's end, so within what it covered under the
// cap); -1 when it cannot count.  Cached per row and prefix.
std::map<std::pair<std::size_t, std::size_t>, long> g_reference_prefix;

long ReferencePrefixLines(std::size_t row, std::size_t prefix) {
  auto key = std::make_pair(row, prefix);
  auto it = g_reference_prefix.find(key);
  if (it != g_reference_prefix.end())
    return it->second;
  long lines = -1;
  if (std::unique_ptr<Matcher> m =
          Compile(ReferenceEngine(row), g_rows[row], nullptr)) {
    Pass p = RunLines(*m, g_text.data(), prefix, 1e9);
    if (!p.failed)
      lines = static_cast<long>(p.lines);
  }
  return g_reference_prefix[key] = lines;
}

// ---------------------------------------------------------------------------
// What each benchmark measured, for the summary.
// ---------------------------------------------------------------------------

struct Cell {
  bool ran = false;
  std::string error;  // compile or search failure, or a mismatch
  bool mismatch = false;
  bool compiled = false;
  double compile_ms = -1;  // median
  int compile_samples = 0;
  long long compiled_bytes = -1;  // heap growth over the compile
  long long searched_bytes = -1;  // the same after the first pass
  bool has_stats = false;         // posre: its caches after the first pass
  struct posre_cache_stats stats {};
  Pass first;
  double first_cpu = 0;
  int warm_passes = 0;
  double warm_bytes = 0, warm_cpu = 0;
  bool partial = false;
  // The count check: over the first CHECKED bytes of the text (the shorter
  // of this pass's and the reference pass's), these lines against the
  // reference's.
  std::size_t checked = 0;
  std::size_t checked_lines = 0;
  long reference_lines = -1;
  double Rate() const {
    if (warm_passes > 0)
      return warm_cpu > 0 ? warm_bytes / warm_cpu : 0;
    return first_cpu > 0 ? static_cast<double>(first.covered) / first_cpu : 0;
  }
  double FirstRate() const {
    return first_cpu > 0 ? static_cast<double>(first.covered) / first_cpu : 0;
  }
};
std::vector<std::array<Cell, kEngineCount>> g_cells;

// Median of the compile times of ROW by ENGINE in ms, the first (already
// timed) compile taking FIRST seconds; fills the cell's figures.
void CompileTimes(Cell &cell, Engine engine, const Row &row, double first) {
  std::vector<double> samples{first};
  double spent = first;
  while (static_cast<long>(samples.size()) < g_settings.compile_reps &&
         spent < 2.0) {
    const double t0 = CpuSeconds();
    std::unique_ptr<Matcher> m = Compile(engine, row, nullptr);
    const double t = CpuSeconds() - t0;
    if (m == nullptr)
      break;
    m.reset();
    samples.push_back(t);
    spent += t;
  }
  std::sort(samples.begin(), samples.end());
  const std::size_t k = samples.size();
  const double median =
      k % 2 == 1 ? samples[k / 2] : (samples[k / 2 - 1] + samples[k / 2]) / 2;
  cell.compile_ms = median * 1e3;
  cell.compile_samples = static_cast<int>(k);
}

void Fail(benchmark::State &state, Cell &cell, std::string msg) {
  cell.error = std::move(msg);
  state.SkipWithError(cell.error.c_str());
}

void BM_Keywords(benchmark::State &state, std::size_t row_index,
                 Engine engine) {
  Cell &cell = g_cells[row_index][engine];
  cell = Cell();
  cell.ran = true;
  const Row &row = g_rows[row_index];
  const char *text = g_text.data();
  const std::size_t len = g_text.size();
  std::array<Pass, kMaxWarmPasses> warm;
  for (auto _ : state) {  // once: the row registers a single iteration
    // The compile, with the heap it takes.
    std::string error;
    const long long heap0 = HeapInUse();
    const double c0 = CpuSeconds();
    std::unique_ptr<Matcher> matcher = Compile(engine, row, &error);
    const double compile_seconds = CpuSeconds() - c0;
    const long long heap1 = HeapInUse();
    if (matcher == nullptr) {
      Fail(state, cell, "does not compile: " + error);
      break;
    }
    cell.compiled = true;
    if (heap0 >= 0)
      cell.compiled_bytes = heap1 - heap0;

    // The first pass, cold, and the heap after it.
    const double f0 = CpuSeconds();
    cell.first = RunLines(*matcher, text, len, g_settings.pass_cap_seconds);
    cell.first_cpu = CpuSeconds() - f0;
    const long long heap2 = HeapInUse();
    if (heap0 >= 0)
      cell.searched_bytes = heap2 - heap0;
    if (const regex_t *re = matcher->posre_pattern())
      cell.has_stats = posre_cache_stats(re, &cell.stats) == 0;
    if (cell.first.failed) {
      std::string why = matcher->failure();
      Fail(state, cell,
           "search failure" + (why.empty() ? std::string() : ": " + why));
      break;
    }
    cell.partial = !cell.first.complete;

    // Warm passes, unless the first one was cut short.
    bool failed = false;
    while (!cell.partial && cell.warm_passes < kMaxWarmPasses &&
           (cell.warm_passes == 0 || cell.warm_cpu < g_settings.min_time)) {
      const double w0 = CpuSeconds();
      Pass p = RunLines(*matcher, text, len, g_settings.pass_cap_seconds);
      const double seconds = CpuSeconds() - w0;
      if (p.failed) {
        failed = true;
        break;
      }
      if (!p.complete)  // slower than the first: left out, and no more
        break;
      cell.warm_cpu += seconds;
      warm[cell.warm_passes++] = p;
      cell.warm_bytes += static_cast<double>(p.covered);
    }
    if (failed) {
      std::string why = matcher->failure();
      Fail(state, cell,
           "search failure" + (why.empty() ? std::string() : ": " + why));
      break;
    }
    // Outside the timed passes: the counts against the reference's, over
    // the text both passes covered; the warm passes against the first.
    const ReferencePass *ref = nullptr;
    if (engine == ReferenceEngine(row_index) &&
        !g_reference_pass.count(row_index))
      g_reference_pass[row_index] = {true, engine, cell.first.covered,
                                     cell.first.lines, cell.first.complete};
    if (engine != ReferenceEngine(row_index) &&
        (ref = &ReferenceFor(row_index))->known) {
      if (cell.first.covered <= ref->covered) {
        cell.checked = cell.first.covered;
        cell.checked_lines = cell.first.lines;
        cell.reference_lines =
            cell.checked == ref->covered
                ? static_cast<long>(ref->lines)
                : ReferencePrefixLines(row_index, cell.checked);
      } else {
        // This pass went further than the reference's: count again, with
        // the caches warm, over the reference's prefix.
        Pass p = RunLines(*matcher, text, ref->covered, 1e9);
        if (p.failed) {
          Fail(state, cell, "search failure on the check over a prefix");
          break;
        }
        cell.checked = ref->covered;
        cell.checked_lines = p.lines;
        cell.reference_lines = static_cast<long>(ref->lines);
      }
    }
    std::string mismatch;
    char msg[300];
    if (cell.reference_lines >= 0 &&
        static_cast<long>(cell.checked_lines) != cell.reference_lines) {
      snprintf(msg, sizeof msg,
               "MISMATCH: %zu lines, %s counts %ld (over the first %zu bytes)",
               cell.checked_lines, kEngineNames[ref->engine],
               cell.reference_lines, cell.checked);
      mismatch = msg;
    }
    for (int i = 0; mismatch.empty() && i < cell.warm_passes; ++i)
      if (warm[i].lines != cell.first.lines) {
        snprintf(msg, sizeof msg,
                 "MISMATCH: warm pass %d counts %zu lines, the first %zu", i + 1,
                 warm[i].lines, cell.first.lines);
        mismatch = msg;
      }
    if (!mismatch.empty()) {
      cell.mismatch = true;
      std::fprintf(stderr, "keywords_bench: %s %s: %s\n", row.name.c_str(),
                   kEngineNames[engine], mismatch.c_str());
      Fail(state, cell, mismatch);
      break;
    }
    matcher.reset();
    CompileTimes(cell, engine, row, compile_seconds);

    // The row's time: a warm pass (the first pass without any).
    state.SetIterationTime(cell.warm_passes > 0
                               ? cell.warm_cpu / cell.warm_passes
                               : cell.first_cpu);
  }
  if (!cell.error.empty())
    return;
  state.SetBytesProcessed(static_cast<int64_t>(
      cell.warm_passes > 0 ? cell.warm_bytes / cell.warm_passes
                           : static_cast<double>(cell.first.covered)));
  state.counters["lines"] = static_cast<double>(cell.first.lines);
  state.counters["first_ms"] = cell.first_cpu * 1e3;
  state.counters["compile_ms"] = cell.compile_ms;
  if (cell.partial) {
    state.counters["text_share"] = static_cast<double>(cell.first.covered) /
                                   static_cast<double>(len);
    state.SetLabel("pass cap reached: measured on a prefix");
  }
}

// ---------------------------------------------------------------------------
// Summary.
// ---------------------------------------------------------------------------

constexpr double kMB = 1e6;
constexpr double kMiB = 1024.0 * 1024.0;

bool Usable(const Cell &c) {
  return c.ran && c.error.empty() && c.first.covered > 0;
}

std::string RateText(const Cell &c, bool first_pass) {
  if (!c.ran)
    return "-";
  if (!c.error.empty())
    return c.mismatch ? "MISMATCH" : "err";
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f%s",
           (first_pass ? c.FirstRate() : c.Rate()) / kMB,
           c.partial ? "*" : "");
  return buf;
}

bool RowRan(std::size_t r) {
  for (const Cell &c : g_cells[r])
    if (c.ran)
      return true;
  return false;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  if (!(in >> a >> b >> c))
    return "unknown";
  return a + " " + b + " " + c;
}
std::string g_load_start;

void PrintHeader(const char *title) {
  std::printf("\n%-14s %6s", title, "words");
  for (Engine e : kShown)
    std::printf(" %13s", kEngineNames[e]);
}

// A figure per engine for every row that ran.
template <typename F>
void PrintPerEngine(const char *title, F cell_text) {
  PrintHeader(title);
  std::printf("\n");
  for (std::size_t r = 0; r < g_rows.size(); ++r) {
    if (!RowRan(r))
      continue;
    std::printf("%-14s %6zu", g_rows[r].name.c_str(), g_rows[r].words);
    for (Engine e : kShown)
      std::printf(" %13s", cell_text(g_cells[r][e], e).c_str());
    std::printf("\n");
  }
}

std::string BytesText(long long bytes, bool known) {
  if (!known || bytes < 0)
    return "-";
  return std::to_string(bytes);
}

void PrintSummary() {
  std::printf(
      "\n==== keyword lists: %.2f MiB of English text (%zu bytes), C locale, "
      "CPU time ====\n",
      static_cast<double>(g_text.size()) / kMiB, g_text.size());
  std::printf("machine load (/proc/loadavg): %s at the start, %s at the end\n",
              g_load_start.c_str(), LoadAverage().c_str());
  std::printf(
      "\nMB/s (10^6 bytes per CPU second) of the warm passes.  '*': pass cap\n"
      "(%.0f s) reached, measured on the first pass's prefix; MISMATCH: the\n"
      "line count differs from the reference's; err: see below.  rx/re2 =\n"
      "posre regexec's time over RE2's, rs/re2 the same for re_search ('~':\n"
      "a side measured on a prefix).  PCRE2-JIT is leftmost-first: shown, not\n"
      "in the ratios.\n",
      g_settings.pass_cap_seconds);
  PrintHeader("row");
  std::printf(" %8s %8s\n", "rx/re2", "rs/re2");
  GeoMean means[2];
  for (std::size_t r = 0; r < g_rows.size(); ++r) {
    if (!RowRan(r))
      continue;
    const auto &cells = g_cells[r];
    std::printf("%-14s %6zu", g_rows[r].name.c_str(), g_rows[r].words);
    for (Engine e : kShown)
      std::printf(" %13s", RateText(cells[e], false).c_str());
    const Cell &re2 = cells[kRe2];
    int i = 0;
    for (Engine mine : {kPosreRegexec, kPosreSearch}) {
      const Cell &c = cells[mine];
      if (Usable(c) && Usable(re2) && c.Rate() > 0 && re2.Rate() > 0) {
        double ratio = re2.Rate() / c.Rate();
        means[i].Add(ratio);
        char buf[32];
        snprintf(buf, sizeof buf, "%.2f%s", ratio,
                 c.partial || re2.partial ? "~" : "");
        std::printf(" %8s", buf);
      } else {
        std::printf(" %8s", "-");
      }
      ++i;
    }
    std::printf("\n");
  }
  std::printf("%-14s %6s", "geometric mean", "");
  for (std::size_t e = 0; e < std::size(kShown); ++e)
    std::printf(" %13s", "");
  std::printf(" %8s %8s\n", means[0].Text().c_str(), means[1].Text().c_str());

  std::printf(
      "\nThe first pass (cold: the lazily built DFAs of posre and RE2 grow\n"
      "during it), MB/s.\n");
  PrintPerEngine("row", [](const Cell &c, Engine) { return RateText(c, true); });

  std::printf(
      "\nCompile time, ms (median of up to %ld compiles; re_search: with its\n"
      "fastmap; PCRE2: with the JIT compile).\n",
      g_settings.compile_reps);
  PrintPerEngine("row", [](const Cell &c, Engine) -> std::string {
    if (!c.ran || c.compile_ms < 0)
      return c.ran && !c.compiled ? "err" : "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", c.compile_ms);
    return buf;
  });

  std::printf(
      "\nCompiled size, bytes (heap in use after the compile less before it,\n"
      "mallinfo2: in-use arena bytes plus mmapped blocks%s).\n",
      BENCH_HAVE_MALLINFO2 ? "" : "; not available here");
  PrintPerEngine("row", [](const Cell &c, Engine) {
    return BytesText(c.compiled_bytes, c.compiled);
  });

  std::printf(
      "\nSize after search, bytes (the same after the first pass: posre's and\n"
      "RE2's DFA states built during it; for the others, what a first search\n"
      "leaves, process-wide caches included).\n");
  PrintPerEngine("row", [](const Cell &c, Engine) {
    return BytesText(c.searched_bytes, c.compiled && c.first_cpu > 0);
  });

  std::printf(
      "\nposre's DFA caches after the first pass (posre_cache_stats): bytes\n"
      "held, caches cleared for the budget, scans handed to the per-start\n"
      "search.\n\n");
  std::printf("%-14s %6s", "row", "words");
  for (Engine e : {kPosreRegexec, kPosreSearch})
    std::printf(" %13s %7s %9s", kEngineNames[e], "resets", "handovers");
  std::printf("\n");
  for (std::size_t r = 0; r < g_rows.size(); ++r) {
    if (!RowRan(r))
      continue;
    std::printf("%-14s %6zu", g_rows[r].name.c_str(), g_rows[r].words);
    for (Engine e : {kPosreRegexec, kPosreSearch}) {
      const Cell &c = g_cells[r][e];
      if (c.has_stats)
        std::printf(" %13zu %7lu %9lu", c.stats.bytes, c.stats.resets,
                    c.stats.handovers);
      else
        std::printf(" %13s %7s %9s", "-", "-", "-");
    }
    std::printf("\n");
  }

  std::printf(
      "\nMatching lines of the first pass ('*': over its prefix), and the\n"
      "reference's own pass ('*': it too stopped by the cap).\n");
  PrintHeader("row");
  std::printf(" %13s\n", "reference");
  for (std::size_t r = 0; r < g_rows.size(); ++r) {
    if (!RowRan(r))
      continue;
    std::printf("%-14s %6zu", g_rows[r].name.c_str(), g_rows[r].words);
    for (Engine e : kShown) {
      const Cell &c = g_cells[r][e];
      char buf[32];
      if (!c.ran || !c.compiled || c.first.covered == 0)
        snprintf(buf, sizeof buf, "%s", c.ran ? "err" : "-");
      else
        snprintf(buf, sizeof buf, "%zu%s%s", c.first.lines,
                 c.partial ? "*" : "", c.mismatch ? "!" : "");
      std::printf(" %13s", buf);
    }
    const ReferencePass &ref = ReferenceFor(r);
    char buf[48];
    if (ref.known)
      snprintf(buf, sizeof buf, "%zu%s (%s)", ref.lines,
               ref.complete ? "" : "*", kEngineNames[ref.engine]);
    else
      snprintf(buf, sizeof buf, "-");
    std::printf(" %13s\n", buf);
  }

  bool any_problem = false;
  for (std::size_t r = 0; r < g_rows.size(); ++r)
    for (Engine e : kShown) {
      const Cell &c = g_cells[r][e];
      if (c.ran && !c.error.empty()) {
        if (!any_problem)
          std::printf("\nRows with a failure or a different count:\n");
        any_problem = true;
        std::printf("  %s %s: %s\n", g_rows[r].name.c_str(), kEngineNames[e],
                    c.error.c_str());
      }
    }
  bool any_partial = false;
  for (std::size_t r = 0; r < g_rows.size(); ++r)
    for (Engine e : kShown) {
      const Cell &c = g_cells[r][e];
      if (Usable(c) && c.partial) {
        if (!any_partial)
          std::printf("\nRows stopped by the pass cap (share of the text):\n");
        any_partial = true;
        std::printf("  %s %s: %.1f%% in %.1f s\n", g_rows[r].name.c_str(),
                    kEngineNames[e],
                    100.0 * static_cast<double>(c.first.covered) /
                        static_cast<double>(g_text.size()),
                    c.first_cpu);
      }
    }

  bool any_prefix_check = false;
  for (std::size_t r = 0; r < g_rows.size(); ++r)
    for (Engine e : kShown) {
      const Cell &c = g_cells[r][e];
      if (Usable(c) && c.reference_lines >= 0 && c.checked < g_text.size()) {
        if (!any_prefix_check)
          std::printf(
              "\nCounts checked over a prefix (the shorter of the row's pass\n"
              "and the reference's):\n");
        any_prefix_check = true;
        std::printf("  %s %s: %zu lines in the first %zu bytes (%.1f%%), as "
                    "the reference\n",
                    g_rows[r].name.c_str(), kEngineNames[e], c.checked_lines,
                    c.checked,
                    100.0 * static_cast<double>(c.checked) /
                        static_cast<double>(g_text.size()));
      }
    }

  std::printf(
      "\nThe word lists: %zu occurrences of %zu distinct words of 6-12 ASCII\n"
      "letters (case folded); %zu occur more than %zu times (%zu per 8 MiB)\n"
      "and are left out; %zu eligible, in the order of seed %llu.\n",
      g_words.occurrences, g_words.distinct, g_words.too_frequent,
      g_words.limit, g_settings.max_count, g_words.order.size(),
      static_cast<unsigned long long>(g_settings.seed));
  for (std::size_t r = 0; r < g_rows.size(); r += 3)
    std::printf("  list of %zu: %zu words, alternation of %zu bytes\n",
                g_rows[r].asked, g_rows[r].words,
                g_rows[r].posre.size());
  std::printf("The first words:");
  for (std::size_t i = 0; i < std::min<std::size_t>(12, g_words.order.size());
       ++i)
    std::printf(" %s", g_words.order[i].c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (!ParseOwnFlags(&argc, argv) || !StartBenchmark(argc, argv, false))
    return 1;
  g_load_start = LoadAverage();

  setlocale(LC_ALL, "C");
  if (!BuildText(g_settings.text_mib << 20, false, &g_text, &g_text_error)) {
    std::fprintf(stderr, "keywords_bench: %s\n", g_text_error.c_str());
    return 1;
  }
  ChooseWords(g_text);
  BuildRows();
  if (g_rows.empty()) {
    std::fprintf(stderr, "keywords_bench: no eligible words in the text\n");
    return 1;
  }
  benchmark::AddCustomContext("keywords_text_bytes", std::to_string(g_text.size()));
  benchmark::AddCustomContext("keywords_eligible_words",
                              std::to_string(g_words.order.size()));
  benchmark::AddCustomContext("keywords_loadavg", g_load_start);
  g_cells.resize(g_rows.size());

  for (std::size_t r = 0; r < g_rows.size(); ++r)
    for (Engine engine : kEngines) {
      if (!EngineAvailable(engine))
        continue;
      std::string name = g_rows[r].name + "/" + kEngineNames[engine];
      benchmark::RegisterBenchmark(name.c_str(), BM_Keywords, r, engine)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }

  return RunBenchmarks(g_settings.summary ? PrintSummary : nullptr);
}
