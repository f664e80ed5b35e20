// The input buffer (re_string_t) of a pattern or subject: a window of the
// caller's bytes, converted lazily (translation, case folding, wide
// characters), and the context of a position.  Defined in
// input/string.cpp.  Single-byte folding and word bytes come from the
// compiled pattern's byte model (bytes/bytes.h), which also says which
// locale governs what.
//
// Tested by tests/string_test.cpp.

#ifndef POSRE_INPUT_INPUT_H
#define POSRE_INPUT_INPUT_H 1

#include <wchar.h>

#include "regex.h"

namespace posre {

struct re_dfa_t;
struct re_byte_model;

// ---------------------------------------------------------------------------
// Input string buffer (pattern or subject).  Window indices are relative to
// raw_mbs_idx.  In a multi-byte locale the first byte of every character has
// its wide value in wcs and the following bytes WEOF.
// Invariants: 0 <= valid_len <= bufs_len; 0 <= cur_idx <= len;
// stop <= len; raw_mbs_idx + valid_raw_len <= raw_len.  Bytes
// [0, valid_len) of the window are converted (mbs, and wcs in a multi-byte
// locale); bytes beyond are not yet and must not be read.
// ---------------------------------------------------------------------------

struct re_string_t {
  const unsigned char *raw_mbs;  // caller's text; not owned
  // The converted window: aliases raw_mbs + raw_mbs_idx unless
  // mbs_allocated, when it is an owned buffer of bufs_len bytes holding the
  // translated or upper-cased text.
  unsigned char *mbs;
  wint_t *wcs;                   // multi-byte only; owned; bufs_len entries
  // Raw offset (from raw_mbs_idx) of each window byte; owned; meaningful
  // only while offsets_needed, i.e. once case conversion changed a
  // character's length and window and raw positions differ.
  int *offsets;
  mbstate_t cur_state;  // conversion state at raw_mbs_idx + valid_raw_len
  int raw_mbs_idx;      // raw position of window index 0
  int valid_len;        // window bytes converted
  int valid_raw_len;    // raw bytes those came from
  int bufs_len;         // capacity of mbs (when owned), wcs and offsets
  int cur_idx;          // the reading cursor (window index)
  int raw_len;          // length of the caller's text
  int len;              // length of the text as seen from the window
  int raw_stop;         // no match may reach beyond this raw position
  int stop;             // raw_stop as a window index
  unsigned int tip_context;  // context of the position before the window
  const char *trans;         // not owned; may be null (read as unsigned char)
  // The compiled pattern's byte model (the dfa's, taken at construction;
  // not owned): the single-byte folding and the word bytes of a
  // single-byte reading, both of the compile's locale.  Wide characters
  // are folded and classified under the search's locale instead.
  const re_byte_model *bytes;
  unsigned char icase;           // fold to upper case
  unsigned char is_utf8;         // copied from the compiled pattern
  unsigned char mbs_allocated;   // mbs is owned (translation or folding)
  unsigned char offsets_needed;  // see offsets
  int mb_cur_max;                // copied from the compiled pattern
};

reg_errcode_t re_string_construct(re_string_t *pstr, const char *str, int len,
                                  const char *trans, int icase, const re_dfa_t *dfa) noexcept;
reg_errcode_t re_string_allocate(re_string_t *pstr, const char *str, int len, int init_len,
                                 const char *trans, int icase, const re_dfa_t *dfa) noexcept;
void re_string_construct_common(const char *str, int len, re_string_t *pstr,
                                const char *trans, int icase, const re_dfa_t *dfa) noexcept;
reg_errcode_t re_string_realloc_buffers(re_string_t *pstr, int new_buf_len) noexcept;
reg_errcode_t re_string_reconstruct(re_string_t *pstr, int idx, int eflags,
                                    const regex_t *preg) noexcept;
void build_wcs_buffer(re_string_t *pstr) noexcept;
reg_errcode_t build_wcs_upper_buffer(re_string_t *pstr) noexcept;
void build_upper_buffer(re_string_t *pstr) noexcept;
void re_string_translate_buffer(re_string_t *pstr) noexcept;
int re_string_skip_chars(re_string_t *pstr, int new_raw_idx, wint_t *last_wc) noexcept;
unsigned int re_string_context_at(const re_string_t *input, int idx, int eflags,
                                  const regex_t *preg) noexcept;
unsigned char re_string_peek_byte_case(const re_string_t *pstr, int idx) noexcept;
unsigned char re_string_fetch_byte_case(re_string_t *pstr) noexcept;
int re_string_char_size_at(const re_string_t *pstr, int idx) noexcept;
wint_t re_string_wchar_at(const re_string_t *pstr, int idx) noexcept;
void re_string_destruct(re_string_t *pstr) noexcept;
// Builds the window from valid_len onwards with the conversion the buffer
// needs (case folding, translation, wide characters), as far as bufs_len.
reg_errcode_t string_build_window(re_string_t *pstr) noexcept;

// Simple reads on the fields.
inline unsigned char re_string_peek_byte(const re_string_t *pstr, int offset) noexcept {
  return pstr->mbs[pstr->cur_idx + offset];
}
inline unsigned char re_string_fetch_byte(re_string_t *pstr) noexcept {
  return pstr->mbs[pstr->cur_idx++];
}
inline bool re_string_first_byte(const re_string_t *pstr, int idx) noexcept {
  return idx == pstr->valid_len || pstr->wcs[idx] != WEOF;
}
inline bool re_string_is_single_byte_char(const re_string_t *pstr, int idx) noexcept {
  return pstr->wcs[idx] != WEOF &&
         (pstr->valid_len == idx + 1 || pstr->wcs[idx + 1] != WEOF);
}
inline bool re_string_eoi(const re_string_t *pstr) noexcept { return pstr->stop <= pstr->cur_idx; }
inline int re_string_cur_idx(const re_string_t *pstr) noexcept { return pstr->cur_idx; }
inline void re_string_skip_bytes(re_string_t *pstr, int n) noexcept { pstr->cur_idx += n; }
inline unsigned char re_string_byte_at(const re_string_t *pstr, int idx) noexcept {
  return pstr->mbs[idx];
}
inline const unsigned char *re_string_get_buffer(const re_string_t *pstr) noexcept {
  return pstr->mbs;
}
inline int re_string_length(const re_string_t *pstr) noexcept { return pstr->len; }

}  // namespace posre

#endif  // POSRE_INPUT_INPUT_H
