// Differential checking of posre against RE2, shared by
// tests/re2_diff_test.cpp (fixed seed) and fuzz/re2_diff_fuzz.cpp
// (choices from the fuzzer's bytes).
//
// A generator builds small extended regular expressions as trees, from a
// stream of choices: literals, the period, bracket expressions (single
// characters, ranges, character classes, a leading ']' and a trailing
// '-'), groups, alternation, the anchors, and the repetition operators *,
// +, ? and {m}, {m,}, {m,n} with small bounds.  It never produces
// back-references, word or buffer operators, collating elements or
// equivalence classes, {,n}, or an empty alternative: constructs that RE2
// lacks or reads differently.  Patterns stay ASCII: RE2 (2022-06-01) in
// Latin-1 mode loses matches of alternatives that begin with the same
// literal above 0x7f ("\xe9|\xe9" finds nothing in "\xe9"); subjects do
// carry such bytes, for the period, non-matching lists and classes.  Each tree is rendered twice: as the ERE that
// regcomp gets, and as the pattern RE2 gets, which differs in one place:
// under REG_NEWLINE a non-matching bracket list never matches newline in
// posre, so RE2's copy lists the newline explicitly ([^a] becomes [^a\n]).
//
// The RE2 side runs with posix_syntax, longest_match and Latin-1 encoding
// (one byte, one character, as in the C locale).  Without REG_NEWLINE
// posre's period matches newline and ^ and $ match only at the ends of the
// subject: RE2 gets dot_nl and one_line.  With REG_NEWLINE the period
// excludes newline and ^ and $ also match after and before each newline:
// RE2 gets neither option (under posix_syntax, one_line off makes ^ and $
// line anchors).  never_nl is not used: it changes how RE2 splits the text
// rather than what a class matches.  Case-insensitive runs (REG_ICASE
// against case_sensitive off) keep to ASCII, because RE2 folds Latin-1
// letters that the C locale leaves alone, and leave out [:upper:] and
// [:lower:].
//
// Anchors anywhere in the pattern, including inside operands that the
// parser copies to expand a repetition (+, {2}, {1,3}, ...), are generated
// and compared like any other construct, over subjects with newlines in
// both modes.  A compile that this engine refuses for its size
// (REG_ESPACE, the documented work limits) is skipped.
//
// Only the whole-match span is compared: RE2 does not compute POSIX
// sub-match positions.  A disagreement is shrunk (subject characters and
// tree nodes removed while it persists) into a minimal reproducer.
// Cost: one RE2 and one posre compile per pattern and mode, and one search
// of a short subject per comparison; both engines are linear here.

#ifndef POSRE_RE2_DIFF_COMMON_H
#define POSRE_RE2_DIFF_COMMON_H 1

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "regex.h"

namespace posre_re2 {

// Source of choices: a seeded generator or the bytes of a fuzz input.
class chooser {
 public:
  virtual ~chooser() = default;
  // A value in 0 .. n-1 (n > 0).
  virtual unsigned below(unsigned n) = 0;
  bool one_in(unsigned n) { return below(n) == 0; }
};

class seeded_chooser : public chooser {
 public:
  explicit seeded_chooser(uint32_t seed) : gen_(seed) {}
  unsigned below(unsigned n) override {
    return static_cast<unsigned>(gen_() % n);
  }

