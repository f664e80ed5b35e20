// What the back-reference files of the per-start engine share
// (perstart/backref.cpp, perstart/arrival.cpp, perstart/prune.cpp,
// perstart/registers.cpp): node and state tests, a small inline stack, and
// the work bound of one search with its accounting.  Internal to
// perstart/.

#ifndef POSRE_PERSTART_BKREF_H
#define POSRE_PERSTART_BKREF_H 1

#include <stdint.h>
#include <string.h>

#include "perstart/perstart.h"

namespace posre {

inline bool bkref_is_mb_node_type(unsigned type) noexcept {
  return type == OP_PERIOD || type == COMPLEX_BRACKET;
}

inline bool bkref_state_contains(const re_dfastate_t *state, int node) noexcept {
  return state != nullptr && re_node_set_contains(&state->nodes, node);
}

// A stack of trivially copyable records that lives inline while small and
// moves to the heap when it outgrows N.  Growth failure is reported by
// push() returning false; the contents stay valid.
template <class T, int N>
class bkref_stack {
 public:
  bkref_stack() noexcept = default;
  bkref_stack(const bkref_stack &) = delete;
  bkref_stack &operator=(const bkref_stack &) = delete;
  ~bkref_stack() {
    if (data_ != inline_) re_free(data_);
  }
  bool push(const T &v) noexcept {
    if (size_ == cap_) {
      const long long ncap = grown_capacity(cap_, size_ + 1LL, N);
      if (ncap < 0) return false;
      T *p;
      if (data_ == inline_) {
        p = re_malloc<T>(ncap);
        if (p == nullptr) return false;
        memcpy(static_cast<void *>(p), inline_, sizeof(T) * size_);
      } else {
        p = re_realloc<T>(data_, ncap);
        if (p == nullptr) return false;
      }
      data_ = p;
      cap_ = static_cast<int>(ncap);
    }
    data_[size_++] = v;
    return true;
  }
  void pop() noexcept { --size_; }
  void clear() noexcept { size_ = 0; }
  T &top() noexcept { return data_[size_ - 1]; }
  T &operator[](int i) noexcept { return data_[i]; }
  int size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  T inline_[N];
  T *data_ = inline_;
  int size_ = 0;
  int cap_ = N;
};

// Charges the back-reference work of one search, in units of roughly one
// walk step, cache entry scanned or sift step each, against the pattern's
// work budget (posre.h; the register walk has a sixteenth of it of its
// own).  The resolution, the walks and the sifts are polynomial, but of
// high degree on pathological patterns (stars around referenced groups,
// chains of back-references, over long runs of one character); past the
// budget the search is refused with REG_ESPACE, which the entry points
// report as a refusal (never as "no match"), instead of running for
// hours.  Ordinary uses stay orders of magnitude below the default.
// Linear work (8 units per subject byte and NFA node) is always allowed on
// top, so long subjects with simple back-references are never cut short.
inline bool bkref_charge(const re_dfa_t *dfa, re_match_context_t *mctx, long long units) noexcept {
  mctx->bkref_work += units;
  const long long budget = work_budget_of(dfa);
  if (mctx->bkref_work <= budget) return true;
  long long linear = 8LL * (mctx->input->raw_len + 1LL) * (dfa->nodes_len + 1LL);
  return mctx->bkref_work <= budget + linear;
}

}  // namespace posre

#endif  // POSRE_PERSTART_BKREF_H
