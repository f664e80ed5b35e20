// White-box tests of the NFA node array and the DFA state cache: node
// insertion and growth, the state hash (equal sets hash equally), lookups of
// context-independent and context-dependent states, the flags and node
// removal of new states, a table of many states, and allocation failures.
// The compiled-pattern record is started by the engine's init_dfa, given
// its nodes by the test and released by free_dfa_content, so no compiler is
// needed.  Nothing here depends on the hash formula or the number of
// buckets.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <vector>

#include "perstart/perstart.h"
#include "support/alloc_sweep.h"
#include "support/engine_fixtures.h"

namespace posre {
namespace {

using Elems = std::vector<int>;

re_token_t token(re_token_type_t type, unsigned constraint = 0) {
  re_token_t t;
  memset(&t, 0, sizeof(t));
  t.type = type;
  t.constraint = constraint;
  return t;
}

re_token_t anchor(re_context_type kind) {
  re_token_t t = token(ANCHOR);
  t.opr.ctx_type = kind;
  return t;
}

using posre_test::AllocSite;

class StateTest : public ::testing::Test {
 protected:
  // A record for a pattern of `pattern_length` bytes (by default one per
  // node) holding the given nodes with their constraints and flags;
  // mb_cur_max 0 keeps the locale's.
  void build(const std::vector<re_token_t> &nodes, int mb_cur_max = 0,
             size_t pattern_length = static_cast<size_t>(-1)) {
    reset();
    record_.emplace(pattern_length == static_cast<size_t>(-1) ? nodes.size() : pattern_length);
    ASSERT_EQ(record_->init_error(), REG_NOERROR);
    dfa_ = record_->get();
    for (size_t i = 0; i < nodes.size(); ++i) {
      ASSERT_EQ(re_dfa_add_node(dfa_, nodes[i], 0), static_cast<int>(i));
      dfa_->nodes[i] = nodes[i];  // with the constraint and flags add_node clears
    }
    if (mb_cur_max != 0) dfa_->mb_cur_max = mb_cur_max;
    cache_ = program_cache(dfa_);
  }

  // Releases the record and the fixture's node sets.
  void reset() {
    record_.reset();
    dfa_ = nullptr;
    for (re_node_set &s : sets_) re_node_set_free(&s);
    sets_.clear();
  }

  void TearDown() override { reset(); }

  // A node set owned by the fixture.
  const re_node_set *set(const Elems &elems) {
    re_node_set s;
    re_node_set_init_empty(&s);
    for (int e : elems) EXPECT_EQ(re_node_set_insert(&s, e), 1);
    sets_.push_back(s);
    return &sets_.back();
  }

  // States in the record's table, counted along its chains.
  int states_in_table() const {
    const re_state_table &t = dfa_->states;
    int n = 0;
    if (t.buckets != nullptr)
      for (unsigned b = 0; b <= t.mask; ++b)
        for (const dfa_state_link *l = t.buckets[b]; l != nullptr; l = l->chain) ++n;
    EXPECT_EQ(n, static_cast<int>(t.nstates));
    return n;
  }

  static Elems elems_of(const re_node_set &s) { return Elems(s.elems, s.elems + s.nelem); }

