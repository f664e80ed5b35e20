// The unit that brings the engine's sources together, in pipeline order.
// The engine is compiled as one translation unit so that the compiler sees
// every internal call; the stage files are not compiled on their own.
// Declarations that cross stages are in regex_internal.h, grouped by stage.
//
//   core        10_alloc      allocation family
//               11_node_set   sorted sets of NFA node indices
//               12_string     input buffer of a pattern or subject
//   compiler    20_lexer      tokens
//               21_parse      syntax tree, interval expansion
//               22_bracket    bracket expressions and class escapes
//               23_analyze    next links, epsilon destinations, anchor copies
//               24_closure    epsilon closures and their work limit
//               25_compile    compile entry points, regerror, NFA node array
//   DFA         30_dfa        states, state table, initial states,
//                             transition tables, the step function
//   fastmap     40_fastmap    bytes that can begin a match
//   prefilter   45_prefilter  vectorised scans for candidate starts
//   scan        46_scan       linear forward and reverse passes
//   strategy    48_strategy   which path a pattern and a search take
//   search      50_search     search driver and search entry points
//   matcher     60_backref    back-reference cache and resolution
//               61_arrival    arrival walks
//               62_prune      pruning of the state log
//               63_registers  sub-match registers

#include "core/alloc.cpp"
#include "core/node_set.cpp"
#include "input/string.cpp"
#include "nfa/lexer.cpp"
#include "nfa/parse.cpp"
#include "nfa/bracket.cpp"
#include "nfa/analyze.cpp"
#include "nfa/closure.cpp"
#include "api/compile.cpp"
#include "dfa/dfa.cpp"
#include "prefilter/fastmap.cpp"
#include "prefilter/prefilter.cpp"
#include "scan/scan.cpp"
#include "meta/strategy.cpp"
#include "meta/search.cpp"
#include "perstart/backref.cpp"
#include "perstart/arrival.cpp"
#include "perstart/prune.cpp"
#include "perstart/registers.cpp"
