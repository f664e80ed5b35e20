/*
 * Makes the same regex call on two compiled copies of a pattern and turns a disagreement into a
 * test failure. Each call goes through an outcome function once per copy; that function builds
 * fresh subject copies and result arrays, so nothing one run writes there reaches the other. The
 * results come back as strings, and only when these differ is the call described and handed to
 * Report. The constructors choose each copy's search mode right after compiling, before a call can
 * be made.
 */
#include "support/reference_pair.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "posre.h"
#include "prefilter/prefilter.h"

namespace posre_test {

namespace {

// A heap copy of exactly the given bytes, and a NUL after them if asked.
class ExactCopy {
 public:
  // At least one byte is requested because malloc(0) may return null. An empty view may hold a
  // null pointer, which memcpy must not be given even for zero bytes, hence the check before
  // copying.
  ExactCopy(std::string_view s, bool terminated) {
    const size_t n = s.size() + (terminated ? 1 : 0);
    p_ = static_cast<char *>(malloc(n > 0 ? n : 1));
    if (!s.empty()) memcpy(p_, s.data(), s.size());
    if (terminated) p_[s.size()] = '\0';
  }
  ~ExactCopy() { free(p_); }
  // A copied object would free the same block twice.
  ExactCopy(const ExactCopy &) = delete;
  ExactCopy &operator=(const ExactCopy &) = delete;
  const char *data() const { return p_; }

