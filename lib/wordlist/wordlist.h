// The word-list engine: an Aho–Corasick automaton for patterns that are
// nothing but a list of words (w1|w2|...|wn, every word a run of the
// pattern's characters, perhaps in a group between \< and \>).  Such a pattern's lazy DFA needs about one state
// per node of the words' trie, each with a successor row; lists of
// thousands of words outgrow the cache budget and the scan then clears its
// cache every few kilobytes.  This automaton is built once by the compiler
// and holds a few bytes per trie node.  Defined in wordlist/wordlist.cpp.
//
// Tested by tests/keywords_test.cpp against the reference search.

#ifndef POSRE_WORDLIST_WORDLIST_H
#define POSRE_WORDLIST_WORDLIST_H 1

#include <stddef.h>

#include "regex.h"

namespace posre {

struct re_dfa_t;
struct re_word_list;

// Builds dfa->word_list when the pattern is a list of words with at least
// kWordListFromNodes bytes in all (see wordlist.cpp), without
// a translation table, in a single-byte locale or under UTF-8 without
// REG_ICASE or word anchors; leaves it null otherwise.  REG_ESPACE when
// memory runs out.
reg_errcode_t word_list_build(const regex_t *preg, re_dfa_t *dfa) noexcept;
void word_list_free(re_dfa_t *dfa) noexcept;
// The nodes of the words' trie: the lazy DFA of the same list needs about
// as many states.
size_t word_list_nodes(const re_word_list *lit) noexcept;
// The leftmost-longest match of the list among those that start in
// [start, last_start] and end by `length`, comparing subject bytes
// through `fold` (the byte model's folding): true and its span, or false.
// The subject goes on to context_end (>= length); the bytes from `length`
// give only the context at its end.  1 (a match), 0 (none), or -1 when it
// gave up (too many words rejected by their start's condition: the caller
// searches another way).
int word_list_search(const re_word_list *lit, const unsigned char *fold,
                      const unsigned char *subject, int length, int context_end, int start,
                      int last_start, int *match_start, int *match_end) noexcept;

}  // namespace posre

#endif  // POSRE_WORDLIST_WORDLIST_H
