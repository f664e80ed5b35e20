// The program of the scan passes that every compiled pattern embeds
// (re_dfa_t::scan).  Only the record: the passes themselves are declared in
// scan/scan.h, which the per-start engine never includes.

#ifndef POSRE_SCAN_PROGRAM_H
#define POSRE_SCAN_PROGRAM_H 1

namespace posre {

// The program of the scan passes (scan/scan.cpp): what the forward and
// reverse passes need beyond the NFA itself.  Built by the compiler when
// the pattern qualifies (usable), read-only after.
struct re_scan_program {
  bool usable;          // the scan passes may search this pattern
  // No node consumes a newline (read as the subject byte '\n', without a
  // translation table): a match never spans one.
  bool no_newline;
  // Every match begins where the context before it is a newline or the
  // buffer's beginning (each branch begins with `^`, say): the initial
  // closure keeps no node whose condition on the position before holds
  // anywhere else.  With no_newline, a match's start is then the position
  // after the last newline before its end, which needs no reverse pass.
  bool line_starts;
  int nclasses;         // byte classes, 1..256
  // Classes whose successors a state keeps in its own row once its cache
  // has been cleared for the budget: under UTF-8 the ASCII classes (the
  // classes of the bytes above 0x7f, one each, then get a row of their
  // own on the state's first step over such a byte, so that states of
  // ASCII text stay small); otherwise all of them.  Before that first
  // clear every class has its place in the state's row.
  int nrow;
  // Processed byte -> class: the byte model's classes (re_dfa_t::bytes),
  // so bytes of one class are accepted by the same nodes and give the same
  // context, and transitions are per class; under UTF-8 with every byte
  // above 0x7f lumped into give_up_class.  256 entries: the model's own
  // table outside UTF-8, else the program's (in `tables`).
  const unsigned char *byte_class;
  const unsigned char *class_rep;  // one processed byte of each class; nclasses entries
  // Subject byte -> class of the processed byte the byte model folds it
  // to (the model's fold itself is the subject byte -> processed byte
  // map); 256 entries.  byte_class itself when the model folds no byte.
  const unsigned char *fold_class;
  // The tables above that the program owns, in one block (class_rep
  // always); null unless the program was built.  Freed by
  // scan_program_free.
  unsigned char *tables;
  // A UTF-8 locale: the passes read characters of up to six bytes; every
  // byte above 0x7f is a class of its own.
  bool utf8;
  // UTF-8: some node asks which multi-byte character it reads (a character
  // set, a multi-byte character of the pattern, case folding, or a word
  // context).  Otherwise only whether the text is valid matters.
  bool utf8_chars;
  // The bytes the fastmap re_compile_fastmap makes for this pattern
  // admits, one bit each (byte b is bit b % 32 of word b / 32).  A search
  // whose fastmap admits other bytes (a caller may edit it, and the
  // per-start search then starts only where the edited map admits) takes
  // the per-start path (scan_fastmap_same).
  unsigned int fastmap[8];
  // Reverse edges: the consuming nodes n (character sets too under UTF-8)
  // with nexts[n] == x are
  // pred[pred_index[x] .. pred_index[x + 1]).  nodes_len + 1 offsets.
  int *pred_index;
  int *pred;
  int *ends;            // the END_OF_RE nodes
  int nends;
  unsigned char *in_init;  // per node: 1 when in the initial closure
  // Context before a start (CTX_* bits) -> the smallest context whose seed
  // (the initial closure's nodes alive after it) is the same, so that
  // states seeded after contexts the closure does not tell apart are one.
  unsigned char seed_ctx[16];
};

}  // namespace posre

#endif  // POSRE_SCAN_PROGRAM_H
