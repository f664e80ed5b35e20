// Searches through every public entry point: regexec, re_search, re_match,
// re_search_2, re_match_2 and re_set_registers, plus white-box checks of
// the transition-table builder.
//
// Cases are tables of (flags or syntax, pattern, subject, positions) ->
// whole-match span or return value.  They cover anchors with and without
// newline anchoring, REG_NOTBOL/REG_NOTEOL, word and buffer boundaries,
// case folding, translation tables, multi-byte subjects under C.UTF-8
// (including invalid bytes and case mappings that change byte lengths),
// backward searches, clamped ranges, two-string searches with a stop, the
// register-array ownership states and every argument edge of the
// pattern-buffer interface.  Group registers are not judged here (only the
// whole match), except for the -1 filling of unused registers.
//
// Cost: a few hundred small compiles and searches, plus one 2 GiB subject
// that is mapped from a small shared buffer and never searched.

#include <gtest/gtest.h>

#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "meta/meta.h"
#include "perstart/perstart.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/engine_fixtures.h"
#include "support/locale.h"
#include "support/translation.h"

namespace {

using posre_test::Compiled;
using posre_test::Registers;
using posre_test::Syntax;

constexpr int E = REG_EXTENDED;
constexpr int I = REG_ICASE;
constexpr int N = REG_NEWLINE;
constexpr reg_syntax_t SB = RE_POSIX_BASIC_SYNTAX;
constexpr reg_syntax_t SE = RE_POSIX_EXTENDED_SYNTAX;

struct ExecCase {
  int cflags;
  const char *pattern;
  const char *subject;
  int eflags;
  int so;  // -1: no match
  int eo;
};

void RunExecCases(const ExecCase *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const ExecCase &c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": /" << c.pattern << "/ cflags "
                                    << c.cflags << " on \"" << c.subject << "\"");
    Compiled re(c.pattern, c.cflags);
    ASSERT_EQ(re.code(), 0);
    regmatch_t m[1] = {{-7, -7}};
    int rc = regexec(re.get(), c.subject, 1, m, c.eflags);
    if (c.so < 0) {
      EXPECT_EQ(rc, REG_NOMATCH);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(m[0].rm_so, c.so);
      EXPECT_EQ(m[0].rm_eo, c.eo);
    }
    // Without registers the answer is the same (first accepting position).
    EXPECT_EQ(regexec(re.get(), c.subject, 0, nullptr, c.eflags), c.so < 0 ? REG_NOMATCH : 0);
  }
}

// ---------------------------------------------------------------------------
// regexec in the C locale.
// ---------------------------------------------------------------------------

TEST(RegexecTest, WholeMatchSpans) {
  static const ExecCase cases[] = {
      // Plain text, leftmost then longest.
      {0, "abc", "xxabcxx", 0, 2, 5},
      {0, "abc", "ab", 0, -1, 0},
      {0, "x", "", 0, -1, 0},
      {0, "", "abc", 0, 0, 0},
      {0, "a*", "baaab", 0, 0, 0},
      {0, "a*", "aaa", 0, 0, 3},
      {0, "a\\+", "xaaay", 0, 1, 4},
      {0, "a\\{2,3\\}", "aaaa", 0, 0, 3},
      {E, "a|b", "xxb", 0, 2, 3},
      {E, "(a|ab)(c|bcd)(d*)", "abcd", 0, 0, 4},
      {E, "(ab)*c", "xababc", 0, 1, 6},
      {E, "x*", "", 0, 0, 0},
      {E, "[[:digit:]]+", "ab123c", 0, 2, 5},
      {E, "[^a-c]+", "abxyzc", 0, 2, 5},
      {E, "b+|a+b+c", "aabbc", 0, 0, 5},
      // Period and newline.
      {0, "a.b", "a\nb", 0, 0, 3},
      {N, "a.b", "a\nb", 0, -1, 0},
      {E | N, "[^x]", "\n", 0, -1, 0},
      {E, "[^x]", "\n", 0, 0, 1},
      // Line anchors.
      {0, "^a", "ba", 0, -1, 0},
      {0, "^a", "ab", 0, 0, 1},
      {0, "^b", "a\nb", 0, -1, 0},
      {N, "^b", "a\nb", 0, 2, 3},
      {0, "a$", "a\nb", 0, -1, 0},
      {N, "a$", "a\nb", 0, 0, 1},
      {N, "^$", "a\n\nb", 0, 2, 2},
      {0, "$", "abc", 0, 3, 3},
      {E, "^$", "", 0, 0, 0},
      {E, "^a|b$", "cab", 0, 2, 3},
      {0, "^a", "ab", REG_NOTBOL, -1, 0},
      {N, "^a", "b\na", REG_NOTBOL, 2, 3},
      {0, "a$", "a", REG_NOTEOL, -1, 0},
      {N, "a$", "a\nb", REG_NOTEOL, 0, 1},
      {E, "^$", "", REG_NOTBOL, -1, 0},
      {E, "^$", "", REG_NOTEOL, -1, 0},
      // Word boundaries.
      {0, "\\bfoo\\b", "a foo b", 0, 2, 5},
      {0, "\\bfoo\\b", "afoo", 0, -1, 0},
      {0, "\\<foo", "xfoo foo", 0, 5, 8},
      {0, "foo\\>", "foox foo", 0, 5, 8},
      {0, "\\Bo", "ofo", 0, 2, 3},
      {0, "\\Bo\\B", "o oo ooo", 0, 6, 7},
      {0, "\\<", "  ab", 0, 2, 2},
      {0, "\\>", "ab  ", 0, 2, 2},
      {E, "\\w+", "  ab_1 ", 0, 2, 6},
      {E, "\\W", "ab c", 0, 2, 3},
      {E, "\\s\\S", "ab c", 0, 2, 4},
      // Anchors inside an operand copied to expand + or an interval
      // constrain every copy, as they do written out: (^b){2} is (^b)(^b).
      {E, "(^b){2}", "bb", 0, -1, 0},
      {E, "(^b)(^b)", "bb", 0, -1, 0},
      {E, "(^a)+", "aa", 0, 0, 1},
      {E, "(^b)*", "bb", 0, 0, 1},
      {E, "(a\\>b|c)+", "cab", 0, 0, 1},
      {E, "(c|a\\>b){2}", "cab", 0, -1, 0},
      {E, "(c|a\\>b){1,2}", "cab", 0, 0, 1},
      {E, "(\\<a)+", "aa", 0, 0, 1},
      {E, "(\\<a ?)+", "a aa", 0, 0, 3},
      {E, "(\\bx|y){2}", "yx", 0, -1, 0},
      {E, "(^a|b){2,3}", "abab", 0, 0, 2},
      {E, "x(^|a)+b", "xaab", 0, 0, 4},
      {E, "(a$)+", "aa", 0, 1, 2},
      {E | N, "(^a\n?){2}", "a\na", 0, 0, 3},
      {E | N, "(^a){2}", "a\na", 0, -1, 0},
      {0, "\\(\\`a\\)\\{2\\}", "aa", 0, -1, 0},
      {0, "\\(a\\'\\)\\{1,2\\}", "aa", 0, 1, 2},
      // Buffer anchors.
      {0, "\\`a", "ab", 0, 0, 1},
      {0, "\\`a", "ba", 0, -1, 0},
      {N, "\\`b", "a\nb", 0, -1, 0},
      {0, "a\\'", "ab", 0, -1, 0},
      {0, "a\\'", "ba", 0, 1, 2},
      {N, "a\\'", "a\nb", 0, -1, 0},
      {0, "\\`a", "ab", REG_NOTBOL, 0, 1},
      // Case folding.
      {I, "abc", "xABCx", 0, 1, 4},
      {I, "ABC", "xabcx", 0, 1, 4},
      {E | I, "[a-c]+", "xBaCx", 0, 1, 4},
      {E | I, "[^a]", "AaAb", 0, 3, 4},
      {I, "\\bfoo", "xFOO FOO", 0, 5, 8},
      {0, "abc", "xABCx", 0, -1, 0},
  };
  RunExecCases(cases, sizeof cases / sizeof cases[0]);
}

