// Sub-match registers: read off the pruned state log by walking it
// forwards from the match start, following the first path the log admits;
// a fail stack makes a choice revisable when alternatives and
// back-references together need it, or when a first walk finds no way
// through.  A found match never loses its whole-match register to a failed
// walk.
//
// Cost: linear in the match for most patterns; the backtracking walk has a
// step budget of its own (a sixteenth of the pattern's work budget, plus
// an allowance linear in the match), and when it runs out the whole
// search is refused with REG_ESPACE: a match is never reported with groups
// left unset for want of steps.  What it cannot do: it decides groups by
// this engine's rule (the DFA picks the match end, the registers follow the
// first path the pruned log admits), which is not always the POSIX
// subexpression rule.
//
// Tested by tests/regs_test.cpp and tests/backref_test.cpp.

#include "perstart/bkref.h"

#include <limits.h>

#include <algorithm>

namespace posre {

// ---------------------------------------------------------------------------
// Registers.
//
// The walk keeps three arrays of nregs registers in one block: the
// registers it reports, prev_idx_match (the reported registers as they
// were when a group last closed after a non-empty match), and the actual
// registers (every group's last iteration as the walk passed it).  The
// reported registers follow the rule that an empty pass of an optional
// group gives back its last non-empty match (so that (a?)* reports the
// last "a"); a back-reference, though, repeats what its group really
// matched last, empty pass included, which is what the forward pass and
// the pruning assumed.  Checking back-references against the reported
// registers would reject the only paths of patterns such as \(b*\)*\1\1 on
// "bb", whose match needs the empty last pass.
// ---------------------------------------------------------------------------

namespace registers_detail {
namespace {

constexpr int BKREF_REG_ARRAYS = 3;

// Notes a pass through node since the last consumed byte.  With a
// pass_limit, eps_via_nodes holds a node once per pass (insertion keeps
// duplicates side by side) and the pass that would exceed the limit fails
// (0); this bounds the search of a walk with a fail stack, since a choice
// point restored from the stack carries the counts with it.  Without a
// limit (0) eps_via_nodes holds each node once, 0 means the node was passed
// before, and the walk goes on: nested repetitions of groups that may match
// nothing (((a*)*)* on "a") pass the same node once per enclosing group
// that takes an empty pass.  Circling is then stopped by the guard in
// set_regs_walk.  1 means the pass was noted, -1 that memory ran out.
int bkref_note_pass(re_node_set *eps_via_nodes, int node, int pass_limit) noexcept {
  int pos = re_node_set_contains(eps_via_nodes, node);
  if (pos > 0) {
    if (pass_limit == 0) return 0;
    int count = 0;
    for (int i = pos - 1; i < eps_via_nodes->nelem && eps_via_nodes->elems[i] == node; ++i) ++count;
    if (count >= pass_limit) return 0;
  }
  return re_node_set_insert(eps_via_nodes, node) < 0 ? -1 : 1;
}

inline regmatch_t *bkref_prev_regs(regmatch_t *block, int nregs) noexcept { return block + nregs; }
inline regmatch_t *bkref_actual_regs(regmatch_t *block, int nregs) noexcept {
  return block + 2 * nregs;
}

// Remembers a choice point: the position, the second destination, the
// walk's register block (all three arrays) and eps_via_nodes.
reg_errcode_t push_fail_stack(re_fail_stack_t *fs, int str_idx, const int dests[2], int nregs,
                              const regmatch_t *regs, const re_node_set *eps_via_nodes) noexcept {
  int num = fs->num;
  // One slot beyond the top stays free.
  if (!grow_to(fs->stack, fs->alloc, num + 2LL, 2)) return REG_ESPACE;
  re_fail_stack_ent_t *ent = &fs->stack[num];
  size_t count = static_cast<size_t>(BKREF_REG_ARRAYS) * nregs;
  ent->regs = re_malloc<regmatch_t>(count);
  if (ent->regs == nullptr) return REG_ESPACE;
  memcpy(ent->regs, regs, sizeof(regmatch_t) * count);
  if (re_node_set_init_copy(&ent->eps_via_nodes, eps_via_nodes) != REG_NOERROR) {
    re_free(ent->regs);
    return REG_ESPACE;
  }
  ent->idx = str_idx;
  ent->node = dests[1];
  fs->num = num + 1;
  return REG_NOERROR;
}

// Goes back to the last choice point (the stack is not empty): restores
// the position, the register block and eps_via_nodes; returns the node.
int pop_fail_stack(re_fail_stack_t *fs, int *pidx, int nregs, regmatch_t *regs,
                   re_node_set *eps_via_nodes) noexcept {
  int num = --fs->num;
  re_fail_stack_ent_t *ent = &fs->stack[num];
  *pidx = ent->idx;
  memcpy(regs, ent->regs, sizeof(regmatch_t) * BKREF_REG_ARRAYS * nregs);
  re_node_set_free(eps_via_nodes);
  re_free(ent->regs);
  *eps_via_nodes = ent->eps_via_nodes;
  return ent->node;
}

reg_errcode_t free_fail_stack_return(re_fail_stack_t *fs) noexcept {
  if (fs != nullptr) {
    for (int i = 0; i < fs->num; ++i) {
      re_node_set_free(&fs->stack[i].eps_via_nodes);
      re_free(fs->stack[i].regs);
    }
    re_free(fs->stack);
    fs->stack = nullptr;
    fs->num = fs->alloc = 0;
  }
  return REG_NOERROR;
}

// Records a group opening or closing at cur_idx in the reported registers
// (pmatch, with prev_idx_match) and in the actual ones (null to skip).
void update_regs(const re_dfa_t *dfa, regmatch_t *pmatch, regmatch_t *prev_idx_match,
                 regmatch_t *actual, int cur_node, int cur_idx, int nmatch) noexcept {
  const re_token_t *tok = &dfa->nodes[cur_node];
  if (tok->type == OP_OPEN_SUBEXP) {
    int reg_num = tok->opr.idx + 1;
    if (reg_num < nmatch) {
      pmatch[reg_num].rm_so = cur_idx;
      pmatch[reg_num].rm_eo = -1;
      if (actual != nullptr) {
        actual[reg_num].rm_so = cur_idx;
        actual[reg_num].rm_eo = -1;
      }
    }
  } else if (tok->type == OP_CLOSE_SUBEXP) {
    int reg_num = tok->opr.idx + 1;
    if (reg_num < nmatch) {
      if (actual != nullptr) actual[reg_num].rm_eo = cur_idx;
      if (pmatch[reg_num].rm_so < cur_idx) {
        pmatch[reg_num].rm_eo = cur_idx;
        memcpy(prev_idx_match, pmatch, sizeof(regmatch_t) * nmatch);
      } else if (tok->opt_subexp && prev_idx_match[reg_num].rm_so != -1) {
        // An empty pass of an optional group: keep its last non-empty match.
        memcpy(pmatch, prev_idx_match, sizeof(regmatch_t) * nmatch);
      } else {
        pmatch[reg_num].rm_eo = cur_idx;
      }
    }
  }
}

// The node that follows `node` on the walk, with *pidx advanced past what
// node consumed; -1 when node leads nowhere, -2 when memory ran out.  regs
// is the walk's register block of BKREF_REG_ARRAYS * nregs entries.
// pass_limit is that of bkref_note_pass.
int proceed_next_node(const regex_t *preg, int nregs, regmatch_t *regs,
                      const re_match_context_t *mctx, int *pidx, int node,
                      re_node_set *eps_via_nodes, re_fail_stack_t *fs, int pass_limit) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  const re_token_t *tok = &dfa->nodes[node];
  if (IS_EPSILON_NODE(tok->type)) {
    int noted = bkref_note_pass(eps_via_nodes, node, pass_limit);
    if (noted < 0) return -2;
    if (noted == 0 && pass_limit != 0) return -1;
    const re_dfastate_t *logged = mctx->state_log[*pidx];
    if (logged == nullptr) return -1;
    int dests[2] = {-1, -1};
    const re_node_set *edests = &dfa->edests[node];
    for (int i = 0; i < edests->nelem; ++i) {
      int candidate = edests->elems[i];
      if (!re_node_set_contains(&logged->nodes, candidate)) continue;
      if (dests[0] == -1) {
        dests[0] = candidate;
      } else {
        dests[1] = candidate;
        break;
      }
    }
    if (dests[0] == -1) return -1;
    if (dests[1] == -1) return dests[0];
    if (re_node_set_contains(eps_via_nodes, dests[0])) return dests[1];
    if (fs != nullptr && push_fail_stack(fs, *pidx, dests, nregs, regs, eps_via_nodes) != REG_NOERROR)
      return -2;
    return dests[0];
  }

