// Test helpers for the pattern compiler's front half.
//
// ParsedPattern parses a pattern with posre::parse into a compiled-pattern
// record set up by the engine's init_dfa, so the parser can be tested
// without the compile entry point, the analysis or the matcher.  It owns
// everything and releases it with the engine's own functions.
//
// dump_tree prints a syntax tree compactly, e.g. "cat{alt{a,-},end}"; see
// dump_node for the leaf names.  dump_nodes prints the node array in index
// order.  tree_links_ok checks the parent/operand links.  All walks use
// explicit stacks, so trees of any depth can be printed and checked.
//
// Used by tests/parse_test.cpp; other tests may use it freely.

#ifndef POSRE_TESTS_SUPPORT_TREE_DUMP_H
#define POSRE_TESTS_SUPPORT_TREE_DUMP_H

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nfa/compiler.h"

namespace posre_test {

// A byte as it appears in a dump: letters and digits bare, other printable
// ASCII quoted ('*'), everything else as \xNN.
inline std::string dump_byte(unsigned char c) {
  char buf[8];
  if (isalnum(c) && c < 0x80) {
    buf[0] = static_cast<char>(c);
    buf[1] = '\0';
  } else if (c > 0x20 && c < 0x7f && c != '\'' && c != '\\') {
    snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    snprintf(buf, sizeof buf, "\\x%02x", c);
  }
  return buf;
}

// A byte inside set[...]: printable ASCII bare except \ ] - ^, else \xNN.
inline std::string dump_set_byte(int c) {
  char buf[8];
  if (c > 0x20 && c < 0x7f && c != '\\' && c != ']' && c != '-' && c != '^') {
    buf[0] = static_cast<char>(c);
    buf[1] = '\0';
  } else {
    snprintf(buf, sizeof buf, "\\x%02x", c);
  }
  return buf;
}

// A byte set as runs: "a-c" for three or more consecutive members.
inline std::string dump_bitset(const posre::bitset_word_t *set) {
  std::string out;
  for (int b = 0; b < 256;) {
    if (!posre::bitset_contain(set, b)) {
      ++b;
      continue;
    }
    int e = b;
    while (e + 1 < 256 && posre::bitset_contain(set, e + 1)) ++e;
    if (e - b >= 2) {
      out += dump_set_byte(b) + "-" + dump_set_byte(e);
    } else {
      for (int i = b; i <= e; ++i) out += dump_set_byte(i);
    }
    b = e + 1;
  }
  return out;
}

inline std::string dump_wchar(wchar_t wc) {
  char buf[16];
  if (wc > 0x20 && wc < 0x7f && wc != '\\' && wc != ']' && wc != '-' && wc != '^' && wc != ':') {
    buf[0] = static_cast<char>(wc);
    buf[1] = '\0';
  } else {
    snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(wc));
  }
  return buf;
}

// A character set: "^" when non-matching, then the characters, the ranges
// and the classes (":alpha:"; ":?:" for a class wctype does not know).
inline std::string dump_charset(const posre::re_charset_t *cs) {
  static const char *const names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                      "lower", "print", "punct", "space", "upper", "xdigit"};
  std::string out = cs->non_match ? "^" : "";
  for (int i = 0; i < cs->nmbchars; ++i) out += dump_wchar(cs->mbchars[i]);
  for (int i = 0; i < cs->nranges; ++i)
    out += dump_wchar(cs->range_starts[i]) + "-" + dump_wchar(cs->range_ends[i]);
  for (int i = 0; i < cs->nchar_classes; ++i) {
    const char *name = "?";
    for (const char *n : names)
      if (cs->char_classes[i] != 0 && wctype(n) == cs->char_classes[i]) name = n;
    out += std::string(":") + name + ":";
  }
  return out;
}

