// Tests of the lexer, the parser and bracket expressions (lib/regcomp.cpp).
//
// Patterns are parsed with posre::parse into a hand-made compiled-pattern
// record (tests/support/tree_dump.h), so these tests need neither the compile entry
// point nor the analysis.  Trees are compared as compact dumps:
// "cat{alt{a,-},end}" is CONCAT(OP_ALT(a, null), END_OF_RE); a node copied
// by interval expansion carries "/d", a group node marked opt_subexp "/o",
// a byte continuing a multibyte character "/p".
//
// Covered: token tables of both lexer modes, tree shapes and node
// numbering, group bookkeeping and flags, every parse error with the
// syntax bits that govern it, bracket sets, multibyte cases under
// C.UTF-8, patterns with NUL bytes, deeply nested and hugely expanding
// patterns, random byte strings under random syntax words, and
// allocation failures at every allocation of a parse.

#include <gtest/gtest.h>

#include <stdint.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "api/api.h"
#include "nfa/compiler.h"
#include "regex.h"
#include "support/alloc_sweep.h"
#include "support/locale.h"
#include "support/translation.h"
#include "support/tree_dump.h"

namespace {

using posre_test::AllocSite;
using posre_test::dump_byte;
using posre_test::ParsedPattern;
using posre_test::ScopedLocale;

// The tables start from these two syntax words and add or clear single bits with | and & ~, so a
// row shows the effect of one option against a known base.
constexpr reg_syntax_t BRE = RE_POSIX_BASIC_SYNTAX;
constexpr reg_syntax_t ERE = RE_POSIX_EXTENDED_SYNTAX;

// Beginning and end anchors get separate names, so a swapped pair shows up in a dump. An unknown
// context yields "anchor?", which matches no expected string and fails the comparison in a
// readable way.
const char *anchor_name(int ctx) {
  using namespace posre;
  switch (ctx) {
    case LINE_FIRST: return "bol";
    case LINE_LAST: return "eol";
    case BUF_FIRST: return "bos";
    case BUF_LAST: return "eos";
    case WORD_FIRST: return "bow";
    case WORD_LAST: return "eow";
    case INSIDE_WORD: return "nwb";
    case WORD_DELIM: return "wb";
    default: return "anchor?";
  }
}

// Which field of opr is read depends on the type: c for a character, ctx_type for an anchor, idx
// for a back reference. idx holds the digit as written, so \1 prints as ref1. An unlisted type
// prints its number instead of stopping the test.
std::string token_name(const posre::re_token_t &t) {
  using namespace posre;
  switch (t.type) {
    case CHARACTER: return dump_byte(t.opr.c);
    case END_OF_RE: return "end";
    case BACK_SLASH: return "backslash";
    case OP_ALT: return "alt";
    case ANCHOR: return anchor_name(t.opr.ctx_type);
    case OP_OPEN_SUBEXP: return "open";
    case OP_CLOSE_SUBEXP: return "close";
    case OP_DUP_ASTERISK: return "star";
    case OP_DUP_PLUS: return "plus";
    case OP_DUP_QUESTION: return "qmark";
    case OP_PERIOD: return "any";
    case OP_OPEN_BRACKET: return "[";
    case OP_OPEN_DUP_NUM: return "{";
    case OP_CLOSE_DUP_NUM: return "}";
    case OP_BACK_REF: return "ref" + std::to_string(t.opr.idx);
    case OP_WORD: return "word";
    case OP_NOTWORD: return "notword";
    case OP_SPACE: return "space";
    case OP_NOTSPACE: return "notspace";
    case OP_CHARSET_RANGE: return "range";
    case OP_CLOSE_BRACKET: return "]";
    case OP_NON_MATCH_LIST: return "^";
    case OP_OPEN_COLL_ELEM: return "[.";
    case OP_OPEN_EQUIV_CLASS: return "[=";
    case OP_OPEN_CHAR_CLASS: return "[:";
    default: return "type" + std::to_string(t.type);
  }
}

// Every token of the pattern as "name/length", read with peek_token (or
// peek_token_bracket) and advanced by the returned length.
std::string lex_all(std::string_view pattern, reg_syntax_t syntax, bool bracket = false) {
  // The final false keeps the constructor from parsing. The input is then built by construct_input
  // alone, and the loop below sees it from its first byte.
  ParsedPattern p(pattern, syntax, nullptr, false);
  // This has to be EXPECT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string.
  EXPECT_EQ(p.construct_input(), REG_NOERROR);
  std::string out;
  // The bound keeps a zero-length token other than END_OF_RE from looping forever. It also caps
  // the output at 1000 tokens, so longer patterns need another way of checking.
  for (int guard = 0; guard < 1000; ++guard) {
    posre::re_token_t t{};
    int len = bracket ? posre::peek_token_bracket(&t, &p.input, syntax)
                      : posre::peek_token(&t, &p.input, syntax);
    if (!out.empty()) out += ' ';
    out += token_name(t) + "/" + std::to_string(len);
    if (t.type == posre::END_OF_RE) break;
    // Peeking leaves cur_idx where it was, so the step is made by hand. An escape has length 2:
    // for \(a$\) the index goes 0, 2, 3, 4 and 6, where END_OF_RE is found.
    p.input.cur_idx += len;
  }
  return out;
}

// The pattern is a C string and ends at its first NUL, so patterns that contain NUL bytes cannot
// be put in this table.
struct LexCase {
  reg_syntax_t syntax;
  const char *pattern;
  const char *tokens;
};

TEST(Lexer, TokensOutsideBrackets) {
  // Several rows pin down context. In a basic pattern $ is an anchor only at the end or before a
  // closing group or an alternation, so in a$$ the first is a literal and the second an anchor. A
  // back reference takes one digit: \12 is ref1 followed by the character 2, and \0 is a plain 0.
  // Under RE_IGNORE_CASE the letter a is folded to A, but the letter after a backslash keeps its
  // case; otherwise \w would turn into \W and \b into \B.
  const LexCase cases[] = {
      {BRE, "a\\", "a/1 backslash/1 end/0"},
      {BRE, "\\", "backslash/1 end/0"},
      {BRE, "a^b", "a/1 '^'/1 b/1 end/0"},
      {BRE, "^a", "bol/1 a/1 end/0"},
      {BRE | RE_CARET_IS_ANCHOR, "a^", "a/1 bol/1 end/0"},
      {BRE, "a$b", "a/1 '$'/1 b/1 end/0"},
      {BRE, "a$", "a/1 eol/1 end/0"},
      {BRE, "\\(a$\\)", "open/2 a/1 eol/1 close/2 end/0"},
      {BRE, "a$\\|b", "a/1 eol/1 alt/2 b/1 end/0"},
      {BRE, "a$$", "a/1 '$'/1 eol/1 end/0"},
      {BRE, "a$$\\)", "a/1 '$'/1 eol/1 close/2 end/0"},
      {ERE, "a^b", "a/1 bol/1 b/1 end/0"},
      {ERE, "a$b", "a/1 eol/1 b/1 end/0"},
      {ERE, "\\{{}", "'{'/2 {/1 }/1 end/0"},
      {ERE, "a|b(c)", "a/1 alt/1 b/1 open/1 c/1 close/1 end/0"},
      {ERE, "\\(\\)\\|", "'('/2 ')'/2 '|'/2 end/0"},
      {ERE, "+?\\+\\?", "plus/1 qmark/1 '+'/2 '?'/2 end/0"},
      {BRE, "+?\\+\\?", "'+'/1 '?'/1 plus/2 qmark/2 end/0"},
      {BRE | RE_BASIC_OPS_ONLY, "\\+\\?\\||", "'+'/2 '?'/2 '|'/2 '|'/1 end/0"},
      {ERE | RE_BASIC_OPS_ONLY, "+?|", "'+'/1 '?'/1 '|'/1 end/0"},
      {BRE | RE_NEWLINE_ALTERNATES, "a$\n^b", "a/1 eol/1 alt/1 bol/1 b/1 end/0"},
      {BRE, "a\n^", "a/1 \\x0a/1 '^'/1 end/0"},
      {BRE, "\\1\\0\\9\\12", "ref1/2 0/2 ref9/2 ref1/2 2/1 end/0"},
      {BRE | RE_NO_BACKREFS, "\\1", "1/2 end/0"},
      {BRE, "\\w\\W\\s\\S\\b\\B\\<\\>\\`\\'",
       "word/2 notword/2 space/2 notspace/2 wb/2 nwb/2 bow/2 eow/2 bos/2 eos/2 end/0"},
      {BRE | RE_NO_EXTRA_ESCAPES, "\\w\\W\\s\\S\\b\\B\\<\\>\\`\\'",
       "w/2 W/2 s/2 S/2 b/2 B/2 '<'/2 '>'/2 '`'/2 \\x27/2 end/0"},
      {BRE, "\\{\\}{}", "{/2 }/2 '{'/1 '}'/1 end/0"},
      {BRE & ~RE_INTERVAL_OPS, "\\{{", "'{'/2 '{'/1 end/0"},
      {BRE, "\\.\\*\\[\\\\\\^\\$", "'.'/2 '*'/2 '['/2 \\x5c/2 '^'/2 '$'/2 end/0"},
      {BRE, "x\\\n", "x/1 \\x0a/2 end/0"},
      {0, "a*+?{}()|[.", "a/1 star/1 plus/1 qmark/1 '{'/1 '}'/1 '('/1 ')'/1 '|'/1 [/1 any/1 end/0"},
      {BRE | RE_IGNORE_CASE, "a\\w\\W\\s\\b\\B", "A/1 word/2 notword/2 space/2 wb/2 nwb/2 end/0"},
  };
  // EXPECT lets the remaining rows run after a mismatch. The syntax word is printed as well,
  // because the same pattern occurs under different syntaxes with different tokens.
  for (const LexCase &c : cases)
    EXPECT_EQ(lex_all(c.pattern, c.syntax), c.tokens)
        << "pattern \"" << c.pattern << "\" syntax 0x" << std::hex << c.syntax;
}

TEST(Lexer, TokensInsideBrackets) {
  // The bracket lexer does not judge position: - and ^ come back as operator tokens even in places
  // where the parser takes them literally, as in [a^]. A [ with nothing after it is an ordinary
  // character, and so is a lone backslash under RE_BRACKET_ESCAPES, since there is nothing for it
  // to escape.
  const LexCase cases[] = {
      {BRE & ~RE_BRACKET_CLASSES, "[:", "'['/1 ':'/1 end/0"},
      {BRE, "[:a", "[:/2 a/1 end/0"},
      {BRE, "[.[=", "[./2 [=/2 end/0"},
      {BRE, "[", "'['/1 end/0"},
      {BRE | RE_BRACKET_ESCAPES, "\\]x", "']'/1 x/1 end/0"},
      {BRE | RE_BRACKET_ESCAPES, "\\", "\\x5c/1 end/0"},
      {BRE, "\\]", "\\x5c/1 ]/1 end/0"},
      {BRE, "-]^[a", "range/1 ]/1 ^/1 '['/1 a/1 end/0"},
  };
  for (const LexCase &c : cases)
    EXPECT_EQ(lex_all(c.pattern, c.syntax, true), c.tokens) << "pattern \"" << c.pattern << "\"";
}

TEST(Lexer, WordCharAndPartialFlags) {
  {
    ParsedPattern p("a_-", BRE, nullptr, false);
    ASSERT_EQ(p.construct_input(), REG_NOERROR);
    posre::re_token_t t{};
    std::string flags;
    for (int i = 0; i < 3; ++i) {
      // Unlike the peek functions, fetch_token moves the input forward itself, so no index is
      // changed here. For a, _ and - the flags are w, w and a dot: the underscore counts as a word
      // character.
      posre::fetch_token(&t, &p.input, BRE);
      flags += t.word_char ? 'w' : '.';
    }
    EXPECT_EQ(flags, "ww.");
  }
  ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // The record is created after the locale switch, because the input is decoded by the rules of
  // the current locale. The five bytes are a two-byte letter followed by a three-byte currency
  // sign.
  ParsedPattern p("\xc3\xa9\xe2\x82\xac", BRE, nullptr, false);  // é €
  ASSERT_EQ(p.construct_input(), REG_NOERROR);
  posre::re_token_t t{};
  std::string seen;
  for (int i = 0; i < 5; ++i) {
    posre::fetch_token(&t, &p.input, BRE);
    ASSERT_EQ(t.type, posre::CHARACTER);
    // There is one token per byte. The word flag sits on the first byte of a letter and not on its
    // continuation, giving "w- .p" for the first character; the second is no letter, so its three
    // bytes give ".- .p .p".
    seen += std::string(t.word_char ? "w" : ".") + (t.mb_partial ? "p " : "- ");
  }
  EXPECT_EQ(seen, "w- .p .- .p .p ");
}

// A $ is literal or an anchor depending on what follows it. If each of the 200000 signs were
// decided by reading through the rest of the run, that would take about 20 billion steps, so the
// time limit tells a quadratic lexer from a linear one even on a slow machine.
TEST(Lexer, LongDollarRunIsLinear) {
  const std::string pattern(200000, '$');
  auto t0 = std::chrono::steady_clock::now();
  ParsedPattern p(pattern, BRE);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(p.err, REG_NOERROR);
  // There are 199999 literal signs, one anchor for the last sign and END_OF_RE, 200001 nodes in
  // all. The two checks below look at both sides of the literal-to-anchor boundary.
  EXPECT_EQ(p.dfa->nodes_len, 200001);
  EXPECT_EQ(p.dfa->nodes[0].type, posre::CHARACTER);
  EXPECT_EQ(p.dfa->nodes[199999].type, posre::ANCHOR);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);
}

