// The pool of search-time DFA caches that every compiled pattern embeds
// (re_dfa_t::caches), with the accounts of the memory they hold.  Only the
// record: the caches and the functions that take, return and clear them
// are in dfa/dfa.h.

#ifndef POSRE_DFA_POOL_H
#define POSRE_DFA_POOL_H 1

#include <stddef.h>

namespace posre {

struct re_dfa_cache_t;

// How many caches a compiled pattern keeps between searches in its slots
// (one per thread that searches it at a time, up to this many, besides the
// one in the pool's first place; more are made and freed per search).
constexpr int kCacheSlots = 16;

// One place of the pool for an idle cache.  A search exchanges a slot with
// null to own its cache and puts it back when done; a cache in a slot
// belongs to no search.  Padded to a cache line, so that threads with
// different home slots write no common line.
struct re_cache_slot {
  re_dfa_cache_t *cache;
  char pad[64 - sizeof(re_dfa_cache_t *)];
};

// The block of slots, one allocation.  A cache line of padding comes
// first, so that the first slot's word shares no line with whatever the
// allocator placed before the block (another thread's data, written all
// the time: 5% of two threads' speed); the last slot's own padding keeps
// it apart from what follows.
struct re_cache_slots {
  char pad[64];
  re_cache_slot slot[kCacheSlots];
};

// The search-time caches of one compiled pattern: a small pool from which
// each search takes a cache of its own, and the accounts of the memory they
// hold.  Every field is read and written only through atomic operations
// (__atomic builtins), by any thread; nothing here needs a lock.
struct re_cache_pool {
  // The pool sits inside the malloc'ed compiled pattern, whose alignment
  // is below a cache line: padding keeps the counters that threads write
  // at least a cache line away from the pattern's read-only fields.
  char pad_before[64];
  size_t budget;          // bytes all caches of the pattern may hold together
  size_t bytes;           // bytes they hold now that a clear can free
  unsigned long resets;   // caches cleared because the budget was exceeded
  // Counted by the search driver (meta/search.cpp): searches a scan began
  // and handed to the per-start path, and searches restarted per-start
  // because the register run disagreed with the scan.
  unsigned long handovers;
  unsigned long restarts;
  // An idle cache, or null: where the cache of a pattern that one thread
  // at a time searches waits between searches (taken and given back as a
  // slot is), and the last place tried once the pool has slots.
  re_dfa_cache_t *first;
  // Caches of the pattern made and not yet freed, idle or in use.
  long live;
  char pad_counters[64];
  // The places of idle caches when several searches run at once: null
  // until a search makes a cache while another lives, which makes the
  // block of kCacheSlots slots and publishes it once, with a
  // compare-and-swap; never written again until the pattern is freed, so
  // it reads as read-only data.  Not charged to `bytes`: a clear cannot
  // free it.
  re_cache_slots *slots;
};

}  // namespace posre

#endif  // POSRE_DFA_POOL_H
