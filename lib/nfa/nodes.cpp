// The NFA node array of a compiled pattern and the compiler's work area.
// re_dfa_add_node appends a node (and, when asked, its empty per-node
// entries: next link, original index, epsilon destinations, closures),
// growing every per-node array together; each array is recorded as soon as
// it has grown, so a failure leaves the pattern freeable.
// free_workarea_compile releases what only the compile needs (the syntax
// tree, the group ranges and the original-index table).  compact_program,
// run once the program is complete, gives back the slack the doubling
// left: the node array and the per-node tables shrink to nodes_len
// entries, and the elements of every epsilon-destination and closure set
// move into one block of exact size (node_set_block), so that a small
// pattern does not pay the allocator's overhead and a set's spare slots
// once per node set.  Sets whose elements together pass kNodeSetBlockMax
// stay where they are: copying them would double the compile's peak for
// a saving that is small beside their size.
//
// Cost: amortised constant per node (the arrays double); compact_program
// linear in the nodes and set elements.  What it cannot do: after
// compact_program the node array has no spare capacity and the packed
// sets cannot grow, so nothing may add nodes or set elements after it
// (the compile is over; searches only read the program).
//
// Tested by tests/parse_test.cpp (node numbering), tests/analyze_test.cpp
// and tests/compile_alloc_test.cpp.

#include "nfa/compiler.h"

namespace posre {

int re_dfa_add_node(re_dfa_t *dfa, re_token_t token, int mode) noexcept {
  if (dfa->nodes_len >= dfa->nodes_alloc) {
    // A hand-made record may start with no slots; it then gets one.
    int new_alloc = dfa->nodes_alloc > 0 ? node_set_doubled_sum(dfa->nodes_alloc, 0) : 1;
    if (new_alloc < 0) return -1;
    re_token_t *nodes = re_realloc<re_token_t>(dfa->nodes, new_alloc);
    if (nodes == nullptr) return -1;
    dfa->nodes = nodes;
    if (mode) {
      // Each array is recorded as soon as it has grown, so that a failure
      // further on leaves every array valid and freeable.
      int *nexts = re_realloc<int>(dfa->nexts, new_alloc);
      if (nexts == nullptr) return -1;
      dfa->nexts = nexts;
      int *org_indices = re_realloc<int>(dfa->org_indices, new_alloc);
      if (org_indices == nullptr) return -1;
      dfa->org_indices = org_indices;
      re_node_set *edests = re_realloc<re_node_set>(dfa->edests, new_alloc);
      if (edests == nullptr) return -1;
      dfa->edests = edests;
      re_node_set *eclosures = re_realloc<re_node_set>(dfa->eclosures, new_alloc);
      if (eclosures == nullptr) return -1;
      dfa->eclosures = eclosures;
      re_node_set *inveclosures = re_realloc<re_node_set>(dfa->inveclosures, new_alloc);
      if (inveclosures == nullptr) return -1;
      dfa->inveclosures = inveclosures;
    }
    dfa->nodes_alloc = new_alloc;
  }
  int idx = dfa->nodes_len;
  token.constraint = 0;
  token.duplicated = 0;
  token.opt_subexp = 0;
  dfa->nodes[idx] = token;
  if (mode) {
    // The per-node entries of a new node start empty, so that the pattern
    // can be released whatever happens before its caller fills them.
    dfa->nexts[idx] = -1;
    dfa->org_indices[idx] = idx;
    re_node_set_init_empty(dfa->edests + idx);
    re_node_set_init_empty(dfa->eclosures + idx);
    re_node_set_init_empty(dfa->inveclosures + idx);
  }
  ++dfa->nodes_len;
  return idx;
}

void free_workarea_compile(regex_t *preg) noexcept {
  re_dfa_t *dfa = dfa_of(preg);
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
  re_free(dfa->subexps);
  dfa->subexps = nullptr;
  dfa->subexps_alloc = 0;
}

namespace nodes_detail {
namespace {

// Shrinks `array` to n elements; false when the allocator fails, with the
// array as it was.
template <class T>
bool shrink_to(T *&array, int n) noexcept {
  if (array == nullptr) return true;
  T *shrunk = re_realloc<T>(array, n > 0 ? n : 1);
  if (shrunk == nullptr) return false;
  array = shrunk;
  return true;
}

}  // namespace
}  // namespace nodes_detail

reg_errcode_t compact_program(re_dfa_t *dfa) noexcept {
  const int n = dfa->nodes_len;
  if (!nodes_detail::shrink_to(dfa->nodes, n) || !nodes_detail::shrink_to(dfa->nexts, n) ||
      !nodes_detail::shrink_to(dfa->edests, n) || !nodes_detail::shrink_to(dfa->eclosures, n) ||
      !nodes_detail::shrink_to(dfa->inveclosures, n))
    return REG_ESPACE;
  dfa->nodes_alloc = n > 0 ? n : 1;
  if (dfa->edests == nullptr || dfa->eclosures == nullptr || dfa->inveclosures == nullptr ||
      dfa->node_set_block != nullptr)
    return REG_NOERROR;

  re_node_set *const tables[] = {dfa->edests, dfa->eclosures, dfa->inveclosures};
  long long nelems = 0;
  for (re_node_set *table : tables)
    for (int i = 0; i < n; ++i) nelems += table[i].nelem;
  if (nelems == 0 || nelems > kNodeSetBlockMax) return REG_NOERROR;
  int *block = re_malloc<int>(nelems);
  if (block == nullptr) return REG_ESPACE;
  int *fill = block;
  for (re_node_set *table : tables)
    for (int i = 0; i < n; ++i) {
      re_node_set *set = &table[i];
      int *elems = nullptr;
      if (set->nelem > 0) {
        memcpy(fill, set->elems, static_cast<size_t>(set->nelem) * sizeof(int));
        elems = fill;
        fill += set->nelem;
      }
      re_node_set_free(set);
      set->elems = elems;
      set->alloc = set->nelem;
    }
  dfa->node_set_block = block;
  return REG_NOERROR;
}

}  // namespace posre
