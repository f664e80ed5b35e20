// White-box tests of the NFA node array and the DFA state cache: node
// insertion and growth, the state hash, lookups of context-independent and
// context-dependent states, the flags and node removal of new states, bucket
// growth, and allocation failures.  The compiled-pattern record is built by
// hand here (nodes and an empty state table) and released by the fixture,
// so no compiler is needed.

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "regex_internal.h"
#include "regex_testing.h"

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

class StateTest : public ::testing::Test {
 protected:
  // A record with the given nodes (stored directly, constraints kept) and
  // 2^bits buckets.
  void build(const std::vector<re_token_t> &nodes, int bucket_bits = 3, int mb_cur_max = 1) {
    memset(&dfa_, 0, sizeof(dfa_));
    dfa_.nodes_alloc = static_cast<int>(nodes.size()) + 1;
    dfa_.nodes = re_malloc<re_token_t>(dfa_.nodes_alloc);
    ASSERT_NE(dfa_.nodes, nullptr);
    for (size_t i = 0; i < nodes.size(); ++i) dfa_.nodes[i] = nodes[i];
    dfa_.nodes_len = static_cast<int>(nodes.size());
    dfa_.state_hash_mask = (1u << bucket_bits) - 1;
    dfa_.state_table = re_calloc<re_state_table_entry>(dfa_.state_hash_mask + 1);
    ASSERT_NE(dfa_.state_table, nullptr);
    dfa_.mb_cur_max = mb_cur_max;
  }

  void TearDown() override {
    posre_testing_fail_alloc(-1);
    if (dfa_.state_table != nullptr) {
      for (unsigned b = 0; b <= dfa_.state_hash_mask; ++b) {
        re_state_table_entry &e = dfa_.state_table[b];
        for (int i = 0; i < e.num; ++i) free_state(e.array[i]);
        re_free(e.array);
      }
    }
    re_free(dfa_.state_table);
    if (dfa_.edests != nullptr)
      for (int i = 0; i < dfa_.nodes_len; ++i) {
        re_node_set_free(dfa_.edests + i);
        re_node_set_free(dfa_.eclosures + i);
        re_node_set_free(dfa_.inveclosures + i);
      }
    re_free(dfa_.nodes);
    re_free(dfa_.nexts);
    re_free(dfa_.org_indices);
    re_free(dfa_.edests);
    re_free(dfa_.eclosures);
    re_free(dfa_.inveclosures);
    for (re_node_set &s : sets_) re_node_set_free(&s);
  }

  // A node set owned by the fixture.
  const re_node_set *set(const Elems &elems) {
    re_node_set s;
    re_node_set_init_empty(&s);
    for (int e : elems) EXPECT_EQ(re_node_set_insert(&s, e), 1);
    sets_.push_back(s);
    return &sets_.back();
  }

  int states_in_table() const {
    int n = 0;
    for (unsigned b = 0; b <= dfa_.state_hash_mask; ++b) n += dfa_.state_table[b].num;
    return n;
  }

  static Elems elems_of(const re_node_set &s) { return Elems(s.elems, s.elems + s.nelem); }

  re_dfa_t dfa_ = {};
  std::deque<re_node_set> sets_;  // stable addresses
};

TEST_F(StateTest, HashIsCountPlusSumPlusContext) {
  build({});
  struct Case {
    Elems nodes;
    unsigned context;
    unsigned expected;
  } cases[] = {
      {{}, 0, 0},
      {{1, 2, 3}, 4, 13},
      {{7}, 0, 8},
      {{0x7fffffff, 0x7ffffffe}, 5, 2u + 0x7fffffffu + 0x7ffffffeu + 5u},  // wraps
  };
  for (const Case &c : cases) EXPECT_EQ(calc_state_hash(set(c.nodes), c.context), c.expected);
}

TEST_F(StateTest, EmptySetHasNoState) {
  build({token(CHARACTER)});
  reg_errcode_t err = REG_BADPAT;
  EXPECT_EQ(re_acquire_state(&err, &dfa_, set({})), nullptr);
  EXPECT_EQ(err, REG_NOERROR);
  err = REG_BADPAT;
  EXPECT_EQ(re_acquire_state_context(&err, &dfa_, set({}), CTX_WORD), nullptr);
  EXPECT_EQ(err, REG_NOERROR);
  EXPECT_EQ(states_in_table(), 0);
}

