// White-box tests of the node-set operations: results, capacities after
// growth, the exact-size rules of sets that end up in DFA states, and what
// survives an allocation failure (through the fail-the-k-th hook).  A
// randomised comparison with std::set checks union, merge and intersection
// on many inputs.  Needs only the core structures.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/node_set.h"
#include "support/alloc_sweep.h"

namespace posre {
namespace {

using Elems = std::vector<int>;

// Builds a set holding elems (ascending) with the given capacity; a
// capacity of 0 gives a set without storage.
re_node_set make_set(const Elems &elems, int alloc) {
  // The set starts without storage, so a capacity of 0 skips the block below and the elements with
  // it: make_set({1}, 0) returns an empty set. For other capacities elems.size() must not exceed
  // alloc, because std::copy writes into the new storage without a bounds check.
  re_node_set set;
  re_node_set_init_empty(&set);
  if (alloc > 0) {
    EXPECT_EQ(re_node_set_alloc(&set, alloc), REG_NOERROR);
    std::copy(elems.begin(), elems.end(), set.elems);
    set.nelem = static_cast<int>(elems.size());
  }
  return set;
}

// Reads nelem entries and not alloc, so spare capacity stays out of comparisons. A set without
// storage has a null pointer and nelem 0, which forms an empty range and gives an empty vector.
Elems elems_of(const re_node_set &set) { return Elems(set.elems, set.elems + set.nelem); }

using posre_test::ArmedFailure;
using posre_test::CountAllocations;

// The fixture holds no sets. Each test frees what it builds, since re_node_set is a plain record
// whose storage goes away through re_node_set_free.
class NodeSetTest : public ::testing::Test {};

// The result is the index plus one, which leaves 0 free to mean absent: 9 in {2, 5, 9} gives 3.
// The rows cover both ends, the gaps between elements, values below and above the whole set, and a
// negative element.
TEST_F(NodeSetTest, ContainsReturnsOneBasedPosition) {
  struct Case {
    Elems set;
    int elem;
    int expected;
  } cases[] = {
      {{}, 3, 0},          {{4}, 4, 1},          {{4}, 5, 0},         {{4}, 3, 0},
      {{2, 5, 9}, 9, 3},   {{2, 5, 9}, 6, 0},    {{2, 5, 9}, 2, 1},   {{2, 5, 9}, 5, 2},
      {{2, 5, 9}, 1, 0},   {{2, 5, 9}, 10, 0},   {{-3, 0, 7}, -3, 1}, {{1, 2, 3, 4, 5, 6}, 6, 6},
      {{1, 2, 3, 4, 5, 6}, 4, 4},
  };
  for (const Case &c : cases) {
    // The capacity equals the element count, so a search that reads one entry too far leaves the
    // block and an address sanitizer can see it. The empty row gets no storage.
    re_node_set set = make_set(c.set, static_cast<int>(c.set.size()));
    EXPECT_EQ(re_node_set_contains(&set, c.elem), c.expected)
        << "elem " << c.elem << " in set of " << c.set.size();
    re_node_set_free(&set);
  }
}

// Positions here are zero-based, unlike the result of re_node_set_contains. Removing closes the
// gap: position 1 of {1, 2, 3} leaves {1, 3}.
TEST_F(NodeSetTest, RemoveAtIgnoresPositionsOutsideTheSet) {
  struct Case {
    int idx;
    Elems expected;
  } cases[] = {
      {-1, {1, 2, 3}}, {3, {1, 2, 3}}, {7, {1, 2, 3}}, {0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}},
  };
  for (const Case &c : cases) {
    // Capacity 4 with three elements makes position 3 a slot that exists but is unused. It must be
    // ignored, so the bound is nelem and not alloc.
    re_node_set set = make_set({1, 2, 3}, 4);
    re_node_set_remove_at(&set, c.idx);
    EXPECT_EQ(elems_of(set), c.expected) << "idx " << c.idx;
    EXPECT_EQ(set.alloc, 4);  // storage is never shrunk
    re_node_set_free(&set);
  }
}

// The two conventions fit together: an absent element gives 0 - 1 = -1, which remove_at ignores,
// so no membership test is needed first. Here 6 is absent and changes nothing, while 5 is found at
// 2 and removed at position 1.
TEST_F(NodeSetTest, RemoveAtTakesContainsMinusOne) {
  re_node_set set = make_set({2, 5, 9}, 3);
  re_node_set_remove_at(&set, re_node_set_contains(&set, 6) - 1);
  EXPECT_EQ(elems_of(set), (Elems{2, 5, 9}));
  re_node_set_remove_at(&set, re_node_set_contains(&set, 5) - 1);
  EXPECT_EQ(elems_of(set), (Elems{2, 9}));
  re_node_set_free(&set);
}

TEST_F(NodeSetTest, Compare) {
  struct Case {
    Elems a;
    Elems b;
    int expected;
  } cases[] = {
      {{}, {}, 1},         {{1, 2}, {1, 2}, 1}, {{1, 2}, {1, 3}, 0},
      {{1, 2}, {1}, 0},    {{}, {1}, 0},        {{5, 6, 7}, {5, 6, 7}, 1},
  };
  for (const Case &c : cases) {
    // Different capacities, 4 and 8, show that equality depends on the elements alone. The second
    // call swaps the arguments because the result has to be symmetric.
    re_node_set a = make_set(c.a, 4), b = make_set(c.b, 8);
    EXPECT_EQ(re_node_set_compare(&a, &b), c.expected);
    EXPECT_EQ(re_node_set_compare(&b, &a), c.expected);
    re_node_set_free(&a);
    re_node_set_free(&b);
  }
  // A null set equals nothing, not even another null set, although two empty sets compare equal.
  // Callers cannot use null in place of an empty set here.
  re_node_set one = make_set({1}, 1);
  EXPECT_EQ(re_node_set_compare(&one, nullptr), 0);
  EXPECT_EQ(re_node_set_compare(nullptr, &one), 0);
  EXPECT_EQ(re_node_set_compare(nullptr, nullptr), 0);
  re_node_set_free(&one);
}

TEST_F(NodeSetTest, InitOneAndTwo) {
  re_node_set set;
  ASSERT_EQ(re_node_set_init_1(&set, 42), REG_NOERROR);
  EXPECT_EQ(set.alloc, 1);
  EXPECT_EQ(elems_of(set), (Elems{42}));
  re_node_set_free(&set);

  // The pair may come in either order and the set still ends up ascending: (9, 4) gives {4, 9}.
  // Equal values are stored once, so (7, 7) gives one element.
  struct Case {
    int e1, e2;
    Elems expected;
  } cases[] = {{7, 7, {7}}, {9, 4, {4, 9}}, {4, 9, {4, 9}}, {-1, 0, {-1, 0}}};
  for (const Case &c : cases) {
    ASSERT_EQ(re_node_set_init_2(&set, c.e1, c.e2), REG_NOERROR);
    // The capacity is 2 for the equal pair as well, so that set keeps one unused slot.
    EXPECT_EQ(set.alloc, 2);
    EXPECT_EQ(elems_of(set), c.expected);
    re_node_set_free(&set);
  }
}

// The copy is sized by the source's nelem, not by its alloc. A source with capacity 8 and no
// elements gives a copy without storage, and one with capacity 10 holding three gives capacity 3.
TEST_F(NodeSetTest, InitCopyHasExactSize) {
  re_node_set src = make_set({}, 8), dest;
  ASSERT_EQ(re_node_set_init_copy(&dest, &src), REG_NOERROR);
  EXPECT_EQ(dest.alloc, 0);
  EXPECT_EQ(dest.nelem, 0);
  EXPECT_EQ(dest.elems, nullptr);
  re_node_set_free(&src);

  src = make_set({3, 8, 11}, 10);
  ASSERT_EQ(re_node_set_init_copy(&dest, &src), REG_NOERROR);
  EXPECT_EQ(dest.alloc, 3);
  EXPECT_EQ(elems_of(dest), (Elems{3, 8, 11}));
  // The copy owns its own block. If both sets shared one, the two frees that follow would release
  // it twice.
  EXPECT_NE(dest.elems, src.elems);
  re_node_set_free(&src);
  re_node_set_free(&dest);
}

// The capacity is the sum of both element counts, fixed before duplicates are known. {1, 3, 5} and
// {3, 4} give four elements in a block of 3 + 2 = 5, and two equal pairs give two elements in a
// block of 4. A null source counts as empty, and two empty sources give no storage.
TEST_F(NodeSetTest, InitUnion) {
  struct Case {
    std::optional<Elems> a, b;  // nullopt: null source
    Elems expected;
    int expected_alloc;
  } cases[] = {
      {Elems{1, 3, 5}, Elems{3, 4}, {1, 3, 4, 5}, 5},
      {std::nullopt, std::nullopt, {}, 0},
      {std::nullopt, Elems{2}, {2}, 1},
      {Elems{2}, std::nullopt, {2}, 1},
      {Elems{}, Elems{}, {}, 0},
      {Elems{}, Elems{6, 7}, {6, 7}, 2},
      {Elems{1, 2}, Elems{1, 2}, {1, 2}, 4},
      {Elems{5, 6}, Elems{1, 2}, {1, 2, 5, 6}, 4},
      {Elems{1, 9}, Elems{2, 3, 4, 10, 11}, {1, 2, 3, 4, 9, 10, 11}, 7},
  };
  for (const Case &c : cases) {
    // A set is built for a null source too, so that the frees below need no special case; null is
    // passed in its place. Capacity 6 differs from each expected capacity, which shows that the
    // sources' spare room does not carry over.
    re_node_set a = make_set(c.a.value_or(Elems{}), 6), b = make_set(c.b.value_or(Elems{}), 6);
    re_node_set dest;
    ASSERT_EQ(re_node_set_init_union(&dest, c.a ? &a : nullptr, c.b ? &b : nullptr),
              REG_NOERROR);
    EXPECT_EQ(elems_of(dest), c.expected);
    EXPECT_EQ(dest.alloc, c.expected_alloc);
    if (c.expected_alloc == 0) {
      EXPECT_EQ(dest.elems, nullptr);
    }
    re_node_set_free(&a);
    re_node_set_free(&b);
    re_node_set_free(&dest);
  }
}

// The target grows when its capacity is below the sum of both element counts, duplicates included.
// Merging {1, 2} into a full {1, 2} adds nothing, yet it grows to 2 * (2 + 2) = 8. At capacity 5,
// {1, 3, 5} takes two more in place since 3 + 2 fits exactly. A null or empty source leaves the
// target as it is.
TEST_F(NodeSetTest, Merge) {
  struct Case {
    Elems dest;
    int dest_alloc;
    std::optional<Elems> src;
    Elems expected;
    int expected_alloc;
  } cases[] = {
      // Capacity 3 holding 3, 2 incoming: grows to 2 * (2 + 3).
      {{1, 3, 5}, 3, Elems{2, 4}, {1, 2, 3, 4, 5}, 10},
      {{1, 3, 5}, 5, Elems{2, 4}, {1, 2, 3, 4, 5}, 5},
      {{}, 0, std::nullopt, {}, 0},
      {{}, 0, Elems{}, {}, 0},
      {{4}, 1, Elems{}, {4}, 1},
      {{}, 0, Elems{7, 8}, {7, 8}, 4},
      {{}, 5, Elems{7, 8}, {7, 8}, 5},
      {{1, 2}, 2, Elems{1, 2}, {1, 2}, 8},
      {{5, 6}, 4, Elems{1, 2}, {1, 2, 5, 6}, 4},
      {{1, 2}, 4, Elems{5, 6}, {1, 2, 5, 6}, 4},
      {{2, 6, 10}, 3, Elems{1, 3, 4, 6, 7, 11, 12}, {1, 2, 3, 4, 6, 7, 10, 11, 12}, 20},
      {{3}, 1, Elems{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 12},
  };
  for (const Case &c : cases) {
    re_node_set dest = make_set(c.dest, c.dest_alloc);
    re_node_set src = make_set(c.src.value_or(Elems{}), 8);
    ASSERT_EQ(re_node_set_merge(&dest, c.src ? &src : nullptr), REG_NOERROR);
    EXPECT_EQ(elems_of(dest), c.expected);
    EXPECT_EQ(dest.alloc, c.expected_alloc);
    if (c.expected_alloc == 0) {
      EXPECT_EQ(dest.elems, nullptr);
    }
    re_node_set_free(&dest);
    re_node_set_free(&src);
  }
}

// Adds the elements common to src1 and src2 to what dest holds. The needed room is counted before
// the intersection is known, so disjoint sources {1, 2} and {3, 4} still leave an empty target
// with capacity 0 + 2 + 2 = 4. In the last row 3 + 5 + 3 gives 11.
TEST_F(NodeSetTest, AddIntersect) {
  struct Case {
    Elems dest;
    int dest_alloc;
    Elems src1, src2;
    Elems expected;
    int expected_alloc;
  } cases[] = {
      // Sized once for the worst case: 1 + 4 + 3.
      {{6}, 1, {1, 3, 6, 8}, {3, 6, 9}, {3, 6}, 8},
      {{6}, 10, {1, 3, 6, 8}, {3, 6, 9}, {3, 6}, 10},
      {{6}, 1, {}, {3, 6, 9}, {6}, 1},
      {{}, 0, {1, 2}, {}, {}, 0},
      {{}, 0, {1, 2}, {3, 4}, {}, 4},
      {{}, 0, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, 6},
      {{0, 2, 9}, 3, {1, 2, 5, 9, 12}, {2, 5, 12}, {0, 2, 5, 9, 12}, 11},
  };
  for (const Case &c : cases) {
    re_node_set dest = make_set(c.dest, c.dest_alloc);
    re_node_set s1 = make_set(c.src1, 8), s2 = make_set(c.src2, 8);
    reg_errcode_t err = REG_NOERROR;
    // Counting shows what the capacity alone cannot: with an empty source the call has to return
    // before it asks for memory, even if the request would have ended in the same capacity.
    const long allocations =
        CountAllocations([&] { err = re_node_set_add_intersect(&dest, &s1, &s2); });
    ASSERT_EQ(err, REG_NOERROR);
    EXPECT_EQ(elems_of(dest), c.expected);
    EXPECT_EQ(dest.alloc, c.expected_alloc);
    if (c.src1.empty() || c.src2.empty()) {
      EXPECT_EQ(allocations, 0);
    }
    re_node_set_free(&dest);
    re_node_set_free(&s1);
    re_node_set_free(&s2);
  }
}

// Insert keeps the order but does not look for the element first: adding 5 to {1, 5, 9} gives {1,
// 5, 5, 9}. Code that needs a true set must ask re_node_set_contains before it inserts. The return
// value is 1 for success, and -1 when memory runs out.
TEST_F(NodeSetTest, Insert) {
  struct Case {
    Elems set;
    int alloc;
    int elem;
    Elems expected;
    int expected_alloc;
  } cases[] = {
      {{}, 0, 5, {5}, 1},            // no storage: becomes a one-element set
      {{}, 3, 5, {5}, 3},            // storage but empty
      {{1, 2}, 3, 0, {0, 1, 2}, 3},  // goes first
      {{1, 3}, 2, 2, {1, 2, 3}, 4},  // full: capacity doubles
      {{1, 2}, 2, 3, {1, 2, 3}, 4},
      {{1, 2, 3, 4}, 4, 9, {1, 2, 3, 4, 9}, 8},
      {{1, 5, 9}, 4, 5, {1, 5, 5, 9}, 4},  // no membership test
      {{1, 5, 9}, 4, 7, {1, 5, 7, 9}, 4},
  };
  for (const Case &c : cases) {
    re_node_set set = make_set(c.set, c.alloc);
    EXPECT_EQ(re_node_set_insert(&set, c.elem), 1);
    EXPECT_EQ(elems_of(set), c.expected);
    EXPECT_EQ(set.alloc, c.expected_alloc);
    re_node_set_free(&set);
  }
}

// A capacity of 0 means no storage, so that the operations that take
// alloc 0 as "no storage" (insert) do not lose a block; the leak sanitizer
// checks that nothing is left behind.
TEST_F(NodeSetTest, AllocOfZeroOwnsNoStorage) {
  re_node_set set;
  reg_errcode_t err = REG_NOERROR;
  EXPECT_EQ(CountAllocations([&] { err = re_node_set_alloc(&set, 0); }), 0);
  ASSERT_EQ(err, REG_NOERROR);
  EXPECT_EQ(set.alloc, 0);
  EXPECT_EQ(set.nelem, 0);
  EXPECT_EQ(set.elems, nullptr);
  // Insert takes alloc 0 as a set that owns no block and makes a one-element set in its place. Had
  // the zero-size request kept a block, its pointer would be overwritten and lost here.
  ASSERT_EQ(re_node_set_insert(&set, 4), 1);
  EXPECT_EQ(set.alloc, 1);
  EXPECT_EQ(elems_of(set), (Elems{4}));
  re_node_set_free(&set);

  // The same start is used for merge, which grows from capacity 0 by its usual rule: 2 * (2 + 0) =
  // 4.
  ASSERT_EQ(re_node_set_alloc(&set, 0), REG_NOERROR);
  re_node_set src = make_set({1, 2}, 2);
  ASSERT_EQ(re_node_set_merge(&set, &src), REG_NOERROR);
  EXPECT_EQ(elems_of(set), (Elems{1, 2}));
  EXPECT_EQ(set.alloc, 4);
  re_node_set_free(&set);
  re_node_set_free(&src);
}

// Emptying resets the element count and keeps the block, so a set reused in a loop can be refilled
// up to its capacity without a new allocation. It still has to be freed.
TEST_F(NodeSetTest, EmptyKeepsStorage) {
  re_node_set set = make_set({1, 2}, 4);
  int *storage = set.elems;
  re_node_set_empty(&set);
  EXPECT_EQ(set.nelem, 0);
  EXPECT_EQ(set.elems, storage);
  EXPECT_EQ(set.alloc, 4);
  re_node_set_free(&set);
}

// Union, merge and intersection against std::set on random inputs, with
// capacities chosen to exercise both the growing and the in-place paths.
TEST_F(NodeSetTest, RandomisedAgainstStdSet) {
  // The fixed seed repeats the same inputs on each run with the same library, so a failing round
  // can be reproduced.
  std::mt19937 rng(12345);
  // Draws up to max_n values from -5 to range. Repeated values collapse in the std::set, so the
  // result may be smaller than n, and it comes out ascending as make_set requires.
  auto random_elems = [&](int max_n, int range) {
    std::set<int> s;
    int n = std::uniform_int_distribution<int>(0, max_n)(rng);
    for (int i = 0; i < n; ++i) s.insert(std::uniform_int_distribution<int>(-5, range)(rng));
    return s;
  };
  auto as_vec = [](const std::set<int> &s) { return Elems(s.begin(), s.end()); };
  for (int round = 0; round < 2000; ++round) {
    std::set<int> a = random_elems(12, 30), b = random_elems(12, 30), d = random_elems(6, 30);
    int slack = std::uniform_int_distribution<int>(0, 3)(rng);

    // One spare slot gives the sources storage even when they are empty, since make_set allocates
    // nothing for capacity 0.
    re_node_set sa = make_set(as_vec(a), static_cast<int>(a.size()) + 1);
    re_node_set sb = make_set(as_vec(b), static_cast<int>(b.size()) + 1);

    std::set<int> uni = a;
    uni.insert(b.begin(), b.end());
    re_node_set u;
    ASSERT_EQ(re_node_set_init_union(&u, &sa, &sb), REG_NOERROR);
    EXPECT_EQ(elems_of(u), as_vec(uni));
    re_node_set_free(&u);

    // Slack decides which path the target takes. With four elements and slack 3 the capacity is 7,
    // so merging three more fits in place and merging four has to grow. An empty d with slack 0
    // gives a target without storage.
    int d_alloc = d.empty() && slack == 0 ? 0 : static_cast<int>(d.size()) + slack;
    re_node_set sd = make_set(as_vec(d), d_alloc);
    ASSERT_EQ(re_node_set_merge(&sd, &sa), REG_NOERROR);
    std::set<int> merged = d;
    merged.insert(a.begin(), a.end());
    EXPECT_EQ(elems_of(sd), as_vec(merged));
    re_node_set_free(&sd);

    // Merge has changed and possibly moved the first target, so the intersection starts from a new
    // copy of d with the same capacity.
    sd = make_set(as_vec(d), d_alloc);
    ASSERT_EQ(re_node_set_add_intersect(&sd, &sa, &sb), REG_NOERROR);
    std::set<int> inter = d;
    for (int x : a)
      if (b.count(x)) inter.insert(x);
    EXPECT_EQ(elems_of(sd), as_vec(inter));
    re_node_set_free(&sd);

    // Inserting the elements of a std::set one by one appends in ascending order from no storage
    // at all, which takes the set through first allocation and repeated doubling.
    re_node_set ins;
    re_node_set_init_empty(&ins);
    for (int x : a) ASSERT_EQ(re_node_set_insert(&ins, x), 1);
    EXPECT_EQ(elems_of(ins), as_vec(a));
    // The probe runs from one below the smallest possible value to one above the largest, so
    // absent values at both ends are asked for as well as the gaps.
    for (int x = -6; x <= 31; ++x) {
      int pos = re_node_set_contains(&ins, x);
      if (a.count(x)) {
        ASSERT_GT(pos, 0);
        EXPECT_EQ(ins.elems[pos - 1], x);
      } else {
        EXPECT_EQ(pos, 0);
      }
    }
    re_node_set_free(&ins);
    re_node_set_free(&sa);
    re_node_set_free(&sb);
  }
}

// Every operation that allocates, with its first allocation failing: the
// report and what is left of the target.
TEST_F(NodeSetTest, AllocationFailures) {
  // The record is left uninitialised on purpose of the calls below: each initialising operation
  // has to write the fields itself, even when it fails, or the later checks and frees would read
  // garbage.
  re_node_set set;

  {
    ArmedFailure fail(0);
    EXPECT_EQ(re_node_set_alloc(&set, 5), REG_ESPACE);
  }
  // A failed re_node_set_alloc leaves the requested capacity in alloc with a null elems. The error
  // code has to be checked, because alloc alone would suggest room for five.
  EXPECT_EQ(set.alloc, 5);
  EXPECT_EQ(set.nelem, 0);
  EXPECT_EQ(set.elems, nullptr);
  re_node_set_free(&set);
  EXPECT_EQ(re_node_set_alloc(&set, -1), REG_ESPACE);  // a size no array can have
  re_node_set_free(&set);

  {
    ArmedFailure fail(0);
    EXPECT_EQ(re_node_set_init_1(&set, 3), REG_ESPACE);
  }
  // Unlike a failed re_node_set_alloc, this failure leaves a complete empty set with alloc 0, so
  // it can be used again without further setup.
  EXPECT_EQ(set.alloc, 0);
  EXPECT_EQ(set.nelem, 0);
  EXPECT_EQ(set.elems, nullptr);

  {
    ArmedFailure fail(0);
    EXPECT_EQ(re_node_set_init_2(&set, 3, 4), REG_ESPACE);
  }
  EXPECT_EQ(set.elems, nullptr);
  re_node_set_free(&set);

  re_node_set src = make_set({1, 4}, 2), src2 = make_set({4, 6}, 2);
  {
    ArmedFailure fail(0);
    EXPECT_EQ(re_node_set_init_copy(&set, &src), REG_ESPACE);
  }
  EXPECT_EQ(set.alloc, 0);
  EXPECT_EQ(set.nelem, 0);
  EXPECT_EQ(set.elems, nullptr);

  {
    ArmedFailure fail(0);
    EXPECT_EQ(re_node_set_init_union(&set, &src, &src2), REG_ESPACE);
  }
  EXPECT_EQ(set.elems, nullptr);
  re_node_set_free(&set);
  {
    ArmedFailure fail(0);
    // With one source null the union still needs a block for the elements of the other, so this
    // case has a failure of its own to report.
    EXPECT_EQ(re_node_set_init_union(&set, &src, nullptr), REG_ESPACE);
  }
  EXPECT_EQ(set.elems, nullptr);

  // The growing operations leave their target as it was.
  struct Grow {
    // Wraps each operation so that one loop can check them all. The predicate hides the different
    // reports: merge and add_intersect return REG_ESPACE, insert returns -1.
    const char *name;
    std::function<bool(re_node_set *)> fails;
  } grows[] = {
      {"merge", [&](re_node_set *d) { return re_node_set_merge(d, &src) == REG_ESPACE; }},
      {"add_intersect",
       [&](re_node_set *d) { return re_node_set_add_intersect(d, &src, &src2) == REG_ESPACE; }},
      {"insert", [&](re_node_set *d) { return re_node_set_insert(d, 9) == -1; }},
  };
  for (const Grow &g : grows) {
    // The set is full at capacity 2, which forces each operation to allocate: merge needs 2 + 2
    // slots, the intersection 2 + 2 + 2 and insert 3.
    re_node_set dest = make_set({2, 3}, 2);
    int *old = dest.elems;
    {
      ArmedFailure fail(0);
      EXPECT_TRUE(g.fails(&dest)) << g.name;
      // Confirms that the armed failure was really reached, so the report came from the allocation
      // and not from some earlier refusal.
      EXPECT_TRUE(fail.delivered()) << g.name;
    }
    // The same pointer shows that the old block was neither freed nor replaced, so the target
    // still owns it and its elements remain usable after the error.
    EXPECT_EQ(dest.elems, old) << g.name;
    EXPECT_EQ(dest.alloc, 2) << g.name;
    EXPECT_EQ(elems_of(dest), (Elems{2, 3})) << g.name;
    re_node_set_free(&dest);
  }
  // Insert into a set without storage reports its failure too.
  re_node_set_init_empty(&set);
  {
    ArmedFailure fail(0);
    EXPECT_EQ(re_node_set_insert(&set, 1), -1);
  }
  EXPECT_EQ(set.alloc, 0);
  EXPECT_EQ(set.elems, nullptr);

  re_node_set_free(&src);
  re_node_set_free(&src2);
}

}  // namespace
}  // namespace posre
