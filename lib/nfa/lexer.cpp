// The lexer of the pattern compiler.  peek_token (outside brackets) and
// peek_token_bracket (inside) cut the pattern into tokens one at a time;
// every meaning the syntax word gives a byte -- operators, anchors,
// intervals, escapes, back-references, word operators -- is decided here,
// so the parser sees syntax-free tokens.  In a multi-byte locale a byte
// that continues a character is always an ordinary character.
//
// Cost: constant per token, apart from the look-ahead of context-dependent
// operators (`^` and `$` in basic syntax), which is constant too.
//
// Tested by tests/parse_test.cpp (its token tables).

#include "nfa/compiler.h"

#include <ctype.h>
#include <wchar.h>
#include <wctype.h>

namespace posre {

// ---------------------------------------------------------------------------
// Lexer.
// ---------------------------------------------------------------------------

namespace lexer_detail {
namespace {

// True when the character starting at idx (byte c in a single-byte locale)
// is a word character.  A position past valid_len (the bytes of a sequence
// cut off by the end of the pattern) has no wide value and is none.
static inline bool parse_word_char_at(const re_string_t *input, int idx, unsigned char c) noexcept {
  if (input->mb_cur_max > 1) {
    if (idx >= input->valid_len) return false;
    wint_t wc = input->wcs[idx];
    return wc != WEOF && (iswalnum(wc) || wc == L'_');
  }
  return isalnum(c) || c == '_';
}

// peek_token without the lookahead of `$`, when dollar_lookahead is false:
// a `$` then reads as CHARACTER or ANCHOR without looking further.  The
// lookahead only asks whether the next token is OP_ALT or OP_CLOSE_SUBEXP,
// which a `$` never is, so a run of `$` costs one step per token instead
// of a walk (or a recursion) through the whole run.
static int parse_peek_token(re_token_t *token, re_string_t *input, reg_syntax_t syntax,
                            bool dollar_lookahead) noexcept {
  if (re_string_eoi(input)) {
    token->type = END_OF_RE;
    return 0;
  }
  const int cur = re_string_cur_idx(input);
  unsigned char c = re_string_peek_byte(input, 0);
  token->opr.c = c;
  token->word_char = 0;
  token->mb_partial = 0;
  if (parse_continues_mb(input, cur)) {
    token->type = CHARACTER;
    token->mb_partial = 1;
    return 1;
  }

  if (c == '\\') {
    if (cur + 1 >= re_string_length(input)) {
      token->type = BACK_SLASH;
      return 1;
    }
    unsigned char c2 = re_string_peek_byte_case(input, 1);
    token->opr.c = c2;
    token->type = CHARACTER;
    token->word_char = parse_word_char_at(input, cur + 1, c2);
    const bool extra = !(syntax & RE_NO_EXTRA_ESCAPES);
    switch (c2) {
      case '|':
        if (!(syntax & RE_BASIC_OPS_ONLY) && !(syntax & RE_UNESCAPED_VBAR)) token->type = OP_ALT;
        break;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9':
        if (!(syntax & RE_NO_BACKREFS)) {
          token->type = OP_BACK_REF;
          token->opr.idx = c2 - '0';
        }
        break;
      case '<':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = WORD_FIRST;
        }
        break;
      case '>':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = WORD_LAST;
        }
        break;
      case 'b':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = WORD_DELIM;
        }
        break;
      case 'B':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = INSIDE_WORD;
        }
        break;
      case 'w':
        if (extra) token->type = OP_WORD;
        break;
      case 'W':
        if (extra) token->type = OP_NOTWORD;
        break;
      case 's':
        if (extra) token->type = OP_SPACE;
        break;
      case 'S':
        if (extra) token->type = OP_NOTSPACE;
        break;
      case '`':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = BUF_FIRST;
        }
        break;
      case '\'':
        if (extra) {
          token->type = ANCHOR;
          token->opr.ctx_type = BUF_LAST;
        }
        break;
      case '(':
        if (!(syntax & RE_UNESCAPED_PARENS)) token->type = OP_OPEN_SUBEXP;
        break;
      case ')':
        if (!(syntax & RE_UNESCAPED_PARENS)) token->type = OP_CLOSE_SUBEXP;
        break;
      case '+':
        if (!(syntax & RE_BASIC_OPS_ONLY) && (syntax & RE_ESCAPED_REPEAT_OPS))
          token->type = OP_DUP_PLUS;
        break;
      case '?':
        if (!(syntax & RE_BASIC_OPS_ONLY) && (syntax & RE_ESCAPED_REPEAT_OPS))
          token->type = OP_DUP_QUESTION;
        break;
      case '{':
        if ((syntax & RE_INTERVAL_OPS) && !(syntax & RE_UNESCAPED_BRACES))
          token->type = OP_OPEN_DUP_NUM;
        break;
      case '}':
        if ((syntax & RE_INTERVAL_OPS) && !(syntax & RE_UNESCAPED_BRACES))
          token->type = OP_CLOSE_DUP_NUM;
        break;
      default:
        break;
    }
    return 2;
  }

  token->type = CHARACTER;
  token->word_char = parse_word_char_at(input, cur, c);
  switch (c) {
    case '\n':
      if (syntax & RE_NEWLINE_ALTERNATES) token->type = OP_ALT;
      break;
    case '|':
      if (!(syntax & RE_BASIC_OPS_ONLY) && (syntax & RE_UNESCAPED_VBAR)) token->type = OP_ALT;
      break;
    case '*':
      token->type = OP_DUP_ASTERISK;
      break;
    case '+':
      if (!(syntax & RE_BASIC_OPS_ONLY) && !(syntax & RE_ESCAPED_REPEAT_OPS))
        token->type = OP_DUP_PLUS;
      break;
    case '?':
      if (!(syntax & RE_BASIC_OPS_ONLY) && !(syntax & RE_ESCAPED_REPEAT_OPS))
        token->type = OP_DUP_QUESTION;
      break;
    case '{':
      if ((syntax & RE_INTERVAL_OPS) && (syntax & RE_UNESCAPED_BRACES))
        token->type = OP_OPEN_DUP_NUM;
      break;
    case '}':
      if ((syntax & RE_INTERVAL_OPS) && (syntax & RE_UNESCAPED_BRACES))
        token->type = OP_CLOSE_DUP_NUM;
      break;
    case '(':
      if (syntax & RE_UNESCAPED_PARENS) token->type = OP_OPEN_SUBEXP;
      break;
    case ')':
      if (syntax & RE_UNESCAPED_PARENS) token->type = OP_CLOSE_SUBEXP;
      break;
    case '[':
      token->type = OP_OPEN_BRACKET;
      break;
    case '.':
      token->type = OP_PERIOD;
      break;
    case '^':
      if ((syntax & (RE_ANCHORS_ANYWHERE | RE_CARET_IS_ANCHOR)) || cur == 0 ||
          ((syntax & RE_NEWLINE_ALTERNATES) && re_string_peek_byte(input, -1) == '\n')) {
        token->type = ANCHOR;
        token->opr.ctx_type = LINE_FIRST;
      }
      break;
    case '$': {
      bool anchor = (syntax & RE_ANCHORS_ANYWHERE) || cur + 1 == re_string_length(input);
      if (!anchor && dollar_lookahead) {
        re_token_t next{};
        re_string_skip_bytes(input, 1);
        parse_peek_token(&next, input, syntax, false);
        re_string_skip_bytes(input, -1);
        anchor = next.type == OP_ALT || next.type == OP_CLOSE_SUBEXP;
      }
      if (anchor) {
        token->type = ANCHOR;
        token->opr.ctx_type = LINE_LAST;
      }
      break;
    }
    default:
      break;
  }
  return 1;
}

}  // namespace
}  // namespace lexer_detail

