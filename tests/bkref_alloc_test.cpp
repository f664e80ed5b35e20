// Allocation-failure sweeps over the back-reference, pruning and register
// paths of the matcher.  For each case the k-th allocation of one search is
// made to fail, for k = 0, 1, 2, ... until a search completes without
// meeting the armed failure.  A search that met it must report REG_ESPACE
// (regexec too; re_search: -2), never a wrong match nor "no match"; the
// compiled pattern must stay usable (the same search without a failure
// gives the right answer); and nothing may leak (LeakSanitizer).  The
// cases reach candidate records and their paths, cache growth, empty
// back-reference chains, nested sifts with their limits, the fail stack of
// the register walk, registers kept on the heap, case folding and
// multi-byte subjects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/meta.h"
#include "perstart/perstart.h"
#include "regex.h"
#include "support/alloc_sweep.h"
#include "support/case_runner.h"
#include "support/compiled.h"
#include "support/locale.h"
#include "support/spans.h"

namespace {

using posre_test::AllocSite;
using posre_test::Compiled;
using posre_test::Registers;
using posre_test::ShowSpans;
using posre_test::Spans;
using posre_test::SweepAllocations;
using Case = posre_test::TableCase;

reg_errcode_t Search(Compiled &re, const std::string &subject, Spans *out) {
  std::vector<regmatch_t> m(re->re_nsub + 1, regmatch_t{-1, -1});
  const int len = static_cast<int>(subject.size());
  const reg_errcode_t err =
      posre::re_search_internal(re.get(), subject.data(), len, 0, len, len, m.size(), m.data(), 0,
                                false);
  *out = err == REG_NOERROR ? posre_test::SpansOf(m.data(), m.size()) : Spans();
  return err;
}

// Sweeps one case through the search with registers; returns the number
// of failure points met.  A fresh pattern for every k, so that the states
// a search creates are created (and can fail) again.
long SweepSearch(const Case &c) {
  const reg_errcode_t want = c.spans.empty() ? REG_NOMATCH : REG_NOERROR;
  return SweepAllocations([&](AllocSite &site) {
    Compiled re(c.pattern, c.cflags);
    ASSERT_TRUE(re.ok()) << c.pattern;
    Spans got;
    const reg_errcode_t err = site.Run([&] { return Search(re, c.subject, &got); });
    if (!site.delivered()) {
      EXPECT_EQ(err, want) << c.pattern;
      EXPECT_EQ(got, c.spans) << c.pattern << ": got " << ShowSpans(got);
      return;
    }
    EXPECT_EQ(err, REG_ESPACE) << c.pattern << " failing allocation " << site.k();
    // The pattern is still usable after the failure.
    EXPECT_EQ(Search(re, c.subject, &got), want) << c.pattern << " after " << site.k();
    EXPECT_EQ(got, c.spans) << c.pattern << " after failing allocation " << site.k() << ": got "
                            << ShowSpans(got);
  });
}

// The same through the pattern-buffer interface with growable registers.
long SweepReSearch(const Case &c) {
  return SweepAllocations([&](AllocSite &site) {
    Compiled re(c.pattern, posre_test::SyntaxForCflags(c.cflags), nullptr, /*with_fastmap=*/false);
    ASSERT_TRUE(re.ok()) << c.pattern;
    Registers regs;
    const int len = static_cast<int>(c.subject.size());
    const int r = site.Run([&] { return re_search(re.get(), c.subject.data(), len, 0, len, &regs.r); });
    if (site.delivered()) {
      EXPECT_EQ(r, -2) << c.pattern << " failing allocation " << site.k();
      return;
    }
    EXPECT_EQ(r, c.spans.empty() ? -1 : c.spans[0].first) << c.pattern;
    if (r >= 0) {
      EXPECT_GE(regs.r.num_regs, c.spans.size());
      Spans got = posre_test::SpansOf(regs.r, c.spans.size());
      EXPECT_EQ(got, c.spans) << c.pattern << ": got " << ShowSpans(got);
    }
  });
}

const int BRE = 0;
const int ERE = REG_EXTENDED;

std::vector<Case> Cases() {
  std::vector<Case> v = {
      {BRE, "\\(a*\\)*\\1", "aaaa", {{0, 4}, {0, 4}}},
      {BRE, "\\(a*\\)\\1b", "xaaaab", {{1, 6}, {1, 3}}},
      {ERE, "(a|ab)(c|bcd)\\2", "abcdbcd", {{0, 7}, {0, 1}, {1, 4}}},
      {ERE, "(a|b)*\\1", "abababb", {{0, 7}, {5, 6}}},
      {BRE | REG_ICASE, "\\(ab\\)\\1", "xxabAB", {{2, 6}, {2, 4}}},
      {BRE, "\\(a\\)\\1*", std::string(100, 'a'), {{0, 100}, {0, 1}}},
      {ERE, "(a)(b)?\\2", "aab", {}},
      {BRE, "\\(\\(a\\)\\|b\\)*\\2", "abab", {{0, 3}, {1, 2}, {0, 1}}},
  };
  // An empty group referred to many times in a row: transit frames and
  // nested sifts beyond their inline room.
  std::string chain = "x\\(\\)";
  for (int i = 0; i < 24; ++i) chain += "\\1";
  chain += "y";
  v.push_back({BRE, chain, "zxy", {{1, 3}, {2, 2}}});
  // Twenty groups: registers of the walk on the heap.
  v.push_back(posre_test::TwentyGroupsCase());
  return v;
}

TEST(BkrefAllocSweep, SearchWithRegisters) {
  for (const Case &c : Cases()) {
    long points = SweepSearch(c);
    EXPECT_GT(points, 0) << c.pattern;
  }
}

TEST(BkrefAllocSweep, PatternBufferSearch) {
  for (const Case &c : Cases()) SweepReSearch(c);
}

TEST(BkrefAllocSweep, MultiByteSubject) {
  posre_test::ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 locale not available";
  const Case cases[] = {
      {BRE, "\\(.\\)\\1", "x\xc3\xa9\xc3\xa9", {{1, 5}, {1, 3}}},
      {BRE | REG_ICASE, "x\\(.*\\)\\1", "x\xc4\xb1i\xc4\xb1i", {{0, 7}, {1, 4}}},
      {ERE, "(\xc3\xa9|e)*\\1", "e\xc3\xa9\xc3\xa9", {{0, 5}, {1, 3}}},
  };
  for (const Case &c : cases) SweepSearch(c);
}

// regexec reports every failure as REG_ESPACE and leaves nothing behind.
TEST(BkrefAllocSweep, RegexecNeverReportsAWrongMatch) {
  const Case c = {ERE, "(a|ab)(c|bcd)\\2", "abcdbcd", {{0, 7}, {0, 1}, {1, 4}}};
  SweepAllocations([&](AllocSite &site) {
    Compiled re(c.pattern, c.cflags);
    ASSERT_TRUE(re.ok());
    regmatch_t m[3] = {{-5, -5}, {-5, -5}, {-5, -5}};
    const int rc = site.Run([&] { return regexec(re.get(), c.subject.c_str(), 3, m, 0); });
    if (site.delivered()) {
      EXPECT_EQ(rc, REG_ESPACE) << "failing allocation " << site.k();
      return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(m[2].rm_so, 1);
    EXPECT_EQ(m[2].rm_eo, 4);
  });
}

}  // namespace
