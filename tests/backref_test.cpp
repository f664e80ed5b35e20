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

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "meta/meta.h"
#include "perstart/perstart.h"
#include "regex.h"
#include "support/case_runner.h"
#include "support/compiled.h"
#include "support/engine_fixtures.h"
#include "support/locale.h"
#include "support/spans.h"

namespace {

using posre_test::Compiled;
using posre_test::Describe;
using posre_test::MatchContext;
using posre_test::ShowSpans;
using posre_test::Spans;
using Case = posre_test::TableCase;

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

// regexec with two spare registers beyond the groups: they must come back
// unset.
TEST_P(BackrefTableTest, Regexec) {
  const Case &c = GetParam();
  Spans want = c.spans;
  if (!want.empty()) want.insert(want.end(), 2, {-1, -1});
  Spans got = posre_test::RunRegexec(c, want.empty() ? posre_test::kAllGroups : want.size());
  EXPECT_EQ(got, want) << Describe(c) << ": got " << ShowSpans(got) << ", want " << ShowSpans(want);
}

TEST_P(BackrefTableTest, ReSearchRegisters) {
  const Case &c = GetParam();
  Spans got = posre_test::RunReSearch(c);
  EXPECT_EQ(got, c.spans) << Describe(c) << ": got " << ShowSpans(got) << ", want "
                          << ShowSpans(c.spans);
}

INSTANTIATE_TEST_SUITE_P(Determined, BackrefTableTest, ::testing::ValuesIn(kDeterminedCases));
INSTANTIATE_TEST_SUITE_P(EngineChoice, BackrefTableTest, ::testing::ValuesIn(kEngineChoiceCases));

// Multi-byte subjects: positions are byte offsets; a group of characters
// is repeated character by character.
TEST(Utf8Backref, Table) {
  posre_test::ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 locale not available";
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
  for (const Case &c : cases) posre_test::ExpectBothInterfaces(c);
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
    ASSERT_TRUE(re.ok()) << c.pattern;
    regmatch_t m[2] = {{-5, -5}, {-5, -5}};
    EXPECT_EQ(regexec(re.get(), c.subject, 2, m, 0), c.match ? 0 : REG_NOMATCH) << c.pattern;
    EXPECT_EQ(m[1].rm_so, -5) << c.pattern;
    EXPECT_EQ(regexec(re.get(), c.subject, 0, nullptr, 0), c.match ? 0 : REG_NOMATCH) << c.pattern;
  }
}

// ---------------------------------------------------------------------------
// Cache and candidate records.
// ---------------------------------------------------------------------------

// A match context with room for two cache entries and two candidate
// starts, as match_ctx_init makes it.
class BkrefRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ctx_.init_error(), REG_NOERROR); }
  MatchContext ctx_{2};
  posre::re_match_context_t &mctx_ = ctx_.mctx;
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

TEST_F(BkrefRecords, CacheGrowsAndTracksLongestText) {
  mctx_.max_mb_elem_len = 1;
  const int room = mctx_.abkref_ents;
  for (int i = 0; i < room; ++i)
    ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 4, 1 + i, 0, 1), REG_NOERROR);
  ASSERT_EQ(posre::match_ctx_add_entry(&mctx_, 4, 9, 2, 7), REG_NOERROR);  // past the room
  EXPECT_EQ(mctx_.nbkref_ents, room + 1);
  EXPECT_GE(mctx_.abkref_ents, mctx_.nbkref_ents);
  EXPECT_EQ(mctx_.max_mb_elem_len, 5);
  for (int i = 0; i < room; ++i) EXPECT_EQ(mctx_.bkref_ents[i].str_idx, 1 + i);  // kept
  const posre::re_backref_cache_entry &e = mctx_.bkref_ents[room];
  EXPECT_EQ(e.node, 4);
  EXPECT_EQ(e.str_idx, 9);
  EXPECT_EQ(e.subexp_from, 2);
  EXPECT_EQ(e.subexp_to, 7);
  EXPECT_EQ(e.flag, 0);
  mctx_.bkref_ents[0].flag = 1;
  mctx_.bkref_ents[room].flag = 1;
  posre::match_ctx_clear_flag(&mctx_);
  for (int i = 0; i < mctx_.nbkref_ents; ++i) EXPECT_EQ(mctx_.bkref_ents[i].flag, 0);
}

TEST_F(BkrefRecords, CandidateRecordsGrowAsNeeded) {
  const int room = mctx_.asub_tops;
  for (int i = 0; i <= room; ++i)  // one past the room
    ASSERT_EQ(posre::match_ctx_add_subtop(&mctx_, 3, i), REG_NOERROR);
  EXPECT_EQ(mctx_.nsub_tops, room + 1);
  EXPECT_GE(mctx_.asub_tops, mctx_.nsub_tops);
  for (int i = 0; i <= room; ++i) EXPECT_EQ(mctx_.sub_tops[i]->str_idx, i);
  posre::re_sub_match_top_t *top = mctx_.sub_tops[0];
  EXPECT_EQ(top->node, 3);
  EXPECT_EQ(top->str_idx, 0);
  EXPECT_EQ(top->path, nullptr);
  for (int i = 0; i < 9; ++i) {
    posre::re_sub_match_last_t *last = posre::match_ctx_add_sublast(top, 5, i);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->node, 5);
    EXPECT_EQ(last->str_idx, i);
    EXPECT_EQ(last->path.array, nullptr);
    EXPECT_EQ(top->nlasts, i + 1);
    EXPECT_GE(top->alasts, top->nlasts);
  }
  for (int i = 0; i < 9; ++i) EXPECT_EQ(top->lasts[i]->str_idx, i);  // in order, kept
}

