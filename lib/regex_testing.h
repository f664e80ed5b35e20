/* Test hook of the posre allocation family.

   Every allocation the engine makes (malloc, calloc, realloc) passes one
   counter.  posre_testing_fail_alloc(k) arms it so that the k-th allocation
   from now (0-based) fails as if memory were exhausted; k < 0 disarms it.
   posre_testing_alloc_count() tells how many allocations were attempted
   since the last arming, and posre_testing_alloc_failed() whether the armed
   failure was delivered.  A sweep arms k = 0, 1, 2, ... and stops at the
   first k whose failure was never delivered.  The state is per thread: the
   hook fails only allocations of the thread that armed it.  Present only in
   the test build of the library (compiled with POSRE_TESTING); the
   installed library has none of these functions.  Plain C.  */

#ifndef POSRE_REGEX_TESTING_H
#define POSRE_REGEX_TESTING_H 1

#ifdef __cplusplus
extern "C" {
#endif

void posre_testing_fail_alloc (long k);
long posre_testing_alloc_count (void);
int posre_testing_alloc_failed (void);

#ifdef __cplusplus
}
#endif

#endif /* POSRE_REGEX_TESTING_H */
