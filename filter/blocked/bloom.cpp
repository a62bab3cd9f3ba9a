#include <tarnwick/bloom.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "hash/murmurhash2_inline.h"
#include "memory/memory.h"
#include "sizing.h"
#include "word_order.h"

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

}  // namespace

namespace tarnwick::detail {

// Computes the whole sizing into `out` without touching the caller's record, so
// that a refused request leaves it exactly as it was (but for ready).  Returns
// false for any request the probe could not serve safely.
bool tarnwick_size_filter(bloom *out, int entries, double error, unsigned cache_size) {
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

}  // namespace tarnwick::detail

namespace {

// The fields the probes need, copied out of the record once per call: the bit
// array is written through unsigned char, which may alias anything, so read
// through the record they would be reloaded after every store.
struct layout {
  unsigned char *bit_array;
  std::uint32_t buckets;
  std::uint32_t bucket_bytes_exponent;
  std::uint32_t mask;
};

inline layout layout_of(const bloom *bloom) {
  return {bloom->bit_array, bloom->buckets, bloom->bucket_bytes_exponent,
          bloom->bucket_bits_fast_mod_operand};
}

// Where an element's probes go: the bucket that `first` selects, the first
// probe's bit number before masking, and the double-hashing step.
struct located {
  unsigned char *start;
  std::uint32_t first;
  std::uint32_t second;
};

// Double hashing: probe i is first + i * second, so two hash evaluations give
// all k positions.  The cost against k independent hashes is a little more
// correlation between probes (two elements sharing both hashes collide on all
// of them), which is negligible next to the 32-bit hash itself.  All probes of
// an element land in the one bucket that `first` selects, so an operation
// touches a single cache-sized region; inside it the bucket offset is a shift
// and the bit number a mask, leaving one division per call (by `buckets`).
inline located locate(const layout &l, const void *buffer, int len) {
  const auto [first, second] = tarnwick::detail::murmurhash2_twice(buffer, len, first_seed);
  const std::uint32_t bucket = first % l.buckets;
  return {l.bit_array + (static_cast<std::size_t>(bucket) << l.bucket_bytes_exponent), first,
          second};
}

template <class Byte>
inline Byte *word_of(Byte *start, std::uint32_t bit) {
  return start + (static_cast<std::size_t>(bit >> 5) << 2);
}

// A count of probes: either a compile-time constant, for which the loops below
// unroll completely, or a plain run-time number.
template <std::uint32_t K>
using fixed = std::integral_constant<std::uint32_t, K>;

// Calls f with k as a constant for the error rates most filters are built for
// (0.01, 0.001 and 0.0001 give 7, 10 and 14 probes), else as a number.  The
// unrolled loops carry no counter and schedule the probes' loads back to
// back, which measurably lets more of them be in flight at once.
template <class F>
inline int with_k(std::uint32_t k, F &&f) {
  switch (k) {
    case 7:
      return f(fixed<7>{});
    case 10:
      return f(fixed<10>{});
    case 14:
      return f(fixed<14>{});
    default:
      return f(k);
  }
}

// Asks for the words of n probes of the sequence x, x + step, ... to be
// brought into the cache, ahead of the loads that need them.
template <bool Write, class N>
inline void prefetch_words(unsigned char *start, std::uint32_t x, std::uint32_t step,
                           std::uint32_t mask, N n) {
  for (std::uint32_t i = 0; i < n; i++, x += step) {
    __builtin_prefetch(word_of(start, x & mask), Write ? 1 : 0, 3);
  }
}

// Tests one bit of a bucket viewed as native 32-bit words: bit 0 of the result
// is the probed bit.  memcpy keeps the word access free of alignment and
// aliasing assumptions; it compiles to a single load.
inline std::uint32_t test_bit(const unsigned char *buf, std::uint32_t bit) {
  std::uint32_t word;
  std::memcpy(&word, word_of(buf, bit), sizeof word);
  return tarnwick::detail::memory_word(word) >> (bit & 31U);
}

// Sets one bit and returns the bit it added: zero when the bit was set
// already.  That is the difference of the new and the old word; as an
// exclusive or, compilers rewrite it into a complement and an and of the mask,
// which costs instructions and a register in the unrolled loops.  The store is
// made even when the bit was set: rewriting the same value is invisible to
// every caller and keeps the loop free of a branch that would otherwise
// mispredict on about half the probes of a half-full filter, each
// misprediction waiting on memory.
inline std::uint32_t set_bit(unsigned char *buf, std::uint32_t bit) {
  unsigned char *word_at = word_of(buf, bit);
  std::uint32_t word;
  std::memcpy(&word, word_at, sizeof word);
  word = tarnwick::detail::memory_word(word);
  const std::uint32_t set = word | (1U << (bit & 31U));
  const std::uint32_t stored = tarnwick::detail::memory_word(set);
  std::memcpy(word_at, &stored, sizeof stored);
  return set - word;
}

// 1 when every one of n probes of the sequence x, x + step, ... found its bit
// set, else 0; with Add the bits are set too.  Every probe runs, also after a
// clear bit: the loads stay independent, so their cache misses overlap.  In
// add mode a probe that repeats an earlier one of the same element finds the
// bit the earlier one set and changes nothing; the earlier probe already found
// it clear, so the result is still "all bits were set when the call began".
template <bool Add, class N>
inline std::uint32_t test_words(unsigned char *start, std::uint32_t x, std::uint32_t step,
                                std::uint32_t mask, N n) {
  if constexpr (Add) {
    std::uint32_t changed = 0;
    for (std::uint32_t i = 0; i < n; i++, x += step) changed |= set_bit(start, x & mask);
    return changed == 0 ? 1U : 0U;
  } else {
    std::uint32_t all = 1;
    for (std::uint32_t i = 0; i < n; i++, x += step) all &= test_bit(start, x & mask);
    return all & 1U;
  }
}

// One element, per call.  An insertion first asks for all of its words and
// only then reads and rewrites them, so that its misses are all under way
// before the first store; a check is nothing but the loads already.
template <bool Add, class N>
int probe(const located &at, std::uint32_t mask, N k) {
  if constexpr (Add) prefetch_words<true>(at.start, at.first, at.second, mask, k);
  return static_cast<int>(test_words<Add>(at.start, at.first, at.second, mask, k));
}

// The one answer to a record that is not ready, per call or per batch.
int not_ready(bloom *bloom) {
  std::printf("bloom at %p not initialized!\n", static_cast<void *>(bloom));
  return -1;
}

int bloom_check_add(bloom *bloom, const void *buffer, int len, int add) {
  if (bloom->ready == 0) return not_ready(bloom);
  const layout l = layout_of(bloom);
  const located at = locate(l, buffer, len);
  const std::uint32_t mask = l.mask;
  const auto k = static_cast<std::uint32_t>(bloom->hash_functions);
  if (add != 0) return with_k(k, [&](auto n) { return probe<true>(at, mask, n); });
  return with_k(k, [&](auto n) { return probe<false>(at, mask, n); });
}

// Batches run a short pipeline over the elements.  An element is hashed and
// its words are prefetched some elements before its turn, so that the misses
// of many elements overlap while earlier ones are tested and set; the tests
// and sets themselves still happen in order, element by element, so a repeat
// inside the batch sees the bits set by its earlier copy.  Eight elements
// ahead asks for about 80 lines before they are needed at 10 probes, more
// than the processor keeps in flight; 4 and 16 measured slower on the 18 MB
// filter.
constexpr unsigned add_ahead = 8;

template <class N>
int add_batch(const layout &l, const void *const *elements, const int *lengths, int count,
              int *results, N k) {
  const std::uint32_t mask = l.mask;
  located ring[add_ahead];
  const auto n = static_cast<unsigned>(count);
  auto fetch = [&](unsigned i) {
    located &at = ring[i % add_ahead];
    at = locate(l, elements[i], lengths[i]);
    prefetch_words<true>(at.start, at.first, at.second, mask, k);
  };
  for (unsigned i = 0; i < n && i < add_ahead; i++) fetch(i);
  int ones = 0;
  for (unsigned i = 0; i < n; i++) {
    const located at = ring[i % add_ahead];
    if (i + add_ahead < n) fetch(i + add_ahead);
    const auto r = static_cast<int>(test_words<true>(at.start, at.first, at.second, mask, k));
    if (results != nullptr) results[i] = r;
    ones += r;
  }
  return ones;
}

// A check writes nothing, so it may stop at the first clear bit without any
// effect on its result.  Most absent elements of a filter at its design load
// meet a clear bit within their first few probes, so a check fetches those
// first; only an element that passes them (every present one, and about one
// absent in 2^head) has its remaining words fetched, at a later stage of the
// pipeline.  That spends memory bandwidth on about head words per absent
// element instead of k, and the one branch per element is on a whole group of
// probes, which an absent element rarely passes.
constexpr unsigned check_ahead = 16;  // hash and prefetch the head
constexpr unsigned check_mid = 8;     // test the head, prefetch the rest
constexpr std::uint32_t check_head = 3;
static_assert(check_mid < check_ahead);

template <std::uint32_t K>
constexpr auto head_of(fixed<K>) {
  return fixed<(K < check_head ? K : check_head)>{};
}
constexpr std::uint32_t head_of(std::uint32_t k) { return k < check_head ? k : check_head; }
template <std::uint32_t K>
constexpr auto rest_of(fixed<K>) {
  return fixed<K - head_of(fixed<K>{})>{};
}
constexpr std::uint32_t rest_of(std::uint32_t k) { return k - head_of(k); }

template <class N>
int check_batch(const layout &l, const void *const *elements, const int *lengths, int count,
                int *results, N k) {
  struct stage {
    located at;
    std::uint32_t head_set;
  };
  const std::uint32_t mask = l.mask;
  const auto head = head_of(k);
  const auto rest = rest_of(k);
  stage ring[check_ahead];
  const auto n = static_cast<unsigned>(count);
  auto fetch_head = [&](unsigned i) {
    located &at = ring[i % check_ahead].at;
    at = locate(l, elements[i], lengths[i]);
    prefetch_words<false>(at.start, at.first, at.second, mask, head);
  };
  auto test_head = [&](unsigned i) {
    stage &s = ring[i % check_ahead];
    s.head_set = test_words<false>(s.at.start, s.at.first, s.at.second, mask, head);
    if (rest > 0 && s.head_set != 0) {
      prefetch_words<false>(s.at.start, s.at.first + head * s.at.second, s.at.second, mask, rest);
    }
  };
  for (unsigned i = 0; i < n && i < check_ahead; i++) fetch_head(i);
  for (unsigned i = 0; i < n && i < check_mid; i++) test_head(i);
  int ones = 0;
  for (unsigned i = 0; i < n; i++) {
    const stage s = ring[i % check_ahead];
    if (i + check_ahead < n) fetch_head(i + check_ahead);
    if (i + check_mid < n) test_head(i + check_mid);
    int r = 0;
    if (s.head_set != 0) {
      r = rest > 0 ? static_cast<int>(test_words<false>(s.at.start, s.at.first + head * s.at.second,
                                                        s.at.second, mask, rest))
                   : 1;
    }
    if (results != nullptr) results[i] = r;
    ones += r;
  }
  return ones;
}

template <bool Add>
int run_batch(bloom *bloom, const void *const *elements, const int *lengths, int count,
              int *results) {
  if (count <= 0) return 0;
  if (bloom->ready == 0) {
    if (results != nullptr) std::fill(results, results + count, -1);
    return not_ready(bloom);
  }
  const layout l = layout_of(bloom);
  const auto k = static_cast<std::uint32_t>(bloom->hash_functions);
  if constexpr (Add) {
    return with_k(k, [&](auto n) { return add_batch(l, elements, lengths, count, results, n); });
  } else {
    return with_k(k, [&](auto n) { return check_batch(l, elements, lengths, count, results, n); });
  }
}

}  // namespace

int bloom_init_size(bloom *bloom, int entries, double error, unsigned int cache_size) {
  bloom->ready = 0;
  if (entries < 1 || error == 0.0) return 1;

  // Sized in a local so that a refusal leaves the caller's fields as they were.
  struct bloom sized {};
  if (!tarnwick::detail::tarnwick_size_filter(&sized, entries, error, cache_size)) return 1;
  *bloom = sized;

  bloom->bit_array =
      static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(bloom->bytes), 1));
  if (bloom->bit_array == nullptr) return 1;
  tarnwick::detail::tarnwick_advise_huge_pages(bloom->bit_array,
                                               static_cast<std::size_t>(bloom->bytes));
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

int bloom_add_batch(bloom *bloom, const void *const *elements, const int *lengths, int count,
                    int *results) {
  return run_batch<true>(bloom, elements, lengths, count, results);
}

int bloom_check_batch(bloom *bloom, const void *const *elements, const int *lengths, int count,
                      int *results) {
  return run_batch<false>(bloom, elements, lengths, count, results);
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