  std::optional<posre_test::DfaRecord> record_;
  re_dfa_t *dfa_ = nullptr;
  // The record's own state table seen as a cache without a budget.
  re_dfa_cache_t cache_;
  std::deque<re_node_set> sets_;  // stable addresses
};

// Equal sets hash equally, whatever their capacity and the order their
// members were added in; the hash of a state is that of the set and context
// it was requested with.
TEST_F(StateTest, EqualSetsHashEqually) {
  build({token(CHARACTER), token(CHARACTER), token(CHARACTER), token(END_OF_RE)});
  const Elems sets[] = {{}, {1}, {0, 2}, {0, 1, 2, 3}, {0x7ffffffe, 0x7fffffff}};
  const unsigned contexts[] = {0, CTX_WORD, CTX_NEWLINE | CTX_BEGBUF, CTX_ENDBUF};
  for (const Elems &elems : sets) {
    // The same members added backwards into a set with spare capacity.
    re_node_set backwards;
    ASSERT_EQ(re_node_set_alloc(&backwards, static_cast<int>(elems.size()) + 5), REG_NOERROR);
    for (auto it = elems.rbegin(); it != elems.rend(); ++it)
      ASSERT_EQ(re_node_set_insert(&backwards, *it), 1);
    sets_.push_back(backwards);
    for (unsigned context : contexts)
      EXPECT_EQ(calc_state_hash(set(elems), context), calc_state_hash(&sets_.back(), context))
          << elems.size() << " members, context " << context;
  }
  reg_errcode_t err = REG_NOERROR;
  for (const Elems &elems : {Elems{0, 2}, Elems{1, 3}}) {
    for (unsigned context : contexts) {
      const re_node_set *request = set(elems);
      re_dfastate_t *s = re_acquire_state_context(&err, &cache_, request, context);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->link.hash, calc_state_hash(request, context));
    }
  }
}

TEST_F(StateTest, EmptySetHasNoState) {
  build({token(CHARACTER)});
  reg_errcode_t err = REG_BADPAT;
  EXPECT_EQ(re_acquire_state(&err, &cache_, set({})), nullptr);
  EXPECT_EQ(err, REG_NOERROR);
  err = REG_BADPAT;
  EXPECT_EQ(re_acquire_state_context(&err, &cache_, set({}), CTX_WORD), nullptr);
  EXPECT_EQ(err, REG_NOERROR);
  EXPECT_EQ(states_in_table(), 0);
}

TEST_F(StateTest, LookupsReturnTheSameStateAndLeaveErrAlone) {
  build({token(CHARACTER), token(CHARACTER), token(END_OF_RE)});
  reg_errcode_t err = REG_BADPAT;
  re_dfastate_t *a = re_acquire_state(&err, &cache_, set({0, 2}));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(err, REG_BADPAT);  // untouched on success
  EXPECT_EQ(re_acquire_state(&err, &cache_, set({0, 2})), a);
  EXPECT_EQ(err, REG_BADPAT);
  EXPECT_EQ(a->link.hash, calc_state_hash(set({0, 2}), 0));
  EXPECT_EQ(a->entrance_nodes, &a->nodes);
  EXPECT_EQ(a->nodes.alloc, 2);  // exact size
  EXPECT_EQ(a->trtable, nullptr);
  EXPECT_TRUE(a->halt);

  re_dfastate_t *b = re_acquire_state(&err, &cache_, set({0, 1}));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);

  // Context-dependent: one state per context, context 0 included; a
  // lookup in a context never returns the context-free state of the same
  // set (it keeps nodes that context 0 drops).
  re_dfastate_t *w = re_acquire_state_context(&err, &cache_, set({0, 2}), CTX_WORD);
  re_dfastate_t *n = re_acquire_state_context(&err, &cache_, set({0, 2}), CTX_NEWLINE);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(w, n);
  EXPECT_NE(w, a);
  EXPECT_EQ(w->context, CTX_WORD);
  EXPECT_EQ(re_acquire_state_context(&err, &cache_, set({0, 2}), CTX_WORD), w);
  re_dfastate_t *z = re_acquire_state_context(&err, &cache_, set({0, 2}), 0);
  ASSERT_NE(z, nullptr);
  EXPECT_NE(z, a);
  EXPECT_EQ(re_acquire_state_context(&err, &cache_, set({0, 2}), 0), z);
  EXPECT_EQ(states_in_table(), 5);
  EXPECT_EQ(err, REG_BADPAT);
}

TEST_F(StateTest, ContextIndependentLookupFindsContextZeroState) {
  build({token(CHARACTER), token(CHARACTER)});
  reg_errcode_t err = REG_NOERROR;
  re_dfastate_t *cd = re_acquire_state_context(&err, &cache_, set({0, 1}), 0);
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(re_acquire_state(&err, &cache_, set({0, 1})), cd);
  EXPECT_EQ(states_in_table(), 1);
}

