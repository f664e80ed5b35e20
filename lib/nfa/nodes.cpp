// The NFA node array of a compiled pattern and the compiler's work area.
// re_dfa_add_node appends a node (and, when asked, its empty per-node
// entries: next link, original index, epsilon destinations, closures),
// growing every per-node array together; each array is recorded as soon as
// it has grown, so a failure leaves the pattern freeable.
// free_workarea_compile releases what only the compile needs (the syntax
// tree and the original-index table).
//
// Cost: amortised constant per node (the arrays double).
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
}

}  // namespace posre
