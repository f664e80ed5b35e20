// Compile entry points: regcomp, re_compile_pattern and regfree, and the
// pattern buffer and compiled-pattern record they leave behind.
//
// Error codes are checked in tables of (flags or syntax word, pattern);
// the pattern-buffer fields, the byte classes and the invariants of the
// state table are checked directly on the record behind `buffer`.  Parser-specific errors are covered more
// thoroughly by the parser's own tests; here each code appears once, to see
// that it travels through both entry points.

#include <gtest/gtest.h>

#include <locale.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "api/api.h"
#include "nfa/nfa.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/engine_fixtures.h"
#include "support/locale.h"
#include "support/translation.h"

namespace {

using posre::re_dfa_t;
using posre_test::Compiled;

const re_dfa_t *dfa_of(const regex_t &re) { return posre_test::dfa_of(&re); }

struct RegcompCase {
  int cflags;
  const char *pattern;
  int expected;
};

void PrintTo(const RegcompCase &c, std::ostream *os) {
  *os << "cflags " << c.cflags << " \"" << c.pattern << "\"";
}

class RegcompErrorTest : public ::testing::TestWithParam<RegcompCase> {};

TEST_P(RegcompErrorTest, ReturnsCode) {
  const RegcompCase &c = GetParam();
  regex_t re;
  memset(&re, 0xa5, sizeof re);  // regcomp must not rely on a zeroed record
  int ret = regcomp(&re, c.pattern, c.cflags);
  EXPECT_EQ(ret, c.expected) << "pattern \"" << c.pattern << "\" cflags " << c.cflags;
  if (ret == 0) {
    EXPECT_NE(re.buffer, nullptr);
    EXPECT_NE(re.fastmap, nullptr);
    EXPECT_EQ(re.fastmap_accurate, 1u);
  } else {
    EXPECT_EQ(re.buffer, nullptr);
    EXPECT_EQ(re.fastmap, nullptr);
    EXPECT_EQ(re.allocated, 0u);
  }
  regfree(&re);  // harmless after a failure too
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegcompErrorTest,
    ::testing::Values(
        RegcompCase{0, "", REG_NOERROR}, RegcompCase{REG_EXTENDED, "", REG_NOERROR},
        RegcompCase{0, "abc", REG_NOERROR},
        // A stray closing parenthesis: ordinary in ERE, an error in BRE,
        // reported by POSIX like an unmatched opening one.
        RegcompCase{REG_EXTENDED, "a)", REG_NOERROR}, RegcompCase{0, "a\\)", REG_EPAREN},
        RegcompCase{0, "\\)", REG_EPAREN}, RegcompCase{REG_EXTENDED, "(a", REG_EPAREN},
        RegcompCase{0, "\\(a", REG_EPAREN}, RegcompCase{REG_EXTENDED, "a{1", REG_EBRACE},
        RegcompCase{REG_EXTENDED, "a{2,1}", REG_BADBR},
        RegcompCase{REG_EXTENDED, "a{32768}", REG_BADBR},
        RegcompCase{REG_EXTENDED, "*a", REG_BADRPT}, RegcompCase{0, "a**", REG_BADRPT},
        RegcompCase{0, "\\(a\\)\\2", REG_ESUBREG}, RegcompCase{0, "\\(a\\1\\)", REG_ESUBREG},
        RegcompCase{0, "a\\", REG_EESCAPE}, RegcompCase{0, "[a", REG_EBRACK},
        RegcompCase{0, "[[:nope:]]", REG_ECTYPE}, RegcompCase{0, "[z-a]", REG_ERANGE},
        RegcompCase{0, "\\(a\\)\\1", REG_NOERROR},
        RegcompCase{REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB, "(a|b)*c$",
                    REG_NOERROR}));

struct PatternCase {
  reg_syntax_t syntax;
  const char *pattern;
  const char *message;  // null for success
};

void PrintTo(const PatternCase &c, std::ostream *os) {
  *os << "syntax 0x" << std::hex << c.syntax << std::dec << " \"" << c.pattern << "\"";
}

class CompilePatternErrorTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(CompilePatternErrorTest, ReturnsMessage) {
  const PatternCase &c = GetParam();
  reg_syntax_t saved = re_set_syntax(c.syntax);
  regex_t re;
  memset(&re, 0, sizeof re);
  char fastmap[256];
  re.fastmap = fastmap;
  const char *msg = re_compile_pattern(c.pattern, strlen(c.pattern), &re);
  re_set_syntax(saved);
  if (c.message == nullptr) {
    EXPECT_EQ(msg, nullptr) << msg;
    EXPECT_NE(re.buffer, nullptr);
  } else {
    ASSERT_NE(msg, nullptr) << "pattern \"" << c.pattern << "\"";
    EXPECT_STREQ(msg, c.message);
    EXPECT_EQ(re.buffer, nullptr);
    EXPECT_EQ(re.allocated, 0u);
    EXPECT_EQ(re.fastmap, fastmap);  // the caller's fastmap survives
  }
  re.fastmap = nullptr;
  regfree(&re);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompilePatternErrorTest,
    ::testing::Values(
        PatternCase{RE_POSIX_BASIC_SYNTAX, "a\\)", "Unmatched ) or \\)"},
        PatternCase{RE_POSIX_BASIC_SYNTAX, "\\(a", "Unmatched ( or \\("},
        PatternCase{RE_POSIX_EXTENDED_SYNTAX, "a)", nullptr},
        PatternCase{RE_POSIX_EXTENDED_SYNTAX & ~RE_STRAY_RPAREN_ORDINARY, "a)",
                    "Unmatched ) or \\)"},
        PatternCase{RE_POSIX_EXTENDED_SYNTAX, "a{1", "Unmatched \\{"},
        PatternCase{RE_POSIX_EXTENDED_SYNTAX, "a{2,1}", "Invalid content of \\{\\}"},
        PatternCase{RE_POSIX_BASIC_SYNTAX, "[a", "Unmatched [ or [^"},
        PatternCase{RE_POSIX_BASIC_SYNTAX, "\\(a\\)\\2", "Invalid back reference"},
        PatternCase{RE_POSIX_BASIC_SYNTAX, "a\\", "Trailing backslash"},
        PatternCase{0, "a+?", nullptr}));

// The syntax word regcomp compiles with, for every combination of the
// three flags that affect it; REG_NOSUB changes nothing.
struct SyntaxCase {
  int cflags;
  reg_syntax_t syntax;
};

void PrintTo(const SyntaxCase &c, std::ostream *os) { *os << "cflags " << c.cflags; }

class RegcompSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(RegcompSyntaxTest, SyntaxWordAndFlags) {
  const SyntaxCase &c = GetParam();
  for (int nosub : {0, REG_NOSUB}) {
    regex_t re;
    ASSERT_EQ(regcomp(&re, "x\\{0\\}", c.cflags | nosub), 0);
    EXPECT_EQ(re.syntax, c.syntax) << std::hex << c.cflags;
    EXPECT_EQ(re.newline_anchor, (c.cflags & REG_NEWLINE) ? 1u : 0u);
    EXPECT_EQ(re.no_sub, nosub ? 1u : 0u);
    EXPECT_EQ(re.translate, nullptr);
    regfree(&re);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EightCombinations, RegcompSyntaxTest,
    ::testing::Values(SyntaxCase{0, 0x10102C6}, SyntaxCase{REG_NEWLINE, 0x1010386},
                      SyntaxCase{REG_ICASE, 0x14102C6},
                      SyntaxCase{REG_ICASE | REG_NEWLINE, 0x1410386},
                      SyntaxCase{REG_EXTENDED, 0x3B2FC},
                      SyntaxCase{REG_EXTENDED | REG_NEWLINE, 0x3B3BC},
                      SyntaxCase{REG_EXTENDED | REG_ICASE, 0x43B2FC},
                      SyntaxCase{REG_EXTENDED | REG_ICASE | REG_NEWLINE, 0x43B3BC}));

TEST(RegcompFields, PatternBufferAfterCompile) {
  regex_t re;
  ASSERT_EQ(regcomp(&re, "\\(a\\)\\(b\\(c\\)\\)", REG_NOSUB), 0);
  EXPECT_EQ(re.re_nsub, 3u);  // REG_NOSUB still compiles every group
  EXPECT_EQ(re.no_sub, 1u);
  // The compiled pattern lives in `buffer`: some bytes used, no more than
  // allocated.
  EXPECT_GT(re.used, 0u);
  EXPECT_LE(re.used, re.allocated);
  EXPECT_EQ(re.regs_allocated, unsigned(REGS_NONE));
  EXPECT_EQ(re.not_bol, 0u);
  EXPECT_EQ(re.not_eol, 0u);
  EXPECT_EQ(re.fastmap_accurate, 1u);
  EXPECT_EQ(re.can_be_null, 0u);
  const re_dfa_t *dfa = dfa_of(re);
  EXPECT_EQ(dfa->mb_cur_max, 1);
  EXPECT_EQ(dfa->sb_char, nullptr);
  EXPECT_EQ(dfa->str_tree, nullptr);  // the work area is gone
  EXPECT_EQ(dfa->str_tree_storage, nullptr);
  EXPECT_EQ(dfa->org_indices, nullptr);
  EXPECT_EQ(dfa->is_utf8, 0u);
  EXPECT_NE(dfa->init_state, nullptr);
  regfree(&re);
}

TEST(RegcompFields, WordCharacters) {
  regex_t re;
  ASSERT_EQ(regcomp(&re, "a", 0), 0);
  const re_dfa_t *dfa = dfa_of(re);
  for (int b = 0; b < 256; ++b) {
    bool word = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                b == '_';
    EXPECT_EQ(posre::byte_model_word(&dfa->bytes, static_cast<unsigned char>(b)), word) << b;
  }
  regfree(&re);
}

TEST(RegcompFields, SingleByteCharactersInUtf8) {
  posre_test::ScopedLocale locale("C.UTF-8");
  ASSERT_TRUE(locale.ok());
  regex_t re;
  ASSERT_EQ(regcomp(&re, "a", 0), 0);
  const re_dfa_t *dfa = dfa_of(re);
  EXPECT_GT(dfa->mb_cur_max, 1);
  ASSERT_NE(dfa->sb_char, nullptr);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(posre::bitset_contain(dfa->sb_char, b), b < 0x80) << b;
  regfree(&re);
}

// The state table of a search cache after searches that create many
// states of both engines: every state sits in the bucket its hash selects,
// a per-start state's requested node set and context hash to its hash
// (equal sets hash equally) and find it again, and the states spread over
// the buckets instead of piling into a few.
struct StateTableCase {
  int cflags;
  const char *pattern;
  const char *subject;
};

void PrintTo(const StateTableCase &c, std::ostream *os) { *os << "\"" << c.pattern << "\""; }

class StateTableTest : public ::testing::TestWithParam<StateTableCase> {};

TEST_P(StateTableTest, EveryStateIsFoundAgainInItsBucket) {
  const StateTableCase &c = GetParam();
  Compiled re(c.pattern, c.cflags);
  ASSERT_TRUE(re.ok()) << re.message();
  const re_dfa_t *dfa = dfa_of(*re.get());
  EXPECT_GE(dfa->nodes_alloc, dfa->nodes_len);
  const int compiled_states = static_cast<int>(dfa->states.nstates);
  regmatch_t m[4];
  for (const char *p = c.subject; *p != '\0'; ++p) regexec(re.get(), p, 4, m, 0);
  // Searches leave the compiled pattern's own table (its initial states)
  // as the compiler made it; what they built is in a cache of the pool.
  EXPECT_EQ(static_cast<int>(dfa->states.nstates), compiled_states);
  posre::re_dfa_cache_t *cache = nullptr;
  // One thread searched: its cache waits in the pool's first place.
  EXPECT_EQ(dfa->caches.slots, nullptr);
  cache = dfa->caches.first;
  ASSERT_NE(cache, nullptr) << "the search gave its cache back to the pool";
  const posre::re_state_table *table = cache->table;
  ASSERT_NE(table->buckets, nullptr);
  const unsigned buckets = table->mask + 1;
  ASSERT_EQ(table->mask & buckets, 0u) << "the mask selects a power of two of buckets";

  int states = 0, longest = 0, scan_states = 0;
  for (unsigned b = 0; b < buckets; ++b) {
    int chain = 0;
    for (posre::dfa_state_link *l = table->buckets[b]; l != nullptr; l = l->chain, ++chain) {
      SCOPED_TRACE(testing::Message() << "bucket " << b << " state " << chain);
      EXPECT_EQ(l->hash & table->mask, b);
      ++states;
      scan_states += l->kind == posre::STATE_SCAN;
      if (l->kind != posre::STATE_PERSTART) continue;
      posre::re_dfastate_t *state = reinterpret_cast<posre::re_dfastate_t *>(l);
      EXPECT_EQ(posre::calc_state_hash(state->entrance_nodes, state->context), l->hash);
      reg_errcode_t err = REG_NOERROR;
      // A context-free state is found by a lookup without context.
      EXPECT_EQ(state->context_free
                    ? posre::re_acquire_state(&err, cache, state->entrance_nodes)
                    : posre::re_acquire_state_context(&err, cache, state->entrance_nodes,
                                                      state->context),
                state);
      EXPECT_EQ(err, REG_NOERROR);
    }
    longest = std::max(longest, chain);
  }
  EXPECT_EQ(states, static_cast<int>(table->nstates));
  ASSERT_GT(states, 0);
  // The scan passes found the matches and the per-start engine their
  // groups: both kinds of state share the one table.
  if (dfa->strategy == posre::re_dfa_t::SCAN) {
    EXPECT_GT(scan_states, 0);
    EXPECT_GT(states - scan_states, 0);
  }
  // Spread: no bucket holds more than a quarter of the states (plus a few
  // for small tables).
  EXPECT_LE(longest, states / 4 + 4) << states << " states in " << buckets << " buckets";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StateTableTest,
    ::testing::Values(StateTableCase{0, "", "abc"}, StateTableCase{0, "a", "aaab"},
                      StateTableCase{REG_EXTENDED, "(a|b)*c[de]+f", "abcdef abbcdddf xcf"},
                      StateTableCase{REG_EXTENDED | REG_NEWLINE, "^([a-z]+|[0-9]{2,3})*x\\<y$",
                                     "ab12x\nyq\n123abcx y\nzz999x"},
                      StateTableCase{REG_EXTENDED, "(a|b)*a(a|b){6}c",
                                     "abbabababbbaababbabaabbbabababbbabc"}));

TEST(CompilePattern, SetsNewlineAnchorAndClearsNoSub) {
  reg_syntax_t saved = re_set_syntax(RE_POSIX_BASIC_SYNTAX);
  regex_t re;
  memset(&re, 0, sizeof re);
  re.no_sub = 1;
  re.newline_anchor = 0;
  re.can_be_null = 1;
  re.not_bol = 1;
  re.not_eol = 1;
  re.regs_allocated = REGS_GROWABLE;
  re.fastmap_accurate = 1;
  char fastmap[256];
  memset(fastmap, 7, sizeof fastmap);
  re.fastmap = fastmap;
  EXPECT_EQ(re_compile_pattern("a\\(b\\)", 6, &re), nullptr);
  re_set_syntax(saved);
  EXPECT_EQ(re.no_sub, 0u);
  EXPECT_EQ(re.newline_anchor, 1u);
  EXPECT_EQ(re.can_be_null, 0u);
  EXPECT_EQ(re.not_bol, 0u);
  EXPECT_EQ(re.not_eol, 0u);
  EXPECT_EQ(re.regs_allocated, unsigned(REGS_NONE));
  EXPECT_EQ(re.fastmap_accurate, 0u);
  EXPECT_EQ(re.fastmap[0], 7);  // the fastmap is left for the searches to build
  EXPECT_EQ(re.syntax, RE_POSIX_BASIC_SYNTAX);
  EXPECT_EQ(re.re_nsub, 1u);
  re.fastmap = nullptr;
  regfree(&re);
}

TEST(CompilePattern, LengthNotTerminator) {
  // The pattern is `length` bytes; a NUL inside is an ordinary byte and
  // bytes past `length` are not read.
  reg_syntax_t saved = re_set_syntax(RE_POSIX_EXTENDED_SYNTAX);
  regex_t re;
  memset(&re, 0, sizeof re);
  EXPECT_EQ(re_compile_pattern("a\0b(", 3, &re), nullptr);
  re_set_syntax(saved);
  const re_dfa_t *dfa = dfa_of(re);
  ASSERT_EQ(dfa->nodes_len, 4);  // a NUL b END
  EXPECT_EQ(dfa->nodes[1].type, unsigned(posre::CHARACTER));
  EXPECT_EQ(dfa->nodes[1].opr.c, 0);
  regfree(&re);
}

TEST(CompilePattern, LengthBeyondIntIsMemoryExhausted) {
  // Node and state-table sizes derive from the length; one that cannot be
  // represented fails before a byte of the pattern is read.
  regex_t re;
  memset(&re, 0, sizeof re);
  EXPECT_STREQ(re_compile_pattern("a", size_t(1) << 40, &re), "Memory exhausted");
  EXPECT_EQ(re.buffer, nullptr);
  EXPECT_EQ(re.allocated, 0u);
  EXPECT_STREQ(re_compile_pattern("a", size_t(INT32_MAX), &re), "Memory exhausted");
  EXPECT_EQ(re.buffer, nullptr);
}

TEST(CompilePattern, TranslateTableAppliesToPattern) {
  const posre_test::Translation table({{'a', 'z'}});
  reg_syntax_t saved = re_set_syntax(RE_POSIX_EXTENDED_SYNTAX);
  regex_t re;
  memset(&re, 0, sizeof re);
  re.translate = const_cast<char *>(table.get());
  EXPECT_EQ(re_compile_pattern("ab", 2, &re), nullptr);
  re_set_syntax(saved);
  EXPECT_EQ(re.translate, table.get());  // left to the caller
  const re_dfa_t *dfa = dfa_of(re);
  EXPECT_EQ(dfa->nodes[0].opr.c, 'z');
  EXPECT_EQ(dfa->nodes[1].opr.c, 'b');
  regfree(&re);
}

}  // namespace