// The place of a node relative to a limiting group match: before, inside,
// after, decided by the node's epsilon closure at the match's boundaries.
TEST(BkrefLimits, PlaceRelativeToGroupMatch) {
  Compiled re("x\\(a*\\)b\\1", 0);
  ASSERT_TRUE(re.ok());
  const posre::re_dfa_t *dfa = posre_test::dfa_of(re.get());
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
  MatchContext ctx(1);
  ASSERT_EQ(ctx.init_error(), REG_NOERROR);
  // The back-reference at 8 repeats the group's match [2, 5).
  ASSERT_EQ(posre::match_ctx_add_entry(&ctx.mctx, bkref, 8, 2, 5), REG_NOERROR);
  auto pos = [&](int node, int idx) {
    return posre::check_dst_limits_calc_pos(dfa, &ctx.mctx, 0, &dfa->eclosures[node], 0, node,
                                            idx);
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
// Expensive patterns: the right answer or REG_ESPACE, with bounded work.
// ---------------------------------------------------------------------------

// re_search_internal over the whole subject: tells REG_ESPACE apart.
reg_errcode_t SearchAll(Compiled &re, const std::string &subject, std::vector<regmatch_t> *m) {
  m->assign(re->re_nsub + 1, regmatch_t{-1, -1});
  const int len = static_cast<int>(subject.size());
  return posre::re_search_internal(re.get(), subject.data(), len, 0, len, len, m->size(),
                                   m->data(), 0, false);
}

const char *Outcome(reg_errcode_t err) {
  return err == REG_NOERROR ? "match" : err == REG_NOMATCH ? "no match" : "REG_ESPACE";
}

// The engine bounds the back-reference work of one search (the match
// context's bkref_work) and gives up with REG_ESPACE past its budget.  A
// count above this ceiling, far above that budget, means the bound no
// longer holds: the search ran away.
constexpr long long kRunawayWork = 1LL << 30;

// The back-reference work the engine counts over the match attempts of a
// search of the whole subject, from the first start position up to a match
// or the engine's refusal.  Every position is tried (no fastmap skips
// one), so this is at least the work of the search itself.
long long CountedWork(Compiled &re, const std::string &subject, reg_errcode_t *outcome) {
  MatchContext ctx(re.get(), subject);
  EXPECT_EQ(ctx.init_error(), REG_NOERROR);
  *outcome = ctx.init_error() == REG_NOERROR ? ctx.AttemptsFrom(0) : ctx.init_error();
  return ctx.mctx.bkref_work;
}

// The search's work is bounded; one the engine refused has been counted.
void ExpectBoundedWork(Compiled &re, const std::string &subject, reg_errcode_t search_err,
                       const std::string &what) {
  reg_errcode_t outcome;
  const long long work = CountedWork(re, subject, &outcome);
  std::printf("[ work     ] %-40s %-10s %lld units\n", what.c_str(), Outcome(search_err), work);
  EXPECT_LE(work, kRunawayWork) << what;
  if (search_err == REG_ESPACE) {
    EXPECT_GT(work, 0) << what << ": refused without counted work";
    EXPECT_EQ(outcome, REG_ESPACE) << what;
  }
}

struct Expensive {
  int cflags;
  const char *pattern;
  const char *unit;
  int count;
  const char *suffix;
  Spans spans;       // the right answer (empty: no match)
  bool whole_only;   // groups are the engine's choice: check the whole match
};

TEST(BackrefExpensive, RightAnswerOrOutOfSpaceWithBoundedWork) {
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
    ASSERT_TRUE(re.ok()) << c.pattern;
    std::vector<regmatch_t> m;
    reg_errcode_t err = SearchAll(re, subject, &m);
    ExpectBoundedWork(re, subject, err, std::string(c.pattern) + " x" + std::to_string(c.count));
    if (err == REG_NOERROR) {
      Spans got = posre_test::SpansOf(m.data(), m.size());
      if (c.whole_only) {
        ASSERT_FALSE(c.spans.empty());
        EXPECT_EQ(got[0], c.spans[0]) << c.pattern << " x" << c.count << ": got " << ShowSpans(got);
      } else {
        EXPECT_EQ(got, c.spans) << c.pattern << " x" << c.count << ": got " << ShowSpans(got);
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
// combination of later limits.  (A pattern whose register walk runs out of
// steps is refused: tests/work_budget_test.cpp.)
TEST(BackrefExpensive, ShortSubjectsAreResolved) {
  const struct {
    const char *pattern;
    const char *subject;
    std::pair<int, int> whole;
  } cases[] = {
      {"(a*a?)*(.*(\\1{1,2}(.*.*)\\4).)*", "baa", {0, 3}},
      {"((a*)|b\\2)*\\1*", "abbbbbbbbbb", {0, 11}},
  };
  for (const auto &c : cases) {
    Compiled re(c.pattern, ERE);
    ASSERT_TRUE(re.ok()) << c.pattern;
    std::vector<regmatch_t> m;
    reg_errcode_t err = SearchAll(re, c.subject, &m);
    ExpectBoundedWork(re, c.subject, err, std::string(c.pattern) + " on " + c.subject);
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
    Compiled re(pattern, 0);
    ASSERT_TRUE(re.ok());
    std::vector<regmatch_t> m;
    reg_errcode_t err = SearchAll(re, "yyx", &m);
    ExpectBoundedWork(re, "yyx", err, "\\(\\)\\1{" + std::to_string(n) + "}x on yyx");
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
  ASSERT_TRUE(nested.ok());
  regmatch_t m3[3];
  ASSERT_EQ(regexec(nested.get(), "xxy", 3, m3, 0), 0);
  EXPECT_EQ(m3[0].rm_so, 2);
  EXPECT_EQ(m3[0].rm_eo, 3);
}

}  // namespace
