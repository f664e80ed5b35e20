// Core structures of the engine: the allocation family, node sets, the NFA
// node array, DFA states with their hash table, and the input string
// buffer.  See regex_internal.h for the records and their invariants.
//
// Node sets are sorted int arrays: membership is a bisection (O(log n)),
// union, merge and intersection are single merge passes that move runs with
// memmove; sets that grow by repeated calls grow geometrically, sets that
// become part of DFA states are allocated at their exact size.  DFA states
// are hash-consed in a table of fixed bucket count (chosen when the pattern
// is compiled); the hash is the sum of the elements plus the count and the
// context, so a lookup costs one pass over the bucket plus one set
// comparison per equal hash.  The input buffer converts its window lazily
// (translation, upper-casing, wide characters) and reuses converted data
// when the window moves forwards; moving backwards rescans from the start.
// Limits: buffer lengths and node counts are int; sizes that would overflow
// are reported as REG_ESPACE.  The buffer recognises no collating elements
// longer than one byte, and an upper case that the locale cannot encode is
// left as the lower-case character it came from.
//
// Tested by tests/node_set_test.cpp, tests/state_test.cpp,
// tests/string_test.cpp and tests/alloc_test.cpp.

#include "regex_internal.h"

#include <ctype.h>
#include <limits.h>

// ---------------------------------------------------------------------------
// Allocation family and its test hook.
// ---------------------------------------------------------------------------

namespace {
long fail_at = -1;       // index of the allocation to fail; -1 when disarmed
long alloc_count = 0;    // allocations attempted since arming
int alloc_failed = 0;    // the armed failure was delivered
}  // namespace

extern "C" void posre_testing_fail_alloc(long k) {
  fail_at = k;
  alloc_count = 0;
  alloc_failed = 0;
}

extern "C" long posre_testing_alloc_count(void) { return alloc_count; }

extern "C" int posre_testing_alloc_failed(void) { return alloc_failed; }

namespace posre {

bool alloc_should_fail() noexcept {
  long n = alloc_count++;
  if (fail_at >= 0 && n == fail_at) {
    alloc_failed = 1;
    return true;
  }
  return false;
}

void *re_malloc_bytes(size_t nmemb, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(nmemb, size, &bytes) || bytes > PTRDIFF_MAX) return nullptr;
  if (alloc_should_fail()) return nullptr;
  // malloc(0) may legitimately return null; ask for one byte so that a null
  // result always means exhaustion.
  return malloc(bytes ? bytes : 1);
}

void *re_calloc_bytes(size_t nmemb, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(nmemb, size, &bytes) || bytes > PTRDIFF_MAX) return nullptr;
  if (alloc_should_fail()) return nullptr;
  return calloc(bytes ? nmemb : 1, bytes ? size : 1);
}

void *re_realloc_bytes(void *ptr, size_t nmemb, size_t size) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(nmemb, size, &bytes) || bytes > PTRDIFF_MAX) return nullptr;
  if (alloc_should_fail()) return nullptr;
  return realloc(ptr, bytes ? bytes : 1);
}

}  // namespace posre

// ---------------------------------------------------------------------------
// Node sets.
// ---------------------------------------------------------------------------

namespace posre {

namespace {

// Twice (a + b), or -1 when that does not fit an int.
int node_set_doubled_sum(int a, int b) noexcept {
  long long v = 2LL * ((long long)a + (long long)b);
  return (v > INT_MAX || v < 0) ? -1 : (int)v;
}

}  // namespace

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
    set->alloc = set->nelem = 0;
    return REG_ESPACE;
  }
  set->alloc = set->nelem = 1;
  set->elems[0] = elem;
  return REG_NOERROR;
}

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

reg_errcode_t re_node_set_add_intersect(re_node_set *dest, const re_node_set *src1,
                                        const re_node_set *src2) noexcept {
  if (src1->nelem == 0 || src2->nelem == 0) return REG_NOERROR;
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
      memmove(dest->elems + id + 1, dest->elems + id, (dest->nelem - id) * sizeof(int));
      dest->elems[id] = v1;
      ++dest->nelem;
      ++id;
      ++i2;
    }
    ++i1;
  }
  return REG_NOERROR;
}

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

