// The filter as the algorithm states it.  Sizing: bits per element
// -ln(error) / (ln 2)^2 and probes ceil(bits per element * ln 2), the two
// constants written as the fixed decimals (not the full-precision doubles)
// that every filter already sized depends on; then the array grown to whole
// buckets.  Probing: the first hash picks the bucket, and probe i tests (and
// sets) bit (first + i * second) & mask of it, one bit at a time.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "reference.h"

namespace reference {

namespace {

bool is_bucket_size(unsigned n) {
  if (n < 4 || n > 134217728U) return false;
  while (n % 2 == 0) n /= 2;
  return n == 1;
}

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
  const std::uint32_t first = murmurhash2(buffer, len, first_seed);
  const std::uint32_t second = murmurhash2(buffer, len, first);
  const std::uint32_t bucket = first % f->buckets;
  unsigned char *start =
      f->bit_array + (static_cast<std::size_t>(bucket) << f->bucket_bytes_exponent);
  std::uint32_t hits = 0;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(f->hash_functions); i++) {
    const std::uint32_t x = (first + i * second) & f->bucket_bits_fast_mod_operand;
    if (test_bit_set_bit(start, x, add) != 0) hits++;
  }
  return hits == static_cast<std::uint32_t>(f->hash_functions) ? 1 : 0;
}

}  // namespace

bool size(filter *f, int entries, double error, unsigned cache_size) {
  if (entries < 1) return false;
  if (!(error > 0.0 && error < 1.0)) return false;  // NaN fails too
  if (cache_size == 0) cache_size = 32768;
  if (!is_bucket_size(cache_size)) return false;

  const double bits_per_elem = -std::log(error) / 0.480453013918201;
  const double bits = entries * bits_per_elem;
  if (!(bits >= 1.0) || bits >= 2147483648.0) return false;
  f->entries = entries;
  f->error = error;
  f->bits_per_elem = bits_per_elem;
  f->bits = static_cast<int>(bits);
  f->bytes = f->bits / 8;
  if (f->bits % 8 != 0) f->bytes++;
  f->hash_functions = static_cast<int>(std::ceil(bits_per_elem * 0.693147180559945));

  f->bucket_bytes = cache_size;
  f->bucket_bytes_exponent = 0;
  while ((1U << f->bucket_bytes_exponent) != cache_size) f->bucket_bytes_exponent++;
  f->bucket_bits_fast_mod_operand = cache_size * 8 - 1;
  // Grown to whole buckets, the array must still count its bits in an int.
  const auto bytes = static_cast<std::uint32_t>(f->bytes);
  f->buckets = bytes / cache_size;
  if (bytes % cache_size != 0) f->buckets++;
  const std::uint64_t grown = std::uint64_t{f->buckets} * cache_size;
  if (grown * 8 > 2147483647U) return false;
  if (grown != bytes) {
    f->bytes = static_cast<int>(grown);
    f->bits = f->bytes * 8;
    f->bits_per_elem = static_cast<double>(f->bits) / entries;
  }
  f->bit_array = nullptr;
  return true;
}

bool init(filter *f, int entries, double error, unsigned cache_size) {
  f->bit_array = nullptr;
  if (!size(f, entries, error, cache_size)) return false;
  f->bit_array = static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(f->bytes), 1));
  return f->bit_array != nullptr;
}

void release(filter *f) {
  std::free(f->bit_array);
  f->bit_array = nullptr;
}

int add(filter *f, const void *buffer, int len) { return check_add(f, buffer, len, 1); }

int check(filter *f, const void *buffer, int len) { return check_add(f, buffer, len, 0); }

}  // namespace reference
