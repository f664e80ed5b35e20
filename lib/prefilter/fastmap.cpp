// The fastmap: the bytes with which a match can begin, derived from the
// initial states.  A byte is in it when some node of an initial state's
// closure can consume it (under single-byte case folding also every byte
// the compiled pattern's byte model folds to such a byte; every byte that
// can start a character of a multi-byte bracket), or when an initial state
// accepts the empty match (then every byte is).  The search driver skips
// start positions whose byte is not in it.
//
// Cost: linear in the initial states times 256.  What it cannot do: it is
// a superset; a byte in it proves nothing.
//
// Tested by tests/fastmap_test.cpp.

#include "prefilter/prefilter.h"

#include "dfa/dfa.h"

namespace posre {

// ---------------------------------------------------------------------------
// Fastmap.
// ---------------------------------------------------------------------------

namespace fastmap_detail {
namespace {

// Admits ch and, under single-byte case folding, every subject byte that
// the byte model folds to ch (the compile's locale, as the input buffer
// folds).  fold is null without folding.
void re_set_fastmap(char *fastmap, const unsigned char *fold, int ch) noexcept {
  fastmap[ch] = 1;
  if (fold != nullptr)
    for (int x = 0; x < 256; ++x)
      if (fold[x] == ch) fastmap[x] = 1;
}

}  // namespace
}  // namespace fastmap_detail

void re_compile_fastmap_iter(regex_t *bufp, const re_dfastate_t *init_state,
                             char *fastmap) noexcept {
  const re_dfa_t *dfa = dfa_of(bufp);
  const bool syntax_icase = (bufp->syntax & RE_IGNORE_CASE) != 0;
  const bool icase = dfa->mb_cur_max == 1 && syntax_icase;
  const bool mb_icase = syntax_icase && dfa->mb_cur_max > 1;
  const unsigned char *fold = icase ? dfa->bytes.fold : nullptr;

  for (int i = 0; i < init_state->nodes.nelem; ++i) {
    int node = init_state->nodes.elems[i];
    const re_token_t *tok = &dfa->nodes[node];
    switch (tok->type) {
      case CHARACTER: {
        fastmap_detail::re_set_fastmap(fastmap, fold, tok->opr.c);
        if (!mb_icase) break;
        // The pattern holds the upper-case form; admit the first byte of
        // the lower-case form too.  Gather the character's bytes from the
        // nodes that continue it.
        char buf[MB_LEN_MAX];
        int len = 0;
        buf[len++] = static_cast<char>(tok->opr.c);
        for (int n = node + 1; len < dfa->mb_cur_max && len < MB_LEN_MAX && n < dfa->nodes_len &&
                               dfa->nodes[n].type == CHARACTER && dfa->nodes[n].mb_partial;
             ++n)
          buf[len++] = static_cast<char>(dfa->nodes[n].opr.c);
        mbstate_t state;
        memset(&state, 0, sizeof(state));
        wchar_t wc;
        if (mbrtowc(&wc, buf, static_cast<size_t>(len), &state) == static_cast<size_t>(len)) {
          char out[MB_LEN_MAX];
          memset(&state, 0, sizeof(state));
          size_t n = wcrtomb(out, static_cast<wchar_t>(towlower(static_cast<wint_t>(wc))), &state);
          if (n != static_cast<size_t>(-1) && n != 0)
            fastmap_detail::re_set_fastmap(fastmap, nullptr, static_cast<unsigned char>(out[0]));
        }
        break;
      }
      case SIMPLE_BRACKET:
        for (int b = 0; b < 256; ++b)
          if (bitset_contain(tok->opr.sbcset, static_cast<unsigned>(b)) ||
              (fold != nullptr && bitset_contain(tok->opr.sbcset, fold[b])))
            fastmap[b] = 1;
        break;
      case COMPLEX_BRACKET: {
        const re_charset_t *cset = tok->opr.mbcset;
        if (dfa->mb_cur_max > 1 && (cset->non_match || cset->nranges || cset->nchar_classes)) {
          // Such a set may accept characters that start with any byte that
          // is not a character of its own.
          for (int b = 0; b < 256; ++b)
            if (btowc(b) == WEOF) fastmap[b] = 1;
        }
        for (int k = 0; k < cset->nmbchars; ++k) {
          char buf[MB_LEN_MAX];
          mbstate_t state;
          memset(&state, 0, sizeof(state));
          if (wcrtomb(buf, cset->mbchars[k], &state) != static_cast<size_t>(-1))
            fastmap_detail::re_set_fastmap(fastmap, fold, static_cast<unsigned char>(buf[0]));
          if (mb_icase) {
            memset(&state, 0, sizeof(state));
            wint_t lower = towlower(static_cast<wint_t>(cset->mbchars[k]));
            if (wcrtomb(buf, static_cast<wchar_t>(lower), &state) != static_cast<size_t>(-1))
              fastmap_detail::re_set_fastmap(fastmap, nullptr, static_cast<unsigned char>(buf[0]));
          }
        }
        break;
      }
      case END_OF_RE:
        bufp->can_be_null = 1;
        [[fallthrough]];
      case OP_PERIOD:
        memset(fastmap, 1, 256);
        return;
      default:
        break;
    }
  }
}

}  // namespace posre

int posre_re_compile_fastmap(struct re_pattern_buffer *bufp) {
  posre::re_dfa_t *dfa = posre::dfa_of(bufp);
  char *fastmap = bufp->fastmap;
  if (dfa == nullptr || fastmap == nullptr) return 0;
  memset(fastmap, 0, 256);
  posre::re_compile_fastmap_iter(bufp, dfa->init_state, fastmap);
  if (dfa->init_state != dfa->init_state_word)
    posre::re_compile_fastmap_iter(bufp, dfa->init_state_word, fastmap);
  if (dfa->init_state != dfa->init_state_nl)
    posre::re_compile_fastmap_iter(bufp, dfa->init_state_nl, fastmap);
  if (dfa->init_state != dfa->init_state_begbuf)
    posre::re_compile_fastmap_iter(bufp, dfa->init_state_begbuf, fastmap);
  bufp->fastmap_accurate = 1;
  return 0;
}
