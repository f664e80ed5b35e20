// Tests of the allocation family and its test hook: counts that overflow or
// are negative fail without reaching the allocator (and without counting),
// the k-th allocation fails exactly once, a failed reallocation keeps the
// old block, and re_array releases what it owns.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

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

}  // namespace
}  // namespace posre
