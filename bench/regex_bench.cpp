// Throughput benchmarks of the posre search entry points.
//
// Measures how fast regexec (forwards) and re_search with a negative range
// (backwards) scan a large text, in the same way the regression driver
// does: search, report the line that holds the match, resume after that
// line (forwards) or before it (backwards), until no match is left.  Every
// iteration scans the whole text once; SetBytesProcessed turns that into
// bytes per second, and the "lines" counter reports how many lines matched
// per scan so that runs over different texts can be compared.
//
// Patterns: the driver's seven basic expressions in both case modes, plus
// a literal ("Sherlock Holmes", also case-insensitively), an alternation of
// literals ("Sherlock|Holmes|Watson", extended syntax) and a bracket run
// ("[a-q][^u-z]{13}x", extended syntax).  All are compiled with
// REG_NEWLINE or the equivalent syntax word, so no match crosses a line.
//
// The text: by default at least 16 MiB of deterministic pseudo-random
// English-like prose (a fixed vocabulary drawn with Zipf-like weights, the
// names the classic patterns look for, and every 4099th line one of a few
// lines that carry the driver's words and ISO-8859-1 bytes).  Setting
// POSRE_BENCH_TEXT to a file uses that file instead, repeated until it is
// at least 16 MiB long (NUL bytes in it become spaces).
//
// The text is cut at line ends into blocks of about 16 KiB, each followed
// by a NUL, and every search works inside one block.  regexec takes a
// NUL-terminated subject and so measures the rest of it on each call; over
// one 16 MiB subject a frequent pattern would make the driver-style loop
// quadratic in the number of matches, and the benchmark would measure
// strlen.  Blocks bound that cost while keeping the per-call overhead
// negligible.  Lines longer than a block are not split, so a block can be
// larger than 16 KiB.
//
// This is a benchmark, not a test: it checks nothing beyond reporting
// engine failures through SkipWithError.  Run it from the build tree, e.g.
//   ./posre-bench --benchmark_filter=forward
// Correctness of the same loops is tested by tests/driver_test.cpp.

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "regex.h"

namespace {

constexpr std::size_t kMinTextBytes = 16u << 20;
constexpr std::size_t kBlockBytes = 16u << 10;

// Deterministic generator (splitmix64): the same text on every run and
// every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::size_t Below(std::size_t n) {
    return static_cast<std::size_t>(Next() % n);
  }

 private:
  uint64_t state_;
};