// The register walk follows the constrained copies of anchors in copied
// operands: the whole match and groups 1 and 2 (-1 where unset).
TEST(RegexecTest, AnchorsInCopiedOperandsSetRegisters) {
  static const struct {
    const char *pattern;
    const char *subject;
    int spans[6];
  } cases[] = {
      {"(^a)+", "aa", {0, 1, 0, 1, -1, -1}},
      {"(^b)*", "bb", {0, 1, 0, 1, -1, -1}},
      {"(a\\>b|c)+", "cab", {0, 1, 0, 1, -1, -1}},
      {"(^a|b){2,3}", "abab", {0, 2, 1, 2, -1, -1}},
      {"(^|a)+b", "aab", {0, 3, 1, 2, -1, -1}},
      {"x(^|a)+b", "xaab", {0, 4, 2, 3, -1, -1}},
      {"(\\<a ?)+", "a aa", {0, 3, 2, 3, -1, -1}},
      {"(b|(a\\>))+", "ba ab", {0, 2, 1, 2, 1, 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "/" << c.pattern << "/ on \"" << c.subject << "\"");
    Compiled re(c.pattern, E);
    ASSERT_EQ(re.code(), 0);
    regmatch_t m[3];
    ASSERT_EQ(regexec(re.get(), c.subject, 3, m, 0), 0);
    for (int g = 0; g < 3; ++g) {
      EXPECT_EQ(m[g].rm_so, c.spans[2 * g]) << "group " << g;
      EXPECT_EQ(m[g].rm_eo, c.spans[2 * g + 1]) << "group " << g;
    }
  }
}

TEST(RegexecTest, UnusedRegistersAreMinusOne) {
  Compiled re("ab", 0);
  ASSERT_EQ(re.code(), 0);
  regmatch_t m[4];
  for (auto &x : m) x = {99, 99};
  ASSERT_EQ(regexec(re.get(), "xab", 4, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 1);
  EXPECT_EQ(m[0].rm_eo, 3);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(m[i].rm_so, -1);
    EXPECT_EQ(m[i].rm_eo, -1);
  }
}

TEST(RegexecTest, NoSubIgnoresPmatch) {
  Compiled re("\\(a\\)b", REG_NOSUB);
  ASSERT_EQ(re.code(), 0);
  regmatch_t m[3];
  for (auto &x : m) x = {42, 43};
  EXPECT_EQ(regexec(re.get(), "xab", 3, m, 0), 0);
  EXPECT_EQ(regexec(re.get(), "xxx", 3, m, 0), REG_NOMATCH);
  for (auto &x : m) {
    EXPECT_EQ(x.rm_so, 42);
    EXPECT_EQ(x.rm_eo, 43);
  }
}

TEST(RegexecTest, OtherExecutionFlagsHaveNoEffect) {
  Compiled re("b", 0);
  ASSERT_EQ(re.code(), 0);
  regmatch_t m[1];
  ASSERT_EQ(regexec(re.get(), "ab", 1, m, 0x7ffffff8), 0);
  EXPECT_EQ(m[0].rm_so, 1);
}

// REG_STARTEND: the subject is string[rm_so, rm_eo), searched as a string
// of its own; NUL bytes inside are ordinary; offsets are relative to
// string.
struct StartEndCase {
  int cflags;
  const char *pattern;
  std::string subject;  // may hold NUL bytes
  int from, to;         // pmatch[0] on entry
  int eflags;           // besides REG_STARTEND
  std::vector<int> spans;  // so, eo of each register; empty: no match
};

TEST(RegexecTest, StartEndBoundsTheSubject) {
  using namespace std::string_literals;
  const StartEndCase cases[] = {
      {0, "b", "aXbYb", 2, 5, 0, {2, 3}},
      {0, "b", "abab", 2, 3, 0, {}},                 // rm_eo excludes the last b
      {0, "b", "a\0b"s, 0, 3, 0, {2, 3}},           // past a NUL byte
      {0, "^a", "xab", 1, 3, 0, {1, 2}},             // ^ at rm_so
      {0, "^a", "xab", 1, 3, REG_NOTBOL, {}},
      {0, "b$", "abx", 0, 2, 0, {0 + 1, 2}},         // $ at rm_eo
      {0, "b$", "abx", 0, 2, REG_NOTEOL, {}},
      {E, "\\<b", "abc", 1, 3, 0, {1, 2}},          // a word starts at rm_so
      {E, "(a)(b)", "zzab", 2, 4, 0, {2, 4, 2, 3, 3, 4}},
      {E, "(x)|(a)", "zza", 2, 3, 0, {2, 3, -1, -1, 2, 3}},
      {0, "", "abc", 3, 3, 0, {3, 3}},               // an empty range
      {0, "a", "abc", 2, 1, 0, {}},                  // rm_eo before rm_so
      {0, "a", "abc", -1, 2, 0, {}},                 // negative rm_so
  };
  for (const StartEndCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "/" << c.pattern << "/ [" << c.from << "," << c.to << ")");
    Compiled re(c.pattern, c.cflags);
    ASSERT_EQ(re.code(), 0);
    regmatch_t m[3];
    for (auto &x : m) x = {-7, -7};
    m[0] = {c.from, c.to};
    const size_t n = c.spans.empty() ? 1 : c.spans.size() / 2;
    int rc = regexec(re.get(), c.subject.c_str(), n, m, REG_STARTEND | c.eflags);
    if (c.spans.empty()) {
      EXPECT_EQ(rc, REG_NOMATCH);
      continue;
    }
    ASSERT_EQ(rc, 0);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(m[i].rm_so, c.spans[2 * i]) << "register " << i;
      EXPECT_EQ(m[i].rm_eo, c.spans[2 * i + 1]) << "register " << i;
    }
  }
}