int peek_token(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept {
  return lexer_detail::parse_peek_token(token, input, syntax, true);
}

void fetch_token(re_token_t *result, re_string_t *input, reg_syntax_t syntax) noexcept {
  re_string_skip_bytes(input, peek_token(result, input, syntax));
}

int peek_token_bracket(re_token_t *token, re_string_t *input, reg_syntax_t syntax) noexcept {
  if (re_string_eoi(input)) {
    token->type = END_OF_RE;
    return 0;
  }
  const int cur = re_string_cur_idx(input);
  unsigned char c = re_string_peek_byte(input, 0);
  token->opr.c = c;
  if (parse_continues_mb(input, cur)) {
    token->type = CHARACTER;
    return 1;
  }
  if (c == '\\' && (syntax & RE_BRACKET_ESCAPES) && cur + 1 < re_string_length(input)) {
    // The escaped byte is the token; the caller's advance by 1 completes
    // the two-byte step.
    re_string_skip_bytes(input, 1);
    token->opr.c = re_string_peek_byte(input, 0);
    token->type = CHARACTER;
    return 1;
  }
  if (c == '[' && cur + 1 < re_string_length(input)) {
    switch (re_string_peek_byte(input, 1)) {
      case '.':
        token->type = OP_OPEN_COLL_ELEM;
        token->opr.c = '.';
        return 2;
      case '=':
        token->type = OP_OPEN_EQUIV_CLASS;
        token->opr.c = '=';
        return 2;
      case ':':
        if (syntax & RE_BRACKET_CLASSES) {
          token->type = OP_OPEN_CHAR_CLASS;
          token->opr.c = ':';
          return 2;
        }
        break;
      default:
        break;
    }
    token->type = CHARACTER;
    return 1;
  }
  switch (c) {
    case '-':
      token->type = OP_CHARSET_RANGE;
      break;
    case ']':
      token->type = OP_CLOSE_BRACKET;
      break;
    case '^':
      token->type = OP_NON_MATCH_LIST;
      break;
    default:
      token->type = CHARACTER;
      break;
  }
  return 1;
}

}  // namespace posre
