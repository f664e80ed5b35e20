// Sub-match registers: tables of (flags, pattern, subject) with every
// group's span, through regexec and through re_search with growable and
// caller-fixed registers.  Covered: the last iteration of a repeated group,
// an optional group whose empty pass keeps the last non-empty match, groups
// that take no part, nested groups, more registers than groups, fewer
// registers than groups (also when a back-reference refers to a group
// beyond them, which the walk must still check without reading outside the
// caller's array), many groups, the backtracking walk of patterns with
// both alternatives and back-references, nested repetitions of groups that
// may match nothing, and walks that must back out of a destination the
// pruned log admits but an anchor closes.  Values where POSIX leaves a
// choice are this engine's: the register walk takes the first epsilon
// destination the pruned log admits.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "regex.h"
#include "support/case_runner.h"
#include "support/compiled.h"
#include "support/spans.h"

namespace {

using posre_test::Compiled;
using posre_test::Registers;
using posre_test::RunRegexec;
using posre_test::ShowSpans;
using posre_test::Spans;
using Case = posre_test::TableCase;

const int BRE = 0;
const int ERE = REG_EXTENDED;

const Case kDetermined[] = {
    {BRE, "\\(a*\\)b", "aab", {{0, 3}, {0, 2}}},
    {ERE, "(a?)*", "aa", {{0, 2}, {1, 2}}},
    {ERE, "(.?)*", "ab", {{0, 2}, {1, 2}}},
    {ERE, "(a)|(b)", "a", {{0, 1}, {0, 1}, {-1, -1}}},
    {ERE, "(a)|(b)", "b", {{0, 1}, {-1, -1}, {0, 1}}},
    {BRE, "\\(a\\)*", "aaa", {{0, 3}, {2, 3}}},
    {ERE, "((a)b)*", "abab", {{0, 4}, {2, 4}, {2, 3}}},
    {ERE, "(a+|b+)*", "aabb", {{0, 4}, {2, 4}}},
    {ERE, "(a|b)*c", "abac", {{0, 4}, {2, 3}}},
    {ERE, "(a(b)?)+", "aab", {{0, 3}, {1, 3}, {2, 3}}},
    {ERE, "x(a|(b))*y", "xaby", {{0, 4}, {2, 3}, {2, 3}}},
    {ERE, "(a)*(a)", "aaa", {{0, 3}, {1, 2}, {2, 3}}},
    {ERE, "(a)(b)(c)", "abc", {{0, 3}, {0, 1}, {1, 2}, {2, 3}}},
    {ERE, "()", "x", {{0, 0}, {0, 0}}},
    {BRE, "\\(a*\\)$", "bb", {{2, 2}, {2, 2}}},
    {BRE, "\\(b\\)\\1", "abb", {{1, 3}, {1, 2}}},
    // Alternatives and back-references: the walk backtracks.
    {BRE, "\\(a\\|ab\\)\\1", "abab", {{0, 4}, {0, 2}}},
    {BRE, "\\(a\\|ab\\)\\(c\\|bcd\\)\\2", "abcdbcd", {{0, 7}, {0, 1}, {1, 4}}},
    {BRE, "\\(a\\|ab\\)\\(c\\|bcd\\)\\1", "abca", {}},
    {ERE, "(a*)(a*)\\1\\2", "aaaa", {{0, 4}, {0, 2}, {2, 2}}},
    {ERE, "(a|aa)(a|aa)\\1", "aaaa", {{0, 4}, {0, 1}, {1, 3}}},
    {ERE, "(ab|a)(c|bc)\\1x", "abcax", {{0, 5}, {0, 1}, {1, 3}}},
    {ERE, "(ab|a)(c|bc)\\1x", "abcaby abcabx", {{7, 13}, {7, 9}, {9, 10}}},
    {BRE, "\\(\\(a\\)\\|b\\)*\\2", "abab", {{0, 3}, {1, 2}, {0, 1}}},
    // Nested repetitions of groups that may match nothing: the walk passes
    // the inner nodes once more for every enclosing group's empty pass, and
    // each empty pass gives back the group's last non-empty match.
    {ERE, "((a*)*)*", "a", {{0, 1}, {0, 1}, {0, 1}}},
    {ERE, "((a*)*)*", "aa", {{0, 2}, {0, 2}, {0, 2}}},
    {ERE, "(((a*)*)*)*", "a", {{0, 1}, {0, 1}, {0, 1}, {0, 1}}},
    {ERE, "((a*)+)*", "a", {{0, 1}, {0, 1}, {0, 1}}},
    {ERE, "((a*)*)+", "a", {{0, 1}, {0, 1}, {0, 1}}},
    {ERE, "((a*)*)*b", "ab", {{0, 2}, {0, 1}, {0, 1}}},
    {ERE, "((a*)*)*b\\1", "aba", {{0, 3}, {0, 1}, {0, 1}}},
    // The pruned log admits the opening of the inner group, but the
    // word-end anchor after it fails: the walk must take the other way.
    {ERE, "((\\>)?)+", "", {{0, 0}, {0, 0}, {-1, -1}}},
    {ERE, "((\\>)?)+", "a", {{0, 0}, {0, 0}, {-1, -1}}},
};

// The engine's choice where POSIX would pick other groups (or none).
const Case kEngineChoice[] = {
    {ERE, "(a*)*", "b", {{0, 0}, {0, 0}}},
    {ERE, "(a*)*", "aa", {{0, 2}, {0, 2}}},
    {ERE, "(a*)+", "aaa", {{0, 3}, {0, 3}}},
    {ERE, "(a|ab)(c|bcd)(d*)", "abcd", {{0, 4}, {0, 1}, {1, 4}, {4, 4}}},
    {ERE, "((a)|(b))*", "ab", {{0, 2}, {1, 2}, {0, 1}, {1, 2}}},
    {ERE, "((a)|(b))*", "ba", {{0, 2}, {1, 2}, {1, 2}, {0, 1}}},
    {ERE, "(a(b)?)+", "aba", {{0, 3}, {2, 3}, {1, 2}}},
    {ERE, "x(a|(b))*y", "xbay", {{0, 4}, {2, 3}, {1, 2}}},
    // An empty match of nested repetitions: one empty pass of each group.
    {ERE, "((a*)*)*", "", {{0, 0}, {0, 0}, {0, 0}}},
    // The optional group is skipped: the walk takes the first surviving
    // destination, which passes the question mark without entering group 2.
    {ERE, "((\\<)?)+", "a", {{0, 0}, {0, 0}, {-1, -1}}},
};

class RegsTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(RegsTableTest, RegexecAllRegisters) {
  const Case &c = GetParam();
  Spans got = RunRegexec(c);
  EXPECT_EQ(got, c.spans) << c.pattern << " on " << c.subject << ": got " << ShowSpans(got);
}

// Spare registers beyond the groups come back as -1, -1.
TEST_P(RegsTableTest, RegexecSpareRegisters) {
  const Case &c = GetParam();
  if (c.spans.empty()) return;
  Spans got = RunRegexec(c, c.spans.size() + 4);
  Spans want = c.spans;
  for (int i = 0; i < 4; ++i) want.emplace_back(-1, -1);
  EXPECT_EQ(got, want) << c.pattern << " on " << c.subject << ": got " << ShowSpans(got);
}

// Fewer registers than groups: a prefix of the full answer, whatever the
// back-references refer to.
TEST_P(RegsTableTest, RegexecFewerRegisters) {
  const Case &c = GetParam();
  if (c.spans.empty()) return;
  for (size_t n = 1; n < c.spans.size(); ++n) {
    Spans got = RunRegexec(c, n);
    Spans want(c.spans.begin(), c.spans.begin() + n);
    EXPECT_EQ(got, want) << c.pattern << " on " << c.subject << " with " << n
                         << " registers: got " << ShowSpans(got);
  }
}

TEST_P(RegsTableTest, ReSearchGrowableRegisters) {
  const Case &c = GetParam();
  Spans got = posre_test::RunReSearch(c);
  EXPECT_EQ(got, c.spans) << c.pattern << " on " << c.subject << ": got " << ShowSpans(got);
}

// Registers fixed by the caller (REGS_CALLER_FIXED): two slots only, on
// the heap so that a write past them is caught.
TEST_P(RegsTableTest, ReSearchTwoFixedRegisters) {
  const Case &c = GetParam();
  if (c.spans.size() < 2) return;
  Compiled pb(c.pattern, posre_test::SyntaxForCflags(c.cflags));
  ASSERT_TRUE(pb.ok()) << c.pattern;
  Registers regs;
  re_set_registers(pb.get(), &regs.r, 2, static_cast<regoff_t *>(malloc(2 * sizeof(regoff_t))),
                   static_cast<regoff_t *>(malloc(2 * sizeof(regoff_t))));
  pb->regs_allocated = REGS_CALLER_FIXED;
  int len = static_cast<int>(c.subject.size());
  int r = re_search(pb.get(), c.subject.data(), len, 0, len, &regs.r);
  EXPECT_EQ(r, c.spans[0].first) << c.pattern;
  if (r >= 0) {
    ASSERT_EQ(regs.r.num_regs, 2u);
    Spans got = posre_test::SpansOf(regs.r, 2);
    Spans want(c.spans.begin(), c.spans.begin() + 2);
    EXPECT_EQ(got, want) << c.pattern << " on " << c.subject << ": got " << ShowSpans(got);
  }
}

INSTANTIATE_TEST_SUITE_P(Determined, RegsTableTest, ::testing::ValuesIn(kDetermined));
INSTANTIATE_TEST_SUITE_P(EngineChoice, RegsTableTest, ::testing::ValuesIn(kEngineChoice));

// A back-reference to a group beyond the registers asked for is still
// checked: with one or two registers the match and its start are those of
// the full answer.
TEST(RegsFewer, BackReferenceBeyondRegisters) {
  const Case cases[] = {
      {ERE, "(a|b)(c|d)\\2\\1", "xacdbxbddb", {{6, 10}, {6, 7}, {7, 8}}},
      {ERE, "(a|ab)(c|bcd)(x|y)\\3\\2", "abcdyycx abcdyybcd", {{9, 18}, {9, 10}, {10, 13}, {13, 14}}},
      {BRE, "\\(a*\\)\\(b*\\)\\(c\\)\\3\\2\\1", "aabbccbbaa", {{0, 10}, {0, 2}, {2, 4}, {4, 5}}},
  };
  for (const Case &c : cases) {
    for (size_t n = 0; n <= c.spans.size(); ++n) {
      Spans want(c.spans.begin(), c.spans.begin() + n);
      if (n == 0) {
        Compiled re(c.pattern, c.cflags);
        ASSERT_TRUE(re.ok()) << c.pattern;
        EXPECT_EQ(regexec(re.get(), c.subject.c_str(), 0, nullptr, 0), 0) << c.pattern;
        continue;
      }
      Spans got = RunRegexec(c, n);
      EXPECT_EQ(got, want) << c.pattern << " with " << n << " registers: got " << ShowSpans(got);
    }
  }
}

// More groups than the walk keeps inline, with back-references among them.
TEST(RegsMany, TwentyGroups) {
  const Case c = posre_test::TwentyGroupsCase();
  Spans want = c.spans;
  want.insert(want.end(), 4, {-1, -1});  // spare registers stay unset
  Spans got = RunRegexec(c, want.size());
  EXPECT_EQ(got, want) << "got " << ShowSpans(got);
}

// A long subject where the walk takes many choices: the fail stack grows
// on the heap and the registers are those of the last iteration.
TEST(RegsLong, ManyChoicePoints) {
  std::string subject;
  for (int i = 0; i < 5000; ++i) subject += "ab";
  subject += "b";
  Compiled re("\\(a\\|b\\)*\\1", BRE);
  ASSERT_TRUE(re.ok());
  regmatch_t m[2];
  ASSERT_EQ(regexec(re.get(), subject.c_str(), 2, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 0);
  EXPECT_EQ(m[0].rm_eo, 10001);
  EXPECT_EQ(m[1].rm_so, 9999);
  EXPECT_EQ(m[1].rm_eo, 10000);
}

}  // namespace
