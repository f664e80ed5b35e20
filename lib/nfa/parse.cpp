// The parser of the pattern compiler.  It reads the token stream by
// recursive descent over the grammar
//   pattern := regexp END;  regexp := branch ('|' branch?)*;
//   branch := expression+;  expression := element dup-op* | anchor
// and appends an NFA node to dfa->nodes for every leaf and operator as it
// creates the tree node that stands for it; only CONCAT lives in the tree
// alone.  Intervals are expanded by copying the operand's subtree.  A list
// of words (w1|w2|...) at the pattern's outermost level, or of non-empty
// words in a group that no repetition encloses, is re-linked into a
// balanced tree of its OP_ALT nodes (parse_balance_words), so that its
// epsilon closures stay near-linear in the number of words.  In a pattern
// without groups, a repetition operator that adds nothing to the one
// before it (a++, a**) is not applied.
//
// Stack: nothing here recurses.  The descent into groups is driven by one
// loop in parse_reg_exp with the enclosing levels on a heap stack, so a
// pattern of 10,000 nested groups costs heap, not machine stack; copying
// and marking subtrees walk the tree through its parent pointers.
//
// Cost: linear in the pattern plus the nodes created by interval copies.
// Limits: an interval or `+` whose copies would take the node count past
// PARSE_EXPANSION_NODES_MAX fails with REG_ESPACE before anything is
// copied.
//
// Tested by tests/parse_test.cpp (tree shapes, node numbering, error
// tables, multi-byte cases, allocation failures), with the fixture and tree
// printer of tests/tree_dump.h.

#include "nfa/compiler.h"

#include <assert.h>
#include <limits.h>

