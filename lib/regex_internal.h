// Every internal header of the engine at once, for code that wants the
// whole engine in view.  The engine's own files and the white-box tests
// include the module headers they need instead:
//
//   core/alloc.h, core/bitset.h, core/node_set.h   shared infrastructure
//   bytes/bytes.h                 the byte model: folding, word bytes, classes
//   input/input.h                 the input buffer
//   nfa/nfa.h, nfa/compiler.h     the compiled program and its compiler
//   dfa/dfa.h (dfa/pool.h)        the lazy-DFA core: states, caches, budget
//   prefilter/prefilter.h         prefilters and the fastmap
//   scan/scan.h (scan/program.h)  the scan engine
//   perstart/perstart.h           the per-start engine
//   meta/meta.h                   strategy and search driver
//   api/api.h                     helpers of the entry points
//
// README.md (Layout) gives the dependency rule between them.  Functions
// that cross files follow one rule for their arguments: the compiled
// pattern first (preg or dfa), then the match context, then positions.

#ifndef POSRE_REGEX_INTERNAL_H
#define POSRE_REGEX_INTERNAL_H 1

#include "api/api.h"
#include "bytes/bytes.h"
#include "core/alloc.h"
#include "core/bitset.h"
#include "core/node_set.h"
#include "dfa/dfa.h"
#include "input/input.h"
#include "meta/meta.h"
#include "nfa/compiler.h"
#include "nfa/nfa.h"
#include "perstart/perstart.h"
#include "prefilter/prefilter.h"
#include "scan/scan.h"

#endif  // POSRE_REGEX_INTERNAL_H
