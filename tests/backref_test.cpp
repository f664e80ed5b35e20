// Back-references: tables of (flags, pattern, subject) with the whole
// match and every group's span, each run through regcomp/regexec and
// through re_compile_pattern/re_search with registers.  Covered: groups in
// stars and intervals, optional groups, alternation inside groups, nested
// groups, empty matches and back-references to groups that matched empty,
// both syntaxes, case folding, multi-byte subjects (C.UTF-8), REG_NOSUB,
// the cache and candidate records white-box, the place of a node relative
// to a limiting group match, and expensive patterns under a time guard
// (their outcome must be the right answer or REG_ESPACE, never a wrong
// match).  Group values where POSIX leaves a choice follow this engine's
// rule: the DFA fixes the whole match, the registers follow the first path
// the pruned state log admits, a repeated group keeps its last iteration.

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "regex.h"
#include "regex_internal.h"

namespace {

using Spans = std::vector<std::pair<int, int>>;

struct Case {
  int cflags;
  const char *pattern;
  const char *subject;
  Spans spans;  // whole match then groups 1..re_nsub; empty: no match
};

std::string Describe(const Case &c) {
  return std::string("flags ") + std::to_string(c.cflags) + " pattern \"" + c.pattern +
         "\" subject \"" + c.subject + "\"";
}

std::string Show(const Spans &s) {
  if (s.empty()) return "no match";
  std::string r;
  for (auto &p : s) r += "(" + std::to_string(p.first) + "," + std::to_string(p.second) + ")";
  return r;
}

// Owns a compiled pattern.
struct Compiled {
  regex_t re;
  int rc;
  Compiled(const char *pattern, int cflags) { rc = regcomp(&re, pattern, cflags); }
  ~Compiled() {
    if (rc == 0) regfree(&re);
  }
};

// re_search_internal over the whole subject: tells REG_ESPACE apart.
reg_errcode_t SearchAll(Compiled &c, const std::string &subject, std::vector<regmatch_t> *m,
                        double *secs) {
  m->assign(c.re.re_nsub + 1, regmatch_t{-1, -1});
  int len = static_cast<int>(subject.size());
  auto t0 = std::chrono::steady_clock::now();
  reg_errcode_t err =
      posre::re_search_internal(&c.re, subject.data(), len, 0, len, len, m->size(), m->data(), 0);
  *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return err;
}

const char *Outcome(reg_errcode_t err) {
  return err == REG_NOERROR ? "match" : err == REG_NOMATCH ? "no match" : "REG_ESPACE";
}

// regexec with two spare entries beyond the groups: they must stay -1.
Spans RunRegexec(const Case &c) {
  regex_t re;
  int rc = regcomp(&re, c.pattern, c.cflags);
  EXPECT_EQ(rc, 0) << Describe(c);
  if (rc != 0) return {{-9, -9}};
  size_t n = re.re_nsub + 3;
  std::vector<regmatch_t> m(n, regmatch_t{-7, -7});
  rc = regexec(&re, c.subject, n, m.data(), 0);
  Spans out;
  if (rc == 0) {
    for (size_t i = 0; i < re.re_nsub + 1; ++i) out.emplace_back(m[i].rm_so, m[i].rm_eo);
    for (size_t i = re.re_nsub + 1; i < n; ++i) {
      EXPECT_EQ(m[i].rm_so, -1) << Describe(c);
      EXPECT_EQ(m[i].rm_eo, -1) << Describe(c);
    }
  } else {
    EXPECT_EQ(rc, REG_NOMATCH) << Describe(c);
  }
  regfree(&re);
  return out;
}

reg_syntax_t SyntaxOf(int cflags) {
  reg_syntax_t syntax = (cflags & REG_EXTENDED) ? RE_POSIX_EXTENDED_SYNTAX : RE_POSIX_BASIC_SYNTAX;
  if (cflags & REG_ICASE) syntax |= RE_IGNORE_CASE;
  return syntax;
}

// re_search over the whole subject with growable registers.
Spans RunReSearch(const Case &c) {
  reg_syntax_t saved = re_syntax_options;
  re_syntax_options = SyntaxOf(c.cflags);
  regex_t re;
  memset(&re, 0, sizeof re);
  const char *msg = re_compile_pattern(c.pattern, strlen(c.pattern), &re);
  re_syntax_options = saved;
  EXPECT_EQ(msg, nullptr) << Describe(c);
  if (msg != nullptr) return {{-9, -9}};
  re_registers regs;
  memset(&regs, 0, sizeof regs);
  int len = static_cast<int>(strlen(c.subject));
  int r = re_search(&re, c.subject, len, 0, len, &regs);
  Spans out;
  if (r >= 0) {
    EXPECT_GE(regs.num_regs, re.re_nsub + 1) << Describe(c);
    for (size_t i = 0; i < re.re_nsub + 1 && i < regs.num_regs; ++i)
      out.emplace_back(regs.start[i], regs.end[i]);
    EXPECT_EQ(r, regs.start[0]) << Describe(c);
  } else {
    EXPECT_EQ(r, -1) << Describe(c);
  }
  free(regs.start);
  free(regs.end);
  regfree(&re);
  return out;
}

const int BRE = 0;
const int ERE = REG_EXTENDED;
const int ICASE = REG_ICASE;

// Cases whose group values are the only ones a POSIX matcher can give
// (each was also checked against an independent backtracking engine).
const Case kDeterminedCases[] = {
    {BRE, "\\(a\\)\\1", "aa", {{0, 2}, {0, 1}}},
    {BRE, "\\(a\\)\\1", "ab", {}},
    {BRE, "\\(a*\\)\\1", "aaaa", {{0, 4}, {0, 2}}},
    {BRE, "\\(a*\\)\\1", "aaaaa", {{0, 4}, {0, 2}}},
    {BRE, "\\(a*\\)\\1b", "aaab", {{1, 4}, {1, 2}}},
    // Groups inside stars and intervals: the last iteration counts.
    {BRE, "\\(a\\)*\\1", "aaa", {{0, 3}, {1, 2}}},
    {BRE, "\\(ab*\\)*\\1", "abbabb", {{0, 6}, {0, 3}}},
    {BRE, "\\(x\\)\\{2\\}\\1", "xxx", {{0, 3}, {1, 2}}},
    {BRE, "a\\(b\\)*c\\1", "abbcb", {{0, 5}, {2, 3}}},
    {BRE, "a\\(b\\)*c\\1", "acb", {}},
    // A walk toward a later back-reference must not step over an earlier
    // one as if it were empty: no parse covers "bbb".
    {BRE, "\\(b\\(b*\\)*\\)\\1\\2*", "bbbaaa", {{0, 2}, {0, 1}, {1, 1}}},
    {ERE, "(a){2}\\1", "aaa", {{0, 3}, {1, 2}}},
    {ERE, "(a{2})\\1", "aaaaa", {{0, 4}, {0, 2}}},
    {ERE, "(a)\\1{2}", "aaa", {{0, 3}, {0, 1}}},
    {ERE, "(a)\\1{2}", "aa", {}},
    {BRE, "\\(a\\)\\1\\{3\\}", "aaaa", {{0, 4}, {0, 1}}},
    {ERE, "(a+)\\1*b", "aaaab", {{0, 5}, {0, 4}}},
    // Optional groups: a reference to a group that took no part fails.
    {BRE, "\\(a\\)\\{0,1\\}b\\1", "b", {}},
    {BRE, "\\(a\\)\\{0,1\\}b\\1", "aba", {{0, 3}, {0, 1}}},
    {ERE, "(a)?b\\1", "b", {}},
    {ERE, "(a)?b\\1", "aba", {{0, 3}, {0, 1}}},
    {ERE, "(a)(b)?\\2", "a", {}},
    {ERE, "(a)(b)?\\2", "ab", {}},
    {ERE, "(a)(b)?\\1", "aa", {{0, 2}, {0, 1}, {-1, -1}}},
    {ERE, "(a)|\\1b", "b", {}},
    // Alternation inside groups.
    {BRE, "\\(a\\|ab\\)\\1", "abab", {{0, 4}, {0, 2}}},
    {ERE, "(a|ab)\\1", "abab", {{0, 4}, {0, 2}}},
    {ERE, "(a|b)*\\1", "abb", {{0, 3}, {1, 2}}},
    {ERE, "(a|b)\\1", "ba", {}},
    {ERE, "(a|b)(c|d)\\2\\1", "acca", {{0, 4}, {0, 1}, {1, 2}}},
    {ERE, "(a|b)(c|d)\\2\\1", "bddb", {{0, 4}, {0, 1}, {1, 2}}},
    {ERE, "(a|b)(c|d)\\2\\1", "acda", {}},
    {ERE, "(ab|a)(bc|c)\\1", "abca", {{0, 4}, {0, 1}, {1, 3}}},
    {ERE, "(ab|a)(bc|c)\\1", "abcab", {{0, 5}, {0, 2}, {2, 3}}},
    {ERE, "(a|(b))\\2", "bb", {{0, 2}, {0, 1}, {0, 1}}},
    {ERE, "(a|(b))\\2", "a", {}},
    {ERE, "(a|(b))c\\2", "ac", {}},
    {ERE, "((a)|b)*\\2", "aba", {{0, 3}, {1, 2}, {0, 1}}},
    {ERE, "((a)|b)*\\2", "abb", {}},
    // Nested groups.
    {BRE, "\\(a\\(b\\)\\)\\2\\1", "abbab", {{0, 5}, {0, 2}, {1, 2}}},
    {BRE, "\\(\\(a\\)\\2\\)\\1", "aaaa", {{0, 4}, {0, 2}, {0, 1}}},
    {BRE, "\\(a\\)\\(b\\)\\2\\1", "abba", {{0, 4}, {0, 1}, {1, 2}}},
    // Empty matches and references to groups that matched empty.
    {BRE, "\\(\\)\\1", "x", {{0, 0}, {0, 0}}},
    {BRE, "\\(a*\\)\\1", "b", {{0, 0}, {0, 0}}},
    {BRE, "\\(a*\\)b\\1", "b", {{0, 1}, {0, 0}}},
    {BRE, "\\(a*\\)x\\1y", "xy", {{0, 2}, {0, 0}}},
    {BRE, "\\(a*\\)x\\1y", "axy", {{1, 3}, {1, 1}}},
    // Both syntaxes, any character, anchors.
    {ERE, "(.)\\1", "xyzzy", {{2, 4}, {2, 3}}},
    {BRE, "\\(.\\)\\1", "xyzzy", {{2, 4}, {2, 3}}},
    {BRE, "\\([a-c]*\\)\\1x", "abcabcx", {{0, 7}, {0, 3}}},
    {BRE, "^\\(.*\\)\\1$", "abcabc", {{0, 6}, {0, 3}}},
    {BRE, "^\\(.*\\)\\1$", "abcab", {}},
    {BRE, "\\(.*\\)\\1", "abcabcd", {{0, 6}, {0, 3}}},
    {ERE, "(.+)\\1", "xabcabcy", {{1, 7}, {1, 4}}},
    {ERE, "([0-9]+) \\1", "12 123 123", {{0, 5}, {0, 2}}},
    {ERE, "(a*)b\\1c", "aabaac", {{0, 6}, {0, 2}}},
    {ERE, "(a*)b\\1c", "aabac", {{1, 5}, {1, 2}}},
    {BRE, "\\(^a\\)\\1", "aa", {{0, 2}, {0, 1}}},
    {ERE, "(^a)\\1", "aaa", {{0, 2}, {0, 1}}},
    {ERE, "(a$)\\1", "a", {}},
    {ERE, "(\\<a)\\1", "aa", {{0, 2}, {0, 1}}},
    {ERE, "(a)\\1\\1\\1\\1", "aaaaa", {{0, 5}, {0, 1}}},
    {ERE,
     "(a)(b)(c)(d)(e)(f)(g)(h)(i)\\9\\8\\1",
     "abcdefghiiha",
     {{0, 12}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}},
    // Case folding: the reference matches the group's text in any case.
    {BRE | ICASE, "\\(a\\)\\1", "aA", {{0, 2}, {0, 1}}},
    {BRE | ICASE, "\\(ab\\)\\1", "abAB", {{0, 4}, {0, 2}}},
    {ERE | ICASE, "(x)\\1", "Xx", {{0, 2}, {0, 1}}},
    {ERE | ICASE, "(ab|cd)\\1", "xCDcdy", {{1, 5}, {1, 3}}},
    {ERE, "(ab|cd)\\1", "xCDcdy", {}},
    // Copies of a group made by an interval: the copy that makes the
    // referenced match need not be the first one open at its position.
    {BRE, "\\(\\(.\\)\\{1,2\\}.*\\)*\\1\\2", "baaa", {{0, 4}, {1, 2}, {1, 2}}},
    {BRE, "\\(\\(.\\)\\{1,3\\}.*\\)*\\1\\2", "bbaaaa", {{0, 6}, {3, 4}, {3, 4}}},
    {BRE, "\\(\\(.\\)\\{1,3\\}.*\\)*\\1\\2", "abaa", {}},
    // A reference on another branch than its group cannot match empty at
    // the start (the initial state assumes it could).
    {BRE,
     "\\(\\(a*\\|a\\)\\(b\\|.\\(aa\\2\\|\\2b*a\\)\\)a\\|\\2.*\\2\\)",
     "bbba",
     {{2, 4}, {2, 4}, {2, 2}, {2, 3}, {-1, -1}}},
};

// Cases where POSIX leaves the groups a choice; the values are this
// engine's (the whole match is fixed either way).
// A back-reference repeats what its group really matched last, an empty
// last pass included; the group reported is the last non-empty pass
// (the rule that makes (a?)* report the last "a").
const Case kEngineChoiceCases[] = {
    {BRE, "\\(a*\\)*\\1", "aaaa", {{0, 4}, {0, 4}}},
    {BRE, "\\(a*\\)*\\1", "b", {{0, 0}, {0, 0}}},
    {ERE, "(a*)+\\1", "aaaa", {{0, 4}, {0, 4}}},
    {BRE, "\\(b*\\)*\\1\\1", "bb", {{0, 2}, {0, 2}}},
    {BRE, "\\(b*\\)*\\1\\1", "bbbb", {{0, 4}, {0, 4}}},
    {BRE, "\\(a*\\)\\{1,2\\}b\\1", "aab", {{0, 3}, {0, 2}}},
    {ERE, "(a?)*x\\1", "aax", {{0, 3}, {1, 2}}},
    {BRE, "a\\(a*b*a*\\|ab\\)\\(\\(\\1*\\)*\\3*a\\|b\\)*", "bababba",
     {{1, 7}, {2, 4}, {6, 7}, {6, 6}}},
    {ERE, "(a|aa)*\\1", "aaaa", {{0, 4}, {2, 3}}},
    {ERE, "(a|aa)+\\1\\1", "aaaaaa", {{0, 6}, {3, 4}}},
    {ERE, "(()|a)+\\2", "aa", {{0, 2}, {1, 2}, {0, 0}}},
};

class BackrefTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(BackrefTableTest, Regexec) {
  const Case &c = GetParam();
  Spans got = RunRegexec(c);
  EXPECT_EQ(got, c.spans) << Describe(c) << ": got " << Show(got) << ", want " << Show(c.spans);
}

TEST_P(BackrefTableTest, ReSearchRegisters) {
  const Case &c = GetParam();
  Spans got = RunReSearch(c);
  EXPECT_EQ(got, c.spans) << Describe(c) << ": got " << Show(got) << ", want " << Show(c.spans);
}

INSTANTIATE_TEST_SUITE_P(Determined, BackrefTableTest, ::testing::ValuesIn(kDeterminedCases));
INSTANTIATE_TEST_SUITE_P(EngineChoice, BackrefTableTest, ::testing::ValuesIn(kEngineChoiceCases));

// Multi-byte subjects: positions are byte offsets; a group of characters
// is repeated character by character.
class Utf8Backref : public ::testing::Test {
 protected:
  void SetUp() override {
    ok_ = setlocale(LC_ALL, "C.UTF-8") != nullptr;
    if (!ok_) GTEST_SKIP() << "C.UTF-8 locale not available";
  }
  void TearDown() override { setlocale(LC_ALL, "C"); }
  bool ok_ = false;
};

TEST_F(Utf8Backref, Table) {
  // \xc3\xa9 e-acute, \xc3\x89 E-acute, \xc3\x84 A-diaeresis, \xe2\x82\xac euro,
  // \xc4\xb1 dotless i (its upper case I is one byte shorter).
  const Case cases[] = {
      {BRE, "\\(.\\)\\1", "\xc3\xa9\xc3\xa9", {{0, 4}, {0, 2}}},
      {BRE, "\\(.\\)\\1", "x\xc3\xa9\xc3\xa9y", {{1, 5}, {1, 3}}},
      {BRE, "\\(\xc3\xa9*\\)x\\1", "\xc3\xa9\xc3\xa9x\xc3\xa9", {{2, 7}, {2, 4}}},
      {BRE, "\\([[:alpha:]]\\)\\1", "x\xc3\x84\xc3\x84", {{1, 5}, {1, 3}}},
      {ERE, "(.+)\\1", "\xe2\x82\xac\xc3\xa9\xe2\x82\xac\xc3\xa9", {{0, 10}, {0, 5}}},
      {ERE, "(.)\\1", "\xc3\xa9\xc3\xa8", {}},
      {ERE, "([^a])\\1", "a\xc3\xa9\xc3\xa9"
                          "a",
       {{1, 5}, {1, 3}}},
      {ERE, "(\xc3\xa9|e)\\1", "e\xc3\xa9\xc3\xa9", {{1, 5}, {1, 3}}},
      {ERE, "(..)\\1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", {{0, 8}, {0, 4}}},
      {ERE, "(.)(.)\\2\\1", "\xc3\xa9\xe2\x82\xac\xe2\x82\xac\xc3\xa9", {{0, 10}, {0, 2}, {2, 5}}},
      {BRE | ICASE, "\\(\xc3\xa9\\)\\1", "\xc3\xa9\xc3\x89", {{0, 4}, {0, 2}}},
      {BRE | ICASE, "\\(.\\)\\1", "\xc3\xa9\xc3\x89", {{0, 4}, {0, 2}}},
      {BRE | ICASE, "\\(.\\)\\1", "\xc4\xb1I", {{0, 3}, {0, 2}}},
      {BRE | ICASE, "x\\(.*\\)\\1", "x\xc4\xb1i\xc4\xb1i", {{0, 7}, {1, 4}}},
  };
  for (const Case &c : cases) {
    Spans got = RunRegexec(c);
    EXPECT_EQ(got, c.spans) << Describe(c) << ": got " << Show(got) << ", want " << Show(c.spans);
    got = RunReSearch(c);
    EXPECT_EQ(got, c.spans) << Describe(c) << ": got " << Show(got) << ", want " << Show(c.spans);
  }
}

// REG_NOSUB: only whether there is a match; pmatch is not written.
TEST(BackrefNosub, MatchOrNot) {
  struct {
    int cflags;
    const char *pattern;
    const char *subject;
    bool match;
  } const cases[] = {
      {BRE, "\\(a*\\)\\1b", "aaab", true},  {BRE, "\\(a*\\)\\1b", "ac", false},
      {ERE, "(a|ab)\\1", "abab", true},     {ERE, "(a|b)\\1", "ba", false},
      {ERE, "(a*)*\\1x", "aaax", true},     {BRE | ICASE, "\\(q\\)\\1", "qQ", true},
      {ERE, "(a)?b\\1", "b", false},
  };
  for (const auto &c : cases) {
    Compiled re(c.pattern, c.cflags | REG_NOSUB);
    ASSERT_EQ(re.rc, 0) << c.pattern;
    regmatch_t m[2] = {{-5, -5}, {-5, -5}};
    EXPECT_EQ(regexec(&re.re, c.subject, 2, m, 0), c.match ? 0 : REG_NOMATCH) << c.pattern;
    EXPECT_EQ(m[1].rm_so, -5) << c.pattern;
    EXPECT_EQ(regexec(&re.re, c.subject, 0, nullptr, 0), c.match ? 0 : REG_NOMATCH) << c.pattern;
  }
}

// ---------------------------------------------------------------------------
// Cache and candidate records.
// ---------------------------------------------------------------------------

class BkrefRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&mctx_, 0, sizeof mctx_);
    mctx_.bkref_ents = posre::re_malloc<posre::re_backref_cache_entry>(2);
    mctx_.abkref_ents = 2;
    mctx_.sub_tops = posre::re_malloc<posre::re_sub_match_top_t *>(2);
    mctx_.asub_tops = 2;
    ASSERT_NE(mctx_.bkref_ents, nullptr);
    ASSERT_NE(mctx_.sub_tops, nullptr);
  }
  void TearDown() override {
    posre::match_ctx_free_subtops(&mctx_);
    posre::re_free(mctx_.sub_tops);
    posre::re_free(mctx_.bkref_ents);
  }
  posre::re_match_context_t mctx_;
};

