// A deliberately plain build of tarnwick's filter algorithm, kept beside the
// benchmarks as the yardstick every figure is divided by: the hash reads one
// byte at a time and sits in its own source, so it is called, not inlined;
// the test-and-set branches on the probed bit exactly as the algorithm reads;
// the array is calloc'd with no advice to the kernel.  It gives the library's
// results bit for bit, which the benchmark checks before it times anything.
#ifndef TARNWICK_PLAIN_BLOOM_H
#define TARNWICK_PLAIN_BLOOM_H

#include <cstdint>

namespace plain {

struct filter {
  std::uint32_t buckets;
  std::uint32_t bucket_bytes_exponent;
  std::uint32_t bucket_bits_fast_mod_operand;
  std::uint32_t hash_functions;
  std::uint32_t bytes;
  unsigned char *bit_array;
};

// Takes the sizing of tarnwick's bloom_init_size() for the same arguments and
// allocates a zero-filled array of its own.  Returns false when tarnwick
// refuses the sizing or the allocation fails.
bool init(filter *f, int entries, double error, unsigned cache_size);
void release(filter *f);

std::uint32_t murmurhash2(const void *key, int len, std::uint32_t seed);

int add(filter *f, const void *buffer, int len);
int check(filter *f, const void *buffer, int len);

}  // namespace plain

#endif  // TARNWICK_PLAIN_BLOOM_H
