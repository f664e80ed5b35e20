// Large alternations (keyword lists) against the reference search.
//
// Lists of 10 to 5,000 generated words, built so that they share prefixes
// and suffixes, hold words that are prefixes of others and now and then an
// empty alternative, are compiled plain, case-insensitively, between word
// anchors (\b and \< \>), anchored to lines, and inside a group whose
// registers are asked for, through both interfaces, in the C locale and in
// C.UTF-8 (where some words hold letters outside ASCII).  Subjects are
// assembled from the list's words, near misses of them and separators, so
// that many starts begin a word of the list.  Every call is compared with
// the reference search (tests/support/reference_pair.h), under the default
// cache budget, under one of 1 MiB and, for the smaller lists, of 1 byte;
// a difference names the pattern by its first alternatives and size.  The
// short lists (outside REG_ICASE under UTF-8, and without an empty
// alternative) reach the literal set prefilter (prefilter/literals.cpp);
// the runs count that some do.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "nfa/nfa.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/locale.h"
#include "support/reference_pair.h"

namespace {

using posre_test::BufferCall;
using posre_test::ReferencePair;
using posre_test::Regs;
using posre_test::Rng;
using posre_test::ScopedLocale;
using posre_test::SyntaxForCflags;

constexpr int E = REG_EXTENDED;
constexpr int I = REG_ICASE;
constexpr int N = REG_NEWLINE;

// Words over a small alphabet, so that they overlap: stems, stems with
// suffixes, prefixes before stems, and the prefixes of other words.
std::vector<std::string> Words(Rng &rng, size_t n, bool utf8) {
  static const char *const letters[] = {"a", "b", "c", "d", "e", "k", "s", "t", "r", "o", "n"};
  static const char *const wide[] = {"\xc3\xa9", "\xd0\xb6", "\xc5\xbf", "\xe4\xb8\xad"};
  static const char *const suffixes[] = {"s", "ing", "ed", "er", "ness"};
  static const char *const prefixes[] = {"re", "un", "de", "on"};
  std::vector<std::string> words;
  while (words.size() < n) {
    std::string w;
    const size_t len = 2 + rng.below(7);
    for (size_t i = 0; i < len; ++i)
      w += utf8 && rng.one_in(12) ? rng.pick(wide) : rng.pick(letters);
    words.push_back(w);
    if (rng.one_in(2)) words.push_back(w + rng.pick(suffixes));
    if (rng.one_in(3)) words.push_back(rng.pick(prefixes) + w);
    if (rng.one_in(4) && w.size() > 3) words.push_back(w.substr(0, w.size() - 1));
  }
  words.resize(n);
  return words;
}

// A subject of words of the list, near misses (a letter changed, dropped
// or doubled, a case changed) and separators.
std::string Subject(Rng &rng, const std::vector<std::string> &words, size_t bytes) {
  static const char *const separators[] = {" ", " ", "\n", ", ", "_", "1", "-", "\xc3\xa9"};
  std::string s;
  while (s.size() < bytes) {
    std::string w = words[rng.below(words.size())];
    if (!w.empty()) {
      const size_t at = rng.below(w.size());
      switch (rng.below(6)) {
        case 0: w[at] = static_cast<char>('a' + rng.below(26)); break;
        case 1: w.erase(at, 1); break;
        case 2: w.insert(at, 1, w[at]); break;
        case 3:
          if (w[at] >= 'a' && w[at] <= 'z') w[at] = static_cast<char>(w[at] - 'a' + 'A');
          break;
        default: break;
      }
    }
    s += w;
    s += rng.pick(separators);
  }
  return s;
}

std::string Join(const std::vector<std::string> &words, bool empty_alternative) {
  std::string p;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) p += '|';
    p += words[i];
    if (empty_alternative && i == words.size() / 2) p += '|';
  }
  return p;
}

// The calls compared: regexec with and without registers and over a
// window; re_search forwards and backwards, with and without registers;
// re_search_2 over a split; re_match where the search found its match.
void Calls(ReferencePair &posix, ReferencePair &buffer, const std::string &s) {
  const int len = static_cast<int>(s.size());
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) posix.Regexec(s, n, 0);
  posix.Regexec(s, 2, REG_STARTEND | REG_NOTBOL, len / 3, len - len / 4);
  using K = BufferCall;
  for (Regs regs : {Regs::kNone, Regs::kGrowable}) {
    buffer.Buffer(s, {K::kSearch, 0, len, 0, -1, regs});
    buffer.Buffer(s, {K::kSearch, len / 2, len - len / 2, 0, -1, regs});
    buffer.Buffer(s, {K::kSearch, len, -len, 0, -1, regs});
    buffer.Buffer(s, {K::kSearch, len / 2, -(len / 2), 0, -1, regs});
    buffer.Buffer(s, {K::kSearch2, 0, len, len / 3, len, regs});
  }
  const int first = re_search(buffer.reference(), s.data(), len, 0, len, nullptr);
  if (first >= 0) buffer.Buffer(s, {K::kMatch, first, 0, 0, -1, Regs::kGrowable});
}