TEST_F(BkrefRecords, SearchFindsFirstEntryAtOrAfter) {
  EXPECT_EQ(posre::search_cur_bkref_entry(&mctx_, 3), 0);  // empty cache
  ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 7, 3, 0, 1), REG_NOERROR);
  ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 7, 3, 0, 2), REG_NOERROR);
  ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 7, 5, 1, 1), REG_NOERROR);
  EXPECT_EQ(posre::search_cur_bkref_entry(&mctx_, 0), 0);
  EXPECT_EQ(posre::search_cur_bkref_entry(&mctx_, 3), 0);
  EXPECT_EQ(posre::search_cur_bkref_entry(&mctx_, 4), 2);
  EXPECT_EQ(posre::search_cur_bkref_entry(&mctx_, 5), 2);
  EXPECT_EQ(posre::search_cur_bkref_entry(&mctx_, 6), 3);
}

TEST_F(BkrefRecords, CacheDoublesAndTracksLongestText) {
  mctx_.max_mb_elem_len = 1;
  ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 4, 1, 0, 1), REG_NOERROR);
  ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 4, 2, 0, 1), REG_NOERROR);
  EXPECT_EQ(mctx_.abkref_ents, 2);
  ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 4, 9, 2, 7), REG_NOERROR);
  EXPECT_EQ(mctx_.abkref_ents, 4);
  EXPECT_EQ(mctx_.nbkref_ents, 3);
  EXPECT_EQ(mctx_.max_mb_elem_len, 5);
  const posre::re_backref_cache_entry &e = mctx_.bkref_ents[2];
  EXPECT_EQ(e.node, 4);
  EXPECT_EQ(e.str_idx, 9);
  EXPECT_EQ(e.subexp_from, 2);
  EXPECT_EQ(e.subexp_to, 7);
  EXPECT_EQ(e.flag, 0);
  mctx_.bkref_ents[0].flag = 1;
  mctx_.bkref_ents[2].flag = 1;
  posre::match_ctx_clear_flag(&mctx_);
  for (int i = 0; i < mctx_.nbkref_ents; ++i) EXPECT_EQ(mctx_.bkref_ents[i].flag, 0);
}

