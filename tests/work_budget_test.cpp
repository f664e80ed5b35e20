// Refused searches.  A search that spends its work budget (back-reference
// resolution, or the walk that assigns the groups of a match) is refused,
// never answered: regexec returns REG_ESPACE and the pattern-buffer
// searches return -2, whichever entry point and direction.  The budget is
// the pattern's own, read and set through posre.h.  After a refusal the
// same compiled pattern answers the next search normally, and a refusal
// holds on to no memory: LeakSanitizer checks every test of the sanitised
// build, and repeated refusals leave the pattern's caches as they were.

#include <gtest/gtest.h>

#include <limits.h>

#include <functional>
#include <string>

#include "posre.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/spans.h"

namespace {

using posre_test::Compiled;
using posre_test::Registers;
using posre_test::Syntax;

// A pattern whose back-references cost more than the default budget on a
// run of one character, and a short subject it answers at once.
struct Expensive {
  const char *pattern;
  std::string over;        // spends the default budget
  std::string small;       // answered: a match from 0 to small_end
  int small_end;
};

const Expensive kExpensive[] = {
    // Only the first position can match: a backward search comes to the
    // expensive start last.
    {"i\\(.*\\)*\\1\\B\\1", "i" + std::string(50, 'l'), "i" + std::string(10, 'l'), 11},
    {"\\(a*\\)*\\1", std::string(2000, 'a'), std::string(10, 'a'), 10},
    {"\\(a\\)\\1*", std::string(9000, 'a'), std::string(10, 'a'), 10},
};

// regexec, with and without registers, on every expensive pattern; each
// refusal is followed by a normal answer from the same pattern.
TEST(WorkBudget, RegexecRefusesWhatItCannotFinish) {
  for (const Expensive &c : kExpensive) {
    SCOPED_TRACE(c.pattern);
    Compiled re(c.pattern, 0);
    ASSERT_TRUE(re.ok());
    for (size_t nmatch : {size_t(0), size_t(2)}) {
      regmatch_t m[2] = {{-5, -5}, {-5, -5}};
      EXPECT_EQ(regexec(re.get(), c.over.c_str(), nmatch, m, 0), REG_ESPACE) << nmatch;
      ASSERT_EQ(regexec(re.get(), c.small.c_str(), 2, m, 0), 0);
      EXPECT_EQ(m[0].rm_so, 0);
      EXPECT_EQ(m[0].rm_eo, c.small_end);
    }
  }
}

// Every pattern-buffer entry point, forwards and backwards, with and
// without registers, on one pattern that spends the default budget.
TEST(WorkBudget, PatternBufferSearchesReturnMinusTwo) {
  const Expensive &c = kExpensive[0];
  Compiled re(c.pattern, Syntax{RE_POSIX_BASIC_SYNTAX});
  ASSERT_TRUE(re.ok());
  const char *s = c.over.data();
  const int len = static_cast<int>(c.over.size());
  const int half = len / 2;
  const char *t = c.small.data();
  const int tlen = static_cast<int>(c.small.size());
  struct Call {
    const char *name;
    std::function<int(re_registers *)> over, small;
    int small_result;
  } calls[] = {
      {"re_search forwards",
       [&](re_registers *r) { return re_search(re.get(), s, len, 0, len, r); },
       [&](re_registers *r) { return re_search(re.get(), t, tlen, 0, tlen, r); }, 0},
      {"re_search backwards",
       [&](re_registers *r) { return re_search(re.get(), s, len, len, -len, r); },
       [&](re_registers *r) { return re_search(re.get(), t, tlen, tlen, -tlen, r); }, 0},
      {"re_match", [&](re_registers *r) { return re_match(re.get(), s, len, 0, r); },
       [&](re_registers *r) { return re_match(re.get(), t, tlen, 0, r); }, c.small_end},
      {"re_search_2",
       [&](re_registers *r) {
         return re_search_2(re.get(), s, half, s + half, len - half, 0, len, r, len);
       },
       [&](re_registers *r) { return re_search_2(re.get(), t, 3, t + 3, tlen - 3, 0, tlen, r, tlen); },
       0},
      {"re_match_2",
       [&](re_registers *r) { return re_match_2(re.get(), s, half, s + half, len - half, 0, r, len); },
       [&](re_registers *r) { return re_match_2(re.get(), t, 3, t + 3, tlen - 3, 0, r, tlen); },
       c.small_end},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.name);
    for (bool with_regs : {false, true}) {
      Registers regs;
      EXPECT_EQ(call.over(with_regs ? regs.get() : nullptr), -2) << with_regs;
      regs.release();
      EXPECT_EQ(call.small(with_regs ? regs.get() : nullptr), call.small_result) << with_regs;
      if (with_regs) {
        ASSERT_GE(regs.r.num_regs, 1u);
        EXPECT_EQ(regs.r.start[0], 0);
        EXPECT_EQ(regs.r.end[0], c.small_end);
      }
    }
  }
}

