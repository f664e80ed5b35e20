// The word-list engine: an Aho–Corasick automaton for patterns that are
// nothing but a list of words (w1|w2|...|wn, every word a run of the
// pattern's characters).  Such a pattern's lazy DFA needs about one state
// per node of the words' trie, each with a successor row; lists of
// thousands of words outgrow the cache budget and the scan then clears its
// cache every few kilobytes.  This automaton is built once by the compiler
// and holds a few bytes per trie node.  Defined in literal/literal.cpp.
//
// Tested by tests/keywords_test.cpp against the reference search.

#ifndef POSRE_LITERAL_LITERAL_H
#define POSRE_LITERAL_LITERAL_H 1

#include <stddef.h>

#include "regex.h"

namespace posre {

struct re_dfa_t;
struct re_literals;

// Builds dfa->literals when the pattern is a list of at least
// kLiteralsFromNodes trie nodes' worth of words (see literal.cpp), without
// a translation table, in a single-byte locale or under UTF-8 without
// REG_ICASE; leaves it null otherwise.  REG_ESPACE when memory runs out.
reg_errcode_t literals_build(const regex_t *preg, re_dfa_t *dfa) noexcept;
void literals_free(re_dfa_t *dfa) noexcept;
// The nodes of the words' trie: the lazy DFA of the same list needs about
// as many states.
size_t literals_nodes(const re_literals *lit) noexcept;
// The leftmost-longest match of the list among those that start in
// [start, last_start] and end by `length`, comparing subject bytes
// through `fold` (the byte model's folding): true and its span, or false.
bool literals_search(const re_literals *lit, const unsigned char *fold,
                     const unsigned char *subject, int length, int start, int last_start,
                     int *match_start, int *match_end) noexcept;

}  // namespace posre

#endif  // POSRE_LITERAL_LITERAL_H