TEST_F(StateTest, ContextDependentStateDropsUnmetPreviousConstraints) {
  // 0: ^   1: a   2: a constrained to follow a word character
  build({anchor(LINE_FIRST), token(CHARACTER), token(CHARACTER, CONSTRAINT_PREV_WORD)});
  struct Case {
    Elems request;
    unsigned context;
    Elems nodes;
    bool separate_entrance;
  } cases[] = {
      {{0, 1}, 0, {1}, true},
      {{0, 1}, CTX_NEWLINE, {0, 1}, true},
      {{0, 1}, CTX_NEWLINE | CTX_BEGBUF, {0, 1}, true},
      {{0, 1, 2}, CTX_WORD, {1, 2}, true},
      {{0, 1, 2}, 0, {1}, true},
      {{1}, 0, {1}, false},  // nothing constrained: the set is shared
  };
  for (const Case &c : cases) {
    reg_errcode_t err = REG_NOERROR;
    const re_node_set *req = set(c.request);
    re_dfastate_t *s = re_acquire_state_context(&err, &cache_, req, c.context);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(elems_of(s->nodes), c.nodes) << "context " << c.context;
    EXPECT_EQ(elems_of(*s->entrance_nodes), c.request);
    EXPECT_EQ(s->entrance_nodes != &s->nodes, c.separate_entrance);
    EXPECT_EQ(s->has_constraint, c.separate_entrance);
    EXPECT_EQ(s->context, c.context);
    // Found again through the requested set, not the reduced one.
    EXPECT_EQ(re_acquire_state_context(&err, &cache_, req, c.context), s);
  }
}

TEST_F(StateTest, StateWithAllNodesRemovedStillExists) {
  build({anchor(LINE_FIRST), anchor(BUF_FIRST)});
  reg_errcode_t err = REG_NOERROR;
  re_dfastate_t *s = re_acquire_state_context(&err, &cache_, set({0, 1}), CTX_WORD);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->nodes.nelem, 0);
  EXPECT_EQ(s->entrance_nodes->nelem, 2);
  EXPECT_EQ(re_acquire_state_context(&err, &cache_, set({0, 1}), CTX_WORD), s);
  EXPECT_EQ(states_in_table(), 1);
}

TEST_F(StateTest, ContextIndependentFlags) {
  struct Case {
    re_token_t node;
    int mb_cur_max;
    bool halt, accept_mb, has_backref, has_constraint;
  } cases[] = {
      {token(CHARACTER), 1, false, false, false, false},
      {token(CHARACTER, CONSTRAINT_NEXT_WORD), 1, false, false, false, true},
      {token(END_OF_RE), 1, true, false, false, false},
      // A rule that matches first hides the constraint.
      {token(END_OF_RE, CONSTRAINT_NEXT_ENDBUF), 1, true, false, false, false},
      {token(COMPLEX_BRACKET), 1, false, true, false, false},
      {token(OP_PERIOD), 1, false, false, false, false},
      {token(OP_PERIOD, CONSTRAINT_PREV_NEWLINE), 1, false, false, false, true},
      {token(OP_PERIOD), 6, false, true, false, false},
      {token(OP_PERIOD, CONSTRAINT_PREV_NEWLINE), 6, false, true, false, false},
      {token(OP_BACK_REF, CONSTRAINT_PREV_WORD), 1, false, false, true, false},
      {anchor(WORD_FIRST), 1, false, false, false, true},
      {token(OP_OPEN_SUBEXP), 1, false, false, false, false},
      {token(SIMPLE_BRACKET, CONSTRAINT_NEXT_NEWLINE), 1, false, false, false, true},
  };
  for (const Case &c : cases) {
    build({c.node}, c.mb_cur_max);
    reg_errcode_t err = REG_NOERROR;
    re_dfastate_t *s = re_acquire_state(&err, &cache_, set({0}));
    ASSERT_NE(s, nullptr);
    SCOPED_TRACE(testing::Message() << "type " << c.node.type << " constraint "
                                    << c.node.constraint << " mb " << c.mb_cur_max);
    EXPECT_EQ(s->halt, c.halt);
    EXPECT_EQ(s->accept_mb, c.accept_mb);
    EXPECT_EQ(s->has_backref, c.has_backref);
    EXPECT_EQ(s->has_constraint, c.has_constraint);
    EXPECT_EQ(s->context, 0u);
  }
}