TEST_F(BkrefRecords, EndArraysGrowTwicePlusOne) {
  ASSERT_EQ(posre::match_ctx_add_subtop(&mctx_, 3, 0), REG_NOERROR);
  ASSERT_EQ(posre::match_ctx_add_subtop(&mctx_, 3, 1), REG_NOERROR);
  ASSERT_EQ(posre::match_ctx_add_subtop(&mctx_, 3, 2), REG_NOERROR);
  EXPECT_EQ(mctx_.nsub_tops, 3);
  EXPECT_EQ(mctx_.asub_tops, 4);
  posre::re_sub_match_top_t *top = mctx_.sub_tops[0];
  EXPECT_EQ(top->node, 3);
  EXPECT_EQ(top->str_idx, 0);
  EXPECT_EQ(top->path, nullptr);
  std::vector<int> capacities;
  for (int i = 0; i < 9; ++i) {
    posre::re_sub_match_last_t *last = posre::match_ctx_add_sublast(top, 5, i);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->node, 5);
    EXPECT_EQ(last->str_idx, i);
    EXPECT_EQ(last->path.array, nullptr);
    capacities.push_back(top->alasts);
  }
  EXPECT_EQ(capacities, (std::vector<int>{1, 3, 3, 7, 7, 7, 7, 15, 15}));
}

