// The one runner of table cases through both interfaces.
//
// A TableCase is regcomp flags, a pattern, a subject and the expected
// spans (whole match, then every group; empty: no match).  RunRegexec
// compiles with regcomp and searches with regexec; RunReSearch compiles the
// same pattern with re_compile_pattern under the syntax word regcomp would
// use (and REG_NEWLINE's newline_anchor) and searches the whole subject with
// re_search into growable registers.  Both check, with gtest expectations,
// what every search must satisfy (the compile succeeds, the return value is
// a match or no match, nothing is written past the registers asked for, a
// re_search result is the start of register 0) and return the spans found.
// ExpectBothInterfaces compares both with the case's spans.

#ifndef POSRE_TESTS_SUPPORT_CASE_RUNNER_H
#define POSRE_TESTS_SUPPORT_CASE_RUNNER_H

#include <stddef.h>

#include <ostream>
#include <string>

#include "support/spans.h"

namespace posre_test {

struct TableCase {
  int cflags;
  std::string pattern;
  std::string subject;
  Spans spans;  // whole match, then groups 1..re_nsub; empty: no match
};

// "flags 1 pattern "(a)\1" subject "aa"", for failure messages.
std::string Describe(const TableCase &c);
void PrintTo(const TableCase &c, std::ostream *os);

// nmatch for "the whole match and every group".
constexpr size_t kAllGroups = static_cast<size_t>(-1);

// regexec with nmatch registers (kAllGroups: re_nsub + 1); the spans of all
// nmatch registers, or empty when there is no match.
Spans RunRegexec(const TableCase &c, size_t nmatch = kAllGroups);

// re_search over the whole subject; the whole match and every group, or
// empty when there is no match.
Spans RunReSearch(const TableCase &c);

// Both runners, each compared with c.spans.
void ExpectBothInterfaces(const TableCase &c);

// Twenty groups "(a|x)(b|x)...(t|x)" followed by \9\1, matched against
// "ab...tia": more groups than the register walk keeps inline.
TableCase TwentyGroupsCase();

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_CASE_RUNNER_H
