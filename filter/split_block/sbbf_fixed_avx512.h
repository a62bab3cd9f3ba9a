// Private to the library: the split-block filter's fixed-width batches of
// widths 4 and 8 with XXH64 computed eight keys at a time (AVX-512, see
// sbbf_fixed_avx512.cpp), for filters the L2 holds.  Entered only for a
// filter whose record chose the AVX-512 path (sbbf.wide == 2), which the
// library does only when the processor reports AVX-512 F, DQ and VL.  Not
// installed.
#ifndef TARNWICK_SBBF_FIXED_AVX512_H
#define TARNWICK_SBBF_FIXED_AVX512_H

#include <cstddef>
#include <cstdint>

struct sbbf;

// The largest filter the functions below serve: 1 MiB, the smallest L2 of
// the server cores that have AVX-512.  Beyond the L2 an element's cost is
// its block's fetch, and the AVX2 batch loop, which fetches a group's blocks
// a group ahead, measured faster (4 MB: 2.6 against 3.2 ns an element; 21
// MB: 3.5 against 3.9 even with fetches ahead here too), so a larger filter
// takes it.
inline constexpr std::size_t tarnwick_avx512_fixed_max_bytes = std::size_t{1} << 20;

extern "C" {

// sbbf_add_fixed() and sbbf_check_fixed() for `width` 4 or 8, a filter of
// at most tarnwick_avx512_fixed_max_bytes and a column the caller has
// checked (data not null, count * width within the address space): the same
// results, the same bits.
std::size_t tarnwick_sbbf_add_fixed_avx512(sbbf *filter, const void *data, std::size_t width,
                                           std::size_t count, int *results);
std::size_t tarnwick_sbbf_check_fixed_avx512(const sbbf *filter, const void *data,
                                             std::size_t width, std::size_t count, int *results);

// True when the processor runs the functions above.
bool tarnwick_processor_has_avx512();

}  // extern "C"

#endif  // TARNWICK_SBBF_FIXED_AVX512_H
