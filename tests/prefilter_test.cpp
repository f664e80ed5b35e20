// Prefilters: the search with its vectorised candidate scans gives exactly
// the answers of the plain per-position search (set_reference_search), on a
// table of literal-led and first-byte patterns and on generated patterns
// and subjects, through both interfaces, forwards and backwards, with and
// without registers, under REG_ICASE, REG_NEWLINE, REG_NOTBOL/REG_NOTEOL
// and REG_STARTEND, in the C locale and in C.UTF-8 (where case-folded
// literals meet characters of other lengths that fold to ASCII, and
// literals above 0x7f meet their forms of every length); and the
// byte scans of every vector width the CPU offers find what a plain loop
// finds.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "nfa/nfa.h"
#include "prefilter/prefilter.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/locale.h"
#include "support/reference_pair.h"

namespace {

using posre_test::BufferCall;
using posre_test::Compiled;
using posre_test::ReferencePair;
using posre_test::Regs;
using posre_test::Rng;
using posre_test::ScopedLocale;
using posre_test::Syntax;

// Compares one pattern's searches over the subjects, prefilter against
// reference; returns the number of disagreements (each reported).
int ComparePosix(const std::string &pattern, int cflags, const std::vector<std::string> &subjects) {
  ReferencePair pair(pattern, cflags);
  if (!pair.ok()) return pair.differences();
  for (const std::string &s : subjects) {
    const int len = static_cast<int>(s.size());
    for (int eflags : {0, REG_NOTBOL, REG_NOTEOL}) {
      for (size_t nmatch : {size_t(0), size_t(1), size_t(4)}) pair.Regexec(s, nmatch, eflags);
      // A sub-range of the subject.
      const int from = len / 3, to = len - len / 4;
      pair.Regexec(s, 2, eflags | REG_STARTEND, from, to);
    }
  }
  return pair.differences();
}

int CompareBuffer(const std::string &pattern, reg_syntax_t syntax,
                  const std::vector<std::string> &subjects) {
  ReferencePair pair(pattern, Syntax{syntax});
  if (!pair.ok()) return pair.differences();
  for (const std::string &s : subjects) {
    const int len = static_cast<int>(s.size());
    const int starts[] = {0, len / 2, len};
    for (int start : starts)
      for (int range : {len - start, -start, (len - start) / 2})
        for (Regs regs : {Regs::kNone, Regs::kGrowable})
          pair.Buffer(s, {BufferCall::kSearch, start, range, 0, -1, regs});
  }
  return pair.differences();
}

// Literal-led patterns: the prefilter's domain, with what can follow a
// literal and what can stop the literal walk.  Wide: (in C.UTF-8) literals
// with characters of two to five bytes and case pairs of unequal lengths
// (dotless i, long s, the Kelvin sign, turned a), non-ASCII brackets.
std::string GeneratePattern(Rng &rng, bool utf8, bool wide = false) {
  static const char *const literals[] = {"ab", "Sher", "lock", "aab", "xyz", "Ab", "PQ", "e"};
  static const char *const tails[] = {"",      "c",     "[a-c]+", "(x|y)*", ".k",      "(b|c)\\1",
                                      "$",     "\\>",   "a*",     "[^a]",   ".{0,3}q", "(lock|man)",
                                      "|abz",  "|b",    "?",      "\\b"};
  static const char *const utf8_bits[] = {"\xc3\xa9", "\xe2\x82\xac", "\xc3\xa9[a\xc3\xa9]"};
  std::string p;
  switch (rng.below(5)) {
    case 0:  // a first-byte set
      p = rng.below(2) ? "[ab]x" : "(a|b|P)y";
      break;
    case 1:  // shared prefixes
      p = std::string("Sher") + (rng.below(2) ? "(lock|man)" : "lock|Sherman");
      break;
    default:
      p = literals[rng.below(sizeof literals / sizeof *literals)];
      if (utf8 && rng.below(3) == 0) p += utf8_bits[rng.below(3)];
      break;
  }
  if (wide) {
    static const char *const wide_bits[] = {
        "\xd0\xb6\xd0\x96",          // zhe, Zhe
        "\xe4\xb8\xad",              // U+4E2D
        "\xf0\x9f\x98\x80",          // U+1F600
        "\xf8\x88\x80\x80\x80",      // U+200000, five bytes
        "\xc4\xb1s",                 // dotless i, s
        "\xc5\xbfk",                 // long s, k
        "a\xe2\x84\xaa",             // Kelvin sign
        "\xc9\x90",                  // turned a (U+2C6F upper)
        "[\xd0\xb0-\xd1\x8f]",        // a Cyrillic range
        "[^\xc3\xa9]",
        "\xe4\xb8\xad\\b",
        "."};
    p += wide_bits[rng.below(sizeof wide_bits / sizeof *wide_bits)];
  }
  p += tails[rng.below(sizeof tails / sizeof *tails)];
  if (rng.below(6) == 0) p = "(" + p + ")";
  return p;
}

std::vector<std::string> GenerateSubjects(Rng &rng, bool utf8, bool wide = false) {
  static const char *const pieces[] = {"ab",   "Sher", "lock", "man", "SHER", "sHeR", "a",  "b",
                                       "c",    "x",    "y",    "z",   "\n",   " ",    "PQ", "pq",
                                       "aab",  "k",    "q",    "e",   "E",    "Ab",   "aB", "LOCK"};
  static const char *const utf8_pieces[] = {"\xc3\xa9", "\xc3\x89", "\xe2\x82\xac", "\xc3"};
  // The wide pattern pieces, their other cases and text that is not UTF-8.
  static const char *const wide_pieces[] = {
      "\xd0\xb6",         "\xd0\x96",     "\xe4\xb8\xad",     "\xf0\x9f\x98\x80",
      "\xf8\x88\x80\x80\x80", "\xc4\xb1",     "I",                "S",
      "K",                "\xc5\xbf",     "\xe2\x84\xaa",     "\xc9\x90",
      "\xe2\xb1\xaf",     "\xe4\xb8",     "\xc0\xaf",         "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\x80",         "\xc3\xa9",         "\xf0\x9f\x98"};
  std::vector<std::string> out;
  for (int i = 0; i < 12; ++i) {
    std::string s;
    const size_t n = rng.below(14);
    for (size_t j = 0; j < n; ++j) {
      if (wide && rng.below(3) == 0)
        s += wide_pieces[rng.below(sizeof wide_pieces / sizeof *wide_pieces)];
      else if (utf8 && rng.below(4) == 0)
        s += utf8_pieces[rng.below(4)];
      else
        s += pieces[rng.below(sizeof pieces / sizeof *pieces)];
    }
    out.push_back(s);
  }
  // A long subject in which candidates are frequent, so that the
  // prefilter switches itself off part-way.
  std::string many;
  for (int i = 0; i < 300; ++i) many += pieces[rng.below(6)];
  out.push_back(many);
  return out;
}

void RunGenerated(const char *locale, bool utf8, uint64_t seed, bool wide = false) {
  ScopedLocale scope(locale);
  if (!scope.ok()) GTEST_SKIP() << "locale " << locale << " unavailable";
  Rng rng{seed};
  int bad = 0;
  for (int i = 0; i < 150 && bad < 5; ++i) {
    const std::string pattern = GeneratePattern(rng, utf8, wide);
    const std::vector<std::string> subjects = GenerateSubjects(rng, utf8, wide);
    const int cflag_sets[] = {REG_EXTENDED, REG_EXTENDED | REG_ICASE, REG_EXTENDED | REG_NEWLINE,
                              REG_EXTENDED | REG_ICASE | REG_NEWLINE};
    bad += ComparePosix(pattern, cflag_sets[rng.below(4)], subjects);
    bad += CompareBuffer(pattern,
                         RE_POSIX_EXTENDED_SYNTAX | (rng.below(2) ? RE_IGNORE_CASE : 0), subjects);
  }
  EXPECT_EQ(bad, 0);
}

TEST(PrefilterTest, GeneratedPatternsAgreeWithTheReferenceInC) { RunGenerated("C", false, 11); }

TEST(PrefilterTest, GeneratedPatternsAgreeWithTheReferenceInUtf8) {
  RunGenerated("C.UTF-8", true, 29);
}

TEST(PrefilterTest, GeneratedMultibytePatternsAgreeWithTheReferenceInUtf8) {
  RunGenerated("C.UTF-8", true, 31, true);
}

// Each kind of prefilter, and patterns that get none, on subjects built
// around their literals.
struct KindCase {
  const char *pattern;
  int cflags;
  posre::re_prefilter::kind_t kind;
};

TEST(PrefilterTest, KindsAndTheirAnswers) {
  const KindCase cases[] = {
      {"Sherlock Holmes", REG_EXTENDED, posre::re_prefilter::LITERAL},
      {"Sherlock Holmes", REG_EXTENDED | REG_ICASE, posre::re_prefilter::LITERAL},
      {"P.lno", 0, posre::re_prefilter::LITERAL},  // a period takes any byte
      {"P.\\{1\\}lno", 0, posre::re_prefilter::LITERAL},
      {"P.*lno", 0, posre::re_prefilter::FIRST_BYTES},
      {"Pl.", 0, posre::re_prefilter::LITERAL},  // trailing periods dropped
      {"P.", 0, posre::re_prefilter::FIRST_BYTES},
      {"[\xe4\xe1\xe0\xe2]n", REG_EXTENDED, posre::re_prefilter::BYTE_RANGE},
      {"Sher(lock|man)", REG_EXTENDED, posre::re_prefilter::LITERAL},
      {"[ab]x", REG_EXTENDED, posre::re_prefilter::FIRST_BYTES},
      // Anchors narrow the matches; the DFA checks them at each candidate.
      {"^Sherlock", REG_EXTENDED, posre::re_prefilter::LITERAL},
      {"\\<Sher\\>|\\bSherman", REG_EXTENDED, posre::re_prefilter::LITERAL},
      // First bytes x and a: the strings xab and ab serve better.
      {"(^|x)ab", REG_EXTENDED | REG_NEWLINE, posre::re_prefilter::LITERALS},
      {"(^|X)A", REG_EXTENDED | REG_NEWLINE, posre::re_prefilter::FIRST_BYTES},
      {"a*b", REG_EXTENDED, posre::re_prefilter::FIRST_BYTES},
      {"x*", REG_EXTENDED, posre::re_prefilter::NONE},          // matches the empty string
      {"[a-z]+ing", REG_EXTENDED, posre::re_prefilter::NONE},   // too many first bytes
  };
  const std::vector<std::string> subjects = {
      "", "Sherlock Holmes", "xx Sherlock Holmes yy", "SHERLOCK holmes", "Sherlock Holme",
      "Pxlno Palno", "ab bx ax", "Sherman", "sherlock\nHolmes", "aaab", "singing",
      "P\nlno Pl", "\xe4n \xe1x \xe2", std::string(300, 'S') + "Sherlock Holmes",
      "xSher Sherman\nSherlock", "ab xab\nab",
      std::string(200, 'P') + "P lno" + std::string(40, 'S') + "sHERLOCK hOLMES"};
  for (const KindCase &c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiled re(c.pattern, c.cflags);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(posre::dfa_of(re.get())->prefilter.kind, c.kind);
    EXPECT_EQ(ComparePosix(c.pattern, c.cflags, subjects), 0);
  }
}

// Character literals under UTF-8: ASCII characters and periods, with and
// without case folding.  The literal's letters come in either ASCII case,
// as characters of other lengths that fold to them (dotless i, long s) or
// that do not (the Kelvin sign, dotted capital I), next to characters of
// two to six bytes, text that is not UTF-8 and characters above U+FFFFF
// (whose folding the prefilter does not learn); periods meet characters
// of every length.
std::string FoldedVariant(Rng &rng, const char *literal) {
  std::string s;
  for (const char *c = literal; *c != '\0'; ++c) {
    const char lower = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    if (lower == 'i' && rng.one_in(3))
      s += rng.one_in(4) ? "\xc4\xb0" : "\xc4\xb1";  // dotted capital I, dotless i
    else if (lower == 's' && rng.one_in(3))
      s += "\xc5\xbf";  // long s
    else if (lower == 'k' && rng.one_in(4))
      s += "\xe2\x84\xaa";  // Kelvin sign: no form of k here
    else if (rng.one_in(25) || (*c == '.' && rng.one_in(2)))
      s += rng.one_in(2) ? "\xf4\x90\x80\x80" : "\xe4\xb8\xad";
    else
      s += static_cast<char>(rng.one_in(2) ? toupper(static_cast<unsigned char>(*c)) : lower);
  }
  return s;
}

TEST(PrefilterTest, CharacterLiteralsInUtf8) {
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  const char *const patterns[] = {"linux", "LiNuX", "six", "sherlock holmes", "xs",  "s1x",
                                  "kelvin", "ab",   "is",  "q.x",             ".x",  ".vastrelm",
                                  "P.lno",  "a..b", "ii",  "abc(d|e)",        "nix+", "x\xc3\xa9z",
                                  "Straight", "p.*lno", "k[a-z]+"};
  static const char *const filler[] = {
      "l", "n", "u", "x", "s", "k", "h", "e", " ", "1", "a", "b", "\n", "\xc3\xa9", "\xc3\x89",
      "\xd0\xb6", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80",
      "\xf8\x88\x80\x80\x80", "\xfc\x84\x80\x80\x80\x80", "\x80", "\xc3", "\xff"};
  Rng rng{7};
  int bad = 0;
  for (const char *pattern : patterns) {
    SCOPED_TRACE(pattern);
    {
      // Characters above 0x7f end a character literal; without folding,
      // only a literal with a period is one.
      const bool short_literal = static_cast<unsigned char>(pattern[0]) >= 0x80;
      Compiled folded(pattern, REG_ICASE | REG_EXTENDED);
      ASSERT_TRUE(folded.ok());
      EXPECT_EQ(posre::dfa_of(folded.get())->prefilter.kind,
                short_literal ? posre::re_prefilter::NONE : posre::re_prefilter::CHARS);
      Compiled exact(pattern, REG_EXTENDED);
      ASSERT_TRUE(exact.ok());
      const posre::re_prefilter &pf = posre::dfa_of(exact.get())->prefilter;
      if (strchr(pattern, '.') != nullptr && strstr(pattern, ".*") == nullptr) {
        EXPECT_EQ(pf.kind, posre::re_prefilter::CHARS);
        EXPECT_GT(pf.nscan, 0);  // complete from the compiler
      }
    }
    std::vector<std::string> subjects;
    for (int i = 0; i < 24; ++i) {
      std::string s;
      const size_t n = rng.below(24);
      for (size_t j = 0; j < n; ++j)
        s += rng.one_in(4) ? FoldedVariant(rng, pattern) : filler[rng.below(std::size(filler))];
      subjects.push_back(s);
    }
    // Long enough for whole vectors between the candidates.
    std::string long_one;
    while (long_one.size() < 3000)
      long_one += rng.one_in(40) ? FoldedVariant(rng, pattern) : filler[rng.below(std::size(filler))];
    subjects.push_back(long_one);
    bad += ComparePosix(pattern, REG_ICASE, subjects);
    bad += ComparePosix(pattern, REG_ICASE | REG_EXTENDED | REG_NEWLINE, subjects);
    bad += ComparePosix(pattern, REG_EXTENDED, subjects);
    bad += CompareBuffer(pattern, RE_POSIX_EXTENDED_SYNTAX | RE_IGNORE_CASE, subjects);
    bad += CompareBuffer(pattern, RE_POSIX_EXTENDED_SYNTAX, subjects);
  }
  EXPECT_EQ(bad, 0);
}

// Case classes of the wide literal tests: every string of a class folds
// to the same character in C.UTF-8 (the wide small o U+1C82 to O, the
// long s to S, the Kelvin sign to itself), so each stands for the others
// in a subject; their lengths may differ (turned a and U+2C6F, long s).
const char *const kWideClasses[][3] = {
    {"\xd0\xbc", "\xd0\x9c", nullptr},            // m
    {"\xd0\xbe", "\xd0\x9e", "\xe1\xb2\x82"},     // o, O, wide o
    {"\xd1\x81", "\xd0\xa1", "\xe1\xb2\x83"},     // s, S, wide es
    {"\xd0\xba", "\xd0\x9a", nullptr},            // k
    {"\xd0\xb2", "\xd0\x92", "\xe1\xb2\x80"},     // v, V, rounded ve
    {"\xd0\xb0", "\xd0\x90", nullptr},            // a
    {"\xc3\xbc", "\xc3\x9c", nullptr},            // u with diaeresis
    {"\xcf\x83", "\xcf\x82", "\xce\xa3"},         // sigma, final sigma, Sigma
    {"\xce\xbf", "\xce\x9f", nullptr},            // omicron
    {"\xcf\x86", "\xce\xa6", nullptr},            // phi
    {"\xce\xaf", "\xce\x8a", nullptr},            // iota with tonos
    {"\xce\xb1", "\xce\x91", nullptr},            // alpha
    {"\xc2\xb5", "\xce\xbc", "\xce\x9c"},         // micro sign, mu, Mu
    {"\xc9\x90", "\xe2\xb1\xaf", nullptr},        // turned a, U+2C6F
    {"s", "S", "\xc5\xbf"},                       // s, S, long s
    {"i", "I", "\xc4\xb1"},                       // i, I, dotless i
    {"\xc3\x9f", nullptr, nullptr},               // sharp s: no capital folds to it
    {"\xe1\xba\x9e", nullptr, nullptr},           // capital sharp s
    {"\xc4\xb0", nullptr, nullptr},               // dotted capital I
    {"\xe2\x84\xaa", nullptr, nullptr},           // Kelvin sign
};

// A subject variant of a wide literal: each character in a form of its
// class (ASCII letters in either case), now and then broken: a truncated
// character, a stray lead or continuation byte, a character above U+FFFFF,
// or a character of another length in place of a period.
std::string WideVariant(Rng &rng, const std::string &literal) {
  std::string s;
  for (size_t at = 0; at < literal.size();) {
    size_t n = 1;
    const unsigned char lead = static_cast<unsigned char>(literal[at]);
    if (lead >= 0xc0) n = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    const std::string ch = literal.substr(at, n);
    at += n;
    std::string out = ch;
    for (const auto &cls : kWideClasses) {
      bool in = false;
      int size = 0;
      for (const char *m : cls)
        if (m != nullptr) in |= ch == m, ++size;
      if (in) out = cls[rng.below(static_cast<size_t>(size))];
    }
    if (out == ch && n == 1 && isalpha(static_cast<unsigned char>(ch[0])))
      out = static_cast<char>(rng.one_in(2) ? toupper(ch[0]) : tolower(ch[0]));
    if (ch == "." && rng.one_in(2)) out = rng.one_in(2) ? "\xe4\xb8\xad" : "\xd0\x96";
    switch (rng.below(24)) {
      case 0: if (out.size() > 1) out.pop_back(); break;
      case 1: out = "\xc3" + out; break;
      case 2: out += "\x80"; break;
      case 3: out = "\xf4\x90\x80\x80"; break;
      default: break;
    }
    s += out;
  }
  return s;
}

// Case-folded literals with characters above 0x7f: the prefilter scans
// for bytes of a run of characters whose forms share one length, verifies
// the characters around it, and must find what the reference finds, with
// the subject's forms of every length, invalid and truncated sequences
// and characters above U+FFFFF next to and inside the candidates.
// The forms a cache learnt hold in the locale it learnt them in: after a
// switch to a locale that folds otherwise (in tr_TR, i folds to U+0130),
// the same compiled pattern and cache still find every match.
TEST(PrefilterTest, FoldedLiteralsFollowTheSearchLocale) {
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  Compiled fast("\xc4\xb0x", REG_ICASE);  // U+0130 x
  Compiled ref("\xc4\xb0x", REG_ICASE);
  ASSERT_TRUE(fast.ok() && ref.ok());
  posre::set_eager_fold_forms(fast.get(), true);
  posre::set_reference_search(ref.get(), true);
  const std::string text = std::string(4096, 'a') + "\xc4\xb0X";
  regmatch_t m[1];
  ASSERT_EQ(regexec(fast.get(), text.c_str(), 1, m, 0), 0);  // learns in C.UTF-8
  EXPECT_EQ(m[0].rm_so, 4096);
  ScopedLocale turkish("tr_TR.UTF-8");
  if (!turkish.ok()) GTEST_SKIP() << "tr_TR.UTF-8 unavailable";
  for (const char *subject : {"ix", "-- iX --", "\xc4\xb0x", "Ix"}) {
    EXPECT_EQ(regexec(fast.get(), subject, 0, nullptr, 0), regexec(ref.get(), subject, 0, nullptr, 0))
        << subject;
  }
  EXPECT_EQ(regexec(fast.get(), "ix", 0, nullptr, 0), 0);
  // Backwards too, through a pattern buffer compiled in C.UTF-8.
  ReferencePair buffer("\xc4\xb0x", posre_test::SyntaxForCflags(REG_EXTENDED | REG_ICASE));
  ASSERT_TRUE(buffer.ok());
  {
    ScopedLocale back("C.UTF-8");
    ASSERT_TRUE(back.ok());
    buffer.Buffer("-- \xc4\xb0x --", {posre_test::BufferCall::kSearch, 8, -8});
  }
  for (const char *subject : {"-- ix --", "ix", "--IX"}) {
    const int len = static_cast<int>(strlen(subject));
    buffer.Buffer(subject, {posre_test::BufferCall::kSearch, len, -len});
    buffer.Buffer(subject, {posre_test::BufferCall::kSearch, 0, len});
  }
  EXPECT_EQ(buffer.differences(), 0);
}

TEST(PrefilterTest, WideCaseFoldedLiterals) {
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  struct WideCase {
    const char *pattern;
    bool window;  // whether the completed record scans a run
  };
  const WideCase cases[] = {
      {"\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", true},  // moskva
      {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90", true},  // MOSKVA
      {"\xd0\xbc\xd0\xbe\xd1\x81.\xd0\xb2\xd0\xb0", true},          // mos.va
      {"\xc3\xbc\142er", true},                                     // ueber
      {"\xc3\x9c\102ER", true},
      {"ab \xc3\xbc\142er", true},
      {"\xc3\xbc(ber|x)", true},
      {"x.\xc3\xbc", true},
      {"\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1", true},  // sophia
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91", true},
      {"\xcf\x82", true},
      {"\xce\xa3", true},
      {"stra\xc3\x9f\145", true},
      {"STRA\xe1\xba\x9e\105", true},
      {"\xc3\x9f", true},
      {"\xe1\xba\x9e", true},
      {"\xc4\xb1x", false},  // the dotless i is I to the compiler: no wide literal
      {"\xc4\xb0z", true},
      {"\xc5\xbft\xc3\xbc", true},
      {"\xe2\x84\xaa\145lvin", true},
      {"\xc2\xb5.k", true},
      {"\xce\x9c", true},
      {"\xc9\x90", false},  // forms of two and three bytes: no run
      {"x\xe2\xb1\xaf\171", true},
      {"\xd0\xbc\xc9\x90\xd0\xb0", true},
      {"\xc3\xbc[a-z]+", true},
      {"\xc3\xbc\\>", true},
  };
  static const char *const filler[] = {
      " ", "\n", "e", "r", "\xd0\xb8", "\xd0\xbd", "\xd0\xbe", "\xd0\xbc", "\xc3\xa4", "\xc3\xbc",
      "\xce\xbf", "\xcf\x82", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80",
      "\xf8\x88\x80\x80\x80", "\x80", "\xbc", "\xc3", "\xd0", "\xe1\xb2", "\xff"};
  Rng rng{11};
  int bad = 0;
  for (const WideCase &c : cases) {
    SCOPED_TRACE(c.pattern);
    {
      Compiled re(c.pattern, REG_ICASE | REG_EXTENDED);
      ASSERT_TRUE(re.ok());
      const posre::re_prefilter &compiled = posre::dfa_of(re.get())->prefilter;
      EXPECT_EQ(compiled.kind, posre::re_prefilter::CHARS);
      posre::re_prefilter pf{};
      posre::prefilter_fold_forms(&compiled, &pf);
      EXPECT_EQ(pf.kind == posre::re_prefilter::CHARS && pf.window, c.window);
      posre::prefilter_release(&pf);
    }
    const std::string literal = c.pattern;
    std::vector<std::string> subjects;
    for (int i = 0; i < 24; ++i) {
      std::string s;
      const size_t n = rng.below(20);
      for (size_t j = 0; j < n; ++j)
        s += rng.one_in(3) ? WideVariant(rng, literal) : filler[rng.below(std::size(filler))];
      subjects.push_back(s);
    }
    std::string long_one;
    while (long_one.size() < 3000)
      long_one += rng.one_in(30) ? WideVariant(rng, literal) : filler[rng.below(std::size(filler))];
    subjects.push_back(long_one);
    // A run of the literal's first characters: a candidate at nearly
    // every character, so that the prefilter switches itself off.
    std::string run;
    const std::string head = WideVariant(rng, literal).substr(0, 4);
    while (run.size() < 2000) run += head;
    subjects.push_back(run + WideVariant(rng, literal));
    bad += ComparePosix(c.pattern, REG_ICASE | REG_EXTENDED, subjects);
    bad += ComparePosix(c.pattern, REG_ICASE | REG_EXTENDED | REG_NEWLINE, subjects);
    bad += CompareBuffer(c.pattern, RE_POSIX_EXTENDED_SYNTAX | RE_IGNORE_CASE, subjects);
  }
  EXPECT_EQ(bad, 0);
}

// Without the test switch a search completes the folded literal's
// prefilter only after its cache has read megabytes: a line loop over
// more than that finds the reference's matches before and after.
TEST(PrefilterTest, CaseFoldedLiteralCompletedOnItsOwn) {
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  Rng rng{3};
  std::string text;
  const char *const lines[] = {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 the kernel\n",
                               "Stra\xc3\x9f\x65 und ein unix\n", "\xe4\xb8\xad\xe5\x9b\xbd lnux\n"};
  while (text.size() < (3u << 20)) {
    text += lines[rng.below(3)];
    if (rng.one_in(2000)) text += FoldedVariant(rng, "linux") + "\n";
  }
  Compiled fast("linux", REG_ICASE | REG_NEWLINE);
  Compiled ref("linux", REG_ICASE | REG_NEWLINE);
  ASSERT_TRUE(fast.ok() && ref.ok());
  posre::set_reference_search(ref.get(), true);
  const regoff_t len = static_cast<regoff_t>(text.size());
  int matches = 0;
  for (regoff_t at = 0; at < len;) {
    regmatch_t mf[1] = {{at, len}}, mr[1] = {{at, len}};
    const int rf = regexec(fast.get(), text.c_str(), 1, mf, REG_STARTEND);
    const int rr = regexec(ref.get(), text.c_str(), 1, mr, REG_STARTEND);
    ASSERT_EQ(rf, rr) << "from " << at;
    if (rf != 0) break;
    ASSERT_EQ(mf[0].rm_so, mr[0].rm_so) << "from " << at;
    ASSERT_EQ(mf[0].rm_eo, mr[0].rm_eo) << "from " << at;
    ++matches;
    at = mf[0].rm_eo;
  }
  EXPECT_GT(matches, 5);
}

// The vector scans, at every width the CPU offers, find what a plain loop
// over the bytes finds: from every start to every end of generated subjects,
// so that each width's main loop and each remainder (narrower width, then
// byte by byte) are exercised.
TEST(PrefilterTest, EveryScannerFindsTheFirstScannedByte) {
  const KindCase cases[] = {
      {"[ab]x", REG_EXTENDED, posre::re_prefilter::FIRST_BYTES},
      {"[abc]x", REG_EXTENDED, posre::re_prefilter::FIRST_BYTES},
      {"[\xe4\xe1\xe0\xe2]n", REG_EXTENDED, posre::re_prefilter::BYTE_RANGE},
      {"Sherlock Holmes", REG_EXTENDED | REG_ICASE, posre::re_prefilter::LITERAL},
      {"Sherlock Holmes", REG_EXTENDED, posre::re_prefilter::LITERAL},  // one byte each
  };
  std::vector<posre::re_prefilter> records;
  for (const KindCase &c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiled re(c.pattern, c.cflags);
    ASSERT_TRUE(re.ok());
    records.push_back(posre::dfa_of(re.get())->prefilter);
    ASSERT_EQ(records.back().kind, c.kind);
  }
  {
    // Case-folded UTF-8 literals, completed as a search completes them: a
    // pair ("linux": the dotless i folds to I, so the pair avoids it) and
    // a single byte, and of the wide literals a lead byte paired with the
    // continuation bytes of a letter in both cases (Cyrillic m) and the
    // three continuation bytes of sigma; all also stop at every byte from
    // 0xf4 up.
    ScopedLocale utf8("C.UTF-8");
    if (utf8.ok()) {
      for (const char *pattern : {"linux", "i9", "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0",
                                  "\xcf\x83"}) {
        Compiled re(pattern, REG_ICASE);
        ASSERT_TRUE(re.ok());
        posre::re_prefilter pf;
        posre::prefilter_fold_forms(&posre::dfa_of(re.get())->prefilter, &pf);
        ASSERT_EQ(pf.kind, posre::re_prefilter::CHARS) << pattern;
        records.push_back(pf);
      }
      EXPECT_GE(records[records.size() - 4].pair_offset, 0);
      EXPECT_TRUE(records[records.size() - 2].window && records[records.size() - 2].pair_masked);
      EXPECT_EQ(records.back().nscan, 3);
    }
  }
  std::vector<posre::re_prefilter::scanner_t> scanners = {posre::re_prefilter::SCAN_PORTABLE};
#if defined(__x86_64__) || defined(__i386__)
  scanners.push_back(posre::re_prefilter::SCAN_SSE2);
  if (__builtin_cpu_supports("avx2")) scanners.push_back(posre::re_prefilter::SCAN_AVX2);
#endif
  Rng rng{42};
  for (posre::re_prefilter pf : records) {
    SCOPED_TRACE(int(pf.kind));
    const bool folded = pf.kind == posre::re_prefilter::CHARS;
    const bool pair =
        (pf.kind == posre::re_prefilter::LITERAL || folded) && pf.pair_offset >= 0;
    const int delta = pair ? pf.pair_offset - pf.scan_offset : 0;
    // Subject bytes: the scanned ones (and the pair's) among others, rare
    // enough that most scans run through whole vectors first.
    std::vector<unsigned char> alphabet = {'.', ' ', 'z', 0xe3, 0xe5, 0, 0xf3, 0xf4, 0xff};
    for (int j = 0; j < 3; ++j) alphabet.push_back(pf.scan[j]);
    if (pair)
      for (int j = 0; j < 3; ++j) alphabet.push_back(pf.pair[j]);
    auto in_scan = [&](unsigned char x) {
      if (pf.kind == posre::re_prefilter::BYTE_RANGE) return x >= pf.scan[0] && x <= pf.scan[1];
      return x == pf.scan[0] || x == pf.scan[1] || x == pf.scan[2];
    };
    for (int round = 0; round < 40; ++round) {
      std::vector<unsigned char> subject(150);
      for (unsigned char &b : subject)
        b = rng.one_in(24) ? alphabet[rng.below(alphabet.size())] : alphabet[rng.below(4)];
      const unsigned char *const base = subject.data();
      const int len = static_cast<int>(subject.size()) - delta;
      for (int from = 0; from < 80; from += 1 + (round & 3)) {
        for (int to = from; to <= len; ++to) {
          const unsigned char *want = nullptr;
          for (int q = from; q < to && want == nullptr; ++q)
            if ((in_scan(base[q]) && (!pair || (base[q + delta] == pf.pair[0] ||
                                                base[q + delta] == pf.pair[1] ||
                                                base[q + delta] == pf.pair[2]))) ||
                (folded && base[q] >= 0xf4))
              want = base + q;
          // Backwards (searches with a negative range): the last byte of
          // the scan's set, for the byte kinds.
          const unsigned char *want_last = nullptr, *want_last_pair = nullptr;
          for (int q = to - 1; q >= from && want_last == nullptr; --q)
            if (in_scan(base[q])) want_last = base + q;
          for (int q = to - 1; pair && q >= from && want_last_pair == nullptr; --q)
            if (in_scan(base[q]) && (base[q + delta] == pf.pair[0] ||
                                     base[q + delta] == pf.pair[1] || base[q + delta] == pf.pair[2]))
              want_last_pair = base + q;
          for (posre::re_prefilter::scanner_t scanner : scanners) {
            pf.scanner = scanner;
            const unsigned char *got =
                pair ? posre::prefilter_scan_pair(&pf, base + from, base + to, delta)
                     : posre::prefilter_scan(&pf, base + from, base + to);
            ASSERT_EQ(got, want) << "scanner " << int(scanner) << " from " << from << " to " << to;
            if (!folded) {
              ASSERT_EQ(posre::prefilter_scan_rev(&pf, base + from, base + to), want_last)
                  << "reverse, scanner " << int(scanner) << " from " << from << " to " << to;
              if (pair) {
                ASSERT_EQ(posre::prefilter_scan_pair_rev(&pf, base + from, base + to, delta),
                          want_last_pair)
                    << "reverse pair, scanner " << int(scanner) << " from " << from << " to " << to;
              }
            }
          }
        }
      }
    }
  }
  for (posre::re_prefilter &pf : records) posre::prefilter_release(&pf);
}

}  // namespace
