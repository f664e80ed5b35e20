// Allocation failures during searches.
//
// Every case compiles its pattern normally, then makes the k-th allocation
// of one search fail, for k = 0, 1, 2, ... until a search runs without
// reaching the armed allocation.  Each failing search must report the
// interface's failure value (regexec: REG_ESPACE; the pattern-buffer
// searches: -2), and the same compiled pattern must then give the
// undisturbed answer, which shows that the states and tables it kept are
// intact.  Leaks are caught by the leak sanitizer of the sanitised build.
// A fresh compile per k keeps the allocation sequence of the search
// identical from one k to the next.
//
// Cases cover single-byte and C.UTF-8 subjects, case folding (including
// case mappings that change byte lengths), translation tables, backward
// searches, buffer extension on long subjects, group registers, back-
// references, two-string searches and growable register arrays.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "regex.h"
#include "support/alloc_sweep.h"
#include "support/compiled.h"
#include "support/locale.h"
#include "support/spans.h"
#include "support/translation.h"

namespace {

using posre_test::AllocSite;
using posre_test::Compiled;
using posre_test::Syntax;

// The result of one search: return value and whole-match span.
struct Outcome {
  int rv = 0;
  int so = -1;
  int eo = -1;
  bool operator==(const Outcome &o) const { return rv == o.rv && so == o.so && eo == o.eo; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{rv " << o.rv << ", " << posre_test::ShowSpans({{o.so, o.eo}}) << "}";
}

// What one run of a case observed.
struct Run {
  Outcome armed;  // the search run inside the sweep's site
  Outcome after;  // the same compiled pattern searched again, undisturbed
};

// A search case: compiles, runs the search inside site.Run (where the
// sweep's failure is armed), searches again, releases everything.
using Case = std::function<Run(AllocSite &site)>;

Case Regexec(int cflags, std::string pattern, std::string subject, size_t nmatch) {
  return [=](AllocSite &site) {
    Run run{};
    Compiled re(pattern, cflags);
    if (!re.ok()) {
      ADD_FAILURE() << "cannot compile " << pattern;
      return run;
    }
    auto search = [&]() {
      regmatch_t m[4] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
      Outcome o;
      o.rv = regexec(re.get(), subject.c_str(), nmatch, m, 0);
      if (o.rv == 0 && nmatch > 0) {
        o.so = m[0].rm_so;
        o.eo = m[0].rm_eo;
      }
      return o;
    };
    run.armed = site.Run(search);
    run.after = search();
    return run;
  };
}

enum RegsMode { NO_REGS, REGS_FRESH, REGS_HANDED_OVER };

// A pattern-buffer search; with `subject2` non-empty a two-string search
// over `subject` and `subject2` with stop at their joined end.
Case PatternBuffer(reg_syntax_t syntax, std::string pattern, std::string subject, int start,
                   int range, const char *translate = nullptr, RegsMode regs_mode = NO_REGS,
                   std::string subject2 = "") {
  return [=](AllocSite &site) {
    Run run{};
    Compiled buf(pattern, Syntax{syntax}, translate);
    if (!buf.ok()) {
      ADD_FAILURE() << "cannot compile " << pattern << ": " << buf.message();
      return run;
    }
    // A forward search builds the fastmap first (it allocates nothing).
    if (range > 0) re_compile_fastmap(buf.get());
    auto search = [&]() {
      posre_test::Registers regs;
      if (regs_mode == REGS_HANDED_OVER) {
        // One entry each: any pattern with a group needs them enlarged.
        re_set_registers(buf.get(), &regs.r, 1, static_cast<regoff_t *>(malloc(sizeof(regoff_t))),
                         static_cast<regoff_t *>(malloc(sizeof(regoff_t))));
      } else {
        buf->regs_allocated = REGS_NONE;
      }
      re_registers *r = regs_mode == NO_REGS ? nullptr : &regs.r;
      Outcome o;
      if (subject2.empty()) {
        o.rv = re_search(buf.get(), subject.data(), static_cast<int>(subject.size()), start, range,
                         r);
      } else {
        const int len = static_cast<int>(subject.size() + subject2.size());
        o.rv = re_search_2(buf.get(), subject.data(), static_cast<int>(subject.size()),
                           subject2.data(), static_cast<int>(subject2.size()), start, range, r,
                           len);
      }
      if (o.rv >= 0 && r != nullptr && regs.r.num_regs > 0) {
        o.so = regs.r.start[0];
        o.eo = regs.r.end[0];
      }
      return o;
    };
    run.armed = site.Run(search);
    run.after = search();
    return run;
  };
}

// Sweeps k over every allocation of the search.  `is_failure` tells whether
// a result is the right failure value for allocation k of `total`.
void Sweep(const Case &search_case,
           const std::function<bool(const Outcome &, long, long)> &is_failure) {
  AllocSite undisturbed(-1);
  const Run base = search_case(undisturbed);
  ASSERT_FALSE(undisturbed.delivered());
  ASSERT_EQ(base.armed, base.after);
  const long total = undisturbed.count();
  ASSERT_GT(total, 0);
  const long points = posre_test::SweepAllocations([&](AllocSite &site) {
    SCOPED_TRACE(testing::Message() << "failing allocation " << site.k() << " of " << total);
    const Run run = search_case(site);
    if (!site.delivered()) {
      EXPECT_EQ(run.armed, base.armed);
      return;
    }
    EXPECT_TRUE(is_failure(run.armed, site.k(), total)) << run.armed;
    EXPECT_EQ(run.after, base.armed);
  }, total + 1000);
  EXPECT_EQ(points, total);
}

// A failed allocation refuses the search wherever it happens: REG_ESPACE
// from regexec, -2 from the pattern-buffer searches (never "no match").
bool RegexecFailure(const Outcome &o, long, long) { return o.rv == REG_ESPACE; }
bool SearchFailure(const Outcome &o, long, long) { return o.rv == -2; }

struct ExecSweep {
  bool utf8;
  int cflags;
  const char *pattern;
  std::string subject;
  size_t nmatch;
};

TEST(SearchAllocTest, Regexec) {
  const std::string long_subject = std::string(300, 'x') + "Hello" + std::string(300, 'y');
  const ExecSweep cases[] = {
      {false, 0, "a[bc]*d", "xxabcbcdyy", 1},
      {false, REG_EXTENDED, "(a|ab)(c|bcd)(d*)", "xabcd", 1},
      {false, REG_ICASE, "hello", long_subject, 1},
      {false, REG_ICASE, "y*$", long_subject, 0},
      {false, 0, "\\<foo\\>", "a foox foo b", 1},
      {false, REG_NEWLINE, "^b.*$", "a\nbcd\ne", 1},
      {false, 0, "\\(a*\\)\\(b\\|c\\)", "xaab", 3},
      {false, REG_EXTENDED, "(a*)+b", "xaab", 2},
      {false, 0, "\\(a*\\)b\\1", "xaabaa", 2},
      {false, 0, "\\(a*\\)b\\1", "xaabaa", 1},
      {true, 0, "a.c", "xxa\xc3\xa9" "c", 1},
      {true, REG_EXTENDED, "[[:alpha:]\xc3\xa9]+", "1\xc3\xa9t\xc3\xa9!", 1},
      {true, REG_EXTENDED, "\\b\xc3\xa9", "a\xc3\xa9 \xc3\xa9", 1},
      {true, REG_ICASE, "\xc3\x89+", "xx\xc3\xa9\xc3\x89", 1},
      {true, REG_ICASE, "y", "x\xc4\xb1\xc4\xb1y", 1},
      {true, REG_EXTENDED | REG_ICASE, "(s)+a", "\xc5\xbf\xc5\xbf" "a", 2},
  };
  for (const ExecSweep &c : cases) {
    SCOPED_TRACE(testing::Message() << "/" << c.pattern << "/ cflags " << c.cflags
                                    << (c.utf8 ? " C.UTF-8" : ""));
    posre_test::ScopedLocale loc(c.utf8 ? "C.UTF-8" : "C");
    if (!loc.ok()) continue;
    Sweep(Regexec(c.cflags, c.pattern, c.subject, c.nmatch), RegexecFailure);
  }
}

TEST(SearchAllocTest, PatternBufferSearches) {
  const posre_test::Translation table({{'b', 'a'}});
  const reg_syntax_t SE = RE_POSIX_EXTENDED_SYNTAX;
  const std::string long_subject = std::string(200, 'c') + "bbb" + std::string(200, 'c');

  // Forward and backward, with and without registers.  A few registers
  // need no result array from the heap; fresh register arrays (two) are
  // the last allocations.
  Sweep(PatternBuffer(SE, "b+", "aabbbcc", 0, 7), SearchFailure);
  Sweep(PatternBuffer(SE, "b+", "aabbbcc", 6, -6), SearchFailure);
  Sweep(PatternBuffer(SE, "b+", "aabbbcc", 6, -6, nullptr, REGS_FRESH), SearchFailure);
  Sweep(PatternBuffer(SE | RE_IGNORE_CASE, "B+", long_subject, 0, 406, nullptr, REGS_FRESH),
        SearchFailure);
  Sweep(PatternBuffer(SE, "a+", "xbbay", 0, 5, table, REGS_FRESH), SearchFailure);
  Sweep(PatternBuffer(SE, "a+", "xbbay", 4, -4, table), SearchFailure);
  // Group registers: fresh arrays, and handed-over arrays that must grow
  // (two reallocations).
  Sweep(PatternBuffer(SE, "(a)(b)", "xxab", 0, 4, nullptr, REGS_FRESH), SearchFailure);
  Sweep(PatternBuffer(SE, "(a)(b)", "xxab", 0, 4, nullptr, REGS_HANDED_OVER),
        SearchFailure);
  // Nine groups: the result array comes from the heap, first.
  Sweep(PatternBuffer(SE, "(a)(b)(c)(d)(e)(f)(g)(h)(i)", "xabcdefghi", 0, 10, nullptr,
                      REGS_FRESH),
        SearchFailure);
  // Two strings: the joined copy comes first.
  Sweep(PatternBuffer(SE, "bc", "ab", 0, 4, nullptr, REGS_FRESH, "cd"), SearchFailure);
}

TEST(SearchAllocTest, MultibytePatternBufferSearches) {
  posre_test::ScopedLocale loc("C.UTF-8");
  if (!loc.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  const posre_test::Translation table({{'b', 'a'}});
  const reg_syntax_t SE = RE_POSIX_EXTENDED_SYNTAX;
  Sweep(PatternBuffer(SE, "\xc3\xa9", "\xc3\xa9" "a\xc3\xa9", 4, -4), SearchFailure);
  Sweep(PatternBuffer(SE | RE_IGNORE_CASE, "\xc3\xa9", "xx\xc3\x89", 0, 4, nullptr, REGS_FRESH),
        SearchFailure);
  Sweep(PatternBuffer(SE | RE_IGNORE_CASE, "i", "x\xc4\xb1\xc4\xb1y", 5, -5),
        SearchFailure);
  Sweep(PatternBuffer(SE, "a\xc3\xa9", "xb\xc3\xa9", 0, 4, table), SearchFailure);
}

}  // namespace

namespace {

// Searches allocate per search, not per byte: the number of allocations
// grows at most with the logarithm of the subject (buffers that double).
// Patterns cover the plain DFA walk, pruning for registers of a repeated
// pattern, and the register walk.
TEST(SearchAllocTest, AllocationsDoNotGrowWithTheSubject) {
  const struct {
    const char *pattern;
    size_t nmatch;
  } cases[] = {{"a*b", 1}, {"a*b", 3}, {"(a|b)*b", 2}, {"(a*)(b|c)", 3}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiled re(c.pattern, REG_EXTENDED);
    ASSERT_TRUE(re.ok());
    long counts[2];
    for (int i = 0; i < 2; ++i) {
      const std::string subject = std::string(i == 0 ? 1000 : 64000, 'a') + "b";
      regmatch_t m[3];
      int rc = -1;
      counts[i] = posre_test::CountAllocations(
          [&] { rc = regexec(re.get(), subject.c_str(), c.nmatch, m, 0); });
      ASSERT_EQ(rc, 0);
    }
    EXPECT_LE(counts[1], counts[0] + 16) << counts[0] << " then " << counts[1];
  }
}

}  // namespace
