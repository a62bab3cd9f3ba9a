// A deliberately plain model of tarnwick's filter: MurmurHash2, the sizing,
// and the probe, each written straight from the algorithm's definition and
// sharing no code with the library.  It is the oracle of the differential and
// schema tests and of the fuzz targets, and the yardstick the benchmarks divide
// the library's times by, so it stays as plain as the algorithm reads: blocks
// put together one byte at a time, the hash in a source of its own and called
// (never inlined, also under LTO), one branch per probed bit, a calloc'd array
// with no advice to the kernel.  Its array has the library's layout (bit x of
// a bucket is bit x & 31 of native 32-bit word x >> 5), so the two can be
// compared byte for byte.
#ifndef TARNWICK_TESTS_REFERENCE_H
#define TARNWICK_TESTS_REFERENCE_H

#include <cstdint>

namespace reference {

// The seed of the first hash; the second hash is seeded with the first's result.
inline constexpr std::uint32_t first_seed = 0x9747b28cU;

// 32-bit MurmurHash2 of `len` bytes at `key`, little-endian blocks.  A length
// of 0 or below reads nothing.
std::uint32_t murmurhash2(const void *key, int len, std::uint32_t seed);

// The fields of a bloom record that sizing fills in, with the same meaning and
// types, and the array.
struct filter {
  int entries;
  double error;
  int bits;
  int bytes;
  int hash_functions;
  std::uint32_t buckets;
  std::uint32_t bucket_bytes;
  std::uint32_t bucket_bytes_exponent;
  std::uint32_t bucket_bits_fast_mod_operand;
  double bits_per_elem;
  unsigned char *bit_array;
};

// The sizing bloom_init_size() gives the same arguments, without an array
// (bit_array stays null).  Returns false, with *f unspecified, for every
// request the library refuses.
bool size(filter *f, int entries, double error, unsigned cache_size);

// size(), then a zero-filled array.  False when the sizing is refused or the
// allocation fails; release() is harmless either way.
bool init(filter *f, int entries, double error, unsigned cache_size);
void release(filter *f);

// bloom_add() and bloom_check() of a ready filter: 1 when every probed bit was
// set when the call began, else 0; add sets them.
int add(filter *f, const void *buffer, int len);
int check(filter *f, const void *buffer, int len);

// A filter released at the end of its scope.
struct owned_filter {
  filter f{};
  owned_filter() = default;
  owned_filter(const owned_filter &) = delete;
  owned_filter &operator=(const owned_filter &) = delete;
  ~owned_filter() { release(&f); }
};

}  // namespace reference

#endif  // TARNWICK_TESTS_REFERENCE_H
