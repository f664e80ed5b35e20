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
// The UTF-8 set (rows named utf8/...): fourteen expressions over real
// multilingual text, with posre in C.UTF-8 only (re_search and regexec),
// RE2 in UTF-8 mode (leftmost-longest, Perl-like syntax for \p{..}) and
// PCRE2 with PCRE2_UTF and PCRE2_UCP; Boost.Regex is left out (its narrow
// API reads bytes; UTF-8 would need its ICU interface).  Literals in Latin
// script, Cyrillic and Chinese, with and without case folding, a bounded
// gap, a Cyrillic range run, a POSIX class before a suffix, long lines,
// an alternation of names in four scripts, a word-bounded Cyrillic word
// and an upper-lower class pair.  Where the peers spell a thing otherwise
// (RE2 has no Unicode \b and no Unicode POSIX classes) kUtf8Exprs gives a
// spelling that counts the same lines; the counts are checked as for the
// other rows, against RE2 (else PCRE2-JIT, else posre).  The text: the
// fortune files of Debian's fortunes-ru, fortunes-de, fortunes-pl,
// fortunes-es and fortunes-zh (under --peers_utf8_dir, default
// /usr/share/games/fortunes; scripts/bench-setup.sh installs them), each
// language's files in name order (symbolic links, .dat indexes, .u8
// markers, and files that are not valid UTF-8 or hold a NUL left out, CRLF
// turned into LF),
// taken in turn in blocks of whole lines of about 64 KiB per language, so
// that every language has the same share at any size, until at least
// --peers_utf8_mib MiB (default 12).  Without the files the utf8 rows
// fail with SkipWithError naming the script.
//
// The English text: at least 32 MiB built at startup from the shared data folder
// (POSRE_SHARED_DIR/bench-data): sherlock.txt and en-sampled.txt
// alternately, CRLF turned into LF, with the lines of plant-lines.txt
// inserted one at a time, cyclically, after every 4099th line of the two
// sources; with --peers_ascii=1 only the sources' all-ASCII lines, and no
// planted ones.  Without the folder the other rows fail with SkipWithError.
//
// Checks: each row's line count is compared, outside the timed passes,
// with a reference engine's count for the same text (RE2, else Boost, else
// posre through re_search in the C locale); a difference fails the row
// with both counts.  The English text's C.UTF-8 rows are not failed for
// it (the text's Latin-1 bytes are not characters there); their counts are
// listed.  The UTF-8 set's rows are failed for it like the C rows.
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
// of the posre rows, line counts per engine; then the same for the UTF-8
// set (posre's time over RE2's and over PCRE2-JIT's, their geometric
// means, the text's makeup per language and each engine's spelling); and
// compile times (microseconds per compile, --peers_compile_reps compiles
// each, default 1000, or 0.2 s).
//
// This is a benchmark, not a test.  Run from the build tree, e.g.
//   bench/posre_bench_peers_bench
//   bench/posre_bench_peers_bench --benchmark_filter='Sherlock' --peers_text_mib=4
//   bench/posre_bench_peers_bench --benchmark_filter='^utf8/' --peers_utf8_mib=2
// --peers_text_mib=N (default 32) and --peers_utf8_mib=N (default 12)
// shrink the texts for quick trials.

#include <benchmark/benchmark.h>

#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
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
  std::size_t utf8_mib = 12;
  std::string utf8_dir = "/usr/share/games/fortunes";
  double pass_cap_seconds = 5;
  long compile_reps = 1000;
  bool summary = true;
  // --peers_ascii=1: the English text keeps only its lines that are all
  // ASCII (no planted lines, no Latin-1), so that its C.UTF-8 rows compare
  // the two locales over text that is valid in both.
  bool ascii_only = false;
};
Settings g_settings;

// ---------------------------------------------------------------------------
// Expressions.
// ---------------------------------------------------------------------------

// The English text's expressions are bench::kExprs (bench_engines.h),
// shared with backward_bench.

// The UTF-8 set: one expression with its case mode in posre's extended
// spelling (read in C.UTF-8), RE2's (UTF-8, Perl-like syntax) and PCRE2's
// (PCRE2_UTF, PCRE2_UCP, PCRE2_MULTILINE).  Line-bounded like the others:
// RE2's negated brackets hold a newline, and ^ and $ are line anchors
// ((?m) for RE2, PCRE2_MULTILINE, posre's newline anchors).
struct Utf8Expr {
  const char *label;  // ASCII, for --benchmark_filter
  const char *posre;
  const char *re2;
  const char *pcre2;
  bool icase;
};

