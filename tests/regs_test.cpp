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

namespace {

using Spans = std::vector<std::pair<int, int>>;

struct Case {
  int cflags;
  const char *pattern;
  const char *subject;
  Spans spans;  // whole match, then groups 1..re_nsub
};

std::string Show(const Spans &s) {
  std::string r;
  for (auto &p : s) r += "(" + std::to_string(p.first) + "," + std::to_string(p.second) + ")";
  return r;
}

struct Compiled {
  regex_t re;
  int rc;
  Compiled(const char *pattern, int cflags) { rc = regcomp(&re, pattern, cflags); }
  ~Compiled() {
    if (rc == 0) regfree(&re);
  }
};

// regexec with exactly n registers.
Spans Regexec(const Case &c, size_t n, int *rc_out = nullptr) {
  Compiled re(c.pattern, c.cflags);
  EXPECT_EQ(re.rc, 0) << c.pattern;
  if (re.rc != 0) return {};
  std::vector<regmatch_t> m(n + 1, regmatch_t{-7, -7});  // one guard entry
  int rc = regexec(&re.re, c.subject, n, m.data(), 0);
  if (rc_out != nullptr) *rc_out = rc;
  EXPECT_EQ(m[n].rm_so, -7) << "wrote past the registers asked for: " << c.pattern;
  Spans out;
  if (rc == 0)
    for (size_t i = 0; i < n; ++i) out.emplace_back(m[i].rm_so, m[i].rm_eo);
  return out;
}

reg_syntax_t SyntaxOf(int cflags) {
  reg_syntax_t syntax = (cflags & REG_EXTENDED) ? RE_POSIX_EXTENDED_SYNTAX : RE_POSIX_BASIC_SYNTAX;
  if (cflags & REG_ICASE) syntax |= RE_IGNORE_CASE;
  return syntax;
}

struct PatternBuffer {
  regex_t re;
  const char *msg;
  PatternBuffer(const char *pattern, int cflags) {
    memset(&re, 0, sizeof re);
    reg_syntax_t saved = re_syntax_options;
    re_syntax_options = SyntaxOf(cflags);
    msg = re_compile_pattern(pattern, strlen(pattern), &re);
    re_syntax_options = saved;
  }
  ~PatternBuffer() { regfree(&re); }
};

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
  Compiled re(c.pattern, c.cflags);
  ASSERT_EQ(re.rc, 0);
  size_t n = re.re.re_nsub + 1;
  int rc = -1;
  Spans got = Regexec(c, n, &rc);
  if (c.spans.empty()) {
    EXPECT_EQ(rc, REG_NOMATCH) << c.pattern;
  } else {
    EXPECT_EQ(got, c.spans) << c.pattern << " on " << c.subject << ": got " << Show(got);
  }
}

// Spare registers beyond the groups come back as -1, -1.
TEST_P(RegsTableTest, RegexecSpareRegisters) {
  const Case &c = GetParam();
  if (c.spans.empty()) return;
  Spans got = Regexec(c, c.spans.size() + 4);
  Spans want = c.spans;
  for (int i = 0; i < 4; ++i) want.emplace_back(-1, -1);
  EXPECT_EQ(got, want) << c.pattern << " on " << c.subject << ": got " << Show(got);
}

// Fewer registers than groups: a prefix of the full answer, whatever the
// back-references refer to.
TEST_P(RegsTableTest, RegexecFewerRegisters) {
  const Case &c = GetParam();
  if (c.spans.empty()) return;
  for (size_t n = 1; n < c.spans.size(); ++n) {
    Spans got = Regexec(c, n);
    Spans want(c.spans.begin(), c.spans.begin() + n);
    EXPECT_EQ(got, want) << c.pattern << " on " << c.subject << " with " << n
                         << " registers: got " << Show(got);
  }
}

TEST_P(RegsTableTest, ReSearchGrowableRegisters) {
  const Case &c = GetParam();
  PatternBuffer pb(c.pattern, c.cflags);
  ASSERT_EQ(pb.msg, nullptr) << c.pattern;
  re_registers regs;
  memset(&regs, 0, sizeof regs);
  int len = static_cast<int>(strlen(c.subject));
  int r = re_search(&pb.re, c.subject, len, 0, len, &regs);
  if (c.spans.empty()) {
    EXPECT_EQ(r, -1) << c.pattern;
  } else {
    ASSERT_GE(regs.num_regs, c.spans.size());
    Spans got;
    for (size_t i = 0; i < c.spans.size(); ++i) got.emplace_back(regs.start[i], regs.end[i]);
    EXPECT_EQ(r, c.spans[0].first);
    EXPECT_EQ(got, c.spans) << c.pattern << " on " << c.subject << ": got " << Show(got);
  }
  free(regs.start);
  free(regs.end);
}

