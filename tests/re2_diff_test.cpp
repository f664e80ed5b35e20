// Differential test of posre's POSIX interface against RE2.
//
// A fixed-seed generator (fuzz/re2_diff_common.h) produces a few thousand
// extended regular expressions without back-references or GNU operators,
// each compiled by regcomp (REG_EXTENDED, with and without REG_NEWLINE,
// some with REG_ICASE) and by RE2 in POSIX, leftmost-longest, Latin-1 mode,
// and searched in a handful of short subjects.  The whole-match span of
// regexec must equal RE2's; every disagreement is shrunk to a minimal
// reproducer and reported.  A table of hand-written cases first pins down
// the option mapping between the two engines (newlines, anchors, brackets,
// case), so that a mapping slip cannot pass for an engine bug or hide one.
//
// Only whole-match spans are compared: RE2 does not follow the POSIX rules
// for sub-matches.  Built only when RE2 is found (POSRE_HAVE_RE2); the
// run takes a few seconds under AddressSanitizer.  fuzz/re2_diff_fuzz.cpp
// runs the same comparison on fuzzer-chosen expressions.

#include <gtest/gtest.h>

#if defined(POSRE_HAVE_RE2) && POSRE_HAVE_RE2

#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "../fuzz/re2_diff_common.h"
#include "regex.h"
#include "support/compiled.h"

namespace {

using posre_re2::finding;
using posre_re2::mode;
using posre_re2::rx;

// A hand-written case, compiled as written by both engines.
struct MappingCase {
  const char *pattern;  // written for both engines (ERE, no '\n' inside)
  bool newline;
  bool icase;
  const char *subject;
  regoff_t so, eo;  // expected span; -1, -1 for no match
};

regmatch_t RunOurs(const char *pattern, mode m, const std::string &subject) {
  int cflags = REG_EXTENDED | (m.newline ? REG_NEWLINE : 0) |
               (m.icase ? REG_ICASE : 0);
  posre_test::Compiled re(pattern, cflags);
  EXPECT_TRUE(re.ok()) << pattern;
  regmatch_t pm{-1, -1};
  if (!re.ok() || regexec(re.get(), subject.c_str(), 1, &pm, 0) != 0) pm = {-1, -1};
  return pm;
}

regmatch_t RunRe2(std::string pattern, mode m, const std::string &subject) {
  RE2 re(pattern, posre_re2::pair::options(m));
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error();
  re2::StringPiece text(subject), found;
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &found, 1))
    return {-1, -1};
  regoff_t so = static_cast<regoff_t>(found.data() - text.data());
  return {so, static_cast<regoff_t>(so + found.size())};
}

// The option mapping: both engines must give the listed span.  (For the
// non-matching bracket under REG_NEWLINE RE2 gets the newline listed, as
// the generator's renderer does.)
TEST(Re2Differential, OptionMappingAgreesOnNewlinesAnchorsAndCase) {
  const MappingCase cases[] = {
      {"a.b", false, false, "a\nb", 0, 3},
      {"a.b", true, false, "a\nb", -1, -1},
      {"^b", false, false, "a\nb", -1, -1},
      {"^b", true, false, "a\nb", 2, 3},
      {"a$", false, false, "a\nb", -1, -1},
      {"a$", true, false, "a\nb", 0, 1},
      {"[^a]", false, false, "\n", 0, 1},
      {"[^a]", true, false, "\nb", 1, 2},
      {"x*", false, false, "axx", 0, 0},
      {"(a|ab)(c|bcd)", false, false, "abcd", 0, 4},
      {"[[:alpha:]]+", false, false, "1ab\xe9", 1, 3},
      {"[^[:alpha:]]", false, false, "\xe9", 0, 1},
      {"AB+", false, true, "xabbB", 1, 5},
      {"[a-c]+", false, true, "zABC", 1, 4},
      {"[^a]", false, true, "Ab", 1, 2},
      {"^$", true, false, "a\n\nb", 2, 2},
  };
  for (const auto &c : cases) {
    mode m;
    m.newline = c.newline;
    m.icase = c.icase;
    std::string re2_pattern = c.pattern;
    if (c.newline && re2_pattern == "[^a]") re2_pattern = "[^\na]";
    regmatch_t theirs = RunRe2(re2_pattern, m, c.subject);
    EXPECT_EQ(theirs.rm_so, c.so) << "RE2 on " << c.pattern;
    EXPECT_EQ(theirs.rm_eo, c.eo) << "RE2 on " << c.pattern;
    regmatch_t ours = RunOurs(c.pattern, m, c.subject);
    EXPECT_EQ(ours.rm_so, c.so) << "posre on " << c.pattern;
    EXPECT_EQ(ours.rm_eo, c.eo) << "posre on " << c.pattern;
  }
}

// The renderer: escapes, implicit grouping, the newline in RE2's copy.
TEST(Re2Differential, RendererWritesBothCopies) {
  rx lit;
  lit.kind = rx::LIT;
  lit.ch = '*';
  rx cat;
  cat.kind = rx::CAT;
  cat.kids = {lit, lit};
  rx rep;
  rep.kind = rx::REPEAT;
  rep.min = 1;
  rep.max = 2;
  rep.kids = {cat};
  EXPECT_EQ(posre_re2::render(rep, false, false), "(\\*\\*){1,2}");
  rx br;
  br.kind = rx::BRACKET;
  br.negated = true;
  br.items = {"]", "a-c"};
  EXPECT_EQ(posre_re2::render(br, false, true), "[^]a-c]");
  EXPECT_EQ(posre_re2::render(br, true, true), "[^]\na-c]");
  EXPECT_EQ(posre_re2::render(br, true, false), "[^]a-c]");
}

// POSRE_RE2_DIFF_SEED and POSRE_RE2_DIFF_PATTERNS override the seed and
// the number of patterns for longer runs by hand.
unsigned long EnvOr(const char *name, unsigned long fallback) {
  const char *v = getenv(name);
  return v && *v ? strtoul(v, nullptr, 0) : fallback;
}

TEST(Re2Differential, FixedSeedExtendedExpressions) {
  posre_re2::seeded_chooser chooser(
      static_cast<uint32_t>(EnvOr("POSRE_RE2_DIFF_SEED", 20240521u)));
  const int count = static_cast<int>(EnvOr("POSRE_RE2_DIFF_PATTERNS", 3000));
  std::vector<finding> findings;
  int patterns = 0, comparisons = 0;
  for (int i = 0; i < count; ++i) {
    mode m;
    m.newline = (i & 1) != 0;
    m.icase = i % 5 == 0;
    comparisons += posre_re2::compare_one(chooser, m, 8, &findings);
    ++patterns;
    if (findings.size() >= 40) break;  // enough to report
  }
  std::set<std::string> distinct;
  for (const auto &f : findings) distinct.insert(f.describe());
  printf("[re2-diff] %d patterns, %d comparisons, %zu disagreements "
         "(%zu distinct after shrinking)\n",
         patterns, comparisons, findings.size(), distinct.size());
  std::string report;
  for (const auto &d : distinct) report += "  " + d + "\n";
  EXPECT_TRUE(findings.empty()) << "posre and RE2 disagree:\n" << report;
}

}  // namespace

#else  // RE2 not available

TEST(Re2Differential, RequiresRe2) {
  GTEST_SKIP() << "built without RE2 (pkg-config re2 not found)";
}

#endif