void RunLists(const char *locale, uint64_t seed) {
  ScopedLocale scope(locale);
  if (!scope.ok()) GTEST_SKIP() << "locale " << locale << " unavailable";
  const bool utf8 = strcmp(locale, "C") != 0;
  Rng rng{seed};
  struct Shape {
    const char *before, *after;
    int cflags;
  };
  static const Shape shapes[] = {
      {"", "", E},          {"", "", E | I},           {"\\b(", ")\\b", E},
      {"\\<(", ")\\>", E | I}, {"^(", ")$", E | N},   {"(", ")s?", E | N | I},
  };
  int bad = 0;
  int reached = 0;  // lists searched with the literal set prefilter
  for (size_t n : {size_t{10}, size_t{100}, size_t{1000}, size_t{5000}}) {
    for (const Shape &shape : shapes) {
      const std::vector<std::string> words = Words(rng, n, utf8);
      const bool empty = rng.one_in(5);
      // A list in a group with an empty alternative keeps its chain, whose
      // closures grow with the square of the words: such lists stay at
      // 1,000 words here.
      if (empty && n > 1000 && shape.before[0] != '\0') continue;
      const std::string pattern = shape.before + Join(words, empty) + shape.after;
      SCOPED_TRACE(words[0] + "|" + words[1] + "|... (" + std::to_string(n) + " words, flags " +
                   std::to_string(shape.cflags) + ")");
      ReferencePair posix(pattern, shape.cflags);
      ReferencePair buffer(pattern, SyntaxForCflags(shape.cflags));
      ASSERT_TRUE(posix.ok() && buffer.ok());
      {
        posre_test::Compiled re(pattern, shape.cflags);
        if (re.ok() && posre::dfa_of(re.get())->prefilter.kind == posre::re_prefilter::LITERALS)
          ++reached;
      }
      buffer.SetBufferFields(false, false, (shape.cflags & N) != 0, false);
      // Large lists get shorter subjects: the reference tries every start
      // with a state as wide as the list.
      const size_t bytes = n >= 1000 ? 600 : 2000;
      for (int k = 0; k < 2; ++k) Calls(posix, buffer, Subject(rng, words, bytes));
      // A budget that holds fewer states: the larger lists of words are
      // then searched without the scan's states.
      for (size_t budget : {size_t(1) << 20, size_t(1)}) {
        if (budget == 1 && n > 100) continue;
        posix.SetBudget(budget);
        buffer.SetBudget(budget);
        Calls(posix, buffer, Subject(rng, words, bytes));
      }
      bad += posix.differences() + buffer.differences();
    }
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reached, 3);
}

TEST(KeywordsTest, LargeAlternationsAgreeWithTheReferenceInC) { RunLists("C", 7); }

TEST(KeywordsTest, LargeAlternationsAgreeWithTheReferenceInUtf8) { RunLists("C.UTF-8", 8); }

// The groups a match reports do not depend on how the alternatives are
// joined: alternations with empty branches inside repeated groups, where
// the walk that assigns the groups comes back to an alternation after an
// empty iteration, a list of words beside them, and lists in a group with
// an empty alternative, where the empty word's place decides the group.
TEST(KeywordsTest, AlternativesInRepeatedGroupsKeepTheirRegisters) {
  struct Case {
    const char *pattern, *subject, *groups;
  };
  static const Case cases[] = {
      {"(a||b|||c|)*", "b", "0:1 0:1"},
      {"(a||b|||c|)*", "aab", "0:3 2:3"},
      {"(||b|||a|)*", "ba", "0:2 1:2"},
      {"(||b|||c|)+", "ab", "0:0 0:0"},
      {"(|a|..|b)+", "ab", "0:2 1:2"},
      {"(b{2}||a{0,2}|.{2}|b?b+|a|)+", "ba", "0:2 0:2"},
      {"(x||b|||a|)*", "ab", "0:2 1:2"},
      {"c|.||(||||[ab]|(||(|)*$||c|)+)", "", "0:0 -1:-1 -1:-1 -1:-1"},
      {"one|two|three|four|five|six|seven|eight|(n)ine", "an nine", "3:7 3:4"},
      {"(bacc|ab||b|bb|cbb|cbc|bx)[ab]?c", "bcA", "0:2 0:0"},
      {"(bacc|ab|b|bb|cbb|cbc|bx|)[ab]?c", "bcA", "0:2 0:1"},
  };
  for (const Case &c : cases) {
    regex_t re;
    ASSERT_EQ(regcomp(&re, c.pattern, REG_EXTENDED), 0) << c.pattern;
    std::vector<regmatch_t> m(re.re_nsub + 1);
    std::string got;
    if (regexec(&re, c.subject, m.size(), m.data(), 0) == 0)
      for (const regmatch_t &r : m)
        got += (got.empty() ? "" : " ") + std::to_string(r.rm_so) + ":" + std::to_string(r.rm_eo);
    EXPECT_EQ(got, c.groups) << c.pattern << " on \"" << c.subject << "\"";
    regfree(&re);
  }
}

