// The engines the benchmarks compare, behind one small interface, the
// regression driver's forward line loop, the English benchmark text with
// the expressions run over it, and the programs' command lines and
// geometric means; shared by peers_bench, linear_bench, backward_bench and
// keywords_bench.
//
// Each engine is used through its own native API: posre through
// re_search (pattern buffer, fastmap compiled) and through regexec; RE2
// and Boost.Regex in leftmost-longest mode; PCRE2 interpreted and
// JIT-compiled (leftmost-first).  The peers are optional: the including
// program is compiled with POSRE_HAVE_RE2, POSRE_HAVE_PCRE2 and
// POSRE_HAVE_BOOST_REGEX set to 1 for those it links (CMake does this for
// the programs it lists in POSRE_PEER_BENCHES); an engine left out reports
// itself unavailable.
//
// Every compile is line-bounded, as the driver's searches are: posre gets
// the driver's syntax word (period and non-matching lists never match
// newline) or REG_NEWLINE, and the peers get a spelling of their own that
// keeps newline out of negated brackets.
//
// Patterns marked utf8 are for UTF-8 text: posre reads them in whatever
// locale the caller set (C.UTF-8 for such rows); RE2 compiles them in
// UTF-8 mode with its Perl-like syntax (for \p{..}; ^ and $ need (?m) in
// the spelling) and leftmost-longest matching; PCRE2 with PCRE2_UTF,
// PCRE2_UCP (Unicode \b, \w and POSIX classes) and PCRE2_MULTILINE, and
// matches with PCRE2_NO_UTF_CHECK, since its per-call check of the rest of
// the subject would make the line loop quadratic (the caller validates the
// text once); Boost.Regex reads bytes through its narrow API and refuses
// them.
//
// Threads: the posre matchers keep no state of their own, so one of them
// may be searched from several threads at once (the fastmap is compiled
// and the searches pass no registers).  The peers' matchers are for one
// thread.

#ifndef POSRE_BENCH_ENGINES_H
#define POSRE_BENCH_ENGINES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "regex.h"

#ifndef POSRE_HAVE_RE2
#define POSRE_HAVE_RE2 0
#endif
#ifndef POSRE_HAVE_PCRE2
#define POSRE_HAVE_PCRE2 0
#endif
#ifndef POSRE_HAVE_BOOST_REGEX
#define POSRE_HAVE_BOOST_REGEX 0
#endif
// The shared data folder (CMake passes it); empty: none.
#ifndef POSRE_SHARED_DIR
#define POSRE_SHARED_DIR ""
#endif

#if POSRE_HAVE_RE2
#include <re2/re2.h>
#endif
#if POSRE_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif
#if POSRE_HAVE_BOOST_REGEX
#include <boost/regex.hpp>
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
#define BENCH_HAVE_MALLINFO2 1
#else
#define BENCH_HAVE_MALLINFO2 0
#endif

namespace bench {

// Bytes the process has allocated and not freed: the arenas' in-use bytes
// and the blocks malloc took straight from mmap (large tables land there);
// -1 without glibc's mallinfo2.
inline long long HeapInUse() {
#if BENCH_HAVE_MALLINFO2
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks + mi.hblkhd);
#else
  return -1;
#endif
}

// One expression in every engine's spelling, with its case mode.  posre's
// is basic or extended as EXTENDED says, Boost's the same dialect; RE2's
// is its POSIX syntax with Perl classes and \b allowed; PCRE2's is Perl
// syntax.  A newline inside the peers' negated brackets keeps them on one
// line, as RE_NONMATCHING_EXCLUDES_NEWLINE (or REG_NEWLINE) keeps posre's.
struct Pattern {
  const char *posre;
  bool extended;
  const char *re2;
  const char *pcre2;
  const char *boost;
  bool icase;
  // RE2 folds case over all of Latin-1; with this set it compiles
  // case-sensitively, for expressions whose letters are all non-ASCII
  // Latin-1 (the same set under the ASCII-only folding of the others).
  bool re2_no_fold;
  // UTF-8 text (see above); false for the byte-oriented rows.
  bool utf8 = false;
};

// ---------------------------------------------------------------------------
// The expressions run over the English text.
// ---------------------------------------------------------------------------

// One expression in every engine's spelling (see Pattern).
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

