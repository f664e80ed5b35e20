// The per-start engine: from each candidate start it steps the lazy DFA a
// byte at a time (perstart/step.cpp, perstart/match.cpp), resolves
// back-references (perstart/backref.cpp, perstart/arrival.cpp), prunes the
// state log (perstart/prune.cpp) and reads the registers off it
// (perstart/registers.cpp).  Here: the match context and the other matcher
// records, and the functions the search driver and these files share.  It
// depends on core, nfa, input, dfa and prefilter, never on the scan engine.
//
// Tested by tests/search_test.cpp, tests/backref_test.cpp,
// tests/regs_test.cpp and the allocation sweeps.

#ifndef POSRE_PERSTART_PERSTART_H
#define POSRE_PERSTART_PERSTART_H 1

#include "core/node_set.h"
#include "dfa/dfa.h"
#include "input/input.h"
#include "nfa/nfa.h"
#include "regex.h"

namespace posre {

// ---------------------------------------------------------------------------
// Matcher records.
// ---------------------------------------------------------------------------

// One cached back-reference match.
struct re_backref_cache_entry {
  int node;         // the OP_BACK_REF node
  int str_idx;      // where the back-reference's text begins
  int subexp_from;  // start of the subexpression match it repeats
  int subexp_to;    // end (exclusive) of that match
  int flag;         // sift marker: 0 enabled, 1 disabled
};

// States of one arrival walk by position.
struct state_array_t {
  int next_idx;  // where the next walk resumes; 0 for a path never walked
  int alloc;
  re_dfastate_t **array;  // slot i holds position base + i; unwritten slots are null
  // Positions in a row, up to next_idx, where the last walk found no
  // state; once more than any step can bridge, no later walk over this
  // path reaches beyond next_idx.
  int null_run;
  // Position of array[0]: the walk's start, so that a path costs memory
  // for the positions it covers only.
  int base;
};

// A candidate end of a subexpression.
struct re_sub_match_last_t {
  int node;  // the OP_CLOSE_SUBEXP node reached
  int str_idx;
  state_array_t path;  // walk towards back-reference nodes
};

// A candidate start of a subexpression that back-references refer to.
struct re_sub_match_top_t {
  int str_idx;
  int node;  // the OP_OPEN_SUBEXP node
  state_array_t *path;   // null until needed
  int alasts;
  int nlasts;
  re_sub_match_last_t **lasts;  // strictly increasing str_idx
  // 1 once no later back-reference position can use this start (its walk
  // and the walks of all its ends have stalled); it is then skipped.
  int retired;
};

// The state of one search.  Owns state_log, bkref_ents, sub_tops and all
// reachable from sub_tops; does not own input.
struct re_match_context_t {
  // The search's DFA cache, taken from the pattern's pool for the length of
  // the search (not owned by the context; re_search_internal returns it).
  re_dfa_cache_t *cache;
  int eflags;
  int match_last;  // one past the match end (window index), or -1
  int last_node;   // the END_OF_RE node that accepts at match_last
  re_string_t *input;
  re_dfastate_t **state_log;  // bufs_len + 1 entries, or null
  int state_log_top;
  int nbkref_ents;
  int abkref_ents;
  re_backref_cache_entry *bkref_ents;
  int max_mb_elem_len;
  int nsub_tops;
  int asub_tops;
  re_sub_match_top_t **sub_tops;
  // Work spent on back-references in this search (walk steps, cache
  // entries, sift steps); bounded, see perstart/backref.cpp.  Zeroed with the
  // context.
  long long bkref_work;
  // sub_tops[0, sub_tops_first) are retired starts moved out of the way;
  // sub_tops_pending more are retired but not moved yet.
  int sub_tops_first;
  int sub_tops_pending;
};

// Context of one pruning sift.
struct re_sift_context_t {
  re_dfastate_t **sifted_states;
  re_dfastate_t **limited_states;
  re_node_set limits;  // indices into bkref_ents; owned
  // Working copy for add_epsilon_src_nodes, kept so that a sift does not
  // allocate once per position; owned, freed with limits.
  re_node_set scratch;
  int last_node;
  int last_str_idx;
};

// One choice point of the register walk.
struct re_fail_stack_ent_t {
  int idx;
  int node;
  regmatch_t *regs;  // owned copy of nmatch registers
  re_node_set eps_via_nodes;
};

struct re_fail_stack_t {
  int num;
  int alloc;
  re_fail_stack_ent_t *stack;
};

// How far ahead of its position a step of a walk may log a state: a cache
// entry's text or a multi-byte character.
inline int bkref_walk_reach(const re_dfa_t *dfa, const re_match_context_t *mctx) noexcept {
  return mctx->max_mb_elem_len > dfa->mb_cur_max ? mctx->max_mb_elem_len : dfa->mb_cur_max;
}

// A walk that met more positions without a state in a row than any step
// can bridge has ended for good: nothing lies beyond next_idx.
inline bool bkref_path_stalled(const re_dfa_t *dfa, const re_match_context_t *mctx,
                               const state_array_t *path) noexcept {
  return path->next_idx != 0 && path->null_run > bkref_walk_reach(dfa, mctx);
}

// The state a path holds for position idx (null where never written).
inline re_dfastate_t *bkref_path_get(const state_array_t *path, int idx) noexcept {
  int i = idx - path->base;
  return i >= 0 && i < path->alloc ? path->array[i] : nullptr;
}

// The empty node set, for log slots without a state.  Constant: nothing
// writes it.
inline constexpr re_node_set empty_set = {0, 0, nullptr};

// --- perstart/step.cpp: halt and acceptance tests, transition tables and
// the step function.
int check_halt_state_context(const regex_t *preg, const re_dfastate_t *state,
                             const re_match_context_t *mctx, int idx) noexcept;
int check_node_accept(const regex_t *preg, const re_token_t *node,
                      const re_match_context_t *mctx, int idx) noexcept;
int check_node_accept_bytes(const regex_t *preg, int node_idx, const re_string_t *input,
                            int str_idx) noexcept;
int group_nodes_into_DFAstates(const regex_t *preg, const re_dfastate_t *state,
                               re_node_set *dests_node, bitset *dests_ch) noexcept;
re_dfastate_t **build_trtable(const regex_t *preg, re_dfa_cache_t *cache,
                              re_dfastate_t *state) noexcept;
reg_errcode_t transit_state_mb(const regex_t *preg, const re_dfastate_t *pstate,
                               re_match_context_t *mctx) noexcept;
re_dfastate_t *transit_state(reg_errcode_t *err, const regex_t *preg,
                             re_match_context_t *mctx, re_dfastate_t *state) noexcept;

// --- perstart/match.cpp: the match context and the forward pass from one
// start.
reg_errcode_t match_ctx_init(re_match_context_t *mctx, int eflags, re_string_t *input,
                             int n) noexcept;
void match_ctx_clean(re_match_context_t *mctx) noexcept;
void match_ctx_free(re_match_context_t *mctx) noexcept;
reg_errcode_t extend_buffers(re_match_context_t *mctx) noexcept;
int check_matching(const regex_t *preg, re_match_context_t *mctx, int fl_longest_match) noexcept;

// --- perstart/backref.cpp: the back-reference cache, its candidate records and the
// resolution in the forward pass.
reg_errcode_t match_ctx_add_entry(re_match_context_t *mctx, int node, int str_idx, int from,
                                  int to) noexcept;
reg_errcode_t match_ctx_add_subtop(re_match_context_t *mctx, int node, int str_idx) noexcept;
re_sub_match_last_t *match_ctx_add_sublast(re_sub_match_top_t *subtop, int node,
                                           int str_idx) noexcept;
void match_ctx_clear_flag(re_match_context_t *mctx) noexcept;
void match_ctx_free_subtops(re_match_context_t *mctx) noexcept;
int search_cur_bkref_entry(const re_match_context_t *mctx, int str_idx) noexcept;
int find_subexp_node(const re_dfa_t *dfa, const re_node_set *nodes, int subexp_idx,
                     int type) noexcept;
reg_errcode_t check_subexp_matching_top(const re_dfa_t *dfa, re_match_context_t *mctx,
                                        const re_node_set *cur_nodes, int str_idx) noexcept;
reg_errcode_t transit_state_bkref(const regex_t *preg, const re_node_set *nodes,
                                  re_match_context_t *mctx) noexcept;
reg_errcode_t clean_state_log_if_need(re_match_context_t *mctx, int next_state_log_idx) noexcept;

// --- perstart/arrival.cpp: a walk from the path's last position towards last_node
// at last_str.
reg_errcode_t check_arrival(const regex_t *preg, re_match_context_t *mctx, state_array_t *path,
                            int top_node, int top_str, int last_node, int last_str,
                            int type) noexcept;

// --- perstart/prune.cpp: backward sifts of the state log.
reg_errcode_t prune_impossible_nodes(const regex_t *preg, re_match_context_t *mctx) noexcept;
int check_dst_limits_calc_pos(const re_dfa_t *dfa, const re_match_context_t *mctx, int limit,
                              const re_node_set *eclosures, int subexp_idx, int from_node,
                              int str_idx) noexcept;

// --- perstart/registers.cpp: group positions read off the pruned log.
reg_errcode_t set_regs(const regex_t *preg, const re_match_context_t *mctx, size_t nmatch,
                       regmatch_t *pmatch, int fl_backtrack) noexcept;

}  // namespace posre

#endif  // POSRE_PERSTART_PERSTART_H
