// Private to the library: the order of the bytes of each 32-bit word of the
// blocked layout's bit array in memory.  Not installed.
#ifndef TARNWICK_WORD_ORDER_H
#define TARNWICK_WORD_ORDER_H

#include <cstdint>

namespace tarnwick::detail {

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

#endif  // TARNWICK_WORD_ORDER_H
