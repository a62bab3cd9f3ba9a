/*
 * Implements a blocked Bloom filter in which one element's probes all land in a single bucket.
 * init() takes its dimensions from the library but owns a separate array, which release() frees.
 * add() and check() run the same probe loop, and only a flag decides whether it writes.
 */
#include "plain_bloom.h"

#include <cstdlib>
#include <cstring>

#include <tarnwick/bloom.h>

namespace plain {

namespace {

// Returns the bit's state before the call. Bit 37 is in the word at byte 4 (37 >> 5 = 1), under
// the mask 1 << 5.
int test_bit_set_bit(unsigned char *buf, std::uint32_t bit, int set_bit) {
  unsigned char *word_at = buf + std::size_t{bit >> 5} * 4;
  std::uint32_t word;
  std::memcpy(&word, word_at, sizeof word);
  const std::uint32_t mask = 1U << (bit & 31U);
  if ((word & mask) != 0) return 1;
  if (set_bit != 0) {
    word |= mask;
    std::memcpy(word_at, &word, sizeof word);
  }
  return 0;
}

int check_add(filter *f, const void *buffer, int len, int add) {
  const std::uint32_t first = murmurhash2(buffer, len, 0x9747b28cU);
  const std::uint32_t second = murmurhash2(buffer, len, first);
  const std::uint32_t bucket = first % f->buckets;
  unsigned char *start =
      f->bit_array + (static_cast<std::size_t>(bucket) << f->bucket_bytes_exponent);
  std::uint32_t hits = 0;
  for (std::uint32_t i = 0; i < f->hash_functions; i++) {
    const std::uint32_t x = (first + i * second) & f->bucket_bits_fast_mod_operand;
    if (test_bit_set_bit(start, x, add) != 0) hits++;
  }
  // A 1 from an add means each probed bit was already set, so the element was possibly present
  // before.
  return hits == f->hash_functions ? 1 : 0;
}

}  // namespace

bool init(filter *f, int entries, double error, unsigned cache_size) {
  bloom sized;
  if (bloom_init_size(&sized, entries, error, cache_size) != 0) return false;
  f->buckets = sized.buckets;
  f->bucket_bytes_exponent = sized.bucket_bytes_exponent;
  f->bucket_bits_fast_mod_operand = sized.bucket_bits_fast_mod_operand;
  f->hash_functions = static_cast<std::uint32_t>(sized.hash_functions);
  f->bytes = static_cast<std::uint32_t>(sized.bytes);
  // Only the numbers are kept, so the library's filter is freed before this one's array is
  // allocated.
  bloom_free(&sized);
  f->bit_array = static_cast<unsigned char *>(std::calloc(f->bytes, 1));
  return f->bit_array != nullptr;
}

void release(filter *f) {
  std::free(f->bit_array);
  f->bit_array = nullptr;
}

int add(filter *f, const void *buffer, int len) { return check_add(f, buffer, len, 1); }

int check(filter *f, const void *buffer, int len) { return check_add(f, buffer, len, 0); }

}  // namespace plain