// The place of a node relative to a limiting group match: before, inside,
// after, decided by the node's epsilon closure at the match's boundaries.
TEST(BkrefLimits, PlaceRelativeToGroupMatch) {
  Compiled re("x\\(a*\\)b\\1", 0);
  ASSERT_EQ(re.rc, 0);
  const posre::re_dfa_t *dfa = reinterpret_cast<const posre::re_dfa_t *>(re.re.buffer);
  int open = -1, close = -1, bkref = -1, b = -1;
  for (int i = 0; i < dfa->nodes_len; ++i) {
    const posre::re_token_t &t = dfa->nodes[i];
    if (t.type == posre::OP_OPEN_SUBEXP && open < 0) open = i;
    if (t.type == posre::OP_CLOSE_SUBEXP && close < 0) close = i;
    if (t.type == posre::OP_BACK_REF && bkref < 0) bkref = i;
    if (t.type == posre::CHARACTER && t.opr.c == 'b' && b < 0) b = i;
  }
  ASSERT_GE(open, 0);
  ASSERT_GE(close, 0);
  ASSERT_GE(bkref, 0);
  ASSERT_GE(b, 0);
  posre::re_match_context_t mctx;
  memset(&mctx, 0, sizeof mctx);
  posre::re_backref_cache_entry ent = {bkref, 8, 2, 5, 0};
  mctx.bkref_ents = &ent;
  mctx.nbkref_ents = 1;
  mctx.abkref_ents = 1;
  auto pos = [&](int node, int idx) {
    return posre::check_dst_limits_calc_pos(dfa, &mctx, 0, &dfa->eclosures[node], 0, node, idx);
  };
  EXPECT_EQ(pos(b, 1), -1);
  EXPECT_EQ(pos(b, 3), 0);
  EXPECT_EQ(pos(b, 6), 1);
  EXPECT_EQ(pos(open, 2), -1);  // its closure opens the group here
  EXPECT_EQ(pos(b, 2), 0);      // neither open nor back-reference
  EXPECT_EQ(pos(close, 5), 0);  // its closure closes the group here
  EXPECT_EQ(pos(b, 5), 1);
}

