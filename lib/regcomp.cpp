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
