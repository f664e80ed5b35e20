/*
 * Each runner compiles the case into its own local pattern, searches once and converts the
 * registers to spans, so the two share no state. A failed compile, a failed search and a plain
 * mismatch all return empty spans; the recorded expectations tell them apart. ExpectBothInterfaces
 * then compares each result with the case's spans.
 */
#include "support/case_runner.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/compiled.h"

namespace posre_test {

std::string Describe(const TableCase &c) {
  return "flags " + std::to_string(c.cflags) + " pattern \"" + c.pattern + "\" subject \"" +
         c.subject + "\"";
}

void PrintTo(const TableCase &c, std::ostream *os) { *os << Describe(c); }

Spans RunRegexec(const TableCase &c, size_t nmatch) {
  Compiled re(c.pattern, c.cflags);
  EXPECT_TRUE(re.ok()) << Describe(c) << ": " << re.message();
  if (!re.ok()) return {};
  const size_t n = nmatch == kAllGroups ? re->re_nsub + 1 : nmatch;
  // The extra entry also keeps m[n] valid when n is 0. The fill is -7 because regexec itself
  // stores -1 for unused groups.
  std::vector<regmatch_t> m(n + 1, regmatch_t{-7, -7});  // one guard entry
  const int rc = regexec(re.get(), c.subject.c_str(), n, n ? m.data() : nullptr, 0);
  EXPECT_TRUE(rc == 0 || rc == REG_NOMATCH) << Describe(c) << ": regexec returned " << rc;
  EXPECT_EQ(m[n].rm_so, -7) << Describe(c) << ": written past the " << n << " registers";
  EXPECT_EQ(m[n].rm_eo, -7) << Describe(c) << ": written past the " << n << " registers";
  if (rc != 0) return {};
  return SpansOf(m.data(), n);
}

Spans RunReSearch(const TableCase &c) {
  Compiled re(c.pattern, SyntaxForCflags(c.cflags));
  EXPECT_TRUE(re.ok()) << Describe(c) << ": " << re.message();
  if (!re.ok()) return {};
  re->newline_anchor = (c.cflags & REG_NEWLINE) != 0;
  Registers regs;
  const int len = static_cast<int>(c.subject.size());
  // With a range of len, a match may start at any offset from 0 to len, so an empty match at the
  // end counts.
  const int r = re_search(re.get(), c.subject.data(), len, 0, len, &regs.r);
  if (r < 0) {
    EXPECT_EQ(r, -1) << Describe(c);
    return {};
  }
  const size_t n = re->re_nsub + 1;
  EXPECT_GE(regs.r.num_regs, n) << Describe(c);
  EXPECT_EQ(r, regs.r.start[0]) << Describe(c);
  return SpansOf(regs.r, n);
}

void ExpectBothInterfaces(const TableCase &c) {
  Spans got = RunRegexec(c);
  EXPECT_EQ(got, c.spans) << "regexec, " << Describe(c) << ": got " << ShowSpans(got)
                          << ", want " << ShowSpans(c.spans);
  got = RunReSearch(c);
  EXPECT_EQ(got, c.spans) << "re_search, " << Describe(c) << ": got " << ShowSpans(got)
                          << ", want " << ShowSpans(c.spans);
}

TableCase TwentyGroupsCase() {
  TableCase c{REG_EXTENDED, "", "", {{0, 22}}};
  for (int i = 0; i < 20; ++i) {
    c.pattern += "(";
    c.pattern += static_cast<char>('a' + i);
    c.pattern += "|x)";
    c.subject += static_cast<char>('a' + i);
    c.spans.emplace_back(i, i + 1);
  }
  // Group 9 captured "i" and group 1 "a", so the back-references consume the appended "ia": 20
  // letters plus 2 give the whole match {0, 22}.
  c.pattern += "\\9\\1";
  c.subject += "ia";
  return c;
}

}  // namespace posre_test
