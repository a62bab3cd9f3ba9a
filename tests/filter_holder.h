// A bloom record owned by one test, released however the test ends, and the
// one field-by-field comparison of two records' sizing.
#ifndef TARNWICK_TESTS_FILTER_HOLDER_H
#define TARNWICK_TESTS_FILTER_HOLDER_H

#include <gtest/gtest.h>
#include <tarnwick/bloom.h>

#include <bit>
#include <cstdint>

// Address-space limits cannot be tested under AddressSanitizer, whose shadow
// memory needs terabytes of address space.
#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_UNDER_ASAN 1
#endif
#endif

struct Filter {
  bloom rec{};
  Filter() = default;
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;
  ~Filter() { bloom_free(&rec); }
};

// Every field but bit_array and ready.  Field by field, since a struct compare
// would include padding; the doubles by bit pattern, so that a NaN left in a
// field still compares equal.
inline void expect_same_sizing(const bloom &a, const bloom &b) {
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.error), std::bit_cast<std::uint64_t>(b.error));
  EXPECT_EQ(a.bits, b.bits);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.hash_functions, b.hash_functions);
  EXPECT_EQ(a.buckets, b.buckets);
  EXPECT_EQ(a.bucket_bytes, b.bucket_bytes);
  EXPECT_EQ(a.bucket_bytes_exponent, b.bucket_bytes_exponent);
  EXPECT_EQ(a.bucket_bits_fast_mod_operand, b.bucket_bits_fast_mod_operand);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.bits_per_elem),
            std::bit_cast<std::uint64_t>(b.bits_per_elem));
}

#endif  // TARNWICK_TESTS_FILTER_HOLDER_H
