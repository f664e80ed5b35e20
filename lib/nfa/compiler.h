// The pattern compiler's own records (bracket elements, the syntax tree,
// group ranges, the closure budget) and the functions its stages share:
// lexer, parser, brackets, analysis and closures (nfa/*.cpp).  The compile
// driver (api/compile.cpp) runs them in order.
//
// Tested by tests/parse_test.cpp, tests/analyze_test.cpp and
// tests/compile_alloc_test.cpp.

#ifndef POSRE_NFA_COMPILER_H
#define POSRE_NFA_COMPILER_H 1

#include "input/input.h"
#include "nfa/nfa.h"

namespace posre {

// One parsed bracket element.
enum bracket_elem_type { SB_CHAR = 0, MB_CHAR = 1, EQUIV_CLASS = 2, COLL_SYM = 3, CHAR_CLASS = 4 };
struct bracket_elem_t {
  bracket_elem_type type;
  union {
    unsigned char ch;
    wchar_t wch;
    const unsigned char *name;
  } opr;
};

// Syntax tree of one compile run.
struct bin_tree_t {
  bin_tree_t *parent;
  bin_tree_t *left;
  bin_tree_t *right;
  re_token_type_t type;  // NON_TYPE (stands for node_idx) or CONCAT
  int node_idx;
  int first;  // filled by the analysis; -1 until then
  int next;   // filled by the analysis; -1 until then
};

constexpr int BIN_TREE_STORAGE_SIZE = 25;
struct bin_tree_storage_t {
  bin_tree_storage_t *next;  // the block allocated before this one
  bin_tree_t data[BIN_TREE_STORAGE_SIZE];
};

// Node range of one subexpression during parsing.
struct re_subexp_t {
  int start;  // index of its OP_OPEN_SUBEXP node
  int end;    // -1 while open; afterwards closing node index + 1
};

// --- nfa/lexer.cpp: the token at the cursor outside / inside a bracket
// expression, and the token read with the cursor moved past it.
int peek_token(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept;
int peek_token_bracket(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept;
void fetch_token(re_token_t *result, re_string_t *input, reg_syntax_t syntax) noexcept;

// True when the byte at idx continues a multi-byte character.
inline bool parse_continues_mb(const re_string_t *input, int idx) noexcept {
  return input->mb_cur_max > 1 && idx < input->valid_len && input->wcs[idx] == WEOF;
}

// --- nfa/parse.cpp: the syntax tree of a whole pattern, and the tree
// construction the bracket parser shares.
bin_tree_t *parse(re_string_t *regexp, regex_t *preg, reg_syntax_t syntax,
                  reg_errcode_t *err) noexcept;
bin_tree_t *create_tree(re_dfa_t *dfa, bin_tree_t *left, bin_tree_t *right,
                        re_token_type_t type, int index) noexcept;
bin_tree_t *re_dfa_add_tree_node(re_dfa_t *dfa, bin_tree_t *left, bin_tree_t *right,
                                 const re_token_t *token) noexcept;

// Records err and yields the null tree of a failed operation.
inline bin_tree_t *parse_fail(reg_errcode_t *err, reg_errcode_t code) noexcept {
  *err = code;
  return nullptr;
}

// --- nfa/bracket.cpp: bracket expressions and class escapes as tree nodes.
bin_tree_t *parse_bracket_exp(re_string_t *regexp, re_dfa_t *dfa, re_token_t *token,
                              reg_syntax_t syntax, reg_errcode_t *err) noexcept;
bin_tree_t *build_charclass_op(re_dfa_t *dfa, const char *trans, const char *class_name,
                               const char *extra, int non_match, reg_errcode_t *err) noexcept;

// --- nfa/analyze.cpp and nfa/closure.cpp: next links, epsilon destinations, anchor
// copies and closures.  One analysis has one work budget, shared by the
// closure computation and the constraint propagation it triggers: every
// index stored in a closure counts one, building a closure of c indices
// counts at least c - 1, every copy a constraint walk looks at one, and
// every node copy it makes kNodeCopyCost (a copy costs about as much memory
// as that many indices), every look-up of a copy one.  Past
// kClosureWorkLimit units the compile fails with REG_ESPACE, like a failed
// allocation.
constexpr long long kClosureWorkLimit = 1LL << 26;
constexpr long long kNodeCopyCost = 16;

// The copies of nodes the analysis has made, by original and constraint:
// the newest copy of each pair, as a search backwards through the copies
// at the end of the node array finds it, in constant time (an open
// addressing table that doubles at half full).  Owned by one closure
// computation.
struct copy_table {
  struct entry {
    int org;  // -1: free
    unsigned int constraint;
    int copy;
  };
  entry *slots = nullptr;
  int cap = 0;  // a power of two, or 0
  int used = 0;
  copy_table() = default;
  copy_table(const copy_table &) = delete;
  copy_table &operator=(const copy_table &) = delete;
  ~copy_table();
  // The newest copy of org under exactly `constraint`, or -1.
  int find(int org, unsigned int constraint) const noexcept;
  // Records `copy` as the newest copy of org under `constraint`; false when
  // memory runs out.
  bool put(int org, unsigned int constraint, int copy) noexcept;
};

struct closure_budget {
  long long remaining;
  copy_table *copies = nullptr;  // the computation's copies
  // Charges n units; false once the budget is exhausted.
  bool charge(long long n) noexcept {
    remaining -= n;
    return remaining >= 0;
  }
};
reg_errcode_t analyze(regex_t *preg) noexcept;
reg_errcode_t duplicate_node_closure(re_dfa_t *dfa, int top_org_node, int top_clone_node,
                                     int root_node, unsigned int init_constraint,
                                     closure_budget *budget) noexcept;
reg_errcode_t calc_eclosure(re_dfa_t *dfa) noexcept;
reg_errcode_t calc_inveclosure(re_dfa_t *dfa) noexcept;

}  // namespace posre

#endif  // POSRE_NFA_COMPILER_H
