// Compiling under memory pressure and hostile patterns.
//
// Allocation sweep: for each pattern of a table that covers every construct
// (groups, alternation, repetition, nested intervals, back references,
// anchors, word operators, lists of words, brackets with classes, ranges,
// equivalence classes and collating symbols, multibyte brackets under
// C.UTF-8, case folding, translation tables), the k-th allocation is made to fail for
// k = 0, 1, 2, ... until the compile no longer meets a failure.  Every
// failing compile must report REG_ESPACE (regcomp) or "Memory exhausted"
// (re_compile_pattern), leave `buffer` null, and give back every byte:
// in sanitizer builds LeakSanitizer is asked after every pattern's sweep
// (and again at exit).  Plain builds check the results only.
//
// Hostile patterns: huge nesting and interval expansions must end, within
// a wall-clock guard (the compiler's work meter is internal to a compile),
// either compiled or with an error code, never with a crash or an
// exhausted stack.

#include <gtest/gtest.h>

#include <locale.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "regex.h"
#include "support/alloc_sweep.h"
#include "support/compiled.h"
#include "support/locale.h"
#include "support/translation.h"

#if defined(__SANITIZE_ADDRESS__)
#define POSRE_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POSRE_TEST_LSAN 1
#endif
#endif
#ifdef POSRE_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using posre_test::AllocSite;
using posre_test::Compiled;

enum Api { POSIX, GNU };

struct SweepCase {
  const char *name;
  Api api;
  const char *locale;
  int cflags;             // POSIX
  reg_syntax_t syntax;    // GNU
  bool translate;         // GNU: fold upper case through a table
  const char *pattern;
};

// Compiles once; true on success.  Fills `code` (POSIX) or `msg` (GNU).
struct Attempt {
  bool ok;
  int code;
  std::string msg;
  bool buffer_null;
  bool fastmap_null;
};

const posre_test::Translation kLowercase = posre_test::Translation::Lowercase();

Attempt compile_once(const SweepCase &c) {
  Attempt a{};
  if (c.api == POSIX) {
    Compiled re(c.pattern, c.cflags);
    a.ok = re.ok();
    a.code = re.code();
    a.buffer_null = re->buffer == nullptr;
    a.fastmap_null = re->fastmap == nullptr;
  } else {
    Compiled re(c.pattern, posre_test::Syntax{c.syntax}, c.translate ? kLowercase.get() : nullptr);
    a.ok = re.ok();
    if (!a.ok) a.msg = re.message();
    a.buffer_null = re->buffer == nullptr;
    if (a.ok) re_compile_fastmap(re.get());  // allocates nothing, must not fail
  }
  return a;
}

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

class CompileAllocSweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CompileAllocSweepTest, EveryFailureIsCleanEspace) {
  const SweepCase &c = GetParam();
  posre_test::ScopedLocale locale(c.locale);
  ASSERT_TRUE(locale.ok()) << c.locale;

  // Warm-up: the pattern compiles, and lazily initialised C library state
  // is in place before the heap is measured.
  ASSERT_TRUE(compile_once(c).ok) << c.pattern;

  const long points = posre_test::SweepAllocations([&](AllocSite &site) {
    const Attempt a = site.Run([&] { return compile_once(c); });
    if (!site.delivered()) {
      EXPECT_TRUE(a.ok) << "k=" << site.k();
      return;
    }
    EXPECT_FALSE(a.ok) << "allocation " << site.k() << " failed unnoticed";
    EXPECT_TRUE(a.buffer_null) << "k=" << site.k();
    if (c.api == POSIX) {
      EXPECT_EQ(a.code, REG_ESPACE) << "k=" << site.k();
      EXPECT_TRUE(a.fastmap_null) << "k=" << site.k();
    } else {
      EXPECT_EQ(a.msg, "Memory exhausted") << "k=" << site.k();
    }
  });
  EXPECT_GT(points, 3);  // the sweep reached into the compiler
#ifdef POSRE_TEST_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leak while sweeping " << c.pattern;
#endif
}

constexpr reg_syntax_t BRE = RE_POSIX_BASIC_SYNTAX;
constexpr reg_syntax_t ERE = RE_POSIX_EXTENDED_SYNTAX;
const int E = REG_EXTENDED;