// One NFA node:
//   CHARACTER        its byte (dump_byte)
//   END_OF_RE        end            OP_PERIOD      any
//   OP_BACK_REF      ref<n>         OP_OPEN_SUBEXP open<i>   OP_CLOSE_SUBEXP close<i>
//   OP_ALT alt, OP_DUP_ASTERISK star, OP_DUP_QUESTION opt
//   ANCHOR           bol eol bos eos bow eow nwb (line, buffer, word first/last, inside word)
//   SIMPLE_BRACKET   set[bytes]     COMPLEX_BRACKET mb[charset]
// followed by /d when duplicated, /o when opt_subexp, /p when a CHARACTER
// has mb_partial (the flag means nothing on other nodes).
inline std::string dump_node(const posre::re_token_t &node) {
  using namespace posre;
  std::string out;
  switch (node.type) {
    case CHARACTER: out = dump_byte(node.opr.c); break;
    case END_OF_RE: out = "end"; break;
    case OP_PERIOD: out = "any"; break;
    case OP_BACK_REF: out = "ref" + std::to_string(node.opr.idx); break;
    case OP_OPEN_SUBEXP: out = "open" + std::to_string(node.opr.idx); break;
    case OP_CLOSE_SUBEXP: out = "close" + std::to_string(node.opr.idx); break;
    case OP_ALT: out = "alt"; break;
    case OP_DUP_ASTERISK: out = "star"; break;
    case OP_DUP_QUESTION: out = "opt"; break;
    case SIMPLE_BRACKET: out = "set[" + dump_bitset(node.opr.sbcset) + "]"; break;
    case COMPLEX_BRACKET: out = "mb[" + dump_charset(node.opr.mbcset) + "]"; break;
    case ANCHOR:
      switch (node.opr.ctx_type) {
        case LINE_FIRST: out = "bol"; break;
        case LINE_LAST: out = "eol"; break;
        case BUF_FIRST: out = "bos"; break;
        case BUF_LAST: out = "eos"; break;
        case WORD_FIRST: out = "bow"; break;
        case WORD_LAST: out = "eow"; break;
        case INSIDE_WORD: out = "nwb"; break;
        default: out = "anchor?"; break;
      }
      break;
    default: out = "type" + std::to_string(node.type); break;
  }
  if (node.duplicated) out += "/d";
  if (node.opt_subexp) out += "/o";
  if (node.mb_partial && node.type == CHARACTER) out += "/p";
  return out;
}

// The tree: cat{L,R}, alt{L,R}, star{E}, opt{E}, leaves by dump_node, "-"
// for a missing operand.
inline std::string dump_tree(const posre::re_dfa_t *dfa, const posre::bin_tree_t *root) {
  using namespace posre;
  if (root == nullptr) return "(null)";
  // Work items: a tree node to print (possibly null) or a literal.
  std::vector<std::pair<const bin_tree_t *, const char *>> todo{{root, nullptr}};
  std::string out;
  while (!todo.empty()) {
    auto [node, literal] = todo.back();
    todo.pop_back();
    if (literal != nullptr) {
      out += literal;
      continue;
    }
    if (node == nullptr) {
      out += "-";
      continue;
    }
    int kind = CONCAT;
    if (node->type == CONCAT) {
      out += "cat";
    } else {
      out += dump_node(dfa->nodes[node->node_idx]);
      kind = dfa->nodes[node->node_idx].type;
    }
    if (kind == CONCAT || kind == OP_ALT) {
      todo.push_back({nullptr, "}"});
      todo.push_back({node->right, nullptr});
      todo.push_back({nullptr, ","});
      todo.push_back({node->left, nullptr});
      todo.push_back({nullptr, "{"});
    } else if (kind == OP_DUP_ASTERISK || kind == OP_DUP_QUESTION) {
      todo.push_back({nullptr, "}"});
      todo.push_back({node->left, nullptr});
      todo.push_back({nullptr, "{"});
    } else if (node->left != nullptr || node->right != nullptr) {
      out += "{!leaf with operands}";
    }
  }
  return out;
}

// The node array in index order, separated by spaces.
inline std::string dump_nodes(const posre::re_dfa_t *dfa) {
  std::string out;
  for (int i = 0; i < dfa->nodes_len; ++i) {
    if (i > 0) out += ' ';
    out += dump_node(dfa->nodes[i]);
  }
  return out;
}

