// Arbitrary bytes loaded as a serialized filter, twice: as they are, and with
// the checksum field recomputed, so that mutations of the header's fields
// reach the checks behind the checksum instead of all failing at it.
//
// - Accepted: the record is ready, serializes back to the very same bytes,
//   holds exactly the sizing bloom_init_size() gives for the stored request,
//   meets every invariant the probe relies on, and answers checks; the shared
//   checks of bloom_file_layout() agree (layout 1).
// - Refused: one of the documented loading results, ready 0 and every other
//   byte of the record as it was; LeakSanitizer reports any block left.
//   Another layout or a newer version only for an intact input.
// - The loader of every layout, tarnwick_deserialize(), gives the result of
//   the loader of the layout the shared checks find, the same filter (its
//   bytes again), and the shared checks' refusal otherwise.
#include <tarnwick/bloom.h>
#include <tarnwick/common.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr std::size_t header_size = 64;
constexpr std::size_t checksum_at = 56;

void reseal(std::vector<std::uint8_t> &file) {
  std::vector<std::uint8_t> covered(file.begin(), file.begin() + checksum_at);
  covered.insert(covered.end(), file.begin() + header_size, file.end());
  std::uint64_t sum = XXH3_64bits(covered.data(), covered.size());
  for (std::size_t i = 0; i < 8; i++, sum >>= 8U) {
    file[checksum_at + i] = static_cast<std::uint8_t>(sum);
  }
}

void check_accepted(const bloom &b, const std::uint8_t *data, std::size_t size) {
  FUZZ_REQUIRE(b.ready == 1);
  FUZZ_REQUIRE(bloom_serialized_size(&b) == size);
  std::vector<std::uint8_t> again(size);
  FUZZ_REQUIRE(bloom_serialize(&b, again.data(), again.size()) == BLOOM_OK);
  FUZZ_REQUIRE(std::memcmp(again.data(), data, size) == 0);
  FUZZ_REQUIRE(bloom_file_layout(data, size) == 1);

  FUZZ_REQUIRE(b.bucket_bytes >= 4 && (b.bucket_bytes & (b.bucket_bytes - 1)) == 0);
  FUZZ_REQUIRE(1U << b.bucket_bytes_exponent == b.bucket_bytes);
  FUZZ_REQUIRE(b.bucket_bits_fast_mod_operand == b.bucket_bytes * 8 - 1);
  FUZZ_REQUIRE(b.buckets >= 1 && static_cast<std::uint64_t>(b.buckets) * b.bucket_bytes ==
                                     static_cast<std::uint64_t>(b.bytes));
  FUZZ_REQUIRE(b.bits >= 1 && static_cast<std::int64_t>(b.bits) <= std::int64_t{b.bytes} * 8);
  FUZZ_REQUIRE(b.hash_functions >= 1);

  bloom fresh;
  FUZZ_REQUIRE(bloom_init_size(&fresh, b.entries, b.error, b.bucket_bytes) == 0);
  FUZZ_REQUIRE(fresh.bits == b.bits && fresh.bytes == b.bytes &&
               fresh.hash_functions == b.hash_functions && fresh.buckets == b.buckets &&
               std::memcmp(&fresh.bits_per_elem, &b.bits_per_elem, sizeof b.bits_per_elem) == 0);
  bloom_free(&fresh);

  bloom copy = b;
  const int answer = bloom_check(&copy, data, static_cast<int>(std::min<std::size_t>(size, 16)));
  FUZZ_REQUIRE(answer == 0 || answer == 1);
}