// Vocabulary in rough order of frequency; word i is drawn with weight
// proportional to 1 / (i + 1).
const char *const kWords[] = {
    "the",      "and",       "of",       "to",        "a",         "in",
    "that",     "it",        "was",      "he",        "I",         "his",
    "you",      "with",      "had",      "is",        "for",       "as",
    "which",    "my",        "at",       "have",      "but",       "not",
    "be",       "on",        "from",     "said",      "her",       "this",
    "we",       "there",     "by",       "all",       "been",      "one",
    "were",     "so",        "no",       "what",      "would",     "upon",
    "an",       "very",      "me",       "could",     "little",    "into",
    "out",      "man",       "some",     "then",      "up",        "when",
    "now",      "over",      "well",     "room",      "door",      "house",
    "should",   "may",       "who",      "only",      "more",      "any",
    "than",     "our",       "before",   "know",      "think",     "might",
    "down",     "way",       "see",      "two",       "come",      "back",
    "time",     "face",      "hand",     "night",     "light",     "window",
    "street",   "morning",   "evening",  "letter",    "paper",     "matter",
    "question", "lady",      "gentleman","friend",    "case",      "police",
    "station",  "carriage",  "train",    "road",      "garden",    "table",
    "chair",    "fire",      "money",    "business",  "course",    "reason",
    "strange",  "curious",   "singular", "remarkable","quite",     "clear",
    "answered", "remarked",  "observed", "cried",     "asked",     "looked",
    "turned",   "found",     "heard",    "left",      "took",      "gave",
    "small",    "large",     "long",     "young",     "old",       "good",
    "great",    "last",      "first",    "few",       "several",   "certain",
    "perhaps",  "indeed",    "however",  "already",   "again",     "never",
    "always",   "enough",    "through",  "between",   "against",   "without",
    "under",    "towards",   "behind",   "across",    "along",     "during",
    "next",     "example",   "extra",    "six",       "box",       "exactly",
    "explain",  "expect",    "fox",      "index",     "wax",       "mixture",
    "problem",  "simple",    "people",   "place",     "point",     "party",
    "pocket",   "pipe",      "pale",     "plain",     "pleasure",  "possible",
    "quick",    "quiet",     "rather",   "river",     "silver",    "stone",
    "thought",  "thousand",  "twenty",   "yellow",    "yesterday", "journey",
    "knowledge","bright",    "dark",     "cold",      "warm",      "heavy",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Lines planted every 4099th line so that each of the driver's patterns
// has something to find; bytes above 0x7F are ISO-8859-1.
const char *const kPlanted[] = {
    "The Palno ferry left the quay an hour before the storm.",
    "A plate of pilno cakes was set before the pale traveller.",
    "Nobody in Vastrelm had seen the PULNO lamp lit since spring.",
    "\"Caf\xe9 cr\xe8me,\" said the waiter at the Vastrelm inn.",
    "Se\xf1or Pelno paid in silver, and the clerk was pleased.",
    "Vastrelm lies at the end of the line, past the old mill.",
    "\xc9TUDE and \xc5SA are upper-case letters no folding will reach.",
};
constexpr std::size_t kPlantedCount = sizeof kPlanted / sizeof kPlanted[0];

class WordPicker {
 public:
  WordPicker() {
    double total = 0;
    for (std::size_t i = 0; i < kWordCount; ++i) {
      total += 1.0 / static_cast<double>(i + 1);
      cumulative_.push_back(total);
    }
    for (double &c : cumulative_)
      c /= total;
  }
  const char *Pick(Rng &rng) const {
    double u = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53;
    std::size_t lo = 0, hi = kWordCount - 1;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (cumulative_[mid] < u)
        lo = mid + 1;
      else
        hi = mid;
    }
    return kWords[lo];
  }

 private:
  std::vector<double> cumulative_;
};

// Appends one sentence (a capitalised first word, 5 to 19 more words, now
// and then a name, a comma, and a closing mark) to SENTENCE.
void MakeSentence(Rng &rng, const WordPicker &words, std::string &sentence) {
  sentence.clear();
  std::size_t n = 6 + rng.Below(15);
  for (std::size_t i = 0; i < n; ++i) {
    std::string word;
    std::size_t r = rng.Below(1000);
    if (r < 1)
      word = "Sherlock Holmes";
    else if (r < 2)
      word = "Holmes";
    else if (r < 3)
      word = "Watson";
    else
      word = words.Pick(rng);
    if (i == 0 && word[0] >= 'a' && word[0] <= 'z')
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (i > 0)
      sentence += ' ';
    sentence += word;
    if (i + 1 < n && rng.Below(12) == 0)
      sentence += ',';
  }
  static const char kEnds[] = {'.', '.', '.', '.', '?', '!', ';'};
  sentence += kEnds[rng.Below(sizeof kEnds)];
}

// Prose wrapped at 72 columns, with blank lines between paragraphs.
std::string GenerateText(std::size_t min_bytes) {
  Rng rng(20240518);
  WordPicker words;
  std::string text;
  text.reserve(min_bytes + 4096);
  std::string line, sentence;
  std::size_t line_no = 0;

  auto emit = [&](const std::string &l) {
    text += l;
    text += '\n';
    if (++line_no % 4099 == 0) {
      text += kPlanted[(line_no / 4099) % kPlantedCount];
      text += '\n';
      ++line_no;
    }
  };

  while (text.size() < min_bytes) {
    std::size_t sentences = 2 + rng.Below(6);
    for (std::size_t s = 0; s < sentences; ++s) {
      MakeSentence(rng, words, sentence);
      std::size_t pos = 0;
      while (pos < sentence.size()) {
        std::size_t end = sentence.find(' ', pos);
        if (end == std::string::npos)
          end = sentence.size();
        std::string_view word(sentence.data() + pos, end - pos);
        if (!line.empty() && line.size() + 1 + word.size() > 72) {
          emit(line);
          line.clear();
        }
        if (!line.empty())
          line += ' ';
        line += word;
        pos = end + 1;
      }
    }
    if (!line.empty()) {
      emit(line);
      line.clear();
    }
    emit(std::string());
  }
  return text;
}