// The bracket and multibyte tests use this type too, so a change in the dump format touches the
// tables of all of them.
struct ShapeCase {
  reg_syntax_t syntax;
  const char *pattern;
  const char *tree;
};

// The range is half open, with end one past the last row. A failed ASSERT leaves this helper only:
// the rest of the table is skipped, but the calling test carries on with its next statement.
void check_shapes(const ShapeCase *begin, const ShapeCase *end) {
  for (const ShapeCase *c = begin; c != end; ++c) {
    ParsedPattern p(c->pattern, c->syntax);
    // This must come before the checks below, which use the tree and the nodes of a successful
    // parse.
    ASSERT_EQ(p.err, REG_NOERROR) << "pattern \"" << c->pattern << "\"";
    EXPECT_EQ(p.tree_dump(), c->tree) << "pattern \"" << c->pattern << "\"";
    EXPECT_TRUE(p.links_ok()) << "pattern \"" << c->pattern << "\"";
    // END_OF_RE is always the last node.
    EXPECT_EQ(p.dfa->nodes[p.dfa->nodes_len - 1].type, posre::END_OF_RE);
  }
}

TEST(Parser, TreeShapes) {
  // Intervals unroll into required copies followed by optional ones: a{2,4} gives a, a/d, then two
  // optional copies, the second with a copied operator (opt/d). A zero maximum removes the
  // operand, so ab{0}c becomes a and c. Whether repeated stars are dropped depends on the whole
  // pattern: a**(b) keeps both stars although its group comes later, and [(]** keeps them although
  // its parenthesis is only a bracket member.
  const ShapeCase cases[] = {
      {BRE, "", "end"},
      {ERE, "a|", "cat{alt{a,-},end}"},
      {ERE, "|a", "cat{alt{-,a},end}"},
      {ERE, "ab|c", "cat{alt{cat{a,b},c},end}"},
      {ERE, "a|b|c", "cat{alt{alt{a,b},c},end}"},
      {ERE, "||", "cat{alt{alt{-,-},-},end}"},
      {ERE, "()", "cat{cat{open0,close0},end}"},
      {ERE, "(|a)", "cat{cat{open0,cat{alt{-,a},close0}},end}"},
      {ERE, "(a|)", "cat{cat{open0,cat{alt{a,-},close0}},end}"},
      {ERE, ")", "cat{')',end}"},
      {ERE, "a)", "cat{cat{a,')'},end}"},
      {BRE, "*a", "cat{cat{'*',a},end}"},
      {BRE, "^*", "cat{cat{bol,'*'},end}"},
      {BRE, "\\(*a\\)", "cat{cat{open0,cat{cat{'*',a},close0}},end}"},
      // In a pattern without groups, operators that add nothing are
      // dropped; with groups they stay.
      {ERE, "a**", "cat{star{a},end}"},
      {ERE, "a+++", "cat{cat{a,star{a/d}},end}"},
      {ERE, "a*+?", "cat{star{a},end}"},
      {ERE, "a??", "cat{opt{a},end}"},
      {ERE, "a+*", "cat{star{cat{a,star{a/d}}},end}"},
      {ERE, "a?*", "cat{star{opt{a}},end}"},
      {ERE, "a+{2}", "cat{cat{cat{a,star{a/d}},cat{a/d,star/d{a/d}}},end}"},
      {ERE, "(a)**", "cat{star{star{cat{open0/o,cat{a,close0/o}}}},end}"},
      {ERE, "(a)\\1**", "cat{cat{cat{open0,cat{a,close0}},star{star{ref1}}},end}"},
      {ERE, "a**(b)", "cat{cat{star{star{a}},cat{open0,cat{b,close0}}},end}"},
      {ERE, "[(]**", "cat{star{star{set[(]}},end}"},
      {RE_REPEAT_OPS_ANYWHERE, "*a", "cat{a,end}"},
      {BRE, "\\(a\\)\\1", "cat{cat{cat{open0,cat{a,close0}},ref1},end}"},
      {ERE, "(a)(b)\\2", "cat{cat{cat{cat{open0,cat{a,close0}},cat{open1,cat{b,close1}}},ref2},end}"},
      {BRE, "a\\{2\\}", "cat{cat{a,a/d},end}"},
      {BRE, "a\\{2,4\\}", "cat{cat{cat{cat{a,a/d},opt{a/d}},opt/d{a/d}},end}"},
      {BRE, "a\\{0\\}", "end"},
      {BRE, "a\\{0,0\\}b", "cat{b,end}"},
      {BRE, "a\\{1\\}", "cat{a,end}"},
      {BRE, "a\\{1,1\\}", "cat{a,end}"},
      {BRE, "a\\{,2\\}", "cat{cat{opt{a},opt/d{a/d}},end}"},
      {BRE, "a\\{0,2\\}", "cat{cat{opt{a},opt/d{a/d}},end}"},
      {BRE, "a\\{,\\}", "cat{star{a},end}"},
      {BRE, "a\\{0,\\}", "cat{star{a},end}"},
      {BRE, "a\\{1,\\}", "cat{cat{a,star{a/d}},end}"},
      {BRE, "a\\{2,\\}", "cat{cat{cat{a,a/d},star{a/d}},end}"},
      {BRE, "a\\{0,1\\}", "cat{opt{a},end}"},
      {ERE, "a{1,2,3}", "cat{cat{cat{cat{a,opt{a/d}},3},'}'},end}"},
      {ERE, "a+", "cat{cat{a,star{a/d}},end}"},
      {ERE, "a?", "cat{opt{a},end}"},
      {ERE, "a{0}*", "end"},
      {ERE, "ab{0}c", "cat{cat{a,c},end}"},
      {ERE, "}", "cat{'}',end}"},
      {BRE, "\\(a\\)*", "cat{star{cat{open0/o,cat{a,close0/o}}},end}"},
      {BRE, "\\(a\\)\\{1,3\\}",
       "cat{cat{cat{cat{open0,cat{a,close0}},opt{cat{open0/d/o,cat{a/d,close0/d/o}}}},"
       "opt/d{cat{open0/d,cat{a/d,close0/d}}}},end}"},
      {BRE, "\\(\\(a\\)b\\)*",
       "cat{star{cat{open0/o,cat{cat{cat{open1,cat{a,close1}},b},close0/o}}},end}"},
      {ERE, "(a)?", "cat{opt{cat{open0/o,cat{a,close0/o}}},end}"},
      // Marking a group leaves the groups nested in it as they were:
      // marked by their own operators, or not at all.
      {ERE, "((a)*)*",
       "cat{star{cat{open0/o,cat{star{cat{open1/o,cat{a,close1/o}}},close0/o}}},end}"},
      {ERE, "((a){2})*",
       "cat{star{cat{open0/o,cat{cat{cat{open1,cat{a,close1}},cat{open1/d,cat{a/d,close1/d}}},"
       "close0/o}}},end}"},
      {ERE, "(a(b)*){1,2}",
       "cat{cat{cat{open0,cat{cat{a,star{cat{open1/o,cat{b,close1/o}}}},close0}},"
       "opt{cat{open0/d/o,cat{cat{a/d,star/d{cat{open1/d,cat{b/d,close1/d}}}},close0/d/o}}}},end}"},
      {ERE, "(a)+", "cat{cat{cat{open0,cat{a,close0}},star{cat{open0/d/o,cat{a/d,close0/d/o}}}},end}"},
      {BRE, "a\\b", "cat{cat{a,alt{bow,eow}},end}"},
      {BRE, "\\<a\\>\\B\\`\\'", "cat{cat{cat{cat{cat{cat{bow,a},eow},nwb},bos},eos},end}"},
      {BRE, "\\(^a\\)", "cat{cat{open0,cat{cat{bol,a},close0}},end}"},
      {BRE, "a\\|^b", "cat{alt{a,cat{bol,b}},end}"},
      {BRE, "a^b", "cat{cat{cat{a,'^'},b},end}"},
      {BRE, "^$", "cat{cat{bol,eol},end}"},
  };
  check_shapes(cases, cases + sizeof cases / sizeof cases[0]);

  // With this bit a malformed interval is read again as plain text from the brace onwards: a{1,x}
  // yields the six characters a { 1 , x }. A well-formed one such as a{1,2} still repeats.
  const ShapeCase interval_literal[] = {
      {ERE | RE_BAD_INTERVAL_LITERAL, "a{x", "cat{cat{cat{a,'{'},x},end}"},
      {ERE | RE_BAD_INTERVAL_LITERAL, "a{1", "cat{cat{cat{a,'{'},1},end}"},
      {ERE | RE_BAD_INTERVAL_LITERAL, "a{1,x}", "cat{cat{cat{cat{cat{cat{a,'{'},1},','},x},'}'},end}"},
      {ERE | RE_BAD_INTERVAL_LITERAL, "a{1,2}", "cat{cat{a,opt{a/d}},end}"},
  };
  // The 4 is the number of rows in interval_literal and has to grow with the table, or new rows
  // would not be run.
  check_shapes(interval_literal, interval_literal + 4);
}