inline constexpr Expr kExprs[] = {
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

#undef LATIN1_VOWELS
#undef LATIN1_A

// ---------------------------------------------------------------------------
// Engines.
// ---------------------------------------------------------------------------

enum Engine {
  kPosreSearch,
  kPosreRegexec,
  kRe2,
  kBoost,
  kPcre2,
  kPcre2Jit,
  kEngineCount
};

inline constexpr const char *kEngineNames[kEngineCount] = {
    "posre", "posre_regexec", "re2", "boost", "pcre2", "pcre2_jit"};

inline bool EngineAvailable(Engine e) {
  switch (e) {
    case kPosreSearch:
    case kPosreRegexec:
      return true;
    case kRe2:
      return POSRE_HAVE_RE2 != 0;
    case kBoost:
      return POSRE_HAVE_BOOST_REGEX != 0;
    case kPcre2:
    case kPcre2Jit:
      return POSRE_HAVE_PCRE2 != 0;
    default:
      return false;
  }
}

inline bool IsPosre(Engine e) { return e == kPosreSearch || e == kPosreRegexec; }

// A compiled expression that finds the start of the leftmost match in
// TEXT[POS, LEN).  Find returns the match start, -1 for no match, or -2
// when the engine reports a failure.
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual long Find(const char *text, std::size_t len, std::size_t pos) = 0;
  // posre's compiled pattern (for posre_cache_stats); null for the peers.
  virtual const regex_t *posre_pattern() const { return nullptr; }
  // What the engine said when Find last returned -2; empty when it said
  // nothing (the posre matchers keep no state, so that threads may share
  // them).
  virtual std::string failure() const { return {}; }
};

// The syntax words of the pattern-buffer runs: the driver's for basic
// expressions (the POSIX basic preset with period and non-matching lists
// kept off newline), the same treatment of the extended preset, and
// RE_IGNORE_CASE for the case-insensitive runs.
constexpr reg_syntax_t kLineBits = RE_NONMATCHING_EXCLUDES_NEWLINE;
constexpr reg_syntax_t kBasicSyntax =
    (RE_POSIX_BASIC_SYNTAX & ~RE_PERIOD_MATCHES_NEWLINE) | kLineBits;
constexpr reg_syntax_t kExtendedSyntax =
    (RE_POSIX_EXTENDED_SYNTAX & ~RE_PERIOD_MATCHES_NEWLINE) | kLineBits;
static_assert(kBasicSyntax == 0x1010386, "the driver's backward syntax word");

class PosreSearchMatcher : public Matcher {
 public:
  ~PosreSearchMatcher() override { regfree(&buf_); }
  // Returns null on success, else the engine's message.
  const char *Compile(const Pattern &p) {
    return Compile(p.posre, (p.extended ? kExtendedSyntax : kBasicSyntax) |
                                (p.icase ? RE_IGNORE_CASE : 0));
  }
  // The same under another syntax word.
  const char *Compile(const char *pattern, reg_syntax_t syntax) {
    memset(&buf_, 0, sizeof buf_);
    buf_.fastmap = static_cast<char *>(malloc(256));
    if (buf_.fastmap == nullptr)
      return "cannot allocate fastmap";
    re_set_syntax(syntax);
    const char *msg = re_compile_pattern(pattern, strlen(pattern), &buf_);
    if (msg != nullptr)
      return msg;
    if (re_compile_fastmap(&buf_) != 0)
      return "couldn't compile fastmap";
    return nullptr;
  }
  long Find(const char *text, std::size_t len, std::size_t pos) override {
    int start = re_search(&buf_, text, static_cast<int>(len),
                          static_cast<int>(pos), static_cast<int>(len - pos),
                          nullptr);
    return start >= 0 ? start : (start == -1 ? -1 : -2);
  }
  // The driver's backward search: the start of the rightmost match that
  // starts in TEXT[0, POS] (a match may run on past POS), -1 for none, -2
  // on a failure.
  long FindBackward(const char *text, std::size_t len, std::size_t pos) {
    int start = re_search(&buf_, text, static_cast<int>(len),
                          static_cast<int>(pos), -static_cast<int>(pos),
                          nullptr);
    return start >= 0 ? start : (start == -1 ? -1 : -2);
  }
  const regex_t *posre_pattern() const override { return &buf_; }

 private:
  struct re_pattern_buffer buf_;
};

