// The unit that brings the engine's sources together.  The engine is
// compiled as one translation unit so that the compiler sees every internal
// call; the sources below are not compiled on their own.
//
//   regex_internal.cpp  allocation family, node sets, DFA states, input buffer
//   regcomp.cpp         lexer, parser, bracket expressions, regerror and
//                       re_set_syntax, compile entry points, tree analysis,
//                       initial states and the fastmap
//   regexec.cpp         search entry points, search driver, transitions,
//                       back-references, arrival walks, pruning, registers

#include "10_alloc.cpp"
#include "20_lexer.cpp"
#include "30_dfa.cpp"