  int naccepted = 0;
  if (bkref_is_mb_node_type(tok->type)) {
    naccepted = check_node_accept_bytes(preg, node, mctx->input, *pidx);
  } else if (tok->type == OP_BACK_REF) {
    int reg_num = tok->opr.idx;
    // The registers always cover every group here (set_regs sees to it);
    // a reference outside them could not be checked and leads nowhere.
    if (reg_num < 0 || reg_num >= nregs) return -1;
    const regmatch_t *actual = bkref_actual_regs(regs, nregs);
    regoff_t so = actual[reg_num].rm_so;
    regoff_t eo = actual[reg_num].rm_eo;
    if (so < 0 || eo < so) return -1;
    naccepted = eo - so;
    if (fs != nullptr && naccepted != 0) {
      if (*pidx + naccepted > mctx->match_last) return -1;
      const unsigned char *buf = re_string_get_buffer(mctx->input);
      if (memcmp(buf + so, buf + *pidx, naccepted) != 0) return -1;
    }
    if (naccepted == 0) {
      int noted = bkref_note_pass(eps_via_nodes, node, pass_limit);
      if (noted < 0) return -2;
      if (noted == 0 && pass_limit != 0) return -1;
      if (dfa->edests[node].nelem == 0) return -1;
      int dest_node = dfa->edests[node].elems[0];
      if (bkref_state_contains(mctx->state_log[*pidx], dest_node)) return dest_node;
      return -1;
    }
  }

