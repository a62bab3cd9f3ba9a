// Private to the library: the sizing that bloom_init_size() applies, for the
// initialisations built on it.  Not installed.
#ifndef TARNWICK_SIZING_H
#define TARNWICK_SIZING_H

#include <tarnwick/bloom.h>

// Fills every sizing field of `out` (not bit_array or ready) exactly as
// bloom_init_size(out, entries, error, cache_size) would, or returns false,
// writing nothing, for a request it would refuse.  entries must be >= 1.
// A C name, so that the static archive's references between its own objects
// need nothing of the C++ ABI; hidden, so a shared build does not export it.
extern "C" __attribute__((visibility("hidden"))) bool tarnwick_size_filter(bloom *out, int entries,
                                                                           double error,
                                                                           unsigned cache_size);

#endif  // TARNWICK_SIZING_H
