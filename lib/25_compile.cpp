// The pattern compiler, in three sections: the lexer, parser and bracket
// expressions; the error messages with regerror and re_set_syntax; and the
// compile entry points with the tree analysis, initial states and fastmap.
// Each section opens with its own description.
//
// Pattern compiler, front half: the lexer, the parser that builds the
// syntax tree, and bracket expressions.
//
// The lexer (peek_token outside brackets, peek_token_bracket inside) cuts
// the pattern into tokens one at a time; every meaning the syntax word
// gives a byte is decided there.  The parser reads the token stream by
// recursive descent over the grammar
//   pattern := regexp END;  regexp := branch ('|' branch?)*;
//   branch := expression+;  expression := element dup-op* | anchor
// and appends an NFA node to dfa->nodes for every leaf and operator as it
// creates the tree node that stands for it; only CONCAT lives in the tree
// alone.  Intervals are expanded by copying the operand's subtree; bracket
// expressions and \w \W \s \S become a byte set (SIMPLE_BRACKET) and, where
// bytes are not enough, a character set (COMPLEX_BRACKET) joined by OP_ALT.
//
// Stack: nothing here recurses.  The descent into groups is driven by one
// loop in parse_reg_exp with the enclosing levels on a heap stack, so a
// pattern of 10,000 nested groups costs heap, not machine stack; copying
// and marking subtrees walk the tree through its parent pointers.
//
// Cost: linear in the pattern plus the nodes created by interval copies.
// Limits: an interval or `+` whose copies would take the node count past
// PARSE_EXPANSION_NODES_MAX fails with REG_ESPACE before anything is
// copied; collating symbols and equivalence classes are single bytes only.
//
// Tested by tests/parse_test.cpp (tokens, tree shapes, node numbering,
// error tables, multibyte cases, allocation failures), with the fixture
// and tree printer of tests/tree_dump.h.

#include "regex_internal.h"

#include <assert.h>
#include <ctype.h>
#include <limits.h>
#include <wchar.h>
#include <wctype.h>

namespace posre {

// Longest name of a collating symbol, equivalence class or character
// class, plus its terminator.
constexpr int PARSE_BRACKET_NAME_SIZE = 32;

// Interval expansion may not make the pattern larger than this many NFA
// nodes.  Nested intervals multiply (`(a{32767}){32767}` would need about
// 10^9 nodes); past this bound the compile reports REG_ESPACE instead of
// exhausting the machine.
constexpr int PARSE_EXPANSION_NODES_MAX = 1 << 20;

// The parse operations that do not cross source files (declared here so
// that they may appear in any order; tests declare what they call).
bin_tree_t *parse_reg_exp(re_string_t *regexp, regex_t *preg, re_token_t *token,
                          reg_syntax_t syntax, int nest, reg_errcode_t *err) noexcept;
bin_tree_t *parse_branch(re_string_t *regexp, regex_t *preg, re_token_t *token,
                         reg_syntax_t syntax, int nest, bin_tree_t *tree,
                         bin_tree_t **group, reg_errcode_t *err) noexcept;
bin_tree_t *parse_expression(re_string_t *regexp, regex_t *preg, re_token_t *token,
                             reg_syntax_t syntax, int nest, bool *opened_group,
                             reg_errcode_t *err) noexcept;
bin_tree_t *parse_expression_postfix(bin_tree_t *tree, re_string_t *regexp, regex_t *preg,
                                     re_token_t *token, reg_syntax_t syntax,
                                     reg_errcode_t *err) noexcept;
bin_tree_t *parse_sub_exp(re_string_t *regexp, regex_t *preg, re_token_t *token,
                          reg_syntax_t syntax, reg_errcode_t *err) noexcept;
bin_tree_t *parse_sub_exp_end(regex_t *preg, re_token_t *token, bin_tree_t *open,
                              bin_tree_t *content, reg_errcode_t *err) noexcept;
bin_tree_t *parse_dup_op(bin_tree_t *elem, re_string_t *regexp, re_dfa_t *dfa,
                         re_token_t *token, reg_syntax_t syntax, reg_errcode_t *err) noexcept;
int fetch_number(re_string_t *input, re_token_t *token, reg_syntax_t syntax) noexcept;
bin_tree_t *create_tree(re_dfa_t *dfa, bin_tree_t *left, bin_tree_t *right,
                        re_token_type_t type, int index) noexcept;
bin_tree_t *re_dfa_add_tree_node(re_dfa_t *dfa, bin_tree_t *left, bin_tree_t *right,
                                 const re_token_t *token) noexcept;
bin_tree_t *duplicate_tree(const bin_tree_t *src, re_dfa_t *dfa) noexcept;
void mark_opt_subexp(bin_tree_t *src, re_dfa_t *dfa) noexcept;
void mark_opt_subexp_iter(bin_tree_t *src, re_dfa_t *dfa, int idx) noexcept;
bin_tree_t *parse_bracket_exp(re_string_t *regexp, re_dfa_t *dfa, re_token_t *token,
                              reg_syntax_t syntax, reg_errcode_t *err) noexcept;
reg_errcode_t parse_bracket_element(bracket_elem_t *elem, re_string_t *regexp,
                                    re_token_t *token, int token_len, re_dfa_t *dfa,
                                    reg_syntax_t syntax, int accept_hyphen) noexcept;
reg_errcode_t parse_bracket_symbol(bracket_elem_t *elem, re_string_t *regexp,
                                   re_token_t *token) noexcept;
reg_errcode_t build_range_exp(re_bitset_ptr_t sbcset, re_charset_t *mbcset, int *range_alloc,
                              const bracket_elem_t *start_elem,
                              const bracket_elem_t *end_elem) noexcept;
reg_errcode_t build_collating_symbol(re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                                     int *coll_sym_alloc, const unsigned char *name) noexcept;
reg_errcode_t build_equiv_class(re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                                int *equiv_class_alloc, const unsigned char *name) noexcept;
reg_errcode_t build_charclass(const char *trans, re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                              int *char_class_alloc, const char *class_name,
                              reg_syntax_t syntax) noexcept;
bin_tree_t *build_charclass_op(re_dfa_t *dfa, const char *trans, const char *class_name,
                               const char *extra, int non_match, reg_errcode_t *err) noexcept;

// ---------------------------------------------------------------------------
// Lexer.
// ---------------------------------------------------------------------------

// True when the byte at idx continues a multi-byte character.
static inline bool parse_continues_mb(const re_string_t *input, int idx) noexcept {
  return input->mb_cur_max > 1 && idx < input->valid_len && input->wcs[idx] == WEOF;
}

// True when the character starting at idx (byte c in a single-byte locale)
// is a word character.  A position past valid_len (the bytes of a sequence
// cut off by the end of the pattern) has no wide value and is none.
static inline bool parse_word_char_at(const re_string_t *input, int idx, unsigned char c) noexcept {
  if (input->mb_cur_max > 1) {
    if (idx >= input->valid_len) return false;
    wint_t wc = input->wcs[idx];
    return wc != WEOF && (iswalnum(wc) || wc == L'_');
  }
  return isalnum(c) || c == '_';
}

// peek_token without the lookahead of `$`, when dollar_lookahead is false:
// a `$` then reads as CHARACTER or ANCHOR without looking further.  The
// lookahead only asks whether the next token is OP_ALT or OP_CLOSE_SUBEXP,
// which a `$` never is, so a run of `$` costs one step per token instead
// of a walk (or a recursion) through the whole run.
static int parse_peek_token(re_token_t *token, re_string_t *input, reg_syntax_t syntax,
                            bool dollar_lookahead) noexcept {
  if (re_string_eoi(input)) {
    token->type = END_OF_RE;
    return 0;
  }
  const int cur = re_string_cur_idx(input);
  unsigned char c = re_string_peek_byte(input, 0);
  token->opr.c = c;
  token->word_char = 0;
  token->mb_partial = 0;
  if (parse_continues_mb(input, cur)) {
    token->type = CHARACTER;
    token->mb_partial = 1;
    return 1;
  }

  if (c == '\\') {
    if (cur + 1 >= re_string_length(input)) {
      token->type = BACK_SLASH;
      return 1;
    }
    unsigned char c2 = re_string_peek_byte_case(input, 1);
    token->opr.c = c2;
    token->type = CHARACTER;
    token->word_char = parse_word_char_at(input, cur + 1, c2);
    const bool extra = !(syntax & RE_NO_EXTRA_ESCAPES);
    switch (c2) {
      case '|':
        if (!(syntax & RE_BASIC_OPS_ONLY) && !(syntax & RE_UNESCAPED_VBAR)) token->type = OP_ALT;
        break;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9':
        if (!(syntax & RE_NO_BACKREFS)) {
          token->type = OP_BACK_REF;
          token->opr.idx = c2 - '0';
        }
        break;
      case '<':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = WORD_FIRST;
        }
        break;
      case '>':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = WORD_LAST;
        }
        break;
      case 'b':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = WORD_DELIM;
        }
        break;
      case 'B':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = INSIDE_WORD;
        }
        break;
      case 'w':
        if (extra) token->type = OP_WORD;
        break;
      case 'W':
        if (extra) token->type = OP_NOTWORD;
        break;
      case 's':
        if (extra) token->type = OP_SPACE;
        break;
      case 'S':
        if (extra) token->type = OP_NOTSPACE;
        break;
      case '`':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = BUF_FIRST;
        }
        break;
      case '\'':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = BUF_LAST;
        }
        break;
      case '(':
        if (!(syntax & RE_UNESCAPED_PARENS)) token->type = OP_OPEN_SUBEXP;
        break;
      case ')':
        if (!(syntax & RE_UNESCAPED_PARENS)) token->type = OP_CLOSE_SUBEXP;
        break;
      case '+':
        if (!(syntax & RE_BASIC_OPS_ONLY) && (syntax & RE_ESCAPED_REPEAT_OPS))
          token->type = OP_DUP_PLUS;
        break;
      case '?':
        if (!(syntax & RE_BASIC_OPS_ONLY) && (syntax & RE_ESCAPED_REPEAT_OPS))
          token->type = OP_DUP_QUESTION;
        break;
      case '{':
        if ((syntax & RE_INTERVAL_OPS) && !(syntax & RE_UNESCAPED_BRACES))
          token->type = OP_OPEN_DUP_NUM;
        break;
      case '}':
        if ((syntax & RE_INTERVAL_OPS) && !(syntax & RE_UNESCAPED_BRACES))
          token->type = OP_CLOSE_DUP_NUM;
        break;
      default:
        break;
    }
    return 2;
  }

  token->type = CHARACTER;
  token->word_char = parse_word_char_at(input, cur, c);
  switch (c) {
    case '\n':
      if (syntax & RE_NEWLINE_ALTERNATES) token->type = OP_ALT;
      break;
    case '|':
      if (!(syntax & RE_BASIC_OPS_ONLY) && (syntax & RE_UNESCAPED_VBAR)) token->type = OP_ALT;
      break;
    case '*':
      token->type = OP_DUP_ASTERISK;
      break;
    case '+':
      if (!(syntax & RE_BASIC_OPS_ONLY) && !(syntax & RE_ESCAPED_REPEAT_OPS))
        token->type = OP_DUP_PLUS;
      break;
    case '?':
      if (!(syntax & RE_BASIC_OPS_ONLY) && !(syntax & RE_ESCAPED_REPEAT_OPS))
        token->type = OP_DUP_QUESTION;
      break;
    case '{':
      if ((syntax & RE_INTERVAL_OPS) && (syntax & RE_UNESCAPED_BRACES))
        token->type = OP_OPEN_DUP_NUM;
      break;
    case '}':
      if ((syntax & RE_INTERVAL_OPS) && (syntax & RE_UNESCAPED_BRACES))
        token->type = OP_CLOSE_DUP_NUM;
      break;
    case '(':
      if (syntax & RE_UNESCAPED_PARENS) token->type = OP_OPEN_SUBEXP;
      break;
    case ')':
      if (syntax & RE_UNESCAPED_PARENS) token->type = OP_CLOSE_SUBEXP;
      break;
    case '[':
      token->type = OP_OPEN_BRACKET;
      break;
    case '.':
      token->type = OP_PERIOD;
      break;
    case '^':
      if ((syntax & (RE_ANCHORS_ANYWHERE | RE_CARET_IS_ANCHOR)) || cur == 0 ||
          ((syntax & RE_NEWLINE_ALTERNATES) && re_string_peek_byte(input, -1) == '\n')) {
        token->type = ANCHOR;
        token->opr.ctx_type = LINE_FIRST;
      }
      break;
    case '$': {
      bool anchor = (syntax & RE_ANCHORS_ANYWHERE) || cur + 1 == re_string_length(input);
      if (!anchor && dollar_lookahead) {
        re_token_t next{};
        re_string_skip_bytes(input, 1);
        parse_peek_token(&next, input, syntax, false);
        re_string_skip_bytes(input, -1);
        anchor = next.type == OP_ALT || next.type == OP_CLOSE_SUBEXP;
      }
      if (anchor) {
        token->type = ANCHOR;
        token->opr.ctx_type = LINE_LAST;
      }
      break;
    }
    default:
      break;
  }
  return 1;
}

