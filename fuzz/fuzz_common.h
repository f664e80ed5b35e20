// The compile-and-search harness shared by the fuzz targets and by
// tests/fuzz_regression_test.cpp.
//
// check_compile_search(data, size) reads an input as
//
//   bytes 0-3  syntax word for re_compile_pattern (little-endian, 25 bits)
//   byte 4     regcomp flags (bits 0-3), regexec flags (bits 4-5),
//              translation table on (bit 6) and which one (bit 7)
//   byte 5     nmatch choice (bits 0-3), register count and string split
//              (bits 4-7)
//   byte 6     mode: bit 0 cross-check (the pattern buffer gets regcomp's
//              syntax word, so both interfaces must agree), bits 1-2
//              not_bol/not_eol, bits 3-4 register handling, bit 5 no
//              fastmap, bit 6 pattern for re_compile_pattern runs up to the
//              second NUL
//   byte 7     start and range of an extra re_search
//   rest       pattern, a NUL, subject (missing header bytes read as 0)
//
// and drives every entry point over it: regcomp and regexec with several
// nmatch values, re_compile_pattern with a caller fastmap and optionally a
// translation table, re_search backwards (before and after the fastmap is
// built) and forwards, with and without the fastmap, re_match at the match
// and before it, re_search_2 and re_match_2 over a split subject, and
// re_search from an arbitrary start.  It checks the invariants a caller can
// rely on: results in range, 0 <= so <= eo <= length, groups inside the
// whole match, unused registers and entries at -1, register arrays sized
// and owned as regs_allocated says, REG_NOSUB and no_sub leaving the
// caller's arrays untouched, and the agreement of searches that must find
// the same match.  Everything allocated is freed, so LeakSanitizer sees any
// leak of the engine.  A search may be refused (REG_ESPACE from regexec,
// -2 from the pattern-buffer searches) when it spends its work budget;
// such an answer says nothing about a match, so the first refusal ends
// the comparisons of the input (what was checked before it stands).
//
// It returns "" when every invariant held, else a description of the first
// violation; the fuzz targets abort on it, the regression test reports it.
// Cost: two compiles and about fifteen searches per input.  It cannot judge
// whether a match is the right one; tests/re2_diff_test.cpp and the
// conformance tests do that.  Not thread-safe (re_syntax_options is global).

#ifndef POSRE_FUZZ_COMMON_H
#define POSRE_FUZZ_COMMON_H 1

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "regex.h"

namespace posre_fuzz {

// The syntax word regcomp derives from its flags.
inline reg_syntax_t syntax_for_cflags(int cflags) {
  reg_syntax_t s = (cflags & REG_EXTENDED) ? RE_POSIX_EXTENDED_SYNTAX
                                           : RE_POSIX_BASIC_SYNTAX;
  if (cflags & REG_ICASE) s |= RE_IGNORE_CASE;
  if (cflags & REG_NEWLINE) {
    s &= ~RE_PERIOD_MATCHES_NEWLINE;
    s |= RE_NONMATCHING_EXCLUDES_NEWLINE;
  }
  return s;
}

// Caller translation tables: ASCII lower-casing, and one that swaps 'a'
// and 'b' and maps every byte above 0x7f to '?'.  In a multibyte locale
// the second keeps the bytes above 0x7f: a table that rewrites the bytes
// of multibyte characters makes the engine's view of character boundaries
// depend on the search direction, which is outside what it supports.
inline char *translate_table(int which) {
  static char tables[3][256];
  static bool built = false;
  if (!built) {
    for (int b = 0; b < 256; ++b) {
      tables[0][b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      int t = b == 'a' ? 'b' : b == 'b' ? 'a' : b;
      tables[1][b] = static_cast<char>(b > 0x7f ? '?' : t);
      tables[2][b] = static_cast<char>(t);
    }
    built = true;
  }
  if ((which & 1) == 0) return tables[0];
  return MB_CUR_MAX > 1 ? tables[2] : tables[1];
}

// Rough test for back-references in a pattern: they make pruning move or
// reject matches, so the checks that compare whole-match spans across
// nmatch values are skipped for them.
inline bool may_have_backrefs(const std::string &pattern,
                              reg_syntax_t syntax) {
  if (syntax & RE_NO_BACKREFS) return false;
  for (size_t i = 0; i + 1 < pattern.size(); ++i)
    if (pattern[i] == '\\' && pattern[i + 1] >= '1' && pattern[i + 1] <= '9')
      return true;
  return false;
}

// Rough test for an anchor (^, $ or a word or buffer operator) together
// with a repetition that the parser expands by copying its operand (+ or
// an interval).  An anchor inside such a copy constrains nothing in the
// DFA, while the register walk that runs when more than one register is
// wanted follows the nodes strictly and may then reject the match: for
// such patterns a search that asks for groups may fail where one that
// asks for the whole match alone succeeds, so the checks that compare the
// two are skipped.
inline bool may_have_copied_anchor(const std::string &pattern) {
  bool anchor = false, copy = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '^' || c == '$') anchor = true;
    if (c == '+' || c == '{') copy = true;
    if (c == '\\' && i + 1 < pattern.size()) {
      char e = pattern[i + 1];
      if (e == 'b' || e == 'B' || e == '<' || e == '>' || e == '`' ||
          e == '\'')
        anchor = true;
      if (e == '+' || e == '{') copy = true;
    }
  }
  return anchor && copy;
}

