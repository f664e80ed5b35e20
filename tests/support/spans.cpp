/*
 * Turns match results from either interface into one span list and prints it.
 */
#include "support/spans.h"

namespace posre_test {

namespace {

// Only -1 becomes a question mark; another negative offset prints as its number and so stays
// visible.
std::string Offset(long v) { return v == -1 ? std::string("?") : std::to_string(v); }

}  // namespace

std::string ShowSpans(const Spans &spans) {
  if (spans.empty()) return "no match";
  std::string out;
  for (const auto &[so, eo] : spans) out += "(" + Offset(so) + "," + Offset(eo) + ")";
  return out;
}

std::string ShowSpans(const regmatch_t *m, size_t n) { return ShowSpans(SpansOf(m, n)); }

Spans SpansOf(const regmatch_t *m, size_t n) {
  Spans out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(m[i].rm_so, m[i].rm_eo);
  return out;
}

Spans SpansOf(const re_registers &regs, size_t n) {
  Spans out;
  // With n 3 and num_regs 1, one span comes out.
  for (size_t i = 0; i < n && i < regs.num_regs; ++i) out.emplace_back(regs.start[i], regs.end[i]);
  return out;
}

}  // namespace posre_test