class PosreRegexecMatcher : public Matcher {
 public:
  ~PosreRegexecMatcher() override {
    if (compiled_)
      regfree(&re_);
  }
  const char *Compile(const Pattern &p) {
    int cflags = REG_NEWLINE | (p.icase ? REG_ICASE : 0) |
                 (p.extended ? REG_EXTENDED : 0);
    int err = regcomp(&re_, p.posre, cflags);
    if (err != 0) {
      regerror(err, &re_, msg_, sizeof msg_);
      return msg_;
    }
    compiled_ = true;
    return nullptr;
  }
  long Find(const char *text, std::size_t len, std::size_t pos) override {
    regmatch_t m[1];
#ifdef REG_STARTEND
    // The range is TEXT[rm_so, rm_eo); offsets come back relative to TEXT.
    m[0].rm_so = static_cast<regoff_t>(pos);
    m[0].rm_eo = static_cast<regoff_t>(len);
    int err = regexec(&re_, text, 1, m, REG_STARTEND);
    if (err == REG_NOMATCH)
      return -1;
    if (err != 0 || m[0].rm_so < 0)
      return -2;
    return m[0].rm_so;
#else
    // The subject is the NUL-terminated rest of the text, which the
    // benchmark only ever passes whole (TEXT[LEN] is its NUL).  Searches
    // resume at line starts, so no REG_NOTBOL is needed.
    (void)len;
    int err = regexec(&re_, text + pos, 1, m, 0);
    if (err == REG_NOMATCH)
      return -1;
    if (err != 0 || m[0].rm_so < 0)
      return -2;
    return static_cast<long>(pos) + m[0].rm_so;
#endif
  }
  const regex_t *posre_pattern() const override {
    return compiled_ ? &re_ : nullptr;
  }

 private:
  regex_t re_;
  bool compiled_ = false;
  char msg_[200];
};

#if POSRE_HAVE_RE2
class Re2Matcher : public Matcher {
 public:
  const char *Compile(const Pattern &p) {
    RE2::Options opts;
    if (p.utf8) {
      opts.set_encoding(RE2::Options::EncodingUTF8);
      opts.set_longest_match(true);
      opts.set_dot_nl(false);
      opts.set_log_errors(false);
      opts.set_case_sensitive(!p.icase);
      re_ = std::make_unique<RE2>(p.re2, opts);
      if (!re_->ok()) {
        error_ = re_->error();
        return error_.c_str();
      }
      return nullptr;
    }
    opts.set_posix_syntax(true);
    opts.set_longest_match(true);
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_perl_classes(true);
    opts.set_word_boundary(true);
    opts.set_never_nl(false);
    opts.set_dot_nl(false);
    opts.set_log_errors(false);
    opts.set_case_sensitive(!p.icase || p.re2_no_fold);
    re_ = std::make_unique<RE2>(p.re2, opts);
    if (!re_->ok()) {
      error_ = re_->error();
      return error_.c_str();
    }
    return nullptr;
  }
  long Find(const char *text, std::size_t len, std::size_t pos) override {
    re2::StringPiece subject(text, len);
    re2::StringPiece match;
    if (!re_->Match(subject, pos, len, RE2::UNANCHORED, &match, 1))
      return -1;
    return match.data() - text;
  }

 private:
  std::unique_ptr<RE2> re_;
  std::string error_;
};
#endif

#if POSRE_HAVE_BOOST_REGEX
class BoostMatcher : public Matcher {
 public:
  // KEEP_RESULTS: the match results are kept from one search to the next,
  // so that the loop itself does not allocate them (else they are made
  // afresh per search).
  explicit BoostMatcher(bool keep_results = false)
      : keep_results_(keep_results) {}
  const char *Compile(const Pattern &p) {
    if (p.utf8)
      return "Boost.Regex's narrow API reads bytes, not UTF-8";
    boost::regex::flag_type flags =
        p.extended ? boost::regex::extended : boost::regex::basic;
    if (p.icase)
      flags |= boost::regex::icase;
    try {
      re_.assign(p.boost, flags);
    } catch (const std::exception &e) {
      error_ = e.what();
      return error_.c_str();
    }
    return nullptr;
  }
  long Find(const char *text, std::size_t len, std::size_t pos) override {
    if (keep_results_)
      return Search(text, len, pos, kept_);
    boost::cmatch m;
    return Search(text, len, pos, m);
  }
  std::string failure() const override { return failure_; }

 private:
  long Search(const char *text, std::size_t len, std::size_t pos,
              boost::cmatch &m) {
    boost::match_flag_type flags =
        boost::match_posix | boost::match_not_dot_newline;
    if (pos > 0)
      flags |= boost::match_prev_avail;
    try {
      if (!boost::regex_search(text + pos, text + len, m, re_, flags))
        return -1;
    } catch (const std::exception &e) {
      failure_ = e.what();  // the matcher's complexity or memory limit
      return -2;
    }
    return m[0].first - text;
  }
  bool keep_results_;
  boost::cmatch kept_;
  boost::regex re_;
  std::string error_;
  std::string failure_;
};
#endif