reg_errcode_t re_node_set_merge(re_node_set *dest, const re_node_set *src) noexcept {
  if (src == nullptr || src->nelem == 0) return REG_NOERROR;
  if ((long long)dest->alloc < (long long)src->nelem + dest->nelem) {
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

int re_node_set_compare(const re_node_set *set1, const re_node_set *set2) noexcept {
  if (set1 == nullptr || set2 == nullptr || set1->nelem != set2->nelem) return 0;
  for (int i = 0; i < set1->nelem; ++i)
    if (set1->elems[i] != set2->elems[i]) return 0;
  return 1;
}

int re_node_set_contains(const re_node_set *set, int elem) noexcept {
  if (set->nelem <= 0) return 0;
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

void re_node_set_remove_at(re_node_set *set, int idx) noexcept {
  if (idx < 0 || idx >= set->nelem) return;
  --set->nelem;
  memmove(set->elems + idx, set->elems + idx + 1, (set->nelem - idx) * sizeof(int));
}

}  // namespace posre

// ---------------------------------------------------------------------------
// NFA node array, DFA states and the state hash table.
// ---------------------------------------------------------------------------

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

unsigned int calc_state_hash(const re_node_set *nodes, unsigned int context) noexcept {
  unsigned int hash = (unsigned int)nodes->nelem + context;
  for (int i = 0; i < nodes->nelem; ++i) hash += (unsigned int)nodes->elems[i];
  return hash;
}

re_dfastate_t *re_acquire_state(reg_errcode_t *err, const re_dfa_t *dfa,
                                const re_node_set *nodes) noexcept {
  if (nodes->nelem == 0) {
    *err = REG_NOERROR;
    return nullptr;
  }
  unsigned int hash = calc_state_hash(nodes, 0);
  const re_state_table_entry *spot = dfa->state_table + (hash & dfa->state_hash_mask);
  for (int i = 0; i < spot->num; ++i) {
    re_dfastate_t *state = spot->array[i];
    if (state->hash == hash && re_node_set_compare(&state->nodes, nodes)) return state;
  }
  re_dfastate_t *state = create_ci_newstate(dfa, nodes, hash);
  if (state == nullptr) *err = REG_ESPACE;
  return state;
}

re_dfastate_t *re_acquire_state_context(reg_errcode_t *err, const re_dfa_t *dfa,
                                        const re_node_set *nodes, unsigned int context) noexcept {
  if (nodes->nelem == 0) {
    *err = REG_NOERROR;
    return nullptr;
  }
  unsigned int hash = calc_state_hash(nodes, context);
  const re_state_table_entry *spot = dfa->state_table + (hash & dfa->state_hash_mask);
  for (int i = 0; i < spot->num; ++i) {
    re_dfastate_t *state = spot->array[i];
    if (state->hash == hash && state->context == context &&
        re_node_set_compare(state->entrance_nodes, nodes))
      return state;
  }
  re_dfastate_t *state = create_cd_newstate(dfa, nodes, context, hash);
  if (state == nullptr) *err = REG_ESPACE;
  return state;
}

re_dfastate_t *create_newstate_common(const re_dfa_t *dfa, const re_node_set *nodes,
                                      unsigned int hash) noexcept {
  (void)dfa;
  re_dfastate_t *state = re_calloc<re_dfastate_t>(1);
  if (state == nullptr) return nullptr;
  if (re_node_set_init_copy(&state->nodes, nodes) != REG_NOERROR) {
    re_free(state);
    return nullptr;
  }
  state->entrance_nodes = &state->nodes;
  state->trtable = nullptr;
  state->hash = hash;
  return state;
}

reg_errcode_t register_state(const re_dfa_t *dfa, re_dfastate_t *newstate,
                             unsigned int hash) noexcept {
  re_state_table_entry *spot = dfa->state_table + (hash & dfa->state_hash_mask);
  if (spot->num >= spot->alloc) {
    long long grown_len = 2LL * spot->num + 2;
    if (grown_len > INT_MAX) return REG_ESPACE;
    re_dfastate_t **grown = re_realloc<re_dfastate_t *>(spot->array, grown_len);
    if (grown == nullptr) return REG_ESPACE;
    spot->array = grown;
    spot->alloc = (int)grown_len;
  }
  spot->array[spot->num++] = newstate;
  return REG_NOERROR;
}

re_dfastate_t *create_ci_newstate(const re_dfa_t *dfa, const re_node_set *nodes,
                                  unsigned int hash) noexcept {
  re_dfastate_t *state = create_newstate_common(dfa, nodes, hash);
  if (state == nullptr) return nullptr;
  state->context = 0;
  for (int i = 0; i < nodes->nelem; ++i) {
    const re_token_t *node = dfa->nodes + nodes->elems[i];
    unsigned int type = node->type;
    if (type == CHARACTER && !node->constraint) continue;
    if (type == END_OF_RE)
      state->halt = 1;
    else if (type == COMPLEX_BRACKET || type == OP_UTF8_PERIOD ||
             (type == OP_PERIOD && dfa->mb_cur_max > 1))
      state->accept_mb = 1;
    else if (type == OP_BACK_REF)
      state->has_backref = 1;
    else if (type == ANCHOR || node->constraint)
      state->has_constraint = 1;
  }
  if (register_state(dfa, state, hash) != REG_NOERROR) {
    free_state(state);
    return nullptr;
  }
  return state;
}

re_dfastate_t *create_cd_newstate(const re_dfa_t *dfa, const re_node_set *nodes,
                                  unsigned int context, unsigned int hash) noexcept {
  re_dfastate_t *state = create_newstate_common(dfa, nodes, hash);
  if (state == nullptr) return nullptr;
  state->context = context & 0x3ff;
  int nremoved = 0;
  for (int i = 0; i < nodes->nelem; ++i) {
    const re_token_t *node = dfa->nodes + nodes->elems[i];
    unsigned int type = node->type;
    unsigned int constraint = node->constraint;
    if (type == CHARACTER && !constraint) continue;
    if (type == END_OF_RE)
      state->halt = 1;
    else if (type == COMPLEX_BRACKET || type == OP_UTF8_PERIOD)
      state->accept_mb = 1;
    else if (type == OP_PERIOD) {
      if (dfa->mb_cur_max > 1) state->accept_mb = 1;
    } else if (type == OP_BACK_REF)
      state->has_backref = 1;
    else if (type == ANCHOR)
      constraint = (unsigned int)node->opr.ctx_type;
    if (constraint == 0) continue;
    if (state->entrance_nodes == &state->nodes) {
      // The state will drop nodes; keep the requested set for lookups.
      re_node_set *entrance = re_malloc<re_node_set>(1);
      if (entrance == nullptr) {
        free_state(state);
        return nullptr;
      }
      if (re_node_set_init_copy(entrance, nodes) != REG_NOERROR) {
        re_free(entrance);
        free_state(state);
        return nullptr;
      }
      state->entrance_nodes = entrance;
      state->has_constraint = 1;
    }
    if (prev_constraint_unmet(constraint, context)) {
      re_node_set_remove_at(&state->nodes, i - nremoved);
      ++nremoved;
    }
  }
  if (register_state(dfa, state, hash) != REG_NOERROR) {
    free_state(state);
    return nullptr;
  }
  return state;
}

void free_state(re_dfastate_t *state) noexcept {
  if (state->entrance_nodes != nullptr && state->entrance_nodes != &state->nodes) {
    re_node_set_free(state->entrance_nodes);
    re_free(state->entrance_nodes);
  }
  re_node_set_free(&state->nodes);
  re_free(state->trtable);
  re_free(state);
}

}  // namespace posre

// ---------------------------------------------------------------------------
// Input string buffer.
// ---------------------------------------------------------------------------

namespace posre {

namespace {

// Room for the translated bytes of one character, and for the encoding of
// one wide character.
constexpr int STRING_SCRATCH_LEN = MB_LEN_MAX > 64 ? MB_LEN_MAX : 64;

inline int string_min_len(int a, int b) noexcept { return a < b ? a : b; }

// True when mbrtowc's result is not a character of its own: invalid, cut off,
// the NUL character, or a count it cannot have consumed.
inline bool string_not_one_char(size_t mbclen, size_t avail) noexcept {
  return mbclen == (size_t)-1 || mbclen == (size_t)-2 || mbclen == 0 || mbclen > avail;
}


}  // namespace

// Builds the window from valid_len onwards with the operation the buffer
// needs; used whenever the window is rebuilt after a move.
reg_errcode_t string_build_window(re_string_t *pstr) noexcept {
  if (pstr->mb_cur_max > 1) {
    if (pstr->icase) return build_wcs_upper_buffer(pstr);
    build_wcs_buffer(pstr);
  } else if (pstr->mbs_allocated) {
    if (pstr->icase)
      build_upper_buffer(pstr);
    else
      re_string_translate_buffer(pstr);
  } else {
    pstr->valid_len = pstr->valid_raw_len = pstr->len;
  }
  return REG_NOERROR;
}

void re_string_construct_common(const char *str, int len, re_string_t *pstr,
                                const char *trans, int icase, const re_dfa_t *dfa) noexcept {
  memset(pstr, 0, sizeof(*pstr));
  pstr->raw_mbs = reinterpret_cast<const unsigned char *>(str);
  pstr->len = pstr->raw_len = pstr->stop = pstr->raw_stop = len;
  pstr->trans = trans;
  pstr->icase = icase ? 1 : 0;
  pstr->mbs_allocated = (trans != nullptr || icase) ? 1 : 0;
  pstr->mb_cur_max = dfa->mb_cur_max;
  pstr->is_utf8 = dfa->is_utf8;
  pstr->map_notascii = dfa->map_notascii;
}

reg_errcode_t re_string_realloc_buffers(re_string_t *pstr, int new_buf_len) noexcept {
  if (new_buf_len < 0) return REG_ESPACE;
  if (pstr->mb_cur_max > 1) {
    wint_t *wcs = re_realloc<wint_t>(pstr->wcs, new_buf_len);
    if (wcs == nullptr) return REG_ESPACE;
    pstr->wcs = wcs;
    if (pstr->offsets != nullptr) {
      int *offsets = re_realloc<int>(pstr->offsets, new_buf_len);
      if (offsets == nullptr) return REG_ESPACE;
      pstr->offsets = offsets;
    }
  }
  if (pstr->mbs_allocated) {
    unsigned char *mbs = re_realloc<unsigned char>(pstr->mbs, new_buf_len);
    if (mbs == nullptr) return REG_ESPACE;
    pstr->mbs = mbs;
  }
  pstr->bufs_len = new_buf_len;
  return REG_NOERROR;
}

reg_errcode_t re_string_allocate(re_string_t *pstr, const char *str, int len, int init_len,
                                 const char *trans, int icase, const re_dfa_t *dfa) noexcept {
  re_string_construct_common(str, len, pstr, trans, icase, dfa);
  long long buf_len = init_len;
  if (buf_len < pstr->mb_cur_max) buf_len = pstr->mb_cur_max;
  if (buf_len > (long long)len + 1) buf_len = (long long)len + 1;
  if (buf_len > INT_MAX) return REG_ESPACE;
  reg_errcode_t err = re_string_realloc_buffers(pstr, (int)buf_len);
  if (err != REG_NOERROR) return err;
  if (!pstr->mbs_allocated) pstr->mbs = const_cast<unsigned char *>(pstr->raw_mbs);
  pstr->valid_len = pstr->valid_raw_len = (pstr->mb_cur_max == 1 && !pstr->mbs_allocated) ? len : 0;
  return REG_NOERROR;
}

reg_errcode_t re_string_construct(re_string_t *pstr, const char *str, int len,
                                  const char *trans, int icase, const re_dfa_t *dfa) noexcept {
  re_string_construct_common(str, len, pstr, trans, icase, dfa);
  if (len > 0) {
    if (len == INT_MAX) return REG_ESPACE;
    reg_errcode_t err = re_string_realloc_buffers(pstr, len + 1);
    if (err != REG_NOERROR) return err;
  }
  if (!pstr->mbs_allocated) pstr->mbs = const_cast<unsigned char *>(pstr->raw_mbs);

  if (pstr->icase) {
    if (pstr->mb_cur_max > 1) {
      // Upper-casing may lengthen the text: grow until everything fits.
      for (;;) {
        reg_errcode_t err = build_wcs_upper_buffer(pstr);
        if (err != REG_NOERROR) return err;
        if (pstr->valid_raw_len >= len) break;
        if (pstr->bufs_len > pstr->valid_len + pstr->mb_cur_max) break;
        if (pstr->bufs_len > INT_MAX / 2) return REG_ESPACE;
        err = re_string_realloc_buffers(pstr, pstr->bufs_len * 2);
        if (err != REG_NOERROR) return err;
      }
    } else {
      build_upper_buffer(pstr);
    }
  } else if (pstr->mb_cur_max > 1) {
    build_wcs_buffer(pstr);
  } else if (pstr->trans != nullptr) {
    re_string_translate_buffer(pstr);
  } else {
    pstr->valid_len = pstr->valid_raw_len = pstr->bufs_len;
  }
  return REG_NOERROR;
}

void build_wcs_buffer(re_string_t *pstr) noexcept {
  unsigned char scratch[STRING_SCRATCH_LEN];
  const int end_idx = string_min_len(pstr->bufs_len, pstr->len);
  // A character cut off by end_idx waits for a longer buffer, unless the
  // text itself ends there: then its bytes are characters of their own.
  const bool text_ends = pstr->bufs_len >= pstr->len;
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  int byte_idx = pstr->valid_len;
  while (byte_idx < end_idx) {
    mbstate_t prev_st = pstr->cur_state;
    int remain_len = end_idx - byte_idx;
    const unsigned char *p = raw + byte_idx;
    size_t avail = (size_t)remain_len;
    if (pstr->trans != nullptr) {
      int n = string_min_len(string_min_len(pstr->mb_cur_max, remain_len), STRING_SCRATCH_LEN);
      for (int i = 0; i < n; ++i) {
        unsigned char ch = (unsigned char)pstr->trans[raw[byte_idx + i]];
        scratch[i] = ch;
        pstr->mbs[byte_idx + i] = ch;
      }
      p = scratch;
      avail = (size_t)n;
    }
    wchar_t wc;
    size_t mbclen = mbrtowc(&wc, reinterpret_cast<const char *>(p), avail, &pstr->cur_state);
    if (mbclen == (size_t)-2 && !text_ends) {
      pstr->cur_state = prev_st;
      break;
    }
    wint_t value;
    if (string_not_one_char(mbclen, avail)) {
      unsigned char ch = raw[byte_idx];
      value = pstr->trans != nullptr ? (unsigned char)pstr->trans[ch] : ch;
      mbclen = 1;
      pstr->cur_state = prev_st;
    } else {
      value = (wint_t)wc;
    }
    pstr->wcs[byte_idx++] = value;
    for (size_t i = 1; i < mbclen; ++i) pstr->wcs[byte_idx++] = WEOF;
  }
  pstr->valid_len = pstr->valid_raw_len = byte_idx;
}

reg_errcode_t build_wcs_upper_buffer(re_string_t *pstr) noexcept {
  unsigned char scratch[STRING_SCRATCH_LEN];
  char encoded[STRING_SCRATCH_LEN];
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  int src_idx = pstr->valid_raw_len;
  int byte_idx = pstr->valid_len;
  int end_idx = string_min_len(pstr->bufs_len, pstr->len);
  reg_errcode_t result = REG_NOERROR;
  while (byte_idx < end_idx) {
    mbstate_t prev_st = pstr->cur_state;
    // len - byte_idx equals the raw bytes left, so remain_len never reads
    // past the text.
    int remain_len = end_idx - byte_idx;
    const unsigned char *p = raw + src_idx;
    size_t avail = (size_t)remain_len;
    if (pstr->trans != nullptr) {
      int n = string_min_len(string_min_len(pstr->mb_cur_max, remain_len), STRING_SCRATCH_LEN);
      for (int i = 0; i < n; ++i) scratch[i] = (unsigned char)pstr->trans[raw[src_idx + i]];
      p = scratch;
      avail = (size_t)n;
    }
    wchar_t wc;
    size_t mbclen = mbrtowc(&wc, reinterpret_cast<const char *>(p), avail, &pstr->cur_state);
    if (mbclen == (size_t)-2 && pstr->bufs_len < pstr->len) {
      // Cut off by the end of the buffer: decoded on a later build.
      pstr->cur_state = prev_st;
      break;
    }
    if (string_not_one_char(mbclen, avail)) {
      // Invalid, NUL, or cut off by the end of the text: one byte of its
      // own, not case-folded.
      unsigned char ch = p[0];
      pstr->mbs[byte_idx] = ch;
      pstr->wcs[byte_idx] = ch;
      if (pstr->offsets_needed) pstr->offsets[byte_idx] = src_idx;
      pstr->cur_state = prev_st;
      ++byte_idx;
      ++src_idx;
      continue;
    }
    wint_t value = (wint_t)wc;
    bool copied = false;
    if (iswlower((wint_t)wc)) {
      wint_t upper = towupper((wint_t)wc);
      mbstate_t enc_st = prev_st;
      size_t mbcdlen = wcrtomb(encoded, (wchar_t)upper, &enc_st);
      if (mbcdlen == mbclen) {
        memcpy(pstr->mbs + byte_idx, encoded, mbclen);
        value = upper;
        copied = true;
      } else if (mbcdlen != (size_t)-1 && mbcdlen <= (size_t)STRING_SCRATCH_LEN) {
        // The upper case has another length: converted and raw indices
        // drift apart, and offsets maps each converted byte back.
        int grow = (int)mbcdlen - (int)mbclen;
        if ((long long)byte_idx + (long long)mbcdlen > pstr->bufs_len) {
          pstr->cur_state = prev_st;
          break;
        }
        if (grow > 0 && pstr->len > INT_MAX - grow) {
          pstr->cur_state = prev_st;
          result = REG_ESPACE;
          break;
        }
        if (pstr->offsets == nullptr) {
          pstr->offsets = re_malloc<int>(pstr->bufs_len);
          if (pstr->offsets == nullptr) {
            pstr->cur_state = prev_st;
            result = REG_ESPACE;
            break;
          }
        }
        if (!pstr->offsets_needed) {
          for (int i = 0; i < byte_idx; ++i) pstr->offsets[i] = i;
          pstr->offsets_needed = 1;
        }
        memcpy(pstr->mbs + byte_idx, encoded, mbcdlen);
        pstr->wcs[byte_idx] = upper;
        pstr->offsets[byte_idx] = src_idx;
        for (int i = 1; i < (int)mbcdlen; ++i) {
          pstr->wcs[byte_idx + i] = WEOF;
          pstr->offsets[byte_idx + i] = i < (int)mbclen ? src_idx + i : src_idx + (int)mbclen - 1;
        }
        pstr->len += grow;
        if (pstr->raw_stop > pstr->raw_mbs_idx + src_idx) pstr->stop += grow;
        end_idx = string_min_len(pstr->bufs_len, pstr->len);
        src_idx += (int)mbclen;
        byte_idx += (int)mbcdlen;
        continue;
      }
      // An upper case the locale cannot encode: the character stays as
      // written, as if it were not lower case.
    }
    if (!copied) memcpy(pstr->mbs + byte_idx, p, mbclen);
    if (pstr->offsets_needed)
      for (int i = 0; i < (int)mbclen; ++i) pstr->offsets[byte_idx + i] = src_idx + i;
    pstr->wcs[byte_idx] = value;
    for (int i = 1; i < (int)mbclen; ++i) pstr->wcs[byte_idx + i] = WEOF;
    byte_idx += (int)mbclen;
    src_idx += (int)mbclen;
  }
  pstr->valid_len = byte_idx;
  pstr->valid_raw_len = src_idx;
  return result;
}

void build_upper_buffer(re_string_t *pstr) noexcept {
  const int end_idx = string_min_len(pstr->bufs_len, pstr->len);
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  for (int i = pstr->valid_len; i < end_idx; ++i) {
    int ch = raw[i];
    if (pstr->trans != nullptr) ch = (unsigned char)pstr->trans[ch];
    pstr->mbs[i] = (unsigned char)(islower(ch) ? toupper(ch) : ch);
  }
  pstr->valid_len = pstr->valid_raw_len = end_idx > pstr->valid_len ? end_idx : pstr->valid_len;
}

void re_string_translate_buffer(re_string_t *pstr) noexcept {
  const int end_idx = string_min_len(pstr->bufs_len, pstr->len);
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  for (int i = pstr->valid_len; i < end_idx; ++i)
    pstr->mbs[i] = (unsigned char)pstr->trans[raw[i]];
  pstr->valid_len = pstr->valid_raw_len = end_idx > pstr->valid_len ? end_idx : pstr->valid_len;
}

int re_string_skip_chars(re_string_t *pstr, int new_raw_idx, wint_t *last_wc) noexcept {
  unsigned char scratch[STRING_SCRATCH_LEN];
  wint_t last = 0;
  int rawbuf_idx = pstr->raw_mbs_idx + pstr->valid_raw_len;
  while (rawbuf_idx < new_raw_idx) {
    mbstate_t prev_st = pstr->cur_state;
    size_t remain_len = (size_t)(pstr->raw_len - rawbuf_idx);
    const unsigned char *p = pstr->raw_mbs + rawbuf_idx;
    if (pstr->trans != nullptr) {
      // Decoded through the translation table like the built buffer, so
      // that both find the same character boundaries and wide values.
      int n = string_min_len(string_min_len(pstr->mb_cur_max, (int)remain_len),
                             STRING_SCRATCH_LEN);
      for (int i = 0; i < n; ++i) scratch[i] = (unsigned char)pstr->trans[p[i]];
      p = scratch;
      remain_len = (size_t)n;
    }
    wchar_t wc;
    size_t mbclen =
        mbrtowc(&wc, reinterpret_cast<const char *>(p), remain_len, &pstr->cur_state);
    if (string_not_one_char(mbclen, remain_len)) {
      // A byte that is no character stands for itself, as in the built
      // buffer, so that the context before the window agrees with
      // re_string_context_at.
      last = p[0];
      mbclen = 1;
      pstr->cur_state = prev_st;
    } else {
      last = (wint_t)wc;
    }
    rawbuf_idx += (int)mbclen;
  }
  *last_wc = last;
  return rawbuf_idx;
}

reg_errcode_t re_string_reconstruct(re_string_t *pstr, int idx, int eflags,
                                    const regex_t *preg) noexcept {
  int offset = idx - pstr->raw_mbs_idx;
  if (offset < 0) {
    // Backwards: start again from the beginning of the text.
    if (pstr->mb_cur_max > 1) memset(&pstr->cur_state, 0, sizeof(pstr->cur_state));
    pstr->len = pstr->raw_len;
    pstr->stop = pstr->raw_stop;
    pstr->valid_len = 0;
    pstr->raw_mbs_idx = 0;
    pstr->valid_raw_len = 0;
    pstr->offsets_needed = 0;
    pstr->tip_context = (eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;
    if (!pstr->mbs_allocated) pstr->mbs = const_cast<unsigned char *>(pstr->raw_mbs);
    offset = idx;
  }

  if (offset != 0) {
    if (offset < pstr->valid_raw_len && !pstr->offsets_needed) {
      // The new start lies in the converted data: keep it.
      pstr->tip_context = re_string_context_at(pstr, offset - 1, eflags, preg);
      if (pstr->mb_cur_max > 1)
        memmove(pstr->wcs, pstr->wcs + offset, (pstr->valid_len - offset) * sizeof(wint_t));
      if (pstr->mbs_allocated)
        memmove(pstr->mbs, pstr->mbs + offset, pstr->valid_len - offset);
      pstr->valid_len -= offset;
      pstr->valid_raw_len -= offset;
      if (!pstr->mbs_allocated) pstr->mbs += offset;
    } else {
      // Nothing is reused.
      bool had_offsets = pstr->offsets_needed;
      if (pstr->offsets_needed) {
        pstr->len = pstr->raw_len - pstr->raw_mbs_idx;
        pstr->stop = pstr->raw_stop - pstr->raw_mbs_idx;
        pstr->offsets_needed = 0;
      }
      if (pstr->mb_cur_max > 1) {
        int valid_end = pstr->raw_mbs_idx + pstr->valid_raw_len;
        if (valid_end == idx && !had_offsets) {
          // The converted data ends exactly at idx: it knows the character
          // before, and cur_state belongs to idx.
          pstr->tip_context = re_string_context_at(pstr, offset - 1, eflags, preg);
          pstr->valid_len = pstr->valid_raw_len = 0;
        } else {
          // Rescan up to idx from a character boundary: the end of the
          // converted data, where cur_state belongs, when it lies before
          // idx; otherwise the first character start of the old window,
          // from the initial state.  The old window start itself is no
          // boundary when it fell inside a character: the bytes before
          // its first character start (WEOF, mapped one to one) continue
          // a character that began earlier.
          int scan_from = valid_end;
          if (valid_end >= idx) {
            int first = 0;
            while (first < pstr->valid_len && pstr->wcs[first] == WEOF) ++first;
            if (first > pstr->valid_raw_len) first = pstr->valid_raw_len;
            scan_from = pstr->raw_mbs_idx + first;
            pstr->valid_raw_len = first;
            memset(&pstr->cur_state, 0, sizeof(pstr->cur_state));
          }
          int end = scan_from;
          if (scan_from < idx) {
            wint_t wc = 0;
            end = re_string_skip_chars(pstr, idx, &wc);
            if (iswalnum(wc) || wc == L'_')
              pstr->tip_context = CTX_WORD;
            else if (wc == L'\n' && preg->newline_anchor)
              pstr->tip_context = CTX_NEWLINE;
            else
              pstr->tip_context = 0;
          }
          // Otherwise idx still lies in (or right after) the character
          // that the old window start interrupted, and the old
          // tip_context is that character's context.
          int pre = string_min_len(end - idx, pstr->bufs_len);
          pstr->valid_len = pstr->valid_raw_len = 0;
          if (pre > 0) {
            // The window starts inside a character that began earlier: its
            // remaining bytes continue that character.
            for (int i = 0; i < pre; ++i) pstr->wcs[i] = WEOF;
            if (pstr->mbs_allocated) memset(pstr->mbs, 0xff, pre);
            pstr->valid_len = pstr->valid_raw_len = pre;
          }
        }
      } else {
        pstr->valid_len = pstr->valid_raw_len = 0;
        int c = pstr->raw_mbs[pstr->raw_mbs_idx + offset - 1];
        if (pstr->trans != nullptr) c = (unsigned char)pstr->trans[c];
        if (isalnum(c) || c == '_')
          pstr->tip_context = CTX_WORD;
        else if (c == '\n' && preg->newline_anchor)
          pstr->tip_context = CTX_NEWLINE;
        else
          pstr->tip_context = 0;
      }
      if (!pstr->mbs_allocated) pstr->mbs += offset;
    }
    pstr->len -= offset;
    pstr->stop -= offset;
    pstr->raw_mbs_idx = idx;
  }

  reg_errcode_t err = string_build_window(pstr);
  if (err != REG_NOERROR) return err;
  pstr->cur_idx = 0;
  return REG_NOERROR;
}

unsigned int re_string_context_at(const re_string_t *input, int idx, int eflags,
                                  const regex_t *preg) noexcept {
  if (idx < 0) return input->tip_context;
  if (idx >= input->len) return (eflags & REG_NOTEOL) ? CTX_ENDBUF : CTX_NEWLINE | CTX_ENDBUF;
  if (input->mb_cur_max > 1) {
    int wc_idx = idx;
    while (input->wcs[wc_idx] == WEOF) {
      if (--wc_idx < 0) return input->tip_context;
    }
    wint_t wc = input->wcs[wc_idx];
    if (iswalnum(wc) || wc == L'_') return CTX_WORD;
    return (wc == L'\n' && preg->newline_anchor) ? CTX_NEWLINE : 0;
  }
  unsigned char c = input->mbs[idx];
  const re_dfa_t *dfa = reinterpret_cast<const re_dfa_t *>(preg->buffer);
  if (bitset_contain(dfa->word_char, c)) return CTX_WORD;
  return (c == '\n' && preg->newline_anchor) ? CTX_NEWLINE : 0;
}

unsigned char re_string_peek_byte_case(const re_string_t *pstr, int idx) noexcept {
  int off = pstr->cur_idx + idx;
  if (!pstr->icase) return pstr->mbs[off];
  if (pstr->mb_cur_max > 1 && off < pstr->valid_len &&
      (pstr->wcs[off] == WEOF || (off + 1 < pstr->valid_len && pstr->wcs[off + 1] == WEOF)))
    return pstr->mbs[off];
  int raw_off = pstr->offsets_needed ? pstr->offsets[off] : off;
  unsigned char ch = pstr->raw_mbs[pstr->raw_mbs_idx + raw_off];
  if (pstr->trans != nullptr) ch = (unsigned char)pstr->trans[ch];
  if (pstr->offsets_needed && ch >= 0x80) return pstr->mbs[off];
  return ch;
}

unsigned char re_string_fetch_byte_case(re_string_t *pstr) noexcept {
  if (!pstr->icase) return pstr->mbs[pstr->cur_idx++];
  if (pstr->offsets_needed) {
    if (pstr->cur_idx != pstr->valid_len && pstr->wcs[pstr->cur_idx] == WEOF)
      return pstr->mbs[pstr->cur_idx++];
    unsigned char ch = pstr->raw_mbs[pstr->raw_mbs_idx + pstr->offsets[pstr->cur_idx]];
    if (pstr->trans != nullptr) ch = (unsigned char)pstr->trans[ch];
    if (ch >= 0x80) return pstr->mbs[pstr->cur_idx++];
    pstr->cur_idx += re_string_char_size_at(pstr, pstr->cur_idx);
    return ch;
  }
  unsigned char ch = pstr->raw_mbs[pstr->raw_mbs_idx + pstr->cur_idx++];
  if (pstr->trans != nullptr) ch = (unsigned char)pstr->trans[ch];
  return ch;
}

int re_string_char_size_at(const re_string_t *pstr, int idx) noexcept {
  if (pstr->mb_cur_max == 1) return 1;
  int c = 1;
  while (idx + c < pstr->valid_len && pstr->wcs[idx + c] == WEOF) ++c;
  return c;
}

wint_t re_string_wchar_at(const re_string_t *pstr, int idx) noexcept {
  if (pstr->mb_cur_max == 1) return pstr->mbs[idx];
  return pstr->wcs[idx];
}

int re_string_elem_size_at(const re_string_t *pstr, int idx) noexcept {
  (void)pstr;
  (void)idx;
  return 1;
}

void re_string_destruct(re_string_t *pstr) noexcept {
  re_free(pstr->wcs);
  re_free(pstr->offsets);
  if (pstr->mbs_allocated) re_free(pstr->mbs);
  pstr->wcs = nullptr;
  pstr->offsets = nullptr;
  pstr->mbs = nullptr;
}

}  // namespace posre