class harness {
 public:
  harness(const uint8_t *data, size_t size) {
    uint8_t h[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t hn = size < 8 ? size : 8;
    memcpy(h, data, hn);
    syntax_ = (static_cast<reg_syntax_t>(h[0]) |
               static_cast<reg_syntax_t>(h[1]) << 8 |
               static_cast<reg_syntax_t>(h[2]) << 16 |
               static_cast<reg_syntax_t>(h[3]) << 24) &
              0x1FFFFFFul;
    cflags_ = h[4] & 0xF;
    eflags_ = (h[4] >> 4) & 3;
    use_translate_ = (h[4] & 0x40) != 0;
    translate_kind_ = (h[4] >> 7) & 1;
    nmatch_choice_ = h[5] & 0xF;
    aux_ = h[5] >> 4;
    crosscheck_ = (h[6] & 1) != 0;
    not_bol_ = (h[6] & 2) != 0;
    not_eol_ = (h[6] & 4) != 0;
    regs_mode_ = (h[6] >> 3) & 3;
    no_fastmap_ = (h[6] & 0x20) != 0;
    nul_in_pattern_ = (h[6] & 0x40) != 0;
    extra_ = h[7];
    std::string body(reinterpret_cast<const char *>(data) + hn, size - hn);
    size_t nul = body.find('\0');
    pattern_c_ = body.substr(0, nul);
    if (nul == std::string::npos) {
      pattern_buf_ = pattern_c_;
    } else {
      size_t second = nul_in_pattern_ ? body.find('\0', nul + 1)
                                      : std::string::npos;
      if (second != std::string::npos) {
        pattern_buf_ = body.substr(0, second);
        subject_ = body.substr(second + 1);
      } else {
        pattern_buf_ = pattern_c_;
        subject_ = body.substr(nul + 1);
      }
    }
    subject_c_ = subject_.substr(0, subject_.find('\0'));
  }

  std::string run() {
    run_posix();
    if (!failed()) run_pattern_buffer();
    return failure_;
  }

 private:
  // -------------------------------------------------------------------
  // Reporting.
  // -------------------------------------------------------------------
  void fail(const char *what, long a = 0, long b = 0) {
    if (!failure_.empty() || refused_) return;
    char buf[256];
    snprintf(buf, sizeof buf, "%s (%ld, %ld); syntax 0x%lx cflags %d eflags %d",
             what, a, b, static_cast<unsigned long>(syntax_), cflags_,
             eflags_);
    failure_ = buf;
  }
  bool failed() const { return !failure_.empty() || refused_; }

  // Notes a refused search (its work budget ran out): from here on no
  // result is compared.
  int note(int r) {
    if (r == -2) refused_ = true;
    return r;
  }
  int note_posix(int rc) {
    if (rc == REG_ESPACE) refused_ = true;
    return rc;
  }

  // -------------------------------------------------------------------
  // POSIX interface.
  // -------------------------------------------------------------------
  void run_posix() {
    regex_t re;
    memset(&re, 0xA5, sizeof re);  // regcomp must not rely on the caller
    int rc = regcomp(&re, pattern_c_.c_str(), cflags_);
    posix_rc_ = rc;
    if (rc != 0) {
      if (rc < 0 || rc > REG_ESIZE || rc == REG_NOMATCH)
        fail("regcomp returned a code outside 2..15", rc);
      if (re.buffer != nullptr || re.fastmap != nullptr)
        fail("failed regcomp left buffer or fastmap set");
      char msg[64];
      size_t need = regerror(rc, &re, msg, sizeof msg);
      if (need < 2 || strlen(msg) + 1 != (need < sizeof msg ? need : sizeof msg))
        fail("regerror result inconsistent", static_cast<long>(need));
      regfree(&re);
      return;
    }
    posix_nsub_ = re.re_nsub;
    if (re.fastmap == nullptr || !re.fastmap_accurate)
      fail("regcomp did not build the fastmap");
    if (re.translate != nullptr) fail("regcomp left a translation table");
    if (re.no_sub != ((cflags_ & REG_NOSUB) != 0)) fail("no_sub differs from REG_NOSUB");
    if (re.newline_anchor != ((cflags_ & REG_NEWLINE) != 0))
      fail("newline_anchor differs from REG_NEWLINE");
    if (re.syntax != syntax_for_cflags(cflags_))
      fail("regcomp syntax word", static_cast<long>(re.syntax));
    if (re.re_nsub > pattern_c_.size()) fail("re_nsub above the pattern length");

    const long len = static_cast<long>(subject_c_.size());
    const size_t nsub = re.re_nsub;
    const bool nosub = (cflags_ & REG_NOSUB) != 0;
    int m0 = note_posix(regexec(&re, subject_c_.c_str(), 0, nullptr, eflags_));
    if (m0 != 0 && m0 != REG_NOMATCH) fail("regexec result", m0);
    posix_matched_ = m0 == 0;

    size_t choices[4] = {1, static_cast<size_t>(nmatch_choice_), nsub + 1,
                         nsub + 3};
    // Searches that fill groups run the register walk, which can reject a
    // match of patterns with back-references or copied anchors.
    const bool walk_agrees = !may_have_backrefs(pattern_c_, re.syntax) &&
                             !may_have_copied_anchor(pattern_c_);
    std::vector<regmatch_t> first_whole;  // pmatch[0] with nmatch 1
    for (size_t n : choices) {
      if (failed()) break;
      std::vector<regmatch_t> pm(n + 1, regmatch_t{-7, -7});
      int rc2 = note_posix(regexec(&re, subject_c_.c_str(), n, n ? pm.data() : nullptr,
                                   eflags_));
      if (rc2 != 0 && rc2 != REG_NOMATCH) fail("regexec result", rc2);
      if ((rc2 == 0) != posix_matched_ && (n <= 1 || nosub || walk_agrees))
        fail("regexec match depends on nmatch", static_cast<long>(n), rc2);
      if (n == nsub + 1) posix_full_matched_ = rc2 == 0;
      if (pm[n].rm_so != -7 || pm[n].rm_eo != -7)
        fail("regexec wrote beyond nmatch entries", static_cast<long>(n));
      if (nosub) {
        for (size_t k = 0; k < n; ++k)
          if (pm[k].rm_so != -7 || pm[k].rm_eo != -7)
            fail("regexec wrote pmatch under REG_NOSUB", static_cast<long>(k));
        continue;
      }
      if (rc2 != 0 || n == 0) continue;
      check_spans(pm.data(), n, nsub, len);
      if (n == 1) {
        first_whole.assign(1, pm[0]);
      } else if (!first_whole.empty() && walk_agrees &&
                 (pm[0].rm_so != first_whole[0].rm_so ||
                  pm[0].rm_eo != first_whole[0].rm_eo)) {
        fail("whole match differs between nmatch 1 and more",
             pm[0].rm_so, pm[0].rm_eo);
      }
      if (n == nsub + 1) posix_pmatch_.assign(pm.begin(), pm.begin() + n);
      if (n == nsub + 3 && posix_pmatch_.size() == nsub + 1)
        for (size_t k = 0; k <= nsub; ++k)
          if (pm[k].rm_so != posix_pmatch_[k].rm_so ||
              pm[k].rm_eo != posix_pmatch_[k].rm_eo)
            fail("group differs between nmatch values", static_cast<long>(k));
    }
    regfree(&re);
  }

  // Entries 0..n-1 of a successful regexec.
  void check_spans(const regmatch_t *pm, size_t n, size_t nsub, long len) {
    if (pm[0].rm_so < 0 || pm[0].rm_so > pm[0].rm_eo || pm[0].rm_eo > len) {
      fail("whole match out of range", pm[0].rm_so, pm[0].rm_eo);
      return;
    }
    for (size_t k = 1; k < n; ++k) {
      const regmatch_t &m = pm[k];
      if (k > nsub) {
        if (m.rm_so != -1 || m.rm_eo != -1)
          fail("entry beyond the groups is not -1", static_cast<long>(k));
        continue;
      }
      if (m.rm_so == -1 && m.rm_eo == -1) continue;
      if (m.rm_so < pm[0].rm_so || m.rm_so > m.rm_eo || m.rm_eo > pm[0].rm_eo)
        fail("group outside the whole match", m.rm_so, m.rm_eo);
    }
  }

  // -------------------------------------------------------------------
  // Pattern-buffer interface.
  // -------------------------------------------------------------------
  struct regs_holder {
    re_registers regs;
    regoff_t fixed_start[20];
    regoff_t fixed_end[20];
  };

  void run_pattern_buffer() {
    const bool cross = crosscheck_ && pattern_buf_ == pattern_c_;
    reg_syntax_t syntax = cross ? syntax_for_cflags(cflags_) : syntax_;
    reg_syntax_t previous = re_set_syntax(syntax);
    if (previous != last_syntax()) fail("re_set_syntax returned a stale word");
    last_syntax() = syntax;
    if (re_syntax_options != syntax) fail("re_syntax_options not stored");

    regex_t pb;
    memset(&pb, 0, sizeof pb);
    if (!no_fastmap_ || cross) pb.fastmap = static_cast<char *>(malloc(256));
    if (use_translate_ && !cross) pb.translate = translate_table(translate_kind_);
    const char *err = re_compile_pattern(pattern_buf_.data(),
                                         pattern_buf_.size(), &pb);
    if (cross) {
      // regcomp reports an unmatched ')' as REG_EPAREN.
      bool same = (err == nullptr) == (posix_rc_ == 0);
      if (err && posix_rc_ != 0) {
        char msg[64];
        regerror(posix_rc_, nullptr, msg, sizeof msg);
        same = strcmp(msg, err) == 0 ||
               (posix_rc_ == REG_EPAREN &&
                strcmp(err, "Unmatched ) or \\)") == 0);
      }
      if (!same) fail("regcomp and re_compile_pattern disagree", posix_rc_);
    }
    if (err != nullptr) {
      bool known = false;
      for (int code = REG_BADPAT; code <= REG_ERPAREN; ++code) {
        char msg[64];
        regerror(code, nullptr, msg, sizeof msg);
        if (strcmp(msg, err) == 0) known = true;
      }
      if (!known) fail("re_compile_pattern returned an unknown message");
      if (pb.buffer != nullptr) fail("failed compile left buffer set");
      regfree(&pb);
      return;
    }
    if (!pb.newline_anchor || pb.no_sub) fail("re_compile_pattern flags");
    if (pb.fastmap_accurate) fail("re_compile_pattern built the fastmap");
    if (pb.syntax != syntax) fail("pattern buffer syntax word");
    if (cross && pb.re_nsub != posix_nsub_)
      fail("re_nsub differs between the interfaces",
           static_cast<long>(pb.re_nsub), static_cast<long>(posix_nsub_));

    if (cross) {
      pb.newline_anchor = (cflags_ & REG_NEWLINE) != 0;
      pb.not_bol = (eflags_ & REG_NOTBOL) != 0;
      pb.not_eol = (eflags_ & REG_NOTEOL) != 0;
    } else {
      pb.not_bol = not_bol_;
      pb.not_eol = not_eol_;
    }
    const std::string &subject = cross ? subject_c_ : subject_;
    search_pattern_buffer(&pb, subject, cross);
    regfree(&pb);
  }

  static reg_syntax_t &last_syntax() {
    static reg_syntax_t value = 0;
    return value;
  }

  // Prepares the caller's registers for one search in the chosen mode.
  void setup_regs(regex_t *pb, regs_holder *h, int mode) {
    memset(&h->regs, 0, sizeof h->regs);
    for (int i = 0; i < 20; ++i) h->fixed_start[i] = h->fixed_end[i] = -7;
    if (mode == 1) {
      unsigned n = aux_ + 1;
      regoff_t *s = static_cast<regoff_t *>(malloc(n * sizeof(regoff_t)));
      regoff_t *e = static_cast<regoff_t *>(malloc(n * sizeof(regoff_t)));
      // A failed search leaves the arrays as they are, and the snapshots
      // of two searches are compared: start from known contents.
      for (unsigned i = 0; i < n; ++i) s[i] = e[i] = -7;
      re_set_registers(pb, &h->regs, n, s, e);
      if (pb->regs_allocated != REGS_GROWABLE || h->regs.num_regs != n)
        fail("re_set_registers did not hand over the arrays");
    } else if (mode == 2) {
      pb->regs_allocated = REGS_CALLER_FIXED;
      h->regs.num_regs = aux_;
      h->regs.start = h->fixed_start;
      h->regs.end = h->fixed_end;
    } else {
      pb->regs_allocated = REGS_NONE;
    }
  }

  // Frees what the engine may have allocated for the registers.
  static void release_regs(regex_t *pb, regs_holder *h) {
    if (pb->regs_allocated != REGS_CALLER_FIXED) {
      free(h->regs.start);
      free(h->regs.end);
    }
    memset(&h->regs, 0, sizeof h->regs);
  }

  // Checks the registers after a search that returned `pos` (a start
  // position, or for re_match a length added to `start`).  Returns the
  // whole match's end, or -1 when it cannot be read.
  long check_regs(const regex_t *pb, const regs_holder &h, int mode,
                  long pos, long len, long stop) {
    const size_t nsub = pb->re_nsub;
    if (pb->no_sub || mode == 3) {
      if (h.regs.num_regs != 0 || h.regs.start != nullptr)
        fail("no_sub search touched the registers");
      return -1;
    }
    if (mode == 2) {
      unsigned k = h.regs.num_regs;
      if (k != aux_) fail("caller-fixed num_regs changed");
      if (pb->regs_allocated != REGS_CALLER_FIXED)
        fail("caller-fixed registers lost their mode");
      // The engine fills min(k, nsub + 1) registers, sets the rest of the
      // caller's k to -1 and never writes beyond k.
      size_t filled = k >= nsub + 1 ? nsub + 1 : k;
      for (size_t i = filled; i < k; ++i)
        if (h.fixed_start[i] != -1 || h.fixed_end[i] != -1)
          fail("caller-fixed register beyond the groups is not -1",
               static_cast<long>(i));
      for (size_t i = k; i < 20; ++i)
        if (h.fixed_start[i] != -7 || h.fixed_end[i] != -7)
          fail("caller-fixed register written beyond num_regs",
               static_cast<long>(i));
      if (filled == 0) return -1;
      return check_reg_values(h.regs.start, h.regs.end, filled, filled, nsub,
                              pos, len, stop);
    }
    if (pb->regs_allocated != REGS_GROWABLE) {
      fail("registers not growable after a search", pb->regs_allocated);
      return -1;
    }
    size_t want = nsub + 2;
    if (h.regs.num_regs < want) fail("too few registers",
                                     static_cast<long>(h.regs.num_regs),
                                     static_cast<long>(want));
    if (mode == 1 && h.regs.num_regs < static_cast<unsigned>(aux_ + 1))
      fail("growable registers shrank");
    if (failed()) return -1;
    return check_reg_values(h.regs.start, h.regs.end, h.regs.num_regs,
                            nsub + 1, nsub, pos, len, stop);
  }

  long check_reg_values(const regoff_t *s, const regoff_t *e, size_t num,
                        size_t used, size_t nsub, long pos, long len,
                        long stop) {
    if (s[0] != pos || e[0] < s[0] || e[0] > len || e[0] > stop) {
      fail("register 0 inconsistent", s[0], e[0]);
      return -1;
    }
    for (size_t i = 1; i < num; ++i) {
      if (i >= used || i > nsub) {
        if (s[i] != -1 || e[i] != -1)
          fail("unused register is not -1", static_cast<long>(i));
        continue;
      }
      if (s[i] == -1 && e[i] == -1) continue;
      if (s[i] < s[0] || s[i] > e[i] || e[i] > e[0])
        fail("register outside the whole match", s[i], e[i]);
    }
    return e[0];
  }

  // Copies registers for comparison.
  static std::vector<regoff_t> snapshot(const regs_holder &h, size_t n) {
    std::vector<regoff_t> v;
    if (h.regs.start == nullptr) return v;
    for (size_t i = 0; i < n && i < h.regs.num_regs; ++i) {
      v.push_back(h.regs.start[i]);
      v.push_back(h.regs.end[i]);
    }
    return v;
  }

  // Searches without registers (nullptr) ask for the whole match only;
  // searches with registers in the chosen mode also run the register walk.
  // Results are compared like with like; across the two kinds only when
  // the walk cannot reject a match (see may_have_copied_anchor).
  void search_pattern_buffer(regex_t *pb, const std::string &subject,
                             bool cross) {
    const char *s = subject.data();
    const int len = static_cast<int>(subject.size());
    const int mode = pb->no_sub ? 3 : regs_mode_;
    if (mode == 3) pb->no_sub = 1;
    const size_t ncmp = pb->re_nsub + 1;
    const bool walk_agrees = !may_have_backrefs(pattern_buf_, pb->syntax) &&
                             !may_have_copied_anchor(pattern_buf_);
    regs_holder h;

    // Backward, before any fastmap exists: with and without registers.
    setup_regs(pb, &h, mode);
    int b1 = note(re_search(pb, s, len, len, -len, &h.regs));
    if (b1 < -1 || b1 > len) fail("backward re_search result", b1);
    long b1_end = b1 >= 0 ? check_regs(pb, h, mode, b1, len, len) : -1;
    std::vector<regoff_t> b1_regs = snapshot(h, ncmp);
    release_regs(pb, &h);
    int b1p = note(re_search(pb, s, len, len, -len, nullptr));
    if (pb->fastmap_accurate) fail("backward search built the fastmap");
    if (b1p < -1 || b1p > len) fail("backward re_search result", b1p);
    if (walk_agrees && b1p != b1) fail("backward search depends on registers", b1p, b1);
    if (failed()) return;

    // Forward: builds the fastmap.
    setup_regs(pb, &h, mode);
    int f = note(re_search(pb, s, len, 0, len, &h.regs));
    if (pb->fastmap != nullptr && len > 0 && !pb->fastmap_accurate)
      fail("forward search did not build the fastmap");
    if (f < -1 || f > len) fail("forward re_search result", f);
    if ((f == -1) != (b1 == -1)) fail("forward and backward disagree", f, b1);
    if (f > b1) fail("forward match after the backward one", f, b1);
    long f_end = f >= 0 ? check_regs(pb, h, mode, f, len, len) : -1;
    std::vector<regoff_t> f_regs = snapshot(h, ncmp);
    release_regs(pb, &h);
    int fp = note(re_search(pb, s, len, 0, len, nullptr));
    if (fp < -1 || fp > len) fail("forward re_search result", fp);
    if ((fp == -1) != (b1p == -1)) fail("forward and backward disagree", fp, b1p);
    if (fp > b1p) fail("forward match after the backward one", fp, b1p);
    if (walk_agrees && fp != f) fail("forward search depends on registers", fp, f);
    if (failed()) return;

    if (cross) {
      if ((fp >= 0) != posix_matched_)
        fail("re_search and regexec disagree on a match", fp);
      if (!(cflags_ & REG_NOSUB) && (mode == 0 || mode == 1)) {
        if ((f >= 0) != posix_full_matched_)
          fail("re_search and regexec with groups disagree", f);
        if (f >= 0 && posix_pmatch_.size() == ncmp &&
            f_regs.size() == 2 * ncmp)
          for (size_t k = 0; k < ncmp; ++k)
            if (f_regs[2 * k] != posix_pmatch_[k].rm_so ||
                f_regs[2 * k + 1] != posix_pmatch_[k].rm_eo)
              fail("re_search registers differ from regexec",
                   static_cast<long>(k));
      }
    }

    // Forward without the fastmap: the fastmap may only skip positions
    // that cannot match.
    {
      char *saved = pb->fastmap;
      pb->fastmap = nullptr;
      int f2 = note(re_search(pb, s, len, 0, len, nullptr));
      pb->fastmap = saved;
      if (f2 != fp) fail("search without fastmap differs", f2, fp);
    }

    // Backward again, now with an accurate fastmap.
    setup_regs(pb, &h, mode);
    int b2 = note(re_search(pb, s, len, len, -len, &h.regs));
    if (b2 != b1) fail("backward search changed with the fastmap", b2, b1);
    if (b2 >= 0) check_regs(pb, h, mode, b2, len, len);
    if (snapshot(h, ncmp) != b1_regs) fail("backward registers changed");
    release_regs(pb, &h);
    if (note(re_search(pb, s, len, len, -len, nullptr)) != b1p)
      fail("backward search changed with the fastmap", b1p);
    if (failed()) return;

    // re_match at the matches found, and before the first.
    if (f >= 0) {
      setup_regs(pb, &h, mode);
      int m = note(re_match(pb, s, len, f, &h.regs));
      if (m < 0) fail("re_match fails where re_search matched", f);
      if (f_end >= 0 && m != f_end - f) fail("re_match length", m, f_end - f);
      if (m >= 0) check_regs(pb, h, mode, f, len, len);
      if (snapshot(h, ncmp) != f_regs) fail("re_match registers differ");
      release_regs(pb, &h);
    }
    if (b1 >= 0) {
      int m = note(re_match(pb, s, len, b1, nullptr));
      if (m < 0 && walk_agrees) fail("re_match fails at the backward match", b1);
      if (m >= 0 && walk_agrees && b1_end >= 0 && m != b1_end - b1)
        fail("re_match length at backward match", m, b1_end - b1);
    }
    if (fp >= 0) {
      if (note(re_match(pb, s, len, fp, nullptr)) < 0)
        fail("re_match fails where re_search matched", fp);
      if (fp > 0) {
        int q = static_cast<int>(extra_ % static_cast<unsigned>(fp));
        int mq = note(re_match(pb, s, len, q, nullptr));
        if (mq != -1) fail("re_match succeeds before the first match", q, mq);
      }
    }
    if (b1p >= 0 && b1p < len) {
      int mb = note(re_search(pb, s, len, b1p + 1, len, nullptr));
      if (mb != -1) fail("match after the backward search's result", mb);
    }
    if (failed()) return;

    // Two strings: the same searches over a split subject.
    {
      int k = len ? static_cast<int>((aux_ * 37u + extra_) % (len + 1u)) : 0;
      setup_regs(pb, &h, mode);
      int r = note(re_search_2(pb, s, k, s + k, len - k, 0, len, &h.regs, len));
      if (r != f) fail("re_search_2 differs from re_search", r, f);
      if (r >= 0) check_regs(pb, h, mode, r, len, len);
      if (snapshot(h, ncmp) != f_regs) fail("re_search_2 registers differ");
      release_regs(pb, &h);
      if (fp >= 0) {
        int m2 = note(re_match_2(pb, s, k, s + k, len - k, fp, nullptr, len));
        int m1 = note(re_match(pb, s, len, fp, nullptr));
        if (m2 != m1) fail("re_match_2 differs from re_match", m2, m1);
      }
      if (re_search_2(pb, s, k, s + k, -1, 0, len, nullptr, len) != -2)
        fail("re_search_2 accepted a negative length");
      int stop = len ? static_cast<int>(extra_ % (len + 1u)) : 0;
      setup_regs(pb, &h, mode);
      int rs = note(re_search_2(pb, s, k, s + k, len - k, 0, stop, &h.regs, stop));
      if (rs < -1 || rs > stop) fail("re_search_2 with stop result", rs);
      if (rs >= 0) check_regs(pb, h, mode, rs, len, stop);
      release_regs(pb, &h);
      if (failed()) return;
    }

    // An arbitrary start and range, without registers.
    {
      int start = static_cast<int>(extra_ % (len + 3u)) - 1;
      int range = static_cast<int>(static_cast<int8_t>(aux_ * 17 + extra_));
      int r = note(re_search(pb, s, len, start, range, nullptr));
      if (start < 0 || start > len) {
        if (r != -1) fail("re_search from outside the subject", start, r);
      } else {
        int lo = start, hi = start + range;
        if (hi > len) hi = len;
        if (hi < 0) hi = 0;
        if (lo > hi) {
          int t = lo;
          lo = hi;
          hi = t;
        }
        if (r != -1 && (r < lo || r > hi))
          fail("re_search result outside its range", r, start);
        if (r >= 0 && note(re_match(pb, s, len, r, nullptr)) < 0)
          fail("re_match fails where a ranged re_search matched", r);
        if (range >= 0 && fp >= start && fp <= hi && r != fp)
          fail("ranged forward search missed the first match", r, fp);
        if (range < 0 && b1p >= lo && b1p <= start && r != b1p)
          fail("ranged backward search missed the last match", r, b1p);
      }
    }
  }

  reg_syntax_t syntax_ = 0;
  int cflags_ = 0, eflags_ = 0;
  bool use_translate_ = false;
  int translate_kind_ = 0;
  unsigned nmatch_choice_ = 0, aux_ = 0;
  bool crosscheck_ = false, not_bol_ = false, not_eol_ = false;
  int regs_mode_ = 0;
  bool no_fastmap_ = false, nul_in_pattern_ = false;
  unsigned extra_ = 0;
  std::string pattern_c_, pattern_buf_, subject_, subject_c_;

  int posix_rc_ = -1;
  size_t posix_nsub_ = 0;
  bool posix_matched_ = false;       // regexec with nmatch 0
  bool posix_full_matched_ = false;  // regexec with nmatch re_nsub + 1
  std::vector<regmatch_t> posix_pmatch_;
  std::string failure_;
  bool refused_ = false;  // some search was refused (see note)
};

// Runs one input; "" when every invariant held.
inline std::string check_compile_search(const uint8_t *data, size_t size) {
  return harness(data, size).run();
}

// For the fuzz targets: a violated invariant is a crash.
inline void run_or_abort(const uint8_t *data, size_t size) {
  std::string failure = check_compile_search(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "posre invariant violated: %s\n", failure.c_str());
    abort();
  }
}

}  // namespace posre_fuzz

#endif  // POSRE_FUZZ_COMMON_H