// Every operand's parent is the node that holds it, the root has no
// parent, every NFA-backed node has a valid index, and the analysis fields
// are untouched.
inline bool tree_links_ok(const posre::re_dfa_t *dfa, const posre::bin_tree_t *root) {
  using namespace posre;
  if (root == nullptr) return true;
  if (root->parent != nullptr) return false;
  std::vector<const bin_tree_t *> todo{root};
  while (!todo.empty()) {
    const bin_tree_t *node = todo.back();
    todo.pop_back();
    if (node->first != -1 || node->next != -1) return false;
    if (node->type == NON_TYPE && (node->node_idx < 0 || node->node_idx >= dfa->nodes_len))
      return false;
    if (node->type != NON_TYPE && node->type != CONCAT) return false;
    for (const bin_tree_t *child : {node->left, node->right}) {
      if (child == nullptr) continue;
      if (child->parent != node) return false;
      todo.push_back(child);
    }
  }
  return true;
}

// Number of tree nodes (iterative).
inline long tree_size(const posre::bin_tree_t *root) {
  long n = 0;
  std::vector<const posre::bin_tree_t *> todo;
  if (root != nullptr) todo.push_back(root);
  while (!todo.empty()) {
    const posre::bin_tree_t *node = todo.back();
    todo.pop_back();
    ++n;
    if (node->left != nullptr) todo.push_back(node->left);
    if (node->right != nullptr) todo.push_back(node->right);
  }
  return n;
}

// A pattern parsed into a compiled-pattern record started as the compile
// entry point starts it (init_dfa over the pattern's length and syntax).
//
//   ParsedPattern p("a|b", RE_SYNTAX...);   // sets up and parses
//   p.err, p.tree, p.dfa, p.preg.re_nsub, p.tree_dump(), p.nodes_dump()
//
// With parse_now false only the record is set up; parse_pattern() then
// builds the input buffer and parses, so that a test can arm the
// allocation hook in between.  The locale in force at construction is the
// one the pattern is read in.  The destructor releases everything with the
// engine's own functions: the input buffer, the compile's work area (the
// tree blocks) and the record with its nodes and their bracket sets.
class ParsedPattern {
 public:
  ParsedPattern(std::string_view pattern, reg_syntax_t syntax, const char *trans = nullptr,
                bool parse_now = true)
      : pattern_(pattern), syntax_(syntax) {
    using namespace posre;
    memset(&preg, 0, sizeof preg);
    memset(&input, 0, sizeof input);
    dfa = re_malloc<re_dfa_t>(1);
    if (dfa == nullptr || init_dfa(dfa, pattern_.size(), syntax) != REG_NOERROR) abort();
    preg.buffer = reinterpret_cast<unsigned char *>(dfa);
    preg.allocated = preg.used = sizeof(re_dfa_t);
    preg.syntax = syntax;
    preg.translate = const_cast<char *>(trans);
    if (parse_now) parse_pattern();
  }

  ParsedPattern(const ParsedPattern &) = delete;
  ParsedPattern &operator=(const ParsedPattern &) = delete;

  // Builds the input buffer over the pattern (as the compile entry point
  // does: translated, upper-cased under RE_IGNORE_CASE); returns the error.
  reg_errcode_t construct_input() {
    err = posre::re_string_construct(&input, pattern_.data(), static_cast<int>(pattern_.size()),
                                     preg.translate, (syntax_ & RE_IGNORE_CASE) != 0, dfa);
    constructed_ = true;
    return err;
  }

  // Builds the input buffer and parses; returns (and stores) the error.
  reg_errcode_t parse_pattern() {
    using namespace posre;
    if (construct_input() != REG_NOERROR) return err;
    tree = parse(&input, &preg, syntax_, &err);
    if (tree == nullptr && err == REG_NOERROR) err = REG_BADPAT;  // parse never yields no tree
    return err;
  }

  ~ParsedPattern() {
    using namespace posre;
    if (constructed_) re_string_destruct(&input);
    free_workarea_compile(&preg);
    free_dfa_content(dfa);
  }

  std::string tree_dump() const { return dump_tree(dfa, tree); }
  std::string nodes_dump() const { return dump_nodes(dfa); }
  bool links_ok() const { return tree_links_ok(dfa, tree); }

  regex_t preg;
  posre::re_dfa_t *dfa = nullptr;
  posre::re_string_t input;
  posre::bin_tree_t *tree = nullptr;
  reg_errcode_t err = REG_NOERROR;

 private:
  std::string pattern_;
  reg_syntax_t syntax_;
  bool constructed_ = false;
};

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_TREE_DUMP_H
