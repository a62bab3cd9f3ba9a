// Private to the library: the one definition of MurmurHash2, inline so that the
// filter's probe can hash without a call.  murmurhash2() in MurmurHash2.cpp is
// the public face of the same code.  Not installed.
#ifndef TARNWICK_MURMURHASH2_INLINE_H
#define TARNWICK_MURMURHASH2_INLINE_H

#include <cstdint>
#include <cstring>

namespace tarnwick::detail {

inline constexpr std::uint32_t murmur_m = 0x5bd1e995U;
inline constexpr int murmur_r = 24;

// Blocks are defined as little-endian 32-bit words.  memcpy is the portable way
// to load four bytes from an address of unknown alignment without breaking the
// aliasing rules; compilers turn it into one plain load.  On a big-endian host
// the word is swapped so that the hash stays the same everywhere.
inline std::uint32_t load_le32(const unsigned char *p) {
  std::uint32_t k;
  std::memcpy(&k, p, sizeof k);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  k = __builtin_bswap32(k);
#endif
  return k;
}

// One 4-byte block mixed into the running hash.
inline std::uint32_t mix_block(std::uint32_t h, std::uint32_t k) {
  k *= murmur_m;
  k ^= k >> murmur_r;
  k *= murmur_m;
  return (h * murmur_m) ^ k;
}

// The 1 to 3 bytes after the last block.  They are unsigned char, so
// 0x80..0xff are never sign-extended.  `tail` is len & 3 of a positive length;
// a multiple of four takes the one branch around it.
inline std::uint32_t mix_tail(std::uint32_t h, const unsigned char *data, unsigned tail) {
  if (tail != 0) {
    if (tail == 3) h ^= static_cast<std::uint32_t>(data[2]) << 16;
    if (tail >= 2) h ^= static_cast<std::uint32_t>(data[1]) << 8;
    h ^= data[0];
    h *= murmur_m;
  }
  return h;
}

// The final avalanche, which every input goes through, also the empty one.
inline std::uint32_t fmix(std::uint32_t h) {
  h ^= h >> 13;
  h *= murmur_m;
  h ^= h >> 15;
  return h;
}

// All arithmetic is unsigned 32-bit and wraps; the length enters as its two's
// complement pattern, and a length of 0 or below reads no byte at all.  The
// block loop runs to an end pointer and the tail is taken from len & 3, which
// keeps the set-up around the loop to a few instructions: the filter hashes
// every element twice, and for short elements that set-up was most of the hash.
inline std::uint32_t murmurhash2(const void *key, int len, std::uint32_t seed) {
  const auto *data = static_cast<const unsigned char *>(key);
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  if (len <= 0) return fmix(h);

  const unsigned char *const blocks_end = data + (static_cast<unsigned>(len) & ~3U);
  for (; data != blocks_end; data += 4) h = mix_block(h, load_le32(data));
  return fmix(mix_tail(h, data, static_cast<unsigned>(len) & 3U));
}

struct hash_pair {
  std::uint32_t first;
  std::uint32_t second;
};

// murmurhash2(key, len, seed), then the same bytes hashed again with that
// result as the seed: exactly the two calls, in one.  The second hash cannot
// start before the first ends, but an element of one block (4 to 7 bytes, a
// 32-bit key and its like) has its bytes read and its block's seed-free mixing
// done once, in straight-line code; for those elements the loop control and
// the repeated mixing were about half of the two hashes.
inline hash_pair murmurhash2_twice(const void *key, int len, std::uint32_t seed) {
  if (len >= 4 && len < 8) {
    const auto *data = static_cast<const unsigned char *>(key);
    const auto n = static_cast<std::uint32_t>(len);
    std::uint32_t k = load_le32(data);
    k *= murmur_m;
    k ^= k >> murmur_r;
    k *= murmur_m;
    const unsigned tail = n & 3U;
    const std::uint32_t first = fmix(mix_tail(((seed ^ n) * murmur_m) ^ k, data + 4, tail));
    const std::uint32_t second = fmix(mix_tail(((first ^ n) * murmur_m) ^ k, data + 4, tail));
    return {first, second};
  }
  const std::uint32_t first = murmurhash2(key, len, seed);
  return {first, murmurhash2(key, len, first)};
}

}  // namespace tarnwick::detail

#endif  // TARNWICK_MURMURHASH2_INLINE_H
