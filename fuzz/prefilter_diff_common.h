// Differential check of the default search against the reference search,
// shared by fuzz/prefilter_diff_fuzz.cpp (the "C" locale) and
// fuzz/prefilter_diff_utf8_fuzz.cpp ("C.UTF-8").
//
// Every pattern is compiled twice, through regcomp and through
// re_compile_pattern; one copy of each is switched to the reference path
// (posre::set_reference_search), which tries start positions one by one
// with the fastmap and nothing else, while the other searches as the
// engine does by default (candidate starts from a prefilter,
// lib/prefilter/prefilter.cpp, and whatever other strategy the default search
// takes; a case-folded UTF-8 literal's prefilter is ready from the first
// search, posre::set_eager_fold_forms).  The two must give identical
// results for every call: return
// values, every pmatch entry written (or left alone), every register.
//
// Input layout:
//
//   bytes 0-3  syntax word, little-endian, 25 bits (as in fuzz_common.h);
//              used for the pattern buffers when byte 4 says so
//   byte 4     regcomp flags (bits 0-3: REG_EXTENDED, REG_ICASE,
//              REG_NEWLINE, REG_NOSUB); pattern-buffer syntax (bits 4-5:
//              0 and 3 the word regcomp derives from the flags, 1 that word
//              with some bits of bytes 0-3 toggled, 2 bytes 0-3 as they
//              are); raw input (bit 6); translation table on the pattern
//              buffers (bit 7)
//   bytes 5-6  search parameters: start positions, ranges, the split of
//              re_search_2, its stop, the REG_STARTEND window
//   byte 7     more search parameters (with bytes 5-6: the split, the
//              fastmap edit) and flags: not_bol/not_eol (bits 0-1), a
//              general pattern instead of a literal-led one (bit 3, for
//              generated inputs), a caller edit of the fastmap (bit 5),
//              which translation table (bits 6-7); bit 4 gives the default
//              copies a tiny DFA cache budget, one byte when bit 2 is set
//              and 2 KiB otherwise, so that their caches are cleared in the
//              middle of searches (the reference copies keep the default);
//              the subject is then cut to 48 bytes, and a pattern of more
//              than 256 NFA nodes keeps the default budget
//   rest       raw input: pattern, a NUL, subject (as in fuzz_common.h);
//              otherwise the choices of a generator.  Its literal-led
//              patterns are plain literals, alternations with a shared
//              prefix such as Sher(lock|man), literals followed by
//              brackets, stars, groups or back-references, one to three
//              first bytes such as [ab]x or (a|b)c, anchored literals.
//              Its general patterns come from a small grammar: alternations
//              of literals, bytes, `.`, brackets, \w \W \s \S and groups,
//              with stars, + ? and intervals, line, word and buffer anchors
//              anywhere, back-references to closed groups (never
//              repeated, nor inside a repeated group).  The subject is
//              assembled from the pattern's literals, near misses, case
//              variants, spaces, `_`, newlines, NULs, bytes above 0x7f and
//              long runs that make the prefilter propose many candidates;
//              for a general pattern with a back-reference it is cut to 32
//              bytes.  Under a multibyte locale the generator also draws
//              characters of two to six bytes, case pairs of unequal
//              lengths, text that is not UTF-8 and non-ASCII brackets
//
// Inputs saved before bits 3 and 4 of byte 7 had a meaning leave both
// clear, so they still build the pattern and subject they always did.
//
// Calls compared: regexec with nmatch 0, 1, re_nsub + 1 and re_nsub + 3
// under every combination of REG_NOTBOL and REG_NOTEOL, and with
// REG_STARTEND over a window and over the whole subject (NUL bytes
// included); re_search forwards and backwards from several starts, with
// and without registers, under not_bol/not_eol; re_match at several
// positions; re_search_2 and re_match_2 over a split subject, with the
// full and with a shorter stop; searches that want the whole match only
// (one caller-fixed register); and again after the caller has edited the
// fastmap when byte 7 asks for it.
//
// It returns "" when every pair agreed, else a description of the first
// difference.  It judges only agreement; fuzz_common.h checks the
// interface invariants and re2_diff_common.h the matches themselves.
// Cost: four compiles and about a hundred searches of at most a few hundred
// bytes per input (fewer for large patterns); under a tiny budget, where
// nearly every step rebuilds a state, up to about a second under the
// sanitizers.  Not thread-safe
// (re_syntax_options is global).

#ifndef POSRE_PREFILTER_DIFF_COMMON_H
#define POSRE_PREFILTER_DIFF_COMMON_H 1

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "nfa/nfa.h"
#include "posre.h"
#include "prefilter/prefilter.h"
#include "regex.h"

