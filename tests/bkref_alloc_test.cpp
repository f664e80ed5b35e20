// Allocation-failure sweeps over the back-reference, pruning and register
// paths of the matcher.  For each case the k-th allocation of one search is
// made to fail, for k = 0, 1, 2, ... until a search completes without
// meeting the armed failure.  A search that met it must report REG_ESPACE
// (regexec: REG_NOMATCH; re_search: -1 or -2), never a wrong match; the
// compiled pattern must stay usable (the same search without a failure
// gives the right answer); and nothing may leak (LeakSanitizer).  The
// cases reach candidate records and their paths, cache growth, empty
// back-reference chains, nested sifts with their limits, the fail stack of
// the register walk, registers kept on the heap, case folding and
// multi-byte subjects.

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "regex.h"
#include "regex_internal.h"
#include "regex_testing.h"

namespace {

using Spans = std::vector<std::pair<int, int>>;

struct Case {
  int cflags;
  std::string pattern;
  std::string subject;
  Spans spans;  // the right answer; empty: no match
};

struct Compiled {
  regex_t re;
  int rc;
  Compiled(const std::string &pattern, int cflags) { rc = regcomp(&re, pattern.c_str(), cflags); }
  ~Compiled() {
    if (rc == 0) regfree(&re);
  }
};

class BkrefAllocSweep : public ::testing::Test {
 protected:
  void SetUp() override { posre_testing_fail_alloc(-1); }
  void TearDown() override {
    posre_testing_fail_alloc(-1);
    setlocale(LC_ALL, "C");
  }

  static reg_errcode_t Search(Compiled &c, const std::string &subject, Spans *out) {
    std::vector<regmatch_t> m(c.re.re_nsub + 1, regmatch_t{-1, -1});
    int len = static_cast<int>(subject.size());
    reg_errcode_t err =
        posre::re_search_internal(&c.re, subject.data(), len, 0, len, len, m.size(), m.data(), 0);
    out->clear();
    if (err == REG_NOERROR)
      for (auto &x : m) out->emplace_back(x.rm_so, x.rm_eo);
    return err;
  }

  // Sweeps one case through the search with registers; returns the number
  // of failure points met.
  static long SweepSearch(const Case &c) {
    long k = 0;
    for (;; ++k) {
      // A fresh pattern each time, so that the states a search creates are
      // created (and can fail) again.
      Compiled re(c.pattern, c.cflags);
      EXPECT_EQ(re.rc, 0) << c.pattern;
      if (re.rc != 0) return k;
      Spans got;
      posre_testing_fail_alloc(k);
      reg_errcode_t err = Search(re, c.subject, &got);
      bool failed = posre_testing_alloc_failed() != 0;
      posre_testing_fail_alloc(-1);
      if (!failed) {
        EXPECT_EQ(err, c.spans.empty() ? REG_NOMATCH : REG_NOERROR) << c.pattern;
        EXPECT_EQ(got, c.spans) << c.pattern;
        break;
      }
      EXPECT_EQ(err, REG_ESPACE) << c.pattern << " failing allocation " << k;
      // The pattern is still usable after the failure.
      err = Search(re, c.subject, &got);
      EXPECT_EQ(err, c.spans.empty() ? REG_NOMATCH : REG_NOERROR) << c.pattern << " after " << k;
      EXPECT_EQ(got, c.spans) << c.pattern << " after failing allocation " << k;
    }
    return k;
  }