// The expected string lists the node array in index order, not the tree, so it also shows nodes
// that no longer hang in the tree.
struct NodesCase {
  reg_syntax_t syntax;
  const char *pattern;
  const char *nodes;
};

TEST(Parser, NodeNumbering) {
  // Nodes are numbered as they are created, operands before their operator, and concatenations do
  // not appear: ab|c gives a b c alt end. A group's opening node precedes its content. For a{0}
  // the node of a stays in the array although the tree is just end, so code that walks the array
  // must expect unused nodes.
  const NodesCase cases[] = {
      {BRE, "", "end"},
      {ERE, "ab|c", "a b c alt end"},
      {ERE, "a{2}", "a a/d end"},
      {ERE, "a{0}", "a end"},
      {ERE, "a+", "a a/d star end"},
      {ERE, "(a|b)*", "open0/o a b alt close0/o star end"},
      {BRE, "\\(ab\\)\\{2\\}", "open0 a b close0 open0/d a/d b/d close0/d end"},
      {BRE, "\\(a\\)\\(b\\)", "open0 a close0 open1 b close1 end"},
      {BRE, "\\b", "bow eow alt end"},
      {BRE, "[a-c]x", "set[a-c] mb[a-c] alt x end"},
      {ERE, "(a?){2}", "open0 a opt close0 open0/d a/d opt/d close0/d end"},
  };
  for (const NodesCase &c : cases) {
    ParsedPattern p(c.pattern, c.syntax);
    ASSERT_EQ(p.err, REG_NOERROR) << c.pattern;
    EXPECT_EQ(p.nodes_dump(), c.nodes) << "pattern \"" << c.pattern << "\"";
  }
}

