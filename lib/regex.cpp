// The unit that brings the engine's sources together.  The engine is
// compiled as one translation unit so that the compiler sees every internal
// call; the sources below are not compiled on their own.
//
//   regex_internal.cpp  allocation family, node sets, DFA states, input buffer
//   regcomp.cpp         regerror, re_set_syntax, compile entry points, lexer,
//                       parser, bracket expressions, analysis, fastmap
//   regexec.cpp         search entry points and the matcher

#include "regex_internal.cpp"
#include "regerror.inc"
#include "regcomp.cpp"
#include "regcomp_analyze.inc"
#include "regexec.cpp"
#include "regexec_bkref.inc"