// ---------------------------------------------------------------------------
// Expensive patterns: the right answer or REG_ESPACE, within a time guard.
// ---------------------------------------------------------------------------

struct Expensive {
  int cflags;
  const char *pattern;
  const char *unit;
  int count;
  const char *suffix;
  Spans spans;       // the right answer (empty: no match)
  bool whole_only;   // groups are the engine's choice: check the whole match
};

TEST(BackrefExpensive, RightAnswerOrOutOfSpaceInTime) {
  const Expensive cases[] = {
      {BRE, "\\(a*\\)*\\1", "a", 150, "", {{0, 150}, {148, 149}}, true},
      {BRE, "\\(a*\\)*\\1", "a", 2000, "", {{0, 2000}, {1998, 1999}}, true},
      {BRE, "\\(a*\\)\\1*b", "a", 3000, "", {}, false},
      {BRE, "\\(a\\)\\1*", "a", 8000, "", {{0, 8000}, {0, 1}}, false},
      {BRE, "\\(a\\)\\1*", "a", 50000, "", {{0, 50000}, {0, 1}}, false},
      {BRE, "\\(a\\|b\\)*\\1", "ab", 20000, "b", {{0, 40001}, {39999, 40000}}, false},
      {ERE, "((a*)*)*\\2\\1", "a", 100, "", {{0, 100}, {0, 0}, {0, 0}}, true},
      {ERE, "(a|aa)*\\1\\1", "a", 200, "", {{0, 200}, {197, 198}}, true},
      {ERE, "(a*)(b*)\\2\\1", "ab", 2000, "", {{0, 0}, {0, 0}, {0, 0}}, false},
      {BRE, "\\(ab\\)\\1x", "ab", 100000, "x", {{199996, 200001}, {199996, 199998}}, false},
      {ERE, "(.*)\\1\\1\\1\\1\\1\\1\\1\\1", "ab", 500, "", {{0, 990}, {0, 110}}, false},
  };
  for (const Expensive &c : cases) {
    std::string subject;
    for (int i = 0; i < c.count; ++i) subject += c.unit;
    subject += c.suffix;
    Compiled re(c.pattern, c.cflags);
    ASSERT_EQ(re.rc, 0) << c.pattern;
    std::vector<regmatch_t> m;
    double secs;
    reg_errcode_t err = SearchAll(re, subject, &m, &secs);
    std::printf("[ timing   ] %-28s x%-6d %-10s in %.3f s\n", c.pattern, c.count, Outcome(err), secs);
    // A guard against runaway work (the outcome itself is fixed by the work
    // budget), generous enough for sanitizer builds on a loaded machine.
    EXPECT_LT(secs, 60.0) << c.pattern;
    if (err == REG_NOERROR) {
      Spans got;
      for (auto &x : m) got.emplace_back(x.rm_so, x.rm_eo);
      if (c.whole_only) {
        ASSERT_FALSE(c.spans.empty());
        EXPECT_EQ(got[0], c.spans[0]) << c.pattern << " x" << c.count << ": got " << Show(got);
      } else {
        EXPECT_EQ(got, c.spans) << c.pattern << " x" << c.count << ": got " << Show(got);
      }
    } else if (err == REG_NOMATCH) {
      EXPECT_TRUE(c.spans.empty()) << c.pattern << " x" << c.count;
    } else {
      EXPECT_EQ(err, REG_ESPACE) << c.pattern << " x" << c.count;
    }
  }
}

