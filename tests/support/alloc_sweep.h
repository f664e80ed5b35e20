// The one allocation-failure sweep driver of the tests (see
// lib/regex_testing.h for the hook it drives).
//
// SweepAllocations(step) calls step(site) for k = 0, 1, 2, ...; the step
// sets up what it needs, then runs the code under test inside
// site.Run(...), which arms the hook so that the k-th allocation from there
// fails, and disarms it afterwards.  The sweep stops after the first step
// whose failure was never delivered (that step ran undisturbed: it is the
// one to check for the right answer) and returns its k, the number of
// allocations that were made to fail.  It also stops early, without
// running on through every k, once a step has added a test failure, and it
// fails the test when the failures never run out.
//
//   long points = SweepAllocations([&](AllocSite &site) {
//     Compiled re(pattern, 0);                       // not armed
//     int rc = site.Run([&] { return regexec(...); });
//     if (site.delivered()) EXPECT_EQ(rc, REG_NOMATCH);
//     else EXPECT_EQ(rc, 0);
//   });
//
// CountAllocations(f) runs f undisturbed and tells how many allocations it
// attempted; ArmedFailure arms one failure for a scope.

#ifndef POSRE_TESTS_SUPPORT_ALLOC_SWEEP_H
#define POSRE_TESTS_SUPPORT_ALLOC_SWEEP_H

#include <gtest/gtest.h>

#include <utility>

#include "regex_testing.h"

namespace posre_test {

// Arms the k-th allocation from here to fail (k < 0: none) for the
// lifetime of the object.
class ArmedFailure {
 public:
  explicit ArmedFailure(long k) { posre_testing_fail_alloc(k); }
  ~ArmedFailure() { posre_testing_fail_alloc(-1); }
  ArmedFailure(const ArmedFailure &) = delete;
  ArmedFailure &operator=(const ArmedFailure &) = delete;
  // Whether the armed failure has been delivered so far.
  bool delivered() const { return posre_testing_alloc_failed() != 0; }
  // Allocations attempted since arming.
  long count() const { return posre_testing_alloc_count(); }
};

// One step of a sweep: where and how the k-th allocation is made to fail.
class AllocSite {
 public:
  explicit AllocSite(long k) : k_(k) {}
  long k() const { return k_; }
  // Runs f with the k-th allocation from now failing; returns f's result.
  template <class F>
  decltype(auto) Run(F &&f) {
    ArmedFailure armed(k_);
    struct Record {
      AllocSite *site;
      ArmedFailure *armed;
      ~Record() {
        site->delivered_ = site->delivered_ || armed->delivered();
        site->count_ += armed->count();
      }
    } record{this, &armed};
    return std::forward<F>(f)();
  }
  // Whether a Run of this step met the armed failure.
  bool delivered() const { return delivered_; }
  // Allocations attempted inside the Runs of this step.
  long count() const { return count_; }

 private:
  long k_;
  bool delivered_ = false;
  long count_ = 0;
};

// Allocations f() attempts when nothing fails.
template <class F>
long CountAllocations(F &&f) {
  AllocSite site(-1);
  site.Run(std::forward<F>(f));
  return site.count();
}

template <class Step>
long SweepAllocations(Step &&step, long limit = 100000) {
  const ::testing::TestResult *result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (long k = 0; k < limit; ++k) {
    const int parts_before = result->total_part_count();
    AllocSite site(k);
    step(site);
    if (!site.delivered()) return k;
    bool new_failure = false;
    for (int i = parts_before; i < result->total_part_count(); ++i)
      new_failure = new_failure || result->GetTestPartResult(i).failed();
    if (new_failure) return k;  // one report per sweep is enough
  }
  ADD_FAILURE() << "the allocation sweep did not end after " << limit << " failures";
  return limit;
}

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_ALLOC_SWEEP_H