#if POSRE_HAVE_PCRE2
class Pcre2Matcher : public Matcher {
 public:
  explicit Pcre2Matcher(bool jit) : jit_(jit) {}
  ~Pcre2Matcher() override {
    pcre2_match_data_free(md_);
    pcre2_code_free(code_);
  }
  const char *Compile(const Pattern &p) {
    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    uint32_t options = p.icase ? PCRE2_CASELESS : 0;
    if (p.utf8) {
      options |= PCRE2_UTF | PCRE2_UCP | PCRE2_MULTILINE;
      match_options_ = PCRE2_NO_UTF_CHECK;
    }
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.pcre2),
                          PCRE2_ZERO_TERMINATED, options, &errcode, &erroffset,
                          nullptr);
    if (code_ == nullptr)
      return Message(errcode);
    if (jit_) {
      int rc = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
      if (rc != 0)
        return Message(rc);
    }
    md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md_ == nullptr)
      return "cannot allocate match data";
    return nullptr;
  }
  long Find(const char *text, std::size_t len, std::size_t pos) override {
    PCRE2_SPTR subject = reinterpret_cast<PCRE2_SPTR>(text);
    int rc = jit_ ? pcre2_jit_match(code_, subject, len, pos, match_options_,
                                    md_, nullptr)
                  : pcre2_match(code_, subject, len, pos, match_options_, md_,
                                nullptr);
    if (rc == PCRE2_ERROR_NOMATCH)
      return -1;
    if (rc < 0) {
      last_failure_ = rc;
      return -2;
    }
    return static_cast<long>(pcre2_get_ovector_pointer(md_)[0]);
  }
  std::string failure() const override {
    if (last_failure_ == 0)
      return {};
    PCRE2_UCHAR buf[200];
    if (pcre2_get_error_message(last_failure_, buf, sizeof buf) < 0)
      return "PCRE2 error " + std::to_string(last_failure_);
    return reinterpret_cast<const char *>(buf);
  }

 private:
  const char *Message(int code) {
    pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR *>(msg_),
                            sizeof msg_);
    return msg_;
  }
  bool jit_;
  uint32_t match_options_ = 0;
  pcre2_code *code_ = nullptr;
  pcre2_match_data *md_ = nullptr;
  int last_failure_ = 0;
  char msg_[200];
};
#endif

// Compiles PATTERN for ENGINE in the current locale; null and *ERROR set when
// the engine refuses it.  BOOST_KEEPS_RESULTS: see BoostMatcher.
inline std::unique_ptr<Matcher> MakeMatcher(Engine engine, const Pattern &pattern,
                                     std::string *error,
                                     [[maybe_unused]] bool boost_keeps_results =
                                         false) {
  const char *msg = "engine not built in";
  std::unique_ptr<Matcher> result;
  auto take = [&](auto matcher) {
    msg = matcher->Compile(pattern);
    if (msg == nullptr)
      result = std::move(matcher);
  };
  switch (engine) {
    case kPosreSearch:
      take(std::make_unique<PosreSearchMatcher>());
      break;
    case kPosreRegexec:
      take(std::make_unique<PosreRegexecMatcher>());
      break;
#if POSRE_HAVE_RE2
    case kRe2:
      take(std::make_unique<Re2Matcher>());
      break;
#endif
#if POSRE_HAVE_BOOST_REGEX
    case kBoost:
      take(std::make_unique<BoostMatcher>(boost_keeps_results));
      break;
#endif
#if POSRE_HAVE_PCRE2
    case kPcre2:
      take(std::make_unique<Pcre2Matcher>(false));
      break;
    case kPcre2Jit:
      take(std::make_unique<Pcre2Matcher>(true));
      break;
#endif
    default:
      break;
  }
  if (result == nullptr && error != nullptr)
    *error = msg;
  return result;
}


// ---------------------------------------------------------------------------
// The driver's forward line loop.
// ---------------------------------------------------------------------------

struct Pass {
  std::size_t lines = 0;
  std::size_t covered = 0;  // the loop's text ended here (a line start)
  bool complete = true;     // covered == the whole text
  bool failed = false;      // the engine reported a failure
};

using Clock = std::chrono::steady_clock;

