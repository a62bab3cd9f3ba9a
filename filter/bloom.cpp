#include "bloom.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "murmurhash2_inline.h"

namespace {

// The classic optimum for n elements at false-positive rate p uses
// m = -n ln p / (ln 2)^2 bits and k = (m / n) ln 2 probes.  Both constants are
// fixed decimals rather than the full-precision doubles (the last digits
// differ) because sizes already handed out depend on them: a filter sized
// today must come out bit for bit like one sized before.
constexpr double ln2_squared = 0.480453013918201;
constexpr double ln2 = 0.693147180559945;

constexpr unsigned default_bucket_bytes = 32768;
// A bucket of 2^27 bytes is 2^30 bits; one of 2^28 bytes could not be counted
// in the signed 32-bit `bits`.  Four bytes is the smallest bucket because the
// probe reads and writes whole 32-bit words.
constexpr unsigned min_bucket_bytes = 4;
constexpr unsigned max_bucket_bytes = 134217728;
constexpr double max_bits = 2147483647.0;

constexpr std::uint32_t first_seed = 0x9747b28cU;

bool valid_bucket_size(unsigned cache_size) {
  return cache_size >= min_bucket_bytes && cache_size <= max_bucket_bytes &&
         (cache_size & (cache_size - 1)) == 0;
}

// Grows the array to whole buckets so that every element's probes can be
// confined to one bucket of cache_size bytes.  A small filter pays for this
// with a full first bucket (a 61-byte filter becomes 32 KiB), which only
// lowers its false-positive rate; hash_functions stays as sized.
void setup_buckets(bloom *bloom, unsigned int cache_size) {
  if (cache_size == 0) cache_size = default_bucket_bytes;

  const auto bytes = static_cast<unsigned>(bloom->bytes);
  bloom->buckets = bytes / cache_size;
  bloom->bucket_bytes = cache_size;
  const unsigned r = bytes % bloom->bucket_bytes;
  if (r != 0) {
    bloom->bytes = static_cast<int>(bytes + (bloom->bucket_bytes - r));
    // The assertion keeps its customary text; its mixed-sign remainder is
    // exact here because bytes is non-negative.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
    assert((bloom->bytes % bloom->bucket_bytes) == 0);
#pragma GCC diagnostic pop
    bloom->bits = bloom->bytes * 8;
    bloom->bits_per_elem = static_cast<double>(bloom->bits) / static_cast<double>(bloom->entries);
    bloom->buckets++;
  }
  bloom->bucket_bytes_exponent = static_cast<unsigned>(__builtin_ctz(cache_size));
  bloom->bucket_bits_fast_mod_operand = cache_size * 8 - 1;
}

// Computes the whole sizing into `out` without touching the caller's record, so
// that a refused request leaves it exactly as it was (but for ready).  Returns
// false for any request the probe could not serve safely.
bool size_filter(bloom *out, int entries, double error, unsigned cache_size) {
  // Written as a positive range test so that NaN fails it too.
  if (!(error > 0.0 && error < 1.0)) return false;
  if (cache_size != 0 && !valid_bucket_size(cache_size)) return false;

  const double bits_per_elem = -std::log(error) / ln2_squared;
  const double bits = static_cast<double>(entries) * bits_per_elem;
  // Truncation toward zero keeps anything in [1, 2^31) inside int.
  if (!(bits >= 1.0 && bits < max_bits + 1.0)) return false;

  out->entries = entries;
  out->error = error;
  out->bits_per_elem = bits_per_elem;
  out->bits = static_cast<int>(bits);
  out->bytes = out->bits / 8 + (out->bits % 8 != 0 ? 1 : 0);
  out->hash_functions = static_cast<int>(std::ceil(bits_per_elem * ln2));

  // Growing adds less than one bucket; checked in 64 bits before it can wrap.
  const unsigned bucket = cache_size == 0 ? default_bucket_bytes : cache_size;
  const std::uint64_t grown =
      (static_cast<std::uint64_t>(out->bytes) + bucket - 1) / bucket * bucket;
  if (grown * 8 > static_cast<std::uint64_t>(max_bits)) return false;

  setup_buckets(out, cache_size);
  return true;
}

// Tests, and with Add also sets, one bit of a bucket viewed as native 32-bit
// words.  memcpy keeps the word access free of alignment and aliasing
// assumptions; it compiles to a single load and store.  The store is made even
// when the bit was already set: rewriting the same value is invisible to every
// caller and keeps the loop free of a branch that would otherwise mispredict on
// about half the probes of a half-full filter, each miss waiting on memory.
template <bool Add>
inline int test_bit_set_bit(unsigned char *buf, unsigned int bit) {
  unsigned char *word_at = buf + (static_cast<std::size_t>(bit >> 5) << 2);
  const std::uint32_t mask = 1U << (bit & 31U);
  std::uint32_t word;
  std::memcpy(&word, word_at, sizeof word);
  if constexpr (Add) {
    const std::uint32_t set = word | mask;
    std::memcpy(word_at, &set, sizeof set);
  }
  return (word & mask) != 0 ? 1 : 0;
}

// Double hashing: probe i is first + i * second, so two hash evaluations give
// all k positions.  The cost against k independent hashes is a little more
// correlation between probes (two elements sharing both hashes collide on all
// of them), which is negligible next to the 32-bit hash itself.  All probes of
// an element land in the one bucket that `first` selects, so an operation
// touches a single cache-sized region; inside it the bucket offset is a shift
// and the bit number a mask, leaving one division per call (by `buckets`).
template <bool Add>
int probe(bloom *bloom, const void *buffer, int len) {
  const std::uint32_t first = tarnwick::detail::murmurhash2(buffer, len, first_seed);
  const std::uint32_t second = tarnwick::detail::murmurhash2(buffer, len, first);
  const std::uint32_t bucket = first % bloom->buckets;
  unsigned char *start =
      bloom->bit_array + (static_cast<std::size_t>(bucket) << bloom->bucket_bytes_exponent);
  const std::uint32_t mask = bloom->bucket_bits_fast_mod_operand;
  const auto k = static_cast<std::uint32_t>(bloom->hash_functions);

  // Every probe runs, also after a clear bit: the result is the same and the
  // loads stay independent, so their cache misses overlap.  In add mode a
  // probe that repeats an earlier one of the same call sees the bit the earlier
  // one set; that earlier probe already counted a miss, so the result is still
  // "all bits were set when the call began".
  std::uint32_t hits = 0;
  for (std::uint32_t i = 0; i < k; i++) {
    hits += static_cast<std::uint32_t>(test_bit_set_bit<Add>(start, (first + i * second) & mask));
  }
  return hits == k ? 1 : 0;
}

int bloom_check_add(bloom *bloom, const void *buffer, int len, int add) {
  if (bloom->ready == 0) {
    std::printf("bloom at %p not initialized!\n", static_cast<void *>(bloom));
    return -1;
  }
  return add != 0 ? probe<true>(bloom, buffer, len) : probe<false>(bloom, buffer, len);
}

}  // namespace

