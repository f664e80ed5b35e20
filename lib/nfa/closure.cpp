// Epsilon closures: for every node the set of nodes it reaches through
// epsilon moves, itself included (eclosures), and the inverse relation
// (inveclosures).  One depth-first walk over the epsilon graph finds its
// cycles (strongly connected components, Tarjan), so every closure is built
// once, from its component and the finished closures it leads to; nested
// nullable loops (`a???++++++++`, `((a)*)*...`) cost no more than their
// closure tables.
//
// Cost: the tables are quadratic in the length of an epsilon chain
// (a{0,n} stores about n*n indices).  That work is metered: past
// kClosureWorkLimit units the compile fails with REG_ESPACE instead of
// exhausting the machine, so a{0,32767}, 10,000 nested groups or 10,000
// nested starred groups are refused while a{0,5000}, 1,000 nested groups
// or a{32767} compile.  Nothing recurses on the machine stack.
//
// Tested by tests/analyze_test.cpp (closures) and
// tests/compile_alloc_test.cpp (allocation sweeps and hostile patterns).

#include "nfa/compiler.h"


#include <algorithm>

namespace posre {

// ---------------------------------------------------------------------------
// The table of copies.
// ---------------------------------------------------------------------------

namespace closure_detail {
namespace {

inline unsigned copy_hash(int org, unsigned int constraint) noexcept {
  return (static_cast<unsigned>(org) * 0x9e3779b1u) ^ (constraint * 0x85ebca6bu);
}

}  // namespace
}  // namespace closure_detail

copy_table::~copy_table() { re_free(slots); }

int copy_table::find(int org, unsigned int constraint) const noexcept {
  if (cap == 0) return -1;
  for (unsigned i = closure_detail::copy_hash(org, constraint) & (cap - 1);;
       i = (i + 1) & (cap - 1)) {
    const entry &e = slots[i];
    if (e.org == -1) return -1;
    if (e.org == org && e.constraint == constraint) return e.copy;
  }
}

bool copy_table::put(int org, unsigned int constraint, int copy) noexcept {
  if (2 * (used + 1) > cap) {
    if (cap > INT_MAX / 4) return false;
    const int new_cap = cap > 0 ? 2 * cap : 64;
    entry *grown = re_malloc<entry>(new_cap);
    if (grown == nullptr) return false;
    for (int i = 0; i < new_cap; ++i) grown[i].org = -1;
    for (int i = 0; i < cap; ++i) {
      if (slots[i].org == -1) continue;
      unsigned j = closure_detail::copy_hash(slots[i].org, slots[i].constraint) & (new_cap - 1);
      while (grown[j].org != -1) j = (j + 1) & (new_cap - 1);
      grown[j] = slots[i];
    }
    re_free(slots);
    slots = grown;
    cap = new_cap;
  }
  unsigned i = closure_detail::copy_hash(org, constraint) & (cap - 1);
  for (; slots[i].org != -1; i = (i + 1) & (cap - 1)) {
    if (slots[i].org == org && slots[i].constraint == constraint) {
      slots[i].copy = copy;  // a newer copy
      return true;
    }
  }
  slots[i] = entry{org, constraint, copy};
  ++used;
  return true;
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

namespace closure_detail {
namespace {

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
  copy_table copies;  // budget.copies
  // Nodes from here on were made by the constraint propagation; those
  // below came from the parser, including the copies it makes to expand
  // a repetition (which are marked duplicated too, for their shared sets).
  int first_closure_copy = 0;
};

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

}  // namespace
}  // namespace closure_detail

reg_errcode_t calc_eclosure(re_dfa_t *dfa) noexcept {
  closure_detail::eclosure_walk walk;
  walk.first_closure_copy = dfa->nodes_len;
  walk.budget.copies = &walk.copies;
  // Copies already at the end of the node array (the parser's) are found
  // as the propagation's are, the newest first.
  int run = dfa->nodes_len;
  while (run - 1 > 0 && dfa->nodes[run - 1].duplicated) --run;
  for (int idx = run; idx < dfa->nodes_len; ++idx)
    if (!walk.copies.put(dfa->org_indices[idx], dfa->nodes[idx].constraint, idx)) return REG_ESPACE;
  if (!closure_detail::eclosure_reserve(&walk, dfa->nodes_len)) return REG_ESPACE;
  // Copies made on the way are walked too, from their own index if no
  // earlier walk reached them.
  for (int node = 0; node < dfa->nodes_len; ++node) {
    if (walk.order[node] != -1) continue;
    reg_errcode_t err = closure_detail::calc_eclosure_iter(dfa, &walk, node);
    if (err != REG_NOERROR) return err;
  }
  // The graph is final: build the closures, each after those it uses.
  for (int k = 0; k < walk.ncomponents; ++k) {
    reg_errcode_t err = closure_detail::eclosure_store(dfa, &walk, k);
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

}  // namespace posre