// The range is read through pmatch[0] even when no register is written,
// and a null pmatch is refused rather than read.
TEST(RegexecTest, StartEndWithoutRegisters) {
  Compiled sub("b", REG_NOSUB);
  ASSERT_EQ(sub.code(), 0);
  regmatch_t m[1] = {{2, 3}};
  EXPECT_EQ(regexec(sub.get(), "abb", 1, m, REG_STARTEND), 0);
  EXPECT_EQ(m[0].rm_so, 2);  // unchanged under REG_NOSUB
  EXPECT_EQ(m[0].rm_eo, 3);
  m[0] = {0, 1};
  EXPECT_EQ(regexec(sub.get(), "abb", 0, m, REG_STARTEND), REG_NOMATCH);
  EXPECT_EQ(regexec(sub.get(), "abb", 0, nullptr, REG_STARTEND), REG_NOMATCH);
}

TEST(RegexecTest, UncompiledBufferDoesNotMatch) {
  regex_t re;
  memset(&re, 0, sizeof re);
  regmatch_t m[1] = {{5, 6}};
  EXPECT_EQ(regexec(&re, "abc", 1, m, 0), REG_NOMATCH);
  EXPECT_EQ(m[0].rm_so, 5);
  EXPECT_EQ(re_search(&re, "abc", 3, 0, 3, nullptr), -1);
}

TEST(RegexecTest, LongSubjectsAreFoundByLongestMatch) {
  // Longer than the initial window, so the buffers are extended while
  // matching; with case folding the window is an owned copy.
  std::string subject(5000, 'x');
  subject += std::string(3000, 'a');
  subject += "b";
  for (int cflags : {0, REG_ICASE}) {
    SCOPED_TRACE(cflags);
    Compiled re("a*b", cflags);
    ASSERT_EQ(re.code(), 0);
    regmatch_t m[1];
    ASSERT_EQ(regexec(re.get(), subject.c_str(), 1, m, 0), 0);
    EXPECT_EQ(m[0].rm_so, 5000);
    EXPECT_EQ(m[0].rm_eo, 8001);
  }
}

