// Tree analysis: next links, epsilon destinations, epsilon closures and
// inverse closures of compiled patterns, with anchor constraints pushed
// into node copies.
//
// Characteristic patterns are compiled and their node tables dumped one
// line per node; the dumps were derived by hand from the tree shapes.  A
// second table checks invariants that hold for every pattern: each closure
// is exactly the set of nodes reachable through epsilon moves, inverse
// closures mirror closures, and deep or cyclic epsilon graphs compile.

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "nfa/compiler.h"
#include "regex.h"
#include "support/compiled.h"
#include "support/engine_fixtures.h"

namespace {

using namespace posre;

std::string set_str(const re_node_set &set) {
  std::string s = "{";
  for (int i = 0; i < set.nelem; ++i) {
    if (i) s += ",";
    s += std::to_string(set.elems[i]);
  }
  return s + "}";
}

std::string hex(unsigned v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// One line per node: index, type and operand, constraint, flags, next,
// epsilon destinations, closure.
std::string dump(const re_dfa_t *dfa, bool with_inverse = false) {
  std::string out;
  for (int i = 0; i < dfa->nodes_len; ++i) {
    const re_token_t &n = dfa->nodes[i];
    out += std::to_string(i) + " ";
    switch (n.type) {
      case CHARACTER: out += std::string("CHAR ") + char(n.opr.c); break;
      case END_OF_RE: out += "END"; break;
      case SIMPLE_BRACKET: out += "SB"; break;
      case OP_BACK_REF: out += "BREF " + std::to_string(n.opr.idx); break;
      case OP_PERIOD: out += "PERIOD"; break;
      case COMPLEX_BRACKET: out += "CB"; break;
      case OP_OPEN_SUBEXP: out += "OPEN " + std::to_string(n.opr.idx); break;
      case OP_CLOSE_SUBEXP: out += "CLOSE " + std::to_string(n.opr.idx); break;
      case OP_ALT: out += "ALT"; break;
      case OP_DUP_ASTERISK: out += "STAR"; break;
      case OP_DUP_QUESTION: out += "QUES"; break;
      case ANCHOR: out += "ANCHOR " + hex(n.opr.ctx_type); break;
      default: out += "?" + std::to_string(n.type); break;
    }
    if (n.constraint) out += " c=" + hex(n.constraint);
    if (n.opt_subexp) out += " opt";
    if (n.duplicated) out += " dup";
    out += " next=" + std::to_string(dfa->nexts[i]);
    out += " eps=" + set_str(dfa->edests[i]);
    out += " ecl=" + set_str(dfa->eclosures[i]);
    if (with_inverse) out += " inv=" + set_str(dfa->inveclosures[i]);
    out += "\n";
  }
  return out;
}

// Patterns are compiled through the pattern-buffer interface.
using posre_test::Compiled;
using posre_test::dfa_of;
using posre_test::Syntax;

constexpr reg_syntax_t BRE = RE_POSIX_BASIC_SYNTAX;
constexpr reg_syntax_t ERE = RE_POSIX_EXTENDED_SYNTAX;

struct DumpCase {
  const char *name;
  reg_syntax_t syntax;
  const char *pattern;
  bool with_inverse;
  const char *dump;
};

void PrintTo(const DumpCase &c, std::ostream *os) { *os << c.pattern; }

class AnalyzeDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(AnalyzeDumpTest, NodeTables) {
  const DumpCase &c = GetParam();
  Compiled re(c.pattern, Syntax{c.syntax});
  ASSERT_EQ(re.message(), nullptr) << re.message();
  EXPECT_EQ(dump(dfa_of(re.get()), c.with_inverse), c.dump) << "pattern " << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnalyzeDumpTest,
    ::testing::Values(
        DumpCase{"Concatenation", BRE, "ab", false,
                 "0 CHAR a next=1 eps={} ecl={0}\n"
                 "1 CHAR b next=2 eps={} ecl={1}\n"
                 "2 END next=-1 eps={} ecl={2}\n"},
        DumpCase{"Star", BRE, "a*", false,
                 "0 CHAR a next=1 eps={} ecl={0}\n"
                 "1 STAR next=2 eps={0,2} ecl={0,1,2}\n"
                 "2 END next=-1 eps={} ecl={2}\n"},
        DumpCase{"Plus", ERE, "a+", false,
                 "0 CHAR a next=2 eps={} ecl={0}\n"
                 "1 CHAR a dup next=2 eps={} ecl={1}\n"
                 "2 STAR next=3 eps={1,3} ecl={1,2,3}\n"
                 "3 END next=-1 eps={} ecl={3}\n"},
        DumpCase{"Alternation", ERE, "a|b", false,
                 "0 CHAR a next=3 eps={} ecl={0}\n"
                 "1 CHAR b next=3 eps={} ecl={1}\n"
                 "2 ALT next=3 eps={0,1} ecl={0,1,2}\n"
                 "3 END next=-1 eps={} ecl={3}\n"},
        DumpCase{"EmptyBranch", ERE, "a|", false,
                 "0 CHAR a next=2 eps={} ecl={0}\n"
                 "1 ALT next=2 eps={0,2} ecl={0,1,2}\n"
                 "2 END next=-1 eps={} ecl={2}\n"},
        // The anchor's closure holds a constrained copy of `a`, never `a`.
        DumpCase{"LineFirst", BRE, "^a", true,
                 "0 ANCHOR 10 next=1 eps={3} ecl={0,3} inv={0}\n"
                 "1 CHAR a next=2 eps={} ecl={1} inv={1}\n"
                 "2 END next=-1 eps={} ecl={2} inv={2}\n"
                 "3 CHAR a c=10 dup next=2 eps={} ecl={3} inv={0,3}\n"},
        DumpCase{"LineLast", BRE, "a$", false,
                 "0 CHAR a next=1 eps={} ecl={0}\n"
                 "1 ANCHOR 20 next=2 eps={3} ecl={1,3}\n"
                 "2 END next=-1 eps={} ecl={2}\n"
                 "3 END c=20 dup next=-1 eps={} ecl={3}\n"},
        // \b is an alternation of the two word-edge anchors.
        DumpCase{"WordBoundary", BRE, "\\ba", false,
                 "0 ANCHOR 6 next=3 eps={5} ecl={0,5}\n"
                 "1 ANCHOR 9 next=3 eps={6} ecl={1,6}\n"
                 "2 ALT next=3 eps={0,1} ecl={0,1,2,5,6}\n"
                 "3 CHAR a next=4 eps={} ecl={3}\n"
                 "4 END next=-1 eps={} ecl={4}\n"
                 "5 CHAR a c=6 dup next=4 eps={} ecl={5}\n"
                 "6 CHAR a c=9 dup next=4 eps={} ecl={6}\n"},
        DumpCase{"AnchorInGroup", BRE, "\\(^a\\)", true,
                 "0 OPEN 0 next=1 eps={1} ecl={0,1,5} inv={0}\n"
                 "1 ANCHOR 10 next=2 eps={5} ecl={1,5} inv={0,1}\n"
                 "2 CHAR a next=3 eps={} ecl={2} inv={2}\n"
                 "3 CLOSE 0 next=4 eps={4} ecl={3,4} inv={3}\n"
                 "4 END next=-1 eps={} ecl={4} inv={3,4}\n"
                 "5 CHAR a c=10 dup next=3 eps={} ecl={5} inv={0,1,5}\n"},
        // An epsilon cycle: the group can match empty inside a star.
        DumpCase{"NestedStars", BRE, "\\(a*\\)*", true,
                 "0 OPEN 0 opt next=2 eps={2} ecl={0,1,2,3,4,5} inv={0,2,3,4}\n"
                 "1 CHAR a next=2 eps={} ecl={1} inv={0,1,2,3,4}\n"
                 "2 STAR next=3 eps={1,3} ecl={0,1,2,3,4,5} inv={0,2,3,4}\n"
                 "3 CLOSE 0 opt next=4 eps={4} ecl={0,1,2,3,4,5} inv={0,2,3,4}\n"
                 "4 STAR next=5 eps={0,5} ecl={0,1,2,3,4,5} inv={0,2,3,4}\n"
                 "5 END next=-1 eps={} ecl={5} inv={0,2,3,4,5}\n"},
        // An anchor on an epsilon cycle: the copies loop back onto the
        // first copy; the star's exit reaches both the bare `a` (no
        // iteration) and the constrained one.
        DumpCase{"AnchorInLoop", ERE, "(^)*a", false,
                 "0 OPEN 0 opt next=1 eps={1} ecl={0,1,6,7,8,9,10}\n"
                 "1 ANCHOR 10 next=2 eps={6} ecl={1,6,7,8,9,10}\n"
                 "2 CLOSE 0 opt next=3 eps={3} ecl={0,1,2,3,4,6,7,8,9,10}\n"
                 "3 STAR next=4 eps={0,4} ecl={0,1,3,4,6,7,8,9,10}\n"
                 "4 CHAR a next=5 eps={} ecl={4}\n"
                 "5 END next=-1 eps={} ecl={5}\n"
                 "6 CLOSE 0 c=10 dup next=-1 eps={7} ecl={6,7,8,9,10}\n"
                 "7 STAR c=10 dup next=-1 eps={8,10} ecl={6,7,8,9,10}\n"
                 "8 OPEN 0 c=10 dup next=-1 eps={9} ecl={6,7,8,9,10}\n"
                 "9 ANCHOR 10 c=10 dup next=-1 eps={6} ecl={6,7,8,9,10}\n"
                 "10 CHAR a c=10 dup next=5 eps={} ecl={10}\n"},
        DumpCase{"BackReference", BRE, "\\(a\\)\\1", false,
                 "0 OPEN 0 next=1 eps={1} ecl={0,1}\n"
                 "1 CHAR a next=2 eps={} ecl={1}\n"
                 "2 CLOSE 0 next=3 eps={3} ecl={2,3}\n"
                 "3 BREF 1 next=4 eps={4} ecl={3}\n"
                 "4 END next=-1 eps={} ecl={4}\n"},
        // A constrained back reference continues into a constrained copy
        // of its next node.
        DumpCase{"AnchorBeforeBackReference", ERE, "(a)^\\1", false,
                 "0 OPEN 0 next=1 eps={1} ecl={0,1}\n"
                 "1 CHAR a next=2 eps={} ecl={1}\n"
                 "2 CLOSE 0 next=3 eps={3} ecl={2,3,6}\n"
                 "3 ANCHOR 10 next=4 eps={6} ecl={3,6}\n"
                 "4 BREF 1 next=5 eps={5} ecl={4}\n"
                 "5 END next=-1 eps={} ecl={5}\n"
                 "6 BREF 1 c=10 dup next=5 eps={7} ecl={6}\n"
                 "7 END c=10 dup next=-1 eps={} ecl={7}\n"},
        // An anchor in an operand copied for an interval constrains its
        // copy like the original: each `^` leads to its own constrained `a`.
        DumpCase{"AnchorInIntervalCopy", ERE, "(^a){2}", false,
                 "0 OPEN 0 next=1 eps={1} ecl={0,1,9}\n"
                 "1 ANCHOR 10 next=2 eps={9} ecl={1,9}\n"
                 "2 CHAR a next=3 eps={} ecl={2}\n"
                 "3 CLOSE 0 next=4 eps={4} ecl={3,4,5,10}\n"
                 "4 OPEN 0 dup next=5 eps={5} ecl={4,5,10}\n"
                 "5 ANCHOR 10 dup next=6 eps={10} ecl={5,10}\n"
                 "6 CHAR a dup next=7 eps={} ecl={6}\n"
                 "7 CLOSE 0 dup next=8 eps={8} ecl={7,8}\n"
                 "8 END next=-1 eps={} ecl={8}\n"
                 "9 CHAR a c=10 dup next=3 eps={} ecl={9}\n"
                 "10 CHAR a c=10 dup next=7 eps={} ecl={10}\n"},
        // A group repeated zero times stays outside the tree, untouched.
        DumpCase{"ZeroRepetition", BRE, "\\(^\\)\\{0\\}", false,
                 "0 OPEN 0 next=-1 eps={} ecl={0}\n"
                 "1 ANCHOR 10 next=-1 eps={} ecl={1}\n"
                 "2 CLOSE 0 next=-1 eps={} ecl={2}\n"
                 "3 END next=-1 eps={} ecl={3}\n"}),
    [](const ::testing::TestParamInfo<DumpCase> &info) { return info.param.name; });

// Invariants on a wider set of patterns.
struct InvariantCase {
  reg_syntax_t syntax;
  const char *pattern;
};

void PrintTo(const InvariantCase &c, std::ostream *os) { *os << c.pattern; }

class AnalyzeInvariantTest : public ::testing::TestWithParam<InvariantCase> {};

bool is_sorted_set(const re_node_set &s) {
  for (int i = 1; i < s.nelem; ++i)
    if (s.elems[i - 1] >= s.elems[i]) return false;
  return true;
}

TEST_P(AnalyzeInvariantTest, ClosuresAreEpsilonReachability) {
  const InvariantCase &c = GetParam();
  Compiled re(c.pattern, Syntax{c.syntax});
  ASSERT_EQ(re.message(), nullptr) << re.message();
  const re_dfa_t *dfa = dfa_of(re.get());
  const int n = dfa->nodes_len;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("node " + std::to_string(i) + " of " + c.pattern);
    ASSERT_TRUE(is_sorted_set(dfa->eclosures[i]));
    ASSERT_TRUE(is_sorted_set(dfa->inveclosures[i]));
    ASSERT_TRUE(is_sorted_set(dfa->edests[i]));
    EXPECT_LE(dfa->edests[i].nelem, 2);

    // Breadth-first reachability through epsilon nodes.
    std::set<int> reach{i};
    std::vector<int> todo{i};
    while (!todo.empty()) {
      int v = todo.back();
      todo.pop_back();
      if (!IS_EPSILON_NODE(dfa->nodes[v].type)) continue;
      for (int k = 0; k < dfa->edests[v].nelem; ++k) {
        int d = dfa->edests[v].elems[k];
        ASSERT_GE(d, 0);
        ASSERT_LT(d, n);
        if (reach.insert(d).second) todo.push_back(d);
      }
    }
    std::set<int> closure(dfa->eclosures[i].elems,
                          dfa->eclosures[i].elems + dfa->eclosures[i].nelem);
    EXPECT_EQ(closure, reach);

    for (int k = 0; k < dfa->eclosures[i].nelem; ++k)
      EXPECT_TRUE(re_node_set_contains(&dfa->inveclosures[dfa->eclosures[i].elems[k]], i));
    for (int k = 0; k < dfa->inveclosures[i].nelem; ++k)
      EXPECT_TRUE(re_node_set_contains(&dfa->eclosures[dfa->inveclosures[i].elems[k]], i));

    // An anchor of the parser's, original or copied to expand a
    // repetition (constraint 0, unlike the analysis' copies), governs
    // everything that consumes in its closure.
    const re_token_t &tok = dfa->nodes[i];
    if (tok.type == ANCHOR && tok.constraint == 0 &&
        dfa->edests[i].nelem > 0) {
      for (int k = 0; k < dfa->eclosures[i].nelem; ++k) {
        const re_token_t &m = dfa->nodes[dfa->eclosures[i].elems[k]];
        if (IS_EPSILON_NODE(m.type)) continue;
        EXPECT_EQ(m.constraint & tok.opr.ctx_type, unsigned(tok.opr.ctx_type));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnalyzeInvariantTest,
    ::testing::Values(
        InvariantCase{BRE, ""}, InvariantCase{BRE, "^$"}, InvariantCase{BRE, "^*a"},
        InvariantCase{ERE, "((a*)*)*b"}, InvariantCase{ERE, "(^|a)*b$"},
        InvariantCase{ERE, "(a|^b|c$)*d"}, InvariantCase{ERE, "\\<(\\>|x)*\\b"},
        InvariantCase{ERE, "(^)*(\\`)*($)*"}, InvariantCase{ERE, "(()|a)+b"},
        InvariantCase{ERE, "((^a?)*|b)+\\'"}, InvariantCase{BRE, "\\(a*\\)\\1*^b"},
        InvariantCase{ERE, "(a)(b)\\2*\\1?$"}, InvariantCase{ERE, "(^a){2,4}"},
        InvariantCase{ERE, "(a|b){0,3}c{2,}"}, InvariantCase{ERE, "x(^|$)+y"},
        InvariantCase{ERE, "[[:alpha:]]*\\w\\W\\s\\S."}, InvariantCase{ERE, "(\\B|\\b)*a"},
        InvariantCase{ERE, "(\\<|a)*(b|\\>)*\\1?"}, InvariantCase{ERE, "((.^$)*($)*(^)*)*"},
        // Nullable loops nested in nullable loops: epsilon cycles inside
        // epsilon cycles, some through anchors.
        InvariantCase{0, "a???++++++++"}, InvariantCase{ERE | RE_IGNORE_CASE, "a*+{,22}c"},
        InvariantCase{ERE, "((^a?)*(b?$)*)+"}, InvariantCase{ERE, "(((a*)*)*|((\\<)*)*)*x"},
        // Anchors inside operands copied for + and intervals.
        InvariantCase{ERE, "(^b){2}"}, InvariantCase{ERE, "(a\\>b|c)+"},
        InvariantCase{ERE, "(c|a\\>b){2}"}, InvariantCase{ERE, "(^|a){1,3}(b$)+"},
        InvariantCase{BRE, "\\(\\`a*\\)\\{2,\\}"},
        // Over a thousand nodes: the inverse closures are filled in
        // several blocks of destinations.
        InvariantCase{ERE, "(a?b*){200}c"}));

// Long epsilon chains and deep nesting are walked without recursion.
TEST(AnalyzeDepth, DeepNestingCompiles) {
  std::string pattern;
  const int depth = 200;
  for (int i = 0; i < depth; ++i) pattern += "(";
  pattern += "a*";
  for (int i = 0; i < depth; ++i) pattern += ")*";
  Compiled re(pattern, Syntax{ERE});
  ASSERT_EQ(re.message(), nullptr) << re.message();
  const re_dfa_t *dfa = dfa_of(re.get());
  // Every epsilon node reaches every node of the cycle and the end.
  EXPECT_EQ(dfa->eclosures[0].nelem, dfa->nodes_len);
}

TEST(AnalyzeDepth, NestedNullableLoopsCompile) {
  // Every closure is built once, however the epsilon cycles nest: these
  // compile at once with small closure tables.
  std::string nested(500, '(');
  nested += "a";
  for (int i = 0; i < 500; ++i) nested += ")*";
  const struct {
    reg_syntax_t syntax;
    std::string pattern;
    int unreached;  // nodes not in the first node's closure
  } cases[] = {
      {0, "a???++++++++", 0},
      {ERE | RE_IGNORE_CASE, "a*+{,22}c", 1},  // the end, behind `c`
      {ERE, "((a?)*){0,1000}", 0},
      {ERE, nested, 1},  // the innermost group's close, behind `a`
  };
  for (const auto &c : cases) {
    Compiled re(c.pattern, Syntax{c.syntax});
    ASSERT_EQ(re.message(), nullptr) << c.pattern.substr(0, 40);
    const re_dfa_t *dfa = dfa_of(re.get());
    EXPECT_EQ(dfa->eclosures[dfa->init_node].nelem, dfa->nodes_len - c.unreached)
        << c.pattern.substr(0, 40);
  }
}

TEST(AnalyzeDepth, OversizedClosureTablesAreRefusedBeforeBuilding) {
  // 10,000 nested starred groups form one epsilon cycle of 30,000 nodes:
  // 9e8 closure entries, refused from the sizes alone.
  std::string pattern(10000, '(');
  pattern += "a";
  for (int i = 0; i < 10000; ++i) pattern += ")*";
  auto start = std::chrono::steady_clock::now();
  Compiled re(pattern, Syntax{ERE});
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_NE(re.message(), nullptr);
  EXPECT_STREQ(re.message(), "Memory exhausted");
  // Refused from the sizes alone, in well under a second; the guard is
  // generous for sanitizer builds on a loaded machine.
  EXPECT_LT(seconds, 60.0);
}

TEST(AnalyzeDepth, LongAnchoredAlternationChain) {
  // Each level adds a two-way node on the constraint walk of the anchor;
  // every level's empty branch gets its own chain of copies to the end.
  std::string pattern = "^";
  const int depth = 200;
  for (int i = 0; i < depth; ++i) pattern += "(|";
  pattern += "a";
  for (int i = 0; i < depth; ++i) pattern += ")";
  Compiled re(pattern, Syntax{ERE});
  ASSERT_EQ(re.message(), nullptr) << re.message();
  const re_dfa_t *dfa = dfa_of(re.get());
  // The anchor's closure holds no unconstrained consuming node.
  const re_node_set &closure = dfa->eclosures[0];
  int consuming = 0;
  for (int k = 0; k < closure.nelem; ++k) {
    const re_token_t &m = dfa->nodes[closure.elems[k]];
    if (IS_EPSILON_NODE(m.type)) continue;
    ++consuming;
    EXPECT_EQ(m.constraint, CONSTRAINT_PREV_NEWLINE);
  }
  EXPECT_EQ(consuming, depth + 1);  // one copy of `a`, one end copy per level
}

}  // namespace
