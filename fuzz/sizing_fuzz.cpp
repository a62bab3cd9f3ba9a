// bloom_init_size over arbitrary entries, every bit pattern of error (NaN,
// infinities, subnormals, -0.0) and arbitrary cache_size.  Either the request
// is refused (1, ready 0, every other field as it was) or the record is ready
// and meets every invariant the probe relies on.  Refusal and acceptance must
// also match the documented limits exactly: a valid request is never refused
// and an invalid one never accepted.
//
// Input: entries (4 bytes), the bits of error (8), cache_size (4), one byte
// that fills the record beforehand, then an element to add.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tarnwick/bloom.h>
#include "fuzz_check.h"

namespace {

struct Request {
  int entries = 0;
  double error = 0.0;
  unsigned cache_size = 0;
};

// The limits written out plainly in 64-bit integers and doubles, from the
// sizing formulas rather than from the library's code.
struct Expected {
  bool valid = false;
  double formula_bits_per_elem = 0.0;
  double bits_per_elem = 0.0;  // as stored: the formula's, or bits / entries once grown
  std::int64_t bits = 0;
  std::int64_t bytes = 0;
  std::uint64_t bucket = 0;
};

Expected expected_for(const Request &r) {
  Expected e;
  if (r.entries < 1) return e;
  if (!(r.error > 0.0 && r.error < 1.0)) return e;
  e.bucket = r.cache_size == 0 ? 32768 : r.cache_size;
  if (e.bucket < 4 || e.bucket > (1U << 27) || (e.bucket & (e.bucket - 1)) != 0) return e;
  e.formula_bits_per_elem = -std::log(r.error) / 0.480453013918201;
  const double bits = std::floor(static_cast<double>(r.entries) * e.formula_bits_per_elem);
  if (bits < 1.0 || bits > 2147483647.0) return e;
  e.bits = static_cast<std::int64_t>(bits);
  const std::int64_t formula_bytes = (e.bits + 7) / 8;
  const auto bucket = static_cast<std::int64_t>(e.bucket);
  e.bytes = (formula_bytes + bucket - 1) / bucket * bucket;
  if (e.bytes * 8 > 2147483647) return e;
  e.valid = true;
  e.bits_per_elem = e.formula_bits_per_elem;
  if (e.bytes != formula_bytes) {
    e.bits = e.bytes * 8;
    e.bits_per_elem = static_cast<double>(e.bits) / static_cast<double>(r.entries);
  }
  return e;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Every field, doubles by their bits (a NaN must stay that very NaN).
bool same_record(const bloom &a, const bloom &b) {
  return a.entries == b.entries && same_bits(a.error, b.error) && a.bits == b.bits &&
         a.bytes == b.bytes && a.hash_functions == b.hash_functions && a.buckets == b.buckets &&
         a.bucket_bytes == b.bucket_bytes && a.bucket_bytes_exponent == b.bucket_bytes_exponent &&
         a.bucket_bits_fast_mod_operand == b.bucket_bits_fast_mod_operand &&
         same_bits(a.bits_per_elem, b.bits_per_elem) && a.bit_array == b.bit_array &&
         a.ready == b.ready;
}

bool all_zero(const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

void require_ready_record(const bloom &b, const Request &r, const Expected &e) {
  FUZZ_REQUIRE(b.ready == 1);
  FUZZ_REQUIRE(b.entries == r.entries);
  FUZZ_REQUIRE(same_bits(b.error, r.error));
  FUZZ_REQUIRE(b.buckets >= 1);
  FUZZ_REQUIRE(b.bucket_bytes == e.bucket);
  FUZZ_REQUIRE(b.bucket_bytes >= 4 && (b.bucket_bytes & (b.bucket_bytes - 1)) == 0);
  FUZZ_REQUIRE(b.bucket_bytes_exponent < 32 && (1U << b.bucket_bytes_exponent) == b.bucket_bytes);
  FUZZ_REQUIRE(b.bucket_bits_fast_mod_operand == b.bucket_bytes * 8 - 1);
  FUZZ_REQUIRE(b.bytes >= 1 && static_cast<std::uint64_t>(b.bytes) ==
                                   static_cast<std::uint64_t>(b.buckets) * b.bucket_bytes);
  FUZZ_REQUIRE(b.bytes == e.bytes && b.bits == e.bits && b.bits_per_elem == e.bits_per_elem);
  FUZZ_REQUIRE(b.bits >= 1 && (static_cast<std::int64_t>(b.bits) + 7) / 8 == b.bytes);
  // Probes come from the formula's bits per element, never the grown one.
  FUZZ_REQUIRE(b.hash_functions >= 1);
  FUZZ_REQUIRE(b.hash_functions ==
               static_cast<int>(std::ceil(e.formula_bits_per_elem * 0.693147180559945)));

  // Zero-filled, and really `bytes` long: ASan reports a read past the block.
  FUZZ_REQUIRE(b.bit_array != nullptr);
  const auto n = static_cast<std::size_t>(b.bytes);
  const std::size_t edge = n < 8192 ? n : 4096;
  FUZZ_REQUIRE(all_zero(b.bit_array, edge));
  FUZZ_REQUIRE(all_zero(b.bit_array + (n - edge), edge));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::uint8_t in[17] = {};
  const std::size_t head = size < sizeof in ? size : sizeof in;
  std::memcpy(in, data, head);
  Request r;
  std::memcpy(&r.entries, in, 4);
  std::memcpy(&r.error, in + 4, 8);
  std::memcpy(&r.cache_size, in + 12, 4);
  const Expected e = expected_for(r);

  bloom b;
  std::memset(&b, in[16], sizeof b);
  bloom before = b;
  const int result = bloom_init_size(&b, r.entries, r.error, r.cache_size);

  if (result == 1) {
    FUZZ_REQUIRE(!e.valid);
    FUZZ_REQUIRE(b.ready == 0);
    before.ready = 0;
    FUZZ_REQUIRE(same_record(b, before));
    return 0;
  }
  FUZZ_REQUIRE(result == 0);
  FUZZ_REQUIRE(e.valid);
  require_ready_record(b, r, e);

  // The probe must stay inside the array for the layout just made.
  const std::uint8_t *element = data + head;
  const auto len = static_cast<int>(size - head);
  FUZZ_REQUIRE(bloom_add(&b, element, len) == 0);
  FUZZ_REQUIRE(bloom_check(&b, element, len) == 1);
  bloom_free(&b);
  FUZZ_REQUIRE(b.ready == 0);
  return 0;
}