#ifdef __linux__
// A subject whose length does not fit regoff_t must fail cleanly instead of
// producing wrapped offsets.  2 GiB of 'a' is mapped from one 64 MiB shared
// block, followed by a terminating NUL.
TEST(RegexecTest, SubjectLongerThanIntMaxIsRefused) {
  const size_t chunk = size_t(64) << 20;
  const size_t copies = (size_t(INT_MAX) + 1) / chunk;  // exactly 2 GiB
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t total = chunk * copies + page;
  int fd = memfd_create("posre-long-subject", 0);
  if (fd < 0) GTEST_SKIP() << "memfd_create unavailable";
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(chunk)), 0);
  void *block = mmap(nullptr, chunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(block, MAP_FAILED);
  memset(block, 'a', chunk);
  munmap(block, chunk);
  char *base = static_cast<char *>(
      mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  bool mapped = true;
  for (size_t i = 0; i < copies && mapped; ++i)
    mapped = mmap(base + i * chunk, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) !=
             MAP_FAILED;
  // The last page is private, zero-filled: the terminating NUL.
  mapped = mapped && mmap(base + copies * chunk, page, PROT_READ,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
  close(fd);
  if (mapped) {
    Compiled re("", 0);  // would match at offset 0 if searched
    ASSERT_EQ(re.code(), 0);
    regmatch_t m[1] = {{-5, -5}};
    EXPECT_EQ(regexec(re.get(), base, 1, m, 0), REG_ESPACE);
    EXPECT_EQ(m[0].rm_so, -5);
  }
  munmap(base, total);
  ASSERT_TRUE(mapped);
}
#endif

// ---------------------------------------------------------------------------
// regexec under C.UTF-8.
// ---------------------------------------------------------------------------

TEST(RegexecTest, MultibyteSubjects) {
  posre_test::ScopedLocale loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  static const ExecCase cases[] = {
      {0, "a.c", "a\xc3\xa9" "c", 0, 0, 4},
      {0, "[\xc3\xa9]", "x\xc3\xa9x", 0, 1, 3},
      {E, "[^a]", "a\xc3\xa9", 0, 1, 3},
      {E, "\xc3\xa9+", "x\xc3\xa9\xc3\xa9y", 0, 1, 5},
      {E, "[[:alpha:]]+", "1h\xc3\xa9llo2", 0, 1, 7},
      {E, "x*", "\xc3\xa9\xc3\xa9", 0, 0, 0},
      {E, "\xc3\xa9$", "a\xc3\xa9", 0, 1, 3},
      {E, "..", "\xe2\x82\xac\xc3\xa9", 0, 0, 5},
      // Invalid bytes are characters of their own that a period skips.
      {0, "a.c", "a\xff" "c", 0, -1, 0},
      {E, ".", "\xff\xc3\xa9", 0, 1, 3},
      {E, "b", "\xff\xfe" "b", 0, 2, 3},
      {E, "c", "\xe2\x82" "c", 0, 2, 3},  // truncated character before c
      // A match never starts inside a character.
      {0, "\xa9", "\xc3\xa9", 0, -1, 0},
      // Word boundaries see multi-byte letters as word characters.
      {E, "\\b\xc3\xa9", "a\xc3\xa9 \xc3\xa9", 0, 4, 6},
      {E, "\xc3\xa9\\>", "\xc3\xa9" "a \xc3\xa9", 0, 4, 6},
      // Case folding of multi-byte letters.
      {I, "\xc3\x89", "x\xc3\xa9y", 0, 1, 3},
      {I, "\xc3\xa9", "x\xc3\x89y", 0, 1, 3},
      {E | I, "[\xc3\xa9]+", "x\xc3\x89\xc3\xa9y", 0, 1, 5},
      // Upper-casing changes byte lengths (dotless i -> I, long s -> S):
      // offsets are mapped back to the subject.
      {I, "y", "x\xc4\xb1y", 0, 3, 4},
      {I, "I", "x\xc4\xb1y", 0, 1, 3},
      {I, "s", "\xc5\xbf\xc5\xbf" "a", 0, 0, 2},
      {E | I, "s+a", "\xc5\xbf\xc5\xbf" "a", 0, 0, 5},
  };
  RunExecCases(cases, sizeof cases / sizeof cases[0]);
}

// ---------------------------------------------------------------------------
// Pattern-buffer searches.
// ---------------------------------------------------------------------------

struct SearchCase {
  reg_syntax_t syntax;
  std::string pattern;
  std::string subject;
  int start;
  int range;
  int result;  // re_search's return value
  int eo;      // end of register 0 when result >= 0
};

TEST(ReSearchTest, PositionsAndRanges) {
  const std::string twenty = "...x......y........z";  // 20 bytes
  const SearchCase cases[] = {
      {SE, "b", "abcb", 0, 4, 1, 2},
      {SE, "b", "abcb", 3, -3, 3, 4},
      {SE, "b", "abcb", 2, -2, 1, 2},
      {SE, "b", "abcb", 2, 0, -1, 0},
      {SE, "b", "abcb", 1, 0, 1, 2},
      // Start at the end with range 0: only the empty position there.
      {SE, "$", "ab", 2, 0, 2, 2},
      {SE, "a", "ab", 2, 0, -1, 0},
      {SE, "a*", "ab", 2, 0, 2, 2},
      // Ranges are clamped to the subject.
      {SE, "x", twenty, 5, -10, 3, 4},
      {SE, "z", twenty, 2, 100, 19, 20},
      {SE, "y", twenty, 2, INT_MAX, 10, 11},
      {SE, "x", twenty, 5, INT_MIN, 3, 4},
      {SE, "q|$", twenty, 15, 100, 20, 20},
      // Out-of-range starts.
      {SE, "a", "ab", -1, 1, -1, 0},
      {SE, "a", "ab", 3, -1, -1, 0},
      {SE, "a", "ab", INT_MIN, INT_MAX, -1, 0},
      // Backward searches: the highest start wins, longest from there.
      {SE, "a+", "aaa", 2, -2, 2, 3},
      {SE, "a+", "aaa", 0, 2, 0, 3},
      {SE, "ab*", "abbab", 4, -4, 3, 5},
      {SE, "ab*", "abbab", 2, -2, 0, 3},
      {SE, "b", "abcb", 3, -1, 3, 4},
      // Newlines are always line boundaries for this interface.
      {SE, "^b", "a\nb", 0, 3, 2, 3},
      {SE, "a$", "a\nb", 0, 3, 0, 1},
      {SE, "^a", "a\na", 1, 2, 2, 3},
      {SE, "^a", "a\na", 2, -2, 2, 3},
      // Anchored at the buffer start: positions other than 0 are not tried.
      {SE, "\\`a", "aaaaa", 3, 2, -1, 0},
      {SE, "\\`a", "aaaaa", 3, -3, 0, 1},
      {SE, "\\`a", "aaaaa", 0, 5, 0, 1},
      // NUL bytes in subjects and patterns.
      {SE, "b", std::string("a\0b", 3), 0, 3, 2, 3},
      {SE, std::string("\0b", 2), std::string("a\0b", 3), 0, 3, 1, 3},
      {SE, "a.b", std::string("a\0b", 3), 0, 3, -1, 0},  // RE_PERIOD_NOT_NUL
      {0, "a.b", std::string("a\0b", 3), 0, 3, 0, 3},
      {0, "a.b", "a\nb", 0, 3, -1, 0},  // period excludes newline
      {SE, "a.b", "a\nb", 0, 3, 0, 3},
      {SE, "[^x]+", std::string("\0\n", 2), 0, 2, 0, 2},
      // Syntax 0: \( \) groups, \| alternation, + and ? operators.
      {0, "\\(ab\\)+\\|c", "xababc", 0, 6, 1, 5},
      {SB, "\\(ab\\)*c", "xababc", 0, 6, 1, 6},
      // Word and buffer boundaries.
      {SE, "\\<b", "ab b", 0, 4, 3, 4},
      {SE, "\\bb", "ab b", 0, 4, 3, 4},
      {SE, "a\\'", "aa", 0, 2, 1, 2},
      {SE, "(a|ab)(c|bcd)(d*)", "abcd", 0, 4, 0, 4},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const SearchCase &c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": /" << c.pattern << "/ start "
                                    << c.start << " range " << c.range);
    Compiled buf(c.pattern, Syntax{c.syntax});
    ASSERT_EQ(buf.message(), nullptr);
    Registers regs;
    const int len = static_cast<int>(c.subject.size());
    int rv = re_search(buf.get(), c.subject.data(), len, c.start, c.range, &regs.r);
    EXPECT_EQ(rv, c.result);
    if (c.result >= 0 && rv >= 0) {
      ASSERT_GE(regs.r.num_regs, 1u);
      EXPECT_EQ(regs.r.start[0], c.result);
      EXPECT_EQ(regs.r.end[0], c.eo);
    }
    // The same answer without registers.
    EXPECT_EQ(re_search(buf.get(), c.subject.data(), len, c.start, c.range, nullptr), c.result);
  }
}

TEST(ReSearchTest, NegativeLengthFails) {
  Compiled buf("a*", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  EXPECT_EQ(re_search(buf.get(), "", -1, 0, 0, nullptr), -1);
  EXPECT_EQ(re_match(buf.get(), "", -1, 0, nullptr), -1);
}

struct MatchCase {
  reg_syntax_t syntax;
  const char *pattern;
  const char *subject;
  int start;
  int result;  // length of the match, or -1
};

TEST(ReMatchTest, MatchesOnlyAtStart) {
  static const MatchCase cases[] = {
      {SE, "a*", "baaab", 1, 3},  {SE, "a*", "baaab", 2, 2},   {SE, "a*", "baaab", 0, 0},
      {SE, "b", "baaab", 1, -1},  {SE, "a*", "baaab", 5, 0},   {SE, "b", "baaab", 4, 1},
      {SE, "a*", "baaab", 6, -1}, {SE, "a*", "baaab", -1, -1}, {SE, "a|ab", "abab", 0, 2},
      {SE, "^a", "ba\na", 3, 1},  {SE, "^a", "ba", 1, -1},     {SE, "\\`a", "aa", 1, -1},
      {SB, "a\\{2\\}", "aaa", 1, 2},
  };
  for (const MatchCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "/" << c.pattern << "/ at " << c.start << " of "
                                    << c.subject);
    Compiled buf(c.pattern, Syntax{c.syntax});
    ASSERT_EQ(buf.message(), nullptr);
    const int len = static_cast<int>(strlen(c.subject));
    Registers regs;
    int rv = re_match(buf.get(), c.subject, len, c.start, &regs.r);
    EXPECT_EQ(rv, c.result);
    if (c.result >= 0 && rv >= 0) {
      EXPECT_EQ(regs.r.start[0], c.start);
      EXPECT_EQ(regs.r.end[0], c.start + c.result);
    }
  }
}

TEST(ReSearchTest, NotBolAndNotEolFields) {
  Compiled bol("^a", Syntax{SE});
  ASSERT_EQ(bol.message(), nullptr);
  bol.get()->not_bol = 1;
  EXPECT_EQ(re_search(bol.get(), "a\na", 3, 0, 3, nullptr), 2);
  EXPECT_EQ(re_search(bol.get(), "ab", 2, 0, 2, nullptr), -1);
  EXPECT_EQ(re_match(bol.get(), "ab", 2, 0, nullptr), -1);
  bol.get()->not_bol = 0;
  EXPECT_EQ(re_match(bol.get(), "ab", 2, 0, nullptr), 1);

  Compiled eol("a$", Syntax{SE});
  ASSERT_EQ(eol.message(), nullptr);
  eol.get()->not_eol = 1;
  EXPECT_EQ(re_search(eol.get(), "a\na", 3, 0, 3, nullptr), 0);
  EXPECT_EQ(re_search(eol.get(), "ba", 2, 0, 2, nullptr), -1);
}

TEST(ReSearchTest, TranslationTable) {
  // Maps upper case to lower case, and both b and B to a; the table
  // belongs to us.
  const posre_test::Translation table = posre_test::Translation::Lowercase({{'b', 'a'}, {'B', 'a'}});

  struct Case {
    const char *pattern;
    const char *subject;
    int start, range, result, eo;
  };
  static const Case cases[] = {
      {"a+", "xbbay", 0, 5, 1, 4},  {"a+", "xbbay", 4, -4, 3, 4}, {"abc", "xABC", 0, 4, 1, 4},
      {"b", "xxa", 0, 3, 2, 3},     {"[a]y", "xBY", 0, 3, 1, 3},  {"q", "xBY", 0, 3, -1, 0},
      {"\\<a", "xa A", 0, 4, 3, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "/" << c.pattern << "/ on " << c.subject);
    Compiled buf(c.pattern, Syntax{SE}, table);
    ASSERT_EQ(buf.message(), nullptr);
    Registers regs;
    EXPECT_EQ(re_search(buf.get(), c.subject, static_cast<int>(strlen(c.subject)), c.start,
                        c.range, &regs.r),
              c.result);
    if (c.result >= 0 && regs.r.num_regs > 0) {
      EXPECT_EQ(regs.r.end[0], c.eo);
    }
  }
}

TEST(ReSearchTest, MultibyteSearches) {
  posre_test::ScopedLocale loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  const posre_test::Translation table({{'b', 'a'}});

  struct Case {
    reg_syntax_t syntax;
    const char *pattern;
    const char *subject;
    const char *translate;
    int start, range, result, eo;
  };
  const Case cases[] = {
      // Backward: position 4 is inside the second character.
      {SE, "\xc3\xa9", "\xc3\xa9" "a\xc3\xa9", nullptr, 4, -4, 3, 5},
      {SE, "\xc3\xa9", "\xc3\xa9" "a\xc3\xa9", nullptr, 2, -2, 0, 2},
      // Forward from inside a character.
      {SE, "a", "\xc3\xa9" "a", nullptr, 1, 2, 2, 3},
      {SE, ".", "\xc3\xa9" "a", nullptr, 1, 2, 2, 3},
      // Case folding and translation in a multi-byte locale take the slow
      // fastmap path over the processed buffer.
      {SE | RE_IGNORE_CASE, "\xc3\xa9", "xx\xc3\x89", nullptr, 0, 4, 2, 4},
      {SE | RE_IGNORE_CASE, "\xc3\xa9", "\xc3\x89xx", nullptr, 3, -3, 0, 2},
      {SE | RE_IGNORE_CASE, "y", "x\xc4\xb1\xc4\xb1y", nullptr, 0, 6, 5, 6},
      {SE | RE_IGNORE_CASE, "i", "x\xc4\xb1\xc4\xb1y", nullptr, 0, 6, 1, 3},
      {SE, "a\xc3\xa9", "xb\xc3\xa9", table, 0, 4, 1, 4},
      {SE, "a\xc3\xa9", "xb\xc3\xa9", table, 3, -3, 1, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "/" << c.pattern << "/ start " << c.start << " range "
                                    << c.range);
    Compiled buf(c.pattern, Syntax{c.syntax}, c.translate);
    ASSERT_EQ(buf.message(), nullptr);
    Registers regs;
    EXPECT_EQ(re_search(buf.get(), c.subject, static_cast<int>(strlen(c.subject)), c.start,
                        c.range, &regs.r),
              c.result);
    if (c.result >= 0 && regs.r.num_regs > 0) {
      EXPECT_EQ(regs.r.end[0], c.eo);
    }
  }
}

// The C library may decode the old five- and six-byte UTF-8 forms as one
// character: a start inside one is then never tried, however the search
// reaches it (from the subject's start, from inside the character, with
// or without the fastmap's jumps).
TEST(ReSearchTest, LongUtf8FormsHideTheirBytesAsStarts) {
  posre_test::ScopedLocale loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  const char subject[] = "x\xfc\xa4\xa4\xa4\xa4\xa4\xa4\xff";
  const int len = static_cast<int>(strlen(subject));
  mbstate_t state = {};
  wchar_t wc;
  const bool six_bytes = mbrtowc(&wc, subject + 1, len - 1, &state) == 6;
  // Bytes 1 to 6 are one character, or seven characters of one byte.
  const int expected = six_bytes ? -1 : 6;
  for (bool with_fastmap : {true, false}) {
    for (int start : {0, 2, 6}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " fastmap " << with_fastmap);
      Compiled buf("\xa4\xa4\xff", Syntax{SE}, nullptr, with_fastmap);
      ASSERT_EQ(buf.message(), nullptr);
      EXPECT_EQ(re_search(buf.get(), subject, len, start, len - start, nullptr), expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Two-string searches.
// ---------------------------------------------------------------------------

struct TwoCase {
  const char *s1;
  int len1;
  const char *s2;
  int len2;
  const char *pattern;
  int start, range, stop;
  int result;  // start of the match (search) or its length (match)
  int eo;
};

TEST(ReSearch2Test, JoinedStringsAndStop) {
  static const TwoCase cases[] = {
      {"ab", 2, "cd", 2, "bc", 0, 4, 4, 1, 3},
      {"ab", 2, "cd", 2, "cd", 0, 4, 3, -1, 0},
      {"ab", 2, "cd", 2, "cd", 0, 4, 4, 2, 4},
      {"ab", 2, "cd", 2, "d$", 0, 4, 4, 3, 4},
      {"ab", 2, "cd", 2, "b$", 0, 4, 2, -1, 0},  // stop is not the end of the subject
      {"ab", 2, "cd", 2, "bc*", 0, 4, 3, 1, 3},  // the match is cut at stop
      {"ab", 2, "cd", 2, "c", 3, -3, 4, 2, 3},
      {"", 0, "abc", 3, "b", 0, 3, 3, 1, 2},
      {"abc", 3, "", 0, "c", 0, 3, 3, 2, 3},
      {nullptr, 0, nullptr, 0, "x*", 0, 0, 0, 0, 0},
      {"ab", 2, "cd", 2, "a", 0, 4, 100, 0, 1},  // stop beyond the end is the end
      {"ab", 2, "cd", 2, "a", 5, 0, 4, -1, 0},
      {"ab", 2, "cd", 2, "x", -1, 3, 4, -1, 0},
      {"ab", -1, "cd", 2, "a", 0, 4, 4, -2, 0},
      {"ab", 2, "cd", -1, "a", 0, 4, 4, -2, 0},
      {"ab", 2, "cd", 2, "a", 0, 4, -1, -2, 0},
      {"ab", INT_MAX, "cd", 2, "a", 0, 4, 4, -2, 0},  // total length overflows int
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const TwoCase &c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " /" << c.pattern << "/");
    Compiled buf(c.pattern, Syntax{SE});
    ASSERT_EQ(buf.message(), nullptr);
    Registers regs;
    EXPECT_EQ(re_search_2(buf.get(), c.s1, c.len1, c.s2, c.len2, c.start, c.range, &regs.r,
                          c.stop),
              c.result);
    if (c.result >= 0 && regs.r.num_regs > 0) {
      EXPECT_EQ(regs.r.start[0], c.result);
      EXPECT_EQ(regs.r.end[0], c.eo);
    }
  }
}

TEST(ReMatch2Test, LengthOfJoinedMatch) {
  static const TwoCase cases[] = {
      {"ab", 2, "cd", 2, "abc", 0, 0, 4, 3, 3},
      {"ab", 2, "cd", 2, "abc", 0, 0, 2, -1, 0},
      {"ab", 2, "cd", 2, "bcd", 1, 0, 4, 3, 4},
      {"ab", 2, "cd", 2, "c*", 2, 0, 3, 1, 3},
      {"ab", 2, "cd", 2, "a*", 4, 0, 4, 0, 4},
      {"aaaa", 4, "", 0, "a*", 2, 0, 1, 0, 2},  // stop before start: only the empty match
      {"ab", 2, "cd", -3, "a", 0, 0, 4, -2, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const TwoCase &c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " /" << c.pattern << "/");
    Compiled buf(c.pattern, Syntax{SE});
    ASSERT_EQ(buf.message(), nullptr);
    Registers regs;
    EXPECT_EQ(re_match_2(buf.get(), c.s1, c.len1, c.s2, c.len2, c.start, &regs.r, c.stop),
              c.result);
    if (c.result >= 0 && regs.r.num_regs > 0) {
      EXPECT_EQ(regs.r.end[0], c.eo);
    }
  }
}

// ---------------------------------------------------------------------------
// Registers and their ownership states.
// ---------------------------------------------------------------------------

TEST(RegistersTest, NoneAllocatesGroupsPlusOne) {
  Compiled buf("(a)(b)", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  EXPECT_EQ(buf.get()->regs_allocated, unsigned(REGS_NONE));
  Registers regs;
  ASSERT_EQ(re_search(buf.get(), "xab", 3, 0, 3, &regs.r), 1);
  EXPECT_EQ(buf.get()->regs_allocated, unsigned(REGS_GROWABLE));
  ASSERT_EQ(regs.r.num_regs, 4u);
  EXPECT_EQ(regs.r.start[0], 1);
  EXPECT_EQ(regs.r.end[0], 3);
  EXPECT_EQ(regs.r.start[3], -1);
  EXPECT_EQ(regs.r.end[3], -1);
}

TEST(RegistersTest, GrowableArraysAreReusedAndGrown) {
  Compiled one("(a)", Syntax{SE});
  Compiled three("(a)(b)(c)", Syntax{SE});
  ASSERT_EQ(one.message(), nullptr);
  ASSERT_EQ(three.message(), nullptr);
  Registers regs;
  regoff_t *starts = static_cast<regoff_t *>(malloc(5 * sizeof(regoff_t)));
  regoff_t *ends = static_cast<regoff_t *>(malloc(5 * sizeof(regoff_t)));
  re_set_registers(one.get(), &regs.r, 5, starts, ends);
  EXPECT_EQ(one.get()->regs_allocated, unsigned(REGS_GROWABLE));
  ASSERT_EQ(re_search(one.get(), "xa", 2, 0, 2, &regs.r), 1);
  // Enough room: the arrays stay, unused entries are -1.
  EXPECT_EQ(regs.r.start, starts);
  EXPECT_EQ(regs.r.num_regs, 5u);
  EXPECT_EQ(regs.r.end[0], 2);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(regs.r.start[i], -1);

  // A pattern with more groups grows them (re_nsub + 2 entries).
  three.get()->regs_allocated = REGS_GROWABLE;
  ASSERT_EQ(re_search(three.get(), "abc", 3, 0, 3, &regs.r), 0);
  EXPECT_EQ(regs.r.num_regs, 5u);  // 3 groups + 1 + 1 = 5: still fits
  Compiled six("(a)(b)(c)(d)(e)(f)", Syntax{SE});
  ASSERT_EQ(six.message(), nullptr);
  six.get()->regs_allocated = REGS_GROWABLE;
  ASSERT_EQ(re_search(six.get(), "abcdef", 6, 0, 6, &regs.r), 0);
  EXPECT_EQ(regs.r.num_regs, 8u);
  EXPECT_EQ(regs.r.end[0], 6);
  EXPECT_EQ(regs.r.start[7], -1);
}

TEST(RegistersTest, CallerFixedWithOneRegisterStoresOnlyTheMatch) {
  Compiled buf("(a)(b)", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  buf.get()->regs_allocated = REGS_CALLER_FIXED;
  // Exactly one entry each, so any write beyond is caught by the sanitizer.
  Registers regs;
  regs.r.num_regs = 1;
  regs.r.start = static_cast<regoff_t *>(malloc(sizeof(regoff_t)));
  regs.r.end = static_cast<regoff_t *>(malloc(sizeof(regoff_t)));
  regoff_t *start = regs.r.start;
  ASSERT_EQ(re_search(buf.get(), "xxab", 4, 0, 4, &regs.r), 2);
  EXPECT_EQ(buf.get()->regs_allocated, unsigned(REGS_CALLER_FIXED));
  EXPECT_EQ(regs.r.start, start);
  EXPECT_EQ(regs.r.num_regs, 1u);
  EXPECT_EQ(regs.r.start[0], 2);
  EXPECT_EQ(regs.r.end[0], 4);
}

TEST(RegistersTest, CallerFixedLargerArraysAreFilledWithMinusOne) {
  Compiled buf("ab", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  buf.get()->regs_allocated = REGS_CALLER_FIXED;
  regoff_t s[4] = {9, 9, 9, 9}, e[4] = {9, 9, 9, 9};
  re_registers r{4, s, e};
  ASSERT_EQ(re_search(buf.get(), "ab", 2, 0, 2, &r), 0);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(e[0], 2);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(s[i], -1);
    EXPECT_EQ(e[i], -1);
  }
}

TEST(RegistersTest, CallerFixedWithoutRegistersIsLeftAlone) {
  Compiled buf("(a)", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  buf.get()->regs_allocated = REGS_CALLER_FIXED;
  re_registers r{0, nullptr, nullptr};
  EXPECT_EQ(re_search(buf.get(), "xa", 2, 0, 2, &r), 1);
  EXPECT_EQ(r.num_regs, 0u);
  EXPECT_EQ(r.start, nullptr);
}

TEST(RegistersTest, NoSubLeavesRegistersUntouched) {
  Compiled buf("(a)b", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  buf.get()->no_sub = 1;
  regoff_t s[2] = {7, 7}, e[2] = {8, 8};
  re_registers r{2, s, e};
  EXPECT_EQ(re_search(buf.get(), "xab", 3, 0, 3, &r), 1);
  EXPECT_EQ(re_match(buf.get(), "xab", 3, 1, &r), 2);
  EXPECT_EQ(buf.get()->regs_allocated, unsigned(REGS_NONE));
  EXPECT_EQ(r.num_regs, 2u);
  EXPECT_EQ(r.start, s);
  EXPECT_EQ(s[0], 7);
  EXPECT_EQ(e[1], 8);
}

TEST(RegistersTest, SetRegistersWithZeroEmptiesTheRecord) {
  Compiled buf("a", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  buf.get()->regs_allocated = REGS_GROWABLE;
  regoff_t s[1], e[1];
  re_registers r{1, s, e};
  re_set_registers(buf.get(), &r, 0, s, e);
  EXPECT_EQ(buf.get()->regs_allocated, unsigned(REGS_NONE));
  EXPECT_EQ(r.num_regs, 0u);
  EXPECT_EQ(r.start, nullptr);
  EXPECT_EQ(r.end, nullptr);
}

TEST(RegistersTest, FailedMatchLeavesRegistersAlone) {
  Compiled buf("q", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  re_registers r{0, nullptr, nullptr};
  EXPECT_EQ(re_search(buf.get(), "abc", 3, 0, 3, &r), -1);
  EXPECT_EQ(buf.get()->regs_allocated, unsigned(REGS_NONE));
  EXPECT_EQ(r.start, nullptr);
}

// ---------------------------------------------------------------------------
// Fastmap upkeep by the pattern-buffer searches.
// ---------------------------------------------------------------------------

TEST(FastmapTest, ForwardSearchBuildsItBackwardDoesNot) {
  Compiled buf("b", Syntax{SE});
  ASSERT_EQ(buf.message(), nullptr);
  EXPECT_EQ(buf.get()->fastmap_accurate, 0u);
  EXPECT_EQ(re_search(buf.get(), "abc", 3, 2, -2, nullptr), 1);
  EXPECT_EQ(buf.get()->fastmap_accurate, 0u);
  EXPECT_EQ(re_search(buf.get(), "abc", 3, 1, 0, nullptr), 1);
  EXPECT_EQ(buf.get()->fastmap_accurate, 0u);
  EXPECT_EQ(re_match(buf.get(), "abc", 3, 1, nullptr), 1);
  EXPECT_EQ(buf.get()->fastmap_accurate, 0u);
  EXPECT_EQ(re_search(buf.get(), "abc", 3, 0, 3, nullptr), 1);
  EXPECT_EQ(buf.get()->fastmap_accurate, 1u);
  EXPECT_NE(buf.get()->fastmap[static_cast<unsigned char>('b')], 0);
  EXPECT_EQ(buf.get()->fastmap[static_cast<unsigned char>('a')], 0);
  // Now accurate, a backward search uses it too.
  EXPECT_EQ(re_search(buf.get(), "abcb", 4, 3, -3, nullptr), 3);
}

TEST(FastmapTest, ConsultedOnlyForNonEmptyRangesAndNonNullPatterns) {
  // A fastmap that admits nothing, marked accurate: every search that
  // consults it fails, every other one is unaffected.
  struct Case {
    const char *pattern;
    int start, range, expected;
  };
  static const Case cases[] = {
      {"b", 1, 0, 1},    // range 0: not consulted
      {"b", 0, 3, -1},   // consulted, skips everything
      {"b", 2, -2, -1},  // backward, consulted because accurate
      {"x*", 1, 2, 1},   // can match the empty string: not consulted
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "/" << c.pattern << "/ " << c.start << " " << c.range);
    Compiled buf(c.pattern, Syntax{SE});
    ASSERT_EQ(buf.message(), nullptr);
    re_compile_fastmap(buf.get());
    memset(buf.get()->fastmap, 0, 256);
    EXPECT_EQ(re_search(buf.get(), "abc", 3, c.start, c.range, nullptr), c.expected);
  }
}

TEST(FastmapTest, AnchoredPatternTriesOnlyTheStart) {
  // Without REG_NEWLINE a caret can only match at the subject's start.
  Compiled re("^a", 0);
  ASSERT_EQ(re.code(), 0);
  EXPECT_EQ(re_search(re.get(), "aaaaa", 5, 3, 2, nullptr), -1);
  EXPECT_EQ(re_search(re.get(), "aaaaa", 5, 3, -3, nullptr), 0);
  EXPECT_EQ(re_search(re.get(), "aaaaa", 5, 0, 5, nullptr), 0);
  EXPECT_EQ(re_search(re.get(), "baaaa", 5, 0, 5, nullptr), -1);
}

TEST(FastmapTest, SearchWithoutFastmapStillWorks) {
  Compiled buf("b", Syntax{SE}, nullptr, /*with_fastmap=*/false);
  ASSERT_EQ(buf.message(), nullptr);
  EXPECT_EQ(re_search(buf.get(), "abc", 3, 0, 3, nullptr), 1);
  EXPECT_EQ(buf.get()->fastmap, nullptr);
}

// ---------------------------------------------------------------------------
// Transition tables (white box).
// ---------------------------------------------------------------------------

using posre_test::dfa_of;

// The state's table, built now if no search has built it yet.  The
// compiled pattern's own table, seen as a cache, receives the states the
// build makes (searches never touch it; this white-box test does).
posre::re_dfastate_t **TableOf(regex_t *re, posre::re_dfastate_t *state) {
  posre::re_dfa_cache_t view = posre::program_cache(posre::dfa_of(re));
  return state->trtable ? state->trtable : posre::build_trtable(re, &view, state);
}

// The entry of `table` for processed byte b: tables are indexed by the
// byte model's class of the byte, the second half after a word character.
posre::re_dfastate_t *Entry(const regex_t *re, posre::re_dfastate_t **table, unsigned char b,
                            bool after_word = false) {
  const posre::re_byte_model &m = posre::dfa_of(re)->bytes;
  return table[m.byte_class[b] + (after_word ? m.nclasses : 0)];
}

TEST(TransitionTableTest, GroupsSplitByAcceptedBytes) {
  Compiled re("a|[a-c]", E);
  ASSERT_EQ(re.code(), 0);
  posre::re_dfastate_t *init = dfa_of(re.get())->init_state;
  posre::re_node_set nodes[256];
  posre::bitset chars[256];
  int n = posre::group_nodes_into_DFAstates(re.get(), init, nodes, chars);
  ASSERT_EQ(n, 2);
  EXPECT_TRUE(posre::bitset_contain(chars[0], 'a'));
  EXPECT_EQ(nodes[0].nelem, 2);
  EXPECT_FALSE(posre::bitset_contain(chars[1], 'a'));
  EXPECT_TRUE(posre::bitset_contain(chars[1], 'b'));
  EXPECT_TRUE(posre::bitset_contain(chars[1], 'c'));
  EXPECT_EQ(nodes[1].nelem, 1);
  for (int w = 0; w < posre::BITSET_WORDS; ++w) EXPECT_EQ(chars[0][w] & chars[1][w], 0u);
  for (int i = 0; i < n; ++i) posre::re_node_set_free(&nodes[i]);
}

TEST(TransitionTableTest, TableEntries) {
  {
    // Nothing accepts a byte: every byte leads nowhere.
    Compiled re("", E);
    ASSERT_EQ(re.code(), 0);
    posre::re_dfastate_t *init = dfa_of(re.get())->init_state;
    posre::re_dfastate_t **table = TableOf(re.get(), init);
    ASSERT_NE(table, nullptr);
    for (int b = 0; b < 256; ++b)
      EXPECT_EQ(Entry(re.get(), table, static_cast<unsigned char>(b)), nullptr);
  }
  {
    // Period under REG_NEWLINE (and the presets' RE_PERIOD_NOT_NUL).
    Compiled re(".", E | N);
    ASSERT_EQ(re.code(), 0);
    posre::re_dfastate_t *init = dfa_of(re.get())->init_state;
    posre::re_dfastate_t **table = TableOf(re.get(), init);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(Entry(re.get(), table, '\n'), nullptr);
    EXPECT_EQ(Entry(re.get(), table, 0), nullptr);
    EXPECT_NE(Entry(re.get(), table, 'a'), nullptr);
    EXPECT_NE(Entry(re.get(), table, 0xff), nullptr);
  }
  {
    // A byte followed by an end-of-word test: in a single-byte locale the
    // byte itself tells the context, so one entry per class suffices.
    Compiled re("x\\>", 0);
    ASSERT_EQ(re.code(), 0);
    posre::re_dfastate_t *init = dfa_of(re.get())->init_state;
    posre::re_dfastate_t **table = TableOf(re.get(), init);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(init->word_trtable, 0u);
    EXPECT_NE(Entry(re.get(), table, 'x'), nullptr);
    EXPECT_EQ(Entry(re.get(), table, 'y'), nullptr);
  }
}

TEST(TransitionTableTest, WordTableOnlyInMultibyteLocales) {
  posre_test::ScopedLocale loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  Compiled re("x\\>", 0);
  ASSERT_EQ(re.code(), 0);
  posre::re_dfastate_t *init = dfa_of(re.get())->init_state;
  posre::re_dfastate_t **table = TableOf(re.get(), init);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(init->word_trtable, 1u);
  EXPECT_NE(Entry(re.get(), table, 'x'), Entry(re.get(), table, 'x', true));
  regmatch_t m[1];
  EXPECT_EQ(regexec(re.get(), "xx x", 1, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 1);
  EXPECT_EQ(regexec(re.get(), "x\xc3\xa9 x", 1, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 4);
}

}  // namespace

// Without REG_NEWLINE a newline in the subject is an ordinary byte: anchors
// inside the pattern never treat it as a line boundary, wherever they stand.
TEST(RegexecTest, InnerAnchorsIgnoreNewlinesWithoutNewlineAnchor) {
  static const ExecCase cases[] = {
      {E, "$.", "\n", 0, -1, -1},
      {E, ".^", "\n", 0, -1, -1},
      {E, "[^b]^", "\n", 0, -1, -1},
      {E, "a$\nb", "a\nb", 0, -1, -1},
      {E, "a\n^b", "a\nb", 0, -1, -1},
      {E, "x$", "x\ny", 0, -1, -1},
      {E, "(a$|a)\n", "a\n", 0, 0, 2},
      // With REG_NEWLINE the same anchors see the line boundary.
      {E | N, "a$\nb", "a\nb", 0, 0, 3},
      {E | N, "a\n^b", "a\nb", 0, 0, 3},
      {E | N, "x$", "x\ny", 0, 0, 1},
  };
  RunExecCases(cases, sizeof cases / sizeof cases[0]);
  // The pattern-buffer interface always treats newlines as anchors.
  re_set_syntax(RE_POSIX_EXTENDED_SYNTAX);
  re_pattern_buffer pb;
  memset(&pb, 0, sizeof pb);
  ASSERT_EQ(re_compile_pattern("a$\nb", 4, &pb), nullptr);
  EXPECT_EQ(re_search(&pb, "a\nb", 3, 0, 3, nullptr), 0);
  regfree(&pb);
  re_set_syntax(0);
}

// States live in caches that outlive a search.  Node sets the register
// walk records without a context must never stand in for a state made in
// a context (in context 0 the latter drops nodes that need a word before
// them, here the end-of-word anchor's copy): an earlier search with
// registers once made the later backward search find a match at 10.
TEST(CacheHistoryTest, EarlierSearchesDoNotChangeAnswers) {
  const std::string subject = "b\n.bBa\xa9x \xc3\xa9 ";
  const int len = static_cast<int>(subject.size());
  Compiled warm("c?.?.\\>", REG_EXTENDED | REG_NEWLINE);
  Compiled fresh("c?.?.\\>", REG_EXTENDED | REG_NEWLINE);
  ASSERT_TRUE(warm.ok());
  ASSERT_TRUE(fresh.ok());
  regmatch_t m[4];
  ASSERT_EQ(regexec(warm.get(), subject.c_str(), 4, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 0);
  EXPECT_EQ(m[0].rm_eo, 1);
  for (int start : {11, 10}) {
    EXPECT_EQ(re_search(warm.get(), subject.data(), len, start, -1, nullptr),
              re_search(fresh.get(), subject.data(), len, start, -1, nullptr))
        << "backward from " << start;
  }
  EXPECT_EQ(re_search(warm.get(), subject.data(), len, 11, -1, nullptr), -1);
}
