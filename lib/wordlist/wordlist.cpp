// The word-list engine: an Aho–Corasick automaton over the words of a
// pattern that is nothing but a list of words, answering the
// leftmost-longest match without a lazy DFA.
//
// Which patterns: every consuming node of the epsilon closure of the
// pattern's first node is a character, and from each of them the
// automaton goes on through closures of one consuming node each (a
// character) to the end of the pattern.  The pattern's strings are then
// exactly these words (groups and alternations on the way change nothing
// but the registers, which the per-start run reads afterwards).  The
// first characters may carry one constraint and the ends another, when
// they ask only whether the characters around the position are word
// characters (\<(w1|w2)\>), in single-byte locales: each match found is
// then checked there.  In a single-byte locale the words are compared
// after the byte model's folding (REG_ICASE folds there); under UTF-8
// without REG_ICASE and without anchors byte by byte, which finds the
// same matches: a word begins with a byte that begins a character and
// ends with a whole character, so a match of its bytes never begins or
// ends inside a character of the text, valid or not.
//
// The automaton: the words' trie (node 0 the root, the empty prefix),
// numbered breadth first, each node's children a run of nodes in
// increasing byte order, its failure link (the node of the longest proper
// suffix that is also a prefix of some word) and `out`, the length of the
// longest word that ends the node's string (0: none); the shallow nodes
// also have a full row of successors by byte class.  The search walks the
// subject once: after byte p the node is the longest suffix of the text
// read that begins some word, so p + 1 - depth is the earliest start of a
// word still possible and p + 1 - out the earliest start of a word ending
// here (with conditions on the contexts, the words ending here are tried
// from the longest down the dictionary links).  The leftmost start found
// so far is final once no word in progress began at or before it; until
// then longer words from it, or words from earlier starts, may still end.
//
// Cost: compile time O(L log n) for n words of L bytes in all (a sort and
// a walk); memory about 17 bytes per trie node (25 with conditions), and
// a row of 4 bytes per byte class for the shallow ones (at most 4 MiB);
// search time linear in the text read (each byte moves down one edge or
// up failure links it came down), each step a lookup among a node's
// children.  With conditions on the start, the words tried at a position
// and rejected there are bounded by a multiple of the text read; past it
// the search gives up and the caller takes the scan.  It
// cannot serve translation tables, line and buffer anchors, `\b` (two
// conditions on the first characters), empty words, REG_ICASE under UTF-8
// (a character's case forms may have other lengths), word anchors under
// UTF-8, nor backward searches; the meta layer (meta/strategy.cpp)
// chooses it only when the scan's states for the list would not fit the
// cache budget.
//
// Tested by tests/keywords_test.cpp (generated lists, budgets that select
// it, against the reference search).

#include "wordlist/wordlist.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "core/alloc.h"
#include "core/bitset.h"
#include "nfa/nfa.h"