 private:
  char *p_;
};

// Differs from real offsets, which are at least 0, and from the -1 of an unset group, so a -7 in
// an outcome marks an entry the call left alone.
constexpr regoff_t kUntouched = -7;

std::string Pair(long so, long eo) { return std::to_string(so) + "," + std::to_string(eo); }

std::string Flags(int cflags) {
  std::string out;
  if (cflags & REG_EXTENDED) out += "|REG_EXTENDED";
  if (cflags & REG_ICASE) out += "|REG_ICASE";
  if (cflags & REG_NEWLINE) out += "|REG_NEWLINE";
  if (cflags & REG_NOSUB) out += "|REG_NOSUB";
  // Every name was added with a leading bar, so dropping the first character leaves, for example,
  // REG_EXTENDED|REG_ICASE.
  return out.empty() ? "0" : out.substr(1);
}

std::string Eflags(int eflags) {
  std::string out;
  if (eflags & REG_NOTBOL) out += "|REG_NOTBOL";
  if (eflags & REG_NOTEOL) out += "|REG_NOTEOL";
  if (eflags & REG_STARTEND) out += "|REG_STARTEND";
  return out.empty() ? "0" : out.substr(1);
}

std::string Hex(unsigned long v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

}  // namespace

std::string Escaped(std::string_view s) {
  std::string out;
  // Reading bytes as unsigned keeps 0xc3 positive; as a negative char it would be sign-extended
  // and print as more than two hex digits, overrunning the room in buf.
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string Describe(const BufferCall &call) {
  // Indexed by BufferCall::Kind, so the order must follow that enum.
  static const char *const names[] = {"re_search", "re_match", "re_search_2", "re_match_2"};
  std::string out = std::string(names[call.kind]) + " start " + std::to_string(call.start);
  if (call.kind == BufferCall::kSearch || call.kind == BufferCall::kSearch2)
    out += " range " + std::to_string(call.range);
  if (call.kind == BufferCall::kSearch2 || call.kind == BufferCall::kMatch2)
    out += " split " + std::to_string(call.split) + " stop " + std::to_string(call.stop);
  switch (call.regs) {
    case Regs::kNone: out += " no registers"; break;
    case Regs::kGrowable: out += " growable registers"; break;
    case Regs::kFixedOne: out += " one fixed register"; break;
  }
  return out;
}

std::string RegexecOutcome(const regex_t *re, std::string_view subject, size_t nmatch,
                           int eflags, regoff_t so, regoff_t eo) {
  // The two extra entries show writes past nmatch: with nmatch 3, entries 3 and 4 should still
  // print as -7,-7. They also ensure that m[0] exists to carry the window when nmatch is 0.
  std::vector<regmatch_t> m(nmatch + 2, regmatch_t{kUntouched, kUntouched});
  // With REG_STARTEND nothing at or after rm_eo may be read.
  const bool window = (eflags & REG_STARTEND) != 0;
  if (window) m[0] = regmatch_t{so, eo};
  // The copy still begins at byte 0 of the subject, so offsets keep their meaning. For "abcd" with
  // so 1 and eo 3 it holds "abc" and no NUL, putting byte 3 outside the block.
  const ExactCopy s(window ? subject.substr(0, static_cast<size_t>(eo)) : subject, !window);
  const int rc = regexec(re, s.data(), nmatch, m.data(), eflags);
  std::string out = std::to_string(rc);
  for (const regmatch_t &e : m) out += " " + Pair(e.rm_so, e.rm_eo);
  return out;
}

std::string BufferOutcome(regex_t *re, std::string_view subject, const BufferCall &call) {
  const int len = static_cast<int>(subject.size());
  const size_t split = static_cast<size_t>(call.split);
  const int stop = call.stop < 0 ? len : call.stop;
  Registers growable;
  regoff_t fixed_start[1] = {kUntouched}, fixed_end[1] = {kUntouched};
  re_registers fixed{1, fixed_start, fixed_end};
  re_registers *regs = nullptr;
  if (call.regs == Regs::kGrowable) {
    // Set before each call with a fresh record, which has no arrays yet for the search to reuse.
    re->regs_allocated = REGS_NONE;
    regs = growable.get();
  } else if (call.regs == Regs::kFixedOne) {
    re->regs_allocated = REGS_CALLER_FIXED;
    regs = &fixed;
  }
  int rc;
  if (call.kind == BufferCall::kSearch || call.kind == BufferCall::kMatch) {
    const ExactCopy s(subject, false);
    rc = call.kind == BufferCall::kSearch
             ? re_search(re, s.data(), len, call.start, call.range, regs)
             : re_match(re, s.data(), len, call.start, regs);
  } else {
    // The split must lie within 0 and the subject's length, since substr throws when its start is
    // past the end. "abcd" split at 2 gives "ab" and "cd", with n1 and n2 both 2.
    const ExactCopy s1(subject.substr(0, split), false), s2(subject.substr(split), false);
    const int n1 = call.split, n2 = len - call.split;
    rc = call.kind == BufferCall::kSearch2
             ? re_search_2(re, s1.data(), n1, s2.data(), n2, call.start, call.range, regs, stop)
             : re_match_2(re, s1.data(), n1, s2.data(), n2, call.start, regs, stop);
  }
  std::string out = std::to_string(rc);
  if (regs != nullptr) {
    out += " [" + std::to_string(regs->num_regs) + "]";
    // The null check covers a record for which no arrays were allocated.
    for (unsigned i = 0; i < regs->num_regs && regs->start != nullptr; ++i)
      out += " " + Pair(regs->start[i], regs->end[i]);
  }
  // The register arrays used here end with this function, so the pattern buffer must not go on
  // claiming them. A later call without registers does not set this field itself and relies on the
  // reset.
  re->regs_allocated = REGS_NONE;
  return out;
}

ReferencePair::ReferencePair(std::string_view pattern, int cflags)
    : label_("/" + Escaped(pattern) + "/ regcomp " + Flags(cflags)),
      fast_(pattern, cflags),
      reference_(pattern, cflags) {
  // The failure is not fatal and construction goes on, so a test has to check ok() before
  // searching.
  if (fast_.ok() != reference_.ok() || fast_.code() != reference_.code())
    ADD_FAILURE() << label_ << ": compiles to " << fast_.code() << " and " << reference_.code();
  if (reference_.ok()) posre::set_reference_search(reference_.get(), true);
  if (fast_.ok()) posre::set_eager_fold_forms(fast_.get(), true);
}

ReferencePair::ReferencePair(std::string_view pattern, Syntax syntax, const char *translate)
    : label_("/" + Escaped(pattern) + "/ re_compile_pattern syntax " + Hex(syntax.bits) +
             (translate != nullptr ? " with a translation table" : "")),
      fast_(pattern, syntax, translate),
      reference_(pattern, syntax, translate) {
  if (fast_.ok() != reference_.ok())
    ADD_FAILURE() << label_ << ": compiles "
                  << (fast_.ok() ? "only by default" : "only for reference");
  if (reference_.ok()) posre::set_reference_search(reference_.get(), true);
  if (fast_.ok()) posre::set_eager_fold_forms(fast_.get(), true);
}

void ReferencePair::SetBudget(size_t bytes) {
  // Zero is stored as it is, which makes Report print "default", while the engine is given the
  // actual default size.
  budget_ = bytes;
  if (fast_.ok()) posre_set_cache_budget(fast_.get(), bytes ? bytes : POSRE_CACHE_BUDGET_DEFAULT);
}

void ReferencePair::SetBufferFields(bool not_bol, bool not_eol, bool newline_anchor,
                                    bool no_sub) {
  // Both copies must get the same values, or a difference could come from the fields and not from
  // the search.
  for (regex_t *re : {fast_.get(), reference_.get()}) {
    re->not_bol = not_bol;
    re->not_eol = not_eol;
    re->newline_anchor = newline_anchor;
    re->no_sub = no_sub;
  }
}

// Requires that both copies compiled; ok() is not checked here or in Buffer.
bool ReferencePair::Regexec(std::string_view subject, size_t nmatch, int eflags, regoff_t so,
                            regoff_t eo) {
  const std::string fast = RegexecOutcome(fast_.get(), subject, nmatch, eflags, so, eo);
  const std::string reference = RegexecOutcome(reference_.get(), subject, nmatch, eflags, so, eo);
  if (fast == reference) return true;
  std::string call = "regexec nmatch " + std::to_string(nmatch) + " eflags " + Eflags(eflags);
  if (eflags & REG_STARTEND) call += " window " + Pair(so, eo);
  Report(subject, call, fast, reference);
  return false;
}

bool ReferencePair::Buffer(std::string_view subject, const BufferCall &call) {
  const std::string fast = BufferOutcome(fast_.get(), subject, call);
  const std::string reference = BufferOutcome(reference_.get(), subject, call);
  if (fast == reference) return true;
  const regex_t *re = fast_.get();
  // SetBufferFields writes both copies alike, so the default copy's fields describe the two.
  const std::string fields = std::string(" (not_bol ") + (re->not_bol ? "1" : "0") +
                             " not_eol " + (re->not_eol ? "1" : "0") + " newline_anchor " +
                             (re->newline_anchor ? "1" : "0") + " no_sub " +
                             (re->no_sub ? "1" : "0") + ")";
  Report(subject, Describe(call) + fields, fast, reference);
  return false;
}

void ReferencePair::Report(std::string_view subject, const std::string &call,
                           const std::string &fast, const std::string &reference) {
  ++differences_;
  // A null argument only queries. The name is that of the locale in force now, at the call, which
  // may differ from the one the pattern was compiled in.
  const char *locale = setlocale(LC_CTYPE, nullptr);
  ADD_FAILURE() << label_ << " in locale " << (locale ? locale : "?") << ", cache budget "
                << (budget_ ? std::to_string(budget_) : std::string("default")) << ", subject \""
                << Escaped(subject) << "\" (" << subject.size() << " bytes), " << call
                << ":\n  default   " << fast << "\n  reference " << reference;
}

}  // namespace posre_test