TEST(Parser, GroupsAndBackReferences) {
  ParsedPattern p("\\(a\\)\\(\\(b\\)\\)\\3\\1", BRE);
  ASSERT_EQ(p.err, REG_NOERROR);
  EXPECT_EQ(p.preg.re_nsub, 3u);
  // The entries up to index 2 are read below, so a table that is too small has to stop the test
  // here.
  ASSERT_GE(p.dfa->subexps_alloc, 3);
  // open0 a close0 open1 open2 b close2 close1 ref3 ref1 end
  EXPECT_EQ(p.dfa->subexps[0].start, 0);
  // start is the index of the opening node and end is one past the closing node. Group 1 occupies
  // nodes 0 to 2 and so ends at 3; the second group spans nodes 3 to 7 and encloses the third, at
  // nodes 4 to 6.
  EXPECT_EQ(p.dfa->subexps[0].end, 3);
  EXPECT_EQ(p.dfa->subexps[1].start, 3);
  EXPECT_EQ(p.dfa->subexps[1].end, 8);
  EXPECT_EQ(p.dfa->subexps[2].start, 4);
  EXPECT_EQ(p.dfa->subexps[2].end, 7);
  // The map counts groups from bit 0, unlike the ref names: \1 sets bit 0 and \3 sets bit 2, which
  // gives 1 + 4 = 5.
  EXPECT_EQ(p.dfa->used_bkref_map, 0x5u);
  EXPECT_EQ(p.dfa->nbackref, 2);
  // No multibyte character is involved here. A back reference alone sets this flag, even in a
  // single-byte locale.
  EXPECT_TRUE(p.dfa->has_mb_node);

  // Many groups grow subexps by doubling.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "(x)";
  ParsedPattern q(many, ERE);
  ASSERT_EQ(q.err, REG_NOERROR);
  EXPECT_EQ(q.preg.re_nsub, 100u);
  EXPECT_GE(q.dfa->subexps_alloc, 100);
  // Each (x) takes three nodes, so the hundredth group starts at 99 * 3 = 297 and ends at 300. The
  // check would catch entries lost or shifted while the table grew.
  EXPECT_EQ(q.dfa->subexps[99].start, 297);
  EXPECT_EQ(q.dfa->subexps[99].end, 300);
}

TEST(Parser, PatternFlags) {
  struct FlagCase {
    reg_syntax_t syntax;
    const char *pattern;
    bool plural;
    bool mb;
  };
  // The flags follow what the parser met, not only the final tree. a{x sets plural although the
  // brace ends up as text, while \b leaves it unset although it is built as an alternation of two
  // anchors. [a-c] sets both flags, because a range is split into a byte set and a multibyte part,
  // whereas [abc] needs just the set.
  const FlagCase cases[] = {
      {ERE, "ab", false, false},
      {ERE, "a|b", true, false},
      {ERE, "a*", true, false},
      {ERE, "a{1}", true, false},  // an interval counts even when it repeats once
      {ERE | RE_BAD_INTERVAL_LITERAL, "a{x", true, false},
      {BRE, "\\b", false, false},
      {BRE, "[abc].", false, false},
      {BRE, "[a-c]", true, true},
      {BRE, "\\(a\\)\\1", false, true},
      {BRE, "\\w\\s", false, false},
  };
  for (const FlagCase &c : cases) {
    ParsedPattern p(c.pattern, c.syntax);
    ASSERT_EQ(p.err, REG_NOERROR) << c.pattern;
    EXPECT_EQ(bool(p.dfa->has_plural_match), c.plural) << "pattern \"" << c.pattern << "\"";
    EXPECT_EQ(bool(p.dfa->has_mb_node), c.mb) << "pattern \"" << c.pattern << "\"";
  }
}

// Rows with REG_NOERROR belong here as well: they mark the accepted side of a limit or of a syntax
// bit.
struct ErrorCase {
  reg_syntax_t syntax;
  const char *pattern;
  reg_errcode_t err;
};

// EXPECT is used throughout, so one wrong code does not hide the rows after it. Nothing of the
// tree is read here, which makes it fine to go on after a mismatch.
void check_errors(const ErrorCase *begin, const ErrorCase *end) {
  for (const ErrorCase *c = begin; c != end; ++c) {
    ParsedPattern p(c->pattern, c->syntax);
    EXPECT_EQ(p.err, c->err) << "pattern \"" << c->pattern << "\" syntax 0x" << std::hex
                             << c->syntax;
    if (c->err != REG_NOERROR) {
      // A failed parse must not hand out a partial tree.
      EXPECT_EQ(p.tree, nullptr) << c->pattern;
    }
  }
}