INSTANTIATE_TEST_SUITE_P(
    Table, CompileAllocSweepTest,
    ::testing::Values(
        SweepCase{"Empty", POSIX, "C", 0, 0, false, ""},
        SweepCase{"Groups", POSIX, "C", E, 0, false, "a(b(c)d)(e)"},
        SweepCase{"Alternation", POSIX, "C", E, 0, false, "ab|c|(d|e)f|"},
        SweepCase{"Repetition", POSIX, "C", E, 0, false, "a*b+c?(de)*(f|g)+"},
        SweepCase{"Intervals", POSIX, "C", E, 0, false, "a{2}b{1,3}c{2,}d{,2}e{0}"},
        SweepCase{"NestedIntervals", POSIX, "C", E, 0, false, "((a{2}){1,3}b){2,}"},
        SweepCase{"BackReferences", POSIX, "C", 0, 0, false, "\\(a*\\)\\(b\\)\\2*\\1x"},
        SweepCase{"Anchors", POSIX, "C", E | REG_NEWLINE, 0, false, "^a$|\\`b\\'|(^c)*$"},
        SweepCase{"EpsilonCycles", POSIX, "C", E, 0, false, "((a*)*|(^)*b)*c"},
        SweepCase{"WordOperators", POSIX, "C", E, 0, false, "\\<a\\>\\bc\\Bd\\w\\W\\s\\S"},
        SweepCase{"BracketClasses", POSIX, "C", 0, 0, false,
                  "[[:alpha:][:digit:]x-z][^[:space:]]"},
        SweepCase{"BracketCollation", POSIX, "C", 0, 0, false, "[[=a=][.b.]c][^]a-]"},
        SweepCase{"IgnoreCase", POSIX, "C", E | REG_ICASE, 0, false, "Ab(C|d)[E-G][[:upper:]]"},
        SweepCase{"NoSub", POSIX, "C", E | REG_NOSUB, 0, false, "(a|b)*c"},
        SweepCase{"WordList", POSIX, "C", E | REG_ICASE, 0, false,
                  "\\<(alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota)\\>"},
        // Lists long enough for the word-list automaton (256 bytes and
        // more), plain and between word anchors.
        SweepCase{"LongWordList", POSIX, "C", E | REG_ICASE, 0, false,
                  "srelt|usctapi|hgwprrpm|ehueqmxav|fysb|yaiptx|wznmxzs|eldbepg|vnyujn|ms"
                  "lrsnsh|vaitvw|wkrss|wugu|ijdcpupc|zcneaj|yndbtty|mwsk|iqhbjacd|rbgnjti"
                  "e|bkklemmoq|utvrdtz|inuxwhjn|qjrkaz|skamtsu|buuko|vltwix|asbvali|ojstk"
                  "flfk|tijzmd|svxe|qhuzih|fvnuwd|tkkv|ozfck|ugsoihzdb|gkzsfikz|cztlsenjq"
                  "|olunjn|nbnegapt|nrwhbxoy"},
        SweepCase{"LongWordListAnchored", POSIX, "C", E, 0, false,
                  "\\<("
                  "srelt|usctapi|hgwprrpm|ehueqmxav|fysb|yaiptx|wznmxzs|eldbepg|vnyujn|ms"
                  "lrsnsh|vaitvw|wkrss|wugu|ijdcpupc|zcneaj|yndbtty|mwsk|iqhbjacd|rbgnjti"
                  "e|bkklemmoq|utvrdtz|inuxwhjn|qjrkaz|skamtsu|buuko|vltwix|asbvali|ojstk"
                  "flfk|tijzmd|svxe|qhuzih|fvnuwd|tkkv|ozfck|ugsoihzdb|gkzsfikz|cztlsenjq"
                  "|olunjn|nbnegapt|nrwhbxoy"
                  ")\\>"},
        SweepCase{"Utf8WordList", POSIX, "C.UTF-8", E, 0, false,
                  "one|two|thr\xc3\xa9\x65|four"},
        SweepCase{"Utf8Characters", POSIX, "C.UTF-8", E, 0, false, "\xc3\xa9+.\xe2\x82\xac?"},
        SweepCase{"Utf8Brackets", POSIX, "C.UTF-8", E, 0, false,
                  "[\xc3\xa9-\xc3\xbc[:alpha:]\xe2\x82\xac][^\xc3\xa9]\\w"},
        SweepCase{"Utf8IgnoreCase", POSIX, "C.UTF-8", E | REG_ICASE, 0, false,
                  "\xc3\xa9[\xc3\x89x]\xce\xa3"},
        SweepCase{"PatternBuffer", GNU, "C", 0, BRE, false, "\\(ab*\\)\\{2\\}\\1\\|^x$"},
        SweepCase{"PatternBufferTranslate", GNU, "C", 0, ERE, true, "(A|B)[C-E]*f"},
        SweepCase{"PatternBufferIcase", GNU, "C", 0, ERE | RE_IGNORE_CASE, false,
                  "a[b-d]\\<x"},
        SweepCase{"PatternBufferUtf8", GNU, "C.UTF-8", 0, ERE, false,
                  "[^a\xc3\xa9]\xc3\xa9{2}"}),
    [](const ::testing::TestParamInfo<SweepCase> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Hostile patterns.
// ---------------------------------------------------------------------------

std::string repeat(const std::string &s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct HostileCase {
  const char *name;
  int cflags;
  std::function<std::string()> pattern;
  bool must_compile;  // else compiled or REG_ESPACE
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostilePatternTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePatternTest, EndsCleanlyInTime) {
  const HostileCase &c = GetParam();
  std::string pattern = c.pattern();
  auto start = std::chrono::steady_clock::now();
  Compiled re(pattern, c.cflags);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int ret = re.code();
  if (c.must_compile)
    EXPECT_EQ(ret, 0);
  else
    EXPECT_TRUE(ret == 0 || ret == REG_ESPACE) << "ret " << ret;
  if (ret == 0) {
    regmatch_t m;
    // The compiled pattern is usable.
    EXPECT_LE(regexec(re.get(), "xyz", 1, &m, 0), 1);
  } else {
    EXPECT_EQ(re->buffer, nullptr);
  }
  // The compiler's work limits are not visible from outside a compile, so
  // this guard is on wall-clock time; generous enough for sanitizer builds
  // on a loaded machine.
  EXPECT_LT(seconds, 60.0) << c.name;
  RecordProperty("seconds", std::to_string(seconds));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePatternTest,
    ::testing::Values(
        HostileCase{"NestedGroups10000", E,
                    [] { return repeat("(", 10000) + "a" + repeat(")", 10000); }, false},
        HostileCase{"NestedGroups10000Basic", 0,
                    [] { return repeat("\\(", 10000) + "a" + repeat("\\)", 10000); }, false},
        HostileCase{"NestedGroups1000", E,
                    [] { return repeat("(", 1000) + "a" + repeat(")", 1000); }, true},
        HostileCase{"NestedStars10000", E,
                    [] { return repeat("(", 10000) + "a" + repeat(")*", 10000); }, false},
        HostileCase{"NestedAlternatives10000", E,
                    [] { return repeat("(|", 10000) + "a" + repeat(")", 10000); }, false},
        HostileCase{"AnchoredAlternatives10000", E,
                    [] { return "^" + repeat("(|", 10000) + "a" + repeat(")", 10000); },
                    false},
        HostileCase{"LongStarChain", E, [] { return repeat("a*", 20000); }, false},
        HostileCase{"Interval32767", E, [] { return std::string("a{32767}"); }, true},
        HostileCase{"GroupInterval32767", E, [] { return std::string("(a){32767}"); }, true},
        HostileCase{"AnchoredInterval32767", E, [] { return std::string("(^a){32767}"); },
                    true},
        HostileCase{"OptionalInterval32767", E, [] { return std::string("a{0,32767}"); },
                    false},
        HostileCase{"NullableInterval32767", E, [] { return std::string("(a*){32767}"); },
                    false},
        HostileCase{"AlternativeInterval32767", E,
                    [] { return std::string("(a|b){1,32767}"); }, false},
        HostileCase{"NestedIntervals", E,
                    [] { return std::string("((a{1000}){1000}){1000}"); }, false},
        HostileCase{"NestedBoundedIntervals", E,
                    [] { return std::string("((a{1,100}){1,100}){1,100}"); }, false},
        HostileCase{"NestedIntervalsBasic", 0,
                    [] { return std::string("\\(\\(a\\{1000\\}\\)\\{1000\\}\\)\\{1000\\}"); },
                    false}),
    [](const ::testing::TestParamInfo<HostileCase> &info) { return info.param.name; });

}  // namespace