namespace posre_prefilter {

// Choices from the bytes of an input; 0 once they run out.
class chooser {
 public:
  chooser(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  unsigned below(unsigned n) { return p_ < end_ ? *p_++ % n : 0; }
  bool one_in(unsigned n) { return below(n) == 0; }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

// Printable form of a byte string, for reports.
inline std::string escaped(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Generation.
// ---------------------------------------------------------------------------

// Builds a pattern in the basic or extended notation of regcomp, and a
// subject made from the literals the pattern used.
class generator {
 public:
  generator(chooser &c, bool ere) : c_(c), ere_(ere) {}

  // A pattern led by literals.
  std::string pattern() {
    std::string p = lead();
    unsigned more = c_.one_in(3) ? c_.below(3) : 0;
    for (unsigned i = 0; i < more; ++i) p += tail();
    if (c_.one_in(8)) p += alt() + lead();
    return p;
  }

  // A pattern of any shape from a small grammar: alternations of pieces
  // (literals, single bytes, `.`, brackets, \w \W \s \S, groups nested
  // twice at most, each maybe repeated by * + ? or an interval), line,
  // word and buffer anchors, and back-references to closed groups (not
  // repeated, nor the groups around them).  At most ten pieces.
  std::string general_pattern() {
    pieces_left_ = 1 + static_cast<int>(c_.below(10));
    opened_ = 0;
    closed_.clear();
    backrefs_ = 0;
    return alternation(0);
  }

  // Whether the last general pattern refers back to a group.
  bool general_backref() const { return backrefs_ > 0; }

  std::string subject() {
    std::string s;
    std::string last;
    unsigned pieces = 1 + c_.below(10);
    for (unsigned i = 0; i < pieces && s.size() < kMaxSubject; ++i) {
      std::string piece;
      switch (c_.below(11)) {
        case 0: case 1: piece = some_literal(); break;
        case 2: piece = case_variant(some_literal()); break;
        case 3: piece = near_miss(some_literal()); break;
        case 4: case 5: piece = filler(1 + c_.below(6)); break;
        case 6: {
          // A run of the last piece: many candidates, few bytes skipped.
          unsigned n = 2 + c_.below(70);
          const std::string unit = last.empty() ? std::string(1, literal_byte()) : last;
          for (unsigned k = 0; k < n && piece.size() < kMaxSubject; ++k) piece += unit;
          break;
        }
        case 7: {
          // A run of one of a literal's bytes.
          std::string lit = some_literal();
          piece.assign(2 + c_.below(100), lit[c_.below(static_cast<unsigned>(lit.size()))]);
          break;
        }
        case 8: piece = multibyte_piece(); break;
        case 9: {
          std::string lit = some_literal();
          piece = lit.substr(0, c_.below(static_cast<unsigned>(lit.size())) + 1);
          break;
        }
        default: piece = some_literal() + filler(1) + some_literal(); break;
      }
      s += piece;
      last = piece;
    }
    if (s.size() > kMaxSubject) s.resize(kMaxSubject);
    return s;
  }

 private:
  static constexpr size_t kMaxSubject = 600;

  std::string open() const { return ere_ ? "(" : "\\("; }
  std::string close() const { return ere_ ? ")" : "\\)"; }
  std::string alt() const { return ere_ ? "|" : "\\|"; }
  std::string plus() const { return ere_ ? "+" : "\\+"; }
  std::string opt() const { return ere_ ? "?" : "\\?"; }
  std::string interval(const char *body) const {
    return ere_ ? std::string("{") + body + "}" : std::string("\\{") + body + "\\}";
  }

  // Bytes that stand for themselves in every notation.
  unsigned char literal_byte() {
    static const unsigned char bytes[] = {
        'a', 'b', 'c', 'e', 'h', 'k', 'l', 'm', 'n', 'o', 'r', 's', 'x', 'y', 'z',
        'A', 'B', 'E', 'H', 'L', 'M', 'S', 'X', 'Z', '0', '1', '9', ' ', '_', '-',
        ',', '\n', 0x80, 0xa9, 0xb5, 0xc3, 0xc9, 0xe0, 0xe9, 0xff};
    return bytes[c_.below(sizeof bytes)];
  }

  std::string literal() {
    static const char *const words[] = {
        "Sher",  "lock", "man", "Holmes", "ab", "abc", "xyz", "the", "a", "Q",
        "zz",    "Ab",   "aB",  "HOLMES", "sherlock", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac",
        "\xff\xfe", "\x80", "na\xc3\xafve", "\xe9t\xe9", "11", "a a",
        // Literals that overlap themselves: a run of them holds a verified
        // candidate at every position.
        "aa", "aaa", "abab", "xxy"};
    std::string lit;
    if (MB_CUR_MAX > 1 && c_.one_in(5)) {
      lit = wide_piece();
      lits_.push_back(lit);
      return lit;
    }
    switch (c_.below(5)) {
      case 0: case 1:
        lit = words[c_.below(sizeof words / sizeof words[0])];
        break;
      case 2: {
        unsigned n = 1 + c_.below(5);
        for (unsigned i = 0; i < n; ++i) lit += static_cast<char>(literal_byte());
        break;
      }
      case 3:
        lit = case_variant(words[c_.below(sizeof words / sizeof words[0])]);
        break;
      default:
        // Shares a prefix with an earlier literal.
        if (!lits_.empty()) {
          const std::string &old = lits_[c_.below(static_cast<unsigned>(lits_.size()))];
          lit = old.substr(0, c_.below(static_cast<unsigned>(old.size())) + 1) +
                static_cast<char>(literal_byte());
        } else {
          lit = "Sherlock";
        }
    }
    lits_.push_back(lit);
    return lit;
  }

  std::string bracket() {
    if (MB_CUR_MAX > 1 && c_.one_in(4)) return wide_bracket();
    std::string b = "[";
    if (c_.one_in(5)) b += '^';
    unsigned n = 1 + c_.below(3);
    for (unsigned i = 0; i < n; ++i) {
      unsigned char x = literal_byte();
      if (x == '-') x = 'q';
      b += static_cast<char>(x);
      lits_.push_back(std::string(1, static_cast<char>(x)));
    }
    if (c_.one_in(6)) b += "[:upper:]";
    return b + "]";
  }

  std::string lead() {
    switch (c_.below(12)) {
      case 0: case 1: case 2:
        return literal();
      case 3: case 4: {
        // Alternatives after a shared prefix.
        std::string p = literal();
        std::string a = literal();
        std::string b = literal();
        std::string g = open() + a + alt() + b;
        if (c_.one_in(3)) g += alt() + literal();
        return p + g + close();
      }
      case 5:
        // One to three first bytes, then a literal.
        return bracket() + literal();
      case 6: {
        std::string g = open() + literal() + alt() + literal();
        if (c_.one_in(2)) g += alt() + literal();
        return g + close() + literal();
      }
      case 7: {
        // A group, repeated or referred to.
        std::string g = open() + literal() + close();
        switch (c_.below(6)) {
          case 0: return g + literal();
          case 1: return g + "*" + literal();
          case 2: return g + plus() + literal();
          case 3: return g + interval("1,2") + literal();
          case 4: return g + "\\1";
          default: return g + literal() + "\\1";
        }
      }
      case 8: {
        static const char *const anchors[] = {"^", "\\<", "\\b", "\\`", "\\B", "\\w"};
        if (c_.one_in(3)) return literal() + (c_.one_in(2) ? "$" : "\\>");
        return anchors[c_.below(6)] + literal();
      }
      case 9:
        return literal() + (c_.one_in(2) ? "." : "[^x]") + literal();
      case 10:
        return literal() + tail();
      default: {
        std::string lit = literal();
        return lit + static_cast<char>(literal_byte()) + (c_.one_in(2) ? "*" : opt()) +
               literal();
      }
    }
  }

  std::string tail() {
    switch (c_.below(15)) {
      case 0: return bracket();
      case 1: return std::string(1, static_cast<char>(literal_byte())) + "*";
      case 2: return open() + literal() + close() + "*";
      case 3: return "\\1";
      case 4: return ".";
      case 5: return ".*";
      case 6: return "$";
      case 7: return "\\>";
      case 8: return std::string(1, static_cast<char>(literal_byte())) + interval("1,3");
      case 9: return "[[:alpha:]]";
      case 10: return std::string(1, static_cast<char>(literal_byte())) + plus();
      case 11: return open() + literal() + alt() + literal() + close();
      default: return literal();
    }
  }

  std::string alternation(int depth) {
    std::string out = concatenation(depth);
    while (pieces_left_ > 0 && c_.one_in(4)) out += alt() + concatenation(depth);
    return out;
  }

  std::string concatenation(int depth) {
    std::string out = piece(depth);
    while (pieces_left_ > 0 && !c_.one_in(3)) out += piece(depth);
    return out;
  }

  std::string piece(int depth) {
    --pieces_left_;
    if (c_.one_in(6)) {
      static const char *const anchors[] = {"^", "$", "\\b", "\\B", "\\<", "\\>", "\\`", "\\'"};
      return anchors[c_.below(8)];
    }
    const int backrefs_before = backrefs_;
    std::string a = atom(depth);
    // Nothing that holds a back-reference is repeated: the per-start
    // search could spend its work limit on a few dozen bytes.
    if (backrefs_ != backrefs_before) return a;
    switch (c_.below(12)) {
      case 0: case 1: return a + "*";
      case 2: return a + plus();
      case 3: return a + opt();
      case 4: return a + interval("0,2");
      case 5: return a + interval("1,3");
      case 6: return a + interval("2");
      case 7: return a + interval("2,");
      default: return a;
    }
  }

  std::string atom(int depth) {
    switch (c_.below(12)) {
      case 0: case 1: return literal();
      case 2: case 3: {
        const char b = static_cast<char>(literal_byte());
        lits_.push_back(std::string(1, b));
        return std::string(1, b);
      }
      case 4: return ".";
      case 5: case 6: return bracket();
      case 7: {
        static const char *const escapes[] = {"\\w", "\\W", "\\s", "\\S"};
        return escapes[c_.below(4)];
      }
      case 8: case 9: case 10:
        if (depth < 2 && pieces_left_ > 0) {
          const int number = ++opened_;
          std::string g = open() + alternation(depth + 1) + close();
          if (number <= 9) closed_.push_back(number);
          return g;
        }
        return literal();
      default:
        if (!closed_.empty() && c_.one_in(2)) {
          ++backrefs_;
          return "\\" + std::to_string(closed_[c_.below(static_cast<unsigned>(closed_.size()))]);
        }
        return ".";
    }
  }

  std::string some_literal() {
    if (lits_.empty()) return "Sherlock";
    return lits_[c_.below(static_cast<unsigned>(lits_.size()))];
  }

  std::string case_variant(std::string s) {
    bool all = c_.one_in(2);
    for (char &ch : s) {
      if (!all && c_.one_in(2)) continue;
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      else if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return s;
  }

  std::string near_miss(std::string s) {
    unsigned i = c_.below(static_cast<unsigned>(s.size()));
    switch (c_.below(4)) {
      case 0: s[i] = static_cast<char>(literal_byte()); break;
      case 1: s.erase(i, 1); break;
      case 2: s.insert(i, 1, static_cast<char>(literal_byte())); break;
      default: s[i] = static_cast<char>(s[i] ^ 0x20); break;
    }
    return s;
  }

  std::string filler(unsigned n) {
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      unsigned k = c_.below(8);
      if (k == 0) s += '\0';
      else if (k == 1) s += static_cast<char>(0x80 + c_.below(128));
      else s += static_cast<char>(literal_byte());
    }
    return s;
  }

  std::string multibyte_piece() {
    static const char *const pieces[] = {"\xc3\xa9", "\xc3",     "\xa9",         "\xe2\x82",
                                         "\xe2\x82\xac", "\xc3\xc3\xa9", "\xc9", "\xf0\x9f\x98\x80"};
    if (MB_CUR_MAX > 1 && c_.one_in(2)) return wide_piece();
    return pieces[c_.below(sizeof pieces / sizeof pieces[0])];
  }

  // Under a multibyte locale only (so that the C target's inputs keep
  // their meaning): characters of two to six bytes, case pairs whose
  // cases differ in length (dotless i and I, long s and S, the Kelvin sign
  // and k, turned a and U+2C6F), letters and non-letters for the word
  // anchors, byte strings that are not UTF-8 (overlong forms, a
  // surrogate, leads cut short, lone continuation bytes), and letters
  // above 0x7f in several cases (Cyrillic, sigma, u and sharp s, mu).
  std::string wide_piece() {
    static const char *const pieces[] = {
        "\xd0\xb6", "\xd0\x96", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf8\x88\x80\x80\x80",
        "\xfc\x84\x80\x80\x80\x80", "\xf4\x90\x80\x80", "\xc4\xb1", "I", "i", "\xc5\xbf", "S",
        "s", "\xe2\x84\xaa", "k", "K", "\xc9\x90", "\xe2\xb1\xaf", "\xe3\x80\x80", "\xd9\xa3",
        "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf0\x9f\x98", "\x80", "\xbf",
        // Case-folded literals above 0x7f: Cyrillic words in both cases
        // (and the wide o that folds to O), sigma in its three forms, u
        // and sharp s with their capitals, micro sign and Greek mu.
        "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "\xd0\x9c\xd0\x9e\xd0\xa1",
        "\xe1\xb2\x82", "\xcf\x83", "\xcf\x82", "\xce\xa3", "\xc3\xbc", "\xc3\x9c", "\xc3\x9f",
        "\xe1\xba\x9e", "\xc2\xb5", "\xce\x9c", "\xce\xbc", "\xc3\xbc\142er"};
    return pieces[c_.below(sizeof pieces / sizeof pieces[0])];
  }

  // Under a multibyte locale only: brackets with non-ASCII ranges,
  // classes and negations.
  std::string wide_bracket() {
    static const char *const brackets[] = {
        "[\xd0\xb0-\xd1\x8f]", "[^\xd0\xb0-\xd1\x8f]", "[\xc3\xa9-\xd0\xb6]", "[^\xc3\xa9]",
        "[\xe4\xb8\xad\xe2\x82\xac]", "[\xc4\xb1\xc5\xbfk]", "[[:upper:]\xc9\x90]",
        "[^[:alpha:]\n]", "[^a\xf0\x9f\x98\x80]"};
    return brackets[c_.below(sizeof brackets / sizeof brackets[0])];
  }

  chooser &c_;
  bool ere_;
  std::vector<std::string> lits_;
  // general_pattern's state.
  int pieces_left_ = 0;
  int opened_ = 0;
  std::vector<int> closed_;  // numbers of the groups closed so far
  int backrefs_ = 0;  // back-references in the pattern so far
};

// ---------------------------------------------------------------------------
// The comparison.
// ---------------------------------------------------------------------------

// A heap copy of exactly n bytes, so that AddressSanitizer reports any read
// beyond them (a std::string has room and a NUL after its end).
class exact_copy {
 public:
  exact_copy(const char *s, size_t n) : p_(static_cast<char *>(malloc(n ? n : 1))) {
    if (n) memcpy(p_, s, n);
  }
  ~exact_copy() { free(p_); }
  exact_copy(const exact_copy &) = delete;
  exact_copy &operator=(const exact_copy &) = delete;
  const char *data() const { return p_; }

 private:
  char *p_;
};

class differ {
 public:
  differ(const uint8_t *data, size_t size) {
    uint8_t h[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t hn = size < 8 ? size : 8;
    memcpy(h, data, hn);
    word_ = (static_cast<reg_syntax_t>(h[0]) | static_cast<reg_syntax_t>(h[1]) << 8 |
             static_cast<reg_syntax_t>(h[2]) << 16 | static_cast<reg_syntax_t>(h[3]) << 24) &
            0x1FFFFFFul;
    cflags_ = h[4] & 0xF;
    const unsigned syntax_choice = (h[4] >> 4) & 3;
    const bool raw = (h[4] & 0x40) != 0;
    translate_ = (h[4] & 0x80) != 0;
    p5_ = h[5];
    p6_ = h[6];
    p7_ = h[7];
    general_ = (p7_ & 0x08) != 0;
    budget_ = (p7_ & 0x10) == 0 ? 0 : (p7_ & 0x04) != 0 ? 1 : 2048;

    const reg_syntax_t derived = posre_fuzz::syntax_for_cflags(cflags_);
    // Bits whose toggling keeps the notation of the generated patterns.
    const reg_syntax_t toggles = RE_NO_BACKREFS | RE_NO_EXTRA_ESCAPES | RE_NEWLINE_ALTERNATES |
                                 RE_PERIOD_NOT_NUL | RE_PERIOD_MATCHES_NEWLINE |
                                 RE_NONMATCHING_EXCLUDES_NEWLINE | RE_IGNORE_CASE |
                                 RE_BRACKET_ESCAPES | RE_ANCHORS_ANYWHERE | RE_CARET_IS_ANCHOR;
    syntax_ = syntax_choice == 1   ? derived ^ (word_ & toggles)
              : syntax_choice == 2 ? word_
                                   : derived;

    const uint8_t *body = data + hn;
    const size_t body_len = size - hn;
    if (raw) {
      std::string b(reinterpret_cast<const char *>(body), body_len);
      size_t nul = b.find('\0');
      pattern_ = b.substr(0, nul);
      if (nul != std::string::npos) subject_ = b.substr(nul + 1);
    } else {
      chooser c(body, body_len);
      generator g(c, (cflags_ & REG_EXTENDED) != 0);
      pattern_ = general_ ? g.general_pattern() : g.pattern();
      subject_ = g.subject();
      if (general_ && g.general_backref() && subject_.size() > kBackrefSubject)
        subject_.resize(kBackrefSubject);
    }
    if (budget_ && subject_.size() > kBudgetSubject) subject_.resize(kBudgetSubject);
  }

  std::string run() {
    run_posix();
    if (failure_.empty()) run_pattern_buffer();
    return failure_;
  }

  // Gives the default copies this cache budget whatever the pattern's
  // size (fuzz/keywords_diff_common.h: lists of hundreds of nodes under a
  // budget that cannot hold their states).
  void force_budget(size_t bytes) {
    budget_ = bytes;
    forced_budget_ = true;
  }

 private:
  // Under a tiny budget nearly every step of a search rebuilds a state, a
  // cost that grows with the pattern's NFA.  So the budget goes only to
  // patterns of at most kBudgetNodes nodes, and the subject is cut to
  // kBudgetSubject bytes: such an input then takes about a second at most
  // under the sanitizers.
  static constexpr size_t kBudgetSubject = 48;
  static constexpr int kBudgetNodes = 256;
  // Back-references make the per-start search costly (and searches with
  // them can reach its work limit on long subjects): the subjects of
  // general patterns that have one are cut to kBackrefSubject bytes.
  static constexpr size_t kBackrefSubject = 32;
  // The register path costs about the NFA's size for every subject byte of
  // every call, and each input makes about a hundred calls.  The subject
  // is cut so that nodes times bytes stays under kNodeBytes (but not below
  // kMinSubject bytes): a pattern of nested intervals with hundreds of
  // nodes over 600 bytes took minutes under the sanitizers.
  static constexpr size_t kNodeBytes = 16384;
  static constexpr size_t kMinSubject = 48;

  // Patterns of more NFA nodes than kHugeNodes (nested `+`, each of which
  // copies its operand) keep only kHugeSubject bytes: one call of the
  // per-start path over them builds states as wide as the pattern.
  static constexpr size_t kHugeNodes = 16384;
  static constexpr size_t kHugeSubject = 4;

  void fit_subject(const regex_t *compiled) {
    const size_t nodes = static_cast<size_t>(posre::dfa_of(compiled)->nodes_len);
    if (nodes > kHugeNodes) {
      if (subject_.size() > kHugeSubject) subject_.resize(kHugeSubject);
      return;
    }
    if (nodes == 0 || nodes * subject_.size() <= kNodeBytes) return;
    const size_t keep = kNodeBytes / nodes > kMinSubject ? kNodeBytes / nodes : kMinSubject;
    if (subject_.size() > keep) subject_.resize(keep);
  }

  void apply_budget(regex_t *fast) {
    if (budget_ && (forced_budget_ || posre::dfa_of(fast)->nodes_len <= kBudgetNodes))
      posre_set_cache_budget(fast, budget_);
  }

  // Back-references can spend the whole work budget on a subject of a few
  // dozen bytes (a tenth of a second at the default, seconds under the
  // sanitizers, for each of about a hundred calls).  Such patterns get a
  // smaller budget on both copies; a refusal then says only how far each
  // strategy got before it (the default one skips starts the reference
  // tries), so a call that either copy refuses is not compared.
  static constexpr unsigned long long kBackrefWork = 1ull << 15;
  bool refusals_compared_ = true;

  void limit_backrefs(regex_t *fast, regex_t *ref) {
    refusals_compared_ = posre::dfa_of(fast)->nbackref == 0;
    if (refusals_compared_) return;
    posre_set_work_budget(fast, kBackrefWork);
    posre_set_work_budget(ref, kBackrefWork);
  }

  // ---------------------------------------------------------------------
  // Reporting.
  // ---------------------------------------------------------------------
  void differ_on(const std::string &call, const std::string &what) {
    if (!failure_.empty()) return;
    char head[160];
    snprintf(head, sizeof head, "syntax 0x%lx cflags %d translate %d budget %zu; ",
             static_cast<unsigned long>(syntax_), cflags_, translate_ ? 1 : 0, budget_);
    failure_ = std::string(head) + call + ": " + what + "; pattern \"" + escaped(pattern_) +
               "\" subject \"" + escaped(subject_) + "\" (" + std::to_string(subject_.size()) +
               " bytes)";
  }

  static std::string spans(const regmatch_t *pm, size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += std::to_string(pm[i].rm_so) + "," + std::to_string(pm[i].rm_eo);
    }
    return s + "]";
  }

  // ---------------------------------------------------------------------
  // POSIX interface.
  // ---------------------------------------------------------------------
  void run_posix() {
    regex_t fast, ref;
    int rf = regcomp(&fast, pattern_.c_str(), cflags_);
    int rr = regcomp(&ref, pattern_.c_str(), cflags_);
    if (rf != rr) {
      differ_on("regcomp", "results " + std::to_string(rf) + " and " + std::to_string(rr));
    } else if (rf == 0) {
      posre::set_reference_search(&ref, true);
      posre::set_eager_fold_forms(&fast, true);
      apply_budget(&fast);
      limit_backrefs(&fast, &ref);
      fit_subject(&fast);
      posix_searches(&fast, &ref);
    }
    regfree(&fast);
    regfree(&ref);
  }

  void exec_both(const regex_t *fast, const regex_t *ref, const char *s, size_t nmatch,
                 int eflags, regoff_t so = 0, regoff_t eo = 0) {
    std::vector<regmatch_t> pf(nmatch + 2, regmatch_t{-7, -7});
    std::vector<regmatch_t> pr(nmatch + 2, regmatch_t{-7, -7});
    if (eflags & REG_STARTEND) pf[0] = pr[0] = regmatch_t{so, eo};
    const bool pass = nmatch > 0 || (eflags & REG_STARTEND);
    int a = regexec(fast, s, nmatch, pass ? pf.data() : nullptr, eflags);
    int b = regexec(ref, s, nmatch, pass ? pr.data() : nullptr, eflags);
    if (!refusals_compared_ && (a == REG_ESPACE || b == REG_ESPACE)) return;
    bool same = a == b;
    for (size_t i = 0; i < pf.size() && same; ++i)
      same = pf[i].rm_so == pr[i].rm_so && pf[i].rm_eo == pr[i].rm_eo;
    if (same) return;
    char call[128];
    snprintf(call, sizeof call, "regexec nmatch %zu eflags %d window %d,%d", nmatch, eflags,
             static_cast<int>(so), static_cast<int>(eo));
    differ_on(call, "default " + std::to_string(a) + " " + spans(pf.data(), pf.size()) +
                        ", reference " + std::to_string(b) + " " + spans(pr.data(), pr.size()));
  }

  void posix_searches(const regex_t *fast, const regex_t *ref) {
    const std::string subject_c = subject_.substr(0, subject_.find('\0'));
    const exact_copy c_string(subject_c.c_str(), subject_c.size() + 1);
    const size_t nsub = fast->re_nsub;
    const size_t counts[4] = {0, 1, nsub + 1, nsub + 3};
    for (int eflags = 0; eflags < 4 && failure_.empty(); ++eflags)
      for (size_t n : counts) exec_both(fast, ref, c_string.data(), n, eflags);

    // REG_STARTEND: a window of the whole subject, NUL bytes included, and
    // the whole subject.
    const int len = static_cast<int>(subject_.size());
    const int so = static_cast<int>(p5_ % (len + 1u));
    const int eo = so + static_cast<int>(p6_ % (len - so + 1u));
    const int extra = p7_ & (REG_NOTBOL | REG_NOTEOL);
    const exact_copy upto_eo(subject_.data(), static_cast<size_t>(eo));
    const exact_copy whole(subject_.data(), subject_.size());
    for (size_t n : {size_t{1}, nsub + 1}) {
      exec_both(fast, ref, upto_eo.data(), n, REG_STARTEND | extra, so, eo);
      exec_both(fast, ref, whole.data(), n, REG_STARTEND, 0, len);
    }
    exec_both(fast, ref, upto_eo.data(), 0, REG_STARTEND | extra, so, eo);
  }

  // ---------------------------------------------------------------------
  // Pattern-buffer interface.
  // ---------------------------------------------------------------------
  enum call_kind { SEARCH, MATCH, SEARCH_2, MATCH_2 };

  struct call {
    call_kind kind;
    int start;
    int range;  // SEARCH, SEARCH_2
    int split;  // SEARCH_2, MATCH_2: length of the first string
    int stop;   // SEARCH_2, MATCH_2
    bool regs;
    bool fixed_one = false;  // with regs: the caller's arrays of one entry
  };

  int invoke(regex_t *b, const call &c, re_registers *regs) {
    const char *s = whole_->data();
    const int len = static_cast<int>(subject_.size());
    switch (c.kind) {
      case SEARCH: return re_search(b, s, len, c.start, c.range, regs);
      case MATCH: return re_match(b, s, len, c.start, regs);
      case SEARCH_2:
        return re_search_2(b, s, c.split, s + c.split, len - c.split, c.start, c.range, regs,
                           c.stop);
      default:
        return re_match_2(b, s, c.split, s + c.split, len - c.split, c.start, regs, c.stop);
    }
  }

  // Runs one call on both buffers; returns the default copy's result.
  int both(regex_t *fast, regex_t *ref, const call &c) {
    re_registers rf, rr;
    memset(&rf, 0, sizeof rf);
    memset(&rr, 0, sizeof rr);
    regoff_t fixed[4] = {-7, -7, -7, -7};
    if (c.fixed_one) {
      rf = re_registers{1, &fixed[0], &fixed[1]};
      rr = re_registers{1, &fixed[2], &fixed[3]};
    }
    fast->regs_allocated = ref->regs_allocated = c.fixed_one ? REGS_CALLER_FIXED : REGS_NONE;
    int a = invoke(fast, c, c.regs ? &rf : nullptr);
    int b = invoke(ref, c, c.regs ? &rr : nullptr);
    std::string what;
    if (!refusals_compared_ && (a == -2 || b == -2)) {
      // not compared (limit_backrefs)
    } else if (a != b) {
      what = "results " + std::to_string(a) + " and " + std::to_string(b);
    } else if (rf.num_regs != rr.num_regs || (rf.start == nullptr) != (rr.start == nullptr)) {
      what = "register counts " + std::to_string(rf.num_regs) + " and " +
             std::to_string(rr.num_regs);
    } else if (rf.start != nullptr) {
      for (unsigned i = 0; i < rf.num_regs && what.empty(); ++i)
        if (rf.start[i] != rr.start[i] || rf.end[i] != rr.end[i])
          what = "register " + std::to_string(i) + ": " + std::to_string(rf.start[i]) + "," +
                 std::to_string(rf.end[i]) + " and " + std::to_string(rr.start[i]) + "," +
                 std::to_string(rr.end[i]);
    }
    if (!c.fixed_one) {
      free(rf.start);
      free(rf.end);
      free(rr.start);
      free(rr.end);
    }
    fast->regs_allocated = ref->regs_allocated = REGS_NONE;
    if (!what.empty()) {
      static const char *const names[] = {"re_search", "re_match", "re_search_2",
                                          "re_match_2"};
      char buf[160];
      const char *regs = !c.regs ? "none" : c.fixed_one ? "one fixed" : "growable";
      snprintf(buf, sizeof buf,
               "%s start %d range %d split %d stop %d regs %s not_bol %d not_eol %d", names[c.kind],
               c.start, c.range, c.split, c.stop, regs, fast->not_bol, fast->not_eol);
      differ_on(buf, what);
    }
    return a;
  }

  void run_pattern_buffer() {
    re_set_syntax(syntax_);
    regex_t fast, ref;
    memset(&fast, 0, sizeof fast);
    memset(&ref, 0, sizeof ref);
    char fastmap_f[256], fastmap_r[256];
    fast.fastmap = fastmap_f;
    ref.fastmap = fastmap_r;
    if (translate_) fast.translate = ref.translate = posre_fuzz::translate_table(p7_ >> 6);
    const char *ef = re_compile_pattern(pattern_.data(), pattern_.size(), &fast);
    const char *er = re_compile_pattern(pattern_.data(), pattern_.size(), &ref);
    if ((ef == nullptr) != (er == nullptr) || (ef && strcmp(ef, er) != 0)) {
      differ_on("re_compile_pattern", std::string(ef ? ef : "ok") + " and " + (er ? er : "ok"));
    } else if (ef == nullptr) {
      posre::set_reference_search(&ref, true);
      posre::set_eager_fold_forms(&fast, true);
      apply_budget(&fast);
      limit_backrefs(&fast, &ref);
      fit_subject(&fast);
      fast.no_sub = ref.no_sub = (cflags_ & REG_NOSUB) != 0;
      fast.newline_anchor = ref.newline_anchor = (cflags_ & REG_NEWLINE) != 0;
      buffer_searches(&fast, &ref);
      if (failure_.empty() && (p7_ & 0x20)) {
        // The fastmap is the caller's to edit: the same edit on both.
        re_compile_fastmap(&fast);
        re_compile_fastmap(&ref);
        const unsigned char flips[3] = {static_cast<unsigned char>(p5_), static_cast<unsigned char>(p6_ ^ p5_),
                                        static_cast<unsigned char>(p7_ * 7u)};
        for (unsigned char x : flips) {
          fast.fastmap[x] = static_cast<char>(!fast.fastmap[x]);
          ref.fastmap[x] = static_cast<char>(!ref.fastmap[x]);
        }
        buffer_searches(&fast, &ref);
      }
    }
    fast.translate = ref.translate = nullptr;  // the caller's, not to be freed
    fast.fastmap = ref.fastmap = nullptr;
    regfree(&fast);
    regfree(&ref);
  }

  void buffer_searches(regex_t *fast, regex_t *ref) {
    const exact_copy whole(subject_.data(), subject_.size());
    whole_ = &whole;
    const int len = static_cast<int>(subject_.size());
    const int a = static_cast<int>(p5_ % (len + 1u));
    const int b = static_cast<int>((p5_ * 7u + p6_) % (len + 1u));
    const int short_range = static_cast<int>(p6_ % 17u);
    const int split = static_cast<int>((p5_ * 37u + p7_) % (len + 1u));
    const int stop = static_cast<int>(p6_ % (len + 1u));

    for (int flags = 0; flags < 4 && failure_.empty(); ++flags) {
      fast->not_bol = ref->not_bol = flags & 1;
      fast->not_eol = ref->not_eol = (flags >> 1) & 1;
      both(fast, ref, call{SEARCH, 0, len, 0, 0, false});
      both(fast, ref, call{SEARCH, 0, len, 0, 0, true});
    }
    const unsigned bits = p7_ & 3u;
    fast->not_bol = ref->not_bol = bits & 1;
    fast->not_eol = ref->not_eol = bits >> 1;

    int first = -1;
    for (bool regs : {false, true}) {
      first = both(fast, ref, call{SEARCH, 0, len, 0, 0, regs});
      both(fast, ref, call{SEARCH, a, len - a, 0, 0, regs});
      both(fast, ref, call{SEARCH, a, short_range, 0, 0, regs});
      both(fast, ref, call{SEARCH, b, len, 0, 0, regs});
      both(fast, ref, call{SEARCH, len, -len, 0, 0, regs});
      both(fast, ref, call{SEARCH, b, -b, 0, 0, regs});
      both(fast, ref, call{SEARCH, b, -short_range, 0, 0, regs});
      both(fast, ref, call{MATCH, a, 0, 0, 0, regs});
      if (first >= 0) both(fast, ref, call{MATCH, first, 0, 0, 0, regs});
      both(fast, ref, call{SEARCH_2, 0, len, split, len, regs});
      both(fast, ref, call{SEARCH_2, 0, len, split, stop, regs});
      both(fast, ref, call{SEARCH_2, a, len, split, stop, regs});
      both(fast, ref, call{SEARCH_2, len, -len, split, len, regs});
      if (first >= 0) both(fast, ref, call{MATCH_2, first, 0, split, len, regs});
      if (first >= 0 && first < len) both(fast, ref, call{SEARCH, first + 1, len, 0, 0, regs});
      if (!failure_.empty()) break;
    }
    // The whole match only, in the caller's single register.
    both(fast, ref, call{SEARCH, 0, len, 0, 0, true, true});
    both(fast, ref, call{SEARCH, len, -len, 0, 0, true, true});
    both(fast, ref, call{SEARCH_2, a, len, split, stop, true, true});
    whole_ = nullptr;
  }

  reg_syntax_t word_ = 0, syntax_ = 0;
  int cflags_ = 0;
  bool translate_ = false;
  bool general_ = false;  // generated inputs: general_pattern, not pattern
  size_t budget_ = 0;     // cache budget of the default copies; 0: the default
  bool forced_budget_ = false;  // budget_ applies to patterns of any size
  unsigned p5_ = 0, p6_ = 0, p7_ = 0;
  std::string pattern_, subject_;
  const exact_copy *whole_ = nullptr;  // the subject of the pattern-buffer searches
  std::string failure_;
};

// Runs one input; "" when the default and the reference searches agreed
// on every call.
inline std::string check_prefilter_diff(const uint8_t *data, size_t size) {
  return differ(data, size).run();
}

// For the fuzz targets: a difference is a crash.
inline void run_or_abort(const uint8_t *data, size_t size) {
  std::string failure = check_prefilter_diff(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "default and reference searches differ: %s\n", failure.c_str());
    abort();
  }
}

}  // namespace posre_prefilter

#endif  // POSRE_PREFILTER_DIFF_COMMON_H
