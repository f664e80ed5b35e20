// Tests of the allocation family and its test hook: counts that overflow or
// are negative fail without reaching the allocator (and without counting),
// the k-th allocation fails exactly once, a failed reallocation keeps the
// old block, re_array releases what it owns, and the growable-array helpers
// follow their growth rule, refuse capacities beyond INT_MAX and keep the
// contents when growth fails.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "core/alloc.h"
#include "regex_testing.h"

namespace posre {
namespace {

class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override { posre_testing_fail_alloc(-1); }
  void TearDown() override { posre_testing_fail_alloc(-1); }
};

TEST_F(AllocTest, ImpossibleCountsFailWithoutCounting) {
  struct Big {
    char bytes[1 << 20];
  };
  // Each of these overflows size_t or is negative.
  EXPECT_EQ(re_malloc<int>(SIZE_MAX / 2), nullptr);
  EXPECT_EQ(re_malloc<Big>(SIZE_MAX / 1024), nullptr);
  EXPECT_EQ(re_calloc<int>(SIZE_MAX / 3), nullptr);
  EXPECT_EQ(re_malloc<int>(-1), nullptr);
  EXPECT_EQ(re_calloc<char>(INT_MIN), nullptr);
  EXPECT_EQ(re_malloc<char>((size_t)PTRDIFF_MAX + 1), nullptr);
  int *p = re_malloc<int>(4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(re_realloc<int>(p, -5), nullptr);
  EXPECT_EQ(re_realloc<int>(p, SIZE_MAX / 2), nullptr);
  p[3] = 7;  // still owned
  re_free(p);
  EXPECT_EQ(posre_testing_alloc_count(), 1);
  EXPECT_EQ(posre_testing_alloc_failed(), 0);
}

TEST_F(AllocTest, ZeroCountGivesABlock) {
  void *a = re_malloc<int>(0), *b = re_calloc<int>(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  re_free(a);
  re_free(b);
}

TEST_F(AllocTest, KthAllocationFailsOnce) {
  for (long k = 0; k < 4; ++k) {
    posre_testing_fail_alloc(k);
    void *blocks[6];
    for (int i = 0; i < 6; ++i) {
      switch (i % 3) {
        case 0: blocks[i] = re_malloc<int>(3); break;
        case 1: blocks[i] = re_calloc<int>(3); break;
        default: blocks[i] = re_realloc<int>(nullptr, 3); break;
      }
      EXPECT_EQ(blocks[i] == nullptr, i == k) << "k " << k << " i " << i;
      EXPECT_EQ(posre_testing_alloc_failed(), i >= k) << "k " << k << " i " << i;
    }
    EXPECT_EQ(posre_testing_alloc_count(), 6);
    for (void *b : blocks) re_free(b);
  }
  posre_testing_fail_alloc(-1);
  void *p = re_malloc<int>(1);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(posre_testing_alloc_failed(), 0);
  re_free(p);
}

TEST_F(AllocTest, FailedReallocKeepsTheOldBlock) {
  int *p = re_malloc<int>(2);
  ASSERT_NE(p, nullptr);
  p[0] = 11;
  p[1] = 22;
  posre_testing_fail_alloc(0);
  EXPECT_EQ(re_realloc<int>(p, 100), nullptr);
  EXPECT_EQ(p[0], 11);
  EXPECT_EQ(p[1], 22);
  int *q = re_realloc<int>(p, 100);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[1], 22);
  re_free(q);
}

TEST_F(AllocTest, ReArrayOwnsItsBlock) {
  re_array<int> a(re_malloc<int>(2));
  ASSERT_TRUE(a);
  a[0] = 5;
  posre_testing_fail_alloc(0);
  EXPECT_FALSE(a.resize(64));
  EXPECT_EQ(a[0], 5);
  EXPECT_TRUE(a.resize(64));
  EXPECT_EQ(a[0], 5);
  re_array<int> b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b[0], 5);
  int *raw = b.release();
  EXPECT_FALSE(b);
  re_free(raw);
  // Destructors free what is still owned (checked by the leak sanitizer).
  re_array<char> c(re_malloc<char>(10));
  c.reset(re_malloc<char>(20));
}

TEST_F(AllocTest, GrownCapacityRule) {
  struct Case {
    int alloc;
    long long need;
    int min_alloc;
    long long cap;
  } cases[] = {
      {0, 1, 2, 2},            // the minimum first
      {0, 1, 16, 16},
      {2, 3, 2, 4},            // then doubling
      {8, 9, 8, 16},
      {4, 100, 2, 100},        // straight to the need when doubling is short
      {0, 0, 0, 0},
      {INT_MAX / 2, INT_MAX / 2 + 1, 2, INT_MAX - 1},
      {INT_MAX / 2 + 1, INT_MAX / 2 + 2, 2, -1},  // doubling passes INT_MAX
      {1, (long long)INT_MAX + 1, 2, -1},
      {0, INT_MAX, 2, INT_MAX},
  };
  for (const Case &c : cases)
    EXPECT_EQ(grown_capacity(c.alloc, c.need, c.min_alloc), c.cap)
        << c.alloc << " " << c.need << " " << c.min_alloc;
}

TEST_F(AllocTest, GrowToKeepsContentsAndZeroesOnRequest) {
  int *a = nullptr;
  int alloc = 0;
  std::vector<int> caps;
  for (int i = 0; i < 40; ++i) {
    const int before = alloc;
    ASSERT_TRUE(grow_to(a, alloc, i + 1LL, 4, true));
    if (alloc != before) {
      caps.push_back(alloc);
      for (int j = i; j < alloc; ++j) EXPECT_EQ(a[j], 0) << j;
    }
    a[i] = i * 3;
  }
  EXPECT_EQ(caps, (std::vector<int>{4, 8, 16, 32, 64}));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(a[i], i * 3);
  // Room already there: no allocation.
  posre_testing_fail_alloc(0);
  EXPECT_TRUE(grow_to(a, alloc, 64, 4));
  EXPECT_EQ(posre_testing_alloc_count(), 0);
  posre_testing_fail_alloc(-1);
  re_free(a);
}

TEST_F(AllocTest, GrowToFailureLeavesTheArray) {
  int *a = nullptr;
  int alloc = 0;
  ASSERT_TRUE(grow_to(a, alloc, 3, 2));
  EXPECT_EQ(alloc, 3);  // the need beats the minimum
  ASSERT_TRUE(grow_to(a, alloc, 4, 2));
  EXPECT_EQ(alloc, 6);
  for (int i = 0; i < 6; ++i) a[i] = 10 + i;
  int *const before = a;
  // The allocator fails.
  posre_testing_fail_alloc(0);
  EXPECT_FALSE(grow_to(a, alloc, 7, 2, true));
  EXPECT_TRUE(posre_testing_alloc_failed());
  EXPECT_EQ(a, before);
  EXPECT_EQ(alloc, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], 10 + i);
  // A capacity beyond INT_MAX is refused before the allocator is asked.
  posre_testing_fail_alloc(-1);
  posre_testing_fail_alloc(1000);
  EXPECT_FALSE(grow_to(a, alloc, (long long)INT_MAX + 1, 2));
  EXPECT_EQ(posre_testing_alloc_count(), 0);
  EXPECT_EQ(a, before);
  EXPECT_EQ(alloc, 6);
  posre_testing_fail_alloc(-1);
  // And growth works again afterwards.
  ASSERT_TRUE(grow_to(a, alloc, 7, 2));
  EXPECT_EQ(alloc, 12);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], 10 + i);
  re_free(a);
}

TEST_F(AllocTest, StackReserveDoublesFromSixteen) {
  re_array<int> s;
  int alloc = 0;
  for (int num = 0; num < 100; ++num) {
    ASSERT_TRUE(stack_reserve(s, &alloc, num));
    ASSERT_GT(alloc, num);
    s[num] = num;
  }
  EXPECT_EQ(alloc, 128);
  posre_testing_fail_alloc(0);
  EXPECT_FALSE(stack_reserve(s, &alloc, 128));
  EXPECT_EQ(alloc, 128);
  posre_testing_fail_alloc(-1);
  for (int num = 0; num < 100; ++num) EXPECT_EQ(s[num], num);
}

}  // namespace
}  // namespace posre