// Registers fixed by the caller (REGS_CALLER_FIXED): two slots only, on
// the heap so that a write past them is caught.
TEST_P(RegsTableTest, ReSearchTwoFixedRegisters) {
  const Case &c = GetParam();
  if (c.spans.size() < 2) return;
  PatternBuffer pb(c.pattern, c.cflags);
  ASSERT_EQ(pb.msg, nullptr) << c.pattern;
  regoff_t *starts = static_cast<regoff_t *>(malloc(2 * sizeof(regoff_t)));
  regoff_t *ends = static_cast<regoff_t *>(malloc(2 * sizeof(regoff_t)));
  re_registers regs;
  re_set_registers(&pb.re, &regs, 2, starts, ends);
  pb.re.regs_allocated = REGS_CALLER_FIXED;
  int len = static_cast<int>(strlen(c.subject));
  int r = re_search(&pb.re, c.subject, len, 0, len, &regs);
  EXPECT_EQ(r, c.spans[0].first) << c.pattern;
  if (r >= 0) {
    ASSERT_EQ(regs.num_regs, 2u);
    Spans got = {{regs.start[0], regs.end[0]}, {regs.start[1], regs.end[1]}};
    Spans want(c.spans.begin(), c.spans.begin() + 2);
    EXPECT_EQ(got, want) << c.pattern << " on " << c.subject << ": got " << Show(got);
  }
  free(regs.start);
  free(regs.end);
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
      Compiled re(c.pattern, c.cflags);
      ASSERT_EQ(re.rc, 0) << c.pattern;
      std::vector<regmatch_t> m(n + 1, regmatch_t{-7, -7});
      ASSERT_EQ(regexec(&re.re, c.subject, n, n ? m.data() : nullptr, 0), 0) << c.pattern;
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(m[i].rm_so, c.spans[i].first) << c.pattern << " register " << i << " of " << n;
        EXPECT_EQ(m[i].rm_eo, c.spans[i].second) << c.pattern << " register " << i << " of " << n;
      }
      EXPECT_EQ(m[n].rm_so, -7) << c.pattern;
    }
  }
}

// More groups than the walk keeps inline, with back-references among them.
TEST(RegsMany, TwentyGroups) {
  std::string pattern, subject;
  for (int i = 0; i < 20; ++i) {
    pattern += "(";
    pattern += static_cast<char>('a' + i);
    pattern += "|x)";
    subject += static_cast<char>('a' + i);
  }
  pattern += "\\9\\1";
  subject += "ia";
  Compiled re(pattern.c_str(), ERE);
  ASSERT_EQ(re.rc, 0);
  ASSERT_EQ(re.re.re_nsub, 20u);
  std::vector<regmatch_t> m(25);
  ASSERT_EQ(regexec(&re.re, subject.c_str(), m.size(), m.data(), 0), 0);
  EXPECT_EQ(m[0].rm_so, 0);
  EXPECT_EQ(m[0].rm_eo, 22);
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(m[i].rm_so, i - 1) << i;
    EXPECT_EQ(m[i].rm_eo, i) << i;
  }
  for (int i = 21; i < 25; ++i) EXPECT_EQ(m[i].rm_so, -1) << i;
}

// A long subject where the walk takes many choices: the fail stack grows
// on the heap and the registers are those of the last iteration.
TEST(RegsLong, ManyChoicePoints) {
  std::string subject;
  for (int i = 0; i < 5000; ++i) subject += "ab";
  subject += "b";
  Compiled re("\\(a\\|b\\)*\\1", BRE);
  ASSERT_EQ(re.rc, 0);
  regmatch_t m[2];
  ASSERT_EQ(regexec(&re.re, subject.c_str(), 2, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 0);
  EXPECT_EQ(m[0].rm_eo, 10001);
  EXPECT_EQ(m[1].rm_so, 9999);
  EXPECT_EQ(m[1].rm_eo, 10000);
}

}  // namespace
