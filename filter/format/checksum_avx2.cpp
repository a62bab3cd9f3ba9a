// The checksum's bulk step compiled for AVX2, called only when the processor
// has it (format.cpp asks once per checksum).  Every vector width of XXH3
// computes the same hash, so files do not depend on which one ran; the wider
// one halves the checksum's cost, which is what lets serializing keep up with
// a plain copy of the bytes.  Built only for x86-64, with -mavx2 for this file
// alone.
#include "checksum_avx2.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

void tarnwick_checksum_update_avx2(void *state, const void *data, std::size_t n) {
  (void)XXH3_64bits_update(static_cast<XXH3_state_t *>(state), data, n);
}
