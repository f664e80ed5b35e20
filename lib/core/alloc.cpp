// The allocation family: every byte the engine obtains comes through
// re_malloc_bytes, re_calloc_bytes and re_realloc_bytes (and the typed
// templates of core/alloc.h over them).  A count whose byte size
// overflows size_t or exceeds PTRDIFF_MAX fails like an exhausted allocator,
// so callers check one null result for both.  Zero-byte requests ask for one
// byte, so that null always means failure.
//
// Cost: one overflow check per call on top of the C allocator.  Test builds
// add a hook (regex_testing.h) that fails the k-th allocation from the
// moment it is armed; release builds have no hook and no counter.
//
// Tested by tests/alloc_test.cpp and, through the hook, by every allocation
// sweep (tests/*_alloc_test.cpp, tests/fault_sweep_test.cpp).

#include "core/alloc.h"

#include <stdint.h>

// ---------------------------------------------------------------------------
// Allocation family and its test hook.
// ---------------------------------------------------------------------------

#ifdef POSRE_TESTING
// The hook's state is per thread: a sweep in one thread arms, counts and
// fails only that thread's allocations, so threads never race on it.
namespace posre {
namespace alloc_detail {
namespace {
thread_local long fail_at = -1;     // index of the allocation to fail; -1 when disarmed
thread_local long alloc_count = 0;  // allocations attempted since arming
thread_local int alloc_failed = 0;  // the armed failure was delivered
}  // namespace
}  // namespace alloc_detail
}  // namespace posre

extern "C" void posre_testing_fail_alloc(long k) {
  posre::alloc_detail::fail_at = k;
  posre::alloc_detail::alloc_count = 0;
  posre::alloc_detail::alloc_failed = 0;
}

extern "C" long posre_testing_alloc_count(void) { return posre::alloc_detail::alloc_count; }

extern "C" int posre_testing_alloc_failed(void) { return posre::alloc_detail::alloc_failed; }

namespace posre {

bool alloc_should_fail() noexcept {
  long n = alloc_detail::alloc_count++;
  if (alloc_detail::fail_at >= 0 && n == alloc_detail::fail_at) {
    alloc_detail::alloc_failed = 1;
    return true;
  }
  return false;
}

}  // namespace posre
#endif  // POSRE_TESTING

namespace posre {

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
