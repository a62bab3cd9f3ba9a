// bloom_init_accurate over arbitrary entries, every bit pattern of error and
// arbitrary cache_size, then the estimates and set operations on what it made.
// A refusal leaves the record as it was but for ready; an acceptance is the
// very record bloom_init_size makes for the raised entries.  On the filter:
// bloom_bits_set counts what a plain loop counts, the estimates stay in
// their ranges, merge and intersect give the or and the and of the arrays
// and keep the elements the contract promises, a filter of another shape is
// refused with dst untouched, and reset empties the filter.
//
// Input: entries (2 bytes), the bits of error (8), cache_size (4), one byte
// that fills the record beforehand, then elements of up to 8 bytes, the
// first of each pair going to A and the second to B.
#include <tarnwick/bloom.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"

namespace {

// Every field but the array pointer; doubles by their bits.
bool same_shape_and_sizing(const bloom &a, const bloom &b) {
  return a.entries == b.entries &&
         std::bit_cast<std::uint64_t>(a.error) == std::bit_cast<std::uint64_t>(b.error) &&
         a.bits == b.bits && a.bytes == b.bytes && a.hash_functions == b.hash_functions &&
         a.buckets == b.buckets && a.bucket_bytes == b.bucket_bytes &&
         a.bucket_bytes_exponent == b.bucket_bytes_exponent &&
         a.bucket_bits_fast_mod_operand == b.bucket_bits_fast_mod_operand &&
         std::bit_cast<std::uint64_t>(a.bits_per_elem) ==
             std::bit_cast<std::uint64_t>(b.bits_per_elem);
}

long long plain_popcount(const bloom &b) {
  long long n = 0;
  for (int i = 0; i < b.bytes; i++) n += std::popcount(b.bit_array[i]);
  return n;
}

std::vector<unsigned char> array_of(const bloom &b) { return {b.bit_array, b.bit_array + b.bytes}; }

void require_estimates_in_range(const bloom &b) {
  const double count = bloom_estimate_count(&b);
  const double rate = bloom_estimate_fpr(&b);
  FUZZ_REQUIRE(count >= 0.0);  // also fails on NaN; INFINITY for a full bucket
  FUZZ_REQUIRE(rate >= 0.0 && rate <= 1.0);
  FUZZ_REQUIRE(bloom_bits_set(&b) == plain_popcount(b));
  if (bloom_bits_set(&b) == 0) FUZZ_REQUIRE(count == 0.0 && rate == 0.0);
}

// Each shape field changed alone is refused by both operations, dst's record
// and array byte for byte as they were.
void require_mismatches_refused(bloom *dst, const bloom &src) {
  for (int field = 0; field < 5; field++) {
    bloom other = src;
    if (field == 0) other.bits += 8;
    if (field == 1) other.bytes += 4;
    if (field == 2) other.hash_functions++;
    if (field == 3) other.buckets++;
    if (field == 4) other.bucket_bytes *= 2;
    for (auto op : {bloom_merge, bloom_intersect}) {
      const auto *bytes = reinterpret_cast<const unsigned char *>(dst);
      const std::vector<unsigned char> record(bytes, bytes + sizeof(bloom));
      const std::vector<unsigned char> before = array_of(*dst);
      FUZZ_REQUIRE(op(dst, &other) == BLOOM_E_MISMATCH);
      FUZZ_REQUIRE(std::vector<unsigned char>(bytes, bytes + sizeof(bloom)) == record);
      FUZZ_REQUIRE(array_of(*dst) == before);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::uint8_t in[15] = {};
  const std::size_t head = size < sizeof in ? size : sizeof in;
  std::memcpy(in, data, head);
  std::uint16_t entries16;
  double error;
  unsigned cache_size;
  std::memcpy(&entries16, in, 2);
  std::memcpy(&error, in + 2, 8);
  std::memcpy(&cache_size, in + 10, 4);
  const int entries = entries16;

  alignas(bloom) unsigned char raw[sizeof(bloom)];
  std::memset(raw, in[14], sizeof raw);
  unsigned char before[sizeof raw];
  std::memcpy(before, raw, sizeof raw);
  auto *a = reinterpret_cast<bloom *>(raw);
  if (bloom_init_accurate(a, entries, error, cache_size) != 0) {
    FUZZ_REQUIRE(a->ready == 0);
    std::memcpy(&reinterpret_cast<bloom *>(before)->ready, &a->ready, sizeof a->ready);
    FUZZ_REQUIRE(std::memcmp(raw, before, sizeof raw) == 0);
    return 0;
  }
  FUZZ_REQUIRE(a->ready == 1 && a->entries >= entries);
  bloom b;
  FUZZ_REQUIRE(bloom_init_size(&b, a->entries, error, cache_size) == 0);
  FUZZ_REQUIRE(same_shape_and_sizing(*a, b));
  // Beyond some megabytes a run would spend its time clearing memory.
  if (a->bytes > (1 << 22)) {
    bloom_free(a);
    bloom_free(&b);
    return 0;
  }

  std::vector<std::pair<const std::uint8_t *, int>> to_a, to_b;
  for (std::size_t at = head, n = 0; at < size; n++) {
    const auto len = static_cast<int>(size - at < 8 ? size - at : 8);
    (n % 2 == 0 ? to_a : to_b).emplace_back(data + at, len);
    bloom_add(n % 2 == 0 ? a : &b, data + at, len);
    at += static_cast<std::size_t>(len);
  }
  require_estimates_in_range(*a);
  require_estimates_in_range(b);
  require_mismatches_refused(a, b);

  // Union: the or of the arrays, every element of either found.
  bloom u;
  FUZZ_REQUIRE(bloom_init_size(&u, a->entries, error, cache_size) == 0);
  std::memcpy(u.bit_array, a->bit_array, static_cast<std::size_t>(a->bytes));
  FUZZ_REQUIRE(bloom_merge(&u, &b) == BLOOM_OK);
  for (int i = 0; i < a->bytes; i++) {
    FUZZ_REQUIRE(u.bit_array[i] == (a->bit_array[i] | b.bit_array[i]));
  }
  for (const auto &[p, len] : to_a) FUZZ_REQUIRE(bloom_check(&u, p, len) == 1);
  for (const auto &[p, len] : to_b) FUZZ_REQUIRE(bloom_check(&u, p, len) == 1);
  FUZZ_REQUIRE(bloom_merge(&u, &u) == BLOOM_OK && bloom_intersect(&u, &u) == BLOOM_OK);
  require_estimates_in_range(u);

  // Intersection: the and of the arrays; an element of both is found.
  const std::vector<unsigned char> a_bits = array_of(*a);
  FUZZ_REQUIRE(bloom_intersect(a, &b) == BLOOM_OK);
  for (int i = 0; i < a->bytes; i++) {
    FUZZ_REQUIRE(a->bit_array[i] == (a_bits[static_cast<std::size_t>(i)] & b.bit_array[i]));
  }
  for (const auto &[p, len] : to_a) {
    if (bloom_check(&b, p, len) == 1) FUZZ_REQUIRE(bloom_check(a, p, len) == 1);
  }

  FUZZ_REQUIRE(bloom_reset(&u) == BLOOM_OK && u.ready == 1);
  FUZZ_REQUIRE(bloom_bits_set(&u) == 0 && bloom_estimate_count(&u) == 0.0);
  bloom_free(a);
  bloom_free(&b);
  bloom_free(&u);
  return 0;
}