 private:
  std::mt19937 gen_;  // its output sequence is fixed by the standard
};

class byte_chooser : public chooser {
 public:
  byte_chooser(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  unsigned below(unsigned n) override {
    return pos_ < size_ ? data_[pos_++] % n : 0;
  }
  bool exhausted() const { return pos_ >= size_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// One node of a generated expression.
struct rx {
  enum kind_t { ALT, CAT, REPEAT, GROUP, LIT, DOT, BRACKET, BOL, EOL };
  kind_t kind = LIT;
  std::vector<rx> kids;
  unsigned char ch = 'a';          // LIT
  int min = 0, max = -1;           // REPEAT; max -1 is unbounded
  bool negated = false;            // BRACKET
  std::vector<std::string> items;  // BRACKET elements as written
};

struct mode {
  bool newline = false;  // REG_NEWLINE
  bool icase = false;    // REG_ICASE
};

// ---------------------------------------------------------------------------
// Generation.
// ---------------------------------------------------------------------------

class generator {
 public:
  generator(chooser &c, bool icase) : c_(c), icase_(icase) {}

  rx expression() { return alternation(0); }

  std::string subject() {
    std::string s;
    unsigned n = c_.below(11);
    for (unsigned i = 0; i < n; ++i) s += subject_char();
    return s;
  }

 private:
  rx alternation(int depth) {
    rx node;
    node.kind = rx::ALT;
    unsigned n = c_.one_in(4) ? 2 + c_.below(2) : 1;
    for (unsigned i = 0; i < n; ++i) node.kids.push_back(concatenation(depth));
    return n == 1 ? node.kids[0] : node;
  }

  rx concatenation(int depth) {
    rx node;
    node.kind = rx::CAT;
    unsigned n = 1 + c_.below(4);
    for (unsigned i = 0; i < n; ++i) node.kids.push_back(piece(depth));
    return n == 1 ? node.kids[0] : node;
  }

  rx piece(int depth) {
    rx a = atom(depth);
    if (!c_.one_in(3)) return a;
    rx r;
    r.kind = rx::REPEAT;
    switch (c_.below(6)) {
      case 0: r.min = 0; r.max = -1; break;            // *
      case 1: r.min = 1; r.max = -1; break;            // +
      case 2: r.min = 0; r.max = 1; break;             // ?
      case 3: r.min = r.max = static_cast<int>(c_.below(4)); break;  // {m}
      case 4: r.min = static_cast<int>(c_.below(3)); r.max = -1; break;  // {m,}
      default:
        r.min = static_cast<int>(c_.below(3));
        r.max = r.min + static_cast<int>(c_.below(3));  // {m,n}
    }
    r.kids.push_back(a);
    return r;
  }

  rx atom(int depth) {
    rx node;
    unsigned k = c_.below(20);
    if (k < 8) {
      node.kind = rx::LIT;
      node.ch = literal_char();
    } else if (k < 10) {
      node.kind = rx::DOT;
    } else if (k < 14) {
      bracket(&node);
    } else if (k < 17 && depth < 3) {
      node.kind = rx::GROUP;
      node.kids.push_back(alternation(depth + 1));
    } else if (k == 17) {
      node.kind = rx::BOL;
    } else if (k == 18) {
      node.kind = rx::EOL;
    } else {
      node.kind = rx::LIT;
      node.ch = literal_char();
    }
    return node;
  }

  void bracket(rx *node) {
    node->kind = rx::BRACKET;
    node->negated = c_.one_in(3);
    if (c_.one_in(8)) node->items.push_back("]");
    unsigned n = 1 + c_.below(3);
    for (unsigned i = 0; i < n; ++i) {
      switch (c_.below(6)) {
        case 0: case 1: case 2:
          node->items.push_back(std::string(1, static_cast<char>(
                                                   bracket_char())));
          break;
        case 3: case 4: {
          static const char letters[] = "abcdx";
          unsigned lo = c_.below(4), hi = lo + c_.below(5 - lo);
          std::string r = {letters[lo], '-', letters[hi]};
          if (icase_ && c_.one_in(3)) {
            r[0] = static_cast<char>(r[0] - 32);
            r[2] = static_cast<char>(r[2] - 32);
          }
          node->items.push_back(r);
          break;
        }
        default:
          node->items.push_back(char_class());
      }
    }
    if (c_.one_in(8)) node->items.push_back("-");
  }

  std::string char_class() {
    static const char *const all[] = {
        "alpha", "digit", "alnum", "space", "punct", "blank",
        "cntrl", "print", "graph", "xdigit", "upper", "lower"};
    unsigned n = icase_ ? 10 : 12;
    return std::string("[:") + all[c_.below(n)] + ":]";
  }

  unsigned char literal_char() {
    static const char common[] = "abc";
    static const char rare[] = "xAB01-. *()[|^$+?{\\";
    if (!c_.one_in(4)) return static_cast<unsigned char>(common[c_.below(3)]);
    return static_cast<unsigned char>(rare[c_.below(sizeof rare - 1)]);
  }

  unsigned char bracket_char() {
    static const char chars[] = "abcxAB0.* $|(";
    return static_cast<unsigned char>(chars[c_.below(sizeof chars - 1)]);
  }

  unsigned char subject_char() {
    static const char common[] = "abc";
    static const char rare[] = "\nxAB01-. *()[|^$+?{\\\t";
    if (!c_.one_in(3)) return static_cast<unsigned char>(common[c_.below(3)]);
    if (!icase_ && c_.one_in(8)) return c_.one_in(2) ? 0xE9 : 0xC9;
    return static_cast<unsigned char>(rare[c_.below(sizeof rare - 1)]);
  }

  chooser &c_;
  bool icase_;
};

// ---------------------------------------------------------------------------
// Rendering.
// ---------------------------------------------------------------------------

// `for_re2` selects RE2's copy (see the file comment); `newline` is the
// REG_NEWLINE mode.
inline std::string render(const rx &n, bool for_re2, bool newline) {
  auto sub = [&](const rx &k) { return render(k, for_re2, newline); };
  switch (n.kind) {
    case rx::LIT: {
      static const char meta[] = ".[]()*+?{}|^$\\";
      std::string s;
      if (n.ch != 0 && strchr(meta, n.ch) != nullptr) s += '\\';
      s += static_cast<char>(n.ch);
      return s;
    }
    case rx::DOT: return ".";
    case rx::BOL: return "^";
    case rx::EOL: return "$";
    case rx::BRACKET: {
      std::string s = n.negated ? "[^" : "[";
      std::vector<std::string> items = n.items;
      if (for_re2 && newline && n.negated) {
        size_t at = !items.empty() && items[0] == "]" ? 1 : 0;
        items.insert(items.begin() + static_cast<long>(at), "\n");
      }
      for (const auto &i : items) s += i;
      return s + "]";
    }
    case rx::GROUP: return "(" + sub(n.kids[0]) + ")";
    case rx::CAT: {
      std::string s;
      for (const auto &k : n.kids)
        s += k.kind == rx::ALT ? "(" + sub(k) + ")" : sub(k);
      return s;
    }
    case rx::ALT: {
      std::string s;
      for (size_t i = 0; i < n.kids.size(); ++i) {
        if (i) s += "|";
        s += sub(n.kids[i]);
      }
      return s;
    }
    case rx::REPEAT: {
      const rx &k = n.kids[0];
      bool simple = k.kind == rx::LIT || k.kind == rx::DOT ||
                    k.kind == rx::BRACKET || k.kind == rx::GROUP;
      std::string s = simple ? sub(k) : "(" + sub(k) + ")";
      if (n.min == 0 && n.max == -1) return s + "*";
      if (n.min == 1 && n.max == -1) return s + "+";
      if (n.min == 0 && n.max == 1) return s + "?";
      if (n.max == -1) return s + "{" + std::to_string(n.min) + ",}";
      if (n.min == n.max) return s + "{" + std::to_string(n.min) + "}";
      return s + "{" + std::to_string(n.min) + "," + std::to_string(n.max) +
             "}";
    }
  }
  return "";
}

// C-like quoting for reports.
inline std::string quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------
// Running both engines.
// ---------------------------------------------------------------------------

// A compiled pair.  `ok_ours`/`ok_re2` tell whether each side compiled.
class pair {
 public:
  pair(const rx &tree, mode m)
      : m_(m),
        ours_text_(render(tree, false, m.newline)),
        re2_text_(render(tree, true, m.newline)),
        re2_(re2_text_, options(m)) {
    memset(&re_, 0, sizeof re_);
    int cflags = REG_EXTENDED | (m.newline ? REG_NEWLINE : 0) |
                 (m.icase ? REG_ICASE : 0);
    compile_rc_ = regcomp(&re_, ours_text_.c_str(), cflags);
  }
  ~pair() { regfree(&re_); }
  pair(const pair &) = delete;
  pair &operator=(const pair &) = delete;

  bool ok_ours() const { return compile_rc_ == 0; }
  bool ok_re2() const { return re2_.ok(); }
  int compile_rc() const { return compile_rc_; }
  const std::string &ours_text() const { return ours_text_; }
  const std::string &re2_text() const { return re2_text_; }
  const std::string &re2_error() const { return re2_.error(); }

  // Whole-match span, or (-1,-1) for no match.
  regmatch_t ours(const std::string &subject) const {
    regmatch_t m{-1, -1};
    if (regexec(&re_, subject.c_str(), 1, &m, 0) != 0) m = {-1, -1};
    return m;
  }
  regmatch_t theirs(const std::string &subject) const {
    re2::StringPiece text(subject), found;
    if (!re2_.Match(text, 0, text.size(), RE2::UNANCHORED, &found, 1))
      return {-1, -1};
    regoff_t so = static_cast<regoff_t>(found.data() - text.data());
    return {so, static_cast<regoff_t>(so + found.size())};
  }

  static RE2::Options options(mode m) {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_posix_syntax(true);
    o.set_longest_match(true);
    o.set_log_errors(false);
    o.set_case_sensitive(!m.icase);
    o.set_dot_nl(!m.newline);
    o.set_one_line(!m.newline);
    o.set_never_nl(false);
    return o;
  }

 private:
  mode m_;
  std::string ours_text_, re2_text_;
  RE2 re2_;
  regex_t re_;
  int compile_rc_ = 0;
};

// Whether the tree disagrees on `subject` (or in whether it compiles).
inline bool disagrees(const rx &tree, mode m, const std::string &subject) {
  pair p(tree, m);
  if (p.ok_ours() != p.ok_re2()) return true;
  if (!p.ok_ours()) return false;
  regmatch_t a = p.ours(subject), b = p.theirs(subject);
  return a.rm_so != b.rm_so || a.rm_eo != b.rm_eo;
}

// Every tree that differs from `n` by one local simplification.
inline void simplifications(const rx &n, std::vector<rx> *out) {
  // The node itself replaced.
  for (const auto &k : n.kids) out->push_back(k);
  if (n.kind != rx::LIT || n.ch != 'a') {
    rx lit;
    lit.kind = rx::LIT;
    out->push_back(lit);
  }
  if ((n.kind == rx::CAT || n.kind == rx::ALT) && n.kids.size() > 1)
    for (size_t j = 0; j < n.kids.size(); ++j) {
      rx c = n;
      c.kids.erase(c.kids.begin() + static_cast<long>(j));
      out->push_back(c.kids.size() == 1 ? c.kids[0] : c);
    }
  if (n.kind == rx::BRACKET && n.items.size() > 1)
    for (size_t j = 0; j < n.items.size(); ++j) {
      rx c = n;
      c.items.erase(c.items.begin() + static_cast<long>(j));
      out->push_back(c);
    }
  if (n.kind == rx::BRACKET && n.negated) {
    rx c = n;
    c.negated = false;
    out->push_back(c);
  }
  // A descendant simplified.
  for (size_t j = 0; j < n.kids.size(); ++j) {
    std::vector<rx> sub;
    simplifications(n.kids[j], &sub);
    for (auto &s : sub) {
      rx c = n;
      c.kids[j] = std::move(s);
      out->push_back(std::move(c));
    }
  }
}

// A found disagreement, shrunk.
struct finding {
  std::string ours_pattern, re2_pattern, subject;
  mode m;
  bool compile_differs = false;
  int compile_rc = 0;
  std::string re2_error;
  regmatch_t ours{-1, -1}, theirs{-1, -1};

  std::string describe() const {
    std::string s = "regcomp(" + quote(ours_pattern) + ", REG_EXTENDED";
    if (m.newline) s += "|REG_NEWLINE";
    if (m.icase) s += "|REG_ICASE";
    s += ")";
    if (compile_differs) {
      s += compile_rc ? " fails with code " + std::to_string(compile_rc)
                      : " compiles";
      s += "; RE2 " + quote(re2_pattern) +
           (re2_error.empty() ? " compiles" : " fails: " + re2_error);
      return s;
    }
    auto span = [](regmatch_t x) {
      return x.rm_so < 0 ? std::string("no match")
                         : "(" + std::to_string(x.rm_so) + "," +
                               std::to_string(x.rm_eo) + ")";
    };
    s += " on " + quote(subject) + ": posre " + span(ours) + ", RE2 " +
         quote(re2_pattern) + " " + span(theirs);
    return s;
  }
};

// Shrinks a disagreement of `tree` on `subject` and describes the result.
inline finding shrink(rx tree, mode m, std::string subject) {
  for (int round = 0; round < 200; ++round) {
    bool progress = false;
    for (size_t i = 0; i < subject.size() && !progress; ++i) {
      std::string t = subject;
      t.erase(i, 1);
      if (disagrees(tree, m, t)) {
        subject = t;
        progress = true;
      }
    }
    if (progress) continue;
    std::vector<rx> candidates;
    simplifications(tree, &candidates);
    for (auto &c : candidates)
      if (disagrees(c, m, subject)) {
        tree = std::move(c);
        progress = true;
        break;
      }
    if (!progress) break;
  }
  finding f;
  pair p(tree, m);
  f.ours_pattern = p.ours_text();
  f.re2_pattern = p.re2_text();
  f.subject = subject;
  f.m = m;
  f.compile_rc = p.compile_rc();
  f.compile_differs = p.ok_ours() != p.ok_re2();
  if (!p.ok_re2()) f.re2_error = p.re2_error();
  if (!f.compile_differs && p.ok_ours()) {
    f.ours = p.ours(subject);
    f.theirs = p.theirs(subject);
  }
  return f;
}

// Generates one expression and a few subjects from `c` and compares both
// engines in the given mode; appends a shrunk finding on disagreement.
// Returns the number of comparisons made.
inline int compare_one(chooser &c, mode m, int subjects,
                       std::vector<finding> *findings) {
  generator g(c, m.icase);
  rx tree = g.expression();
  pair p(tree, m);
  // A compile refused for its size (REG_ESPACE: the expansion or closure
  // work limits, see the README's Limits) is this engine's documented
  // answer, not a disagreement.
  if (p.compile_rc() == REG_ESPACE && p.ok_re2()) return 0;
  if (p.ok_ours() != p.ok_re2()) {
    findings->push_back(shrink(tree, m, ""));
    return 1;
  }
  if (!p.ok_ours()) return 1;
  int made = 0;
  for (int i = 0; i < subjects; ++i) {
    std::string s = g.subject();
    regmatch_t a = p.ours(s), b = p.theirs(s);
    ++made;
    if (a.rm_so != b.rm_so || a.rm_eo != b.rm_eo) {
      findings->push_back(shrink(tree, m, s));
      break;
    }
  }
  return made;
}

}  // namespace posre_re2

#endif  // POSRE_RE2_DIFF_COMMON_H
