// Fastmaps and can_be_null: which first bytes the compiled pattern admits,
// through regcomp (which builds the fastmap itself) and through
// re_compile_pattern followed by re_compile_fastmap (with the caller's
// translation table), in the C locale and under C.UTF-8.

#include <gtest/gtest.h>

#include <locale.h>
#include <string.h>

#include <ostream>
#include <string>

#include "nfa/nfa.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/engine_fixtures.h"
#include "support/locale.h"
#include "support/translation.h"

namespace {

// The admitted bytes as a readable string: printable bytes as themselves,
// others as \xHH; "ALL" when every byte is admitted.
std::string describe(const char *fastmap) {
  int count = 0;
  for (int b = 0; b < 256; ++b) count += fastmap[b] != 0;
  if (count == 256) return "ALL";
  std::string out;
  for (int b = 0; b < 256; ++b) {
    if (!fastmap[b]) continue;
    if (b > 0x20 && b < 0x7f) {
      out += char(b);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    }
  }
  return out;
}

// All bytes except the listed ones.
std::string all_but(const std::string &excluded) {
  char fastmap[256];
  memset(fastmap, 1, sizeof fastmap);
  for (unsigned char c : excluded) fastmap[c] = 0;
  return describe(fastmap);
}

using posre_test::Compiled;
using posre_test::dfa_of;
using posre_test::Syntax;

struct FastmapCase {
  const char *locale;
  int cflags;
  const char *pattern;
  std::string admitted;
  bool can_be_null;
};

void PrintTo(const FastmapCase &c, std::ostream *os) {
  *os << c.locale << " cflags " << c.cflags << " \"" << c.pattern << "\"";
}

class RegcompFastmapTest : public ::testing::TestWithParam<FastmapCase> {};

TEST_P(RegcompFastmapTest, Admits) {
  const FastmapCase &c = GetParam();
  posre_test::ScopedLocale locale(c.locale);
  ASSERT_TRUE(locale.ok()) << c.locale;
  Compiled re(c.pattern, c.cflags);
  ASSERT_TRUE(re.ok()) << c.pattern;
  EXPECT_EQ(describe(re->fastmap), c.admitted) << "pattern " << c.pattern;
  EXPECT_EQ(re->can_be_null, c.can_be_null ? 1u : 0u);
  EXPECT_EQ(re->fastmap_accurate, 1u);
}

const int E = REG_EXTENDED;

INSTANTIATE_TEST_SUITE_P(
    SingleByte, RegcompFastmapTest,
    ::testing::Values(
        FastmapCase{"C", 0, "", "ALL", true},
        FastmapCase{"C", 0, "abc", "a", false},
        FastmapCase{"C", REG_ICASE, "a", "Aa", false},
        FastmapCase{"C", REG_ICASE, "Q", "Qq", false},
        FastmapCase{"C", E, "x*y", "xy", false},
        // The period comes before the end node: all bytes, but not null.
        FastmapCase{"C", 0, ".*", "ALL", false},
        FastmapCase{"C", E, "a?", "ALL", true},
        FastmapCase{"C", E, "a|b|c", "abc", false},
        FastmapCase{"C", E, "(a|)b", "ab", false},
        FastmapCase{"C", 0, "[b-d]x", "bcd", false},
        FastmapCase{"C", REG_ICASE, "[b-d]x", "BCDbcd", false},
        FastmapCase{"C", 0, "[^a]", all_but("a"), false},
        FastmapCase{"C", REG_NEWLINE, "[^a]", all_but("a\n"), false},
        // Four initial states: their union.
        FastmapCase{"C", 0, "^a", "a", false},
        FastmapCase{"C", E, "^a|\\<b|c", "abc", false},
        FastmapCase{"C", 0, "a$", "a", false},
        FastmapCase{"C", 0, "^$", "ALL", true},
        // A back reference to a group closed in the initial set passes
        // through, so what follows it can start a match.
        FastmapCase{"C", 0, "\\(a*\\)\\1x", "ax", false},
        FastmapCase{"C", 0, "\\(a\\)\\1x", "a", false},
        // A chain of such references: each one passed makes the next one
        // part of the initial set.
        FastmapCase{"C", 0, "\\(\\)\\1\\1\\1x", "x", false},
        FastmapCase{"C", E, "\\w", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz",
                    false}));

INSTANTIATE_TEST_SUITE_P(
    Utf8, RegcompFastmapTest,
    ::testing::Values(
        FastmapCase{"C.UTF-8", 0, "\xc3\xa9t\xc3\xa9", "\\xC3", false},
        FastmapCase{"C.UTF-8", REG_ICASE, "a", "Aa", false},
        // Folded to upper case in the pattern; the lower-case form's first
        // byte comes from the wide-character conversion.
        FastmapCase{"C.UTF-8", REG_ICASE, "\xc3\xa9", "\\xC3", false},
        FastmapCase{"C.UTF-8", REG_ICASE, "\xce\xa3", "\\xCE\\xCF", false},
        FastmapCase{"C.UTF-8", 0, "[\xc3\xa9z]", "z\\xC3", false},
        FastmapCase{"C.UTF-8", 0, ".", "ALL", false},
        // A non-matching multibyte bracket admits every byte that cannot
        // stand alone as a character, besides its single-byte part.
        FastmapCase{"C.UTF-8", 0, "[^a]", all_but("a"), false}));

// The pattern-buffer interface: re_compile_pattern leaves the fastmap to
// re_compile_fastmap, which honours the caller's translation table through
// the translated pattern.
TEST(CompileFastmap, PatternBufferWithTranslate) {
  const posre_test::Translation table = posre_test::Translation::Lowercase();
  Compiled re("Q|R", Syntax{RE_POSIX_EXTENDED_SYNTAX}, table);
  ASSERT_TRUE(re.ok()) << re.message();
  EXPECT_EQ(re->fastmap_accurate, 0u);
  EXPECT_EQ(re_compile_fastmap(re.get()), 0);
  EXPECT_EQ(re->fastmap_accurate, 1u);
  EXPECT_EQ(describe(re->fastmap), "qr");
  EXPECT_EQ(re->can_be_null, 0u);
}

TEST(CompileFastmap, RebuildClearsOldEntries) {
  Compiled re("k", Syntax{RE_POSIX_BASIC_SYNTAX});
  ASSERT_TRUE(re.ok()) << re.message();
  memset(re->fastmap, 1, 256);
  re_compile_fastmap(re.get());
  EXPECT_EQ(describe(re->fastmap), "k");
}

TEST(CompileFastmap, SharedInitialStateConsultedOnce) {
  // Without constraints the four initial states are one state.
  Compiled plain("ab*", 0);
  ASSERT_TRUE(plain.ok());
  const posre::re_dfa_t *dfa = dfa_of(plain.get());
  EXPECT_EQ(dfa->init_state, dfa->init_state_word);
  EXPECT_EQ(dfa->init_state, dfa->init_state_nl);
  EXPECT_EQ(dfa->init_state, dfa->init_state_begbuf);

  Compiled anchored("^a", 0);
  ASSERT_TRUE(anchored.ok());
  dfa = dfa_of(anchored.get());
  EXPECT_TRUE(dfa->init_state->has_constraint);
  EXPECT_NE(dfa->init_state, dfa->init_state_nl);
  EXPECT_NE(dfa->init_state_nl, dfa->init_state_begbuf);
  EXPECT_EQ(dfa->init_node, 0);
}

}  // namespace
