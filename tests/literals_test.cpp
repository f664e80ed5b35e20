// The literal set prefilter (lib/prefilter/literals.cpp).
//
// The matcher alone: on a table of sets (one-byte strings, strings that
// share prefixes or are prefixes of each other, more strings than
// buckets, up to the most strings a set takes, every fingerprint width
// and both bucket counts, strings longer than it keeps, bytes at both
// ends of the byte range, case folded through a table) and
// texts built from them, literal_set_find and literal_set_find_rev at every
// scanner the CPU offers find exactly the occurrences a plain loop finds,
// from every start, up to ends that are no multiple of a vector's width,
// with strings cut off at the text's end.  Then the sets compiled
// patterns get (which alternations reach the prefilter and which keep
// another), and searches of generated alternations of 2 to 200 words
// against the reference path (set_reference_search): plain, under
// REG_ICASE, between word anchors, in a group with registers, with
// REG_NEWLINE, through both interfaces, forwards and backwards, in the C
// locale, in C.UTF-8 and in an ISO-8859-1 locale (whose fold table pairs
// letters above 0x7f).

#include <gtest/gtest.h>

#include <ctype.h>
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

using posre::re_literal_set;
using posre::re_prefilter;
using posre_test::BufferCall;
using posre_test::Compiled;
using posre_test::ReferencePair;
using posre_test::Regs;
using posre_test::Rng;
using posre_test::ScopedLatin1Locale;
using posre_test::ScopedLocale;
using posre_test::Syntax;

// A fold table: the identity, or ASCII upper case (as single-byte
// REG_ICASE folds in the C locale).
struct Fold {
  unsigned char map[256];
  explicit Fold(bool icase) {
    for (int x = 0; x < 256; ++x)
      map[x] = static_cast<unsigned char>(icase && x >= 'a' && x <= 'z' ? x - 32 : x);
  }
};

// An owned set built from strings.
class Set {
 public:
  Set(const std::vector<std::string> &strings, const Fold &fold) {
    std::vector<const unsigned char *> ptrs;
    std::vector<int> lens;
    for (const std::string &s : strings) {
      ptrs.push_back(reinterpret_cast<const unsigned char *>(s.data()));
      lens.push_back(static_cast<int>(s.size()));
    }
    code_ = posre::literal_set_build(ptrs.data(), lens.data(), static_cast<int>(strings.size()),
                                     fold.map, &set_);
  }
  ~Set() { posre::literal_set_free(set_); }
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;
  int code() const { return code_; }
  re_literal_set *get() { return set_; }

 private:
  re_literal_set *set_ = nullptr;
  int code_;
};

// Whether one of the strings (cut to what a set keeps) begins at q and
// ends by len, its bytes compared after folding the text's.
bool OccursAt(const std::vector<std::string> &strings, const Fold &fold, const std::string &text,
              size_t q, size_t len) {
  for (const std::string &full : strings) {
    const std::string s = full.substr(0, re_literal_set::kMaxLength);
    if (q + s.size() > len) continue;
    size_t k = 0;
    while (k < s.size() && fold.map[static_cast<unsigned char>(text[q + k])] ==
                               static_cast<unsigned char>(s[k]))
      ++k;
    if (k == s.size()) return true;
  }
  return false;
}

// Texts of the strings, their prefixes, case variants and other bytes.
std::vector<std::string> Texts(Rng &rng, const std::vector<std::string> &strings) {
  static const char filler[] = {' ', 'x', '\n', '\0', 'q', 'a', 'Z', '\x80', '\xff', '\x0f'};
  std::vector<std::string> out;
  for (int t = 0; t < 8; ++t) {
    std::string s;
    const size_t want = rng.below(t < 4 ? 40 : 140);
    while (s.size() < want) {
      if (rng.one_in(3)) {
        std::string w = strings[rng.below(strings.size())];
        if (rng.one_in(3)) w = w.substr(0, rng.below(w.size() + 1));  // cut short
        for (char &c : w)
          if (rng.one_in(2)) c = static_cast<char>(islower(static_cast<unsigned char>(c))
                                                       ? toupper(static_cast<unsigned char>(c))
                                                       : tolower(static_cast<unsigned char>(c)));
        s += w;
      } else {
        s += filler[rng.below(sizeof filler)];
      }
    }
    out.push_back(s);
  }
  // A string at the very end, and one cut off by it.
  out.push_back(std::string(37, ' ') + strings[0]);
  out.push_back(std::string(45, 'x') + strings.back().substr(0, strings.back().size() - 1));
  return out;
}

