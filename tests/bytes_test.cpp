// The byte model of a compiled pattern (bytes/bytes.h), seen through
// searches.
//
// Locale: a pattern compiled under ISO-8859-1 and searched under C folds
// its single bytes and tells its word bytes as ISO-8859-1 does, on the
// default path and on the reference path alike (both read the model): e
// acute folds to E acute, and is a word byte before a start that the
// search begins at (the input buffer's context before its window).
//
// Classes: for a table of patterns, syntaxes and subject templates, in C,
// ISO-8859-1 and C.UTF-8, the bytes of one class (that fold to themselves
// and are characters of their own) give the same search outcomes when put
// into a template, and each byte gives the same on both paths; the
// model's own invariants (folding idempotent and the identity without
// REG_ICASE, classes numbered by their smallest byte, a class all word
// bytes or none, the newline and NUL alone) hold; and under REG_ICASE a
// byte and its folded form give the same outcome.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nfa/nfa.h"
#include "prefilter/prefilter.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/engine_fixtures.h"
#include "support/locale.h"
#include "support/reference_pair.h"

namespace {

using posre_test::BufferCall;
using posre_test::Compiled;
using posre_test::ReferencePair;
using posre_test::Regs;
using posre_test::ScopedLocale;
using posre_test::Syntax;

constexpr reg_syntax_t ERE = RE_POSIX_EXTENDED_SYNTAX;

// Where re_search finds a match from `start` forwards to the end:
// "start-end", or the return value when there is none.
std::string SearchOutcome(regex_t *re, const std::string &subject, int start) {
  posre_test::Registers regs;
  const int len = static_cast<int>(subject.size());
  const int at = re_search(re, subject.data(), len, start, len - start, regs.get());
  if (at < 0) return std::to_string(at);
  return std::to_string(at) + "-" + std::to_string(regs.r.end[0]);
}

// ---------------------------------------------------------------------------
// Compiled under ISO-8859-1, searched under C.
// ---------------------------------------------------------------------------

struct LocaleCase {
  const char *pattern;
  reg_syntax_t syntax;
  const char *subject;
  int start;
  const char *expected;  // SearchOutcome under the compile's locale
};

TEST(ByteModelTest, CompileLocaleGovernsSingleBytesAfterASwitch) {
  const LocaleCase cases[] = {
      // Folding: e acute folds to E acute, which the C locale would not do.
      {"\xe9", ERE | RE_IGNORE_CASE, "x\xe9", 0, "1-2"},
      {"\xc9t", ERE | RE_IGNORE_CASE, "\xe9T", 0, "0-2"},
      {"[\xc0-\xcf]+", ERE | RE_IGNORE_CASE, "a\xe0\xc9\xe9", 0, "1-4"},
      {"\xe9*x", ERE | RE_IGNORE_CASE, "\xc9\xe9x", 0, "0-3"},
      // Word bytes before a start the search begins at: e acute is one.
      {"\\<x", ERE | RE_IGNORE_CASE, "\xe9x", 1, "-1"},
      {"\\<x", ERE, "\xe9x", 1, "-1"},
      {"\\Bx", ERE | RE_IGNORE_CASE, "\xe9x", 1, "1-2"},
      {"\\bt\xe9", ERE | RE_IGNORE_CASE, "\xe9t\xc9", 1, "-1"},
      {"\\bt\xe9", ERE | RE_IGNORE_CASE, " T\xe9", 0, "1-3"},
      {"\xe9\\>", ERE, "\xe9\xe9", 0, "1-2"},
      {"x\\b", ERE | RE_IGNORE_CASE, "x\xe9 x", 0, "3-4"},
  };
  for (const LocaleCase &c : cases) {
    SCOPED_TRACE(posre_test::Escaped(c.pattern) + " on " + posre_test::Escaped(c.subject));
    // Entered afresh for each case: the C guard below cannot always put
    // back a locale that was loaded from the build's own directory.
    posre_test::ScopedLatin1Locale latin1;
    if (!latin1.ok()) GTEST_SKIP() << "no ISO-8859-1 locale";
    ReferencePair pair(c.pattern, Syntax{c.syntax});
    ASSERT_TRUE(pair.ok());
    const std::string subject = c.subject;
    // What the compile's locale gives, before the switch.
    EXPECT_EQ(SearchOutcome(pair.fast(), subject, c.start), c.expected);
    EXPECT_EQ(SearchOutcome(pair.reference(), subject, c.start), c.expected);
    ScopedLocale c_locale("C");
    ASSERT_TRUE(c_locale.ok());
    EXPECT_EQ(SearchOutcome(pair.fast(), subject, c.start), c.expected);
    EXPECT_EQ(SearchOutcome(pair.reference(), subject, c.start), c.expected);
    const int len = static_cast<int>(subject.size());
    for (int start = 0; start <= len; ++start) {
      pair.Buffer(subject, {BufferCall::kSearch, start, len - start, 0, -1, Regs::kGrowable});
      pair.Buffer(subject, {BufferCall::kMatch, start, 0, 0, -1, Regs::kGrowable});
    }
    pair.SetBudget(1);
    pair.Buffer(subject, {BufferCall::kSearch, c.start, len - c.start, 0, -1, Regs::kGrowable});
    EXPECT_EQ(pair.differences(), 0);
  }
}

TEST(ByteModelTest, RegcompUnderIso88591SearchedUnderC) {
  posre_test::ScopedLatin1Locale latin1;
  if (!latin1.ok()) GTEST_SKIP() << "no ISO-8859-1 locale";
  ReferencePair pair("\\<\xc9t\xe9", REG_EXTENDED | REG_ICASE);
  ASSERT_TRUE(pair.ok());
  ScopedLocale c_locale("C");
  ASSERT_TRUE(c_locale.ok());
  for (const char *subject : {"\xe9T\xc9", "a \xe9t\xe9", "a\xe9t\xe9", "\xc9t\xe9"}) {
    const int len = static_cast<int>(strlen(subject));
    for (int so = 0; so <= len; ++so) {
      pair.Regexec(subject, 1, REG_STARTEND, so, len);
      pair.Regexec(subject, 1, REG_STARTEND | REG_NOTBOL, so, len);
    }
  }
  EXPECT_EQ(pair.differences(), 0);
  regmatch_t m[1];
  ASSERT_EQ(regexec(pair.fast(), "a \xe9T\xc9", 1, m, 0), 0);
  EXPECT_EQ(m[0].rm_so, 2);
  EXPECT_EQ(regexec(pair.fast(), "a\xe9t\xe9", 1, m, 0), REG_NOMATCH);
  EXPECT_EQ(regexec(pair.reference(), "a\xe9t\xe9", 1, m, 0), REG_NOMATCH);
}

// ---------------------------------------------------------------------------
// Byte classes.
// ---------------------------------------------------------------------------

struct ClassCase {
  const char *pattern;
  reg_syntax_t syntax;
};

const ClassCase kClassCases[] = {
    {"a[b-d]x", ERE},
    {"[[:alpha:]_]+", ERE},
    {"\\<.\\>", ERE},
    {"[^a\n]z", ERE},
    {"(ab|[0-9])\\b", ERE},
    {"\\w\\W", ERE},
    {"x.y", ERE | RE_PERIOD_NOT_NUL},
    {"x.y", ERE & ~RE_PERIOD_MATCHES_NEWLINE},
    {"^.$", ERE},
    {"[[:upper:]]x|b", ERE | RE_IGNORE_CASE},
    {"[\xe0-\xef]x", ERE | RE_IGNORE_CASE},
    {"\xe9|b", ERE | RE_IGNORE_CASE},
    {"[[:punct:][:digit:]]+\\B", ERE},
};

// Subject templates; Q is replaced by the byte under test.
const char *const kTemplates[] = {"xQy", "aQx", "Q", "QQ", " Q ", "\nQ\n", "abQ", "Qz"};

std::string Fill(const char *tmpl, unsigned char b) {
  std::string s = tmpl;
  for (char &ch : s)
    if (ch == 'Q') ch = static_cast<char>(b);
  return s;
}

// Every template's outcome for byte b, as one string.
std::string Outcomes(regex_t *re, unsigned char b) {
  std::string all;
  for (const char *tmpl : kTemplates) {
    const std::string s = Fill(tmpl, b);
    all += SearchOutcome(re, s, 0) + "," + SearchOutcome(re, s, 1) + ";";
  }
  return all;
}

void CheckClasses(const char *locale_name) {
  for (const ClassCase &c : kClassCases) {
    SCOPED_TRACE(std::string(locale_name) + " " + posre_test::Escaped(c.pattern));
    Compiled fast(c.pattern, Syntax{c.syntax});
    Compiled reference(c.pattern, Syntax{c.syntax});
    if (!fast.ok()) continue;  // a byte range that is no text in this locale
    ASSERT_TRUE(reference.ok());
    posre::set_reference_search(reference.get(), true);
    const posre::re_byte_model &m = posre_test::dfa_of(fast.get())->bytes;
    const bool icase = (c.syntax & RE_IGNORE_CASE) != 0;

    ASSERT_GE(m.nclasses, 1);
    ASSERT_LE(m.nclasses, 256);
    int next_new = 0;  // classes are numbered by their smallest byte
    unsigned char smallest[256] = {};  // of each class numbered so far
    for (int b = 0; b < 256; ++b) {
      const unsigned char u = static_cast<unsigned char>(b);
      const int k = m.byte_class[b];
      ASSERT_LT(k, m.nclasses) << b;
      ASSERT_LE(k, next_new) << b;
      if (k == next_new) {
        smallest[k] = u;
        ++next_new;
      }
      const unsigned char rep = smallest[k];
      EXPECT_EQ(posre::byte_model_word(&m, u), posre::byte_model_word(&m, rep)) << b;
      if (b == '\n' || b == '\0' || rep == '\n' || rep == '\0') {
        EXPECT_EQ(rep, b) << b;
      }
      EXPECT_EQ(m.fold[m.fold[b]], m.fold[b]) << b;
      if (!icase) {
        EXPECT_EQ(m.fold[b], b) << b;
      }
    }
    EXPECT_EQ(next_new, m.nclasses);

    // Behaviour.  A subject byte searches as its folded form does; and
    // processed bytes (those folding to themselves) of one class search
    // alike.  In a multi-byte locale only the bytes that are characters
    // of their own: the others are read as (parts of) wide characters,
    // which the model leaves to the search's locale.
    const posre::re_dfa_t *dfa = posre_test::dfa_of(fast.get());
    auto single = [&](int b) {
      return dfa->sb_char == nullptr || posre::bitset_contain(dfa->sb_char, b);
    };
    std::vector<std::string> fast_of(256), reference_of(256);
    for (int b = 0; b < 256; ++b) {
      if (!single(b)) continue;
      fast_of[b] = Outcomes(fast.get(), static_cast<unsigned char>(b));
      reference_of[b] = Outcomes(reference.get(), static_cast<unsigned char>(b));
    }
    int first_of_class[256];
    for (int &x : first_of_class) x = -1;
    int bad = 0;
    for (int b = 0; b < 256 && bad < 5; ++b) {
      if (!single(b)) continue;
      const int k = m.byte_class[b];
      if (fast_of[b] != reference_of[b]) {
        ++bad;
        ADD_FAILURE() << "byte " << b << ": default " << fast_of[b] << " reference "
                      << reference_of[b];
      }
      if (single(m.fold[b]) && reference_of[b] != reference_of[m.fold[b]]) {
        ++bad;
        ADD_FAILURE() << "byte " << b << ": " << reference_of[b] << " but its folded form "
                      << int(m.fold[b]) << ": " << reference_of[m.fold[b]];
      }
      if (m.fold[b] != b) continue;
      if (first_of_class[k] < 0) {
        first_of_class[k] = b;
      } else if (reference_of[b] != reference_of[first_of_class[k]]) {
        ++bad;
        ADD_FAILURE() << "byte " << b << " (class " << k << "): " << reference_of[b]
                      << " but byte " << first_of_class[k] << " of its class: "
                      << reference_of[first_of_class[k]];
      }
    }
  }
}

TEST(ByteModelTest, BytesOfAClassSearchAlikeInC) {
  ScopedLocale c("C");
  ASSERT_TRUE(c.ok());
  CheckClasses("C");
}

TEST(ByteModelTest, BytesOfAClassSearchAlikeInIso88591) {
  posre_test::ScopedLatin1Locale latin1;
  if (!latin1.ok()) GTEST_SKIP() << "no ISO-8859-1 locale";
  CheckClasses("ISO-8859-1");
}

TEST(ByteModelTest, BytesOfAClassSearchAlikeInUtf8) {
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  CheckClasses("C.UTF-8");
}

// Folding under UTF-8 stays within ASCII; without REG_ICASE there is none.
TEST(ByteModelTest, Utf8FoldsAsciiOnly) {
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 unavailable";
  Compiled icase("a", REG_ICASE);
  ASSERT_TRUE(icase.ok());
  const posre::re_byte_model &m = posre_test::dfa_of(icase.get())->bytes;
  for (int b = 0; b < 256; ++b) {
    const int want = b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b;
    EXPECT_EQ(m.fold[b], want) << b;
  }
}

}  // namespace