  if (naccepted == 0) {
    // Nothing is consumed at or past the match end.
    if (*pidx >= mctx->match_last || !check_node_accept(preg, tok, mctx, *pidx)) return -1;
    naccepted = 1;
  }
  *pidx += naccepted;
  int next = dfa->nexts[node];
  if (fs != nullptr &&
      (*pidx > mctx->match_last || !bkref_state_contains(mctx->state_log[*pidx], next)))
    return -1;
  re_node_set_empty(eps_via_nodes);
  return next;
}

// Fills the group registers by walking the pruned log.  The walk keeps
// registers for every group of the pattern, whatever nmatch is, so that a
// back-reference can always be checked against its group and the groups
// the caller sees do not depend on how many it asked for; the first
// min(nmatch, re_nsub + 1) are copied back.  Epsilon moves without a
// consumed byte are bounded: the choice among epsilon destinations depends
// on the node, the set of nodes passed since the last consumed byte and the
// registers an empty pass rewrites to the same values, so more steps in a
// row (four per node) than that set stays unchanged can only be a cycle,
// which leads nowhere.  The set grows at most once per node (pass_limit
// times with a limit), so a run of epsilon moves is at most quadratic in
// the pattern size.  pmatch is written only when the walk succeeds.
// pass_limit is that of bkref_note_pass.  A walk with a fail stack that
// runs out of its step budget ends with REG_ESPACE.
static reg_errcode_t set_regs_walk(const regex_t *preg, const re_match_context_t *mctx,
                                   size_t nmatch, regmatch_t *pmatch, int fl_backtrack,
                                   int pass_limit) noexcept {
  const re_dfa_t *dfa = dfa_of(preg);
  if (preg->re_nsub >= static_cast<size_t>(INT32_MAX / 4)) return REG_ESPACE;
  int nregs = static_cast<int>(preg->re_nsub) + 1;
  int ncopy = nmatch < static_cast<size_t>(nregs) ? static_cast<int>(nmatch) : nregs;

  constexpr int INLINE_REGS = 16;
  regmatch_t inline_regs[BKREF_REG_ARRAYS * INLINE_REGS];
  re_array<regmatch_t> heap_regs;
  regmatch_t *regs = inline_regs;
  if (nregs > INLINE_REGS) {
    heap_regs.reset(re_malloc<regmatch_t>(static_cast<size_t>(BKREF_REG_ARRAYS) * nregs));
    if (!heap_regs) return REG_ESPACE;
    regs = heap_regs.get();
  }
  regmatch_t *prev_idx_match = bkref_prev_regs(regs, nregs);
  regmatch_t *actual = bkref_actual_regs(regs, nregs);
  for (int i = 0; i < nregs; ++i) {
    if (i < ncopy) {
      regs[i] = pmatch[i];
    } else {
      regs[i].rm_so = -1;
      regs[i].rm_eo = -1;
    }
  }
  memcpy(prev_idx_match, regs, sizeof(regmatch_t) * nregs);
  memcpy(actual, regs, sizeof(regmatch_t) * nregs);

  re_fail_stack_t fs_body;
  re_fail_stack_t *fs = nullptr;
  if (fl_backtrack) {
    fs_body.num = 0;
    fs_body.alloc = 2;
    fs_body.stack = re_malloc<re_fail_stack_ent_t>(2);
    if (fs_body.stack == nullptr) return REG_ESPACE;
    fs = &fs_body;
  }

  re_node_set eps_via_nodes;
  re_node_set_init_empty(&eps_via_nodes);
  long long eps_limit = 4LL * dfa->nodes_len + 4;
  long long eps_steps = 0;
  // With a fail stack the walk may retry many paths; like the rest of the
  // back-reference work it is bounded: a sixteenth of the work budget (a
  // step copies registers and sets, it costs far more than a unit of that
  // work; a walk that needs more is exploring exponentially many empty
  // paths), plus a linear allowance for long subjects.
  long long steps = 0;
  long long step_limit =
      work_budget_of(dfa) / 16 + 8LL * (mctx->match_last + 1LL) * (dfa->nodes_len + 1LL);
  int cur_node = dfa->init_node;
  int idx = regs[0].rm_so;
  reg_errcode_t result = REG_NOERROR;

  while (idx <= regs[0].rm_eo) {
    if (fs != nullptr && ++steps > step_limit) {
      result = REG_ESPACE;
      break;
    }
    update_regs(dfa, regs, prev_idx_match, actual, cur_node, idx, nregs);

    if (idx == regs[0].rm_eo && cur_node == mctx->last_node) {
      if (fs == nullptr) break;
      bool open_group = false;
      for (int i = 0; i < nregs && !open_group; ++i)
        open_group = actual[i].rm_so >= 0 && actual[i].rm_eo == -1;
      if (!open_group) break;
      if (fs->num == 0) {
        result = REG_NOMATCH;
        break;
      }
      // Take the next alternative; it is passed like any node reached.
      cur_node = pop_fail_stack(fs, &idx, nregs, regs, &eps_via_nodes);
      eps_steps = 0;
      continue;
    }

    int prev_idx = idx;
    int prev_passed = eps_via_nodes.nelem;
    cur_node =
        proceed_next_node(preg, nregs, regs, mctx, &idx, cur_node, &eps_via_nodes, fs, pass_limit);
    if (cur_node == -2) {
      result = REG_ESPACE;
      break;
    }
    if (cur_node >= 0) {
      // A consumed byte empties the set; a newly passed node grows it.
      bool progressed = idx != prev_idx || eps_via_nodes.nelem != prev_passed;
      eps_steps = progressed ? 0 : eps_steps + 1;
      if (eps_steps <= eps_limit) continue;
      cur_node = -1;  // circling without consuming anything
    }
    if (fs == nullptr || fs->num == 0) {
      result = REG_NOMATCH;
      break;
    }
    cur_node = pop_fail_stack(fs, &idx, nregs, regs, &eps_via_nodes);
    eps_steps = 0;
  }

  re_node_set_free(&eps_via_nodes);
  free_fail_stack_return(fs);
  if (result != REG_NOERROR) return result;
  for (int i = 1; i < ncopy; ++i) {
    // A group the walk opened but never closed took no part in the match.
    if (regs[i].rm_so < 0 || regs[i].rm_eo < 0) {
      pmatch[i].rm_so = -1;
      pmatch[i].rm_eo = -1;
    } else {
      pmatch[i] = regs[i];
    }
  }
  return REG_NOERROR;
}

}  // namespace
}  // namespace registers_detail

