/*
 * Exports the inline hash as a linkable function; key may be null when len <= 0.
 */
#include <tarnwick/MurmurHash2.h>

#include "murmurhash2_inline.h"

unsigned int murmurhash2(const void *key, int len, unsigned int seed) {
  return tarnwick::detail::murmurhash2(key, len, seed);
}