  // The same through the pattern-buffer interface with growable registers.
  static long SweepReSearch(const Case &c) {
    reg_syntax_t syntax =
        (c.cflags & REG_EXTENDED) ? RE_POSIX_EXTENDED_SYNTAX : RE_POSIX_BASIC_SYNTAX;
    if (c.cflags & REG_ICASE) syntax |= RE_IGNORE_CASE;
    long k = 0;
    for (;; ++k) {
      regex_t re;
      memset(&re, 0, sizeof re);
      reg_syntax_t saved = re_syntax_options;
      re_syntax_options = syntax;
      const char *msg = re_compile_pattern(c.pattern.data(), c.pattern.size(), &re);
      re_syntax_options = saved;
      EXPECT_EQ(msg, nullptr) << c.pattern;
      if (msg != nullptr) return k;
      re_registers regs;
      memset(&regs, 0, sizeof regs);
      int len = static_cast<int>(c.subject.size());
      posre_testing_fail_alloc(k);
      int r = re_search(&re, c.subject.data(), len, 0, len, &regs);
      bool failed = posre_testing_alloc_failed() != 0;
      posre_testing_fail_alloc(-1);
      if (!failed) {
        EXPECT_EQ(r, c.spans.empty() ? -1 : c.spans[0].first) << c.pattern;
        if (r >= 0) {
          EXPECT_GE(regs.num_regs, c.spans.size());
          for (size_t i = 0; i < c.spans.size() && i < regs.num_regs; ++i) {
            EXPECT_EQ(regs.start[i], c.spans[i].first) << c.pattern << " register " << i;
            EXPECT_EQ(regs.end[i], c.spans[i].second) << c.pattern << " register " << i;
          }
        }
      } else {
        EXPECT_TRUE(r == -1 || r == -2) << c.pattern << " failing allocation " << k << ": " << r;
      }
      free(regs.start);
      free(regs.end);
      regfree(&re);
      if (!failed) break;
    }
    return k;
  }
};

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
  std::string many, subject;
  for (int i = 0; i < 20; ++i) {
    many += "(";
    many += static_cast<char>('a' + i);
    many += "|x)";
    subject += static_cast<char>('a' + i);
  }
  many += "\\9\\1";
  subject += "ia";
  Spans spans = {{0, 22}};
  for (int i = 0; i < 20; ++i) spans.emplace_back(i, i + 1);
  v.push_back({ERE, many, subject, spans});
  return v;
}

TEST_F(BkrefAllocSweep, SearchWithRegisters) {
  for (const Case &c : Cases()) {
    long points = SweepSearch(c);
    EXPECT_GT(points, 0) << c.pattern;
  }
}

TEST_F(BkrefAllocSweep, PatternBufferSearch) {
  for (const Case &c : Cases()) SweepReSearch(c);
}

TEST_F(BkrefAllocSweep, MultiByteSubject) {
  if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "C.UTF-8 locale not available";
  const Case cases[] = {
      {BRE, "\\(.\\)\\1", "x\xc3\xa9\xc3\xa9", {{1, 5}, {1, 3}}},
      {BRE | REG_ICASE, "x\\(.*\\)\\1", "x\xc4\xb1i\xc4\xb1i", {{0, 7}, {1, 4}}},
      {ERE, "(\xc3\xa9|e)*\\1", "e\xc3\xa9\xc3\xa9", {{0, 5}, {1, 3}}},
  };
  for (const Case &c : cases) SweepSearch(c);
}

// regexec turns every failure into REG_NOMATCH and leaves nothing behind.
TEST_F(BkrefAllocSweep, RegexecNeverReportsAWrongMatch) {
  const Case c = {ERE, "(a|ab)(c|bcd)\\2", "abcdbcd", {{0, 7}, {0, 1}, {1, 4}}};
  for (long k = 0;; ++k) {
    Compiled re(c.pattern, c.cflags);
    ASSERT_EQ(re.rc, 0);
    regmatch_t m[3] = {{-5, -5}, {-5, -5}, {-5, -5}};
    posre_testing_fail_alloc(k);
    int rc = regexec(&re.re, c.subject.c_str(), 3, m, 0);
    bool failed = posre_testing_alloc_failed() != 0;
    posre_testing_fail_alloc(-1);
    if (!failed) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(m[2].rm_so, 1);
      EXPECT_EQ(m[2].rm_eo, 4);
      break;
    }
    EXPECT_EQ(rc, REG_NOMATCH) << "failing allocation " << k;
  }
}

}  // namespace