// A budget set through posre.h refuses a search of a short subject that
// the default budget answers; setting the default back answers it again.
TEST(WorkBudget, CallerBudgetRefusesShortSubjects) {
  const std::string subject(40, 'a');
  Compiled re("\\(a*\\)*\\1", 0);
  ASSERT_TRUE(re.ok());
  regmatch_t m[2];
  ASSERT_EQ(regexec(re.get(), subject.c_str(), 2, m, 0), 0);
  ASSERT_EQ(posre_set_work_budget(re.get(), 0), 0);
  EXPECT_EQ(regexec(re.get(), subject.c_str(), 2, m, 0), REG_ESPACE);
  EXPECT_EQ(regexec(re.get(), subject.c_str(), 0, nullptr, 0), REG_ESPACE);
  // Within the allowance that grows with the subject: still answered.
  EXPECT_EQ(regexec(re.get(), "aa", 0, nullptr, 0), 0);
  ASSERT_EQ(posre_set_work_budget(re.get(), POSRE_WORK_BUDGET_DEFAULT), 0);
  ASSERT_EQ(regexec(re.get(), subject.c_str(), 2, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 0);
  EXPECT_EQ(m[0].rm_eo, 40);
}

// So many empty paths that the walk assigning the groups runs out of
// steps: the search with registers is refused (never a match with its
// groups unset); the search for the whole match alone is answered.
TEST(WorkBudget, RegisterWalkThatRunsOutRefusesTheSearch) {
  const char *pattern = "(||$(){0,4}*++)*++$\\1";
  Compiled posix(pattern, REG_EXTENDED);
  ASSERT_TRUE(posix.ok());
  regmatch_t m[8];
  EXPECT_EQ(regexec(posix.get(), "", 0, nullptr, 0), 0);
  EXPECT_EQ(regexec(posix.get(), "", 1, m, 0), 0);
  EXPECT_EQ(regexec(posix.get(), "", 8, m, 0), REG_ESPACE);
  EXPECT_EQ(regexec(posix.get(), "", 0, nullptr, 0), 0);

  Compiled buffer(pattern, Syntax{RE_POSIX_EXTENDED_SYNTAX});
  ASSERT_TRUE(buffer.ok());
  Registers regs;
  EXPECT_EQ(re_search(buffer.get(), "", 0, 0, 0, regs.get()), -2);
  EXPECT_EQ(re_search(buffer.get(), "", 0, 0, 0, nullptr), 0);
}

// Reading and setting the budget, and its bounds.
TEST(WorkBudget, ReadAndSet) {
  Compiled re("\\(a\\)\\1", 0);
  ASSERT_TRUE(re.ok());
  unsigned long long units = 0;
  ASSERT_EQ(posre_work_budget(re.get(), &units), 0);
  EXPECT_EQ(units, POSRE_WORK_BUDGET_DEFAULT);
  ASSERT_EQ(posre_set_work_budget(re.get(), 12345), 0);
  ASSERT_EQ(posre_work_budget(re.get(), &units), 0);
  EXPECT_EQ(units, 12345u);
  ASSERT_EQ(posre_set_work_budget(re.get(), ULLONG_MAX), 0);
  ASSERT_EQ(posre_work_budget(re.get(), &units), 0);
  EXPECT_EQ(units, 1ULL << 62);

  regex_t empty{};
  EXPECT_EQ(posre_set_work_budget(&empty, 1), REG_BADPAT);
  EXPECT_EQ(posre_work_budget(&empty, &units), REG_BADPAT);
}

// Refusals hold on to nothing: after a first refused search has warmed the
// pattern's cache, more refusals of the same search leave it as it was.
TEST(WorkBudget, RepeatedRefusalsLeaveTheCacheAsItWas) {
  const Expensive &c = kExpensive[0];
  Compiled re(c.pattern, 0);
  ASSERT_TRUE(re.ok());
  regmatch_t m[2];
  ASSERT_EQ(regexec(re.get(), c.over.c_str(), 2, m, 0), REG_ESPACE);
  struct posre_cache_stats before, after;
  ASSERT_EQ(posre_cache_stats(re.get(), &before), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(regexec(re.get(), c.over.c_str(), 2, m, 0), REG_ESPACE);
    ASSERT_EQ(regexec(re.get(), c.over.c_str(), 0, nullptr, 0), REG_ESPACE);
  }
  ASSERT_EQ(posre_cache_stats(re.get(), &after), 0);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.resets, before.resets);
}

}  // namespace
