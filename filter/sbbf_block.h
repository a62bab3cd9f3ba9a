// One split-block filter block and its probes, private to the library: the
// growing filter tests every slice's block with the same inline code as a
// single filter, so a chain costs its loads and nothing more.  Not installed.
//
// A block is eight 32-bit words, stored little-endian so that the array is
// Parquet's bitset on any host.  The low 32 bits of an element's hash,
// multiplied by eight fixed odd constants, give one bit in each word; the top
// 32 bits, scaled to the block count, give the block.
#ifndef TARNWICK_SBBF_BLOCK_H
#define TARNWICK_SBBF_BLOCK_H

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNWICK_SBBF_X86 1
#define TARNWICK_WIDE __attribute__((target("avx2")))
#else
#define TARNWICK_SBBF_X86 0
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "sbbf_layout.h"

namespace tarnwick::detail::block {

inline constexpr std::uint32_t words = block_words;

// The multipliers are odd, so each is a bijection of 32-bit words, and the
// product's top five bits are its best mixed: they select the word's bit.
inline constexpr std::uint32_t salt[words] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                              0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

inline constexpr bool little_endian = std::endian::native == std::endian::little;

// Words are kept in Parquet's byte order; on a little-endian host both
// conversions are nothing.
inline std::uint32_t le(std::uint32_t word) {
  if constexpr (little_endian) return word;
  return __builtin_bswap32(word);
}

inline std::uint32_t probe_bit(std::uint32_t low, std::uint32_t i) {
  return std::uint32_t{1} << ((low * salt[i]) >> 27);
}

inline std::uint32_t low_half(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

// The top half of the hash scaled to [0, blocks): a multiply and a shift
// rather than a division, on the bits that the low half does not use.
inline std::uint32_t *of(std::uint32_t *array, std::uint32_t blocks, std::uint64_t hash) {
  return array + (((hash >> 32) * blocks) >> 32) * words;
}

inline int add_scalar(std::uint32_t *block, std::uint32_t low) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < words; i++) {
    const std::uint32_t bit = probe_bit(low, i);
    const std::uint32_t word = le(block[i]);
    missing |= bit & ~word;
    block[i] = le(word | bit);
  }
  return missing == 0 ? 1 : 0;
}

inline int check_scalar(const std::uint32_t *block, std::uint32_t low) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < words; i++) missing |= probe_bit(low, i) & ~le(block[i]);
  return missing == 0 ? 1 : 0;
}

// The eight probe bits of an element, each in the order its word is stored
// in: made once, then tested against as many blocks as hold the element's
// candidates (a growing filter's slices).
struct scalar_mask {
  std::uint32_t bit[words];
};

inline scalar_mask make_scalar_mask(std::uint32_t low) {
  scalar_mask m{};
  for (std::uint32_t i = 0; i < words; i++) m.bit[i] = le(probe_bit(low, i));
  return m;
}

inline int check_scalar(const std::uint32_t *block, const scalar_mask &m) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < words; i++) missing |= m.bit[i] & ~block[i];
  return missing == 0 ? 1 : 0;
}

inline void set_scalar(std::uint32_t *block, const scalar_mask &m) {
  for (std::uint32_t i = 0; i < words; i++) block[i] |= m.bit[i];
}

#if TARNWICK_SBBF_X86
TARNWICK_WIDE inline __m256i wide_mask(std::uint32_t low) {
  const __m256i salts = _mm256_setr_epi32(static_cast<int>(salt[0]), static_cast<int>(salt[1]),
                                          static_cast<int>(salt[2]), static_cast<int>(salt[3]),
                                          static_cast<int>(salt[4]), static_cast<int>(salt[5]),
                                          static_cast<int>(salt[6]), static_cast<int>(salt[7]));
  const __m256i products = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(low)), salts);
  return _mm256_sllv_epi32(_mm256_set1_epi32(1), _mm256_srli_epi32(products, 27));
}

// testc is 1 when the mask has no bit outside the block: "already present".
TARNWICK_WIDE inline int add_wide(std::uint32_t *block, std::uint32_t low) {
  const __m256i mask = wide_mask(low);
  auto *lanes = reinterpret_cast<__m256i *>(block);
  const __m256i word = _mm256_load_si256(lanes);
  const int present = _mm256_testc_si256(word, mask);
  _mm256_store_si256(lanes, _mm256_or_si256(word, mask));
  return present;
}

TARNWICK_WIDE inline int check_wide(const std::uint32_t *block, std::uint32_t low) {
  const __m256i word = _mm256_load_si256(reinterpret_cast<const __m256i *>(block));
  return _mm256_testc_si256(word, wide_mask(low));
}

TARNWICK_WIDE inline int check_wide(const std::uint32_t *block, __m256i mask) {
  return _mm256_testc_si256(_mm256_load_si256(reinterpret_cast<const __m256i *>(block)), mask);
}

TARNWICK_WIDE inline void set_wide(std::uint32_t *block, __m256i mask) {
  auto *lanes = reinterpret_cast<__m256i *>(block);
  _mm256_store_si256(lanes, _mm256_or_si256(_mm256_load_si256(lanes), mask));
}
#endif

// XXH64 with seed 0, the layout's hash.  Elements of 32 bytes and more take
// XXH64's four-lane loop, whose registers would otherwise be saved and
// restored on every call; kept out of line, the short path needs no saves.
__attribute__((noinline)) inline std::uint64_t long_hash(const void *data, std::size_t len) {
  return XXH64(data, len, 0);
}

inline std::uint64_t hash_of(const void *data, std::size_t len) {
  if (len >= 32) return long_hash(data, len);
  return XXH64(data, len, 0);
}

}  // namespace tarnwick::detail::block

#endif  // TARNWICK_SBBF_BLOCK_H
