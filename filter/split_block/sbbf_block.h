// One split-block filter block, its probes and the layout's hash, private to
// the library: the single filter (sbbf.cpp) and the growing chain
// (sbbf_grow.cpp) run the same inline code, so a chain's slice costs its load
// and nothing more.  Not installed.
#ifndef TARNWICK_SBBF_BLOCK_H
#define TARNWICK_SBBF_BLOCK_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

namespace tarnwick::detail {

// The multipliers are odd, so each is a bijection of 32-bit words, and the
// product's top five bits are its best mixed: they select the word's bit.
inline constexpr std::uint32_t salt[block_words] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU,
                                                    0xa2b7289dU, 0x705495c7U, 0x2df1424bU,
                                                    0x9efc4947U, 0x5c6bfb31U};

inline constexpr bool little_endian = std::endian::native == std::endian::little;

// Words are kept in Parquet's byte order, so the array is the bitset; on a
// little-endian host both conversions are nothing.
inline std::uint32_t le(std::uint32_t word) {
  if constexpr (little_endian) return word;
  return __builtin_bswap32(word);
}

inline std::uint32_t probe_bit(std::uint32_t low, std::uint32_t i) {
  return std::uint32_t{1} << ((low * salt[i]) >> 27);
}

// The block is the top half of the hash scaled to [0, blocks): a multiply and
// a shift rather than a division, and it uses the hash bits that the low half,
// which picks the bits, does not.
inline std::uint32_t *block_of(std::uint32_t *words, std::uint64_t blocks, std::uint64_t hash) {
  return words + (((hash >> 32) * blocks) >> 32) * block_words;
}

inline std::uint32_t *block_of(const sbbf *f, std::uint64_t hash) {
  return block_of(f->words, f->blocks, hash);
}

inline int block_add_scalar(std::uint32_t *block, std::uint32_t low) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < block_words; i++) {
    const std::uint32_t bit = probe_bit(low, i);
    const std::uint32_t word = le(block[i]);
    missing |= bit & ~word;
    block[i] = le(word | bit);
  }
  return missing == 0 ? 1 : 0;
}

inline int block_check_scalar(const std::uint32_t *block, std::uint32_t low) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < block_words; i++) missing |= probe_bit(low, i) & ~le(block[i]);
  return missing == 0 ? 1 : 0;
}

// The eight probe bits of an element in the words' storage order, made
// once and then tested against as many blocks as may hold the element (a
// growing filter's slices).
struct scalar_mask {
  std::uint32_t bit[block_words];
};

inline scalar_mask make_scalar_mask(std::uint32_t low) {
  scalar_mask m{};
  for (std::uint32_t i = 0; i < block_words; i++) m.bit[i] = le(probe_bit(low, i));
  return m;
}

inline int block_check_scalar(const std::uint32_t *block, const scalar_mask &m) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < block_words; i++) missing |= m.bit[i] & ~block[i];
  return missing == 0 ? 1 : 0;
}

inline void block_set_scalar(std::uint32_t *block, const scalar_mask &m) {
  for (std::uint32_t i = 0; i < block_words; i++) block[i] |= m.bit[i];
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

// testc is 1 when the mask has no bit outside the block, which is the
// "already present" answer; the store is unconditional because a branch on it
// costs more than rewriting a line that is in the cache anyway.
TARNWICK_WIDE inline int block_add_wide(std::uint32_t *block, std::uint32_t low) {
  const __m256i mask = wide_mask(low);
  auto *lane256 = reinterpret_cast<__m256i *>(block);
  const __m256i word = _mm256_load_si256(lane256);
  const int present = _mm256_testc_si256(word, mask);
  _mm256_store_si256(lane256, _mm256_or_si256(word, mask));
  return present;
}

TARNWICK_WIDE inline int block_check_wide(const std::uint32_t *block, std::uint32_t low) {
  const __m256i word = _mm256_load_si256(reinterpret_cast<const __m256i *>(block));
  return _mm256_testc_si256(word, wide_mask(low));
}

TARNWICK_WIDE inline int block_check_wide(const std::uint32_t *block, const __m256i &mask) {
  return _mm256_testc_si256(_mm256_load_si256(reinterpret_cast<const __m256i *>(block)), mask);
}

TARNWICK_WIDE inline void block_set_wide(std::uint32_t *block, const __m256i &mask) {
  auto *lane256 = reinterpret_cast<__m256i *>(block);
  _mm256_store_si256(lane256, _mm256_or_si256(_mm256_load_si256(lane256), mask));
}
#endif

// ---- hashing ---------------------------------------------------------------

// Elements of 32 bytes and more take XXH64's four-lane loop, whose registers
// would otherwise be saved and restored on every call; kept out of line, the
// short elements' path needs no saves.
__attribute__((noinline)) inline std::uint64_t long_hash(const void *data, std::size_t len) {
  return XXH64(data, len, 0);
}

// XXH64's path for inputs below 32 bytes, seed 0, written out so that it is
// always inlined into the loops (the library's copy is too large for the
// compiler to inline at every batch) and so that a length known when compiled
// folds it into straight-line code: for 8 bytes, one round, one merge and the
// avalanche.
namespace xxh64 {
inline constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
inline constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
inline constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;
inline constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ULL;
inline constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t read64(const unsigned char *p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (!little_endian) v = __builtin_bswap64(v);
  return v;
}
inline std::uint64_t read32(const unsigned char *p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return le(v);
}

__attribute__((always_inline)) inline std::uint64_t short_hash(const unsigned char *p,
                                                               std::size_t len) {
  std::uint64_t h = prime5 + len;
  for (; len >= 8; len -= 8, p += 8) {
    h ^= std::rotl(read64(p) * prime2, 31) * prime1;
    h = std::rotl(h, 27) * prime1 + prime4;
  }
  if (len >= 4) {
    h ^= read32(p) * prime1;
    h = std::rotl(h, 23) * prime2 + prime3;
    len -= 4;
    p += 4;
  }
  for (; len > 0; len--, p++) {
    h ^= *p * prime5;
    h = std::rotl(h, 11) * prime1;
  }
  h ^= h >> 33;
  h *= prime2;
  h ^= h >> 29;
  h *= prime3;
  return h ^ (h >> 32);
}
}  // namespace xxh64

__attribute__((always_inline)) inline std::uint64_t hash_of(const void *data, std::size_t len) {
  if (len >= 32) return long_hash(data, len);
  return xxh64::short_hash(static_cast<const unsigned char *>(data), len);
}

inline std::uint32_t low_half(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

// The product of the block's eight words' bit counts: an absent element
// finds all its bits in the block with probability block_weight / 32^8.
// Bit counts do not depend on the words' byte order.
inline std::uint64_t block_weight(const std::uint32_t *block) {
  std::uint64_t product = 1;
  for (std::uint32_t i = 0; i < block_words; i++) {
    product *= static_cast<std::uint64_t>(__builtin_popcount(block[i]));
  }
  return product;
}

}  // namespace tarnwick::detail

#endif  // TARNWICK_SBBF_BLOCK_H
