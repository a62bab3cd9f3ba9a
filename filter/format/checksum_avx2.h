// Private to the library: XXH3-64's streaming update built for AVX2 (see
// checksum_avx2.cpp).  `state` is an XXH3_state_t, passed untyped so that
// this header does not need <xxhash.h>.  Not installed.
#ifndef TARNWICK_CHECKSUM_AVX2_H
#define TARNWICK_CHECKSUM_AVX2_H

#include <cstddef>

extern "C" void tarnwick_checksum_update_avx2(void *state, const void *data, std::size_t n);

#endif  // TARNWICK_CHECKSUM_AVX2_H