const Utf8Expr kUtf8Exprs[] = {
    {"linux/case", "linux", "linux", "linux", false},
    {"linux/icase", "linux", "linux", "linux", true},
    {"Moskva/case", "Москва", "Москва", "Москва", false},
    {"moskva/icase", "москва", "москва", "москва", true},
    {"Strasse/case", "Straße", "Straße", "Straße", false},
    {"ueber/icase", "über", "über", "über", true},
    {"zhongguo", "中国", "中国", "中国", false},
    {"ren_gap_sheng", "人.{0,10}生", "人.{0,10}生", "人.{0,10}生", false},
    {"cyrillic_run12", "[а-я]{12,}", "[а-я]{12,}", "[а-я]{12,}", false},
    // RE2's [[:alpha:]] is ASCII only: \pL; PCRE2_UCP makes the POSIX
    // class \p{L}.
    {"alpha_ost", "[[:alpha:]]+ость", "\\pL+ость", "[[:alpha:]]+ость", false},
    {"line70", "^.{70,}$", "(?m)^.{70,}$", "^.{70,}$", false},
    {"names", "Пушкин|Толстой|Goethe|Schiller|Mickiewicz|Cervantes|李白|杜甫",
     "Пушкин|Толстой|Goethe|Schiller|Mickiewicz|Cervantes|李白|杜甫",
     "Пушкин|Толстой|Goethe|Schiller|Mickiewicz|Cervantes|李白|杜甫", false},
    // RE2's \b is ASCII only: a non-word character or a line end on each
    // side, which holds on the same lines.
    {"word_zhizn", "\\<жизнь\\>",
     "(?m)(?:^|[^\\pL\\pN_\n])жизнь(?:[^\\pL\\pN_\n]|$)",
     "\\bжизнь\\b", false},
    {"upper_lower", "[[:upper:]][[:lower:]]+", "\\p{Lu}\\p{Ll}+",
     "[[:upper:]][[:lower:]]+", false},
};

// One benchmark row: an expression of kExprs in one case mode, or one of
// kUtf8Exprs.
struct Row {
  std::string name;
  Pattern pattern;
  bool utf8;
  const std::string &Name() const { return name; }
  Pattern ToPattern() const { return pattern; }
};
std::vector<Row> g_rows;

// ---------------------------------------------------------------------------
// The text.
// ---------------------------------------------------------------------------

std::string g_text;        // the text, followed by its NUL (c_str)
std::string g_text_error;  // why there is no text, when there is none
std::string g_utf8_text;   // the UTF-8 set's text
std::string g_utf8_error;  // why there is none

const std::string &TextOf(const Row &row) {
  return row.utf8 ? g_utf8_text : g_text;
}

// The English text is bench::BuildText's (bench_engines.h).

// Whether BYTES is valid UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF) without a NUL, as the UTF-8 rows need their text.
bool CleanUtf8(const std::string &bytes) {
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  const auto *end = p + bytes.size();
  while (p < end) {
    unsigned c = *p;
    if (c == 0)
      return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned cp, min;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (end - p <= n)
      return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80)
        return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    p += n + 1;
  }
  return true;
}

// The UTF-8 set's languages: a name and the fortune files or folders (under
// --peers_utf8_dir) that hold their text, with what was read.
struct Language {
  const char *name;
  const char *package;
  std::vector<const char *> paths;  // a folder's regular files, or a file
  std::vector<std::string> lines;
  std::size_t files = 0, skipped = 0, source_bytes = 0, text_bytes = 0;
};
std::vector<Language> g_languages = {
    {"Russian", "fortunes-ru", {"ru"}, {}},
    {"German", "fortunes-de", {"de"}, {}},
    {"Polish", "fortunes-pl", {"pl"}, {}},
    {"Spanish", "fortunes-es", {"es"}, {}},
    {"Chinese", "fortunes-zh", {"chinese", "song100", "tang300"}, {}},
};

