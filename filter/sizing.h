// Private to the library: the sizing that bloom_init_size() applies, shared
// with the loader, which must derive a stored filter's fields exactly as an
// initialisation would, and the word order of the bit array in memory.  Not
// installed.
//
// Functions shared between the library's sources have C linkage (and a
// tarnwick_ prefix): the static archive must not refer to any mangled name,
// so that no C++ runtime symbol can hide among its undefined ones.
#ifndef TARNWICK_SIZING_H
#define TARNWICK_SIZING_H

#include <tarnwick/bloom.h>

#include <cstddef>
#include <cstdint>

namespace tarnwick::detail {

extern "C" {

// Fills every field of `out` but bit_array and ready from the request, exactly
// as bloom_init_size() does, or returns false, writing nothing, for any request
// bloom_init_size() refuses for its arguments (entries < 1 included).
bool tarnwick_size_filter(bloom *out, int entries, double error, unsigned cache_size);

// Asks the kernel to back a large array with huge pages; changes only speed.
void tarnwick_advise_huge_pages(unsigned char *array, std::size_t bytes);

}  // extern "C"

// The array is read and written as 32-bit words in the host's order; files
// hold them little-endian.  The test build TARNWICK_TEST_SWAP_WORDS keeps the
// words byte-swapped in memory, as a big-endian host does, so that the swap
// on the way in and out runs and is tested on a little-endian machine.
#if defined(TARNWICK_TEST_SWAP_WORDS)
inline constexpr bool words_swapped = !(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
#else
inline constexpr bool words_swapped = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
#endif

// A word as it sits in memory, from its value, and back: the identity unless
// the memory order is swapped against the probes' view.  Only the test build
// differs here from the host's own order.
inline std::uint32_t memory_word(std::uint32_t word) {
#if defined(TARNWICK_TEST_SWAP_WORDS)
  return __builtin_bswap32(word);
#else
  return word;
#endif
}

}  // namespace tarnwick::detail

#endif  // TARNWICK_SIZING_H
