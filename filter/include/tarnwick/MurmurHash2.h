/*
 * MurmurHash2, 32-bit: the published hash function of Austin Appleby, as the
 * filter uses it to place elements.  Usable from C and C++.
 */
#ifndef TARNWICK_MURMURHASH2_H
#define TARNWICK_MURMURHASH2_H

#include "common.h" /* TARNWICK_API */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Hashes `len` bytes at `key` with `seed` and returns the 32-bit MurmurHash2.
 *
 * The input is read as 4-byte little-endian blocks plus a 1-3 byte tail, so the
 * result is the same on every platform and `key` needs no alignment.  A `len`
 * of 0 or below reads nothing (`key` may then be null) and gives the hash of
 * the empty input seeded with `seed ^ (unsigned)len`.  Pure: no state, thread safe.
 */
TARNWICK_API unsigned int murmurhash2(const void *key, int len, unsigned int seed);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_MURMURHASH2_H */