// Reads every language's files, then appends blocks of about 64 KiB of
// whole lines from each language in turn, each language's lines taken
// cyclically, until TEXT holds at least MIN_BYTES.
bool BuildUtf8Text(std::size_t min_bytes, std::string *text, std::string *error) {
  namespace fs = std::filesystem;
  const fs::path base(g_settings.utf8_dir);
  const std::string how =
      " (install Debian's fortunes-ru fortunes-de fortunes-pl fortunes-es "
      "fortunes-zh with scripts/bench-setup.sh, or point --peers_utf8_dir= at "
      "their fortunes folder)";
  for (Language &lang : g_languages) {
    std::vector<fs::path> files;
    for (const char *p : lang.paths) {
      std::error_code ec;
      fs::path path = base / p;
      if (fs::is_directory(path, ec)) {
        for (const fs::directory_entry &e : fs::directory_iterator(path, ec))
          if (e.is_regular_file() && !e.is_symlink() &&
              e.path().extension() != ".dat" && e.path().extension() != ".u8")
            files.push_back(e.path());
      } else if (fs::is_regular_file(path, ec)) {
        files.push_back(path);
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path &f : files) {
      std::string bytes;
      if (!ReadFile(f.string(), &bytes) || !CleanUtf8(bytes)) {
        ++lang.skipped;
        continue;
      }
      ++lang.files;
      lang.source_bytes += bytes.size();
      for (std::string &line : SplitLines(bytes))
        lang.lines.push_back(std::move(line));
    }
    if (lang.lines.empty()) {
      *error = std::string("no ") + lang.name + " fortune text (" +
               lang.package + ") under " + base.string() + how;
      return false;
    }
  }
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::size_t> next(g_languages.size(), 0);
  text->clear();
  text->reserve(min_bytes + (g_languages.size() + 1) * kBlock);
  while (text->size() < min_bytes) {
    for (std::size_t l = 0; l < g_languages.size(); ++l) {
      Language &lang = g_languages[l];
      std::size_t block_end = text->size() + kBlock;
      while (text->size() < block_end) {
        const std::string &line = lang.lines[next[l]++ % lang.lines.size()];
        *text += line;
        *text += '\n';
        lang.text_bytes += line.size() + 1;
      }
    }
  }
  if (text->size() > static_cast<std::size_t>(INT32_MAX)) {
    *error = "UTF-8 text too large for regoff_t";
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

// RE2, else Boost (the byte rows) or PCRE2-JIT (the UTF-8 rows), else posre.
Engine ReferenceEngine(bool utf8 = false) {
  if (POSRE_HAVE_RE2)
    return kRe2;
  if (!utf8 && POSRE_HAVE_BOOST_REGEX)
    return kBoost;
  if (utf8 && POSRE_HAVE_PCRE2)
    return kPcre2Jit;
  return kPosreSearch;
}

// Lines the reference engine counts in the first PREFIX bytes of the row's
// text (PREFIX is a line start or the text's length), in the C locale (the
// UTF-8 rows: C.UTF-8); -1 when it cannot run ROW.  Cached per row and
// prefix.
long ReferenceLines(std::size_t row, std::size_t prefix) {
  static std::map<std::pair<std::size_t, std::size_t>, long> cache;
  auto key = std::make_pair(row, prefix);
  auto it = cache.find(key);
  if (it != cache.end())
    return it->second;
  long lines = -1;
  const bool utf8 = g_rows[row].utf8;
  LocaleScope locale(utf8 ? "C.UTF-8" : "C");
  std::unique_ptr<Matcher> m =
      MakeMatcher(ReferenceEngine(utf8), g_rows[row].ToPattern(), nullptr);
  if (m != nullptr) {
    Pass p = RunLines(*m, TextOf(g_rows[row]).data(), prefix, 1e9);
    if (!p.failed)
      lines = static_cast<long>(p.lines);
  }
  cache[key] = lines;
  return lines;
}

// The reference engine's line count of row r over `text`, in the count
// tables' column, or "-" without a text.
void PrintReferenceLines(std::size_t r, const std::string &text) {
  long ref = text.empty() ? -1 : ReferenceLines(r, text.size());
  if (ref >= 0)
    std::printf(" %9ld", ref);
  else
    std::printf(" %9s", "-");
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

// cells[row][engine][locale]; peers run in the C locale only, and are
// filed there for the UTF-8 rows too, whose posre cells are C.UTF-8's.
std::vector<std::array<std::array<Cell, 2>, kEngineCount>> g_cells;


void BM_Lines(benchmark::State &state, std::size_t row_index, Engine engine,
              Locale locale) {
  Cell &cell = g_cells[row_index][engine][locale];
  cell = Cell();
  cell.ran = true;
  const Row &row = g_rows[row_index];
  const std::string &text_string = TextOf(row);
  if (text_string.empty()) {
    cell.error = row.utf8 ? g_utf8_error : g_text_error;
    state.SkipWithError(cell.error.c_str());
    return;
  }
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

  const char *text = text_string.data();
  const std::size_t len = text_string.size();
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
               p.lines, kEngineNames[ReferenceEngine(row.utf8)], ref, p.covered);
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
      // row keeps its timing.  The UTF-8 rows are all meant to agree.
      if (locale == kLocaleC || row.utf8)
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

// Whether any benchmark of row R ran (a filter may have skipped it).
bool RowRan(std::size_t r) {
  for (const auto &per_locale : g_cells[r])
    for (const Cell &c : per_locale)
      if (c.ran)
        return true;
  return false;
}

// Whether any row of the byte set (UTF8 false) or of the UTF-8 set ran.
bool AnyRan(bool utf8) {
  for (std::size_t r = 0; r < g_rows.size(); ++r)
    if (g_rows[r].utf8 == utf8 && RowRan(r))
      return true;
  return false;
}

// A line count for the count tables: '*' over a prefix, '!' different
// from the reference's.
std::string LinesText(const Cell &c) {
  char buf[32];
  if (!c.ran)
    snprintf(buf, sizeof buf, "-");
  else if (c.bytes == 0)
    snprintf(buf, sizeof buf, "err");
  else
    snprintf(buf, sizeof buf, "%zu%s%s", c.lines, c.partial ? "*" : "",
             c.mismatch ? "!" : "");
  return buf;
}

// The byte set's tables: peers, C.UTF-8 against C, line counts.
void PrintByteSummary() {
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
    if (!RowRan(r) || g_rows[r].utf8)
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
    if (!RowRan(r) || g_rows[r].utf8)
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
      kEngineNames[ReferenceEngine(false)]);
  std::printf("%-22s %9s", "expression", "reference");
  for (int e = 0; e < kEngineCount; ++e)
    std::printf(" %13s", kEngineNames[e]);
  std::printf(" %13s %13s\n", "posre U8", "regexec U8");
  for (std::size_t r = 0; r < nrows; ++r) {
    if (!RowRan(r) || g_rows[r].utf8)
      continue;
    std::printf("%-22s", g_rows[r].Name().c_str());
    PrintReferenceLines(r, g_text);
    auto show = [](const Cell &c) {
      std::printf(" %13s", LinesText(c).c_str());
    };
    for (int e = 0; e < kEngineCount; ++e)
      show(g_cells[r][e][kLocaleC]);
    show(g_cells[r][kPosreSearch][kLocaleUtf8]);
    show(g_cells[r][kPosreRegexec][kLocaleUtf8]);
    std::printf("\n");
  }
}

// The UTF-8 set's tables: MiB/s, posre's time over RE2's and over
// PCRE2-JIT's with their geometric means, line counts, the text's makeup
// and the spellings.
// PATTERN with its newlines shown as \n.
std::string Shown(const char *pattern) {
  std::string out;
  for (const char *p = pattern; *p != '\0'; ++p)
    out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  return out;
}

void PrintUtf8Summary() {
  const std::size_t nrows = g_rows.size();
  std::printf(
      "\n==== UTF-8 set: %.1f MiB of fortune text, posre in C.UTF-8, CPU time "
      "====\n",
      static_cast<double>(g_utf8_text.size()) / kMiB);
  std::printf(
      "MiB/s per engine ('*': pass cap reached, measured on a prefix; '!':\n"
      "line count differs from the reference).  re2/U = posre's time over\n"
      "RE2's (UTF-8 mode, leftmost-longest), rx/re2 the same for regexec;\n"
      "jit/U = posre's time over PCRE2-JIT's (UTF, UCP; leftmost-first, which\n"
      "counts the same lines).  '+': at least that.  Boost.Regex: not in this\n"
      "set (its narrow API reads bytes).\n\n");
  const Engine shown[] = {kPosreSearch, kPosreRegexec, kRe2, kPcre2, kPcre2Jit};
  std::printf("%-20s", "expression");
  for (Engine e : shown)
    std::printf(" %13s", kEngineNames[e]);
  std::printf(" %8s %8s %8s\n", "re2/U", "rx/re2", "jit/U");
  GeoMean means[3];
  auto cell = [](std::size_t r, Engine e) -> const Cell & {
    return g_cells[r][e][IsPosre(e) ? kLocaleUtf8 : kLocaleC];
  };
  for (std::size_t r = 0; r < nrows; ++r) {
    if (!RowRan(r) || !g_rows[r].utf8)
      continue;
    std::printf("%-20s", g_rows[r].Name().c_str());
    for (Engine e : shown)
      std::printf(" %13s", RateText(cell(r, e)).c_str());
    const std::pair<Engine, Engine> pairs[3] = {
        {kPosreSearch, kRe2}, {kPosreRegexec, kRe2}, {kPosreSearch, kPcre2Jit}};
    for (int i = 0; i < 3; ++i) {
      const Cell &mine = cell(r, pairs[i].first);
      const Cell &peer = cell(r, pairs[i].second);
      if (Usable(mine) && Usable(peer)) {
        double ratio = peer.Rate() / mine.Rate();
        means[i].Add(ratio);
        std::printf(" %8s",
                    RatioText(ratio, mine.partial, peer.partial).c_str());
      } else {
        std::printf(" %8s", "-");
      }
    }
    std::printf("\n");
  }
  std::printf("%-20s", "geometric mean");
  for (std::size_t i = 0; i < std::size(shown); ++i)
    std::printf(" %13s", "");
  for (const GeoMean &m : means)
    std::printf(" %8s", m.Text().c_str());
  std::printf("\n");

  std::printf("\nMatching lines (first pass), reference engine %s.\n\n",
              kEngineNames[ReferenceEngine(true)]);
  std::printf("%-20s %9s", "expression", "reference");
  for (Engine e : shown)
    std::printf(" %13s", kEngineNames[e]);
  std::printf("\n");
  for (std::size_t r = 0; r < nrows; ++r) {
    if (!RowRan(r) || !g_rows[r].utf8)
      continue;
    std::printf("%-20s", g_rows[r].Name().c_str());
    PrintReferenceLines(r, g_utf8_text);
    for (Engine e : shown)
      std::printf(" %13s", LinesText(cell(r, e)).c_str());
    std::printf("\n");
  }

  if (!g_utf8_text.empty()) {
    std::printf(
        "\nThe text, per language: fortune files read (skipped: not UTF-8 or\n"
        "holding a NUL), MiB of distinct text, MiB in the benchmark text.\n\n");
    for (const Language &lang : g_languages)
      std::printf("  %-8s %-12s %4zu files (%zu skipped) %6.2f MiB %6.2f MiB\n",
                  lang.name, lang.package, lang.files, lang.skipped,
                  static_cast<double>(lang.source_bytes) / kMiB,
                  static_cast<double>(lang.text_bytes) / kMiB);
  }
  std::printf("\nSpellings (posre extended | RE2 | PCRE2; icase rows fold case):\n");
  for (std::size_t r = 0; r < nrows; ++r)
    if (const Row &row = g_rows[r]; row.utf8 && RowRan(r))
      std::printf("  %-20s %s | %s | %s\n", row.Name().c_str(),
                  Shown(row.pattern.posre).c_str(),
                  Shown(row.pattern.re2).c_str(),
                  Shown(row.pattern.pcre2).c_str());
}

// Rows that failed or counted otherwise, and compile times.
void PrintSummary() {
  const std::size_t nrows = g_rows.size();
  if (AnyRan(false))
    PrintByteSummary();
  if (AnyRan(true))
    PrintUtf8Summary();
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
    // The UTF-8 rows: posre in C.UTF-8 in every posre column; no Boost.
    const bool utf8 = g_rows[r].utf8;
    std::printf("%-22s", g_rows[r].Name().c_str());
    auto show = [&](Engine e, Locale l) {
      if (utf8 && IsPosre(e))
        l = kLocaleUtf8;
      if (!EngineAvailable(e) || (utf8 && e == kBoost)) {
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
  auto take = [](const char *arg) {
    if (const char *v = FlagValue(arg, "--peers_text_mib")) {
      g_settings.text_mib = static_cast<std::size_t>(strtoul(v, nullptr, 10));
    } else if (const char *v5 = FlagValue(arg, "--peers_utf8_mib")) {
      g_settings.utf8_mib = static_cast<std::size_t>(strtoul(v5, nullptr, 10));
    } else if (const char *v6 = FlagValue(arg, "--peers_utf8_dir")) {
      g_settings.utf8_dir = v6;
    } else if (const char *v2 = FlagValue(arg, "--peers_pass_cap")) {
      g_settings.pass_cap_seconds = strtod(v2, nullptr);
    } else if (const char *v3 = FlagValue(arg, "--peers_compile_reps")) {
      g_settings.compile_reps = strtol(v3, nullptr, 10);
    } else if (const char *v4 = FlagValue(arg, "--peers_summary")) {
      g_settings.summary = strcmp(v4, "0") != 0 && strcmp(v4, "false") != 0;
    } else if (const char *v7 = FlagValue(arg, "--peers_ascii")) {
      g_settings.ascii_only = strcmp(v7, "0") != 0 && strcmp(v7, "false") != 0;
    } else {
      return false;
    }
    return true;
  };
  if (!TakeOwnFlags(argc, argv, "--peers_", "peers_bench", take))
    return false;
  if (g_settings.text_mib == 0 || g_settings.utf8_mib == 0 ||
      g_settings.pass_cap_seconds <= 0) {
    std::fprintf(stderr, "peers_bench: --peers_text_mib, --peers_utf8_mib and "
                         "--peers_pass_cap must be positive\n");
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
  if (!BuildText(g_settings.text_mib << 20, g_settings.ascii_only, &g_text,
                 &g_text_error)) {
    g_text.clear();
    std::fprintf(stderr, "peers_bench: %s\n", g_text_error.c_str());
  }
  if (!BuildUtf8Text(g_settings.utf8_mib << 20, &g_utf8_text, &g_utf8_error)) {
    g_utf8_text.clear();
    std::fprintf(stderr, "peers_bench: %s\n", g_utf8_error.c_str());
  }
  benchmark::AddCustomContext("peers_text_bytes", std::to_string(g_text.size()));
  benchmark::AddCustomContext("peers_reference", kEngineNames[ReferenceEngine(false)]);
  benchmark::AddCustomContext("peers_utf8_text_bytes",
                              std::to_string(g_utf8_text.size()));
  benchmark::AddCustomContext("peers_utf8_reference",
                              kEngineNames[ReferenceEngine(true)]);
#ifdef REG_STARTEND
  benchmark::AddCustomContext("peers_regexec", "REG_STARTEND");
#else
  benchmark::AddCustomContext("peers_regexec", "NUL-terminated rest of the text");
#endif

  for (const Expr &e : kExprs)
    for (bool icase : {false, true})
      if (!icase || e.icase_too)
        g_rows.push_back({std::string(e.label) + (icase ? "/icase" : "/case"),
                          Pattern{e.posre, e.extended, e.re2, e.pcre2, e.boost,
                                  icase, e.re2_no_fold, false},
                          false});
  for (const Utf8Expr &e : kUtf8Exprs)
    g_rows.push_back({std::string("utf8/") + e.label,
                      Pattern{e.posre, true, e.re2, e.pcre2, "", e.icase, false,
                              true},
                      true});
  g_cells.resize(g_rows.size());

  for (std::size_t r = 0; r < g_rows.size(); ++r) {
    const std::string base = g_rows[r].Name() + "/";
    if (g_rows[r].utf8) {
      // posre in C.UTF-8 only; no Boost (see the opening comment).
      for (Engine engine : {kPosreSearch, kPosreRegexec, kRe2, kPcre2, kPcre2Jit}) {
        if (!EngineAvailable(engine))
          continue;
        std::string name = base + kEngineNames[engine];
        benchmark::RegisterBenchmark(name.c_str(), BM_Lines, r, engine,
                                     IsPosre(engine) ? kLocaleUtf8 : kLocaleC)
            ->Unit(benchmark::kMillisecond);
      }
      continue;
    }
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

  return RunBenchmarks(g_settings.summary ? PrintSummary : nullptr);
}
