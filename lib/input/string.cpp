// The input buffer (re_string_t) of a pattern or subject.  It holds a window
// of the caller's bytes converted lazily as the matcher asks for them:
// translated through the caller's table, upper-cased for case-insensitive
// searches and, in multi-byte locales, decoded into wide characters (the
// first byte of each character carries its value, the bytes that continue
// it WEOF).  Conversion already done is reused when the window moves
// forwards into it.  Otherwise a multi-byte subject needs a character
// boundary at or before the new start: in UTF-8 without a translation
// table one lies within mb_cur_max bytes before it (utf8_boundary_before),
// so only the character that holds the byte before the start is decoded;
// other multi-byte encodings decode from the end of the converted data, or
// from the subject's start when the window moves backwards.
// The buffer also answers the context of a position (word, newline,
// buffer start and end) for anchors.  Bytes read one by one (a single-byte
// locale) are folded and classified by the compiled pattern's byte model
// (bytes/bytes.h), i.e. under the compile's locale, as the scan passes and
// the prefilter see them; wide characters are decoded, folded and
// classified under the search's locale.
//
// Cost: each byte is converted once per forward pass.  Limits: lengths are
// int; the buffer recognises no collating element longer than one byte, and
// an upper case that the locale cannot encode stays as the lower case it
// came from.
//
// Tested by tests/string_test.cpp.

#include "input/input.h"

#include <limits.h>

#include "bytes/bytes.h"
#include "nfa/nfa.h"

// ---------------------------------------------------------------------------
// Input string buffer.
// ---------------------------------------------------------------------------