struct MatcherCase {
  const char *name;
  std::vector<std::string> strings;
  bool icase;
};

std::vector<MatcherCase> MatcherCases() {
  std::vector<MatcherCase> cases = {
      {"one string", {"ab"}, false},
      {"one-byte strings", {"a", "xyz", "\n"}, false},
      {"shared prefixes", {"She", "Sher", "Sherlock", "Sherman", "Shelter"}, false},
      {"folded", {"SHERLOCK", "HOLMES", "WATSON", "IRENE"}, true},
      {"folded one byte", {"Q", "ZZ"}, true},
      {"nine strings, eight buckets",
       {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota"},
       false},
      {"byte range ends", {std::string("\0\x01", 2), "\xff\xfe", "\x80\x0f"}, false},
      {"longer than kept", {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopQ"}, false},
      {"overlapping", {"aa", "aaa", "abab"}, false},
  };
  // Generated sets over a small alphabet, so that the strings overlap and
  // fill every bucket: their sizes and shortest lengths give every
  // fingerprint width and both bucket counts, up to the most strings a
  // set holds.
  struct Generated {
    const char *name;
    size_t count, min_len;
    bool icase;
  };
  static const Generated generated[] = {
      {"twenty, four-byte fingerprints", 20, 4, false},
      {"ten, five-byte fingerprints", 10, 5, false},
      {"fifty, six bytes", 50, 6, false},
      {"a hundred, sixteen buckets", 100, 6, false},
      {"seventy folded, sixteen buckets", 70, 3, true},
      {"the most strings", re_literal_set::kMaxStrings, 2, false},
  };
  Rng rng{5};
  for (const Generated &g : generated) {
    MatcherCase c{g.name, {}, g.icase};
    while (c.strings.size() < g.count) {
      std::string w;
      const size_t n = g.min_len + rng.below(5);
      for (size_t i = 0; i < n; ++i) w += (g.icase ? "ABCDEXYZ" : "abcdexyz")[rng.below(8)];
      c.strings.push_back(w);
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(LiteralsTest, MatcherFindsEveryOccurrenceAtEveryScanner) {
  std::vector<re_literal_set::scanner_t> scanners = {re_literal_set::SCAN_PORTABLE};
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("ssse3")) scanners.push_back(re_literal_set::SCAN_SSSE3);
  if (__builtin_cpu_supports("avx2")) scanners.push_back(re_literal_set::SCAN_AVX2);
#endif
  Rng rng{17};
  bool widths[re_literal_set::kMaxWidth + 1] = {}, bucket_counts[2] = {};
  for (const MatcherCase &c : MatcherCases()) {
    SCOPED_TRACE(c.name);
    const Fold fold(c.icase);
    Set set(c.strings, fold);
    ASSERT_EQ(set.code(), REG_NOERROR);
    widths[set.get()->width] = true;
    bucket_counts[set.get()->fat] = true;
    for (const std::string &text : Texts(rng, c.strings)) {
      SCOPED_TRACE(posre_test::Escaped(text));
      const unsigned char *const base = reinterpret_cast<const unsigned char *>(text.data());
      const size_t len = text.size();
      // Every start, to the text's end and to a nearer end; occurrences
      // must also end by `limit`, which is the text's end or a byte short.
      for (size_t limit : {len, len > 0 ? len - 1 : 0}) {
        std::vector<bool> at(limit + 1, false);
        for (size_t q = 0; q < limit; ++q) at[q] = OccursAt(c.strings, fold, text, q, limit);
        for (size_t from = 0; from <= limit; ++from) {
          for (size_t to : {limit, from + (limit - from) / 3}) {
            const unsigned char *want = nullptr, *want_last = nullptr;
            for (size_t q = from; q < to && want == nullptr; ++q)
              if (at[q]) want = base + q;
            for (size_t q = to; q > from && want_last == nullptr; --q)
              if (at[q - 1]) want_last = base + q - 1;
            for (re_literal_set::scanner_t scanner : scanners) {
              set.get()->scanner = scanner;
              long long hits = 0;
              ASSERT_EQ(posre::literal_set_find(set.get(), base + from, base + to, base + limit,
                                                &hits),
                        want)
                  << "scanner " << int(scanner) << " from " << from << " to " << to << " limit "
                  << limit;
              ASSERT_EQ(posre::literal_set_find_rev(set.get(), base + from, base + to,
                                                    base + limit, &hits),
                        want_last)
                  << "backwards, scanner " << int(scanner) << " from " << from << " to " << to
                  << " limit " << limit;
              // A verified occurrence was a hit first.
              if (want != nullptr || want_last != nullptr) {
                ASSERT_GT(hits, 0);
              }
            }
          }
        }
      }
    }
  }
  // The table reaches every width and both bucket counts.
  for (int w = 1; w <= re_literal_set::kMaxWidth; ++w) EXPECT_TRUE(widths[w]) << "width " << w;
  EXPECT_TRUE(bucket_counts[0] && bucket_counts[1]);
}

TEST(LiteralsTest, SetsOutOfBoundsAreRefused) {
  const Fold fold(false);
  EXPECT_EQ(Set({}, fold).code(), REG_BADPAT);
  EXPECT_EQ(Set({"ab", ""}, fold).code(), REG_BADPAT);
  std::vector<std::string> too_many;
  for (int i = 0; i <= re_literal_set::kMaxStrings; ++i) too_many.push_back("w" + std::to_string(i));
  EXPECT_EQ(Set(too_many, fold).code(), REG_BADPAT);
  too_many.pop_back();
  EXPECT_EQ(Set(too_many, fold).code(), REG_NOERROR);
}

// ---------------------------------------------------------------------------
// Searches.
// ---------------------------------------------------------------------------

// The calls compared: regexec with and without registers, over a window
// and with REG_NOTBOL; re_search forwards and backwards from several
// starts, with and without registers; re_search_2 over a split.
int CompareCalls(const std::string &pattern, int cflags, const std::vector<std::string> &subjects) {
  ReferencePair posix(pattern, cflags);
  ReferencePair buffer(pattern, posre_test::SyntaxForCflags(cflags));
  if (!posix.ok() || !buffer.ok()) return posix.differences() + buffer.differences() + 1;
  buffer.SetBufferFields(false, false, (cflags & REG_NEWLINE) != 0, false);
  for (const std::string &s : subjects) {
    const int len = static_cast<int>(s.size());
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) posix.Regexec(s, n, 0);
    posix.Regexec(s, 2, REG_NOTBOL);
    posix.Regexec(s, 2, REG_STARTEND, len / 3, len - len / 5);
    using K = BufferCall;
    for (Regs regs : {Regs::kNone, Regs::kGrowable}) {
      for (int start : {0, len / 2, len}) {
        buffer.Buffer(s, {K::kSearch, start, len - start, 0, -1, regs});
        buffer.Buffer(s, {K::kSearch, start, -start, 0, -1, regs});
      }
      buffer.Buffer(s, {K::kSearch2, 0, len, len / 2, len, regs});
    }
  }
  return posix.differences() + buffer.differences();
}

// Words that overlap: over a small alphabet, with suffixes and with the
// prefixes of other words; in `wide`, sometimes a letter of two bytes
// (UTF-8 or Latin-1, as given).
std::vector<std::string> Words(Rng &rng, size_t n, const char *const *wide, size_t nwide) {
  static const char *const letters[] = {"a", "b", "e", "k", "o", "r", "s", "t", "H", "W"};
  std::vector<std::string> words;
  while (words.size() < n) {
    std::string w;
    const size_t len = 2 + rng.below(7);
    for (size_t i = 0; i < len; ++i)
      w += nwide > 0 && rng.one_in(10) ? wide[rng.below(nwide)] : rng.pick(letters);
    words.push_back(w);
    if (rng.one_in(3)) words.push_back(w + "ing");
    if (rng.one_in(4) && w.size() > 2) words.push_back(w.substr(0, w.size() - 1));
  }
  words.resize(n);
  return words;
}

// Subjects of the words (some in another case, some changed by a
// letter), separators, and long stretches without a word, where whole
// vectors are scanned between candidates.
std::vector<std::string> Subjects(Rng &rng, const std::vector<std::string> &words,
                                  const char *const *wide, size_t nwide) {
  static const char *const separators[] = {" ", "\n", ", ", "_", "1", "-", "  "};
  std::vector<std::string> out;
  for (int k = 0; k < 4; ++k) {
    std::string s;
    const size_t bytes = k == 3 ? 1500 : 20 + rng.below(200);
    while (s.size() < bytes) {
      if (k == 3 && !rng.one_in(8)) {
        s += "the quiet river ran on past the mill; ";
        continue;
      }
      std::string w = words[rng.below(words.size())];
      if (rng.one_in(3)) {
        for (char &c : w)
          if (isalpha(static_cast<unsigned char>(c)) && rng.one_in(2))
            c = static_cast<char>(c ^ 0x20);
      }
      if (rng.one_in(5) && !w.empty()) w[rng.below(w.size())] = 'x';
      if (nwide > 0 && rng.one_in(8)) w += wide[rng.below(nwide)];
      s += w;
      s += rng.pick(separators);
    }
    out.push_back(s);
  }
  return out;
}

std::string Join(const std::vector<std::string> &words) {
  std::string p;
  for (size_t i = 0; i < words.size(); ++i) p += (i > 0 ? "|" : "") + words[i];
  return p;
}

// Alternations of 2 to 200 words in several shapes and flag sets; the
// number of patterns that reached the prefilter into *reached.
int RunAlternations(uint64_t seed, const char *const *wide, size_t nwide, int *reached) {
  struct Shape {
    const char *before, *after;
    int cflags;
  };
  static const Shape shapes[] = {
      {"", "", REG_EXTENDED},
      {"", "", REG_EXTENDED | REG_ICASE},
      {"\\<(", ")\\>", REG_EXTENDED},
      {"\\<(", ")\\>", REG_EXTENDED | REG_ICASE | REG_NEWLINE},
      {"\\b(", ")s?", REG_EXTENDED | REG_NEWLINE},
      {"(", ")(ing)?", REG_EXTENDED | REG_ICASE},
      {"^(", ")$", REG_EXTENDED | REG_NEWLINE},
  };
  Rng rng{seed};
  int bad = 0;
  *reached = 0;
  for (size_t n : {size_t{2}, size_t{3}, size_t{9}, size_t{30}, size_t{80}, size_t{200}}) {
    for (const Shape &shape : shapes) {
      const std::vector<std::string> words = Words(rng, n, wide, nwide);
      const std::string pattern = shape.before + Join(words) + shape.after;
      SCOPED_TRACE(pattern.substr(0, 60) + " (" + std::to_string(n) + " words, flags " +
                   std::to_string(shape.cflags) + ")");
      Compiled re(pattern, shape.cflags);
      if (!re.ok()) return bad + 1;
      if (posre::dfa_of(re.get())->prefilter.kind == re_prefilter::LITERALS) ++*reached;
      bad += CompareCalls(pattern, shape.cflags, Subjects(rng, words, wide, nwide));
      if (bad > 5) return bad;
    }
  }
  return bad;
}

TEST(LiteralsTest, AlternationsAgreeWithTheReferenceInC) {
  int reached = 0;
  EXPECT_EQ(RunAlternations(101, nullptr, 0, &reached), 0);
  EXPECT_GT(reached, 20);
}

TEST(LiteralsTest, AlternationsAgreeWithTheReferenceInUtf8) {
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  static const char *const wide[] = {"\xc3\xa9", "\xc3\x89", "\xd0\xb6", "\xe4\xb8\xad"};
  int reached = 0;
  EXPECT_EQ(RunAlternations(102, wide, 4, &reached), 0);
  EXPECT_GT(reached, 10);  // not under REG_ICASE
}

TEST(LiteralsTest, AlternationsAgreeWithTheReferenceInLatin1) {
  ScopedLatin1Locale latin1;
  if (!latin1.ok()) GTEST_SKIP() << "no ISO-8859-1 locale";
  static const char *const wide[] = {"\xe9", "\xc9", "\xfc", "\xdc", "\xff"};
  int reached = 0;
  EXPECT_EQ(RunAlternations(103, wide, 5, &reached), 0);
  EXPECT_GT(reached, 20);
}

// Which patterns get the set, and that they answer as the reference does.
struct KindCase {
  const char *pattern;
  int cflags;
  bool literals;
};

TEST(LiteralsTest, WhichPatternsGetTheSet) {
  const KindCase cases[] = {
      {"foo|bar|bazz", REG_EXTENDED, true},
      {"Sherlock|Holmes|Watson|Irene|Adler|John|Baker", REG_EXTENDED, true},
      {"Sherlock|Holmes|Watson|Irene|Adler|John|Baker", REG_EXTENDED | REG_ICASE, true},
      {"Holmes.{0,25}Watson|Watson.{0,25}Holmes", REG_EXTENDED, true},
      {"Holmes.{0,25}Watson|Watson.{0,25}Holmes", REG_EXTENDED | REG_ICASE, true},
      {"Xab|Xcd", REG_EXTENDED, false},            // one rare first byte
      {"Xab|Ycd", REG_EXTENDED, true},             // two upper-case letters
      {"#ab|@cd|%ef", REG_EXTENDED, false},        // three rarer bytes
      {"(foo|bar)|X", REG_EXTENDED, false},        // a string of one byte
      {"\\<(alpha|beta|gamma)\\>", REG_EXTENDED, true},
      {"\\bfoo|bar\\b", REG_EXTENDED, true},
      {"(ab|cd)*xy", REG_EXTENDED, true},       // {ab, cd, xy}
      {"(foo|bar)\\1", REG_EXTENDED, true},     // back-references: per-start only
      {"(the|that|this)x", REG_EXTENDED, false},  // one literal, "th"
      {"a|bcd|efg", REG_EXTENDED, false},         // a string of one byte
      {"foo|bar|", REG_EXTENDED, false},          // the empty match
      {"foo|[a-z]x", REG_EXTENDED, false},        // a bracket first
      {"foo|.bar", REG_EXTENDED, false},          // a period first
  };
  const std::vector<std::string> subjects = {
      "",
      "foo bar bazz baz",
      "Sherlock Holmes and Dr. Watson met Irene Adler in Baker Street",
      "watson holmes HOLMES ... WATSON",
      "alphabet alpha beta gammas",
      "xfoo barx bar",
      "abcdabxy cdxy xy",
      "foofoo barbar foobar",
      "thex thatx thisx",
      "a bcd efg",
      "[a-z]x ax .bar xbar",
      "HX WX hx",
      "Xab Ycd #ab @cd %ef"};
  for (const KindCase &c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiled re(c.pattern, c.cflags);
    ASSERT_TRUE(re.ok());
    const re_prefilter &pf = posre::dfa_of(re.get())->prefilter;
    EXPECT_EQ(pf.kind == re_prefilter::LITERALS, c.literals);
    EXPECT_EQ(pf.set != nullptr, c.literals);
    EXPECT_EQ(CompareCalls(c.pattern, c.cflags, subjects), 0);
  }
  {
    // Under UTF-8: without REG_ICASE only (s, k and i have forms outside
    // ASCII there).
    ScopedLocale utf8("C.UTF-8");
    if (utf8.ok()) {
      const char *const names = "\xd0\x9f\xd1\x83\xd1\x88\xd0\xba\xd0\xb8\xd0\xbd|Goethe|Schiller";
      Compiled exact(names, REG_EXTENDED);
      Compiled folded("sky|kiss|ink", REG_EXTENDED | REG_ICASE);
      ASSERT_TRUE(exact.ok() && folded.ok());
      EXPECT_EQ(posre::dfa_of(exact.get())->prefilter.kind, re_prefilter::LITERALS);
      EXPECT_NE(posre::dfa_of(folded.get())->prefilter.kind, re_prefilter::LITERALS);
      EXPECT_EQ(CompareCalls(names, REG_EXTENDED,
                             {"Goethe \xd0\x9f\xd1\x83\xd1\x88\xd0\xba\xd0\xb8\xd0\xbd Schiller",
                              "\xd0\x9f\xd1\x83\xd1\x88 Goeth"}),
                0);
      EXPECT_EQ(CompareCalls("sky|kiss|ink", REG_EXTENDED | REG_ICASE,
                             {"\xc5\xbf\x6b\x79 \xe2\x84\xaaiss \xc4\xb1nk SKY"}),
                0);
    }
  }
}

}  // namespace
