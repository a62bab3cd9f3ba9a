// bloom_reset, bloom_merge, bloom_intersect and bloom_bits_set over a table of
// shapes: the three bucket sizes that matter (the default, a cache line, the
// 4-byte minimum) and both probe paths (the unrolled 7, 10 and 14 probes and
// a run-time count).
#include <gtest/gtest.h>
#include <tarnwick/bloom.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filter_holder.h"

namespace {

struct Shape {
  const char *what;
  int entries;
  double error;
  unsigned cache_size;
};

const Shape shapes[] = {
    {"default bucket, 7 probes", 40000, 0.01, 0},
    {"64-byte buckets, 10 probes", 20000, 0.001, 64},
    {"4-byte buckets, 14 probes (1799 buckets leave a last 4-byte word)", 3002, 0.0001, 4},
    {"64-byte buckets, 4 probes (run-time count)", 20000, 0.1, 64},
};

std::uint64_t key(std::uint64_t i) { return i * 0x9e3779b97f4a7c15ULL + 12345; }

void add_range(bloom *b, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; i++) {
    const std::uint64_t k = key(i);
    bloom_add(b, &k, sizeof k);
  }
}

std::vector<unsigned char> array_of(const bloom &b) { return {b.bit_array, b.bit_array + b.bytes}; }

// The record's bytes as they are, padding included: nothing may be written.
std::vector<unsigned char> bytes_of(const bloom &b) {
  const auto *p = reinterpret_cast<const unsigned char *>(&b);
  return {p, p + sizeof b};
}

void init(Filter &f, const Shape &s) {
  ASSERT_EQ(bloom_init_size(&f.rec, s.entries, s.error, s.cache_size), 0);
}

// A = [0, n), B = [n/2, 3n/2): the union and intersection are known.
TEST(Combine, MergeIsTheFilterOfTheUnionAndIntersectTheAnd) {
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.what);
    const auto n = static_cast<std::uint64_t>(s.entries);
    Filter a, b, both, merged;
    init(a, s);
    init(b, s);
    init(both, s);
    init(merged, s);
    add_range(&a.rec, 0, n);
    add_range(&b.rec, n / 2, n + n / 2);
    add_range(&both.rec, 0, n + n / 2);
    add_range(&merged.rec, 0, n);

    ASSERT_EQ(bloom_merge(&merged.rec, &b.rec), BLOOM_OK);
    EXPECT_EQ(array_of(merged.rec), array_of(both.rec));

    std::vector<unsigned char> anded = array_of(a.rec);
    for (std::size_t i = 0; i < anded.size(); i++) anded[i] &= b.rec.bit_array[i];
    const std::vector<unsigned char> b_before = array_of(b.rec);
    ASSERT_EQ(bloom_intersect(&a.rec, &b.rec), BLOOM_OK);
    EXPECT_EQ(array_of(a.rec), anded);
    EXPECT_EQ(array_of(b.rec), b_before);
    int found = 0;
    for (std::uint64_t i = n / 2; i < n; i++) {
      const std::uint64_t k = key(i);
      found += bloom_check(&a.rec, &k, sizeof k);
    }
    EXPECT_EQ(found, static_cast<int>(n - n / 2));
  }
}

TEST(Combine, SameRecordOnBothSidesChangesNothing) {
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.what);
    Filter f;
    init(f, s);
    add_range(&f.rec, 0, static_cast<std::uint64_t>(s.entries));
    const std::vector<unsigned char> before = array_of(f.rec);
    EXPECT_EQ(bloom_merge(&f.rec, &f.rec), BLOOM_OK);
    EXPECT_EQ(bloom_intersect(&f.rec, &f.rec), BLOOM_OK);
    EXPECT_EQ(array_of(f.rec), before);
  }
}