int peek_token(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept {
  return parse_peek_token(token, input, syntax, true);
}

void fetch_token(re_token_t *result, re_string_t *input, reg_syntax_t syntax) noexcept {
  re_string_skip_bytes(input, peek_token(result, input, syntax));
}

int peek_token_bracket(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept {
  if (re_string_eoi(input)) {
    token->type = END_OF_RE;
    return 0;
  }
  const int cur = re_string_cur_idx(input);
  unsigned char c = re_string_peek_byte(input, 0);
  token->opr.c = c;
  if (parse_continues_mb(input, cur)) {
    token->type = CHARACTER;
    return 1;
  }
  if (c == '\\' && (syntax & RE_BRACKET_ESCAPES) && cur + 1 < re_string_length(input)) {
    // The escaped byte is the token; the caller's advance by 1 completes
    // the two-byte step.
    re_string_skip_bytes(input, 1);
    token->opr.c = re_string_peek_byte(input, 0);
    token->type = CHARACTER;
    return 1;
  }
  if (c == '[' && cur + 1 < re_string_length(input)) {
    switch (re_string_peek_byte(input, 1)) {
      case '.':
        token->type = OP_OPEN_COLL_ELEM;
        token->opr.c = '.';
        return 2;
      case '=':
        token->type = OP_OPEN_EQUIV_CLASS;
        token->opr.c = '=';
        return 2;
      case ':':
        if (syntax & RE_BRACKET_CLASSES) {
          token->type = OP_OPEN_CHAR_CLASS;
          token->opr.c = ':';
          return 2;
        }
        break;
      default:
        break;
    }
    token->type = CHARACTER;
    return 1;
  }
  switch (c) {
    case '-':
      token->type = OP_CHARSET_RANGE;
      break;
    case ']':
      token->type = OP_CLOSE_BRACKET;
      break;
    case '^':
      token->type = OP_NON_MATCH_LIST;
      break;
    default:
      token->type = CHARACTER;
      break;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Tree construction.
// ---------------------------------------------------------------------------

static inline re_dfa_t *parse_dfa_of(const regex_t *preg) noexcept {
  return reinterpret_cast<re_dfa_t *>(preg->buffer);
}

// Records err and yields the null tree of a failed operation.
static inline bin_tree_t *parse_fail(reg_errcode_t *err, reg_errcode_t code) noexcept {
  *err = code;
  return nullptr;
}

bin_tree_t *create_tree(re_dfa_t *dfa, bin_tree_t *left, bin_tree_t *right,
                        re_token_type_t type, int index) noexcept {
  if (dfa->str_tree_storage_idx >= BIN_TREE_STORAGE_SIZE) {
    bin_tree_storage_t *storage = re_malloc<bin_tree_storage_t>(1);
    if (storage == nullptr) return nullptr;
    storage->next = dfa->str_tree_storage;
    dfa->str_tree_storage = storage;
    dfa->str_tree_storage_idx = 0;
  }
  bin_tree_t *tree = &dfa->str_tree_storage->data[dfa->str_tree_storage_idx++];
  tree->parent = nullptr;
  tree->left = left;
  tree->right = right;
  tree->type = type;
  tree->node_idx = index;
  tree->first = -1;
  tree->next = -1;
  re_node_set_init_empty(&tree->eclosure);
  if (left != nullptr) left->parent = tree;
  if (right != nullptr) right->parent = tree;
  return tree;
}

bin_tree_t *re_dfa_add_tree_node(re_dfa_t *dfa, bin_tree_t *left, bin_tree_t *right,
                                 const re_token_t *token) noexcept {
  int idx = re_dfa_add_node(dfa, *token, 0);
  if (idx < 0) return nullptr;
  return create_tree(dfa, left, right, NON_TYPE, idx);
}

// The node after `node` in a pre-order walk of the subtree rooted at
// `root`, or null when the walk is over.
static bin_tree_t *parse_tree_next_preorder(bin_tree_t *node, const bin_tree_t *root) noexcept {
  if (node->left != nullptr) return node->left;
  if (node->right != nullptr) return node->right;
  while (node != root) {
    bin_tree_t *parent = node->parent;
    if (parent->left == node && parent->right != nullptr) return parent->right;
    node = parent;
  }
  return nullptr;
}

// Copies the subtree: the copy's tree nodes are created as the walk goes
// down, and each NFA node is appended on the way back up, after those of
// its operands, so the new nodes are numbered left subtree, right subtree,
// node.  The walk moves through src and the copy in step, both by parent
// pointers.
bin_tree_t *duplicate_tree(const bin_tree_t *root, re_dfa_t *dfa) noexcept {
  bin_tree_t *copy_root = create_tree(dfa, nullptr, nullptr, root->type, 0);
  if (copy_root == nullptr) return nullptr;
  const bin_tree_t *src = root;
  bin_tree_t *dst = copy_root;
  for (;;) {
    if (src->left != nullptr && dst->left == nullptr) {
      bin_tree_t *child = create_tree(dfa, nullptr, nullptr, src->left->type, 0);
      if (child == nullptr) return nullptr;
      child->parent = dst;
      dst->left = child;
      src = src->left;
      dst = child;
      continue;
    }
    if (src->right != nullptr && dst->right == nullptr) {
      bin_tree_t *child = create_tree(dfa, nullptr, nullptr, src->right->type, 0);
      if (child == nullptr) return nullptr;
      child->parent = dst;
      dst->right = child;
      src = src->right;
      dst = child;
      continue;
    }
    if (src->type == NON_TYPE) {
      // The token is passed by value, so growing the node array cannot
      // invalidate it.
      int idx = re_dfa_add_node(dfa, dfa->nodes[src->node_idx], 0);
      if (idx < 0) return nullptr;
      dst->node_idx = idx;
      dfa->nodes[idx].duplicated = 1;
    }
    if (src == root) return copy_root;
    src = src->parent;
    dst = dst->parent;
  }
}

void mark_opt_subexp(bin_tree_t *src, re_dfa_t *dfa) noexcept {
  if (src != nullptr && src->type == CONCAT && src->left != nullptr &&
      src->left->type == NON_TYPE && dfa->nodes[src->left->node_idx].type == OP_OPEN_SUBEXP)
    mark_opt_subexp_iter(src, dfa, dfa->nodes[src->left->node_idx].opr.idx);
}

// The group number of a tree node that is a whole group,
// CONCAT(OP_OPEN_SUBEXP, ...), or -1.
static int parse_group_of(const bin_tree_t *node, const re_dfa_t *dfa) noexcept {
  if (node->type != CONCAT || node->left == nullptr || node->left->type != NON_TYPE) return -1;
  const re_token_t *open = &dfa->nodes[node->left->node_idx];
  return open->type == OP_OPEN_SUBEXP ? open->opr.idx : -1;
}

// The walk skips the subtrees of nested groups with another number: a
// group's subtree holds only its own two nodes and the groups opened
// inside it, all numbered higher (copies keep the numbers of what they
// copy, and a copy is never placed inside what it copies).  So no node of
// such a subtree can match, and marking costs the operand's own nodes, not
// everything nested in it: a star over each of 10,000 nested groups is
// linear, not quadratic.
void mark_opt_subexp_iter(bin_tree_t *src, re_dfa_t *dfa, int idx) noexcept {
  bin_tree_t *node = src;
  while (node != nullptr) {
    const int group = node == src ? -1 : parse_group_of(node, dfa);
    if (node->type == NON_TYPE) {
      re_token_t *token = &dfa->nodes[node->node_idx];
      if ((token->type == OP_OPEN_SUBEXP || token->type == OP_CLOSE_SUBEXP) &&
          token->opr.idx == idx)
        token->opt_subexp = 1;
    }
    if (group != -1 && group != idx) {
      // Leave this subtree: continue with the next node after it.
      while (node != src) {
        bin_tree_t *parent = node->parent;
        if (parent->left == node && parent->right != nullptr) break;
        node = parent;
      }
      node = node == src ? nullptr : node->parent->right;
    } else {
      node = parse_tree_next_preorder(node, src);
    }
  }
}

// Appends exp to the branch tree (either may be null).
static bin_tree_t *parse_concat(re_dfa_t *dfa, bin_tree_t *tree, bin_tree_t *exp,
                                reg_errcode_t *err) noexcept {
  if (tree == nullptr) return exp;
  if (exp == nullptr) return tree;
  bin_tree_t *cat = create_tree(dfa, tree, exp, CONCAT, 0);
  if (cat == nullptr) return parse_fail(err, REG_ESPACE);
  return cat;
}

// ---------------------------------------------------------------------------
// Parser.
// ---------------------------------------------------------------------------

bin_tree_t *parse(re_string_t *regexp, regex_t *preg, reg_syntax_t syntax,
                  reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = parse_dfa_of(preg);
  reg_errcode_t e = REG_NOERROR;
  re_token_t current_token{};
  fetch_token(&current_token, regexp, syntax | RE_CARET_IS_ANCHOR);
  bin_tree_t *tree = parse_reg_exp(regexp, preg, &current_token, syntax, 0, &e);
  if (e != REG_NOERROR) {
    *err = e;
    return nullptr;
  }
  // The current token is END_OF_RE; its node is always the last one.
  bin_tree_t *eor = re_dfa_add_tree_node(dfa, nullptr, nullptr, &current_token);
  if (eor == nullptr) return parse_fail(err, REG_ESPACE);
  if (tree == nullptr) return eor;
  bin_tree_t *root = create_tree(dfa, tree, eor, CONCAT, 0);
  if (root == nullptr) return parse_fail(err, REG_ESPACE);
  return root;
}

namespace {

// One level of alternatives: the whole pattern, or a group whose content
// is being read.
struct parse_level_t {
  bin_tree_t *tree;      // alternatives completed so far
  bin_tree_t *branch;    // expressions of the branch being read
  bin_tree_t *open;      // the group's opening node (null for the outermost level)
  re_token_t alt_token;  // the OP_ALT token that began the current branch
  bool after_alt;        // the current branch follows an OP_ALT
};

}  // namespace

// True when the token ends a branch at the given group depth.
static inline bool parse_branch_ends(const re_token_t *token, int nest) noexcept {
  return token->type == OP_ALT || token->type == END_OF_RE ||
         (nest > 0 && token->type == OP_CLOSE_SUBEXP);
}

// Reads alternatives until END_OF_RE (or, for nest > 0, the closing token
// of the group it was called in).  A group met on the way is not parsed by
// a nested call: its opening node is pushed as a new level of this loop,
// and when its closing token arrives the group is finished, its repetition
// operators are applied, and it is appended to the branch of the level
// below.  Node creation, token reads and errors happen in the same order
// as in a descent by nested calls.
bin_tree_t *parse_reg_exp(re_string_t *regexp, regex_t *preg, re_token_t *token,
                          reg_syntax_t syntax, int nest, reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = parse_dfa_of(preg);
  re_array<parse_level_t> outer;  // enclosing levels, innermost last
  int depth = 0;
  int outer_alloc = 0;
  parse_level_t cur{};
  for (;;) {
    bin_tree_t *group = nullptr;
    cur.branch = parse_branch(regexp, preg, token, syntax, nest + depth, cur.branch, &group, err);
    if (*err != REG_NOERROR) return nullptr;
    if (group != nullptr) {
      if (depth == outer_alloc) {
        if (outer_alloc > INT_MAX / 2) return parse_fail(err, REG_ESPACE);
        int new_alloc = outer_alloc > 0 ? 2 * outer_alloc : 16;
        if (!outer.resize(new_alloc)) return parse_fail(err, REG_ESPACE);
        outer_alloc = new_alloc;
      }
      outer[depth++] = cur;
      cur = parse_level_t{};
      cur.open = group;
      continue;
    }

    // The branch has ended.
    if (cur.after_alt) {
      cur.tree = re_dfa_add_tree_node(dfa, cur.tree, cur.branch, &cur.alt_token);
      if (cur.tree == nullptr) return parse_fail(err, REG_ESPACE);
      dfa->has_plural_match = 1;
    } else {
      cur.tree = cur.branch;
    }
    cur.branch = nullptr;
    if (token->type == OP_ALT) {
      cur.alt_token = *token;
      cur.after_alt = true;
      fetch_token(token, regexp, syntax | RE_CARET_IS_ANCHOR);
      continue;
    }
    if (depth == 0) return cur.tree;

    if (token->type != OP_CLOSE_SUBEXP) return parse_fail(err, REG_EPAREN);
    bin_tree_t *sub = parse_sub_exp_end(preg, token, cur.open, cur.tree, err);
    if (sub == nullptr) return nullptr;
    cur = outer[--depth];
    bin_tree_t *exp = parse_expression_postfix(sub, regexp, preg, token, syntax, err);
    if (*err != REG_NOERROR) return nullptr;
    cur.branch = parse_concat(dfa, cur.branch, exp, err);
    if (*err != REG_NOERROR) return nullptr;
  }
}

// Reads expressions onto the branch `tree` until a token ends the branch,
// and returns the branch (null when empty).  When an expression opens a
// group, returns at once with *group set to the group's opening node; the
// caller reads the group and comes back with the branch to continue.
bin_tree_t *parse_branch(re_string_t *regexp, regex_t *preg, re_token_t *token,
                         reg_syntax_t syntax, int nest, bin_tree_t *tree,
                         bin_tree_t **group, reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = parse_dfa_of(preg);
  while (!parse_branch_ends(token, nest)) {
    bool opened = false;
    bin_tree_t *exp = parse_expression(regexp, preg, token, syntax, nest, &opened, err);
    if (*err != REG_NOERROR) return nullptr;
    if (opened) {
      *group = exp;
      return tree;
    }
    tree = parse_concat(dfa, tree, exp, err);
    if (*err != REG_NOERROR) return nullptr;
  }
  return tree;
}

// Applies the repetition operators that follow an element (the element's
// last token is current) and returns the repeated tree, null when the
// element was repeated zero times.
bin_tree_t *parse_expression_postfix(bin_tree_t *tree, re_string_t *regexp, regex_t *preg,
                                     re_token_t *token, reg_syntax_t syntax,
                                     reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = parse_dfa_of(preg);
  fetch_token(token, regexp, syntax);
  while (token->type == OP_DUP_ASTERISK || token->type == OP_DUP_PLUS ||
         token->type == OP_DUP_QUESTION || token->type == OP_OPEN_DUP_NUM) {
    tree = parse_dup_op(tree, regexp, dfa, token, syntax, err);
    if (*err != REG_NOERROR) return nullptr;
    if ((syntax & RE_MISPLACED_REPEAT_INVALID) &&
        (token->type == OP_DUP_ASTERISK || token->type == OP_OPEN_DUP_NUM))
      return parse_fail(err, REG_BADRPT);
    dfa->has_plural_match = 1;
  }
  return tree;
}

// Parses one element and its repetition operators.  An element that opens
// a group is not read here: the result is the group's opening node with
// *opened_group set, and parse_reg_exp reads the content.
bin_tree_t *parse_expression(re_string_t *regexp, regex_t *preg, re_token_t *token,
                             reg_syntax_t syntax, int nest, bool *opened_group,
                             reg_errcode_t *err) noexcept {
  (void)nest;  // the group depth matters only to the callers' branch ends
  re_dfa_t *dfa = parse_dfa_of(preg);
  bin_tree_t *tree = nullptr;
  for (;;) {
    switch (token->type) {
      case CHARACTER:
        tree = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
        if (tree == nullptr) return parse_fail(err, REG_ESPACE);
        if (dfa->mb_cur_max > 1) {
          while (!re_string_eoi(regexp) &&
                 parse_continues_mb(regexp, re_string_cur_idx(regexp))) {
            fetch_token(token, regexp, syntax);
            bin_tree_t *mbc = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
            if (mbc == nullptr) return parse_fail(err, REG_ESPACE);
            tree = create_tree(dfa, tree, mbc, CONCAT, 0);
            if (tree == nullptr) return parse_fail(err, REG_ESPACE);
          }
        }
        break;

      case OP_PERIOD:
        tree = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
        if (tree == nullptr) return parse_fail(err, REG_ESPACE);
        if (dfa->mb_cur_max > 1) dfa->has_mb_node = 1;
        break;

      case OP_BACK_REF: {
        const int n = token->opr.idx;
        if (preg->re_nsub < static_cast<size_t>(n) || dfa->subexps[n - 1].end == -1)
          return parse_fail(err, REG_ESUBREG);
        dfa->used_bkref_map |= 1u << (n - 1);
        tree = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
        if (tree == nullptr) return parse_fail(err, REG_ESPACE);
        ++dfa->nbackref;
        dfa->has_mb_node = 1;
        break;
      }

      case OP_OPEN_SUBEXP:
        tree = parse_sub_exp(regexp, preg, token, syntax, err);
        if (tree == nullptr) return nullptr;
        *opened_group = true;
        return tree;

      case OP_OPEN_BRACKET:
        tree = parse_bracket_exp(regexp, dfa, token, syntax, err);
        if (tree == nullptr) return nullptr;
        break;

      case OP_WORD:
      case OP_NOTWORD:
        tree = build_charclass_op(dfa, regexp->trans, "alnum", "_",
                                  token->type == OP_NOTWORD, err);
        if (tree == nullptr) return nullptr;
        break;

      case OP_SPACE:
      case OP_NOTSPACE:
        tree = build_charclass_op(dfa, regexp->trans, "space", "",
                                  token->type == OP_NOTSPACE, err);
        if (tree == nullptr) return nullptr;
        break;

      case ANCHOR:
        if (token->opr.ctx_type == WORD_DELIM) {
          // \b: a word start or a word end.
          token->opr.ctx_type = WORD_FIRST;
          bin_tree_t *first = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
          if (first == nullptr) return parse_fail(err, REG_ESPACE);
          token->opr.ctx_type = WORD_LAST;
          bin_tree_t *last = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
          if (last == nullptr) return parse_fail(err, REG_ESPACE);
          token->type = OP_ALT;
          tree = re_dfa_add_tree_node(dfa, first, last, token);
        } else {
          tree = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
        }
        if (tree == nullptr) return parse_fail(err, REG_ESPACE);
        // An anchor is never repeated: an operator after it starts a new
        // expression.
        fetch_token(token, regexp, syntax);
        return tree;

      case OP_OPEN_DUP_NUM:
        if (syntax & RE_MISPLACED_REPEAT_INVALID) return parse_fail(err, REG_BADRPT);
        [[fallthrough]];
      case OP_DUP_ASTERISK:
      case OP_DUP_PLUS:
      case OP_DUP_QUESTION:
        // A repetition operator with nothing to repeat.
        if (syntax & RE_REPEAT_AT_START_INVALID) return parse_fail(err, REG_BADRPT);
        if (syntax & RE_REPEAT_OPS_ANYWHERE) {
          fetch_token(token, regexp, syntax);
          continue;
        }
        token->type = CHARACTER;
        tree = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
        if (tree == nullptr) return parse_fail(err, REG_ESPACE);
        break;

      case OP_CLOSE_SUBEXP:
        if (!(syntax & RE_STRAY_RPAREN_ORDINARY)) return parse_fail(err, REG_ERPAREN);
        token->type = CHARACTER;
        tree = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
        if (tree == nullptr) return parse_fail(err, REG_ESPACE);
        break;

      case OP_CLOSE_DUP_NUM:
        token->type = CHARACTER;
        tree = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
        if (tree == nullptr) return parse_fail(err, REG_ESPACE);
        break;

      case BACK_SLASH:
        return parse_fail(err, REG_EESCAPE);

      case OP_ALT:
      case END_OF_RE:
        return nullptr;  // an empty expression

      default:
        // The lexer produces no other token outside brackets.
        assert(!"parse_expression: unexpected token");
        return parse_fail(err, REG_BADPAT);
    }
    break;
  }
  return parse_expression_postfix(tree, regexp, preg, token, syntax, err);
}

// Opens a group: registers it in subexps, adds its opening node and reads
// the first token of its content.  Returns the opening node's tree node.
bin_tree_t *parse_sub_exp(re_string_t *regexp, regex_t *preg, re_token_t *token,
                          reg_syntax_t syntax, reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = parse_dfa_of(preg);
  const size_t cur_nsub = preg->re_nsub++;
  if (static_cast<size_t>(dfa->subexps_alloc) < preg->re_nsub) {
    if (dfa->subexps_alloc > INT_MAX / 2) return parse_fail(err, REG_ESPACE);
    const int new_alloc = dfa->subexps_alloc > 0 ? 2 * dfa->subexps_alloc : 1;
    re_subexp_t *subexps = re_realloc<re_subexp_t>(dfa->subexps, new_alloc);
    if (subexps == nullptr) return parse_fail(err, REG_ESPACE);
    dfa->subexps = subexps;
    dfa->subexps_alloc = new_alloc;
  }
  dfa->subexps[cur_nsub].start = dfa->nodes_len;
  dfa->subexps[cur_nsub].end = -1;
  bin_tree_t *open = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
  if (open == nullptr) return parse_fail(err, REG_ESPACE);
  dfa->nodes[open->node_idx].opr.idx = static_cast<int>(cur_nsub);
  fetch_token(token, regexp, syntax | RE_CARET_IS_ANCHOR);
  return open;
}

// Closes the group opened by `open` (the current token is its closing
// token): adds the closing node and returns
// CONCAT(open, CONCAT(content, close)), or CONCAT(open, close).
bin_tree_t *parse_sub_exp_end(regex_t *preg, re_token_t *token, bin_tree_t *open,
                              bin_tree_t *content, reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = parse_dfa_of(preg);
  const int cur_nsub = dfa->nodes[open->node_idx].opr.idx;
  bin_tree_t *close = re_dfa_add_tree_node(dfa, nullptr, nullptr, token);
  if (close == nullptr) return parse_fail(err, REG_ESPACE);
  dfa->nodes[close->node_idx].opr.idx = cur_nsub;
  dfa->subexps[cur_nsub].end = dfa->nodes_len;
  bin_tree_t *tree = close;
  if (content != nullptr) {
    tree = create_tree(dfa, content, close, CONCAT, 0);
    if (tree == nullptr) return parse_fail(err, REG_ESPACE);
  }
  tree = create_tree(dfa, open, tree, CONCAT, 0);
  if (tree == nullptr) return parse_fail(err, REG_ESPACE);
  return tree;
}

int fetch_number(re_string_t *input, re_token_t *token, reg_syntax_t syntax) noexcept {
  int num = -1;
  for (;;) {
    fetch_token(token, input, syntax);
    if (token->type == END_OF_RE) return -2;
    // Only a CHARACTER token can carry a comma, plain or escaped.
    if (token->type == OP_CLOSE_DUP_NUM || (token->type == CHARACTER && token->opr.c == ','))
      return num;
    if (token->type == CHARACTER && token->opr.c >= '0' && token->opr.c <= '9' && num != -2) {
      num = num == -1 ? token->opr.c - '0' : num * 10 + (token->opr.c - '0');
      if (num > 0x7fff) num = -2;  // above RE_DUP_MAX; also keeps num * 10 in range
    } else {
      num = -2;
    }
  }
}

// Number of NFA-backed nodes in the subtree.
static int64_t parse_count_nfa_nodes(bin_tree_t *root) noexcept {
  int64_t n = 0;
  for (bin_tree_t *node = root; node != nullptr; node = parse_tree_next_preorder(node, root))
    n += node->type == NON_TYPE;
  return n;
}

bin_tree_t *parse_dup_op(bin_tree_t *elem, re_string_t *regexp, re_dfa_t *dfa,
                         re_token_t *token, reg_syntax_t syntax, reg_errcode_t *err) noexcept {
  const int start_idx = re_string_cur_idx(regexp);
  const re_token_t start_token = *token;
  int start;
  int end;
  if (token->type == OP_OPEN_DUP_NUM) {
    end = 0;
    start = fetch_number(regexp, token, syntax);
    if (start == -1) {
      if (token->type == CHARACTER && token->opr.c == ',') {
        start = 0;  // {,n} is {0,n}
      } else {
        return parse_fail(err, REG_BADBR);  // {}
      }
    }
    if (start != -2) {
      if (token->type == OP_CLOSE_DUP_NUM)
        end = start;  // {n} is {n,n}
      else if (token->type == CHARACTER && token->opr.c == ',')
        end = fetch_number(regexp, token, syntax);  // -1 for {n,}
      else
        end = -2;
    }
    if (start == -2 || end == -2) {
      if (syntax & RE_BAD_INTERVAL_LITERAL) {
        // The brace is an ordinary character; reading resumes after it.
        regexp->cur_idx = start_idx;
        *token = start_token;
        token->type = CHARACTER;
        return elem;
      }
      return parse_fail(err, token->type == END_OF_RE ? REG_EBRACE : REG_BADBR);
    }
    if (end != -1 && start > end) return parse_fail(err, REG_BADBR);
  } else {
    start = token->type == OP_DUP_PLUS ? 1 : 0;
    end = token->type == OP_DUP_QUESTION ? 1 : -1;
  }

  if (elem == nullptr) start = end = 0;
  if (start == 0 && end == 0) {
    fetch_token(token, regexp, syntax);
    return nullptr;
  }

  // How many times the operand occurs in the result; every occurrence but
  // the first is a copy of about the operand's size plus one operator.
  const int occurrences = end == -1 ? start + 1 : end;
  if (occurrences > 1) {
    const int64_t added = (parse_count_nfa_nodes(elem) + 1) * (occurrences - 1);
    if (dfa->nodes_len + added > PARSE_EXPANSION_NODES_MAX) return parse_fail(err, REG_ESPACE);
  }

  bin_tree_t *tree = nullptr;
  if (start > 0) {
    tree = elem;
    for (int i = 2; i <= start; ++i) {
      elem = duplicate_tree(elem, dfa);
      if (elem == nullptr) return parse_fail(err, REG_ESPACE);
      tree = create_tree(dfa, tree, elem, CONCAT, 0);
      if (tree == nullptr) return parse_fail(err, REG_ESPACE);
    }
    if (start == end) {
      fetch_token(token, regexp, syntax);
      return tree;
    }
    elem = duplicate_tree(elem, dfa);
    if (elem == nullptr) return parse_fail(err, REG_ESPACE);
  }

  // The optional part: `*` over one more copy, or end - start independent
  // `?` elements.
  mark_opt_subexp(elem, dfa);
  re_token_t op_token{};
  op_token.type = end == -1 ? OP_DUP_ASTERISK : OP_DUP_QUESTION;
  bin_tree_t *rep = re_dfa_add_tree_node(dfa, elem, nullptr, &op_token);
  if (rep == nullptr) return parse_fail(err, REG_ESPACE);
  tree = parse_concat(dfa, tree, rep, err);
  if (tree == nullptr) return nullptr;
  for (int i = start + 2; i <= end; ++i) {
    rep = duplicate_tree(rep, dfa);
    if (rep == nullptr) return parse_fail(err, REG_ESPACE);
    tree = create_tree(dfa, tree, rep, CONCAT, 0);
    if (tree == nullptr) return parse_fail(err, REG_ESPACE);
  }
  fetch_token(token, regexp, syntax);
  return tree;
}

// ---------------------------------------------------------------------------
// Bracket expressions and class escapes.
// ---------------------------------------------------------------------------

void free_charset(re_charset_t *cset) noexcept {
  if (cset == nullptr) return;
  re_free(cset->mbchars);
  re_free(cset->range_starts);
  re_free(cset->range_ends);
  re_free(cset->char_classes);
  re_free(cset);
}

// The next capacity of a growable array: 2 * alloc + 1, or -1 when that
// does not fit an int.
static inline int parse_grown_alloc(int alloc) noexcept {
  return alloc > (INT_MAX - 1) / 2 ? -1 : 2 * alloc + 1;
}

static bool parse_bitset_is_empty(const bitset_word_t *set) noexcept {
  for (int i = 0; i < BITSET_WORDS; ++i)
    if (set[i] != 0) return false;
  return true;
}

reg_errcode_t parse_bracket_symbol(bracket_elem_t *elem, re_string_t *regexp,
                                   re_token_t *token) noexcept {
  // The name buffer belongs to the caller (PARSE_BRACKET_NAME_SIZE bytes).
  unsigned char *name = const_cast<unsigned char *>(elem->opr.name);
  const unsigned char delim = token->opr.c;
  int i = 0;
  for (;; ++i) {
    if (i >= PARSE_BRACKET_NAME_SIZE || re_string_eoi(regexp)) return REG_EBRACK;
    unsigned char ch = token->type == OP_OPEN_CHAR_CLASS ? re_string_fetch_byte_case(regexp)
                                                        : re_string_fetch_byte(regexp);
    if (ch == delim && !re_string_eoi(regexp) && re_string_peek_byte(regexp, 0) == ']') break;
    name[i] = ch;
  }
  re_string_skip_bytes(regexp, 1);
  name[i] = '\0';
  switch (token->type) {
    case OP_OPEN_COLL_ELEM:
      elem->type = COLL_SYM;
      break;
    case OP_OPEN_EQUIV_CLASS:
      elem->type = EQUIV_CLASS;
      break;
    default:
      elem->type = CHAR_CLASS;
      break;
  }
  return REG_NOERROR;
}

reg_errcode_t parse_bracket_element(bracket_elem_t *elem, re_string_t *regexp,
                                    re_token_t *token, int token_len, re_dfa_t *dfa,
                                    reg_syntax_t syntax, int accept_hyphen) noexcept {
  if (dfa->mb_cur_max > 1) {
    const int cur = re_string_cur_idx(regexp);
    const int char_len = re_string_char_size_at(regexp, cur);
    if (char_len > 1) {
      elem->type = MB_CHAR;
      elem->opr.wch = static_cast<wchar_t>(re_string_wchar_at(regexp, cur));
      re_string_skip_bytes(regexp, char_len);
      return REG_NOERROR;
    }
  }
  re_string_skip_bytes(regexp, token_len);
  if (token->type == OP_OPEN_COLL_ELEM || token->type == OP_OPEN_EQUIV_CLASS ||
      token->type == OP_OPEN_CHAR_CLASS)
    return parse_bracket_symbol(elem, regexp, token);
  if (token->type == OP_CHARSET_RANGE && !accept_hyphen) {
    // A `-` stands alone only first, last, or as the end of a range.
    re_token_t token2{};
    peek_token_bracket(&token2, regexp, syntax);
    if (token2.type != OP_CLOSE_BRACKET) return REG_ERANGE;
  }
  elem->type = SB_CHAR;
  elem->opr.ch = token->opr.c;
  return REG_NOERROR;
}

// The wide character of a range end (SB_CHAR, MB_CHAR or a one-byte COLL_SYM).
static wint_t parse_range_end_char(const bracket_elem_t *elem) noexcept {
  switch (elem->type) {
    case SB_CHAR:
      return btowc(elem->opr.ch);
    case MB_CHAR:
      return static_cast<wint_t>(elem->opr.wch);
    default:
      return btowc(elem->opr.name[0]);
  }
}

reg_errcode_t build_range_exp(re_bitset_ptr_t sbcset, re_charset_t *mbcset, int *range_alloc,
                              const bracket_elem_t *start_elem,
                              const bracket_elem_t *end_elem) noexcept {
  if (start_elem->type == EQUIV_CLASS || start_elem->type == CHAR_CLASS ||
      end_elem->type == EQUIV_CLASS || end_elem->type == CHAR_CLASS)
    return REG_ERANGE;
  if ((start_elem->type == COLL_SYM &&
       strlen(reinterpret_cast<const char *>(start_elem->opr.name)) > 1) ||
      (end_elem->type == COLL_SYM &&
       strlen(reinterpret_cast<const char *>(end_elem->opr.name)) > 1))
    return REG_ECOLLATE;

  // One-character wide strings; a value 0 is the empty string.
  const wchar_t start_wc = static_cast<wchar_t>(parse_range_end_char(start_elem));
  const wchar_t end_wc = static_cast<wchar_t>(parse_range_end_char(end_elem));
  const wchar_t start_str[2] = {start_wc, L'\0'};
  const wchar_t end_str[2] = {end_wc, L'\0'};
  if (wcscoll(start_str, end_str) > 0) return REG_ERANGE;

  if (mbcset->nranges == *range_alloc) {
    const int new_alloc = parse_grown_alloc(mbcset->nranges);
    if (new_alloc < 0) return REG_ESPACE;
    wchar_t *starts = re_realloc<wchar_t>(mbcset->range_starts, new_alloc);
    if (starts == nullptr) return REG_ESPACE;
    mbcset->range_starts = starts;
    wchar_t *ends = re_realloc<wchar_t>(mbcset->range_ends, new_alloc);
    if (ends == nullptr) return REG_ESPACE;
    mbcset->range_ends = ends;
    *range_alloc = new_alloc;
  }
  mbcset->range_starts[mbcset->nranges] = start_wc;
  mbcset->range_ends[mbcset->nranges] = end_wc;
  ++mbcset->nranges;

  for (int v = 0; v < 256; ++v) {
    const wchar_t v_str[2] = {static_cast<wchar_t>(v), L'\0'};
    if (wcscoll(start_str, v_str) <= 0 && wcscoll(v_str, end_str) <= 0) bitset_set(sbcset, v);
  }
  return REG_NOERROR;
}

reg_errcode_t build_collating_symbol(re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                                     int *coll_sym_alloc, const unsigned char *name) noexcept {
  (void)mbcset;  // multi-character collating elements are not supported
  (void)coll_sym_alloc;
  if (strlen(reinterpret_cast<const char *>(name)) != 1) return REG_ECOLLATE;
  bitset_set(sbcset, name[0]);
  return REG_NOERROR;
}

reg_errcode_t build_equiv_class(re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                                int *equiv_class_alloc, const unsigned char *name) noexcept {
  (void)mbcset;  // equivalence classes beyond the single byte are not supported
  (void)equiv_class_alloc;
  if (strlen(reinterpret_cast<const char *>(name)) != 1) return REG_ECOLLATE;
  bitset_set(sbcset, name[0]);
  return REG_NOERROR;
}

namespace {
// The character classes, in the order they are looked up.
const char *const parse_class_names[] = {"alnum", "cntrl", "lower", "space",
                                         "alpha", "digit", "print", "upper",
                                         "blank", "graph", "punct", "xdigit"};
}  // namespace

// The byte test of class number cls of parse_class_names.
static bool parse_class_test(int cls, int b) noexcept {
  switch (cls) {
    case 0: return isalnum(b);
    case 1: return iscntrl(b);
    case 2: return islower(b);
    case 3: return isspace(b);
    case 4: return isalpha(b);
    case 5: return isdigit(b);
    case 6: return isprint(b);
    case 7: return isupper(b);
    case 8: return isblank(b);
    case 9: return isgraph(b);
    case 10: return ispunct(b);
    default: return isxdigit(b);
  }
}

reg_errcode_t build_charclass(const char *trans, re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                              int *char_class_alloc, const char *class_name,
                              reg_syntax_t syntax) noexcept {
  const char *name = class_name;
  // Without regard to case, upper and lower are one class.
  if ((syntax & RE_IGNORE_CASE) && (strcmp(name, "upper") == 0 || strcmp(name, "lower") == 0))
    name = "alpha";

  if (mbcset->nchar_classes == *char_class_alloc) {
    const int new_alloc = parse_grown_alloc(*char_class_alloc);
    if (new_alloc < 0) return REG_ESPACE;
    wctype_t *classes = re_realloc<wctype_t>(mbcset->char_classes, new_alloc);
    if (classes == nullptr) return REG_ESPACE;
    mbcset->char_classes = classes;
    *char_class_alloc = new_alloc;
  }
  mbcset->char_classes[mbcset->nchar_classes++] = wctype(name);

  const int nclasses = static_cast<int>(sizeof parse_class_names / sizeof parse_class_names[0]);
  for (int cls = 0; cls < nclasses; ++cls) {
    if (strcmp(name, parse_class_names[cls]) != 0) continue;
    for (int b = 0; b < 256; ++b) {
      if (!parse_class_test(cls, b)) continue;
      bitset_set(sbcset, trans != nullptr ? static_cast<unsigned char>(trans[b])
                                          : static_cast<unsigned>(b));
    }
    return REG_NOERROR;
  }
  return REG_ECTYPE;
}

// Adds a SIMPLE_BRACKET node owning sbcset and returns its tree node.  On
// failure the set is released unless the node already holds it.
static bin_tree_t *parse_add_sbcset_node(re_dfa_t *dfa, re_bitset_ptr_t sbcset) noexcept {
  re_token_t br_token{};
  br_token.type = SIMPLE_BRACKET;
  br_token.opr.sbcset = sbcset;
  const int idx = re_dfa_add_node(dfa, br_token, 0);
  if (idx < 0) {
    re_free(sbcset);
    return nullptr;
  }
  return create_tree(dfa, nullptr, nullptr, NON_TYPE, idx);
}

// The same for a COMPLEX_BRACKET node owning mbcset.
static bin_tree_t *parse_add_mbcset_node(re_dfa_t *dfa, re_charset_t *mbcset) noexcept {
  re_token_t br_token{};
  br_token.type = COMPLEX_BRACKET;
  br_token.opr.mbcset = mbcset;
  const int idx = re_dfa_add_node(dfa, br_token, 0);
  if (idx < 0) {
    free_charset(mbcset);
    return nullptr;
  }
  return create_tree(dfa, nullptr, nullptr, NON_TYPE, idx);
}

// OP_ALT(sb, mb): the two halves of a bracket.
static bin_tree_t *parse_join_bracket(re_dfa_t *dfa, bin_tree_t *sb, bin_tree_t *mb) noexcept {
  re_token_t alt_token{};
  alt_token.type = OP_ALT;
  dfa->has_plural_match = 1;
  return re_dfa_add_tree_node(dfa, sb, mb, &alt_token);
}

// Reads the elements of a bracket into the two sets, from the first token
// after `[` to the closing `]` (skipped).  The caller owns the sets.
static reg_errcode_t parse_bracket_list(re_string_t *regexp, re_dfa_t *dfa, re_token_t *token,
                                        reg_syntax_t syntax, re_bitset_ptr_t sbcset,
                                        re_charset_t *mbcset) noexcept {
  int range_alloc = 0;
  int mbchar_alloc = 0;
  int char_class_alloc = 0;
  int coll_sym_alloc = 0;
  int equiv_class_alloc = 0;
  unsigned char start_name_buf[PARSE_BRACKET_NAME_SIZE];
  unsigned char end_name_buf[PARSE_BRACKET_NAME_SIZE];

  int token_len = peek_token_bracket(token, regexp, syntax);
  if (token->type == END_OF_RE) return REG_BADPAT;
  if (token->type == OP_NON_MATCH_LIST) {
    mbcset->non_match = 1;
    // The complement taken at the end then excludes newline.
    if (syntax & RE_NONMATCHING_EXCLUDES_NEWLINE) bitset_set(sbcset, '\n');
    re_string_skip_bytes(regexp, token_len);
    token_len = peek_token_bracket(token, regexp, syntax);
    if (token->type == END_OF_RE) return REG_BADPAT;
  }
  // A `]` right after `[` or `[^` is an ordinary member.
  if (token->type == OP_CLOSE_BRACKET) token->type = CHARACTER;

  bool first = true;
  for (;;) {
    bracket_elem_t start_elem;
    start_elem.type = COLL_SYM;
    start_elem.opr.name = start_name_buf;
    reg_errcode_t ret = parse_bracket_element(&start_elem, regexp, token, token_len, dfa,
                                              syntax, first);
    if (ret != REG_NOERROR) return ret;
    first = false;

    token_len = peek_token_bracket(token, regexp, syntax);
    bool is_range = false;
    if (start_elem.type != CHAR_CLASS && start_elem.type != EQUIV_CLASS) {
      if (token->type == END_OF_RE) return REG_EBRACK;
      if (token->type == OP_CHARSET_RANGE) {
        re_string_skip_bytes(regexp, token_len);
        re_token_t token2{};
        const int token_len2 = peek_token_bracket(&token2, regexp, syntax);
        if (token2.type == END_OF_RE) return REG_EBRACK;
        if (token2.type == OP_CLOSE_BRACKET) {
          // `-` right before `]`: it is the next element, a member.
          re_string_skip_bytes(regexp, -token_len);
          token->type = CHARACTER;
        } else {
          is_range = true;
          bracket_elem_t end_elem;
          end_elem.type = COLL_SYM;
          end_elem.opr.name = end_name_buf;
          ret = parse_bracket_element(&end_elem, regexp, &token2, token_len2, dfa, syntax, 1);
          if (ret != REG_NOERROR) return ret;
          token_len = peek_token_bracket(token, regexp, syntax);
          ret = build_range_exp(sbcset, mbcset, &range_alloc, &start_elem, &end_elem);
          if (ret != REG_NOERROR) return ret;
        }
      }
    }

    if (!is_range) {
      switch (start_elem.type) {
        case SB_CHAR:
          bitset_set(sbcset, start_elem.opr.ch);
          break;
        case MB_CHAR:
          if (mbcset->nmbchars == mbchar_alloc) {
            const int new_alloc = parse_grown_alloc(mbchar_alloc);
            if (new_alloc < 0) return REG_ESPACE;
            wchar_t *mbchars = re_realloc<wchar_t>(mbcset->mbchars, new_alloc);
            if (mbchars == nullptr) return REG_ESPACE;
            mbcset->mbchars = mbchars;
            mbchar_alloc = new_alloc;
          }
          mbcset->mbchars[mbcset->nmbchars++] = start_elem.opr.wch;
          break;
        case EQUIV_CLASS:
          ret = build_equiv_class(sbcset, mbcset, &equiv_class_alloc, start_elem.opr.name);
          break;
        case COLL_SYM:
          ret = build_collating_symbol(sbcset, mbcset, &coll_sym_alloc, start_elem.opr.name);
          break;
        case CHAR_CLASS:
          ret = build_charclass(regexp->trans, sbcset, mbcset, &char_class_alloc,
                                reinterpret_cast<const char *>(start_elem.opr.name), syntax);
          break;
        default:
          assert(!"parse_bracket_exp: unknown element type");
          return REG_BADPAT;
      }
      if (ret != REG_NOERROR) return ret;
    }

    if (token->type == END_OF_RE) return REG_EBRACK;
    if (token->type == OP_CLOSE_BRACKET) break;
  }
  re_string_skip_bytes(regexp, token_len);
  return REG_NOERROR;
}

bin_tree_t *parse_bracket_exp(re_string_t *regexp, re_dfa_t *dfa, re_token_t *token,
                              reg_syntax_t syntax, reg_errcode_t *err) noexcept {
  re_bitset_ptr_t sbcset = re_calloc<bitset_word_t>(BITSET_WORDS);
  re_charset_t *mbcset = re_calloc<re_charset_t>(1);
  if (sbcset == nullptr || mbcset == nullptr) {
    re_free(sbcset);
    re_free(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  reg_errcode_t ret = parse_bracket_list(regexp, dfa, token, syntax, sbcset, mbcset);
  if (ret != REG_NOERROR) {
    re_free(sbcset);
    free_charset(mbcset);
    return parse_fail(err, ret);
  }

  if (mbcset->non_match) bitset_not(sbcset);
  // In a multi-byte locale only bytes that are whole characters remain.
  if (dfa->mb_cur_max > 1) bitset_mask(sbcset, dfa->sb_char);

  bin_tree_t *work_tree = parse_add_sbcset_node(dfa, sbcset);
  if (work_tree == nullptr) {
    free_charset(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  if (mbcset->nmbchars == 0 && mbcset->ncoll_syms == 0 && mbcset->nequiv_classes == 0 &&
      mbcset->nranges == 0 &&
      (dfa->mb_cur_max == 1 || (mbcset->nchar_classes == 0 && !mbcset->non_match))) {
    free_charset(mbcset);
    return work_tree;
  }

  dfa->has_mb_node = 1;
  if (parse_bitset_is_empty(sbcset)) {
    // No single byte: the bracket is the character set alone.
    re_token_t *node = &dfa->nodes[work_tree->node_idx];
    re_free(sbcset);
    node->type = COMPLEX_BRACKET;
    node->opr.mbcset = mbcset;
    return work_tree;
  }
  bin_tree_t *mbc_tree = parse_add_mbcset_node(dfa, mbcset);
  if (mbc_tree == nullptr) return parse_fail(err, REG_ESPACE);
  bin_tree_t *tree = parse_join_bracket(dfa, work_tree, mbc_tree);
  if (tree == nullptr) return parse_fail(err, REG_ESPACE);
  return tree;
}

bin_tree_t *build_charclass_op(re_dfa_t *dfa, const char *trans, const char *class_name,
                               const char *extra, int non_match, reg_errcode_t *err) noexcept {
  re_bitset_ptr_t sbcset = re_calloc<bitset_word_t>(BITSET_WORDS);
  re_charset_t *mbcset = re_calloc<re_charset_t>(1);
  if (sbcset == nullptr || mbcset == nullptr) {
    re_free(sbcset);
    re_free(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  mbcset->non_match = non_match ? 1 : 0;
  int char_class_alloc = 0;
  reg_errcode_t ret = build_charclass(trans, sbcset, mbcset, &char_class_alloc, class_name, 0);
  if (ret != REG_NOERROR) {
    re_free(sbcset);
    free_charset(mbcset);
    return parse_fail(err, ret);
  }
  for (const char *p = extra; *p != '\0'; ++p) bitset_set(sbcset, static_cast<unsigned char>(*p));
  if (non_match) bitset_not(sbcset);
  if (dfa->mb_cur_max > 1) bitset_mask(sbcset, dfa->sb_char);

  bin_tree_t *tree = parse_add_sbcset_node(dfa, sbcset);
  if (tree == nullptr) {
    free_charset(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  if (dfa->mb_cur_max == 1) {
    free_charset(mbcset);
    return tree;
  }
  dfa->has_mb_node = 1;
  bin_tree_t *mbc_tree = parse_add_mbcset_node(dfa, mbcset);
  if (mbc_tree == nullptr) return parse_fail(err, REG_ESPACE);
  tree = parse_join_bracket(dfa, tree, mbc_tree);
  if (tree == nullptr) return parse_fail(err, REG_ESPACE);
  return tree;
}

}  // namespace posre

// ===========================================================================
// Error messages and the global syntax word: regerror, re_set_syntax,
// re_syntax_options and the message table.
//
// The 17 messages are stored back to back, each followed by a NUL, in one
// constant array; a second array holds the offset of each.  regerror copies
// (possibly truncating) the text of a code and returns its full size, in
// time linear in the message length; a code outside 0..16 is a caller bug
// and aborts the program.  Nothing here allocates.
//
// Tested by tests/regerror_test.cpp.


extern "C" {

reg_syntax_t re_syntax_options = 0;

const char __re_error_msgid[] =
    "Success\0"                                 //  0 REG_NOERROR
    "No match\0"                                //  8 REG_NOMATCH
    "Invalid regular expression\0"              // 17 REG_BADPAT
    "Invalid collation character\0"             // 44 REG_ECOLLATE
    "Invalid character class name\0"            // 72 REG_ECTYPE
    "Trailing backslash\0"                      // 101 REG_EESCAPE
    "Invalid back reference\0"                  // 120 REG_ESUBREG
    "Unmatched [ or [^\0"                       // 143 REG_EBRACK
    "Unmatched ( or \\(\0"                      // 161 REG_EPAREN
    "Unmatched \\{\0"                           // 179 REG_EBRACE
    "Invalid content of \\{\\}\0"               // 192 REG_BADBR
    "Invalid range end\0"                       // 216 REG_ERANGE
    "Memory exhausted\0"                        // 234 REG_ESPACE
    "Invalid preceding regular expression\0"    // 251 REG_BADRPT
    "Premature end of regular expression\0"     // 288 REG_EEND
    "Regular expression too big\0"              // 324 REG_ESIZE
    "Unmatched ) or \\)";                       // 351 REG_ERPAREN

const size_t __re_error_msgid_idx[] = {0,   8,   17,  44,  72,  101, 120, 143, 161,
                                       179, 192, 216, 234, 251, 288, 324, 351};

}  // extern "C"

static_assert(sizeof(__re_error_msgid) == 369, "message table size");
static_assert(sizeof(__re_error_msgid_idx) / sizeof(__re_error_msgid_idx[0]) == 17,
              "one offset per error code");

extern "C" size_t regerror(int errcode, const regex_t *preg, char *errbuf,
                           size_t errbuf_size) {
  (void)preg;
  if ((unsigned int)errcode > (unsigned int)REG_ERPAREN) abort();
  const char *msg = __re_error_msgid + __re_error_msgid_idx[errcode];
  size_t msg_size = strlen(msg) + 1;
  if (errbuf_size != 0) {
    size_t cpy_size = msg_size;
    if (msg_size > errbuf_size) {
      cpy_size = errbuf_size - 1;
      errbuf[cpy_size] = '\0';
    }
    memcpy(errbuf, msg, cpy_size);
  }
  return msg_size;
}

extern "C" reg_syntax_t re_set_syntax(reg_syntax_t syntax) {
  reg_syntax_t ret = re_syntax_options;
  re_syntax_options = syntax;
  return ret;
}

// ===========================================================================
// Compile entry points, tree analysis, initial states and the fastmap.
//
// regcomp and re_compile_pattern reach re_compile_internal, which sizes a
// fresh compiled pattern (init_dfa), wraps the pattern in an input buffer,
// has it parsed into a syntax tree, and then turns the tree into the
// per-node tables the matcher walks:
//   nexts         the node that follows a node once it has consumed input,
//   edests        the epsilon destinations of an epsilon node,
//   eclosures     the epsilon closure of every node (itself included),
//   inveclosures  the nodes whose closure contains a node.
// On the way the constraints of anchors are pushed into constrained copies
// of the nodes they govern (duplicate_node_closure), so that the closure of
// an anchor holds the anchor and the copies, never the bare originals.
// Finally the four initial DFA states are built, and re_compile_fastmap
// derives from them the bytes with which a match can begin.
//
// Cost: the tree walks are linear in the tree.  Closures are computed by
// one depth-first walk over the epsilon graph that also finds its epsilon
// cycles (strongly connected components), so every closure is built once,
// from its component and the finished closures it leads to; nested
// nullable loops (`a???++++++++`, `((a)*)*...`) cost no more than their
// closure tables.  Those tables are quadratic in the length of an epsilon
// chain (a{0,n} stores about n*n indices), and an anchor before k nested
// optional parts makes about k*k copies.  That work is metered
// (closure_budget): past kClosureWorkLimit units the compile fails with
// REG_ESPACE instead of exhausting the machine; a component's copies are
// charged before any is made.  So patterns such as a{0,32767}, 10,000
// nested groups or 10,000 nested starred groups are refused, while
// a{0,5000}, 1,000 nested groups, 1,000 nested starred groups or a{32767}
// compile.
//
// Stack: nothing here recurses.  Tree walks follow parent pointers; the
// closure walk and the constraint propagation, recursive by nature, keep
// their pending work on explicit heap stacks, so epsilon chains of any
// length (10,000 nested groups, long interval expansions) cost heap, not
// stack.
//
// Failure: every allocation failure becomes REG_ESPACE and unwinds to
// re_compile_internal, which frees the compiled pattern and leaves the
// pattern buffer's `buffer` null.  Every per-node set is valid (possibly
// empty) at every point where an allocation can fail, so free_dfa_content
// never meets a half-built table.
//
// Tested by tests/compile_test.cpp (entry points, pattern-buffer fields),
// tests/analyze_test.cpp (nexts, edests, closures, anchor copies),
// tests/fastmap_test.cpp and tests/compile_alloc_test.cpp (allocation
// failure sweeps and hostile patterns).


#include <assert.h>
#include <ctype.h>
#include <limits.h>

#include <algorithm>

namespace posre {

// Upper bound on the work of one analysis, in node indices: every index
// stored in a closure counts one, building a closure of c indices counts
// at least c - 1 (every index merged in from the closures it is made of
// counts one; see eclosure_finish), every copy a constraint walk looks at
// one, and every node copy it makes kNodeCopyCost (a copy costs about as
// much memory as that many indices).  The limit keeps closure tables and
// copies to some hundreds of MiB; patterns beyond it are reported as
// REG_ESPACE, like a failed allocation.
constexpr long long kClosureWorkLimit = 1LL << 26;
constexpr long long kNodeCopyCost = 16;

// Work left for one analysis; shared by the closure computation and the
// constraint propagation it triggers.
struct closure_budget {
  long long remaining;
  // Charges n units; false once the budget is exhausted.
  bool charge(long long n) noexcept {
    remaining -= n;
    return remaining >= 0;
  }
};

reg_errcode_t analyze_tree(re_dfa_t *dfa, bin_tree_t *node) noexcept;
void calc_first(re_dfa_t *dfa, bin_tree_t *node) noexcept;
void calc_next(re_dfa_t *dfa, bin_tree_t *node) noexcept;
reg_errcode_t calc_epsdest(re_dfa_t *dfa, bin_tree_t *node) noexcept;
reg_errcode_t calc_eclosure(re_dfa_t *dfa) noexcept;
struct eclosure_walk;
reg_errcode_t calc_eclosure_iter(re_dfa_t *dfa, eclosure_walk *w, int root) noexcept;
reg_errcode_t duplicate_node_closure(re_dfa_t *dfa, int top_org_node, int top_clone_node,
                                     int root_node, unsigned int init_constraint,
                                     closure_budget *budget) noexcept;
reg_errcode_t duplicate_node(int *new_idx, re_dfa_t *dfa, int org_idx,
                             unsigned int constraint) noexcept;
int search_duplicated_node(const re_dfa_t *dfa, int org_node, unsigned int constraint) noexcept;
reg_errcode_t calc_inveclosure(re_dfa_t *dfa) noexcept;
void re_compile_fastmap_iter(regex_t *bufp, const re_dfastate_t *init_state,
                             char *fastmap) noexcept;
void re_set_fastmap(char *fastmap, bool icase, int ch) noexcept;

// ---------------------------------------------------------------------------
// Compile driver.
// ---------------------------------------------------------------------------

reg_errcode_t init_dfa(re_dfa_t *dfa, size_t pat_len) noexcept {
  memset(dfa, 0, sizeof(*dfa));
  // The node array holds pat_len + 1 nodes and the state table has a power
  // of two above pat_len buckets; both must stay within int.
  if (pat_len >= static_cast<size_t>(INT_MAX) / 2) return REG_ESPACE;

  dfa->nodes_alloc = static_cast<int>(pat_len) + 1;
  dfa->str_tree_storage_idx = BIN_TREE_STORAGE_SIZE;
  dfa->nodes = re_malloc<re_token_t>(dfa->nodes_alloc);
  dfa->states_alloc = static_cast<int>(pat_len) + 1;

  size_t table_size = 1;
  while (table_size <= pat_len) table_size <<= 1;
  dfa->state_table = re_calloc<re_state_table_entry>(table_size);
  dfa->state_hash_mask = static_cast<unsigned int>(table_size - 1);

  dfa->subexps_alloc = 1;
  dfa->subexps = re_malloc<re_subexp_t>(dfa->subexps_alloc);

  dfa->mb_cur_max = static_cast<int>(MB_CUR_MAX);
  if (dfa->mb_cur_max > 1) {
    dfa->sb_char = re_calloc<bitset_word_t>(BITSET_WORDS);
    if (dfa->sb_char == nullptr) return REG_ESPACE;
    for (int b = 0; b < 256; ++b)
      if (btowc(b) != WEOF) bitset_set(dfa->sb_char, static_cast<unsigned>(b));
  }

  dfa->word_char = re_calloc<bitset_word_t>(BITSET_WORDS);
  if (dfa->word_char == nullptr) return REG_ESPACE;
  for (int b = 0; b < 256; ++b)
    if (isalnum(b) || b == '_') bitset_set(dfa->word_char, static_cast<unsigned>(b));

  if (dfa->nodes == nullptr || dfa->state_table == nullptr || dfa->subexps == nullptr)
    return REG_ESPACE;
  return REG_NOERROR;
}

void free_workarea_compile(regex_t *preg) noexcept {
  re_dfa_t *dfa = reinterpret_cast<re_dfa_t *>(preg->buffer);
  bin_tree_storage_t *storage = dfa->str_tree_storage;
  while (storage != nullptr) {
    bin_tree_storage_t *older = storage->next;
    re_free(storage);
    storage = older;
  }
  dfa->str_tree_storage = nullptr;
  dfa->str_tree_storage_idx = BIN_TREE_STORAGE_SIZE;
  dfa->str_tree = nullptr;
  re_free(dfa->org_indices);
  dfa->org_indices = nullptr;
}

void free_dfa_content(re_dfa_t *dfa) noexcept {
  re_free(dfa->subexps);

  if (dfa->nodes != nullptr) {
    for (int i = 0; i < dfa->nodes_len; ++i) {
      re_token_t *node = &dfa->nodes[i];
      if (node->duplicated) continue;
      if (node->type == COMPLEX_BRACKET) {
        if (node->opr.mbcset != nullptr) free_charset(node->opr.mbcset);
      } else if (node->type == SIMPLE_BRACKET) {
        re_free(node->opr.sbcset);
      }
    }
  }

  re_free(dfa->nexts);
  for (int i = 0; i < dfa->nodes_len; ++i) {
    if (dfa->eclosures != nullptr) re_node_set_free(&dfa->eclosures[i]);
    if (dfa->inveclosures != nullptr) re_node_set_free(&dfa->inveclosures[i]);
    if (dfa->edests != nullptr) re_node_set_free(&dfa->edests[i]);
  }
  re_free(dfa->edests);
  re_free(dfa->eclosures);
  re_free(dfa->inveclosures);
  re_free(dfa->nodes);
  // Normally released with the work area already; a pattern abandoned
  // half-way may still hold it.
  re_free(dfa->org_indices);

  if (dfa->state_table != nullptr) {
    for (unsigned int i = 0; i <= dfa->state_hash_mask; ++i) {
      re_state_table_entry *entry = &dfa->state_table[i];
      for (int j = 0; j < entry->num; ++j) free_state(entry->array[j]);
      re_free(entry->array);
    }
  }
  re_free(dfa->state_table);

  re_free(dfa->word_char);
  re_free(dfa->sb_char);
  re_free(dfa);
}

reg_errcode_t re_compile_internal(regex_t *preg, const char *pattern, size_t length,
                                  reg_syntax_t syntax) noexcept {
  preg->can_be_null = 0;
  preg->regs_allocated = REGS_NONE;
  preg->fastmap_accurate = 0;
  preg->not_bol = 0;
  preg->not_eol = 0;
  preg->syntax = syntax;
  preg->used = 0;
  preg->re_nsub = 0;

  if (preg->allocated < sizeof(re_dfa_t)) {
    unsigned char *grown = re_realloc<unsigned char>(preg->buffer, sizeof(re_dfa_t));
    if (grown == nullptr) return REG_ESPACE;
    preg->allocated = sizeof(re_dfa_t);
    preg->buffer = grown;
  }
  preg->used = sizeof(re_dfa_t);
  re_dfa_t *dfa = reinterpret_cast<re_dfa_t *>(preg->buffer);

  reg_errcode_t err = init_dfa(dfa, length);
  if (err == REG_NOERROR) {
    re_string_t regexp;
    err = re_string_construct(&regexp, pattern, static_cast<int>(length), preg->translate,
                              (syntax & RE_IGNORE_CASE) != 0, dfa);
    if (err == REG_NOERROR) {
      preg->re_nsub = 0;
      dfa->str_tree = parse(&regexp, preg, syntax, &err);
      if (dfa->str_tree == nullptr) {
        if (err == REG_NOERROR) err = REG_ESPACE;  // a parse never yields no tree
      } else {
        err = analyze(preg);
        if (err == REG_NOERROR) err = create_initial_state(dfa);
      }
    }
    free_workarea_compile(preg);
    re_string_destruct(&regexp);
    if (err == REG_NOERROR) return REG_NOERROR;
  }

  free_dfa_content(dfa);
  preg->buffer = nullptr;
  preg->allocated = 0;
  return err;
}

}  // namespace posre

int regcomp(regex_t *preg, const char *pattern, int cflags) {
  preg->buffer = nullptr;
  preg->allocated = 0;
  preg->used = 0;

  preg->fastmap = posre::re_malloc<char>(256);
  if (preg->fastmap == nullptr) return REG_ESPACE;

  reg_syntax_t syntax =
      (cflags & REG_EXTENDED) ? RE_POSIX_EXTENDED_SYNTAX : RE_POSIX_BASIC_SYNTAX;
  if (cflags & REG_ICASE) syntax |= RE_IGNORE_CASE;
  if (cflags & REG_NEWLINE) {
    syntax &= ~RE_PERIOD_MATCHES_NEWLINE;
    syntax |= RE_NONMATCHING_EXCLUDES_NEWLINE;
    preg->newline_anchor = 1;
  } else {
    preg->newline_anchor = 0;
  }
  preg->no_sub = (cflags & REG_NOSUB) ? 1 : 0;
  preg->translate = nullptr;

  reg_errcode_t ret = posre::re_compile_internal(preg, pattern, strlen(pattern), syntax);

  // POSIX has no code of its own for an unmatched closing parenthesis.
  if (ret == REG_ERPAREN) ret = REG_EPAREN;

  if (ret == REG_NOERROR) {
    re_compile_fastmap(preg);
  } else {
    posre::re_free(preg->fastmap);
    preg->fastmap = nullptr;
  }
  return static_cast<int>(ret);
}

const char *re_compile_pattern(const char *pattern, size_t length,
                               struct re_pattern_buffer *bufp) {
  // The pattern-buffer interface always treats newlines as line boundaries
  // and asks for registers through its search arguments.
  bufp->no_sub = 0;
  bufp->newline_anchor = 1;
  reg_errcode_t ret = posre::re_compile_internal(bufp, pattern, length, re_syntax_options);
  if (ret == REG_NOERROR) return nullptr;
  return __re_error_msgid + __re_error_msgid_idx[static_cast<int>(ret)];
}

void regfree(regex_t *preg) {
  if (preg->buffer != nullptr)
    posre::free_dfa_content(reinterpret_cast<posre::re_dfa_t *>(preg->buffer));
  posre::re_free(preg->fastmap);
}

namespace posre {

// ---------------------------------------------------------------------------
// Tree analysis: first, next and epsilon destinations.
// ---------------------------------------------------------------------------

namespace {

// The NFA node type a tree node stands for, or CONCAT.
inline int tree_kind(const re_dfa_t *dfa, const bin_tree_t *node) noexcept {
  return node->type == CONCAT ? CONCAT : static_cast<int>(dfa->nodes[node->node_idx].type);
}

// The first operand that decides where a concatenation starts.
inline bin_tree_t *concat_lead(bin_tree_t *node) noexcept {
  return node->left != nullptr ? node->left : node->right;
}

// `first` of a tree node, computing and memoising it down the chain of
// leading operands without recursion.
int tree_first(re_dfa_t *dfa, bin_tree_t *node) noexcept {
  if (node->first != -1) return node->first;
  calc_first(dfa, node);
  return node->first;
}

// Whether a tree node's `next` is its parent's `next`.
inline bool next_is_parents(const re_dfa_t *dfa, const bin_tree_t *node) noexcept {
  const bin_tree_t *parent = node->parent;
  if (parent == nullptr) return false;
  if (tree_kind(dfa, parent) == OP_DUP_ASTERISK) return false;
  if (parent->type == CONCAT && parent->left == node && parent->right != nullptr) return false;
  return true;
}

inline void set_next(re_dfa_t *dfa, bin_tree_t *node, int next) noexcept {
  node->next = next;
  if (node->type == NON_TYPE) dfa->nexts[node->node_idx] = next;
}

// `next` of a tree node, computing and memoising it.
int tree_next(re_dfa_t *dfa, bin_tree_t *node) noexcept {
  if (node->next != -1) return node->next;
  calc_next(dfa, node);
  return node->next;
}

// Pre-order walk over the tree through parent pointers.  The visitor may
// fill fields of the node it visits but must not change the tree's shape.
template <class Visit>
reg_errcode_t preorder(bin_tree_t *root, Visit visit) noexcept {
  bin_tree_t *node = root;
  while (node != nullptr) {
    reg_errcode_t err = visit(node);
    if (err != REG_NOERROR) return err;
    if (node->left != nullptr) {
      node = node->left;
      continue;
    }
    if (node->right != nullptr) {
      node = node->right;
      continue;
    }
    // Climb until an ancestor has a right operand not yet visited.
    for (;;) {
      bin_tree_t *prev = node;
      node = node->parent;
      if (node == nullptr || prev == root) return REG_NOERROR;
      if (node->left == prev && node->right != nullptr) {
        node = node->right;
        break;
      }
    }
  }
  return REG_NOERROR;
}

}  // namespace

// Every NFA-backed tree node starts at its own node, whatever its type.
void calc_first(re_dfa_t * /*dfa*/, bin_tree_t *node) noexcept {
  // Descend through concatenations whose start is not known yet; every node
  // on the way starts where the one below it starts.
  bin_tree_t *cur = node;
  while (cur->first == -1 && cur->type == CONCAT && concat_lead(cur) != nullptr)
    cur = concat_lead(cur);
  int first;
  if (cur->first != -1)
    first = cur->first;
  else if (cur->type == CONCAT)
    first = -1;  // a concatenation of nothing; the parser builds none
  else
    first = cur->node_idx;
  for (;;) {
    cur->first = first;
    if (cur == node) break;
    cur = cur->parent;
  }
}

void calc_next(re_dfa_t *dfa, bin_tree_t *node) noexcept {
  // Climb while a node's next is its parent's next; the whole chain shares
  // the value found at its top.
  bin_tree_t *top = node;
  while (top->next == -1 && next_is_parents(dfa, top)) top = top->parent;
  int next;
  if (top->next != -1) {
    next = top->next;
  } else if (top->parent == nullptr) {
    next = -1;
  } else if (tree_kind(dfa, top->parent) == OP_DUP_ASTERISK) {
    next = top->parent->node_idx;  // back to the star
  } else {
    next = tree_first(dfa, top->parent->right);  // left operand of a concatenation
  }
  for (bin_tree_t *cur = node;; cur = cur->parent) {
    set_next(dfa, cur, next);
    if (cur == top) break;
  }
}

reg_errcode_t calc_epsdest(re_dfa_t *dfa, bin_tree_t *node) noexcept {
  if (node->type == CONCAT) return REG_NOERROR;
  int idx = node->node_idx;
  re_node_set *dests = &dfa->edests[idx];
  reg_errcode_t err;
  switch (dfa->nodes[idx].type) {
    case OP_OPEN_SUBEXP:
    case OP_CLOSE_SUBEXP:
    case ANCHOR:
    case OP_BACK_REF:
      err = re_node_set_init_1(dests, tree_next(dfa, node));
      break;
    case OP_ALT: {
      int left = node->left != nullptr ? tree_first(dfa, node->left) : tree_next(dfa, node);
      int right = node->right != nullptr ? tree_first(dfa, node->right) : tree_next(dfa, node);
      err = re_node_set_init_2(dests, left, right);
      break;
    }
    case OP_DUP_ASTERISK:
    case OP_DUP_QUESTION: {
      int body = node->left != nullptr ? tree_first(dfa, node->left) : tree_next(dfa, node);
      err = re_node_set_init_2(dests, tree_next(dfa, node), body);
      break;
    }
    default:
      assert(!((dfa->nodes[idx].type) & 8));
      return REG_NOERROR;
  }
  if (err != REG_NOERROR) re_node_set_init_empty(dests);
  return err;
}

reg_errcode_t analyze_tree(re_dfa_t *dfa, bin_tree_t *root) noexcept {
  return preorder(root, [dfa](bin_tree_t *node) noexcept {
    if (node->first == -1) calc_first(dfa, node);
    if (node->next == -1) calc_next(dfa, node);
    if (node->eclosure.nelem == 0) return calc_epsdest(dfa, node);
    return REG_NOERROR;
  });
}

// ---------------------------------------------------------------------------
// Node copies carrying constraints.
// ---------------------------------------------------------------------------

reg_errcode_t duplicate_node(int *new_idx, re_dfa_t *dfa, int org_idx,
                             unsigned int constraint) noexcept {
  int dup_idx = re_dfa_add_node(dfa, dfa->nodes[org_idx], 1);
  if (dup_idx == -1) return REG_ESPACE;
  re_token_t *dup = &dfa->nodes[dup_idx];
  const re_token_t *org = &dfa->nodes[org_idx];
  if (org->type == ANCHOR) constraint |= static_cast<unsigned int>(org->opr.ctx_type);
  dup->constraint = constraint & 0x3ff;
  dup->duplicated = 1;
  dfa->nexts[dup_idx] = -1;
  re_node_set_init_empty(&dfa->edests[dup_idx]);
  re_node_set_init_empty(&dfa->eclosures[dup_idx]);
  re_node_set_init_empty(&dfa->inveclosures[dup_idx]);
  dfa->org_indices[dup_idx] = org_idx;
  *new_idx = dup_idx;
  return REG_NOERROR;
}

namespace {

// search_duplicated_node that also tells how many copies it looked at.
int search_duplicated_node_counted(const re_dfa_t *dfa, int org_node, unsigned int constraint,
                                   int *scanned) noexcept {
  int idx = dfa->nodes_len - 1;
  for (; idx > 0 && dfa->nodes[idx].duplicated; --idx) {
    if (dfa->org_indices[idx] == org_node && dfa->nodes[idx].constraint == constraint) {
      *scanned = dfa->nodes_len - idx;
      return idx;
    }
  }
  *scanned = dfa->nodes_len - idx;
  return -1;
}

}  // namespace

int search_duplicated_node(const re_dfa_t *dfa, int org_node, unsigned int constraint) noexcept {
  int scanned;
  return search_duplicated_node_counted(dfa, org_node, constraint, &scanned);
}

namespace {

// The analysis' copy of `org_node` under exactly `constraint`, or -1; the
// scan is charged to the budget, -2 when that runs out.
int find_charged_copy(const re_dfa_t *dfa, int org_node, unsigned int constraint,
                      closure_budget *budget) noexcept {
  int scanned;
  int found = search_duplicated_node_counted(dfa, org_node, constraint, &scanned);
  return budget->charge(scanned) ? found : -2;
}

// Makes a fresh copy of `org_node` under `constraint` (*dup) and appends it
// to the epsilon destinations of `clone`.
reg_errcode_t link_new_copy(re_dfa_t *dfa, int clone, int org_node, unsigned int constraint,
                            int *dup) noexcept {
  reg_errcode_t err = duplicate_node(dup, dfa, org_node, constraint);
  if (err != REG_NOERROR) return err;
  return re_node_set_insert(&dfa->edests[clone], *dup) < 0 ? REG_ESPACE : REG_NOERROR;
}

// A two-way node whose second destination is still to be copied once the
// walk from its first destination has ended.
struct dup_pending {
  int org;
  int clone;
  unsigned int constraint;
};

// Makes room for entry `num` of a stack held in `array` with capacity
// `*alloc`, doubling it when full.
template <class T>
bool stack_reserve(re_array<T> &array, int *alloc, int num) noexcept {
  if (num < *alloc) return true;
  if (*alloc > INT_MAX / 2) return false;
  int new_alloc = *alloc == 0 ? 16 : *alloc * 2;
  if (!array.resize(new_alloc)) return false;
  *alloc = new_alloc;
  return true;
}

}  // namespace

reg_errcode_t duplicate_node_closure(re_dfa_t *dfa, int top_org_node, int top_clone_node,
                                     int root_node, unsigned int init_constraint,
                                     closure_budget *budget) noexcept {
  re_array<dup_pending> pending;
  int npending = 0, apending = 0;
  int org = top_org_node, clone = top_clone_node;
  unsigned int constraint = init_constraint;

  for (;;) {
    bool walk_ended = false;
    int dup;
    reg_errcode_t err;
    if (!budget->charge(kNodeCopyCost)) return REG_ESPACE;

    if (dfa->nodes[org].type == OP_BACK_REF) {
      // A back reference continues through its next node.
      int dest = dfa->nexts[org];
      re_node_set_empty(&dfa->edests[clone]);
      dfa->nexts[clone] = dfa->nexts[org];
      err = link_new_copy(dfa, clone, dest, constraint, &dup);
      if (err != REG_NOERROR) return err;
      org = dest;
      clone = dup;
    } else if (dfa->edests[org].nelem == 0) {
      // A consuming node or the end: the copy continues into the originals.
      dfa->nexts[clone] = dfa->nexts[org];
      walk_ended = true;
    } else if (dfa->edests[org].nelem == 1) {
      int dest = dfa->edests[org].elems[0];
      re_node_set_empty(&dfa->edests[clone]);
      if (dfa->nodes[org].type == ANCHOR) {
        if (org == root_node && clone != org) {
          // Back at the anchor the walk started from.  With no other anchor
          // passed on the way, the loop closes onto the first copy made
          // from it.  Past other anchors, what follows must also meet their
          // constraints: it goes to a copy of the anchor's original
          // destination under the constraint gathered, reused when an
          // earlier lap made one (the laps end: constraints are finite).
          const int first_copy = dfa->edests[org].elems[0];
          if (constraint == init_constraint) {
            if (re_node_set_insert(&dfa->edests[clone], first_copy) < 0) return REG_ESPACE;
            walk_ended = true;
          } else {
            dest = dfa->org_indices[first_copy];
            int found = find_charged_copy(dfa, dest, constraint, budget);
            if (found == -2) return REG_ESPACE;
            if (found != -1) {
              if (re_node_set_insert(&dfa->edests[clone], found) < 0) return REG_ESPACE;
              walk_ended = true;
            }
          }
        } else {
          constraint |= static_cast<unsigned int>(dfa->nodes[org].opr.ctx_type);
        }
      }
      if (!walk_ended) {
        err = link_new_copy(dfa, clone, dest, constraint, &dup);
        if (err != REG_NOERROR) return err;
        org = dest;
        clone = dup;
      }
    } else {
      // Two destinations d1 < d2: reuse or walk d1 first, then d2.
      int d1 = dfa->edests[org].elems[0];
      re_node_set_empty(&dfa->edests[clone]);
      int found = find_charged_copy(dfa, d1, constraint, budget);
      if (found == -2) return REG_ESPACE;
      if (found != -1) {
        if (re_node_set_insert(&dfa->edests[clone], found) < 0) return REG_ESPACE;
        int d2 = dfa->edests[org].elems[1];
        err = link_new_copy(dfa, clone, d2, constraint, &dup);
        if (err != REG_NOERROR) return err;
        org = d2;
        clone = dup;
      } else {
        err = link_new_copy(dfa, clone, d1, constraint, &dup);
        if (err != REG_NOERROR) return err;
        if (!stack_reserve(pending, &apending, npending)) return REG_ESPACE;
        pending[npending++] = dup_pending{org, clone, constraint};
        org = d1;
        clone = dup;
      }
    }

    if (!walk_ended) continue;
    if (npending == 0) return REG_NOERROR;
    // Resume the innermost two-way node with its second destination.
    dup_pending resume = pending[--npending];
    int d2 = dfa->edests[resume.org].elems[1];
    err = link_new_copy(dfa, resume.clone, d2, resume.constraint, &dup);
    if (err != REG_NOERROR) return err;
    org = d2;
    clone = dup;
    constraint = resume.constraint;
  }
}

// ---------------------------------------------------------------------------
// Epsilon closures.
//
// The closure of a node is the set of nodes it reaches through epsilon
// moves (edges from an epsilon node to its epsilon destinations), itself
// included.  The graph is walked depth-first from every node in index
// order, destinations in their stored (ascending) order; an anchor reached
// for the first time first pushes its constraint into copies of what it
// leads to (duplicate_node_closure), which rewires the anchor and appends
// the copies, so copies are numbered in the order the walk first meets the
// anchors.  The same walk finds the strongly connected components (the
// epsilon cycles, Tarjan) and lists them in the order they complete, each
// after every component it leads to.  The closure of a component is its
// members plus the closures of the destinations outside it; it is built
// once, from finished closures, and stored for every member.  (A walk
// that recomputed the nodes of a cycle on every path into it would take
// time exponential in the nesting of nullable loops such as
// `a???++++++++`.)
//
// The walk also sums a lower bound of the work the closures will be
// charged (each closure holds at least its component plus the largest
// lower bound among the components it leads to), so that a pattern whose
// closure tables cannot fit the budget is refused before any is built.
// ---------------------------------------------------------------------------

// One node of the depth-first walk: the walk is at its `next_dest`-th
// epsilon destination.
struct eclosure_frame {
  int node;
  int next_dest;
};

// State of the closure computation.  Arrays indexed by node grow with the
// node array (duplicate_node_closure appends copies as the walk goes).
struct eclosure_walk {
  re_array<int> order;      // discovery number, -1 before the node is reached
  re_array<int> low;        // smallest discovery number reachable in the component
  re_array<int> component;  // its component, -1 until the component is complete
  int capacity = 0;
  re_array<int> stack;  // nodes of incomplete components, in discovery order
  int nstack = 0;
  int astack = 0;
  re_array<eclosure_frame> frames;
  int nframes = 0;
  int aframes = 0;
  int counter = 0;
  // Complete components in order: the members of component k are
  // members[starts[k]] to members[starts[k + 1] - 1], ascending.
  re_array<int> members;
  int nmembers = 0;
  int amembers = 0;
  re_array<int> starts;
  re_array<int> lower;  // per component: a lower bound of its closure's size
  int ncomponents = 0;
  int acomponents = 0;
  long long work_lower = 0;  // lower bound of the closures' work
  closure_budget budget{kClosureWorkLimit};
  // Nodes from here on were made by the constraint propagation; those
  // below came from the parser, including the copies it makes to expand
  // a repetition (which are marked duplicated too, for their shared sets).
  int first_closure_copy = 0;
};

namespace {

// Makes the per-node arrays cover n nodes; new nodes are not reached yet.
bool eclosure_reserve(eclosure_walk *w, int n) noexcept {
  if (n <= w->capacity) return true;
  int new_cap = w->capacity > 0 ? w->capacity : 16;
  while (new_cap < n) {
    if (new_cap > INT_MAX / 2) return false;
    new_cap *= 2;
  }
  if (!w->order.resize(new_cap) || !w->low.resize(new_cap) || !w->component.resize(new_cap))
    return false;
  for (int i = w->capacity; i < new_cap; ++i) w->order[i] = w->component[i] = -1;
  w->capacity = new_cap;
  return true;
}

// Reaches `node` for the first time: numbers it, puts it on both stacks,
// and, for an anchor not yet done, pushes its constraint into copies of
// what it leads to.  Afterwards the anchor's destination is such a copy,
// numbered at or above first_closure_copy, so no anchor is done twice; an
// anchor copied by the propagation itself already leads to constrained
// copies and is left alone too.  Anchors the parser copied for a
// repetition (`(^b){2}`, `(a\>b|c)+`) lead to parser nodes and are done
// like the originals.
reg_errcode_t eclosure_visit(re_dfa_t *dfa, eclosure_walk *w, int node) noexcept {
  if (!stack_reserve(w->stack, &w->astack, w->nstack) ||
      !stack_reserve(w->frames, &w->aframes, w->nframes))
    return REG_ESPACE;
  w->order[node] = w->low[node] = w->counter++;
  w->stack[w->nstack++] = node;
  w->frames[w->nframes++] = eclosure_frame{node, 0};

  const re_token_t *tok = &dfa->nodes[node];
  if (tok->type == ANCHOR && dfa->edests[node].nelem > 0 &&
      dfa->edests[node].elems[0] < w->first_closure_copy) {
    reg_errcode_t err = duplicate_node_closure(
        dfa, node, node, node, static_cast<unsigned int>(tok->opr.ctx_type), &w->budget);
    if (err != REG_NOERROR) return err;
    if (!eclosure_reserve(w, dfa->nodes_len)) return REG_ESPACE;
  }
  return REG_NOERROR;
}

// The component whose first node is `head` is complete: lists it, takes
// its members off the stack and adds its lower bound to the work.  Every
// member's closure holds the component and the closure of every
// destination outside it, so its size is at least the component's size
// plus the largest bound among those destinations; a closure of c indices
// is charged at least 2c - 1 (see eclosure_store).
reg_errcode_t eclosure_complete(const re_dfa_t *dfa, eclosure_walk *w, int head) noexcept {
  int base = w->nstack - 1;
  while (w->stack[base] != head) --base;
  const int size = w->nstack - base;
  if (w->ncomponents + 1 >= w->acomponents) {
    int alloc = w->acomponents;
    if (!stack_reserve(w->starts, &alloc, w->ncomponents + 1) || !w->lower.resize(alloc))
      return REG_ESPACE;
    w->acomponents = alloc;
  }
  while (w->amembers - w->nmembers < size) {
    if (!stack_reserve(w->members, &w->amembers, w->amembers)) return REG_ESPACE;
  }
  const int k = w->ncomponents++;
  int *members = &w->members[w->nmembers];
  memcpy(members, &w->stack[base], sizeof(int) * static_cast<size_t>(size));
  std::sort(members, members + size);
  w->starts[k] = w->nmembers;
  w->nmembers += size;
  w->starts[k + 1] = w->nmembers;
  w->nstack = base;
  for (int i = 0; i < size; ++i) w->component[members[i]] = k;

  int reached = 0;
  for (int i = 0; i < size; ++i) {
    const int member = members[i];
    if (!IS_EPSILON_NODE(dfa->nodes[member].type)) continue;
    const re_node_set *dests = &dfa->edests[member];
    for (int j = 0; j < dests->nelem; ++j) {
      // Every destination is reached: in this component or a complete one.
      const int other = w->component[dests->elems[j]];
      if (other >= 0 && other != k && w->lower[other] > reached) reached = w->lower[other];
    }
  }
  // A closure never holds more than every node once.
  const int bound = size + reached < dfa->nodes_len ? size + reached : dfa->nodes_len;
  w->lower[k] = bound;
  w->work_lower += static_cast<long long>(size) * (2LL * bound - 1);
  return w->work_lower > w->budget.remaining ? REG_ESPACE : REG_NOERROR;
}

// Builds and stores the closure of component k; the components it leads
// to are done.
//
// Work charged (the budget's unit is one node index): for each member v
// with closure c, c for storing it plus the larger of c - 1 and the sizes
// of the closures merged in from v's destinations outside the component.
// A walk that builds each closure from its destinations' sets pays at
// least that much (its working set reaches c elements by merging, one
// element of it is v itself), so every pattern such a walk can afford
// stays affordable here.  All the copies are charged before any is made.
reg_errcode_t eclosure_store(re_dfa_t *dfa, eclosure_walk *w, int k) noexcept {
  const int *members = &w->members[w->starts[k]];
  const int nmembers = w->starts[k + 1] - w->starts[k];
  if (nmembers <= 0) return REG_NOERROR;  // a component is never empty
  re_node_set closure;
  if (re_node_set_alloc(&closure, nmembers) != REG_NOERROR) return REG_ESPACE;
  memcpy(closure.elems, members, sizeof(int) * static_cast<size_t>(nmembers));
  closure.nelem = nmembers;
  reg_errcode_t err = REG_NOERROR;
  // The `low` entries are no longer needed: each member's keeps the size
  // it merged in (capped; only sizes below the closure's count matter).
  for (int i = 0; i < nmembers && err == REG_NOERROR; ++i) {
    const int member = members[i];
    long long merged = 0;
    if (IS_EPSILON_NODE(dfa->nodes[member].type)) {
      const re_node_set *dests = &dfa->edests[member];
      for (int j = 0; j < dests->nelem && err == REG_NOERROR; ++j) {
        const int dest = dests->elems[j];
        if (w->component[dest] == k) continue;
        const re_node_set *dest_closure = &dfa->eclosures[dest];
        merged += dest_closure->nelem;
        if (!w->budget.charge(dest_closure->nelem))
          err = REG_ESPACE;
        else
          err = re_node_set_merge(&closure, dest_closure);
      }
    }
    w->low[member] = static_cast<int>(std::min<long long>(merged, INT_MAX));
  }
  if (err == REG_NOERROR) {
    const long long size = closure.nelem;
    long long work = 0;
    for (int i = 0; i < nmembers; ++i)
      work += size + std::max<long long>(0, size - 1 - w->low[members[i]]);
    if (!w->budget.charge(work)) err = REG_ESPACE;
  }
  for (int i = 0; i < nmembers - 1 && err == REG_NOERROR; ++i)
    err = re_node_set_init_copy(&dfa->eclosures[members[i]], &closure);
  if (err != REG_NOERROR) {
    re_node_set_free(&closure);
    return err;
  }
  dfa->eclosures[members[nmembers - 1]] = closure;
  return REG_NOERROR;
}

}  // namespace

// Walks the epsilon graph from `root`, listing the components that
// complete on the way.
reg_errcode_t calc_eclosure_iter(re_dfa_t *dfa, eclosure_walk *w, int root) noexcept {
  reg_errcode_t err = eclosure_visit(dfa, w, root);
  while (err == REG_NOERROR && w->nframes > 0) {
    eclosure_frame *f = &w->frames[w->nframes - 1];
    const int node = f->node;
    const re_node_set *dests = &dfa->edests[node];
    if (IS_EPSILON_NODE(dfa->nodes[node].type) && f->next_dest < dests->nelem) {
      const int dest = dests->elems[f->next_dest++];
      if (w->order[dest] == -1)
        err = eclosure_visit(dfa, w, dest);
      else if (w->component[dest] == -1 && w->order[dest] < w->low[node])
        w->low[node] = w->order[dest];  // on the stack: same component
      continue;
    }
    // Every destination done.  A node that heads its component completes
    // it; any other passes its low number up (the head's number is above
    // its parent's, so a head passes nothing).
    --w->nframes;
    if (w->low[node] == w->order[node]) {
      err = eclosure_complete(dfa, w, node);
    } else {
      const int parent = w->frames[w->nframes - 1].node;
      if (w->low[node] < w->low[parent]) w->low[parent] = w->low[node];
    }
  }
  return err;
}

reg_errcode_t calc_eclosure(re_dfa_t *dfa) noexcept {
  eclosure_walk walk;
  walk.first_closure_copy = dfa->nodes_len;
  if (!eclosure_reserve(&walk, dfa->nodes_len)) return REG_ESPACE;
  // Copies made on the way are walked too, from their own index if no
  // earlier walk reached them.
  for (int node = 0; node < dfa->nodes_len; ++node) {
    if (walk.order[node] != -1) continue;
    reg_errcode_t err = calc_eclosure_iter(dfa, &walk, node);
    if (err != REG_NOERROR) return err;
  }
  // The graph is final: build the closures, each after those it uses.
  for (int k = 0; k < walk.ncomponents; ++k) {
    reg_errcode_t err = eclosure_store(dfa, &walk, k);
    if (err != REG_NOERROR) return err;
  }
  return REG_NOERROR;
}

// Each inverse closure is sized exactly by a counting pass, then filled by
// blocks of destination nodes: one pass over the sources writes only into
// the sets of one block.  The sets of a large pattern are spread over more
// pages than the TLB maps, and filling them straight in source order costs
// a miss per entry (most of a near-limit compile went there); a block of
// a few hundred sets stays mapped.  Every pass visits the sources in
// ascending order, each resuming its closure where the last pass stopped,
// so every set ends ascending and every entry is an append.
reg_errcode_t calc_inveclosure(re_dfa_t *dfa) noexcept {
  constexpr int kBlock = 512;          // least destination sets written per pass
  constexpr long long kMaxPasses = 16;  // larger patterns get larger blocks
  const int n = dfa->nodes_len;
  if (n <= 0) return REG_NOERROR;
  re_array<int> counts(re_calloc<int>(n));
  if (!counts) return REG_ESPACE;
  long long total = 0;
  for (int src = 0; src < n; ++src) {
    const re_node_set *eclosure = &dfa->eclosures[src];
    total += eclosure->nelem;
    for (int i = 0; i < eclosure->nelem; ++i) ++counts[eclosure->elems[i]];
  }
  for (int node = 0; node < n; ++node) {
    if (counts[node] == 0) continue;
    if (re_node_set_alloc(&dfa->inveclosures[node], counts[node]) != REG_NOERROR) {
      re_node_set_init_empty(&dfa->inveclosures[node]);
      return REG_ESPACE;
    }
  }
  // The counts are spent: they become each source's position in its
  // closure.  `active` lists, ascending, the sources with entries left, and
  // `waiting` the next entry of each, so that a pass skips a source with
  // nothing in its block without touching its closure.
  re_array<int> active(re_malloc<int>(n));
  re_array<int> waiting(re_malloc<int>(n));
  if (!active || !waiting) return REG_ESPACE;
  int nactive = 0;
  for (int src = 0; src < n; ++src) {
    counts[src] = 0;
    if (dfa->eclosures[src].nelem > 0) {
      active[nactive] = src;
      waiting[nactive++] = dfa->eclosures[src].elems[0];
    }
  }
  // A pass touches every source with entries in its block: worth it only
  // when closures are large (many nested loops), not for long chains of
  // small closures (many copies of a small loop), which one pass serves.
  const long long passes = std::clamp<long long>(total / (8LL * n), 1, kMaxPasses);
  const int block = std::max<int>(kBlock, static_cast<int>(n / passes) + 1);
  for (int lo = 0; lo < n && nactive > 0; lo += std::min(block, n - lo)) {
    const int hi = lo + std::min(block, n - lo);
    int kept = 0;
    for (int a = 0; a < nactive; ++a) {
      const int src = active[a];
      if (waiting[a] >= hi) {
        active[kept] = src;
        waiting[kept++] = waiting[a];
        continue;
      }
      const re_node_set *eclosure = &dfa->eclosures[src];
      int i = counts[src];
      for (; i < eclosure->nelem && eclosure->elems[i] < hi; ++i) {
        re_node_set *inv = &dfa->inveclosures[eclosure->elems[i]];
        inv->elems[inv->nelem++] = src;
      }
      counts[src] = i;
      if (i < eclosure->nelem) {
        active[kept] = src;
        waiting[kept++] = eclosure->elems[i];
      }
    }
    nactive = kept;
  }
  return REG_NOERROR;
}

reg_errcode_t analyze(regex_t *preg) noexcept {
  re_dfa_t *dfa = reinterpret_cast<re_dfa_t *>(preg->buffer);

  dfa->nexts = re_malloc<int>(dfa->nodes_alloc);
  dfa->org_indices = re_malloc<int>(dfa->nodes_alloc);
  dfa->edests = re_malloc<re_node_set>(dfa->nodes_alloc);
  dfa->eclosures = re_malloc<re_node_set>(dfa->nodes_alloc);
  dfa->inveclosures = re_malloc<re_node_set>(dfa->nodes_alloc);
  if (dfa->nexts == nullptr || dfa->org_indices == nullptr || dfa->edests == nullptr ||
      dfa->eclosures == nullptr || dfa->inveclosures == nullptr) {
    // The set arrays are uninitialised: release them all so that freeing
    // the pattern finds none.
    re_free(dfa->nexts);
    re_free(dfa->org_indices);
    re_free(dfa->edests);
    re_free(dfa->eclosures);
    re_free(dfa->inveclosures);
    dfa->nexts = dfa->org_indices = nullptr;
    dfa->edests = dfa->eclosures = dfa->inveclosures = nullptr;
    return REG_ESPACE;
  }
  for (int i = 0; i < dfa->nodes_len; ++i) {
    dfa->nexts[i] = -1;
    re_node_set_init_empty(&dfa->edests[i]);
    re_node_set_init_empty(&dfa->eclosures[i]);
    re_node_set_init_empty(&dfa->inveclosures[i]);
  }

  reg_errcode_t err = analyze_tree(dfa, dfa->str_tree);
  if (err != REG_NOERROR) return err;
  err = calc_eclosure(dfa);
  if (err != REG_NOERROR) return err;
  return calc_inveclosure(dfa);
}

// ---------------------------------------------------------------------------
// Initial states.
// ---------------------------------------------------------------------------

namespace {

// Bit i set when the set holds the closing node of group i (only groups 0
// to 8 can be named by a back reference).
unsigned int closed_groups(const re_dfa_t *dfa, const re_node_set *set) noexcept {
  unsigned int mask = 0;
  for (int i = 0; i < set->nelem; ++i) {
    const re_token_t *tok = &dfa->nodes[set->elems[i]];
    if (tok->type == OP_CLOSE_SUBEXP && tok->opr.idx >= 0 && tok->opr.idx < 9)
      mask |= 1u << tok->opr.idx;
  }
  return mask;
}

}  // namespace

reg_errcode_t create_initial_state(re_dfa_t *dfa) noexcept {
  int first = dfa->str_tree->first;
  dfa->init_node = first;
  re_node_set init_nodes;
  reg_errcode_t err = re_node_set_init_copy(&init_nodes, &dfa->eclosures[first]);
  if (err != REG_NOERROR) return err;

  // A back reference whose group closes inside the initial set refers to a
  // group that matched the empty string: it can be passed without consuming
  // anything, so what follows it belongs to the set as well.  Repeat until
  // nothing more is added.
  if (dfa->nbackref > 0) {
    bool grown = true;
    while (grown) {
      grown = false;
      unsigned int closed = closed_groups(dfa, &init_nodes);
      for (int i = 0; i < init_nodes.nelem; ++i) {
        int node_idx = init_nodes.elems[i];
        const re_token_t *tok = &dfa->nodes[node_idx];
        if (tok->type != OP_BACK_REF) continue;
        int group = tok->opr.idx - 1;
        if (group < 0 || group >= 9 || !(closed & (1u << group))) continue;
        if (dfa->edests[node_idx].nelem == 0) continue;
        int dest = dfa->edests[node_idx].elems[0];
        if (re_node_set_contains(&init_nodes, dest)) continue;
        err = re_node_set_merge(&init_nodes, &dfa->eclosures[dest]);
        if (err != REG_NOERROR) {
          re_node_set_free(&init_nodes);
          return err;
        }
        closed |= closed_groups(dfa, &dfa->eclosures[dest]);
        // Elements may have been inserted before position i: go on from
        // where this node now stands, and sweep once more afterwards.
        i = re_node_set_contains(&init_nodes, node_idx) - 1;
        grown = true;
      }
    }
  }

  dfa->init_state = re_acquire_state_context(&err, dfa, &init_nodes, 0);
  if (dfa->init_state == nullptr) {
    re_node_set_free(&init_nodes);
    return err;
  }
  if (dfa->init_state->has_constraint) {
    dfa->init_state_word = re_acquire_state_context(&err, dfa, &init_nodes, CTX_WORD);
    dfa->init_state_nl = re_acquire_state_context(&err, dfa, &init_nodes, CTX_NEWLINE);
    dfa->init_state_begbuf =
        re_acquire_state_context(&err, dfa, &init_nodes, CTX_NEWLINE | CTX_BEGBUF);
    if (dfa->init_state_word == nullptr || dfa->init_state_nl == nullptr ||
        dfa->init_state_begbuf == nullptr) {
      re_node_set_free(&init_nodes);
      return err;
    }
  } else {
    dfa->init_state_word = dfa->init_state_nl = dfa->init_state_begbuf = dfa->init_state;
  }
  re_node_set_free(&init_nodes);
  return REG_NOERROR;
}

// ---------------------------------------------------------------------------
// Fastmap.
// ---------------------------------------------------------------------------

void re_set_fastmap(char *fastmap, bool icase, int ch) noexcept {
  fastmap[ch] = 1;
  if (icase) fastmap[tolower(ch)] = 1;
}

void re_compile_fastmap_iter(regex_t *bufp, const re_dfastate_t *init_state,
                             char *fastmap) noexcept {
  const re_dfa_t *dfa = reinterpret_cast<const re_dfa_t *>(bufp->buffer);
  const bool syntax_icase = (bufp->syntax & RE_IGNORE_CASE) != 0;
  const bool icase = dfa->mb_cur_max == 1 && syntax_icase;
  const bool mb_icase = syntax_icase && dfa->mb_cur_max > 1;

  for (int i = 0; i < init_state->nodes.nelem; ++i) {
    int node = init_state->nodes.elems[i];
    const re_token_t *tok = &dfa->nodes[node];
    switch (tok->type) {
      case CHARACTER: {
        re_set_fastmap(fastmap, icase, tok->opr.c);
        if (!mb_icase) break;
        // The pattern holds the upper-case form; admit the first byte of
        // the lower-case form too.  Gather the character's bytes from the
        // nodes that continue it.
        char buf[MB_LEN_MAX];
        int len = 0;
        buf[len++] = static_cast<char>(tok->opr.c);
        for (int n = node + 1; len < dfa->mb_cur_max && len < MB_LEN_MAX && n < dfa->nodes_len &&
                               dfa->nodes[n].type == CHARACTER && dfa->nodes[n].mb_partial;
             ++n)
          buf[len++] = static_cast<char>(dfa->nodes[n].opr.c);
        mbstate_t state;
        memset(&state, 0, sizeof(state));
        wchar_t wc;
        if (mbrtowc(&wc, buf, static_cast<size_t>(len), &state) == static_cast<size_t>(len)) {
          char out[MB_LEN_MAX];
          memset(&state, 0, sizeof(state));
          size_t n = wcrtomb(out, static_cast<wchar_t>(towlower(static_cast<wint_t>(wc))), &state);
          if (n != static_cast<size_t>(-1) && n != 0)
            re_set_fastmap(fastmap, false, static_cast<unsigned char>(out[0]));
        }
        break;
      }
      case SIMPLE_BRACKET:
        for (int b = 0; b < 256; ++b)
          if (bitset_contain(tok->opr.sbcset, static_cast<unsigned>(b)))
            re_set_fastmap(fastmap, icase, b);
        break;
      case COMPLEX_BRACKET: {
        const re_charset_t *cset = tok->opr.mbcset;
        if (dfa->mb_cur_max > 1 && (cset->non_match || cset->ncoll_syms || cset->nequiv_classes ||
                                    cset->nranges || cset->nchar_classes)) {
          // Such a set may accept characters that start with any byte that
          // is not a character of its own.
          for (int b = 0; b < 256; ++b)
            if (btowc(b) == WEOF) fastmap[b] = 1;
        }
        for (int k = 0; k < cset->nmbchars; ++k) {
          char buf[MB_LEN_MAX];
          mbstate_t state;
          memset(&state, 0, sizeof(state));
          if (wcrtomb(buf, cset->mbchars[k], &state) != static_cast<size_t>(-1))
            re_set_fastmap(fastmap, icase, static_cast<unsigned char>(buf[0]));
          if (mb_icase) {
            memset(&state, 0, sizeof(state));
            wint_t lower = towlower(static_cast<wint_t>(cset->mbchars[k]));
            if (wcrtomb(buf, static_cast<wchar_t>(lower), &state) != static_cast<size_t>(-1))
              re_set_fastmap(fastmap, false, static_cast<unsigned char>(buf[0]));
          }
        }
        break;
      }
      case END_OF_RE:
        bufp->can_be_null = 1;
        [[fallthrough]];
      case OP_PERIOD:
        memset(fastmap, 1, 256);
        return;
      default:
        break;
    }
  }
}

}  // namespace posre

int re_compile_fastmap(struct re_pattern_buffer *bufp) {
  posre::re_dfa_t *dfa = reinterpret_cast<posre::re_dfa_t *>(bufp->buffer);
  char *fastmap = bufp->fastmap;
  if (dfa == nullptr || fastmap == nullptr) return 0;
  memset(fastmap, 0, 256);
  posre::re_compile_fastmap_iter(bufp, dfa->init_state, fastmap);
  if (dfa->init_state != dfa->init_state_word)
    posre::re_compile_fastmap_iter(bufp, dfa->init_state_word, fastmap);
  if (dfa->init_state != dfa->init_state_nl)
    posre::re_compile_fastmap_iter(bufp, dfa->init_state_nl, fastmap);
  if (dfa->init_state != dfa->init_state_begbuf)
    posre::re_compile_fastmap_iter(bufp, dfa->init_state_begbuf, fastmap);
  bufp->fastmap_accurate = 1;
  return 0;
}
