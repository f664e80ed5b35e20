// Building the byte model (bytes/bytes.h) of a compiled pattern.  The
// single-byte parts (word bytes, case folding) come from the C library's
// classification under the compile's locale; the byte classes are the
// coarsest partition of the 256 processed bytes that every byte set of the
// program respects: each byte a CHARACTER node names is a class of its
// own, each distinct SIMPLE_BRACKET set splits the classes it cuts, and
// then word bytes, the newline and NUL (a period may refuse either) and,
// in a multi-byte locale, the bytes that are characters of their own (the
// period accepts those only) split them once more.
//
// Cost: 256 steps per distinct bracket set, plus a constant; one
// allocation, the fold table, when some byte folds (the identity is one
// constant table that every model without folding points at).  Limits: COMPLEX_BRACKET nodes, back-references and the
// multi-byte half of the period are no byte sets and never go through a
// byte-class table, so they split nothing.
//
// Tested by tests/bytes_test.cpp and by the differential tests of the
// engines (tests/strategy_test.cpp, tests/prefilter_test.cpp).

#include "bytes/bytes.h"

#include <ctype.h>
#include <locale.h>
#include <string.h>

#include "nfa/nfa.h"

namespace posre {

namespace bytes_detail {
namespace {

// The fold table of every model in which no byte folds.
constexpr struct identity_table {
  unsigned char map[256];
  constexpr identity_table() : map() {
    for (int b = 0; b < 256; ++b) map[b] = static_cast<unsigned char>(b);
  }
} kIdentity;

// Splits the classes in cls (n of them) by membership of `set`, and
// renumbers them in order of their smallest byte.
void refine(unsigned char *cls, int *n, const bitset_word_t *set) noexcept {
  int renum[512];
  for (int &x : renum) x = -1;
  int m = 0;
  for (int b = 0; b < 256; ++b) {
    const int key = cls[b] * 2 + (bitset_contain(set, static_cast<unsigned>(b)) ? 1 : 0);
    if (renum[key] < 0) renum[key] = m++;
    cls[b] = static_cast<unsigned char>(renum[key]);
  }
  *n = m;
}

}  // namespace
}  // namespace bytes_detail

reg_errcode_t byte_model_init(re_byte_model *m, int mb_cur_max, bool is_utf8,
                              bool icase) noexcept {
  bitset_empty(m->word);
  unsigned char fold[256];
  bool any = false;
  for (int b = 0; b < 256; ++b) {
    if (isalnum(b) || b == '_') bitset_set(m->word, static_cast<unsigned>(b));
    // Single-byte locale: every byte with an upper case; UTF-8: ASCII
    // only; other multi-byte locales: none (see bytes.h).
    const bool folds = icase && (mb_cur_max == 1 || (is_utf8 && b < 0x80));
    fold[b] = static_cast<unsigned char>(folds && islower(b) ? toupper(b) : b);
    any |= fold[b] != b;
    m->byte_class[b] = 0;
  }
  m->nclasses = 1;
  if (!any) {
    byte_model_free(m);
    return REG_NOERROR;
  }
  unsigned char *own = m->fold != nullptr && m->fold != bytes_detail::kIdentity.map
                           ? const_cast<unsigned char *>(m->fold)
                           : re_malloc<unsigned char>(256);
  if (own == nullptr) {
    m->fold = bytes_detail::kIdentity.map;
    return REG_ESPACE;
  }
  memcpy(own, fold, sizeof fold);
  m->fold = own;
  return REG_NOERROR;
}

void byte_model_free(re_byte_model *m) noexcept {
  if (m->fold != bytes_detail::kIdentity.map) re_free(m->fold);
  m->fold = bytes_detail::kIdentity.map;
}

void byte_model_build_classes(re_dfa_t *dfa) noexcept {
  re_byte_model *m = &dfa->bytes;
  unsigned char cls[256];
  memset(cls, 0, sizeof cls);
  int n = 1;
  // Every byte a character node names is a class of its own (a node is
  // one byte, so a set per node would only split off that byte).
  bitset named;
  bitset_empty(named);
  for (int i = 0; i < dfa->nodes_len; ++i)
    if (dfa->nodes[i].type == CHARACTER) bitset_set(named, dfa->nodes[i].opr.c);
  bool all_named = true;
  for (int b = 0; b < 256; ++b) {
    if (bitset_contain(named, static_cast<unsigned>(b)))
      cls[b] = static_cast<unsigned char>(n++);
    else
      all_named = false;
  }
  if (all_named) {
    // 256 named bytes: class 0 is empty; each byte is its own class.
    for (int b = 0; b < 256; ++b) cls[b] = static_cast<unsigned char>(b);
    n = 256;
  }
  // Copies of a bracket share its set: consecutive repeats are skipped.
  const bitset_word_t *last = nullptr;
  for (int i = 0; i < dfa->nodes_len && n < 256; ++i) {
    if (dfa->nodes[i].type != SIMPLE_BRACKET || dfa->nodes[i].opr.sbcset == last) continue;
    last = dfa->nodes[i].opr.sbcset;
    bytes_detail::refine(cls, &n, last);
  }
  // Word bytes, the newline, NUL and (multi-byte) the single-byte
  // characters, in one pass that also numbers the classes in order.
  {
    int renum[256 * 16];
    for (int &x : renum) x = -1;
    const bool mb = dfa->mb_cur_max > 1 && dfa->sb_char != nullptr;
    int k = 0;
    for (int b = 0; b < 256; ++b) {
      const unsigned u = static_cast<unsigned>(b);
      const int key = cls[b] * 16 + (mb && bitset_contain(dfa->sb_char, u) ? 8 : 0) +
                      (bitset_contain(m->word, u) ? 4 : 0) + (b == '\n' ? 2 : 0) +
                      (b == '\0' ? 1 : 0);
      if (renum[key] < 0) renum[key] = k++;
      cls[b] = static_cast<unsigned char>(renum[key]);
    }
    n = k;
  }
  memcpy(m->byte_class, cls, sizeof cls);
  m->nclasses = n;
}

re_ctype_identity ctype_identity_now() noexcept {
  re_ctype_identity id{};
#if defined(__GLIBC__)
  id.table = *__ctype_b_loc();
#else
  id.loc = uselocale(static_cast<locale_t>(0));
  if (id.loc == LC_GLOBAL_LOCALE) {
    const char *name = setlocale(LC_CTYPE, nullptr);
    const size_t n = name != nullptr ? strlen(name) : 0;
    id.length = static_cast<uint32_t>(n);
    if (n > 0) memcpy(id.head, name, n < re_ctype_identity::kHead ? n : re_ctype_identity::kHead);
    for (size_t i = re_ctype_identity::kHead; i < n; ++i)
      id.rest = (id.rest ^ static_cast<unsigned char>(name[i])) * 0x100000001b3ull + 1;
  }
#endif
  return id;
}

}  // namespace posre