TEST_F(StateTest, ContextDependentFlagsDescribeRemovedNodesToo) {
  // 0: $-constrained end  1: backref after a word char  2: period  3: \<
  build({token(END_OF_RE, CONSTRAINT_PREV_WORD), token(OP_BACK_REF, CONSTRAINT_PREV_WORD),
         token(OP_PERIOD, CONSTRAINT_PREV_NOTWORD), anchor(WORD_FIRST)},
        6);
  reg_errcode_t err = REG_NOERROR;
  re_dfastate_t *s = re_acquire_state_context(&err, &cache_, set({0, 1, 2, 3}), CTX_NEWLINE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(elems_of(s->nodes), (Elems{2, 3}));
  EXPECT_TRUE(s->halt);
  EXPECT_TRUE(s->has_backref);
  EXPECT_TRUE(s->accept_mb);
  EXPECT_TRUE(s->has_constraint);
}

// A table holding many states, for an empty pattern and for one of the
// nodes' length (the table grows through several sizes): every state requested is found
// again (the same state, from an equal set), sits in the bucket its hash
// selects, and is counted once.
TEST_F(StateTest, EveryStateIsFoundAgainInItsBucket) {
  const std::vector<re_token_t> nodes(6, token(CHARACTER));
  for (size_t pattern_length : {size_t(0), nodes.size()}) {
    SCOPED_TRACE(testing::Message() << "pattern length " << pattern_length);
    build(nodes, 0, pattern_length);
    struct Request {
      Elems nodes;
      unsigned context;
      re_dfastate_t *state;
    };
    std::vector<Request> requests;
    reg_errcode_t err = REG_NOERROR;
    for (unsigned mask = 1; mask < 64; ++mask) {
      Elems elems;
      for (int n = 0; n < 6; ++n)
        if (mask & (1u << n)) elems.push_back(n);
      for (unsigned context : {0u, CTX_WORD}) {
        re_dfastate_t *s = re_acquire_state_context(&err, &cache_, set(elems), context);
        ASSERT_NE(s, nullptr);
        requests.push_back({elems, context, s});
      }
    }
    EXPECT_EQ(states_in_table(), static_cast<int>(requests.size()));
    for (const Request &r : requests) {
      EXPECT_EQ(re_acquire_state_context(&err, &cache_, set(r.nodes), r.context), r.state);
      int found = 0;
      for (const dfa_state_link *l = dfa_->states.buckets[r.state->link.hash & dfa_->states.mask];
           l != nullptr; l = l->chain)
        found += l == &r.state->link;
      EXPECT_EQ(found, 1);
    }
    EXPECT_EQ(err, REG_NOERROR);
    EXPECT_EQ(states_in_table(), static_cast<int>(requests.size()));
  }
}

// Each allocation of a state's creation failing in turn: no state, REG_ESPACE,
// and the table as it was.
TEST_F(StateTest, AllocationFailuresLeaveTheTableUnchanged) {
  build({anchor(LINE_FIRST), token(CHARACTER), token(END_OF_RE)});
  struct Case {
    bool context_dependent;
    Elems nodes;
  } cases[] = {{false, {0, 1, 2}}, {true, {0, 1, 2}}, {true, {1, 2}}};
  for (const Case &c : cases) {
    const long points = posre_test::SweepAllocations([&](AllocSite &site) {
      const int before = states_in_table();
      reg_errcode_t err = REG_NOERROR;
      const re_node_set *request = set(c.nodes);
      re_dfastate_t *s = site.Run([&] {
        return c.context_dependent ? re_acquire_state_context(&err, &cache_, request, CTX_WORD)
                                   : re_acquire_state(&err, &cache_, request);
      });
      if (!site.delivered()) {
        ASSERT_NE(s, nullptr);
        return;
      }
      EXPECT_EQ(s, nullptr) << "k " << site.k();
      EXPECT_EQ(err, REG_ESPACE) << "k " << site.k();
      EXPECT_EQ(states_in_table(), before) << "k " << site.k();
    });
    EXPECT_GT(points, 0);
  }
  EXPECT_EQ(states_in_table(), 3);
}

// Per-node arrays of the compile stage (as the analysis has them), sized
// for the record's node capacity.
void add_per_node_arrays(re_dfa_t *dfa) {
  const int n = dfa->nodes_alloc;
  dfa->nexts = re_malloc<int>(n);
  dfa->org_indices = re_malloc<int>(n);
  dfa->edests = re_calloc<re_node_set>(n);
  dfa->eclosures = re_calloc<re_node_set>(n);
  dfa->inveclosures = re_calloc<re_node_set>(n);
}

TEST_F(StateTest, AddNodeClearsFlagsAndGrows) {
  build({}, 0, 127);  // as for a pattern of 127 bytes
  const int capacity = dfa_->nodes_alloc;
  ASSERT_GT(capacity, 0);
  re_token_t t = token(CHARACTER, CONSTRAINT_NEXT_WORD);
  t.opr.c = 'x';
  t.duplicated = 1;
  t.opt_subexp = 1;
  t.mb_partial = 1;
  t.word_char = 1;
  for (int i = 0; i < capacity; ++i) ASSERT_EQ(re_dfa_add_node(dfa_, t, 0), i);
  EXPECT_EQ(dfa_->nodes_alloc, capacity);
  ASSERT_EQ(re_dfa_add_node(dfa_, t, 0), capacity);  // one more than there was room for
  EXPECT_GT(dfa_->nodes_alloc, capacity);
  EXPECT_EQ(dfa_->nodes_len, capacity + 1);
  const re_token_t &n = dfa_->nodes[capacity];
  EXPECT_EQ(n.type, CHARACTER);
  EXPECT_EQ(n.opr.c, 'x');
  EXPECT_EQ(n.constraint, 0u);
  EXPECT_EQ(n.duplicated, 0u);
  EXPECT_EQ(n.opt_subexp, 0u);
  EXPECT_EQ(n.mb_partial, 1u);
  EXPECT_EQ(n.word_char, 1u);
  EXPECT_EQ(dfa_->nodes[0].opr.c, 'x');  // the old nodes moved along
}

TEST_F(StateTest, AddNodeInCopyModeGrowsThePerNodeArrays) {
  build({token(CHARACTER), token(END_OF_RE)});
  add_per_node_arrays(dfa_);
  ASSERT_EQ(re_node_set_init_1(dfa_->eclosures + 1, 1), REG_NOERROR);
  const int added = dfa_->nodes_alloc + 3;  // past the capacity
  for (int i = 2; i < added; ++i) ASSERT_EQ(re_dfa_add_node(dfa_, token(CHARACTER), 1), i);
  EXPECT_GE(dfa_->nodes_alloc, added);
  EXPECT_EQ(dfa_->nodes_len, added);
  // Old entries survive; new ones are empty.
  EXPECT_EQ(elems_of(dfa_->eclosures[1]), (Elems{1}));
  for (int i = 2; i < added; ++i) {
    EXPECT_EQ(dfa_->nexts[i], -1);
    EXPECT_EQ(dfa_->edests[i].nelem, 0);
    EXPECT_EQ(dfa_->eclosures[i].nelem, 0);
    EXPECT_EQ(dfa_->inveclosures[i].nelem, 0);
  }
}

// Each allocation of a growth failing in turn: -1, nothing added, the
// capacity unchanged, and every array still valid (the fixture frees them).
TEST_F(StateTest, AddNodeFailureLeavesThePatternReleasable) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const long points = posre_test::SweepAllocations([&](AllocSite &site) {
      build({token(CHARACTER)});
      if (mode) add_per_node_arrays(dfa_);
      const int capacity = dfa_->nodes_alloc;
      for (int next = dfa_->nodes_len; next < capacity; ++next)
        ASSERT_EQ(re_dfa_add_node(dfa_, token(CHARACTER), mode), next);
      const int r = site.Run([&] { return re_dfa_add_node(dfa_, token(END_OF_RE), mode); });
      if (site.delivered()) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(dfa_->nodes_len, capacity);
        EXPECT_EQ(dfa_->nodes_alloc, capacity);
      } else {
        EXPECT_EQ(r, capacity);
        EXPECT_GT(dfa_->nodes_alloc, capacity);
      }
      reset();
    });
    EXPECT_GT(points, 0);
  }
}

}  // namespace
}  // namespace posre