// The first walk bounds the passes through a node between two consumed
// bytes, which keeps a walk with a fail stack from exploring the same
// epsilon cycles over and over, and takes, without a fail stack, the first
// destination the pruned log admits at every choice.  Either can miss the
// path: nested repetitions of groups that may match nothing need more
// passes (((a*)*)* on "a"), and the log can admit a destination that leads
// nowhere, because pruning keeps an epsilon node when a node of its
// closure survives without judging the anchors on the way (((\>)?)+ on ""
// keeps the opening of the inner group although the word-end anchor after
// it fails).  The walk is then repeated with a fail stack and no bound on
// passes, which tries every path the log admits, within the step budget
// (not after a first walk that spent its budget: that refuses the search).
// A match the search has found is never lost here: if no walk gets
// through, the whole match is reported and the groups stay -1, -1.  A walk
// that runs out of steps refuses the search (REG_ESPACE) rather than
// report groups it could not decide.
reg_errcode_t set_regs(const regex_t *preg, const re_match_context_t *mctx, size_t nmatch,
                       regmatch_t *pmatch, int fl_backtrack) noexcept {
  reg_errcode_t err = registers_detail::set_regs_walk(preg, mctx, nmatch, pmatch, fl_backtrack, 2);
  if (err == REG_NOMATCH) err = registers_detail::set_regs_walk(preg, mctx, nmatch, pmatch, 1, 0);
  return err == REG_NOMATCH ? REG_NOERROR : err;
}

}  // namespace posre
