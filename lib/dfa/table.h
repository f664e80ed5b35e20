// The state table's record, which every compiled pattern embeds
// (re_dfa_t::states) and every search-time cache owns: what the table
// knows of a state of any engine, the hash all of them use, and the
// table itself.  Only the records: inserting and freeing are in dfa/dfa.h.

#ifndef POSRE_DFA_TABLE_H
#define POSRE_DFA_TABLE_H 1

namespace posre {

// What the state table knows of a state: every state in it begins with
// one.  Fixed when the state is inserted, except chain (the table's).
enum dfa_state_kind : unsigned char {
  STATE_PERSTART = 0,  // a re_dfastate_t, freed by free_state
  STATE_SCAN,          // a scan state: one block from the allocation family
};
struct dfa_state_link {
  dfa_state_link *chain;  // next state in the same bucket; the table's
  unsigned int hash;      // dfa_hash of what the engine looks the state up by
  dfa_state_kind kind;    // lookups of one engine skip the other's states
};

// The hash of every kind of state: FNV-1a over a seed (the context or the
// flags a state was made for) and its ints (its nodes).
inline unsigned int dfa_hash(unsigned int seed, const int *elems, int n) noexcept {
  unsigned int h = 2166136261u ^ seed;
  for (int i = 0; i < n; ++i) {
    h ^= static_cast<unsigned int>(elems[i]);
    h *= 16777619u;
  }
  return h ^ (h >> 15);
}

// A hash-consed table of states: chains of states with equal hash bits,
// buckets doubled when they hold kStatesPerBucket states each on average.
// Owned by a cache (or by the compiled pattern for its initial states);
// the bucket array and the states are charged to the owning cache.
struct re_state_table {
  dfa_state_link **buckets;  // mask + 1 chains; null until the first insert
  unsigned int mask;
  unsigned int nstates;      // states in the table, of every kind
};

// The first state of the chain where states with this hash lie.
inline dfa_state_link *state_table_chain(const re_state_table *table, unsigned int hash) noexcept {
  return table->buckets == nullptr ? nullptr : table->buckets[hash & table->mask];
}

}  // namespace posre

#endif  // POSRE_DFA_TABLE_H
