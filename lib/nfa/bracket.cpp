// Bracket expressions and the class escapes \w \W \s \S.  A bracket
// becomes a byte set (SIMPLE_BRACKET) and, where bytes are not enough in a
// multi-byte locale, a character set (COMPLEX_BRACKET: characters, ranges
// and classes) joined to it by OP_ALT.  Ranges are decided by the locale's
// collation of wide characters; case folding and the caller's translation
// table are applied to the byte set as it is built.
//
// Cost: linear in the bracket, plus 256 classification calls per class or
// range.  Limits: collating symbols and equivalence classes are single
// characters only.
//
// Tested by tests/parse_test.cpp (bracket tables) and
// tests/compile_test.cpp.

#include "nfa/compiler.h"

#include <assert.h>
#include <ctype.h>
#include <limits.h>
#include <wchar.h>
#include <wctype.h>

namespace posre {

namespace bracket_detail {
namespace {

// Longest name of a collating symbol, equivalence class or character
// class, plus its terminator.
constexpr int PARSE_BRACKET_NAME_SIZE = 32;

// The steps of a bracket expression (declared here so that they may
// appear in any order).
reg_errcode_t parse_bracket_element(bracket_elem_t *elem, re_string_t *regexp,
                                    re_token_t *token, int token_len, re_dfa_t *dfa,
                                    reg_syntax_t syntax, int accept_hyphen) noexcept;
reg_errcode_t parse_bracket_symbol(bracket_elem_t *elem, re_string_t *regexp,
                                   re_token_t *token) noexcept;
reg_errcode_t build_range_exp(re_bitset_ptr_t sbcset, re_charset_t *mbcset, int *range_alloc,
                              const bracket_elem_t *start_elem,
                              const bracket_elem_t *end_elem) noexcept;
reg_errcode_t build_collating_symbol(re_bitset_ptr_t sbcset, const unsigned char *name) noexcept;
reg_errcode_t build_equiv_class(re_bitset_ptr_t sbcset, const unsigned char *name) noexcept;
reg_errcode_t build_charclass(const char *trans, re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                              int *char_class_alloc, const char *class_name,
                              reg_syntax_t syntax) noexcept;

}  // namespace
}  // namespace bracket_detail

// ---------------------------------------------------------------------------
// Bracket expressions and class escapes.
// ---------------------------------------------------------------------------

void free_charset(re_charset_t *cset) noexcept {
  if (cset == nullptr) return;
  re_free(cset->mbchars);
  re_free(cset->range_starts);
  re_free(cset->range_ends);
  re_free(cset->char_classes);
  re_free(cset);
}

bool charset_accepts(const re_charset_t *cset, wint_t wc) noexcept {
  bool listed = false;
  for (int i = 0; i < cset->nmbchars && !listed; ++i)
    if (static_cast<wint_t>(cset->mbchars[i]) == wc) listed = true;
  for (int i = 0; i < cset->nchar_classes && !listed; ++i)
    if (iswctype(wc, cset->char_classes[i])) listed = true;
  if (!listed && cset->nranges) {
    // Ranges compare by the search locale's collation of wide strings.
    wchar_t cmp_buf[6] = {0, 0, 0, 0, 0, 0};
    cmp_buf[2] = static_cast<wchar_t>(wc);
    for (int i = 0; i < cset->nranges; ++i) {
      cmp_buf[0] = cset->range_starts[i];
      cmp_buf[4] = cset->range_ends[i];
      if (wcscoll(cmp_buf, cmp_buf + 2) <= 0 && wcscoll(cmp_buf + 2, cmp_buf + 4) <= 0) {
        listed = true;
        break;
      }
    }
  }
  return listed != static_cast<bool>(cset->non_match);
}

namespace bracket_detail {
namespace {

// The next capacity of a growable array: 2 * alloc + 1, or -1 when that
// does not fit an int.
static inline int parse_grown_alloc(int alloc) noexcept {
  return alloc > (INT_MAX - 1) / 2 ? -1 : 2 * alloc + 1;
}

static bool parse_bitset_is_empty(const bitset_word_t *set) noexcept {
  for (int i = 0; i < BITSET_WORDS; ++i)
    if (set[i] != 0) return false;
  return true;
}

reg_errcode_t parse_bracket_symbol(bracket_elem_t *elem, re_string_t *regexp,
                                   re_token_t *token) noexcept {
  // The name buffer belongs to the caller (PARSE_BRACKET_NAME_SIZE bytes).
  unsigned char *name = const_cast<unsigned char *>(elem->opr.name);
  const unsigned char delim = token->opr.c;
  int i = 0;
  for (;; ++i) {
    if (i >= PARSE_BRACKET_NAME_SIZE || re_string_eoi(regexp)) return REG_EBRACK;
    unsigned char ch = token->type == OP_OPEN_CHAR_CLASS ? re_string_fetch_byte_case(regexp)
                                                        : re_string_fetch_byte(regexp);
    if (ch == delim && !re_string_eoi(regexp) && re_string_peek_byte(regexp, 0) == ']') break;
    name[i] = ch;
  }
  re_string_skip_bytes(regexp, 1);
  name[i] = '\0';
  switch (token->type) {
    case OP_OPEN_COLL_ELEM:
      elem->type = COLL_SYM;
      break;
    case OP_OPEN_EQUIV_CLASS:
      elem->type = EQUIV_CLASS;
      break;
    default:
      elem->type = CHAR_CLASS;
      break;
  }
  return REG_NOERROR;
}

reg_errcode_t parse_bracket_element(bracket_elem_t *elem, re_string_t *regexp,
                                    re_token_t *token, int token_len, re_dfa_t *dfa,
                                    reg_syntax_t syntax, int accept_hyphen) noexcept {
  if (dfa->mb_cur_max > 1) {
    const int cur = re_string_cur_idx(regexp);
    const int char_len = re_string_char_size_at(regexp, cur);
    if (char_len > 1) {
      elem->type = MB_CHAR;
      elem->opr.wch = static_cast<wchar_t>(re_string_wchar_at(regexp, cur));
      re_string_skip_bytes(regexp, char_len);
      return REG_NOERROR;
    }
  }
  re_string_skip_bytes(regexp, token_len);
  if (token->type == OP_OPEN_COLL_ELEM || token->type == OP_OPEN_EQUIV_CLASS ||
      token->type == OP_OPEN_CHAR_CLASS)
    return parse_bracket_symbol(elem, regexp, token);
  if (token->type == OP_CHARSET_RANGE && !accept_hyphen) {
    // A `-` stands alone only first, last, or as the end of a range.
    re_token_t token2{};
    peek_token_bracket(&token2, regexp, syntax);
    if (token2.type != OP_CLOSE_BRACKET) return REG_ERANGE;
  }
  elem->type = SB_CHAR;
  elem->opr.ch = token->opr.c;
  return REG_NOERROR;
}

// The wide character of a range end (SB_CHAR, MB_CHAR or a one-byte COLL_SYM).
static wint_t parse_range_end_char(const bracket_elem_t *elem) noexcept {
  switch (elem->type) {
    case SB_CHAR:
      return btowc(elem->opr.ch);
    case MB_CHAR:
      return static_cast<wint_t>(elem->opr.wch);
    default:
      return btowc(elem->opr.name[0]);
  }
}

reg_errcode_t build_range_exp(re_bitset_ptr_t sbcset, re_charset_t *mbcset, int *range_alloc,
                              const bracket_elem_t *start_elem,
                              const bracket_elem_t *end_elem) noexcept {
  if (start_elem->type == EQUIV_CLASS || start_elem->type == CHAR_CLASS ||
      end_elem->type == EQUIV_CLASS || end_elem->type == CHAR_CLASS)
    return REG_ERANGE;
  if ((start_elem->type == COLL_SYM &&
       strlen(reinterpret_cast<const char *>(start_elem->opr.name)) > 1) ||
      (end_elem->type == COLL_SYM &&
       strlen(reinterpret_cast<const char *>(end_elem->opr.name)) > 1))
    return REG_ECOLLATE;

  // One-character wide strings; a value 0 is the empty string.
  const wchar_t start_wc = static_cast<wchar_t>(parse_range_end_char(start_elem));
  const wchar_t end_wc = static_cast<wchar_t>(parse_range_end_char(end_elem));
  const wchar_t start_str[2] = {start_wc, L'\0'};
  const wchar_t end_str[2] = {end_wc, L'\0'};
  if (wcscoll(start_str, end_str) > 0) return REG_ERANGE;

  if (mbcset->nranges == *range_alloc) {
    const int new_alloc = parse_grown_alloc(mbcset->nranges);
    if (new_alloc < 0) return REG_ESPACE;
    wchar_t *starts = re_realloc<wchar_t>(mbcset->range_starts, new_alloc);
    if (starts == nullptr) return REG_ESPACE;
    mbcset->range_starts = starts;
    wchar_t *ends = re_realloc<wchar_t>(mbcset->range_ends, new_alloc);
    if (ends == nullptr) return REG_ESPACE;
    mbcset->range_ends = ends;
    *range_alloc = new_alloc;
  }
  mbcset->range_starts[mbcset->nranges] = start_wc;
  mbcset->range_ends[mbcset->nranges] = end_wc;
  ++mbcset->nranges;

  for (int v = 0; v < 256; ++v) {
    const wchar_t v_str[2] = {static_cast<wchar_t>(v), L'\0'};
    if (wcscoll(start_str, v_str) <= 0 && wcscoll(v_str, end_str) <= 0) bitset_set(sbcset, v);
  }
  return REG_NOERROR;
}

// Multi-character collating elements are not supported.
reg_errcode_t build_collating_symbol(re_bitset_ptr_t sbcset, const unsigned char *name) noexcept {
  if (strlen(reinterpret_cast<const char *>(name)) != 1) return REG_ECOLLATE;
  bitset_set(sbcset, name[0]);
  return REG_NOERROR;
}

// Equivalence classes beyond the single byte are not supported.
reg_errcode_t build_equiv_class(re_bitset_ptr_t sbcset, const unsigned char *name) noexcept {
  if (strlen(reinterpret_cast<const char *>(name)) != 1) return REG_ECOLLATE;
  bitset_set(sbcset, name[0]);
  return REG_NOERROR;
}

// The character classes, in the order they are looked up.
// (An array of arrays, not of pointers, so that it needs no relocation and
// lives in read-only data.)
const char parse_class_names[][8] = {"alnum", "cntrl", "lower", "space", "alpha", "digit",
                                     "print", "upper", "blank", "graph", "punct", "xdigit"};

// The byte test of class number cls of parse_class_names.
static bool parse_class_test(int cls, int b) noexcept {
  switch (cls) {
    case 0: return isalnum(b);
    case 1: return iscntrl(b);
    case 2: return islower(b);
    case 3: return isspace(b);
    case 4: return isalpha(b);
    case 5: return isdigit(b);
    case 6: return isprint(b);
    case 7: return isupper(b);
    case 8: return isblank(b);
    case 9: return isgraph(b);
    case 10: return ispunct(b);
    default: return isxdigit(b);
  }
}

reg_errcode_t build_charclass(const char *trans, re_bitset_ptr_t sbcset, re_charset_t *mbcset,
                              int *char_class_alloc, const char *class_name,
                              reg_syntax_t syntax) noexcept {
  const char *name = class_name;
  // Without regard to case, upper and lower are one class.
  if ((syntax & RE_IGNORE_CASE) && (strcmp(name, "upper") == 0 || strcmp(name, "lower") == 0))
    name = "alpha";

  if (mbcset->nchar_classes == *char_class_alloc) {
    const int new_alloc = parse_grown_alloc(*char_class_alloc);
    if (new_alloc < 0) return REG_ESPACE;
    wctype_t *classes = re_realloc<wctype_t>(mbcset->char_classes, new_alloc);
    if (classes == nullptr) return REG_ESPACE;
    mbcset->char_classes = classes;
    *char_class_alloc = new_alloc;
  }
  mbcset->char_classes[mbcset->nchar_classes++] = wctype(name);

  const int nclasses = static_cast<int>(sizeof parse_class_names / sizeof parse_class_names[0]);
  for (int cls = 0; cls < nclasses; ++cls) {
    if (strcmp(name, parse_class_names[cls]) != 0) continue;
    for (int b = 0; b < 256; ++b) {
      if (!parse_class_test(cls, b)) continue;
      bitset_set(sbcset, trans != nullptr ? static_cast<unsigned char>(trans[b])
                                          : static_cast<unsigned>(b));
    }
    return REG_NOERROR;
  }
  return REG_ECTYPE;
}

// Adds a SIMPLE_BRACKET node owning sbcset and returns its tree node.  On
// failure the set is released unless the node already holds it.
static bin_tree_t *parse_add_sbcset_node(re_dfa_t *dfa, re_bitset_ptr_t sbcset) noexcept {
  re_token_t br_token{};
  br_token.type = SIMPLE_BRACKET;
  br_token.opr.sbcset = sbcset;
  const int idx = re_dfa_add_node(dfa, br_token, 0);
  if (idx < 0) {
    re_free(sbcset);
    return nullptr;
  }
  return create_tree(dfa, nullptr, nullptr, NON_TYPE, idx);
}

// The same for a COMPLEX_BRACKET node owning mbcset.
static bin_tree_t *parse_add_mbcset_node(re_dfa_t *dfa, re_charset_t *mbcset) noexcept {
  re_token_t br_token{};
  br_token.type = COMPLEX_BRACKET;
  br_token.opr.mbcset = mbcset;
  const int idx = re_dfa_add_node(dfa, br_token, 0);
  if (idx < 0) {
    free_charset(mbcset);
    return nullptr;
  }
  return create_tree(dfa, nullptr, nullptr, NON_TYPE, idx);
}

// OP_ALT(sb, mb): the two halves of a bracket.
static bin_tree_t *parse_join_bracket(re_dfa_t *dfa, bin_tree_t *sb, bin_tree_t *mb) noexcept {
  re_token_t alt_token{};
  alt_token.type = OP_ALT;
  dfa->has_plural_match = 1;
  return re_dfa_add_tree_node(dfa, sb, mb, &alt_token);
}

// Reads the elements of a bracket into the two sets, from the first token
// after `[` to the closing `]` (skipped).  The caller owns the sets.
static reg_errcode_t parse_bracket_list(re_string_t *regexp, re_dfa_t *dfa, re_token_t *token,
                                        reg_syntax_t syntax, re_bitset_ptr_t sbcset,
                                        re_charset_t *mbcset) noexcept {
  int range_alloc = 0;
  int mbchar_alloc = 0;
  int char_class_alloc = 0;
  unsigned char start_name_buf[PARSE_BRACKET_NAME_SIZE];
  unsigned char end_name_buf[PARSE_BRACKET_NAME_SIZE];

  int token_len = peek_token_bracket(token, regexp, syntax);
  if (token->type == END_OF_RE) return REG_BADPAT;
  if (token->type == OP_NON_MATCH_LIST) {
    mbcset->non_match = 1;
    // The complement taken at the end then excludes newline.
    if (syntax & RE_NONMATCHING_EXCLUDES_NEWLINE) bitset_set(sbcset, '\n');
    re_string_skip_bytes(regexp, token_len);
    token_len = peek_token_bracket(token, regexp, syntax);
    if (token->type == END_OF_RE) return REG_BADPAT;
  }
  // A `]` right after `[` or `[^` is an ordinary member.
  if (token->type == OP_CLOSE_BRACKET) token->type = CHARACTER;

  bool first = true;
  for (;;) {
    bracket_elem_t start_elem;
    start_elem.type = COLL_SYM;
    start_elem.opr.name = start_name_buf;
    reg_errcode_t ret = parse_bracket_element(&start_elem, regexp, token, token_len, dfa,
                                              syntax, first);
    if (ret != REG_NOERROR) return ret;
    first = false;

    token_len = peek_token_bracket(token, regexp, syntax);
    bool is_range = false;
    if (start_elem.type != CHAR_CLASS && start_elem.type != EQUIV_CLASS) {
      if (token->type == END_OF_RE) return REG_EBRACK;
      if (token->type == OP_CHARSET_RANGE) {
        re_string_skip_bytes(regexp, token_len);
        re_token_t token2{};
        const int token_len2 = peek_token_bracket(&token2, regexp, syntax);
        if (token2.type == END_OF_RE) return REG_EBRACK;
        if (token2.type == OP_CLOSE_BRACKET) {
          // `-` right before `]`: it is the next element, a member.
          re_string_skip_bytes(regexp, -token_len);
          token->type = CHARACTER;
        } else {
          is_range = true;
          bracket_elem_t end_elem;
          end_elem.type = COLL_SYM;
          end_elem.opr.name = end_name_buf;
          ret = parse_bracket_element(&end_elem, regexp, &token2, token_len2, dfa, syntax, 1);
          if (ret != REG_NOERROR) return ret;
          token_len = peek_token_bracket(token, regexp, syntax);
          ret = build_range_exp(sbcset, mbcset, &range_alloc, &start_elem, &end_elem);
          if (ret != REG_NOERROR) return ret;
        }
      }
    }

    if (!is_range) {
      switch (start_elem.type) {
        case SB_CHAR:
          bitset_set(sbcset, start_elem.opr.ch);
          break;
        case MB_CHAR:
          if (mbcset->nmbchars == mbchar_alloc) {
            const int new_alloc = parse_grown_alloc(mbchar_alloc);
            if (new_alloc < 0) return REG_ESPACE;
            wchar_t *mbchars = re_realloc<wchar_t>(mbcset->mbchars, new_alloc);
            if (mbchars == nullptr) return REG_ESPACE;
            mbcset->mbchars = mbchars;
            mbchar_alloc = new_alloc;
          }
          mbcset->mbchars[mbcset->nmbchars++] = start_elem.opr.wch;
          break;
        case EQUIV_CLASS:
          ret = build_equiv_class(sbcset, start_elem.opr.name);
          break;
        case COLL_SYM:
          ret = build_collating_symbol(sbcset, start_elem.opr.name);
          break;
        case CHAR_CLASS:
          ret = build_charclass(regexp->trans, sbcset, mbcset, &char_class_alloc,
                                reinterpret_cast<const char *>(start_elem.opr.name), syntax);
          break;
        default:
          assert(!"parse_bracket_exp: unknown element type");
          return REG_BADPAT;
      }
      if (ret != REG_NOERROR) return ret;
    }

    if (token->type == END_OF_RE) return REG_EBRACK;
    if (token->type == OP_CLOSE_BRACKET) break;
  }
  re_string_skip_bytes(regexp, token_len);
  return REG_NOERROR;
}

}  // namespace
}  // namespace bracket_detail

bin_tree_t *parse_bracket_exp(re_string_t *regexp, re_dfa_t *dfa, re_token_t *token,
                              reg_syntax_t syntax, reg_errcode_t *err) noexcept {
  re_bitset_ptr_t sbcset = re_calloc<bitset_word_t>(BITSET_WORDS);
  re_charset_t *mbcset = re_calloc<re_charset_t>(1);
  if (sbcset == nullptr || mbcset == nullptr) {
    re_free(sbcset);
    re_free(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  reg_errcode_t ret =
      bracket_detail::parse_bracket_list(regexp, dfa, token, syntax, sbcset, mbcset);
  if (ret != REG_NOERROR) {
    re_free(sbcset);
    free_charset(mbcset);
    return parse_fail(err, ret);
  }

  if (mbcset->non_match) bitset_not(sbcset);
  // In a multi-byte locale only bytes that are whole characters remain.
  if (dfa->mb_cur_max > 1) bitset_mask(sbcset, dfa->sb_char);

  bin_tree_t *work_tree = bracket_detail::parse_add_sbcset_node(dfa, sbcset);
  if (work_tree == nullptr) {
    free_charset(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  if (mbcset->nmbchars == 0 && mbcset->nranges == 0 &&
      (dfa->mb_cur_max == 1 || (mbcset->nchar_classes == 0 && !mbcset->non_match))) {
    free_charset(mbcset);
    return work_tree;
  }

  dfa->has_mb_node = 1;
  if (bracket_detail::parse_bitset_is_empty(sbcset)) {
    // No single byte: the bracket is the character set alone.
    re_token_t *node = &dfa->nodes[work_tree->node_idx];
    re_free(sbcset);
    node->type = COMPLEX_BRACKET;
    node->opr.mbcset = mbcset;
    return work_tree;
  }
  bin_tree_t *mbc_tree = bracket_detail::parse_add_mbcset_node(dfa, mbcset);
  if (mbc_tree == nullptr) return parse_fail(err, REG_ESPACE);
  bin_tree_t *tree = bracket_detail::parse_join_bracket(dfa, work_tree, mbc_tree);
  if (tree == nullptr) return parse_fail(err, REG_ESPACE);
  return tree;
}

bin_tree_t *build_charclass_op(re_dfa_t *dfa, const char *trans, const char *class_name,
                               const char *extra, int non_match, reg_errcode_t *err) noexcept {
  re_bitset_ptr_t sbcset = re_calloc<bitset_word_t>(BITSET_WORDS);
  re_charset_t *mbcset = re_calloc<re_charset_t>(1);
  if (sbcset == nullptr || mbcset == nullptr) {
    re_free(sbcset);
    re_free(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  mbcset->non_match = non_match ? 1 : 0;
  int char_class_alloc = 0;
  reg_errcode_t ret =
      bracket_detail::build_charclass(trans, sbcset, mbcset, &char_class_alloc, class_name, 0);
  if (ret != REG_NOERROR) {
    re_free(sbcset);
    free_charset(mbcset);
    return parse_fail(err, ret);
  }
  for (const char *p = extra; *p != '\0'; ++p) bitset_set(sbcset, static_cast<unsigned char>(*p));
  if (non_match) bitset_not(sbcset);
  if (dfa->mb_cur_max > 1) bitset_mask(sbcset, dfa->sb_char);

  bin_tree_t *tree = bracket_detail::parse_add_sbcset_node(dfa, sbcset);
  if (tree == nullptr) {
    free_charset(mbcset);
    return parse_fail(err, REG_ESPACE);
  }
  if (dfa->mb_cur_max == 1) {
    free_charset(mbcset);
    return tree;
  }
  dfa->has_mb_node = 1;
  bin_tree_t *mbc_tree = bracket_detail::parse_add_mbcset_node(dfa, mbcset);
  if (mbc_tree == nullptr) return parse_fail(err, REG_ESPACE);
  tree = bracket_detail::parse_join_bracket(dfa, tree, mbc_tree);
  if (tree == nullptr) return parse_fail(err, REG_ESPACE);
  return tree;
}

}  // namespace posre
