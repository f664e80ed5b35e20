// The byte model of a compiled pattern (re_dfa_t::bytes): how every engine
// sees one subject byte.  A subject byte, once the caller's translation
// table has mapped it, is folded (fold) into the processed byte that the
// nodes compare; a processed byte is a word byte or not (word), and falls
// into a byte class (byte_class) whose bytes every node accepts alike.
// The compiler builds the model once (bytes/bytes.cpp) and nothing writes
// it after: the input buffer, the prefilter and the fastmap, the scan
// program and the per-start transition tables all read this one record,
// so that no two of them can model a byte differently.
//
// Which locale governs what, in one place:
//
//   compile's locale  single-byte case folding (fold), word bytes (word),
//                     the byte classes; fixed when the pattern is compiled.
//   search's locale   multi-byte decoding (mbrtowc), case folding of wide
//                     characters (towupper) and the word context of a wide
//                     character (iswalnum), done by the input buffer as it
//                     reads the subject; none of it can be precomputed.
//
// A program that compiles under one locale and searches under another thus
// gets the compile's locale for every single-byte decision, on every path.
//
// Folding: in a single-byte locale under RE_IGNORE_CASE, every byte the
// locale has an upper case for; in a UTF-8 locale ASCII only (bytes above
// 0x7f stay: the input buffer folds characters, not bytes, and the scan
// passes give up there); in other multi-byte locales nothing (the input
// buffer folds wide characters only).  Identity without RE_IGNORE_CASE.
//
// Cost: 256 steps for the single-byte parts, 256 per distinct byte set of
// the program for the classes; one 256-byte allocation when some byte
// folds (else the fold table is a shared constant), the only step that
// can fail.  What
// it cannot do: it says nothing about multi-byte characters, and a
// pattern-buffer field a caller may change between searches
// (newline_anchor) is a parameter of byte_model_context, not part of the
// model.
//
// Tested by tests/bytes_test.cpp (folding, word bytes and classes seen
// through searches; a compile under ISO-8859-1 searched under C) and by
// every differential test of the engines against each other.

#ifndef POSRE_BYTES_BYTES_H
#define POSRE_BYTES_BYTES_H 1

#include <locale.h>
#include <stdint.h>
#include <string.h>

#include "core/bitset.h"
#include "regex.h"

namespace posre {

struct re_dfa_t;

// Contexts of a subject position (what the byte before it, or the buffer
// edge, is), as anchors and constraints ask for them.
constexpr unsigned CTX_WORD = 1;
constexpr unsigned CTX_NEWLINE = 2;
constexpr unsigned CTX_BEGBUF = 4;
constexpr unsigned CTX_ENDBUF = 8;

struct re_byte_model {
  // Processed bytes that are word characters: isalnum or '_' in the
  // compile's locale.  In a multi-byte locale only meaningful for the
  // bytes that are characters of their own (re_dfa_t::sb_char).
  bitset word;
  // Subject byte (after the translation table) -> processed byte; see the
  // folding rules above.  fold[fold[b]] == fold[b].  256 entries: a
  // constant identity table when no byte folds, else a table of the
  // model's own (byte_model_init makes it, byte_model_free frees it).
  const unsigned char *fold;
  // Processed byte -> class, 0..nclasses-1, numbered in order of each
  // class's smallest byte.  Bytes of one class are accepted by the same
  // nodes (CHARACTER, SIMPLE_BRACKET, OP_PERIOD under any syntax), are
  // all word bytes or none, and the newline and NUL are classes of their
  // own; in a multi-byte locale they are all characters of their own
  // (sb_char) or none.  So a transition or a context computed for any
  // byte of a class (its smallest, say) holds for every byte of it.
  unsigned char byte_class[256];
  int nclasses;  // 1..256
};

// Fills word and fold under the current (the compile's) locale, and makes
// every byte one class until byte_model_build_classes runs.  icase:
// RE_IGNORE_CASE is in the syntax.  m is zero bytes or a model made here
// (whose fold table is reused or freed).  REG_ESPACE when memory for the
// fold table runs out; the model then folds nothing and is still freeable.
reg_errcode_t byte_model_init(re_byte_model *m, int mb_cur_max, bool is_utf8,
                              bool icase) noexcept;
// Frees what byte_model_init allocated; m then folds nothing.
void byte_model_free(re_byte_model *m) noexcept;

// Splits the bytes into classes by the program's nodes (dfa->nodes, all of
// dfa->nodes_len) and by dfa->sb_char; into dfa->bytes.  Run by the
// compiler once the program is complete.
void byte_model_build_classes(re_dfa_t *dfa) noexcept;

inline bool byte_model_word(const re_byte_model *m, unsigned char c) noexcept {
  return bitset_contain(m->word, c);
}

inline unsigned char byte_model_fold(const re_byte_model *m, unsigned char c) noexcept {
  return m->fold[c];
}

// Context of a processed byte as the byte before a position, in a
// single-byte reading: CTX_WORD, CTX_NEWLINE (a newline when newlines are
// line boundaries, the pattern buffer's newline_anchor), or 0.
inline unsigned byte_model_context(const re_byte_model *m, unsigned char c,
                                   bool newline_anchor) noexcept {
  if (bitset_contain(m->word, c)) return CTX_WORD;
  return (c == '\n' && newline_anchor) ? CTX_NEWLINE : 0;
}

// Which LC_CTYPE the calling thread searches in.  Wide folding, wide
// word context and character classes follow it, so what a cache learnt
// from them holds only while it stays the same.  Read once per search of
// a multi-byte pattern, so it is kept cheap: under glibc the address of
// the thread's LC_CTYPE classification table (ctype.h's own lookup; one
// table per LC_CTYPE data, which the locale archive shares only between
// identical ones); elsewhere the thread's locale object and, for the
// global locale, its LC_CTYPE name (the first kHead bytes, the length,
// and a hash of the rest).  (A locale freed and made again at the same
// address with another LC_CTYPE would look the same.)
struct re_ctype_identity {
  static constexpr size_t kHead = 24;
  const void *table;
  locale_t loc;
  uint64_t rest;
  uint32_t length;
  char head[kHead];
};
re_ctype_identity ctype_identity_now() noexcept;
inline bool same_ctype(const re_ctype_identity &a, const re_ctype_identity &b) noexcept {
  return a.table == b.table && a.loc == b.loc && a.length == b.length && a.rest == b.rest &&
         memcmp(a.head, b.head, sizeof a.head) == 0;
}

// Whether a period takes byte c as a character of its own under the
// pattern buffer's syntax bits (read at search time, as every engine reads
// them): the one rule for the newline and NUL.  Which bytes are
// characters of their own in a multi-byte locale is the caller's part.
inline bool period_accepts_byte(reg_syntax_t syntax, unsigned char c) noexcept {
  if (c == '\n') return (syntax & RE_PERIOD_MATCHES_NEWLINE) != 0;
  if (c == '\0') return (syntax & RE_PERIOD_NOT_NUL) == 0;
  return true;
}

}  // namespace posre

#endif  // POSRE_BYTES_BYTES_H
