// Node sets: sorted, duplicate-free arrays of NFA node indices, the
// currency of closures and DFA states.  Defined in core/node_set.cpp.
//
// Tested by tests/node_set_test.cpp.

#ifndef POSRE_CORE_NODE_SET_H
#define POSRE_CORE_NODE_SET_H 1

#include <limits.h>
#include <string.h>

#include "core/alloc.h"
#include "regex.h"

namespace posre {

// ---------------------------------------------------------------------------
// Node sets: sorted, duplicate-free arrays of node indices.
// Invariant: 0 <= nelem <= alloc; elems[0..nelem) strictly ascending; a set
// with alloc 0 has elems null.  The owner frees elems; a by-value copy of the
// record is a read-only view and is never freed.
// ---------------------------------------------------------------------------

struct re_node_set {
  int alloc;   // slots owned by elems
  int nelem;   // slots in use
  int *elems;  // ascending node indices
};

reg_errcode_t re_node_set_alloc(re_node_set *set, int size) noexcept;
reg_errcode_t re_node_set_init_1(re_node_set *set, int elem) noexcept;
reg_errcode_t re_node_set_init_2(re_node_set *set, int elem1, int elem2) noexcept;
reg_errcode_t re_node_set_init_copy(re_node_set *dest, const re_node_set *src) noexcept;
reg_errcode_t re_node_set_add_intersect(re_node_set *dest, const re_node_set *src1,
                                        const re_node_set *src2) noexcept;
reg_errcode_t re_node_set_init_union(re_node_set *dest, const re_node_set *src1,
                                     const re_node_set *src2) noexcept;
reg_errcode_t re_node_set_merge(re_node_set *dest, const re_node_set *src) noexcept;
int re_node_set_insert(re_node_set *set, int elem) noexcept;
int re_node_set_compare(const re_node_set *set1, const re_node_set *set2) noexcept;
int re_node_set_contains(const re_node_set *set, int elem) noexcept;
void re_node_set_remove_at(re_node_set *set, int idx) noexcept;

inline void re_node_set_init_empty(re_node_set *set) noexcept { memset(set, 0, sizeof(*set)); }
inline void re_node_set_free(re_node_set *set) noexcept { re_free(set->elems); }
inline void re_node_set_empty(re_node_set *set) noexcept { set->nelem = 0; }

// Twice (a + b), or -1 when that does not fit an int: the growth rule of
// node sets and of the NFA node array.
inline int node_set_doubled_sum(int a, int b) noexcept {
  long long v = 2LL * ((long long)a + (long long)b);
  return (v > INT_MAX || v < 0) ? -1 : (int)v;
}

}  // namespace posre

#endif  // POSRE_CORE_NODE_SET_H