// Short subjects where back-references match empty text at many places:
// these must be resolved, not refused.  The first restarted its cache scan
// forever when the walk's bounded closure dropped an empty back-reference's
// follower; the second started the same nested sifts under every
// combination of later limits; the third has so many empty paths that the
// register walk runs out of steps, which must cost the groups (reported
// unset), never the match.
TEST(BackrefExpensive, ShortSubjectsAreResolved) {
  const struct {
    const char *pattern;
    const char *subject;
    std::pair<int, int> whole;
  } cases[] = {
      {"(a*a?)*(.*(\\1{1,2}(.*.*)\\4).)*", "baa", {0, 3}},
      {"((a*)|b\\2)*\\1*", "abbbbbbbbbb", {0, 11}},
      {"(||$(){0,4}*++)*++$\\1", "", {0, 0}},
  };
  for (const auto &c : cases) {
    Compiled re(c.pattern, ERE);
    ASSERT_EQ(re.rc, 0) << c.pattern;
    std::vector<regmatch_t> m;
    double secs;
    reg_errcode_t err = SearchAll(re, c.subject, &m, &secs);
    std::printf("[ timing   ] %-28s on %s %-10s in %.3f s\n", c.pattern, c.subject, Outcome(err),
                secs);
    ASSERT_EQ(err, REG_NOERROR) << c.pattern << " on " << c.subject;
    EXPECT_EQ(std::make_pair(static_cast<int>(m[0].rm_so), static_cast<int>(m[0].rm_eo)), c.whole)
        << c.pattern;
  }
}