namespace posre {

struct re_word_list {
  int nnodes;
  // The nodes are numbered breadth first, so the children of node v are
  // the nodes first_child[v] .. first_child[v + 1] - 1 (nnodes + 1
  // entries), entered on the bytes in_byte[...] in increasing order.
  int *first_child;
  unsigned char *in_byte;
  int *fail;   // failure link; fail[0] == 0
  int *depth;  // length of the node's string
  int *out;    // length of the longest word ending the node's string, or 0
  // Conditions on the contexts around every match (word bits of
  // CONSTRAINT_*, as \< and \> leave them on the first characters and on
  // the end): `first` on the position where a word begins, `last` on the
  // one where it ends; 0 and 0 for a plain list.  With either, each node
  // also has `own` (the length of the word that is its string, or 0) and
  // `dict` (the next node down its failure chain that is a word, or 0),
  // so that every word ending at a position can be tried.
  unsigned first, last;
  int *own;
  int *dict;
  bitset word;  // a copy of the byte model's word bytes
  // Nodes 0 .. ndense - 1 (the root and the shallow nodes, where most
  // steps happen) have a full row of successors by byte class,
  // dense[v * nclasses + cls[b]], failure links already followed.
  int ndense;
  int nclasses;
  uint16_t cls[256];  // byte -> class, 1..256; class 0: no word holds the byte
  int *dense;
};

namespace wordlist_detail {
namespace {

// Lists of fewer trie nodes get no automaton: their lazy DFA fits any
// budget worth setting.
constexpr int kWordListFromNodes = 256;
// Nodes this shallow get full rows (the root, and one to three bytes into
// a word).  For 10,000 English words the whole automaton then takes about
// 2 MB, and the search runs at about 125 MB/s (60 MB/s with no rows, 110
// with rows down to two bytes; keywords_bench).
constexpr int kDenseDepth = 3;
// And the rows take at most this many entries (4 MiB): a list of short
// words over many bytes would otherwise have rows for nearly every node.
constexpr size_t kDenseEntriesMax = size_t(1) << 20;

// The constraint bits that only ask whether the characters around a
// position are word characters.
constexpr unsigned kWordBits = CONSTRAINT_PREV_WORD | CONSTRAINT_PREV_NOTWORD |
                               CONSTRAINT_NEXT_WORD | CONSTRAINT_NEXT_NOTWORD;

// The one consuming node of an epsilon closure (a character without
// constraints, or the end of the pattern with the constraint *last, the
// same for every word: the first end met sets it); -1 otherwise.
// Epsilon nodes (alternations, groups, anchors) decide nothing here: what
// an anchor asks is on the constraints of the consuming nodes after it.
int sole_consumer(const re_dfa_t *dfa, const re_node_set *closure, int *last) noexcept {
  int found = -1;
  for (int i = 0; i < closure->nelem; ++i) {
    const int node = closure->elems[i];
    const re_token_t &tok = dfa->nodes[node];
    if (IS_EPSILON_NODE(tok.type)) continue;
    if (found >= 0) return -1;
    if (tok.type == CHARACTER && tok.constraint == 0) {
      found = node;
    } else if (tok.type == END_OF_RE && (tok.constraint & ~kWordBits) == 0 &&
               (*last < 0 || static_cast<unsigned>(*last) == tok.constraint)) {
      *last = static_cast<int>(tok.constraint);
      found = node;
    } else {
      return -1;
    }
  }
  return found;
}

// Whether the byte before position p (or the beginning, p == 0) and the
// byte at p (or the end, p == end) satisfy constraint c, as word
// characters or not.
bool context_ok(const re_word_list *lit, const unsigned char *fold, const unsigned char *subject,
                int p, int end, unsigned c) noexcept {
  const unsigned before = p > 0 && bitset_contain(lit->word, fold[subject[p - 1]]) ? CTX_WORD : 0;
  const unsigned after = p < end && bitset_contain(lit->word, fold[subject[p]]) ? CTX_WORD : 0;
  return !prev_constraint_unmet(c, before) && !next_constraint_unmet(c, after);
}

void free_parts(re_word_list *lit) noexcept {
  re_free(lit->first_child);
  re_free(lit->in_byte);
  re_free(lit->fail);
  re_free(lit->depth);
  re_free(lit->out);
  re_free(lit->own);
  re_free(lit->dict);
  re_free(lit->dense);
  re_free(lit);
}

// The child of node v on byte b, or -1.
inline int child(const re_word_list *lit, int v, unsigned char b) noexcept {
  int lo = lit->first_child[v], hi = lit->first_child[v + 1];
  if (hi - lo <= 8) {
    for (; lo < hi; ++lo)
      if (lit->in_byte[lo] == b) return lo;
    return -1;
  }
  const int end = hi;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (lit->in_byte[mid] < b)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < end && lit->in_byte[lo] == b ? lo : -1;
}

// The node after reading byte b in node v, by edges and failure links
// alone (the dense rows are made from it).
int step_sparse(const re_word_list *lit, int v, unsigned char b) noexcept {
  for (;;) {
    const int c = child(lit, v, b);
    if (c >= 0) return c;
    if (v == 0) return 0;
    v = lit->fail[v];
  }
}

// The node after reading byte b in node v.
inline int step(const re_word_list *lit, int v, unsigned char b) noexcept {
  for (;;) {
    if (v < lit->ndense) return lit->dense[static_cast<size_t>(v) * lit->nclasses + lit->cls[b]];
    const int c = child(lit, v, b);
    if (c >= 0) return c;
    v = lit->fail[v];
  }
}

}  // namespace
}  // namespace wordlist_detail

reg_errcode_t word_list_build(const regex_t *preg, re_dfa_t *dfa) noexcept {
  using namespace wordlist_detail;
  dfa->word_list = nullptr;
  const bool icase = (preg->syntax & RE_IGNORE_CASE) != 0;
  if (preg->translate != nullptr || dfa->nbackref > 0) return REG_NOERROR;
  if (dfa->mb_cur_max > 1 && (!dfa->is_utf8 || icase)) return REG_NOERROR;
  if (dfa->init_node < 0 || dfa->init_node >= dfa->nodes_len) return REG_NOERROR;

  // The words: each character of the first closure, followed through the
  // sole consumer of each next closure to the end of the pattern.
  // The words' first characters carry one constraint, their ends another
  // (only word conditions, and only in single-byte locales, where a byte
  // is a character).  A chain longer than the NFA would be a loop.
  const re_node_set *first = &dfa->eclosures[dfa->init_node];
  long long total = 0;
  int nwords = 0;
  int first_constraint = -1, last_constraint = -1;
  for (int i = 0; i < first->nelem; ++i) {
    const int node = first->elems[i];
    const re_token_t &tok = dfa->nodes[node];
    if (IS_EPSILON_NODE(tok.type)) continue;
    if (tok.type != CHARACTER || (tok.constraint & ~kWordBits) != 0 ||
        (first_constraint >= 0 && static_cast<unsigned>(first_constraint) != tok.constraint))
      return REG_NOERROR;
    first_constraint = static_cast<int>(tok.constraint);
    int chain = 0;
    for (int cur = node;;) {
      ++total;
      const int next = dfa->nexts[cur];
      if (next < 0 || ++chain > dfa->nodes_len || total > INT_MAX / 2) return REG_NOERROR;
      const int c = sole_consumer(dfa, &dfa->eclosures[next], &last_constraint);
      if (c < 0) return REG_NOERROR;
      if (dfa->nodes[c].type == END_OF_RE) break;
      cur = c;
    }
    ++nwords;
  }
  const bool anchored = first_constraint > 0 || last_constraint > 0;
  if (anchored && dfa->mb_cur_max > 1) return REG_NOERROR;
  if (nwords == 0 || total + 1 < kWordListFromNodes) return REG_NOERROR;

  // The words' bytes, and their order.
  re_array<unsigned char> bytes(re_malloc<unsigned char>(static_cast<size_t>(total)));
  re_array<int> word_at(re_malloc<int>(static_cast<size_t>(nwords) + 1));
  re_array<int> order(re_malloc<int>(static_cast<size_t>(nwords)));
  if (!bytes || !word_at || !order) return REG_ESPACE;
  {
    int w = 0, at = 0;
    for (int i = 0; i < first->nelem; ++i) {
      const int node = first->elems[i];
      if (IS_EPSILON_NODE(dfa->nodes[node].type)) continue;
      word_at[w] = at;
      order[w] = w;
      ++w;
      for (int cur = node;;) {
        bytes[at++] = dfa->nodes[cur].opr.c;
        const int c = sole_consumer(dfa, &dfa->eclosures[dfa->nexts[cur]], &last_constraint);
        if (dfa->nodes[c].type == END_OF_RE) break;
        cur = c;
      }
    }
    word_at[w] = at;
  }
  const unsigned char *const b = bytes.get();
  const int *const wa = word_at.get();
  std::sort(order.get(), order.get() + nwords, [b, wa](int x, int y) noexcept {
    const int lx = wa[x + 1] - wa[x], ly = wa[y + 1] - wa[y];
    const int r = memcmp(b + wa[x], b + wa[y], static_cast<size_t>(lx < ly ? lx : ly));
    return r != 0 ? r < 0 : lx < ly;
  });

  // The trie in the words' order (depth first): a node's children come in
  // increasing byte order.  At most total + 1 nodes.
  const size_t cap = static_cast<size_t>(total) + 1;
  re_array<int> parent(re_malloc<int>(cap));
  re_array<unsigned char> byte_of(re_malloc<unsigned char>(cap));
  re_array<int> depth_of(re_malloc<int>(cap));
  re_array<int> word_len(re_calloc<int>(cap));
  re_array<int> path(re_malloc<int>(cap));
  re_array<int> kids(re_calloc<int>(cap + 1));
  if (!parent || !byte_of || !depth_of || !word_len || !path || !kids) return REG_ESPACE;
  int n = 1;
  depth_of[0] = 0;
  parent[0] = -1;
  path[0] = 0;
  int prev = -1;
  for (int k = 0; k < nwords; ++k) {
    const int w = order[k];
    const int len = wa[w + 1] - wa[w];
    int lcp = 0;
    if (prev >= 0) {
      const int plen = wa[prev + 1] - wa[prev];
      while (lcp < len && lcp < plen && b[wa[w] + lcp] == b[wa[prev] + lcp]) ++lcp;
    }
    for (int d = lcp; d < len; ++d) {
      parent[n] = path[d];
      byte_of[n] = b[wa[w] + d];
      depth_of[n] = d + 1;
      path[d + 1] = n;
      ++n;
    }
    word_len[path[len]] = len;
    prev = w;
  }
  // Each node's children, contiguous in creation order (increasing bytes).
  for (int v = 1; v < n; ++v) ++kids[parent[v] + 1];
  for (int v = 0; v < n; ++v) kids[v + 1] += kids[v];
  re_array<int> kid(re_malloc<int>(cap));
  re_array<int> renum(re_malloc<int>(cap));
  if (!kid || !renum) return REG_ESPACE;
  {
    memcpy(path.get(), kids.get(), static_cast<size_t>(n) * sizeof(int));  // fill cursors
    for (int v = 1; v < n; ++v) kid[path[parent[v]]++] = v;
  }
  // Breadth-first numbering: order[] of the new numbers (reusing path).
  int *const bfs = path.get();
  int head = 0, tail = 0;
  bfs[tail++] = 0;
  while (head < tail) {
    const int v = bfs[head++];
    renum[v] = head - 1;
    for (int e = kids[v]; e < kids[v + 1]; ++e) bfs[tail++] = kid[e];
  }

  re_word_list *lit = re_calloc<re_word_list>(1);
  if (lit == nullptr) return REG_ESPACE;
  lit->nnodes = n;
  lit->first_child = re_malloc<int>(cap + 1);
  lit->in_byte = re_malloc<unsigned char>(cap);
  lit->fail = re_calloc<int>(cap);
  lit->depth = re_malloc<int>(cap);
  lit->out = re_malloc<int>(cap);
  lit->first = anchored ? static_cast<unsigned>(first_constraint) : 0;
  lit->last = anchored && last_constraint > 0 ? static_cast<unsigned>(last_constraint) : 0;
  memcpy(lit->word, dfa->bytes.word, sizeof lit->word);
  if (anchored) {
    lit->own = re_malloc<int>(cap);
    lit->dict = re_malloc<int>(cap);
  }
  if (lit->first_child == nullptr || lit->in_byte == nullptr || lit->fail == nullptr ||
      lit->depth == nullptr || lit->out == nullptr ||
      (anchored && (lit->own == nullptr || lit->dict == nullptr))) {
    free_parts(lit);
    return REG_ESPACE;
  }
  // In the new numbering the children of each node follow those of the
  // node before it.
  int next_child = 1;
  for (int i = 0; i < n; ++i) {
    const int v = bfs[i];
    lit->first_child[i] = next_child;
    next_child += kids[v + 1] - kids[v];
    lit->in_byte[i] = byte_of[v];
    lit->depth[i] = depth_of[v];
    lit->out[i] = word_len[v];
  }
  lit->first_child[n] = next_child;
  // Failure links and outputs, breadth first (a node's link is shallower,
  // so numbered before it).
  for (int i = 0; i < n; ++i) {
    const int v = bfs[i];
    if (i != 0 && parent[v] != 0)
      lit->fail[i] = step_sparse(lit, lit->fail[renum[parent[v]]], lit->in_byte[i]);
    if (anchored) {
      lit->own[i] = lit->out[i];
      const int f = lit->fail[i];
      lit->dict[i] = i == 0 ? 0 : lit->own[f] > 0 ? f : lit->dict[f];
    }
    if (lit->out[i] == 0) lit->out[i] = lit->out[lit->fail[i]];
  }
  // Byte classes and the dense rows of the shallow nodes.
  bool used[256] = {};
  for (long long k = 0; k < total; ++k) used[b[k]] = true;
  int nclasses = 1;
  for (int c = 0; c < 256; ++c) lit->cls[c] = used[c] ? static_cast<uint16_t>(nclasses++) : 0;
  int ndense = 0;
  while (ndense < n && lit->depth[ndense] <= kDenseDepth &&
         static_cast<size_t>(ndense + 1) * static_cast<size_t>(nclasses) <= kDenseEntriesMax)
    ++ndense;
  lit->nclasses = nclasses;
  lit->dense = re_malloc<int>(static_cast<size_t>(ndense) * static_cast<size_t>(nclasses));
  if (lit->dense == nullptr) {
    free_parts(lit);
    return REG_ESPACE;
  }
  // A node's row is its failure link's (shallower, so made before it)
  // with its own children written over; the root's holds its children.
  for (int v = 0; v < ndense; ++v) {
    int *row = lit->dense + static_cast<size_t>(v) * nclasses;
    if (v == 0)
      memset(row, 0, static_cast<size_t>(nclasses) * sizeof(int));
    else
      memcpy(row, lit->dense + static_cast<size_t>(lit->fail[v]) * nclasses,
             static_cast<size_t>(nclasses) * sizeof(int));
    for (int c = lit->first_child[v]; c < lit->first_child[v + 1]; ++c)
      row[lit->cls[lit->in_byte[c]]] = c;
  }
  lit->ndense = ndense;
  dfa->word_list = lit;
  return REG_NOERROR;
}

void word_list_free(re_dfa_t *dfa) noexcept {
  if (dfa->word_list != nullptr) wordlist_detail::free_parts(dfa->word_list);
  dfa->word_list = nullptr;
}

size_t word_list_nodes(const re_word_list *lit) noexcept {
  return static_cast<size_t>(lit->nnodes);
}

int word_list_search(const re_word_list *lit, const unsigned char *fold,
                     const unsigned char *subject, int length, int context_end, int start,
                     int last_start, int *match_start, int *match_end) noexcept {
  using wordlist_detail::context_ok;
  const bool anchored = lit->first != 0 || lit->last != 0;
  // With \< the start must follow a byte that is no word byte: no word
  // that begins after the last such position can match.
  const bool after_nonword = (lit->first & CONSTRAINT_PREV_NOTWORD) != 0;
  int boundary = start == 0 || !bitset_contain(lit->word, fold[subject[start - 1]]) ? start : -1;
  // Words tried at a position that fail their start's condition: bounded
  // so that the search stays linear (a list of a, aa, aaa, ... would try
  // them all at every byte of a run of a); past it the caller searches
  // another way.
  long long tries = 0;
  int v = 0, best_start = -1, best_end = -1;
  for (int p = start; p < length; ++p) {
    const unsigned char b = fold[subject[p]];
    v = wordlist_detail::step(lit, v, b);
    const int pos = p + 1;
    if (lit->out[v] > 0) {
      int s = pos - lit->out[v];
      if (anchored) {
        // The words that end here, from the longest: the first whose
        // start and end meet the conditions.
        s = -1;
        if (context_ok(lit, fold, subject, pos, context_end, lit->last))
          for (int u = lit->own[v] > 0 ? v : lit->dict[v]; u > 0; u = lit->dict[u]) {
            const int from = pos - lit->own[u];
            if (from > last_start || (after_nonword && from > boundary)) break;
            if (context_ok(lit, fold, subject, from, context_end, lit->first)) {
              s = from;
              break;
            }
            if (++tries > 4ll * (pos - start) + 4096) return -1;
          }
      }
      if (s >= 0 && s <= last_start && (best_start < 0 || s <= best_start)) {
        best_start = s;  // an earlier start, or the same one further on
        best_end = pos;
      }
    }
    if (!bitset_contain(lit->word, b)) boundary = pos;
    // The earliest start of a word still in progress.
    const int alive = pos - lit->depth[v];
    if (alive > (best_start >= 0 ? best_start : last_start)) break;
  }
  if (best_start < 0) return 0;
  *match_start = best_start;
  *match_end = best_end;
  return 1;
}

}  // namespace posre