TEST_F(StateTest, LookupsReturnTheSameStateAndLeaveErrAlone) {
  build({token(CHARACTER), token(CHARACTER), token(END_OF_RE)});
  reg_errcode_t err = REG_BADPAT;
  re_dfastate_t *a = re_acquire_state(&err, &dfa_, set({0, 2}));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(err, REG_BADPAT);  // untouched on success
  EXPECT_EQ(re_acquire_state(&err, &dfa_, set({0, 2})), a);
  EXPECT_EQ(err, REG_BADPAT);
  EXPECT_EQ(a->hash, calc_state_hash(set({0, 2}), 0));
  EXPECT_EQ(a->entrance_nodes, &a->nodes);
  EXPECT_EQ(a->nodes.alloc, 2);  // exact size
  EXPECT_EQ(a->trtable, nullptr);
  EXPECT_TRUE(a->halt);

  re_dfastate_t *b = re_acquire_state(&err, &dfa_, set({0, 1}));
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);

  // Context-dependent: one state per context; context 0 finds the
  // context-independent state of the same set.
  re_dfastate_t *w = re_acquire_state_context(&err, &dfa_, set({0, 2}), CTX_WORD);
  re_dfastate_t *n = re_acquire_state_context(&err, &dfa_, set({0, 2}), CTX_NEWLINE);
  ASSERT_NE(w, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_NE(w, n);
  EXPECT_NE(w, a);
  EXPECT_EQ(w->context, CTX_WORD);
  EXPECT_EQ(re_acquire_state_context(&err, &dfa_, set({0, 2}), CTX_WORD), w);
  EXPECT_EQ(re_acquire_state_context(&err, &dfa_, set({0, 2}), 0), a);
  EXPECT_EQ(states_in_table(), 4);
  EXPECT_EQ(err, REG_BADPAT);
}

TEST_F(StateTest, ContextIndependentLookupFindsContextZeroState) {
  build({token(CHARACTER), token(CHARACTER)});
  reg_errcode_t err = REG_NOERROR;
  re_dfastate_t *cd = re_acquire_state_context(&err, &dfa_, set({0, 1}), 0);
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(re_acquire_state(&err, &dfa_, set({0, 1})), cd);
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
    re_dfastate_t *s = re_acquire_state_context(&err, &dfa_, req, c.context);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(elems_of(s->nodes), c.nodes) << "context " << c.context;
    EXPECT_EQ(elems_of(*s->entrance_nodes), c.request);
    EXPECT_EQ(s->entrance_nodes != &s->nodes, c.separate_entrance);
    EXPECT_EQ(s->has_constraint, c.separate_entrance);
    EXPECT_EQ(s->context, c.context);
    // Found again through the requested set, not the reduced one.
    EXPECT_EQ(re_acquire_state_context(&err, &dfa_, req, c.context), s);
  }
}

TEST_F(StateTest, StateWithAllNodesRemovedStillExists) {
  build({anchor(LINE_FIRST), anchor(BUF_FIRST)});
  reg_errcode_t err = REG_NOERROR;
  re_dfastate_t *s = re_acquire_state_context(&err, &dfa_, set({0, 1}), CTX_WORD);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->nodes.nelem, 0);
  EXPECT_EQ(s->entrance_nodes->nelem, 2);
  EXPECT_EQ(re_acquire_state_context(&err, &dfa_, set({0, 1}), CTX_WORD), s);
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
      {token(OP_UTF8_PERIOD), 1, false, true, false, false},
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
    build({c.node}, 0, c.mb_cur_max);
    reg_errcode_t err = REG_NOERROR;
    re_dfastate_t *s = re_acquire_state(&err, &dfa_, set({0}));
    ASSERT_NE(s, nullptr);
    SCOPED_TRACE(testing::Message() << "type " << c.node.type << " constraint "
                                    << c.node.constraint << " mb " << c.mb_cur_max);
    EXPECT_EQ(s->halt, c.halt);
    EXPECT_EQ(s->accept_mb, c.accept_mb);
    EXPECT_EQ(s->has_backref, c.has_backref);
    EXPECT_EQ(s->has_constraint, c.has_constraint);
    EXPECT_EQ(s->context, 0u);
    TearDown();
    memset(&dfa_, 0, sizeof(dfa_));
    sets_.clear();
  }
}