namespace posre {

namespace string_detail {
namespace {

// Room for the translated bytes of one character, and for the encoding of
// one wide character.
constexpr int STRING_SCRATCH_LEN = MB_LEN_MAX > 64 ? MB_LEN_MAX : 64;

inline int string_min_len(int a, int b) noexcept { return a < b ? a : b; }

// True when mbrtowc's result is not a character of its own: invalid, cut off,
// the NUL character, or a count it cannot have consumed.
inline bool string_not_one_char(size_t mbclen, size_t avail) noexcept {
  return mbclen == (size_t)-1 || mbclen == (size_t)-2 || mbclen == 0 || mbclen > avail;
}

// In a UTF-8 subject read without a translation table: a raw position at
// which decoding from the subject's start would begin a character, and
// which lies at most mb_cur_max bytes before idx (the start of the
// character that holds byte idx - 1).  -1 when not UTF-8, or at the
// subject's start.  A byte that is not a continuation byte always begins a
// character (the decoder consumes only complete sequences and takes a byte
// that begins none as a character of its own); so does a continuation byte
// with mb_cur_max - 1 continuation bytes before it, since no sequence is
// longer than mb_cur_max (the C library may accept the old five- and
// six-byte forms, so four is not the limit).
int utf8_boundary_before(const re_string_t *pstr, int idx) noexcept {
  if (!pstr->is_utf8 || pstr->trans != nullptr || idx <= 0) return -1;
  const int target = idx - 1;
  int lead = target;
  while (lead > 0 && target - lead < pstr->mb_cur_max - 1 &&
         (pstr->raw_mbs[lead] & 0xC0) == 0x80)
    --lead;
  if ((pstr->raw_mbs[lead] & 0xC0) == 0x80 && lead != 0) return target;
  return lead;
}

}  // namespace
}  // namespace string_detail

// Builds the window from valid_len onwards with the operation the buffer
// needs; used whenever the window is rebuilt after a move.
reg_errcode_t string_build_window(re_string_t *pstr) noexcept {
  if (pstr->mb_cur_max > 1) {
    if (pstr->icase) return build_wcs_upper_buffer(pstr);
    build_wcs_buffer(pstr);
  } else if (pstr->mbs_allocated) {
    if (pstr->icase)
      build_upper_buffer(pstr);
    else
      re_string_translate_buffer(pstr);
  } else {
    pstr->valid_len = pstr->valid_raw_len = pstr->len;
  }
  return REG_NOERROR;
}

void re_string_construct_common(const char *str, int len, re_string_t *pstr,
                                const char *trans, int icase, const re_dfa_t *dfa) noexcept {
  memset(pstr, 0, sizeof(*pstr));
  pstr->raw_mbs = reinterpret_cast<const unsigned char *>(str);
  pstr->len = pstr->raw_len = pstr->stop = pstr->raw_stop = len;
  pstr->trans = trans;
  pstr->icase = icase ? 1 : 0;
  pstr->mbs_allocated = (trans != nullptr || icase) ? 1 : 0;
  pstr->mb_cur_max = dfa->mb_cur_max;
  pstr->is_utf8 = dfa->is_utf8;
  pstr->bytes = &dfa->bytes;
}

reg_errcode_t re_string_realloc_buffers(re_string_t *pstr, int new_buf_len) noexcept {
  if (new_buf_len < 0) return REG_ESPACE;
  if (pstr->mb_cur_max > 1) {
    wint_t *wcs = re_realloc<wint_t>(pstr->wcs, new_buf_len);
    if (wcs == nullptr) return REG_ESPACE;
    pstr->wcs = wcs;
    if (pstr->offsets != nullptr) {
      int *offsets = re_realloc<int>(pstr->offsets, new_buf_len);
      if (offsets == nullptr) return REG_ESPACE;
      pstr->offsets = offsets;
    }
  }
  if (pstr->mbs_allocated) {
    unsigned char *mbs = re_realloc<unsigned char>(pstr->mbs, new_buf_len);
    if (mbs == nullptr) return REG_ESPACE;
    pstr->mbs = mbs;
  }
  pstr->bufs_len = new_buf_len;
  return REG_NOERROR;
}

reg_errcode_t re_string_allocate(re_string_t *pstr, const char *str, int len, int init_len,
                                 const char *trans, int icase, const re_dfa_t *dfa) noexcept {
  re_string_construct_common(str, len, pstr, trans, icase, dfa);
  long long buf_len = init_len;
  if (buf_len < pstr->mb_cur_max) buf_len = pstr->mb_cur_max;
  if (buf_len > (long long)len + 1) buf_len = (long long)len + 1;
  if (buf_len > INT_MAX) return REG_ESPACE;
  reg_errcode_t err = re_string_realloc_buffers(pstr, (int)buf_len);
  if (err != REG_NOERROR) return err;
  if (!pstr->mbs_allocated) pstr->mbs = const_cast<unsigned char *>(pstr->raw_mbs);
  pstr->valid_len = pstr->valid_raw_len = (pstr->mb_cur_max == 1 && !pstr->mbs_allocated) ? len : 0;
  return REG_NOERROR;
}

reg_errcode_t re_string_construct(re_string_t *pstr, const char *str, int len,
                                  const char *trans, int icase, const re_dfa_t *dfa) noexcept {
  re_string_construct_common(str, len, pstr, trans, icase, dfa);
  if (len > 0) {
    if (len == INT_MAX) return REG_ESPACE;
    reg_errcode_t err = re_string_realloc_buffers(pstr, len + 1);
    if (err != REG_NOERROR) return err;
  }
  if (!pstr->mbs_allocated) pstr->mbs = const_cast<unsigned char *>(pstr->raw_mbs);

  if (pstr->icase) {
    if (pstr->mb_cur_max > 1) {
      // Upper-casing may lengthen the text: grow until everything fits.
      for (;;) {
        reg_errcode_t err = build_wcs_upper_buffer(pstr);
        if (err != REG_NOERROR) return err;
        if (pstr->valid_raw_len >= len) break;
        if (pstr->bufs_len > pstr->valid_len + pstr->mb_cur_max) break;
        if (pstr->bufs_len > INT_MAX / 2) return REG_ESPACE;
        err = re_string_realloc_buffers(pstr, pstr->bufs_len * 2);
        if (err != REG_NOERROR) return err;
      }
    } else {
      build_upper_buffer(pstr);
    }
  } else if (pstr->mb_cur_max > 1) {
    build_wcs_buffer(pstr);
  } else if (pstr->trans != nullptr) {
    re_string_translate_buffer(pstr);
  } else {
    pstr->valid_len = pstr->valid_raw_len = pstr->bufs_len;
  }
  return REG_NOERROR;
}

void build_wcs_buffer(re_string_t *pstr) noexcept {
  unsigned char scratch[string_detail::STRING_SCRATCH_LEN];
  const int end_idx = string_detail::string_min_len(pstr->bufs_len, pstr->len);
  // A character cut off by end_idx waits for a longer buffer, unless the
  // text itself ends there: then its bytes are characters of their own.
  const bool text_ends = pstr->bufs_len >= pstr->len;
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  int byte_idx = pstr->valid_len;
  while (byte_idx < end_idx) {
    mbstate_t prev_st = pstr->cur_state;
    int remain_len = end_idx - byte_idx;
    const unsigned char *p = raw + byte_idx;
    size_t avail = (size_t)remain_len;
    if (pstr->trans != nullptr) {
      int n =
          string_detail::string_min_len(string_detail::string_min_len(pstr->mb_cur_max, remain_len),
                                        string_detail::STRING_SCRATCH_LEN);
      for (int i = 0; i < n; ++i) {
        unsigned char ch = (unsigned char)pstr->trans[raw[byte_idx + i]];
        scratch[i] = ch;
        pstr->mbs[byte_idx + i] = ch;
      }
      p = scratch;
      avail = (size_t)n;
    }
    wchar_t wc;
    size_t mbclen = mbrtowc(&wc, reinterpret_cast<const char *>(p), avail, &pstr->cur_state);
    if (mbclen == (size_t)-2 && !text_ends) {
      pstr->cur_state = prev_st;
      break;
    }
    wint_t value;
    if (string_detail::string_not_one_char(mbclen, avail)) {
      unsigned char ch = raw[byte_idx];
      value = pstr->trans != nullptr ? (unsigned char)pstr->trans[ch] : ch;
      mbclen = 1;
      pstr->cur_state = prev_st;
    } else {
      value = (wint_t)wc;
    }
    pstr->wcs[byte_idx++] = value;
    for (size_t i = 1; i < mbclen; ++i) pstr->wcs[byte_idx++] = WEOF;
  }
  pstr->valid_len = pstr->valid_raw_len = byte_idx;
}

reg_errcode_t build_wcs_upper_buffer(re_string_t *pstr) noexcept {
  unsigned char scratch[string_detail::STRING_SCRATCH_LEN];
  char encoded[string_detail::STRING_SCRATCH_LEN];
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  int src_idx = pstr->valid_raw_len;
  int byte_idx = pstr->valid_len;
  int end_idx = string_detail::string_min_len(pstr->bufs_len, pstr->len);
  reg_errcode_t result = REG_NOERROR;
  while (byte_idx < end_idx) {
    mbstate_t prev_st = pstr->cur_state;
    // len - byte_idx equals the raw bytes left, so remain_len never reads
    // past the text.
    int remain_len = end_idx - byte_idx;
    const unsigned char *p = raw + src_idx;
    size_t avail = (size_t)remain_len;
    if (pstr->trans != nullptr) {
      int n =
          string_detail::string_min_len(string_detail::string_min_len(pstr->mb_cur_max, remain_len),
                                        string_detail::STRING_SCRATCH_LEN);
      for (int i = 0; i < n; ++i) scratch[i] = (unsigned char)pstr->trans[raw[src_idx + i]];
      p = scratch;
      avail = (size_t)n;
    }
    wchar_t wc;
    size_t mbclen = mbrtowc(&wc, reinterpret_cast<const char *>(p), avail, &pstr->cur_state);
    if (mbclen == (size_t)-2 && pstr->bufs_len < pstr->len) {
      // Cut off by the end of the buffer: decoded on a later build.
      pstr->cur_state = prev_st;
      break;
    }
    if (string_detail::string_not_one_char(mbclen, avail)) {
      // Invalid, NUL, or cut off by the end of the text: one byte of its
      // own, not case-folded.
      unsigned char ch = p[0];
      pstr->mbs[byte_idx] = ch;
      pstr->wcs[byte_idx] = ch;
      if (pstr->offsets_needed) pstr->offsets[byte_idx] = src_idx;
      pstr->cur_state = prev_st;
      ++byte_idx;
      ++src_idx;
      continue;
    }
    wint_t value = (wint_t)wc;
    bool copied = false;
    if (iswlower((wint_t)wc)) {
      wint_t upper = towupper((wint_t)wc);
      mbstate_t enc_st = prev_st;
      size_t mbcdlen = wcrtomb(encoded, (wchar_t)upper, &enc_st);
      if (mbcdlen == mbclen) {
        memcpy(pstr->mbs + byte_idx, encoded, mbclen);
        value = upper;
        copied = true;
      } else if (mbcdlen != (size_t)-1 && mbcdlen <= (size_t)string_detail::STRING_SCRATCH_LEN) {
        // The upper case has another length: converted and raw indices
        // drift apart, and offsets maps each converted byte back.
        int grow = (int)mbcdlen - (int)mbclen;
        if ((long long)byte_idx + (long long)mbcdlen > pstr->bufs_len) {
          pstr->cur_state = prev_st;
          break;
        }
        if (grow > 0 && pstr->len > INT_MAX - grow) {
          pstr->cur_state = prev_st;
          result = REG_ESPACE;
          break;
        }
        if (pstr->offsets == nullptr) {
          pstr->offsets = re_malloc<int>(pstr->bufs_len);
          if (pstr->offsets == nullptr) {
            pstr->cur_state = prev_st;
            result = REG_ESPACE;
            break;
          }
        }
        if (!pstr->offsets_needed) {
          for (int i = 0; i < byte_idx; ++i) pstr->offsets[i] = i;
          pstr->offsets_needed = 1;
        }
        memcpy(pstr->mbs + byte_idx, encoded, mbcdlen);
        pstr->wcs[byte_idx] = upper;
        pstr->offsets[byte_idx] = src_idx;
        for (int i = 1; i < (int)mbcdlen; ++i) {
          pstr->wcs[byte_idx + i] = WEOF;
          pstr->offsets[byte_idx + i] = i < (int)mbclen ? src_idx + i : src_idx + (int)mbclen - 1;
        }
        pstr->len += grow;
        if (pstr->raw_stop > pstr->raw_mbs_idx + src_idx) pstr->stop += grow;
        end_idx = string_detail::string_min_len(pstr->bufs_len, pstr->len);
        src_idx += (int)mbclen;
        byte_idx += (int)mbcdlen;
        continue;
      }
      // An upper case the locale cannot encode: the character stays as
      // written, as if it were not lower case.
    }
    if (!copied) memcpy(pstr->mbs + byte_idx, p, mbclen);
    if (pstr->offsets_needed)
      for (int i = 0; i < (int)mbclen; ++i) pstr->offsets[byte_idx + i] = src_idx + i;
    pstr->wcs[byte_idx] = value;
    for (int i = 1; i < (int)mbclen; ++i) pstr->wcs[byte_idx + i] = WEOF;
    byte_idx += (int)mbclen;
    src_idx += (int)mbclen;
  }
  pstr->valid_len = byte_idx;
  pstr->valid_raw_len = src_idx;
  return result;
}

void build_upper_buffer(re_string_t *pstr) noexcept {
  const int end_idx = string_detail::string_min_len(pstr->bufs_len, pstr->len);
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  const re_byte_model *bytes = pstr->bytes;
  const char *trans = pstr->trans;
  unsigned char *mbs = pstr->mbs;
  for (int i = pstr->valid_len; i < end_idx; ++i) {
    int ch = raw[i];
    if (trans != nullptr) ch = (unsigned char)trans[ch];
    mbs[i] = byte_model_fold(bytes, (unsigned char)ch);
  }
  pstr->valid_len = pstr->valid_raw_len = end_idx > pstr->valid_len ? end_idx : pstr->valid_len;
}

void re_string_translate_buffer(re_string_t *pstr) noexcept {
  const int end_idx = string_detail::string_min_len(pstr->bufs_len, pstr->len);
  const unsigned char *raw = pstr->raw_mbs + pstr->raw_mbs_idx;
  for (int i = pstr->valid_len; i < end_idx; ++i)
    pstr->mbs[i] = (unsigned char)pstr->trans[raw[i]];
  pstr->valid_len = pstr->valid_raw_len = end_idx > pstr->valid_len ? end_idx : pstr->valid_len;
}

int re_string_skip_chars(re_string_t *pstr, int new_raw_idx, wint_t *last_wc) noexcept {
  unsigned char scratch[string_detail::STRING_SCRATCH_LEN];
  wint_t last = 0;
  int rawbuf_idx = pstr->raw_mbs_idx + pstr->valid_raw_len;
  while (rawbuf_idx < new_raw_idx) {
    mbstate_t prev_st = pstr->cur_state;
    size_t remain_len = (size_t)(pstr->raw_len - rawbuf_idx);
    const unsigned char *p = pstr->raw_mbs + rawbuf_idx;
    if (pstr->trans != nullptr) {
      // Decoded through the translation table like the built buffer, so
      // that both find the same character boundaries and wide values.
      int n = string_detail::string_min_len(
          string_detail::string_min_len(pstr->mb_cur_max, (int)remain_len),
          string_detail::STRING_SCRATCH_LEN);
      for (int i = 0; i < n; ++i) scratch[i] = (unsigned char)pstr->trans[p[i]];
      p = scratch;
      remain_len = (size_t)n;
    }
    wchar_t wc;
    size_t mbclen =
        mbrtowc(&wc, reinterpret_cast<const char *>(p), remain_len, &pstr->cur_state);
    if (string_detail::string_not_one_char(mbclen, remain_len)) {
      // A byte that is no character stands for itself, as in the built
      // buffer, so that the context before the window agrees with
      // re_string_context_at.
      last = p[0];
      mbclen = 1;
      pstr->cur_state = prev_st;
    } else {
      last = (wint_t)wc;
    }
    rawbuf_idx += (int)mbclen;
  }
  *last_wc = last;
  return rawbuf_idx;
}

reg_errcode_t re_string_reconstruct(re_string_t *pstr, int idx, int eflags,
                                    const regex_t *preg) noexcept {
  int offset = idx - pstr->raw_mbs_idx;
  if (offset < 0) {
    // Backwards: start again from the beginning of the text.
    if (pstr->mb_cur_max > 1) memset(&pstr->cur_state, 0, sizeof(pstr->cur_state));
    pstr->len = pstr->raw_len;
    pstr->stop = pstr->raw_stop;
    pstr->valid_len = 0;
    pstr->raw_mbs_idx = 0;
    pstr->valid_raw_len = 0;
    pstr->offsets_needed = 0;
    pstr->tip_context = (eflags & REG_NOTBOL) ? CTX_BEGBUF : CTX_NEWLINE | CTX_BEGBUF;
    if (!pstr->mbs_allocated) pstr->mbs = const_cast<unsigned char *>(pstr->raw_mbs);
    offset = idx;
  }

  if (offset != 0) {
    if (offset < pstr->valid_raw_len && !pstr->offsets_needed) {
      // The new start lies in the converted data: keep it.
      pstr->tip_context = re_string_context_at(pstr, offset - 1, eflags, preg);
      if (pstr->mb_cur_max > 1)
        memmove(pstr->wcs, pstr->wcs + offset, (pstr->valid_len - offset) * sizeof(wint_t));
      if (pstr->mbs_allocated)
        memmove(pstr->mbs, pstr->mbs + offset, pstr->valid_len - offset);
      pstr->valid_len -= offset;
      pstr->valid_raw_len -= offset;
      if (!pstr->mbs_allocated) pstr->mbs += offset;
    } else {
      // Nothing is reused.
      bool had_offsets = pstr->offsets_needed;
      if (pstr->offsets_needed) {
        pstr->len = pstr->raw_len - pstr->raw_mbs_idx;
        pstr->stop = pstr->raw_stop - pstr->raw_mbs_idx;
        pstr->offsets_needed = 0;
      }
      if (pstr->mb_cur_max > 1) {
        int valid_end = pstr->raw_mbs_idx + pstr->valid_raw_len;
        if (valid_end == idx && !had_offsets) {
          // The converted data ends exactly at idx: it knows the character
          // before, and cur_state belongs to idx.
          pstr->tip_context = re_string_context_at(pstr, offset - 1, eflags, preg);
          pstr->valid_len = pstr->valid_raw_len = 0;
        } else {
          // Rescan up to idx from a character boundary: the end of the
          // converted data, where cur_state belongs, when it lies before
          // idx; otherwise the first character start of the old window,
          // from the initial state.  The old window start itself is no
          // boundary when it fell inside a character: the bytes before
          // its first character start (WEOF, mapped one to one) continue
          // a character that began earlier.
          int scan_from = valid_end;
          const int near = string_detail::utf8_boundary_before(pstr, idx);
          if (near > valid_end || (valid_end >= idx && near >= 0)) {
            // UTF-8 synchronises itself: decoding from the start of the
            // character before idx finds the boundaries and the context a
            // scan from the subject's start would find, in constant time.
            scan_from = near;
            pstr->valid_raw_len = near - pstr->raw_mbs_idx;
            memset(&pstr->cur_state, 0, sizeof(pstr->cur_state));
          } else if (valid_end >= idx) {
            int first = 0;
            while (first < pstr->valid_len && pstr->wcs[first] == WEOF) ++first;
            if (first > pstr->valid_raw_len) first = pstr->valid_raw_len;
            scan_from = pstr->raw_mbs_idx + first;
            pstr->valid_raw_len = first;
            memset(&pstr->cur_state, 0, sizeof(pstr->cur_state));
          }
          int end = scan_from;
          if (scan_from < idx) {
            wint_t wc = 0;
            end = re_string_skip_chars(pstr, idx, &wc);
            if (iswalnum(wc) || wc == L'_')
              pstr->tip_context = CTX_WORD;
            else if (wc == L'\n' && preg->newline_anchor)
              pstr->tip_context = CTX_NEWLINE;
            else
              pstr->tip_context = 0;
          }
          // Otherwise idx still lies in (or right after) the character
          // that the old window start interrupted, and the old
          // tip_context is that character's context.
          int pre = string_detail::string_min_len(end - idx, pstr->bufs_len);
          pstr->valid_len = pstr->valid_raw_len = 0;
          if (pre > 0) {
            // The window starts inside a character that began earlier: its
            // remaining bytes continue that character.
            for (int i = 0; i < pre; ++i) pstr->wcs[i] = WEOF;
            if (pstr->mbs_allocated) memset(pstr->mbs, 0xff, pre);
            pstr->valid_len = pstr->valid_raw_len = pre;
          }
        }
      } else {
        pstr->valid_len = pstr->valid_raw_len = 0;
        // The byte before, processed as the window's bytes are
        // (translated, folded), so that its context is the one
        // re_string_context_at gives inside a window.
        unsigned char c = pstr->raw_mbs[pstr->raw_mbs_idx + offset - 1];
        if (pstr->trans != nullptr) c = (unsigned char)pstr->trans[c];
        if (pstr->icase) c = byte_model_fold(pstr->bytes, c);
        pstr->tip_context = byte_model_context(pstr->bytes, c, preg->newline_anchor);
      }
      if (!pstr->mbs_allocated) pstr->mbs += offset;
    }
    pstr->len -= offset;
    pstr->stop -= offset;
    pstr->raw_mbs_idx = idx;
  }

  reg_errcode_t err = string_build_window(pstr);
  if (err != REG_NOERROR) return err;
  pstr->cur_idx = 0;
  return REG_NOERROR;
}

unsigned int re_string_context_at(const re_string_t *input, int idx, int eflags,
                                  const regex_t *preg) noexcept {
  if (idx < 0) return input->tip_context;
  if (idx >= input->len) return (eflags & REG_NOTEOL) ? CTX_ENDBUF : CTX_NEWLINE | CTX_ENDBUF;
  if (input->mb_cur_max > 1) {
    int wc_idx = idx;
    while (input->wcs[wc_idx] == WEOF) {
      if (--wc_idx < 0) return input->tip_context;
    }
    wint_t wc = input->wcs[wc_idx];
    if (iswalnum(wc) || wc == L'_') return CTX_WORD;
    return (wc == L'\n' && preg->newline_anchor) ? CTX_NEWLINE : 0;
  }
  return byte_model_context(input->bytes, input->mbs[idx], preg->newline_anchor);
}

unsigned char re_string_peek_byte_case(const re_string_t *pstr, int idx) noexcept {
  int off = pstr->cur_idx + idx;
  if (!pstr->icase) return pstr->mbs[off];
  if (pstr->mb_cur_max > 1 && off < pstr->valid_len &&
      (pstr->wcs[off] == WEOF || (off + 1 < pstr->valid_len && pstr->wcs[off + 1] == WEOF)))
    return pstr->mbs[off];
  int raw_off = pstr->offsets_needed ? pstr->offsets[off] : off;
  unsigned char ch = pstr->raw_mbs[pstr->raw_mbs_idx + raw_off];
  if (pstr->trans != nullptr) ch = (unsigned char)pstr->trans[ch];
  if (pstr->offsets_needed && ch >= 0x80) return pstr->mbs[off];
  return ch;
}

unsigned char re_string_fetch_byte_case(re_string_t *pstr) noexcept {
  if (!pstr->icase) return pstr->mbs[pstr->cur_idx++];
  if (pstr->offsets_needed) {
    if (pstr->cur_idx != pstr->valid_len && pstr->wcs[pstr->cur_idx] == WEOF)
      return pstr->mbs[pstr->cur_idx++];
    unsigned char ch = pstr->raw_mbs[pstr->raw_mbs_idx + pstr->offsets[pstr->cur_idx]];
    if (pstr->trans != nullptr) ch = (unsigned char)pstr->trans[ch];
    if (ch >= 0x80) return pstr->mbs[pstr->cur_idx++];
    pstr->cur_idx += re_string_char_size_at(pstr, pstr->cur_idx);
    return ch;
  }
  unsigned char ch = pstr->raw_mbs[pstr->raw_mbs_idx + pstr->cur_idx++];
  if (pstr->trans != nullptr) ch = (unsigned char)pstr->trans[ch];
  return ch;
}

int re_string_char_size_at(const re_string_t *pstr, int idx) noexcept {
  if (pstr->mb_cur_max == 1) return 1;
  int c = 1;
  while (idx + c < pstr->valid_len && pstr->wcs[idx + c] == WEOF) ++c;
  return c;
}

wint_t re_string_wchar_at(const re_string_t *pstr, int idx) noexcept {
  if (pstr->mb_cur_max == 1) return pstr->mbs[idx];
  return pstr->wcs[idx];
}

void re_string_destruct(re_string_t *pstr) noexcept {
  re_free(pstr->wcs);
  re_free(pstr->offsets);
  if (pstr->mbs_allocated) re_free(pstr->mbs);
  pstr->wcs = nullptr;
  pstr->offsets = nullptr;
  pstr->mbs = nullptr;
}

}  // namespace posre