namespace posre {

namespace parse_detail {
namespace {

// Interval expansion may not make the pattern larger than this many NFA
// nodes.  Nested intervals multiply (`(a{32767}){32767}` would need about
// 10^9 nodes); past this bound the compile reports REG_ESPACE instead of
// exhausting the machine.
constexpr int PARSE_EXPANSION_NODES_MAX = 1 << 20;

// The parse operations private to this file, declared here so that they
// may appear in any order.
bin_tree_t *parse_reg_exp(re_string_t *regexp, regex_t *preg, re_token_t *token,
                          reg_syntax_t syntax, int nest, reg_errcode_t *err) noexcept;
bin_tree_t *parse_branch(re_string_t *regexp, regex_t *preg, re_token_t *token,
                         reg_syntax_t syntax, int nest, bin_tree_t *tree,
                         bin_tree_t **group, reg_errcode_t *err) noexcept;
bin_tree_t *parse_expression(re_string_t *regexp, regex_t *preg, re_token_t *token,
                             reg_syntax_t syntax, bool *opened_group,
                             reg_errcode_t *err) noexcept;
bin_tree_t *parse_expression_postfix(bin_tree_t *tree, re_string_t *regexp, regex_t *preg,
                                     re_token_t *token, reg_syntax_t syntax, reg_errcode_t *err,
                                     bool *repeated = nullptr) noexcept;
bin_tree_t *parse_sub_exp(re_string_t *regexp, regex_t *preg, re_token_t *token,
                          reg_syntax_t syntax, reg_errcode_t *err) noexcept;
bin_tree_t *parse_sub_exp_end(regex_t *preg, re_token_t *token, bin_tree_t *open,
                              bin_tree_t *content, reg_errcode_t *err) noexcept;
bin_tree_t *parse_dup_op(bin_tree_t *elem, re_string_t *regexp, re_dfa_t *dfa,
                         re_token_t *token, reg_syntax_t syntax, reg_errcode_t *err) noexcept;
int fetch_number(re_string_t *input, re_token_t *token, reg_syntax_t syntax) noexcept;
bin_tree_t *duplicate_tree(const bin_tree_t *src, re_dfa_t *dfa) noexcept;
void mark_opt_subexp(bin_tree_t *src, re_dfa_t *dfa) noexcept;
void mark_opt_subexp_iter(bin_tree_t *src, re_dfa_t *dfa, int idx) noexcept;

}  // namespace
}  // namespace parse_detail

// ---------------------------------------------------------------------------
// Tree construction.
// ---------------------------------------------------------------------------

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

namespace parse_detail {
namespace {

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

}  // namespace
}  // namespace parse_detail

// ---------------------------------------------------------------------------
// Parser.
// ---------------------------------------------------------------------------

bin_tree_t *parse(re_string_t *regexp, regex_t *preg, reg_syntax_t syntax,
                  reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
  reg_errcode_t e = REG_NOERROR;
  re_token_t current_token{};
  dfa->no_paren = 1;
  for (int i = 0; i < regexp->raw_len && dfa->no_paren; ++i) {
    const unsigned char b = regexp->raw_mbs[i];
    if (b == '(' || (regexp->trans != nullptr && regexp->trans[b] == '(')) dfa->no_paren = 0;
  }
  fetch_token(&current_token, regexp, syntax | RE_CARET_IS_ANCHOR);
  bin_tree_t *tree = parse_detail::parse_reg_exp(regexp, preg, &current_token, syntax, 0, &e);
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

namespace parse_detail {
namespace {

// One level of alternatives: the whole pattern, or a group whose content
// is being read.  Its branches are joined as the chain ((b1|b2)|b3)|...
struct parse_level_t {
  bin_tree_t *tree;      // alternatives completed so far
  bin_tree_t *branch;    // expressions of the branch being read
  bin_tree_t *open;      // the group's opening node (null for the outermost level)
  re_token_t alt_token;  // the OP_ALT token that began the current branch
  bool after_alt;        // the current branch follows an OP_ALT
  int nbranches;         // branches completed
  bool words;            // every one of them is a run of characters or empty
  bool empty;            // one of them is empty
  int lists_from;        // the level's first entry in the parse's word lists
};

// A list of words in a group, which the parse joins into a balanced tree
// once it knows that no repetition encloses the group.
struct parse_word_list_t {
  bin_tree_t *chain;  // the OP_ALT chain's root
  int nbranches;
};

// Whether the branch is a run of characters of the pattern
// (concatenations of CHARACTER nodes only), or empty.
bool parse_is_word(const re_dfa_t *dfa, bin_tree_t *branch) noexcept {
  for (bin_tree_t *node = branch; node != nullptr; node = parse_tree_next_preorder(node, branch))
    if (node->type != CONCAT && dfa->nodes[node->node_idx].type != CHARACTER) return false;
  return true;
}

// Lists of words: below this many the chain stays.
constexpr int kBalanceWordsFrom = 8;

// Re-links the chain of n >= 2 words that `chain` heads into a balanced
// tree of the same OP_ALT nodes, the words in the same order, and returns
// its root.  A chain of n alternatives holds n * n / 2 entries in the
// epsilon closures of its OP_ALT nodes, a balanced tree n log n.  Only for
// words at the outermost level, where they may be empty, and for non-empty
// words in a group that nothing repeats: no branch holds a group and no
// walk passes the alternation twice from one position, so which OP_ALT a
// walk passes on the way to a word decides no result; the group's span is
// that of the word.  Two walks would see the join:
// - in a repeated group, the walk that assigns groups passes an
//   alternation again after an empty iteration, by its second destination;
// - an empty word in a group is taken or passed over by where it stands in
//   the chain ((bacc|ab||b|bb|cbb|cbc|bx)[ab]?c on bcA reports the group
//   empty).
// Null when memory runs out.
bin_tree_t *parse_balance_words(bin_tree_t *chain, int n) noexcept {
  re_array<bin_tree_t *> words(re_malloc<bin_tree_t *>(n));
  re_array<bin_tree_t *> alts(re_malloc<bin_tree_t *>(n - 1));
  if (!words || !alts) return nullptr;
  bin_tree_t *node = chain;
  for (int i = n - 1; i > 0; --i) {
    words[i] = node->right;
    alts[i - 1] = node;
    node = node->left;
  }
  words[0] = node;
  // A binary counter: held[k] joins 2^k consecutive words, older ones at
  // higher k.  An empty word is a null subtree, as in the chain.
  bin_tree_t *held[32];
  unsigned bits = 0;
  int next_alt = 0;
  auto join = [&](bin_tree_t *left, bin_tree_t *right) {
    bin_tree_t *alt = alts[next_alt++];
    alt->left = left;
    alt->right = right;
    if (left != nullptr) left->parent = alt;
    if (right != nullptr) right->parent = alt;
    return alt;
  };
  for (int i = 0; i < n; ++i) {
    bin_tree_t *t = words[i];
    int k = 0;
    for (; bits >> k & 1u; ++k) t = join(held[k], t);
    bits &= ~((1u << k) - 1);
    bits |= 1u << k;
    held[k] = t;
  }
  bin_tree_t *root = nullptr;
  bool rooted = false;
  for (int k = 0; k < 32; ++k) {
    if (!(bits >> k & 1u)) continue;
    root = rooted ? join(held[k], root) : held[k];
    rooted = true;
  }
  // n >= 2 words take at least one OP_ALT, so the root is one.
  root->parent = nullptr;
  return root;
}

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
  re_dfa_t *dfa = dfa_of(preg);
  re_array<parse_level_t> outer;  // enclosing levels, innermost last
  int depth = 0;
  int outer_alloc = 0;
  parse_level_t cur{};
  re_array<parse_word_list_t> lists;  // word lists of groups, in the order closed
  int nlists = 0;
  int lists_alloc = 0;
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
      cur.lists_from = nlists;
      continue;
    }

    // The branch has ended.
    cur.words = (cur.nbranches == 0 || cur.words) && parse_is_word(dfa, cur.branch);
    cur.empty = cur.empty || cur.branch == nullptr;
    ++cur.nbranches;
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
    if (depth == 0) {
      // The lists still held are in groups that nothing repeats.
      for (int i = 0; i < nlists; ++i) {
        bin_tree_t *chain = lists[i].chain;
        bin_tree_t *parent = chain->parent;
        bin_tree_t *balanced = parse_balance_words(chain, lists[i].nbranches);
        if (balanced == nullptr) return parse_fail(err, REG_ESPACE);
        (parent->left == chain ? parent->left : parent->right) = balanced;
        balanced->parent = parent;
      }
      if (!cur.words || cur.nbranches < kBalanceWordsFrom) return cur.tree;
      bin_tree_t *balanced = parse_balance_words(cur.tree, cur.nbranches);
      return balanced != nullptr ? balanced : parse_fail(err, REG_ESPACE);
    }

    if (token->type != OP_CLOSE_SUBEXP) return parse_fail(err, REG_EPAREN);
    if (cur.words && !cur.empty && cur.nbranches >= kBalanceWordsFrom) {
      if (nlists == lists_alloc) {
        if (lists_alloc > INT_MAX / 2) return parse_fail(err, REG_ESPACE);
        const int new_alloc = lists_alloc > 0 ? 2 * lists_alloc : 8;
        if (!lists.resize(new_alloc)) return parse_fail(err, REG_ESPACE);
        lists_alloc = new_alloc;
      }
      lists[nlists++] = parse_word_list_t{cur.tree, cur.nbranches};
    }
    bin_tree_t *sub = parse_sub_exp_end(preg, token, cur.open, cur.tree, err);
    if (sub == nullptr) return nullptr;
    const int lists_from = cur.lists_from;
    cur = outer[--depth];
    bool repeated = false;
    bin_tree_t *exp = parse_expression_postfix(sub, regexp, preg, token, syntax, err, &repeated);
    if (*err != REG_NOERROR) return nullptr;
    // A repetition may pass its content's alternations again, and which
    // OP_ALT the walks then take can decide the groups reported: the lists
    // it encloses keep their chains.
    if (repeated) nlists = lists_from;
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
  re_dfa_t *dfa = dfa_of(preg);
  while (!parse_branch_ends(token, nest)) {
    bool opened = false;
    bin_tree_t *exp = parse_expression(regexp, preg, token, syntax, &opened, err);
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

// Whether operator `op` after `last` leaves the strings the element
// matches as they are ((r+)+, (r*)+, (r*)*, (r*)? and (r?)? match what the
// inner operator does), in a pattern without groups, where only the whole
// match is reported and it depends on those strings alone.  Such an
// operator is not applied: each `+` copies its operand, so n nested ones
// would make 2^n copies.  (With groups the shape of the automaton can
// decide the groups a match reports, so every operator is applied there.)
bool parse_repeats_nothing_more(const re_dfa_t *dfa, const bin_tree_t *tree, int last,
                                int op) noexcept {
  const bool same = (last == OP_DUP_PLUS && op == OP_DUP_PLUS) ||
                    (last == OP_DUP_ASTERISK && op != OP_OPEN_DUP_NUM) ||
                    (last == OP_DUP_QUESTION && op == OP_DUP_QUESTION);
  return same && tree != nullptr && dfa->no_paren;
}

// Applies the repetition operators that follow an element (the element's
// last token is current) and returns the repeated tree, null when the
// element was repeated zero times.  *repeated, when given, tells whether
// any operator followed.
bin_tree_t *parse_expression_postfix(bin_tree_t *tree, re_string_t *regexp, regex_t *preg,
                                     re_token_t *token, reg_syntax_t syntax, reg_errcode_t *err,
                                     bool *repeated) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
  fetch_token(token, regexp, syntax);
  // The operator applied last, when it was `*`, `+` or `?`, else END_OF_RE.
  int last = END_OF_RE;
  while (token->type == OP_DUP_ASTERISK || token->type == OP_DUP_PLUS ||
         token->type == OP_DUP_QUESTION || token->type == OP_OPEN_DUP_NUM) {
    if (repeated != nullptr) *repeated = true;
    const int op = token->type;
    if (parse_repeats_nothing_more(dfa, tree, last, op)) {
      fetch_token(token, regexp, syntax);
    } else {
      tree = parse_dup_op(tree, regexp, dfa, token, syntax, err);
      if (*err != REG_NOERROR) return nullptr;
      last = op == OP_OPEN_DUP_NUM ? END_OF_RE : op;
    }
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
                             reg_syntax_t syntax, bool *opened_group,
                             reg_errcode_t *err) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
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
  re_dfa_t *dfa = dfa_of(preg);
  const size_t cur_nsub = preg->re_nsub++;
  if (preg->re_nsub > static_cast<size_t>(INT_MAX) ||
      !grow_to(dfa->subexps, dfa->subexps_alloc, static_cast<long long>(preg->re_nsub), 1))
    return parse_fail(err, REG_ESPACE);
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
  re_dfa_t *dfa = dfa_of(preg);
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

}  // namespace
}  // namespace parse_detail

}  // namespace posre
