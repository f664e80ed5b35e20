// Node sets: sorted, duplicate-free int arrays of NFA node indices
// (re_node_set, core/node_set.h).  Membership is a bisection (O(log n));
// union, merge and intersection are single merge passes that move runs with
// memmove.  Sets that grow by repeated calls grow geometrically; sets that
// become part of DFA states are allocated at their exact size.  Sizes are
// int: a size that would overflow is reported as REG_ESPACE.
//
// Tested by tests/node_set_test.cpp.

#include "core/node_set.h"

#include <limits.h>

// ---------------------------------------------------------------------------
// Node sets.
// ---------------------------------------------------------------------------

namespace posre {

// Gives the set room for size elements but no elements yet; a size of 0 succeeds without
// allocating.
reg_errcode_t re_node_set_alloc(re_node_set *set, int size) noexcept {
  set->alloc = size;
  set->nelem = 0;
  // A set of capacity 0 owns no storage (elems null): re_node_set_insert
  // takes alloc 0 to mean exactly that and would otherwise leak the block.
  if (size == 0) {
    set->elems = nullptr;
    return REG_NOERROR;
  }
  set->elems = re_malloc<int>(size);
  return set->elems == nullptr ? REG_ESPACE : REG_NOERROR;
}

reg_errcode_t re_node_set_init_1(re_node_set *set, int elem) noexcept {
  set->elems = re_malloc<int>(1);
  if (set->elems == nullptr) {
    // With alloc 0 and elems null, a failed init still leaves a well-formed empty set.
    set->alloc = set->nelem = 0;
    return REG_ESPACE;
  }
  set->alloc = set->nelem = 1;
  set->elems[0] = elem;
  return REG_NOERROR;
}

// Puts the two elements in ascending order and stores equal ones once: (7, 3) gives {3, 7}, while
// (4, 4) gives {4} with one slot spare.
reg_errcode_t re_node_set_init_2(re_node_set *set, int elem1, int elem2) noexcept {
  set->elems = re_malloc<int>(2);
  if (set->elems == nullptr) {
    set->alloc = set->nelem = 0;
    return REG_ESPACE;
  }
  set->alloc = 2;
  if (elem1 == elem2) {
    set->nelem = 1;
    set->elems[0] = elem1;
  } else {
    set->nelem = 2;
    set->elems[0] = elem1 < elem2 ? elem1 : elem2;
    set->elems[1] = elem1 < elem2 ? elem2 : elem1;
  }
  return REG_NOERROR;
}

// Sizes the copy by src's element count, not its capacity, so spare slots are not carried over. An
// empty src or a failed allocation leaves dest empty. Whatever dest held before is overwritten
// without being freed.
reg_errcode_t re_node_set_init_copy(re_node_set *dest, const re_node_set *src) noexcept {
  if (src->nelem <= 0) {
    re_node_set_init_empty(dest);
    return REG_NOERROR;
  }
  dest->elems = re_malloc<int>(src->nelem);
  if (dest->elems == nullptr) {
    re_node_set_init_empty(dest);
    return REG_ESPACE;
  }
  dest->alloc = dest->nelem = src->nelem;
  memcpy(dest->elems, src->elems, src->nelem * sizeof(int));
  return REG_NOERROR;
}

// Adds to dest the elements found in both sources and keeps those already there. With src1 {2, 5,
// 8}, src2 {5, 8, 9} and dest {1, 8}, 5 is inserted and 8 is found present, giving {1, 5, 8}.
reg_errcode_t re_node_set_add_intersect(re_node_set *dest, const re_node_set *src1,
                                        const re_node_set *src2) noexcept {
  if (src1->nelem == 0 || src2->nelem == 0) return REG_NOERROR;
  // An upper bound on the final size, summed in long long so that it cannot wrap before the
  // INT_MAX test. Reserving it up front means the loop never has to grow dest.
  long long need = (long long)src1->nelem + src2->nelem + dest->nelem;
  if (need > dest->alloc) {
    if (need > INT_MAX) return REG_ESPACE;
    int *grown = re_realloc<int>(dest->elems, need);
    if (grown == nullptr) return REG_ESPACE;
    dest->elems = grown;
    dest->alloc = (int)need;
  }
  int i1 = 0, i2 = 0, id = 0;
  while (i1 < src1->nelem && i2 < src2->nelem) {
    int v1 = src1->elems[i1], v2 = src2->elems[i2];
    if (v1 > v2) {
      ++i2;
      continue;
    }
    if (v1 < v2) {
      ++i1;
      continue;
    }
    while (id < dest->nelem && dest->elems[id] < v1) ++id;
    if (id < dest->nelem && dest->elems[id] == v1) {
      ++id;
    } else {
      // Opens a gap at id, which is now the first position whose element exceeds v1. Since the
      // common values come in ascending order, id never has to move back.
      memmove(dest->elems + id + 1, dest->elems + id, (dest->nelem - id) * sizeof(int));
      dest->elems[id] = v1;
      ++dest->nelem;
      ++id;
      ++i2;
    }
    // When v1 was already in dest, i2 has not moved; the next pass sees v1 > v2 and steps it.
    ++i1;
  }
  return REG_NOERROR;
}

// Either source may be null, which counts as empty. dest is treated as uninitialised and gets its
// own storage.
reg_errcode_t re_node_set_init_union(re_node_set *dest, const re_node_set *src1,
                                     const re_node_set *src2) noexcept {
  bool has1 = src1 != nullptr && src1->nelem > 0;
  bool has2 = src2 != nullptr && src2->nelem > 0;
  if (!has1 && !has2) {
    re_node_set_init_empty(dest);
    return REG_NOERROR;
  }
  if (!has2) return re_node_set_init_copy(dest, src1);
  if (!has1) return re_node_set_init_copy(dest, src2);
  long long cap = (long long)src1->nelem + src2->nelem;
  // A capacity beyond int takes the same failure path as a failed allocation.
  dest->elems = cap > INT_MAX ? nullptr : re_malloc<int>(cap);
  if (dest->elems == nullptr) {
    re_node_set_init_empty(dest);
    return REG_ESPACE;
  }
  dest->alloc = (int)cap;
  int i1 = 0, i2 = 0, id = 0;
  while (i1 < src1->nelem && i2 < src2->nelem) {
    int v1 = src1->elems[i1], v2 = src2->elems[i2];
    if (v1 < v2) {
      dest->elems[id++] = v1;
      ++i1;
    } else if (v2 < v1) {
      dest->elems[id++] = v2;
      ++i2;
    } else {
      dest->elems[id++] = v1;
      ++i1;
      ++i2;
    }
  }
  // The loop ends once one source is used up, so at most one has a tail left, and all of it is
  // above what was written.
  if (i1 < src1->nelem) {
    memcpy(dest->elems + id, src1->elems + i1, (src1->nelem - i1) * sizeof(int));
    id += src1->nelem - i1;
  } else if (i2 < src2->nelem) {
    memcpy(dest->elems + id, src2->elems + i2, (src2->nelem - i2) * sizeof(int));
    id += src2->nelem - i2;
  }
  dest->nelem = id;
  return REG_NOERROR;
}

// Merges src into dest in place, run by run. For dest {2, 7, 9} and src {3, 5, 9, 12}, the
// bisection for 3 stops at 7, the run 3, 5 goes in before it, 9 is skipped as a duplicate and 12
// is appended by the tail copy.
reg_errcode_t re_node_set_merge(re_node_set *dest, const re_node_set *src) noexcept {
  if (src == nullptr || src->nelem == 0) return REG_NOERROR;
  if ((long long)dest->alloc < (long long)src->nelem + dest->nelem) {
    // Large enough because alloc is at least nelem; the doubling leaves slack for later merges.
    int new_alloc = node_set_doubled_sum(src->nelem, dest->alloc);
    if (new_alloc < 0) return REG_ESPACE;
    int *grown = re_realloc<int>(dest->elems, new_alloc);
    if (grown == nullptr) return REG_ESPACE;
    dest->elems = grown;
    dest->alloc = new_alloc;
  }
  int si = 0, di = 0;
  while (si < src->nelem && di < dest->nelem) {
    // Lower bound of src[si] in dest[di, nelem).
    int right = dest->nelem;
    int v = src->elems[si];
    while (di < right) {
      int mid = (di + right) / 2;
      if (dest->elems[mid] < v)
        di = mid + 1;
      else
        right = mid;
    }
    // Every remaining src element is above all of dest, so the tail copy below can append them.
    if (di >= dest->nelem) break;
    if (dest->elems[di] == v) {
      ++di;
      ++si;
      continue;
    }
    // The run of src elements below dest[di] goes in front of it.
    int run_end = si + 1;
    while (run_end < src->nelem && src->elems[run_end] < dest->elems[di]) ++run_end;
    int run = run_end - si;
    memmove(dest->elems + di + run, dest->elems + di, (dest->nelem - di) * sizeof(int));
    memcpy(dest->elems + di, src->elems + si, run * sizeof(int));
    dest->nelem += run;
    di += run;
    si = run_end;
  }
  if (si < src->nelem) {
    memcpy(dest->elems + dest->nelem, src->elems + si, (src->nelem - si) * sizeof(int));
    dest->nelem += src->nelem - si;
  }
  return REG_NOERROR;
}

// Returns 1 on success and -1 when memory runs out. The caller must know that elem is absent: the
// shift stops at an equal value, and a second copy would be stored.
int re_node_set_insert(re_node_set *set, int elem) noexcept {
  if (set->alloc == 0) return re_node_set_init_1(set, elem) == REG_NOERROR ? 1 : -1;
  if (set->nelem == 0) {
    set->elems[0] = elem;
    set->nelem = 1;
    return 1;
  }
  if (set->nelem == set->alloc) {
    int new_alloc = node_set_doubled_sum(set->nelem, 0);
    if (new_alloc < 0) return -1;
    int *grown = re_realloc<int>(set->elems, new_alloc);
    if (grown == nullptr) return -1;
    set->elems = grown;
    set->alloc = new_alloc;
  }
  // Handling a new minimum here lets the loop below run without a bounds test, as elems[0] <= elem
  // stops it.
  if (elem < set->elems[0]) {
    memmove(set->elems + 1, set->elems, set->nelem * sizeof(int));
    set->elems[0] = elem;
  } else {
    int i = set->nelem;
    while (set->elems[i - 1] > elem) {
      set->elems[i] = set->elems[i - 1];
      --i;
    }
    set->elems[i] = elem;
  }
  ++set->nelem;
  return 1;
}

// Returns 1 for equal sets. Sorted order makes a position-by-position comparison enough; a null
// argument never compares equal, not even to another null.
int re_node_set_compare(const re_node_set *set1, const re_node_set *set2) noexcept {
  if (set1 == nullptr || set2 == nullptr || set1->nelem != set2->nelem) return 0;
  for (int i = 0; i < set1->nelem; ++i)
    if (set1->elems[i] != set2->elems[i]) return 0;
  return 1;
}

// Returns the position plus one, so 0 can mean absent: in {4, 8, 15}, 8 gives 2 and 20 gives 0.
int re_node_set_contains(const re_node_set *set, int elem) noexcept {
  if (set->nelem <= 0) return 0;
  // right starts at the last element, not past it, so idx stays readable even when elem exceeds
  // them all.
  int idx = 0, right = set->nelem - 1;
  while (idx < right) {
    int mid = (idx + right) / 2;
    if (set->elems[mid] < elem)
      idx = mid + 1;
    else
      right = mid;
  }
  return set->elems[idx] == elem ? idx + 1 : 0;
}

// An index out of range is ignored, and the capacity is kept.
void re_node_set_remove_at(re_node_set *set, int idx) noexcept {
  if (idx < 0 || idx >= set->nelem) return;
  // Decremented first, so nelem - idx is the number of elements after the removed one: for {3, 5,
  // 9} and idx 1, one int moves.
  --set->nelem;
  memmove(set->elems + idx, set->elems + idx + 1, (set->nelem - idx) * sizeof(int));
}

}  // namespace posre