// Each shape field differing alone is refused, by both operations, with dst
// left byte for byte as it was (record and array).  The altered src is a copy
// of a ready record whose array is never read.
TEST(Combine, EveryShapeMismatchIsRefusedAndDstUnchanged) {
  Filter dst, src;
  ASSERT_EQ(bloom_init_size(&dst.rec, 20000, 0.001, 64), 0);
  ASSERT_EQ(bloom_init_size(&src.rec, 20000, 0.001, 64), 0);
  add_range(&dst.rec, 0, 1000);
  add_range(&src.rec, 500, 3000);
  void (*const changes[])(bloom &) = {
      [](bloom &b) { b.bits += 8; },         [](bloom &b) { b.bytes += 4; },
      [](bloom &b) { b.hash_functions++; },  [](bloom &b) { b.buckets--; },
      [](bloom &b) { b.bucket_bytes *= 2; },
  };
  for (std::size_t c = 0; c < std::size(changes); c++) {
    SCOPED_TRACE(c);
    bloom other = src.rec;
    changes[c](other);
    for (auto op : {bloom_merge, bloom_intersect}) {
      const std::vector<unsigned char> record_before = bytes_of(dst.rec);
      const std::vector<unsigned char> before = array_of(dst.rec);
      EXPECT_EQ(op(&dst.rec, &other), BLOOM_E_MISMATCH);
      EXPECT_EQ(bytes_of(dst.rec), record_before);
      EXPECT_EQ(array_of(dst.rec), before);
    }
  }
}

TEST(Combine, RecordsNotReadyOrNullAreRefused) {
  Filter ready;
  ASSERT_EQ(bloom_init_size(&ready.rec, 1000, 0.01, 64), 0);
  add_range(&ready.rec, 0, 100);
  const std::vector<unsigned char> before = array_of(ready.rec);
  bloom idle{};
  for (auto op : {bloom_merge, bloom_intersect}) {
    EXPECT_EQ(op(&ready.rec, &idle), BLOOM_E_NOT_READY);
    EXPECT_EQ(op(&idle, &ready.rec), BLOOM_E_NOT_READY);
    EXPECT_EQ(op(&ready.rec, nullptr), BLOOM_E_ARGUMENT);
    EXPECT_EQ(op(nullptr, &ready.rec), BLOOM_E_ARGUMENT);
  }
  EXPECT_EQ(array_of(ready.rec), before);
  EXPECT_EQ(bloom_reset(&idle), BLOOM_E_NOT_READY);
  EXPECT_EQ(bloom_reset(nullptr), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bloom_bits_set(&idle), -1);
  EXPECT_EQ(bloom_bits_set(nullptr), -1);
}

// After a reset the filter is all zero and then fills exactly as a new one.
TEST(Combine, ResetGivesANewFilter) {
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.what);
    Filter used, fresh;
    init(used, s);
    init(fresh, s);
    add_range(&used.rec, 0, static_cast<std::uint64_t>(s.entries));
    ASSERT_EQ(bloom_reset(&used.rec), BLOOM_OK);
    EXPECT_EQ(used.rec.ready, 1);
    EXPECT_EQ(array_of(used.rec), array_of(fresh.rec));
    EXPECT_EQ(bloom_bits_set(&used.rec), 0);
    add_range(&used.rec, 7, 700);
    add_range(&fresh.rec, 7, 700);
    EXPECT_EQ(array_of(used.rec), array_of(fresh.rec));
  }
}

TEST(Combine, BitsSetCountsEveryBit) {
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.what);
    Filter f;
    init(f, s);
    add_range(&f.rec, 0, static_cast<std::uint64_t>(s.entries) / 3);
    // The last byte of the array too: a set bit there must be counted.
    f.rec.bit_array[f.rec.bytes - 1] |= 0x80;
    long long bits = 0;
    for (int i = 0; i < f.rec.bytes; i++) bits += std::popcount(f.rec.bit_array[i]);
    EXPECT_EQ(bloom_bits_set(&f.rec), bits);
  }
}

}  // namespace