TEST(Parser, Errors) {
  // Clearing the bit makes an unmatched ) an error in extended syntax. The plain ERE row for the
  // same pattern shows that it is otherwise an ordinary character.
  constexpr reg_syntax_t ERE_STRICT_PAREN = ERE & ~RE_STRAY_RPAREN_ORDINARY;
  // Under this word broken intervals such as a{x or a{32768} are accepted, but a{} and a{2,1} stay
  // errors.
  constexpr reg_syntax_t LITERAL = ERE | RE_BAD_INTERVAL_LITERAL;
  // Neighbouring rows separate similar codes. A missing closing brace is REG_EBRACE even if the
  // text before it is wrong too (a\{x), while a closed but bad interval is REG_BADBR. Counts stop
  // at 32767, and twenty digits must give the same error as 32768 instead of wrapping round to a
  // small number. A back reference needs a group that is already closed: \(\(a\)\2\) is accepted,
  // since group 2 is complete there, but \1 in its place is not, since group 1 is still open.
  const ErrorCase cases[] = {
      {BRE, "a\\", REG_EESCAPE},
      {BRE, "\\", REG_EESCAPE},
      {ERE, "(a\\", REG_EESCAPE},

      {ERE, "(", REG_EPAREN},
      {ERE, "(a|b", REG_EPAREN},
      {ERE, "((a)", REG_EPAREN},
      {BRE, "\\(", REG_EPAREN},
      {BRE, "\\(a", REG_EPAREN},
      {ERE, "(", REG_EPAREN},
      {BRE, "\\)", REG_ERPAREN},
      {BRE, "a\\)", REG_ERPAREN},
      {BRE, "\\(a\\)\\)", REG_ERPAREN},
      {ERE_STRICT_PAREN, ")", REG_ERPAREN},
      {ERE_STRICT_PAREN, "a|)", REG_ERPAREN},
      {ERE, ")", REG_NOERROR},
      {RE_REPEAT_OPS_ANYWHERE | RE_UNESCAPED_PARENS, "(*a", REG_EPAREN},
      // After a dropped operator a `)` is read as an element, even in a group.
      {RE_REPEAT_OPS_ANYWHERE | RE_UNESCAPED_PARENS, "(*)", REG_ERPAREN},
      {RE_REPEAT_OPS_ANYWHERE | RE_UNESCAPED_PARENS | RE_STRAY_RPAREN_ORDINARY, "(*)", REG_EPAREN},
      {RE_REPEAT_OPS_ANYWHERE | RE_UNESCAPED_PARENS, "a*)", REG_ERPAREN},

      {ERE, "*a", REG_BADRPT},
      {ERE, "a|*b", REG_BADRPT},
      {ERE, "(*a)", REG_BADRPT},
      {ERE, "^*", REG_BADRPT},
      {ERE, "{1}", REG_BADRPT},
      {ERE, "a**", REG_NOERROR},
      {BRE, "a**", REG_BADRPT},
      {BRE, "a*\\{2\\}", REG_BADRPT},
      {BRE, "a\\{2\\}*", REG_BADRPT},
      {BRE, "\\{1\\}a", REG_BADRPT},
      {BRE, "\\(\\{1\\}a\\)", REG_BADRPT},
      {BRE, "*a", REG_NOERROR},
      {BRE, "a\\{1\\}\\{2\\}", REG_BADRPT},

      {BRE, "\\1", REG_ESUBREG},
      {BRE, "\\(a\\1\\)", REG_ESUBREG},
      {BRE, "\\(a\\)\\2", REG_ESUBREG},
      {BRE, "\\(\\(a\\)\\2\\)", REG_NOERROR},
      {BRE, "\\(\\(a\\)\\1\\)", REG_ESUBREG},
      {ERE, "(a)\\9", REG_ESUBREG},

      {BRE, "a\\{\\}", REG_BADBR},
      {BRE, "a\\{2,1\\}", REG_BADBR},
      {BRE, "a\\{1x\\}", REG_BADBR},
      {BRE, "a\\{x,1\\}", REG_BADBR},
      {BRE, "a\\{1,x\\}", REG_BADBR},
      {BRE, "a\\{32768\\}", REG_BADBR},
      {BRE, "a\\{1,32768\\}", REG_BADBR},
      {BRE, "a\\{32767\\}", REG_NOERROR},
      {ERE, "a{}", REG_BADBR},
      {ERE, "a{2,1}", REG_BADBR},
      {ERE, "a{1x}", REG_BADBR},
      {ERE, "a{99999999999999999999}", REG_BADBR},
      {ERE, "a{1,99999999999999999999}", REG_BADBR},
      {ERE, "a{-1}", REG_BADBR},
      {ERE, "a{ 1}", REG_BADBR},
      {BRE, "a\\{1", REG_EBRACE},
      {BRE, "a\\{1,2", REG_EBRACE},
      {BRE, "a\\{", REG_EBRACE},
      {BRE, "a\\{1,", REG_EBRACE},
      {BRE, "a\\{x", REG_EBRACE},
      {ERE, "a{1", REG_EBRACE},
      {ERE, "a{1,2", REG_EBRACE},
      {ERE, "a{", REG_EBRACE},
      {LITERAL, "a{x", REG_NOERROR},
      {LITERAL, "a{1", REG_NOERROR},
      {LITERAL, "a{1x}", REG_NOERROR},
      {LITERAL, "a{32768}", REG_NOERROR},
      {LITERAL, "a{}", REG_BADBR},
      {LITERAL, "a{2,1}", REG_BADBR},

      {BRE, "[", REG_BADPAT},
      {BRE, "[^", REG_BADPAT},
      {BRE, "a[", REG_BADPAT},
      {BRE, "[a", REG_EBRACK},
      {BRE, "[]", REG_EBRACK},
      {BRE, "[^]", REG_EBRACK},
      {BRE, "[a-", REG_EBRACK},
      {BRE, "[a-b", REG_EBRACK},
      {BRE, "[[:alpha:]", REG_EBRACK},
      {BRE, "[[:alpha:", REG_EBRACK},
      {BRE, "[[:alpha", REG_EBRACK},
      {BRE, "[[.", REG_EBRACK},
      {BRE, "[[=a=", REG_EBRACK},
      {BRE, "[[:abcdefghijklmnopqrstuvwxyz012345:]]", REG_EBRACK},  // 32-byte name
      {BRE, "[[:abcdefghijklmnopqrstuvwxyz01234:]]", REG_ECTYPE},   // 31-byte name
      {BRE, "[[:a]", REG_EBRACK},
      {BRE, "[a-b-c]", REG_ERANGE},
      {BRE, "[a--]", REG_ERANGE},
      {BRE, "[ab-]x-]", REG_NOERROR},
      {BRE, "[[:alpha:]-z]", REG_ERANGE},
      {BRE, "[a-[:alpha:]]", REG_ERANGE},
      {BRE, "[[=a=]-z]", REG_ERANGE},
      {BRE, "[a-[=z=]]", REG_ERANGE},
      {BRE, "[z-a]", REG_ERANGE},
      {BRE, "[a-a]", REG_NOERROR},
      {BRE, "[[.a.]-z]", REG_NOERROR},
      {BRE, "[[.ab.]]", REG_ECOLLATE},
      {BRE, "[[..]]", REG_ECOLLATE},
      {BRE, "[[=ab=]]", REG_ECOLLATE},
      {BRE, "[[.ab.]-z]", REG_ECOLLATE},
      {BRE, "[a-[.yz.]]", REG_ECOLLATE},
      {BRE, "[[:foo:]]", REG_ECTYPE},
      {BRE, "[[:ALPHA:]]", REG_ECTYPE},
      {BRE, "[[:a:b:]]", REG_ECTYPE},
      {BRE | RE_IGNORE_CASE, "[[:Upper:]]", REG_ECTYPE},
      {BRE & ~RE_BRACKET_CLASSES, "[[:foo:]]", REG_NOERROR},
  };
  check_errors(cases, cases + sizeof cases / sizeof cases[0]);
}