int bloom_init_size(bloom *bloom, int entries, double error, unsigned int cache_size) {
  bloom->ready = 0;
  if (entries < 1 || error == 0.0) return 1;

  // Sized in a local so that a refusal leaves the caller's fields as they were.
  struct bloom sized {};
  if (!size_filter(&sized, entries, error, cache_size)) return 1;
  *bloom = sized;

  bloom->bit_array =
      static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(bloom->bytes), 1));
  if (bloom->bit_array == nullptr) return 1;
  bloom->ready = 1;
  return 0;
}

int bloom_init(bloom *bloom, int entries, double error) {
  return bloom_init_size(bloom, entries, error, 0);
}

int bloom_check(bloom *bloom, const void *buffer, int len) {
  return bloom_check_add(bloom, buffer, len, 0);
}

int bloom_add(bloom *bloom, const void *buffer, int len) {
  return bloom_check_add(bloom, buffer, len, 1);
}

void bloom_print(bloom *bloom) {
  std::printf("bloom at %p\n", static_cast<void *>(bloom));
  std::printf(" ->entries = %d\n", bloom->entries);
  std::printf(" ->error = %f\n", bloom->error);
  std::printf(" ->bits = %d\n", bloom->bits);
  std::printf(" ->bits per elem = %f\n", bloom->bits_per_elem);
  std::printf(" ->bytes = %d\n", bloom->bytes);
  std::printf(" ->buckets = %u\n", bloom->buckets);
  std::printf(" ->bucket_bytes = %u\n", bloom->bucket_bytes);
  std::printf(" ->bucket_bytes_exponent = %u\n", bloom->bucket_bytes_exponent);
  std::printf(" ->bucket_bits_fast_mod_operand = 0%o\n", bloom->bucket_bits_fast_mod_operand);
  std::printf(" ->hash functions = %d\n", bloom->hash_functions);
}

void bloom_free(bloom *bloom) {
  if (bloom->ready != 0) std::free(bloom->bit_array);
  bloom->ready = 0;
}

const char *bloom_version(void) { return "BLOOM_VERSION"; }
