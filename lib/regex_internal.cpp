// Core structures of the engine: the allocation family, node sets, the NFA
// node array, DFA states with their hash table, and the input string
// buffer.  See regex_internal.h for the records and their invariants.
//
// Tested by tests/node_set_test.cpp, tests/state_test.cpp,
// tests/string_test.cpp and tests/alloc_test.cpp.

#include "regex_internal.h"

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