TEST(Brackets, SetsInSingleByteLocale) {
  // Expected sets are listed in byte order, whatever the order in the pattern. In [--/] the first
  // - starts a range up to /, while a - at either end of a bracket is a member. Ignoring case
  // folds single letters to upper case, so [ab] holds AB, but the upper and lower classes widen to
  // both cases. With RE_BRACKET_CLASSES off, [[:alpha:]] ends at the first ], leaving the second
  // as a literal.
  const ShapeCase cases[] = {
      {BRE, "[abc]", "cat{set[a-c],end}"},
      {BRE, "[a-c]", "cat{alt{set[a-c],mb[a-c]},end}"},
      {BRE, "[^abc]", "cat{set[\\x00-`d-\\xff],end}"},
      {BRE, "[]a]", "cat{set[\\x5da],end}"},
      {BRE, "[^]a]", "cat{set[\\x00-\\x5c\\x5e-`b-\\xff],end}"},
      {BRE, "[a-]", "cat{set[\\x2da],end}"},
      {BRE, "[-a]", "cat{set[\\x2da],end}"},
      {BRE, "[a-b-]", "cat{alt{set[\\x2dab],mb[a-b]},end}"},
      {BRE, "[--/]", "cat{alt{set[\\x2d-/],mb[U+002D-/]},end}"},
      {BRE, "[a^]", "cat{set[\\x5ea],end}"},
      {BRE, "[a-a]", "cat{alt{set[a],mb[a-a]},end}"},
      {BRE, "[[.a.]]", "cat{set[a],end}"},
      {BRE, "[[=a=]]", "cat{set[a],end}"},
      {BRE, "[[.-.]]", "cat{set[\\x2d],end}"},
      {BRE, "[[.].]]", "cat{set[\\x5d],end}"},
      {BRE & ~RE_BRACKET_CLASSES, "[[:alpha:]]", "cat{cat{set[:[ahlp],']'},end}"},
      {BRE, "[[:digit:]]", "cat{set[0-9],end}"},
      {BRE, "[[:alpha:][:digit:]_]", "cat{set[0-9A-Z_a-z],end}"},
      {BRE, "[[:upper:]]", "cat{set[A-Z],end}"},
      {BRE | RE_IGNORE_CASE, "[[:upper:]]", "cat{set[A-Za-z],end}"},
      {BRE | RE_IGNORE_CASE, "[[:lower:]]", "cat{set[A-Za-z],end}"},
      {BRE | RE_IGNORE_CASE, "[ab]", "cat{set[AB],end}"},
      {BRE, "[[:space:]]", "cat{set[\\x09-\\x0d\\x20],end}"},
      {BRE, "[\\]", "cat{set[\\x5c],end}"},
      {BRE | RE_BRACKET_ESCAPES, "[\\]]", "cat{set[\\x5d],end}"},
      {BRE | RE_BRACKET_ESCAPES, "[\\\\a]", "cat{set[\\x5ca],end}"},
      {BRE, "[^a]", "cat{set[\\x00-`b-\\xff],end}"},
      {BRE | RE_NONMATCHING_EXCLUDES_NEWLINE, "[^a]", "cat{set[\\x00-\\x09\\x0b-`b-\\xff],end}"},
      {BRE, "\\w", "cat{set[0-9A-Z_a-z],end}"},
      {BRE, "\\W", "cat{set[\\x00-/:-@[-\\x5e`{-\\xff],end}"},
      {BRE, "\\s", "cat{set[\\x09-\\x0d\\x20],end}"},
      {BRE, "\\S", "cat{set[\\x00-\\x08\\x0e-\\x1f!-\\xff],end}"},
      {BRE, "[a]*", "cat{star{set[a]},end}"},
  };
  check_shapes(cases, cases + sizeof cases / sizeof cases[0]);
}

TEST(Brackets, TranslationTable) {
  // Digits become the letters a to j.  The pattern itself is read through
  // the table too, class names included (a table that changed letters
  // would change the names).
  posre_test::Translation trans;
  // Digit d maps to the letter d places after a: 0 becomes a, 1 becomes b and 9 becomes j. Letters
  // are not changed.
  for (int d = 0; d < 10; ++d) trans.set('0' + d, 'a' + d);
  // In the \w row the digits are missing from the set: their translated values a to j are letters
  // that the set holds already.
  const ShapeCase cases[] = {
      {BRE, "[[:digit:]]", "cat{set[a-j],end}"},  // class members go through the table
      {BRE, "[0x]", "cat{set[ax],end}"},
      {BRE, "1", "cat{b,end}"},
      {BRE, "\\w", "cat{set[A-Z_a-z],end}"},
  };
  // The loop is written out because check_shapes has no parameter for a translation table.
  for (const ShapeCase &c : cases) {
    ParsedPattern p(c.pattern, c.syntax, trans);
    ASSERT_EQ(p.err, REG_NOERROR) << c.pattern;
    EXPECT_EQ(p.tree_dump(), c.tree) << c.pattern;
  }
}

TEST(Patterns, NulBytes) {
  struct NulCase {
    std::string pattern;
    const char *tree;
  };
  // Each length is given explicitly, because a string built from the bare literal would stop at
  // the first NUL. The length counts bytes after C++ unescaping, so a backslash written twice
  // counts once, and it must be updated along with the pattern.
  const NulCase nul_cases[] = {
      {std::string("a\0b", 3), "cat{cat{cat{a,\\x00},b},end}"},
      {std::string("\\\0", 2), "cat{\\x00,end}"},
      {std::string("[\0]", 3), "cat{set[\\x00],end}"},
      {std::string("[^\0]", 4), "cat{set[\\x01-\\xff],end}"},
      {std::string("\0*", 2), "cat{star{\\x00},end}"},
  };
  for (const NulCase &c : nul_cases) {
    ParsedPattern p(c.pattern, BRE);
    ASSERT_EQ(p.err, REG_NOERROR);
    EXPECT_EQ(p.tree_dump(), c.tree);
  }
  // The NUL counts as a member, so the bracket is an unclosed one with content, REG_EBRACK, and
  // not an opening bracket at the end of the pattern, which would be REG_BADPAT.
  ParsedPattern unclosed(std::string("[\0", 2), BRE);
  EXPECT_EQ(unclosed.err, REG_EBRACK);
  // The NUL is not a digit and must not end the number quietly either: the interval has its
  // closing brace but is invalid.
  ParsedPattern interval(std::string("a\\{1\0\\}", 7), BRE);
  EXPECT_EQ(interval.err, REG_BADBR);
}