TEST_F(StateTest, ContextDependentFlagsDescribeRemovedNodesToo) {
  // 0: $-constrained end  1: backref after a word char  2: period  3: \<
  build({token(END_OF_RE, CONSTRAINT_PREV_WORD), token(OP_BACK_REF, CONSTRAINT_PREV_WORD),
         token(OP_PERIOD, CONSTRAINT_PREV_NOTWORD), anchor(WORD_FIRST)},
        3, 6);
  reg_errcode_t err = REG_NOERROR;
  re_dfastate_t *s = re_acquire_state_context(&err, &dfa_, set({0, 1, 2, 3}), CTX_NEWLINE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(elems_of(s->nodes), (Elems{2, 3}));
  EXPECT_TRUE(s->halt);
  EXPECT_TRUE(s->has_backref);
  EXPECT_TRUE(s->accept_mb);
  EXPECT_TRUE(s->has_constraint);
}

TEST_F(StateTest, StatesGoToTheirBucketsAndBucketsGrow) {
  build({token(CHARACTER), token(CHARACTER), token(CHARACTER), token(CHARACTER),
         token(CHARACTER)},
        0);  // a single bucket
  const int expected_alloc[] = {2, 2, 6, 6, 6, 6, 14};
  const Elems requests[] = {{0}, {1}, {2}, {3}, {4}, {0, 1}, {0, 2}};
  reg_errcode_t err = REG_NOERROR;
  for (int i = 0; i < 7; ++i) {
    ASSERT_NE(re_acquire_state(&err, &dfa_, set(requests[i])), nullptr);
    EXPECT_EQ(dfa_.state_table[0].num, i + 1);
    EXPECT_EQ(dfa_.state_table[0].alloc, expected_alloc[i]);
  }
  // Registration order is kept.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(elems_of(dfa_.state_table[0].array[i]->nodes), requests[i]);
}

TEST_F(StateTest, BucketIsHashAndMask) {
  build({token(CHARACTER), token(CHARACTER), token(CHARACTER)}, 3);
  reg_errcode_t err = REG_NOERROR;
  struct Case {
    Elems nodes;
    unsigned context;
  } cases[] = {{{0}, 0}, {{2}, 0}, {{0, 1, 2}, 0}, {{1}, CTX_WORD}, {{1, 2}, CTX_ENDBUF}};
  for (const Case &c : cases) {
    re_dfastate_t *s = c.context ? re_acquire_state_context(&err, &dfa_, set(c.nodes), c.context)
                                 : re_acquire_state(&err, &dfa_, set(c.nodes));
    ASSERT_NE(s, nullptr);
    unsigned bucket = calc_state_hash(set(c.nodes), c.context) & dfa_.state_hash_mask;
    const re_state_table_entry &e = dfa_.state_table[bucket];
    ASSERT_GT(e.num, 0);
    EXPECT_EQ(e.array[e.num - 1], s);
  }
}

TEST_F(StateTest, AllocationFailuresLeaveTheTableUnchanged) {
  build({anchor(LINE_FIRST), token(CHARACTER), token(END_OF_RE)}, 0);
  struct Case {
    bool context_dependent;
    Elems nodes;
  } cases[] = {{false, {0, 1, 2}}, {true, {0, 1, 2}}, {true, {1, 2}}};
  for (const Case &c : cases) {
    int failures = 0;
    for (long k = 0;; ++k) {
      int before = dfa_.state_table[0].num;
      reg_errcode_t err = REG_NOERROR;
      const re_node_set *request = set(c.nodes);
      posre_testing_fail_alloc(k);
      re_dfastate_t *s = c.context_dependent
                             ? re_acquire_state_context(&err, &dfa_, request, CTX_WORD)
                             : re_acquire_state(&err, &dfa_, request);
      bool failed = posre_testing_alloc_failed();
      posre_testing_fail_alloc(-1);
      if (!failed) {
        ASSERT_NE(s, nullptr);
        break;
      }
      ++failures;
      EXPECT_EQ(s, nullptr) << "k " << k;
      EXPECT_EQ(err, REG_ESPACE) << "k " << k;
      EXPECT_EQ(dfa_.state_table[0].num, before) << "k " << k;
    }
    EXPECT_GE(failures, 2);
  }
  EXPECT_EQ(states_in_table(), 3);
}

TEST_F(StateTest, AddNodeClearsFlagsAndGrowsByDoubling) {
  build({});
  re_free(dfa_.nodes);
  dfa_.nodes_alloc = 128;  // as for a pattern of 127 bytes
  dfa_.nodes = re_malloc<re_token_t>(128);
  re_token_t t = token(CHARACTER, CONSTRAINT_NEXT_WORD);
  t.opr.c = 'x';
  t.duplicated = 1;
  t.opt_subexp = 1;
  t.mb_partial = 1;
  t.word_char = 1;
  for (int i = 0; i < 128; ++i) ASSERT_EQ(re_dfa_add_node(&dfa_, t, 0), i);
  EXPECT_EQ(dfa_.nodes_alloc, 128);
  ASSERT_EQ(re_dfa_add_node(&dfa_, t, 0), 128);  // the 129th node
  EXPECT_EQ(dfa_.nodes_alloc, 256);
  const re_token_t &n = dfa_.nodes[128];
  EXPECT_EQ(n.type, CHARACTER);
  EXPECT_EQ(n.opr.c, 'x');
  EXPECT_EQ(n.constraint, 0u);
  EXPECT_EQ(n.duplicated, 0u);
  EXPECT_EQ(n.opt_subexp, 0u);
  EXPECT_EQ(n.mb_partial, 1u);
  EXPECT_EQ(n.word_char, 1u);
}

TEST_F(StateTest, AddNodeInCopyModeGrowsThePerNodeArrays) {
  build({token(CHARACTER), token(END_OF_RE)});
  ASSERT_EQ(dfa_.nodes_alloc, 3);
  dfa_.nexts = re_malloc<int>(3);
  dfa_.org_indices = re_malloc<int>(3);
  dfa_.edests = re_calloc<re_node_set>(3);
  dfa_.eclosures = re_calloc<re_node_set>(3);
  dfa_.inveclosures = re_calloc<re_node_set>(3);
  ASSERT_EQ(re_node_set_init_1(dfa_.eclosures + 1, 1), REG_NOERROR);
  for (int i = 2; i < 7; ++i) ASSERT_EQ(re_dfa_add_node(&dfa_, token(CHARACTER), 1), i);
  EXPECT_EQ(dfa_.nodes_alloc, 12);
  EXPECT_EQ(dfa_.nodes_len, 7);
  // Old entries survive; new ones are empty.
  EXPECT_EQ(elems_of(dfa_.eclosures[1]), (Elems{1}));
  for (int i = 2; i < 7; ++i) {
    EXPECT_EQ(dfa_.nexts[i], -1);
    EXPECT_EQ(dfa_.edests[i].nelem, 0);
    EXPECT_EQ(dfa_.eclosures[i].nelem, 0);
    EXPECT_EQ(dfa_.inveclosures[i].nelem, 0);
  }
}

// Each allocation of a growth failing in turn: -1, nothing added, the
// capacity unchanged, and every array still valid (the fixture frees them).
TEST_F(StateTest, AddNodeFailureLeavesThePatternReleasable) {
  for (int mode = 0; mode < 2; ++mode) {
    for (long k = 0;; ++k) {
      build({token(CHARACTER)});
      ASSERT_EQ(dfa_.nodes_alloc, 2);
      if (mode) {
        dfa_.nexts = re_malloc<int>(2);
        dfa_.org_indices = re_malloc<int>(2);
        dfa_.edests = re_calloc<re_node_set>(2);
        dfa_.eclosures = re_calloc<re_node_set>(2);
        dfa_.inveclosures = re_calloc<re_node_set>(2);
      }
      ASSERT_EQ(re_dfa_add_node(&dfa_, token(CHARACTER), mode), 1);
      posre_testing_fail_alloc(k);
      int r = re_dfa_add_node(&dfa_, token(END_OF_RE), mode);
      bool failed = posre_testing_alloc_failed();
      posre_testing_fail_alloc(-1);
      if (failed) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(dfa_.nodes_len, 2);
        EXPECT_EQ(dfa_.nodes_alloc, 2);
      } else {
        EXPECT_EQ(r, 2);
        EXPECT_EQ(dfa_.nodes_alloc, 4);
        EXPECT_EQ(k, mode ? 6 : 1);
      }
      TearDown();
      memset(&dfa_, 0, sizeof(dfa_));
      if (!failed) break;
    }
  }
}

}  // namespace
}  // namespace posre