void load(const std::uint8_t *data, std::size_t size) {
  bloom b;
  std::memset(&b, 0xa5, sizeof b);
  // Raw bytes, padding included: a refusal writes nothing but ready.
  unsigned char expected[sizeof b];
  std::memcpy(expected, &b, sizeof b);
  const int not_ready = 0;
  std::memcpy(expected + offsetof(bloom, ready), &not_ready, sizeof not_ready);
  const int result = bloom_deserialize(&b, data, size);
  if (result == BLOOM_OK) {
    check_accepted(b, data, size);
    bloom_free(&b);
    return;
  }
  FUZZ_REQUIRE(result == BLOOM_E_FORMAT || result == BLOOM_E_VERSION || result == BLOOM_E_CORRUPT ||
               result == BLOOM_E_LAYOUT || result == BLOOM_E_NOMEM);
  unsigned char now[sizeof b];
  std::memcpy(now, &b, sizeof b);
  FUZZ_REQUIRE(std::memcmp(now, expected, sizeof now) == 0);
  // The checks every layout shares never accept more than the loader.
  const int layout = bloom_file_layout(data, size);
  FUZZ_REQUIRE(layout != BLOOM_LAYOUT_BLOCKED || result == BLOOM_E_CORRUPT);
  FUZZ_REQUIRE(layout != BLOOM_LAYOUT_SPLIT_BLOCK || result == BLOOM_E_LAYOUT);
  // Damage is never another layout or a newer version.
  FUZZ_REQUIRE(result != BLOOM_E_LAYOUT || layout > BLOOM_LAYOUT_BLOCKED);
  FUZZ_REQUIRE(result != BLOOM_E_VERSION || layout == -BLOOM_E_VERSION);
}

// The layout's own loader, and the filter it gives as bytes again.
int own_loader(int layout, const std::uint8_t *data, std::size_t size,
               std::vector<std::uint8_t> *bytes) {
  if (layout == BLOOM_LAYOUT_BLOCKED) {
    bloom b{};
    const int result = bloom_deserialize(&b, data, size);
    if (result == BLOOM_OK) {
      bytes->resize(bloom_serialized_size(&b));
      FUZZ_REQUIRE(bloom_serialize(&b, bytes->data(), bytes->size()) == BLOOM_OK);
      bloom_free(&b);
    }
    return result;
  }
  if (layout == BLOOM_LAYOUT_SPLIT_BLOCK) {
    sbbf *f = nullptr;
    const int result = sbbf_deserialize(&f, data, size);
    if (result == BLOOM_OK) {
      bytes->resize(sbbf_serialized_size(f));
      FUZZ_REQUIRE(sbbf_serialize(f, bytes->data(), bytes->size()) == BLOOM_OK);
    }
    sbbf_free(f);
    return result;
  }
  sbbf_grow *g = nullptr;
  const int result = sbbf_grow_deserialize(&g, data, size);
  if (result == BLOOM_OK) {
    bytes->resize(sbbf_grow_serialized_size(g));
    FUZZ_REQUIRE(sbbf_grow_serialize(g, bytes->data(), bytes->size()) == BLOOM_OK);
  }
  sbbf_grow_free(g);
  return result;
}

void load_any(const std::uint8_t *data, std::size_t size) {
  tarnwick_filter f;
  std::memset(&f, 0xa5, sizeof f);
  const int result = tarnwick_deserialize(&f, data, size);
  const int layout = bloom_file_layout(data, size);
  if (layout < 0) {
    FUZZ_REQUIRE(result == -layout);
  } else {
    std::vector<std::uint8_t> own;
    FUZZ_REQUIRE(result == own_loader(layout, data, size, &own));
    if (result == BLOOM_OK)
      FUZZ_REQUIRE(own.size() == size && std::memcmp(own.data(), data, size) == 0);
  }
  FUZZ_REQUIRE(result != BLOOM_E_LAYOUT);
  if (result == BLOOM_OK) {
    FUZZ_REQUIRE(f.layout == layout);
    FUZZ_REQUIRE((f.blocked != nullptr) + (f.split_block != nullptr) + (f.growing != nullptr) == 1);
  } else {
    FUZZ_REQUIRE(f.layout == 0 && f.blocked == nullptr && f.split_block == nullptr &&
                 f.growing == nullptr);
  }
  tarnwick_close(&f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  load(data, size);
  load_any(data, size);
  if (size >= header_size) {
    std::vector<std::uint8_t> sealed(data, data + size);
    reseal(sealed);
    load(sealed.data(), sealed.size());
    load_any(sealed.data(), sealed.size());
  }
  return 0;
}