TEST(Multibyte, Utf8Shapes) {
  ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // Were the locale still single-byte, the shapes below would fail for a reason that has nothing
  // to do with the parser.
  ASSERT_GT(MB_CUR_MAX, 1u);
  // An operator applies to the whole character: the star after a two-byte letter covers the
  // concatenation of both bytes. Byte sets stop at \x7f here and larger characters go to the mb
  // part, so a range from a to U+00E9 appears in both. When adding rows, remember that a C++ hex
  // escape swallows any hex digits after it, so a following digit or letter from a to f needs a
  // split literal.
  const ShapeCase cases[] = {
      {BRE, "\xc3\xa9", "cat{cat{\\xc3,\\xa9/p},end}"},
      {BRE, "\xe2\x82\xac", "cat{cat{cat{\\xe2,\\x82/p},\\xac/p},end}"},
      {BRE, "\xc3\xa9*", "cat{star{cat{\\xc3,\\xa9/p}},end}"},
      {BRE, "\\\xc3\xa9", "cat{cat{\\xc3,\\xa9/p},end}"},
      {ERE, "\xc3\xa9{2}", "cat{cat{cat{\\xc3,\\xa9/p},cat{\\xc3/d,\\xa9/d/p}},end}"},
      {BRE, ".", "cat{any,end}"},
      {BRE, "[\xc3\xa9]", "cat{mb[U+00E9],end}"},
      {BRE, "[a\xc3\xa9]", "cat{alt{set[a],mb[U+00E9]},end}"},
      {BRE, "[^a]", "cat{alt{set[\\x00-`b-\\x7f],mb[^]},end}"},
      {BRE, "[a-\xc3\xa9]", "cat{alt{set[a-\\x7f],mb[a-U+00E9]},end}"},
      {BRE, "[[:alpha:]]", "cat{alt{set[A-Za-z],mb[:alpha:]},end}"},
      {BRE, "[[.a.]]", "cat{set[a],end}"},
      {BRE, "\\w", "cat{alt{set[0-9A-Z_a-z],mb[:alnum:]},end}"},
      {BRE, "\\S", "cat{alt{set[\\x00-\\x08\\x0e-\\x1f!-\\x7f],mb[^:space:]},end}"},
      {BRE, "\xff", "cat{\\xff,end}"},  // an invalid byte is a character of its own
      {BRE, "a\xc3", "cat{cat{a,\\xc3},end}"},  // so is a truncated sequence
      {BRE, "[\xff]", "cat{set[],end}"},  // no whole character: an empty set
  };
  check_shapes(cases, cases + sizeof cases / sizeof cases[0]);

  ParsedPattern period(".", BRE);
  // The period needs the flag in this locale only; the row with a period in PatternFlags expects
  // it unset in a single-byte locale.
  EXPECT_TRUE(period.dfa->has_mb_node);
  ParsedPattern bracket("[^a]", BRE);
  ASSERT_EQ(bracket.err, REG_NOERROR);
  EXPECT_TRUE(bracket.dfa->has_mb_node);
  // The negated bracket becomes an alternation of a byte set and a multibyte part, and that makes
  // the match plural.
  EXPECT_TRUE(bracket.dfa->has_plural_match);

  // The range row is reversed, as U+00E9 lies above a. The collating row shows that a character
  // valid as a plain member is still refused as a collating element name here.
  const ErrorCase errors[] = {
      {BRE, "[[.\xc3\xa9.]]", REG_ECOLLATE},
      {BRE, "[\xc3\xa9-a]", REG_ERANGE},
      {BRE, "[\xc3\xa9", REG_EBRACK},
      {BRE, "[[:\xc3\xa9:]]", REG_ECTYPE},
  };
  check_errors(errors, errors + sizeof errors / sizeof errors[0]);
}

// n must not be negative: the product below is computed in size_t, so a negative count would ask
// reserve for an enormous size. Zero gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A parser that called itself for each open group would need 100000 nested calls here. The error
// cases matter as much as the good ones, since they have to give up with many groups still open.
// The blocks release each record before the next is built.
TEST(Limits, DeepNestingUsesNoMachineStack) {
  const int depth = 100000;
  {
    ParsedPattern p(repeat("(", depth) + "a" + repeat(")", depth), ERE);
    ASSERT_EQ(p.err, REG_NOERROR);
    EXPECT_EQ(p.preg.re_nsub, static_cast<size_t>(depth));
    // Two nodes per group, one for a and one for END_OF_RE make 200002.
    EXPECT_EQ(p.dfa->nodes_len, 2 * depth + 2);
    EXPECT_TRUE(p.links_ok());
  }
  {
    ParsedPattern p(repeat("\\(", depth) + repeat("\\)", depth), BRE);
    ASSERT_EQ(p.err, REG_NOERROR);
    // The innermost group is the last one opened and the first one closed. The openings take nodes
    // 0 to depth - 1, its closing node is depth, and the end is one past that.
    EXPECT_EQ(p.dfa->subexps[depth - 1].end, depth + 1);
  }
  {
    ParsedPattern p(repeat("(a|", depth), ERE);
    EXPECT_EQ(p.err, REG_EPAREN);
  }
  {
    ParsedPattern p(repeat("\\)", depth), BRE);
    EXPECT_EQ(p.err, REG_ERPAREN);
  }
  {
    // The trailing backslash is reached before the end of the pattern, so it decides the error
    // although all the groups are unclosed too.
    ParsedPattern p(repeat("(", depth) + "\\" , ERE);
    EXPECT_EQ(p.err, REG_EESCAPE);
  }
}

TEST(Limits, DeepSubtreesAreCopiedAndMarkedIteratively) {
  const int depth = 10000;
  const std::string group = repeat("(", depth) + "a" + repeat(")", depth);
  ParsedPattern copies(group + "{3}", ERE);
  ASSERT_EQ(copies.err, REG_NOERROR);
  // One copy holds two nodes for each of the 10000 groups plus the a, 20001 in all. Three copies
  // and END_OF_RE make 60004.
  EXPECT_EQ(copies.dfa->nodes_len, 3 * (2 * depth + 1) + 1);
  EXPECT_TRUE(copies.links_ok());
  // The tree is cat{cat{cat{g,g},g},end}, so three steps to the left reach the first copy of g.
  // The 4 stands for the three concatenations and the end node.
  EXPECT_EQ(posre_test::tree_size(copies.tree), 3 * posre_test::tree_size(copies.tree->left->left->left) + 4);

  ParsedPattern starred(group + "*", ERE);
  ASSERT_EQ(starred.err, REG_NOERROR);
  // Only the outermost group is the operand of the star.
  EXPECT_TRUE(starred.dfa->nodes[0].opt_subexp);
  EXPECT_FALSE(starred.dfa->nodes[1].opt_subexp);
  // The openings take nodes 0 to depth - 1, the a is node depth, and the closings follow from the
  // inside out, so the outermost group closes at 2 * depth and the next one in at 2 * depth - 1.
  EXPECT_TRUE(starred.dfa->nodes[2 * depth].opt_subexp);
  EXPECT_FALSE(starred.dfa->nodes[2 * depth - 1].opt_subexp);
}

TEST(Limits, NestedStarredGroupsAreMarkedInLinearTime) {
  // Each star marks its own group only; the walk does not enter the groups
  // nested in it, so the marking is linear in the nesting depth.
  const int depth = 40000;
  auto t0 = std::chrono::steady_clock::now();
  ParsedPattern p(repeat("(", depth) + "a" + repeat(")*", depth), ERE);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(p.err, REG_NOERROR);
  // Each level contributes an opening, a closing and a star; the a and END_OF_RE add two, giving
  // 120002.
  ASSERT_EQ(p.dfa->nodes_len, 3 * depth + 2);
  int marked = 0;
  for (int i = 0; i < p.dfa->nodes_len; ++i) {
    const posre::re_token_t &n = p.dfa->nodes[i];
    // Every group here is the direct operand of a star, so both of its nodes must be marked. The
    // count after the loop guards against a loop that found no group nodes and so checked nothing.
    if (n.type == posre::OP_OPEN_SUBEXP || n.type == posre::OP_CLOSE_SUBEXP) {
      EXPECT_TRUE(n.opt_subexp) << "node " << i;
      ++marked;
    }
  }
  EXPECT_EQ(marked, 2 * depth);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);
}

TEST(Limits, LongFlatPatterns) {
  // Concatenation and alternation build left-leaning chains, so these flat patterns produce trees
  // about as deep as they are long. They test depth without any group, and the second one ends in
  // an empty alternative.
  ParsedPattern cat(std::string(200000, 'a'), BRE);
  ASSERT_EQ(cat.err, REG_NOERROR);
  EXPECT_EQ(cat.dfa->nodes_len, 200001);
  ParsedPattern alt(repeat("a|", 100000), ERE);
  ASSERT_EQ(alt.err, REG_NOERROR);
  EXPECT_TRUE(alt.links_ok());
}