// Lists of words in groups that nothing repeats report the groups that
// the same lists report as a chain of alternatives.  Each generated
// pattern is compiled twice: as it stands, and with the first letter of
// every list written as a one-letter bracket, which keeps that list a
// chain; the two must report the same groups on every subject.  Words
// over three letters overlap and are prefixes of one another, so that the
// choice of word decides where a group ends; some alternatives are empty;
// the lists stand beside other groups, back-references, optional and
// repeated lists.
TEST(KeywordsTest, ListsInGroupsReportTheGroupsOfTheirChains) {
  Rng rng{11};
  auto word = [&](bool chain) {
    std::string w;
    const size_t n = 1 + rng.below(4);
    for (size_t i = 0; i < n; ++i) {
      const char c = "abc"[rng.below(3)];
      w += chain && i == 0 ? std::string("[") + c + "]" : std::string(1, c);
    }
    return w;
  };
  // Each list is drawn once and written in both forms.
  auto list = [&](std::string *plain, std::string *chain) {
    const size_t n = 8 + rng.below(8);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t mark = rng.x;
      std::string w = word(false);
      rng.x = mark;
      std::string c = word(i == 0);
      if (i > 0 && rng.one_in(12)) w = c = "";
      *plain += (i ? "|" : "") + w;
      *chain += (i ? "|" : "") + c;
    }
  };
  int bad = 0;
  for (int t = 0; t < 3000 && bad < 10; ++t) {
    std::string plain, chain;
    const size_t parts = 1 + rng.below(3);
    for (size_t k = 0; k < parts; ++k) {
      std::string lp, lc;
      list(&lp, &lc);
      static const char *const forms[][2] = {
          {"(", ")"}, {"(", ")"},      {"a(", ")b"},    {"((", ")|c)"}, {"(", ")\\1"},
          {"(", ")?"}, {"(", ")*"},    {"(x|(", "))"}, {"(", ")[ab]?"}, {"b*(", ")"},
      };
      const auto &f = rng.pick(forms);
      plain += f[0] + lp + f[1];
      chain += f[0] + lc + f[1];
    }
    const int cflags = REG_EXTENDED | (rng.one_in(4) ? REG_ICASE : 0);
    regex_t a, b;
    ASSERT_EQ(regcomp(&a, plain.c_str(), cflags), 0) << plain;
    ASSERT_EQ(regcomp(&b, chain.c_str(), cflags), 0) << chain;
    ASSERT_EQ(a.re_nsub, b.re_nsub);
    for (int k = 0; k < 8; ++k) {
      std::string s;
      for (size_t n = rng.below(14); n > 0; --n) s += "abcA"[rng.below(4)];
      std::vector<regmatch_t> ma(a.re_nsub + 1), mb(b.re_nsub + 1);
      const int ra = regexec(&a, s.c_str(), ma.size(), ma.data(), 0);
      const int rb = regexec(&b, s.c_str(), mb.size(), mb.data(), 0);
      bool same = ra == rb;
      for (size_t g = 0; same && ra == 0 && g < ma.size(); ++g)
        same = ma[g].rm_so == mb[g].rm_so && ma[g].rm_eo == mb[g].rm_eo;
      if (!same) {
        ++bad;
        ADD_FAILURE() << plain << " on \"" << s << "\": other groups than " << chain;
      }
    }
    regfree(&a);
    regfree(&b);
  }
}

// Lists of 10,000 words compile, at the outermost level (with an empty
// alternative and without) and in a group between word anchors, and find
// their words where they are.
TEST(KeywordsTest, TenThousandWordsCompileAndMatch) {
  Rng rng{9};
  std::vector<std::string> words = Words(rng, 10000, false);
  for (bool empty : {false, true}) {
    const std::string list = Join(words, false) + (empty ? "|" : "");
    // A list in a group with an empty alternative keeps its chain, which
    // takes too much memory at this size.
    std::vector<std::string> patterns{list};
    if (!empty) patterns.push_back("\\<(" + list + ")\\>");
    for (const std::string &pattern : patterns) {
      SCOPED_TRACE(pattern.substr(0, 20) + (empty ? ", an empty alternative" : ""));
      regex_t re;
      ASSERT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED), 0);
      for (size_t i : {size_t{0}, size_t{4321}, size_t{9999}}) {
        const std::string s = "-- " + words[i] + " --";
        regmatch_t m[2];
        ASSERT_EQ(regexec(&re, s.c_str(), 2, m, 0), 0) << words[i];
        if (empty && re.re_nsub == 0) {
          EXPECT_EQ(m[0].rm_so, 0);  // the empty word, at the first start
          continue;
        }
        EXPECT_EQ(m[0].rm_so, 3);
        EXPECT_EQ(m[0].rm_eo, static_cast<regoff_t>(3 + words[i].size()));
        if (re.re_nsub == 1) {
          EXPECT_EQ(m[1].rm_eo, m[0].rm_eo);
        }
      }
      EXPECT_EQ(regexec(&re, "-- 1 --", 0, nullptr, 0), empty && re.re_nsub == 0 ? 0 : REG_NOMATCH);
      regfree(&re);
    }
  }
}

}  // namespace