// The text from POSRE_BENCH_TEXT, repeated to at least MIN_BYTES; empty
// when the variable is unset or the file cannot be read.
std::string LoadText(std::size_t min_bytes) {
  const char *path = getenv("POSRE_BENCH_TEXT");
  if (path == nullptr || *path == '\0')
    return std::string();
  std::ifstream in(path, std::ios::binary);
  std::string once((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  if (once.empty()) {
    std::fprintf(stderr, "posre-bench: cannot read %s, using generated text\n",
                 path);
    return std::string();
  }
  for (char &c : once)
    if (c == '\0')
      c = ' ';
  if (once.back() != '\n')
    once += '\n';
  std::string text;
  text.reserve(min_bytes + once.size());
  while (text.size() < min_bytes)
    text += once;
  return text;
}

// The text cut at line ends into NUL-terminated blocks stored back to back.
struct Corpus {
  std::string storage;  // block bytes, each block followed by a NUL
  struct Block {
    std::size_t begin;
    std::size_t length;  // without the NUL
  };
  std::vector<Block> blocks;
  std::size_t text_bytes = 0;
};

Corpus MakeCorpus(const std::string &text) {
  Corpus corpus;
  corpus.storage.reserve(text.size() + text.size() / kBlockBytes + 2);
  corpus.text_bytes = text.size();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos + kBlockBytes;
    if (end >= text.size()) {
      end = text.size();
    } else {
      std::size_t nl = text.find('\n', end - 1);
      end = nl == std::string::npos ? text.size() : nl + 1;
    }
    corpus.blocks.push_back({corpus.storage.size(), end - pos});
    corpus.storage.append(text, pos, end - pos);
    corpus.storage += '\0';
    pos = end;
  }
  return corpus;
}

const Corpus *g_corpus = nullptr;

struct Pattern {
  const char *label;
  const char *expr;
  bool extended;
};

const Pattern kDriverPatterns[] = {
    {"latin1_vowels",
     "[\xe4\xe1\xe0\xe2\xe9\xe8\xea\xed\xec\xee\xf1\xf6\xf3\xf2\xf4\xfc\xfa\xf9"
     "\xfb]",
     false},
    {"P.lno", "P.lno", false},
    {"P.\\{1\\}lno", "P.\\{1\\}lno", false},
    {"P.*lno", "P.*lno", false},
    {"latin1_a", "[\xe4\xe1\xe0\xe2]", false},
    {"Vastrelm", "Vastrelm", false},
    {".Vastrelm", ".Vastrelm", false},
};

const Pattern kClassicPatterns[] = {
    {"literal", "Sherlock Holmes", false},
    {"alternation", "Sherlock|Holmes|Watson", true},
    {"bracket_run", "[a-q][^u-z]{13}x", true},
};

// The line holding the match at BLOCK[M]: its first byte and the byte
// that ends it (newline or NUL), as the driver delimits it.
inline void LineAround(const char *block, std::size_t m, const char **sp,
                       const char **ep) {
  const char *s = block + m;
  while (s > block && s[-1] != '\n')
    --s;
  const char *e = block + m;
  while (*e != '\0' && *e != '\n')
    ++e;
  *sp = s;
  *ep = e;
}

void BM_Forward(benchmark::State &state, Pattern pattern, bool icase) {
  const Corpus &corpus = *g_corpus;
  regex_t re;
  int cflags = REG_NEWLINE | (icase ? REG_ICASE : 0) |
               (pattern.extended ? REG_EXTENDED : 0);
  int err = regcomp(&re, pattern.expr, cflags);
  if (err != 0) {
    char msg[200];
    regerror(err, &re, msg, sizeof msg);
    state.SkipWithError(msg);
    return;
  }

  std::size_t lines = 0;
  bool failed = false;
  for (auto _ : state) {
    lines = 0;
    for (const Corpus::Block &b : corpus.blocks) {
      const char *block = corpus.storage.data() + b.begin;
      std::size_t offset = 0;
      while (offset < b.length) {
        regmatch_t ma[1];
        err = regexec(&re, block + offset, 1, ma, 0);
        if (err == REG_NOMATCH)
          break;
        if (err != 0 || ma[0].rm_so < 0) {
          failed = true;
          break;
        }
        const char *sp;
        const char *ep;
        LineAround(block, offset + static_cast<std::size_t>(ma[0].rm_so), &sp,
                   &ep);
        benchmark::DoNotOptimize(sp);
        ++lines;
        offset = static_cast<std::size_t>(ep - block) + 1;
      }
      if (failed)
        break;
    }
    if (failed)
      break;
  }
  regfree(&re);
  if (failed) {
    state.SkipWithError("regexec failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.text_bytes));
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_Backward(benchmark::State &state, Pattern pattern, bool icase) {
  const Corpus &corpus = *g_corpus;
  reg_syntax_t syntax =
      ((pattern.extended ? RE_POSIX_EXTENDED_SYNTAX : RE_POSIX_BASIC_SYNTAX) &
       ~RE_PERIOD_MATCHES_NEWLINE) |
      RE_NONMATCHING_EXCLUDES_NEWLINE | (icase ? RE_IGNORE_CASE : 0);
  re_set_syntax(syntax);

  regex_t re;
  memset(&re, 0, sizeof re);
  re.fastmap = static_cast<char *>(malloc(256));
  if (re.fastmap == nullptr) {
    state.SkipWithError("cannot allocate fastmap");
    return;
  }
  const char *msg = re_compile_pattern(pattern.expr, strlen(pattern.expr), &re);
  if (msg != nullptr) {
    regfree(&re);
    state.SkipWithError(msg);
    return;
  }
  if (re_compile_fastmap(&re) != 0) {
    regfree(&re);
    state.SkipWithError("couldn't compile fastmap");
    return;
  }

  std::size_t lines = 0;
  bool failed = false;
  for (auto _ : state) {
    lines = 0;
    for (const Corpus::Block &b : corpus.blocks) {
      const char *block = corpus.storage.data() + b.begin;
      const int len = static_cast<int>(b.length);
      std::size_t offset = b.length;
      do {
        int start = re_search(&re, block, len, static_cast<int>(offset),
                              -static_cast<int>(offset), nullptr);
        if (start == -1)
          break;
        if (start < 0 || static_cast<std::size_t>(start) > offset) {
          failed = true;
          break;
        }
        const char *sp;
        const char *ep;
        LineAround(block, static_cast<std::size_t>(start), &sp, &ep);
        benchmark::DoNotOptimize(ep);
        ++lines;
        offset = static_cast<std::size_t>(sp - block) - 1;
      } while (offset <= b.length);
      if (failed)
        break;
    }
    if (failed)
      break;
  }
  regfree(&re);
  if (failed) {
    state.SkipWithError("re_search failed");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(corpus.text_bytes));
  state.counters["lines"] = static_cast<double>(lines);
}

void Register(const char *group, const Pattern &p, bool icase) {
  std::string suffix = std::string(group) + "/" + p.label +
                       (icase ? "/icase" : "/case");
  benchmark::RegisterBenchmark(("forward/" + suffix).c_str(), BM_Forward, p,
                               icase)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("backward/" + suffix).c_str(), BM_Backward, p,
                               icase)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  std::string text = LoadText(kMinTextBytes);
  const bool generated = text.empty();
  if (generated)
    text = GenerateText(kMinTextBytes);
  static const Corpus corpus = MakeCorpus(text);
  g_corpus = &corpus;
  text.clear();
  text.shrink_to_fit();
  benchmark::AddCustomContext("posre_text",
                              generated ? "generated" : getenv("POSRE_BENCH_TEXT"));
  benchmark::AddCustomContext("posre_text_bytes",
                              std::to_string(corpus.text_bytes));
  benchmark::AddCustomContext("posre_blocks",
                              std::to_string(corpus.blocks.size()));

  for (const Pattern &p : kDriverPatterns) {
    Register("driver", p, false);
    Register("driver", p, true);
  }
  for (const Pattern &p : kClassicPatterns)
    Register("classic", p, false);
  Register("classic", kClassicPatterns[0], true);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