// Seconds on a clock that is cheap to read (a few ns) and coarse (a few
// ms): the pass cap's clock, read every eighth match by every engine.
inline double CoarseSeconds() {
  timespec ts;
#ifdef CLOCK_MONOTONIC_COARSE
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The loop over TEXT[FROM, LEN) (FROM a line start; the text before it is
// still context for the searches); a pass that runs past CAP seconds stops
// within its next eight matches.
inline Pass RunLines(Matcher &m, const char *text, std::size_t len, double cap,
                     std::size_t from = 0) {
  const double deadline = CoarseSeconds() + cap;
  Pass pass;
  std::size_t pos = from;
  while (pos < len) {
    long start = m.Find(text, len, pos);
    if (start == -1)
      break;
    if (start < 0 || static_cast<std::size_t>(start) < pos ||
        static_cast<std::size_t>(start) > len) {
      pass.failed = true;
      break;
    }
    // The line holding the match start ends at the next newline.
    const void *nl = memchr(text + start, '\n', len - static_cast<std::size_t>(start));
    std::size_t end = nl != nullptr ? static_cast<std::size_t>(
                                          static_cast<const char *>(nl) - text)
                                    : len;
    ++pass.lines;
    pos = end + 1;
    if ((pass.lines & 7) == 0 && pos < len && CoarseSeconds() > deadline) {
      pass.complete = false;
      pass.covered = pos;
      return pass;
    }
  }
  pass.covered = len;
  return pass;
}

inline double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The whole of the file at PATH into *OUT; false when it cannot be read.
inline bool ReadFile(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  out->assign(std::istreambuf_iterator<char>(in),
              std::istreambuf_iterator<char>());
  return !in.bad();
}


// ---------------------------------------------------------------------------
// The English text.
// ---------------------------------------------------------------------------

// The lines of BYTES with CRLF turned into LF, each without its newline.
inline std::vector<std::string> SplitLines(const std::string &bytes) {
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

// The English benchmark text: sherlock.txt and en-sampled.txt of
// POSRE_SHARED_DIR/bench-data alternately, whole copies, until at least
// MIN_BYTES; after every 4099th of their lines the next line of
// plant-lines.txt, cyclically.  With ASCII_ONLY only the sources' all-ASCII
// lines, and no planted ones.
inline bool BuildText(std::size_t min_bytes, bool ascii_only, std::string *text,
                      std::string *error) {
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
  auto ascii = [](const std::string &line) {
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  for (int k = 0; text->size() < min_bytes; k ^= 1) {
    for (const std::string &line : lines[k]) {
      if (ascii_only && !ascii(line)) continue;
      *text += line;
      *text += '\n';
      if (++source_lines % 4099 == 0 && !ascii_only) {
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

// ---------------------------------------------------------------------------
// Summaries.
// ---------------------------------------------------------------------------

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
    std::snprintf(buf, sizeof buf, "%.2f", std::exp(log_sum / n));
    return buf;
  }
};

// ---------------------------------------------------------------------------
// Command lines.
// ---------------------------------------------------------------------------

// The value of ARG when it is FLAG=value, else null.
inline const char *FlagValue(const char *arg, std::string_view flag) {
  std::string_view a(arg);
  if (a.substr(0, flag.size()) == flag && a.size() > flag.size() &&
      a[flag.size()] == '=')
    return arg + flag.size() + 1;
  return nullptr;
}

// Takes a program's own flags, those that begin with PREFIX ("--peers_"),
// out of ARGV before Google Benchmark sees it.  TAKE(arg) reads each one
// and returns false for a flag it does not know; that one PROGRAM reports,
// and the result is false.
template <typename Take>
bool TakeOwnFlags(int *argc, char **argv, std::string_view prefix,
                  const char *program, Take take) {
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view(argv[i]).substr(0, prefix.size()) != prefix) {
      argv[out++] = argv[i];
    } else if (!take(argv[i])) {
      std::fprintf(stderr, "%s: unknown flag %s\n", program, argv[i]);
      return false;
    }
  }
  *argc = out;
  argv[out] = nullptr;
  return true;
}

// Hands the rest of the command line to Google Benchmark, with a measuring
// time of 0.2 s under SHORT_MIN_TIME unless the caller chose one; false
// when it holds flags Google Benchmark does not know.
inline bool StartBenchmark(int argc, char **argv, bool short_min_time) {
  static std::vector<char *> args;
  args.assign(argv, argv + argc);
  bool has_min_time = false;
  for (char *a : args)
    has_min_time |= strncmp(a, "--benchmark_min_time", 20) == 0;
  static char default_min_time[] = "--benchmark_min_time=0.2";
  if (short_min_time && !has_min_time)
    args.push_back(default_min_time);
  int bargc = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&bargc, args.data());
  return !benchmark::ReportUnrecognizedArguments(bargc, args.data());
}

// Runs the benchmarks registered, then SUMMARY unless it is null, and
// shuts Google Benchmark down; main's exit status.
inline int RunBenchmarks(void (*summary)()) {
  benchmark::RunSpecifiedBenchmarks();
  if (summary != nullptr)
    summary();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // POSRE_BENCH_ENGINES_H
