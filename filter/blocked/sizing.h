// Private to the library: the sizing that bloom_init_size() applies, shared
// with the loader, which must derive a stored filter's fields exactly as an
// initialisation would.  Not installed.
//
// Functions shared between the library's sources have C linkage (and a
// tarnwick_ prefix): the static archive must not refer to any mangled name,
// so that no C++ runtime symbol can hide among its undefined ones.
#ifndef TARNWICK_SIZING_H
#define TARNWICK_SIZING_H

#include <tarnwick/bloom.h>

namespace tarnwick::detail {

extern "C" {

// Fills every field of `out` but bit_array and ready from the request, exactly
// as bloom_init_size() does, or returns false, writing nothing, for any request
// bloom_init_size() refuses for its arguments (entries < 1 included).
bool tarnwick_size_filter(bloom *out, int entries, double error, unsigned cache_size);

}  // extern "C"

}  // namespace tarnwick::detail

#endif  // TARNWICK_SIZING_H
