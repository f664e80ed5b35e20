// The allocation family every part of the engine uses: overflow-checked
// counts, typed templates over malloc, calloc and realloc, a move-only owner
// of a malloc'ed array, the growth rule of growable arrays (grow_to), and
// the fail-the-k-th hook of test builds (regex_testing.h).  Defined in
// core/alloc.cpp.
//
// Tested by tests/alloc_test.cpp and every allocation sweep.

#ifndef POSRE_CORE_ALLOC_H
#define POSRE_CORE_ALLOC_H 1

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

namespace posre {

// ---------------------------------------------------------------------------
// Allocation.  Every byte the engine obtains comes through these functions.
// Counts are element counts; a count whose byte size overflows size_t, or
// that is negative when given as a signed value, fails like an exhausted
// allocator (null result).  The test hook (regex_testing.h) can make the
// k-th call fail.
// ---------------------------------------------------------------------------

// True when the next allocation must fail.  Only test builds (POSRE_TESTING)
// have the hook behind it (regex_testing.h); elsewhere no allocation is
// ever failed on purpose and nothing is counted.
#ifdef POSRE_TESTING
bool alloc_should_fail() noexcept;
#else
inline bool alloc_should_fail() noexcept { return false; }
#endif

void *re_malloc_bytes(size_t nmemb, size_t size) noexcept;
void *re_calloc_bytes(size_t nmemb, size_t size) noexcept;
void *re_realloc_bytes(void *ptr, size_t nmemb, size_t size) noexcept;

template <class T, class N>
inline size_t re_count(N n) noexcept {
  if constexpr (std::is_signed_v<N>) {
    if (n < 0) return SIZE_MAX;
  }
  return static_cast<size_t>(n);
}

template <class T, class N>
inline T *re_malloc(N n) noexcept {
  return static_cast<T *>(re_malloc_bytes(re_count<T>(n), sizeof(T)));
}
template <class T, class N>
inline T *re_calloc(N n) noexcept {
  return static_cast<T *>(re_calloc_bytes(re_count<T>(n), sizeof(T)));
}
// On failure the old block is untouched and still owned by the caller.
template <class T, class N>
inline T *re_realloc(T *p, N n) noexcept {
  return static_cast<T *>(re_realloc_bytes(p, re_count<T>(n), sizeof(T)));
}
inline void re_free(const void *p) noexcept { free(const_cast<void *>(p)); }

// Move-only owner of a malloc'ed array; frees with free().  For temporaries
// of one function, so that every return path releases them.
template <class T>
class re_array {
 public:
  re_array() noexcept = default;
  explicit re_array(T *p) noexcept : p_(p) {}
  re_array(const re_array &) = delete;
  re_array &operator=(const re_array &) = delete;
  re_array(re_array &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  re_array &operator=(re_array &&o) noexcept {
    if (this != &o) {
      re_free(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~re_array() { re_free(p_); }
  T *get() const noexcept { return p_; }
  T &operator[](size_t i) const noexcept { return p_[i]; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives up ownership.
  T *release() noexcept {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  // Replaces the owned block (after a successful re_realloc, say).
  void reset(T *p = nullptr) noexcept {
    if (p != p_) re_free(p_);
    p_ = p;
  }
  // Grows or shrinks to n elements; on failure the old block stays owned and
  // false is returned.
  template <class N>
  bool resize(N n) noexcept {
    T *q = re_realloc<T>(p_, n);
    if (q == nullptr) return false;
    p_ = q;
    return true;
  }

 private:
  T *p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Growable arrays.  The engine's arrays keep a pointer and an int capacity
// of their own (in records of other modules, often beside parallel
// arrays); these helpers give them one growth rule: the capacity at least
// doubles, starts at a minimum, jumps straight to what is needed when
// doubling is not enough, and never exceeds INT_MAX elements.
// ---------------------------------------------------------------------------

// The capacity that an array of capacity `alloc` grows to so as to hold
// `need` elements: the largest of need, min_alloc and 2 * alloc; -1 when
// that exceeds INT_MAX.  Callers that charge or count the growth before
// making it ask for the figure first.
constexpr long long grown_capacity(int alloc, long long need, int min_alloc) noexcept {
  long long cap = 2 * static_cast<long long>(alloc);
  if (cap < min_alloc) cap = min_alloc;
  if (cap < need) cap = need;
  return cap > INT_MAX ? -1 : cap;
}

// Makes room for `need` elements in `array`, of capacity `alloc`, growing
// it by grown_capacity() when it is smaller; with `zero`, the new slots
// are zero bytes.  On failure (a capacity beyond INT_MAX, or the
// allocator's) returns false and leaves array, alloc and the contents as
// they were.
template <class T>
bool grow_to(T *&array, int &alloc, long long need, int min_alloc, bool zero = false) noexcept {
  static_assert(std::is_trivially_copyable_v<T>, "grow_to moves elements as bytes");
  if (need <= alloc) return true;
  const long long cap = grown_capacity(alloc, need, min_alloc);
  if (cap < 0) return false;
  T *p = re_realloc<T>(array, cap);
  if (p == nullptr) return false;
  if (zero) memset(static_cast<void *>(p + alloc), 0, sizeof(T) * static_cast<size_t>(cap - alloc));
  array = p;
  alloc = static_cast<int>(cap);
  return true;
}

// Makes room for entry `num` of a stack held in `array` with capacity
// `*alloc` (the rule above, from 16).
template <class T>
bool stack_reserve(re_array<T> &array, int *alloc, int num) noexcept {
  if (num < *alloc) return true;
  const long long cap = grown_capacity(*alloc, static_cast<long long>(num) + 1, 16);
  if (cap < 0 || !array.resize(cap)) return false;
  *alloc = static_cast<int>(cap);
  return true;
}

}  // namespace posre

#endif  // POSRE_CORE_ALLOC_H
