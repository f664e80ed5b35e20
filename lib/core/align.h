// Placement of hot loops.  POSRE_ALIGN_LOOP(), right before a short loop
// that runs over the subject byte by byte or vector by vector, pads with
// no-ops up to the next 64-byte boundary (the assembler raises the
// section's alignment to match), so that the loop head lies at an offset
// from a 64-byte line that only the few instructions the compiler puts
// between here and the head decide, whatever address the linker gives the
// enclosing function.  Left to the function's 16-byte alignment such loops
// straddled two lines in some links, and the front end of the AMD machines
// fetched them markedly slower (the AVX2 byte and range scans; the scan's
// fastmap loop ran at half speed after unrelated code moved it).  The
// padding runs once per call.  It is an extended asm with no operands on
// purpose: GCC takes a basic asm as touching memory and would keep the
// loop's constants on the stack across it.
//
// Used by prefilter/prefilter.cpp and scan/scan.cpp; measured by the peer
// benchmark, never by a test.

#ifndef POSRE_CORE_ALIGN_H
#define POSRE_CORE_ALIGN_H 1

#define POSRE_ALIGN_LOOP() __asm__ volatile(".p2align 6" : :)

#endif  // POSRE_CORE_ALIGN_H