TEST(Limits, IntervalExpansion) {
  {
    ParsedPattern p("a{32767}", ERE);
    ASSERT_EQ(p.err, REG_NOERROR);
    // The original node and its 32766 copies, plus END_OF_RE.
    EXPECT_EQ(p.dfa->nodes_len, 32768);
  }
  {
    ParsedPattern p("(ab){1000,2000}", ERE);
    ASSERT_EQ(p.err, REG_NOERROR);
    EXPECT_TRUE(p.links_ok());
  }
  // Expansions that would need more nodes than a compile may create fail
  // before anything is copied, including those whose node count would
  // overflow 32 bits.
  const ErrorCase too_big[] = {
      {ERE, "(a{32767}){32767}", REG_ESPACE},
      {ERE, "((a{32767}){32767}){32767}", REG_ESPACE},
      {ERE, "(((a{32767}){32767}){32767}){32767}", REG_ESPACE},
      {BRE, "\\(a\\{32767\\}\\)\\{32767,\\}", REG_ESPACE},
  };
  check_errors(too_big, too_big + sizeof too_big / sizeof too_big[0]);
  // Repetitions that double the pattern each time.
  ParsedPattern doubling("a" + repeat("{2}", 40), ERE);
  EXPECT_EQ(doubling.err, REG_ESPACE);
  ParsedPattern nested(repeat("(", 40) + "a" + repeat(")+", 40), ERE);
  EXPECT_EQ(nested.err, REG_ESPACE);
  // A long pattern of small intervals is not refused piecemeal.
  ParsedPattern many(repeat("a{100}", 1000), ERE);
  EXPECT_EQ(many.err, REG_NOERROR);
}

// Random byte strings under random syntax words: every one parses to a
// well-formed tree or to an error, without crashes, leaks or undefined
// behaviour (the sanitizer builds check the last two).
void fuzz_parse(uint32_t seed, int rounds, bool high_bytes) {
  // The letters are mainly those with a meaning after a backslash, so that random strings hit
  // operators often. The terminating NUL is left out of the choice below by sizeof alphabet - 1;
  // NUL bytes have a branch of their own.
  static const char alphabet[] = "()[]{}|*+?.^$\\-,:=_aAbB019wWsS<>`'\n";
  // The standard fixes the output of mt19937 for a given seed, so a failing pattern comes back on
  // every run. Plain remainders are used because the results of the library's distributions may
  // differ between implementations. Adding or removing an rng call changes all later patterns.
  std::mt19937 rng(seed);
  for (int i = 0; i < rounds; ++i) {
    reg_syntax_t syntax = rng() & 0x1ffffff;
    // Every third round uses a named syntax, ERE in even rounds and BRE in odd ones, with up to
    // two random bits added. Purely random words would rarely come near the syntaxes in real use.
    if (i % 3 == 0) syntax = (i % 2 ? BRE : ERE) | (rng() & 0x600000);
    std::string pattern;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) {
      // One draw serves twice: its remainders choose the kind of byte, and its bits from 8 upwards
      // choose the byte itself. High bytes fall in 0x80 to 0xff and make up about a fifth of the
      // pattern when enabled.
      uint32_t r = rng();
      if (high_bytes && r % 5 == 0)
        pattern += static_cast<char>(0x80 + (r >> 8) % 0x80);
      else if (r % 31 == 0)
        pattern += '\0';
      else
        pattern += alphabet[(r >> 8) % (sizeof alphabet - 1)];
    }
    ParsedPattern p(pattern, syntax);
    if (p.err == REG_NOERROR) {
      ASSERT_NE(p.tree, nullptr);
      // PrintToString is used because the pattern may hold NUL or unprintable bytes, which plain
      // streaming would garble.
      ASSERT_TRUE(p.links_ok()) << testing::PrintToString(pattern);
      ASSERT_EQ(p.dfa->nodes[p.dfa->nodes_len - 1].type, posre::END_OF_RE);
    } else {
      ASSERT_EQ(p.tree, nullptr);
      // REG_EEND and REG_ESIZE lie inside the numeric range but are not accepted as results of a
      // parse. REG_ESPACE stays allowed, since a random pattern may contain nested intervals that
      // are too large.
      ASSERT_TRUE(p.err >= REG_BADPAT && p.err <= REG_ERPAREN && p.err != REG_EEND &&
                  p.err != REG_ESIZE)
          << p.err;
    }
  }
}

TEST(Robustness, RandomPatterns) { fuzz_parse(12345, 20000, false); }

TEST(Robustness, RandomPatternsUtf8) {
  ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // High bytes are chosen one at a time, so many of them form truncated or invalid sequences, and
  // the parser has to treat those as characters of their own.
  fuzz_parse(777, 10000, true);
}

// Fails each allocation of construct-and-parse in turn: the result is
// REG_ESPACE, the record stays freeable (its owner frees it), and nothing
// leaks (LeakSanitizer in the sanitizer builds).
void alloc_sweep(std::string_view pattern, reg_syntax_t syntax) {
  const long points = posre_test::SweepAllocations([&](AllocSite &site) {
    // The record is created inside the callback, so each round starts afresh and its destructor
    // runs on whatever the failed parse left behind. The parse is deferred so that it happens
    // inside site.Run.
    ParsedPattern p(pattern, syntax, nullptr, false);
    const reg_errcode_t err = site.Run([&] { return p.parse_pattern(); });
    // If the planned failure was never reached, the parse got all the memory it asked for and has
    // to succeed.
    if (!site.delivered()) {
      EXPECT_EQ(err, REG_NOERROR) << pattern;
      return;
    }
    EXPECT_EQ(err, REG_ESPACE) << "pattern \"" << pattern << "\" failing allocation " << site.k();
    EXPECT_EQ(p.tree, nullptr);
  });
  // A sweep without a single failure point would pass without having tested anything.
  EXPECT_GT(points, 0) << pattern;
}

TEST(Robustness, AllocationFailures) {
  // The patterns differ in what they make grow: copied nodes, bracket sets with several ranges and
  // classes, deep nesting, and the group table with nine groups in a row.
  const struct {
    reg_syntax_t syntax;
    const char *pattern;
  } cases[] = {
      {ERE, "a|b(c)*d{2,3}e+"},
      {ERE, "((a|b){3}[x-z]+)?\\w\\W\\s\\S"},
      {BRE, "\\(a\\)\\1\\{2\\}[[:alpha:]a-c[.-.][=x=]]"},
      {BRE, "[^[:digit:][:alpha:][:space:][:punct:]a-bc-de-f]"},
      {ERE, "((((((((((((((((((((a))))))))))))))))))))"},
      {ERE, "(a)(b)(c)(d)(e)(f)(g)(h)(i)"},
      {ERE, "x{30}"},
  };
  for (const auto &c : cases) alloc_sweep(c.pattern, c.syntax);
  ScopedLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.ok());
  // These two run after the locale switch, so that the allocations for multibyte bracket members,
  // ranges and classes are swept as well. The earlier cases run before it.
  alloc_sweep("[\xc3\xa9-\xc3\xbc\xe2\x82\xac[:alpha:]]\\w.\xc3\xa9{2}", BRE);
  alloc_sweep("[^a]\\S", ERE);
}

}  // namespace