// Chains of back-references that matched empty text, all at one position
// (each one's follower is the next one): the nested sifts and the place
// computation through empty back-references must neither recurse on the
// stack nor loop.  Short chains are resolved; long ones may run out of
// the work bound, cleanly.
TEST(BackrefExpensive, DeepEmptyChainsTerminate) {
  for (int n : {300, 2000}) {
    std::string pattern = "\\(\\)";
    for (int i = 0; i < n; ++i) pattern += "\\1";
    pattern += "x";
    Compiled re(pattern.c_str(), 0);
    ASSERT_EQ(re.rc, 0);
    std::vector<regmatch_t> m;
    double secs;
    reg_errcode_t err = SearchAll(re, "yyx", &m, &secs);
    std::printf("[ timing   ] \\(\\)\\1{%d}x on yyx %-10s in %.3f s\n", n, Outcome(err), secs);
    EXPECT_LT(secs, 60.0);  // runaway guard, as above
    if (n <= 300) {
      EXPECT_EQ(err, REG_NOERROR);
    }
    if (err == REG_NOERROR) {
      EXPECT_EQ(m[0].rm_so, 2);
      EXPECT_EQ(m[0].rm_eo, 3);
      EXPECT_EQ(m[1].rm_so, 2);
      EXPECT_EQ(m[1].rm_eo, 2);
    } else {
      EXPECT_EQ(err, REG_ESPACE);
    }
  }

  Compiled nested("\\(\\(\\)*\\2*\\)*\\1\\2y", 0);
  ASSERT_EQ(nested.rc, 0);
  regmatch_t m3[3];
  ASSERT_EQ(regexec(&nested.re, "xxy", 3, m3, 0), 0);
  EXPECT_EQ(m3[0].rm_so, 2);
  EXPECT_EQ(m3[0].rm_eo, 3);
}

}  // namespace
