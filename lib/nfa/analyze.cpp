// Tree analysis: turns the syntax tree into the per-node tables the matcher
// walks.
//   nexts         the node that follows a node once it has consumed input,
//   edests        the epsilon destinations of an epsilon node,
// computed by three walks over the tree (first, next, epsilon
// destinations), and the constraint copies: the constraints of anchors are
// pushed into constrained copies of the nodes they govern
// (duplicate_node_closure), so that the closure of an anchor holds the
// anchor and the copies, never the bare originals.  The closures
// themselves are built by the next stage (nfa/closure.cpp), which starts the
// constraint propagation as its walk meets each anchor.
//
// Cost: the tree walks are linear in the tree.  An anchor before k nested
// optional parts makes about k*k copies; copies are charged to the
// closure budget (closure_budget) before any is made.
//
// Stack: nothing here recurses; tree walks follow parent pointers and the
// constraint propagation keeps its pending work on a heap stack.
//
// Tested by tests/analyze_test.cpp (nexts, edests, anchor copies) and
// tests/compile_alloc_test.cpp.

#include "nfa/compiler.h"

#include <assert.h>

#include <algorithm>

namespace posre {

namespace analyze_detail {
namespace {

reg_errcode_t analyze_tree(re_dfa_t *dfa, bin_tree_t *node) noexcept;
void calc_first(re_dfa_t *dfa, bin_tree_t *node) noexcept;
void calc_next(re_dfa_t *dfa, bin_tree_t *node) noexcept;
reg_errcode_t calc_epsdest(re_dfa_t *dfa, bin_tree_t *node) noexcept;
reg_errcode_t duplicate_node(int *new_idx, re_dfa_t *dfa, int org_idx,
                             unsigned int constraint) noexcept;

// ---------------------------------------------------------------------------
// Tree analysis: first, next and epsilon destinations.
// ---------------------------------------------------------------------------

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
    return calc_epsdest(dfa, node);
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

// The newest copy of `org_node` under exactly `constraint`, or -1; *scanned
// tells how many nodes the search looked at.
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

// The analysis' copy of `org_node` under exactly `constraint`, or -1: from
// the budget's table of copies when it has one, else by the search; the
// look-up is charged to the budget, -2 when that runs out.
int find_charged_copy(const re_dfa_t *dfa, int org_node, unsigned int constraint,
                      closure_budget *budget) noexcept {
  if (budget->copies != nullptr)
    return budget->charge(1) ? budget->copies->find(org_node, constraint) : -2;
  int scanned;
  int found = search_duplicated_node_counted(dfa, org_node, constraint, &scanned);
  return budget->charge(scanned) ? found : -2;
}

// Makes a fresh copy of `org_node` under `constraint` (*dup), records it in
// the budget's table of copies, and appends it to the epsilon destinations
// of `clone`.
reg_errcode_t link_new_copy(re_dfa_t *dfa, int clone, int org_node, unsigned int constraint,
                            int *dup, closure_budget *budget) noexcept {
  reg_errcode_t err = duplicate_node(dup, dfa, org_node, constraint);
  if (err != REG_NOERROR) return err;
  if (budget->copies != nullptr &&
      !budget->copies->put(org_node, dfa->nodes[*dup].constraint, *dup))
    return REG_ESPACE;
  return re_node_set_insert(&dfa->edests[clone], *dup) < 0 ? REG_ESPACE : REG_NOERROR;
}

// A two-way node whose second destination is still to be copied once the
// walk from its first destination has ended.
struct dup_pending {
  int org;
  int clone;
  unsigned int constraint;
};

}  // namespace
}  // namespace analyze_detail

reg_errcode_t duplicate_node_closure(re_dfa_t *dfa, int top_org_node, int top_clone_node,
                                     int root_node, unsigned int init_constraint,
                                     closure_budget *budget) noexcept {
  re_array<analyze_detail::dup_pending> pending;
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
      err = analyze_detail::link_new_copy(dfa, clone, dest, constraint, &dup, budget);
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
            int found = analyze_detail::find_charged_copy(dfa, dest, constraint, budget);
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
        err = analyze_detail::link_new_copy(dfa, clone, dest, constraint, &dup, budget);
        if (err != REG_NOERROR) return err;
        org = dest;
        clone = dup;
      }
    } else {
      // Two destinations d1 < d2: reuse or walk d1 first, then d2.
      int d1 = dfa->edests[org].elems[0];
      re_node_set_empty(&dfa->edests[clone]);
      int found = analyze_detail::find_charged_copy(dfa, d1, constraint, budget);
      if (found == -2) return REG_ESPACE;
      if (found != -1) {
        if (re_node_set_insert(&dfa->edests[clone], found) < 0) return REG_ESPACE;
        int d2 = dfa->edests[org].elems[1];
        err = analyze_detail::link_new_copy(dfa, clone, d2, constraint, &dup, budget);
        if (err != REG_NOERROR) return err;
        org = d2;
        clone = dup;
      } else {
        err = analyze_detail::link_new_copy(dfa, clone, d1, constraint, &dup, budget);
        if (err != REG_NOERROR) return err;
        if (!stack_reserve(pending, &apending, npending)) return REG_ESPACE;
        pending[npending++] = analyze_detail::dup_pending{org, clone, constraint};
        org = d1;
        clone = dup;
      }
    }

    if (!walk_ended) continue;
    if (npending == 0) return REG_NOERROR;
    // Resume the innermost two-way node with its second destination.
    analyze_detail::dup_pending resume = pending[--npending];
    int d2 = dfa->edests[resume.org].elems[1];
    err = analyze_detail::link_new_copy(dfa, resume.clone, d2, resume.constraint, &dup,
                                          budget);
    if (err != REG_NOERROR) return err;
    org = d2;
    clone = dup;
    constraint = resume.constraint;
  }
}

reg_errcode_t analyze(regex_t *preg) noexcept {
  re_dfa_t *dfa = dfa_of(preg);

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

  reg_errcode_t err = analyze_detail::analyze_tree(dfa, dfa->str_tree);
  if (err != REG_NOERROR) return err;
  err = calc_eclosure(dfa);
  if (err != REG_NOERROR) return err;
  return calc_inveclosure(dfa);
}

}  // namespace posre
