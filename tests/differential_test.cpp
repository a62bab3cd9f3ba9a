// The library's per-call and batch paths against the plain model of the
// filter (tests/reference): the same sizing field for field, then random
// additions and checks, with duplicates, empty and negative lengths and
// unaligned elements, must give the same results and leave the same bit
// array, byte for byte.
#include <gtest/gtest.h>
#include <tarnwick/bloom.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "filter_holder.h"
#include "reference.h"

namespace {

struct element {
  const unsigned char *bytes;
  int len;
};

// Elements drawn from a pool, so that additions repeat and checks find both
// present and absent ones, now and then inside one batch.  Pool entries sit at
// every offset of a shared buffer, so most are unaligned; a few have length 0
// or below and a null pointer, which must never be read.
class element_source {
 public:
  explicit element_source(std::uint32_t seed, std::size_t pool_size) : rng_(seed) {
    buffer_.resize(pool_size * 24 + 64);
    for (auto &b : buffer_) b = static_cast<unsigned char>(rng_());
    for (std::size_t i = 0; i < pool_size; i++) {
      const std::uint32_t r = below(100);
      if (r < 2) {
        pool_.push_back({nullptr, -static_cast<int>(below(3))});
      } else {
        const int len = r < 30 ? 4 : static_cast<int>(below(40));
        pool_.push_back(
            {buffer_.data() + below(static_cast<std::uint32_t>(buffer_.size() - 40)), len});
      }
    }
  }
  element next() { return pool_[below(static_cast<std::uint32_t>(pool_.size()))]; }
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_()) % n; }

 private:
  std::mt19937 rng_;
  std::vector<unsigned char> buffer_;
  std::vector<element> pool_;
};

struct Sizing {
  int entries;
  double error;
  unsigned cache_size;
  int hash_functions;  // what the sizing must give, so the table cannot drift
  int operations;      // elements through the calls, and through the batches
  int pool;            // distinct elements they are drawn from
  bool huge;           // an array of 2 MiB or more
};

constexpr Sizing small(int entries, double error, unsigned cache_size, int k) {
  return {entries, error, cache_size, k, entries * 8, entries * 3, false};
}
constexpr Sizing large(int entries, double error, int k) {
  return {entries, error, 0, k, 60000, 40000, true};
}

// Each probe count the library treats apart: 7, 10 and 14 are unrolled, any
// other runs a counted loop; a batch check tests up to three probes first and
// the rest later, so 1 to 3 probes have no second stage.  The small filters
// take eight times their design number of operations from a pool three times
// that size, so they end overfull: many additions answer 1, and an absent
// element often has all but one of its bits set, which a probe left out would
// turn into a wrong 1.  Buckets of 4 and 16 bytes make probes of one element
// share bits.  The large filters (2 MiB and more, where the library asks for
// huge pages) see fewer operations, spread over every bucket.
const Sizing sizings[] = {
    small(5000, 0.6, 64, 1),        // one probe
    small(3000, 0.3, 256, 2),       //
    small(4000, 0.15, 128, 3),      // the batch check's first stage only
    small(2000, 0.1, 64, 4),        // one probe in the second stage
    small(3000, 0.05, 32, 5),       //
    small(150000, 0.01, 0, 7),      // default 32 KiB buckets, six of them
    small(600, 0.01, 4, 7),         //
    small(20000, 0.001, 1024, 10),  //
    small(10000, 1e-4, 512, 14),    //
    small(300, 1e-4, 4, 14),        // 14 probes in 32 bits
    small(3000, 1e-6, 2048, 20),    //
    small(2000, 1e-7, 16, 24),      //
    large(7000000, 0.3, 2),         // 2.2 MB
    large(2500000, 0.01, 7),        // 3.0 MB
    large(1200000, 0.001, 10),      // 2.2 MB
    large(1000000, 1e-4, 14),       // 2.4 MB
    large(700000, 1e-6, 20),        // 2.5 MB
};

void expect_same_sizing(const bloom &b, const reference::filter &r) {
  EXPECT_EQ(b.entries, r.entries);
  EXPECT_EQ(b.error, r.error);
  EXPECT_EQ(b.bits, r.bits);
  EXPECT_EQ(b.bytes, r.bytes);
  EXPECT_EQ(b.hash_functions, r.hash_functions);
  EXPECT_EQ(b.buckets, r.buckets);
  EXPECT_EQ(b.bucket_bytes, r.bucket_bytes);
  EXPECT_EQ(b.bucket_bytes_exponent, r.bucket_bytes_exponent);
  EXPECT_EQ(b.bucket_bits_fast_mod_operand, r.bucket_bits_fast_mod_operand);
  EXPECT_EQ(b.bits_per_elem, r.bits_per_elem);
}

TEST(Differential, PerCallAndBatchMatchThePlainModel) {
  std::uint32_t seed = 1;
  for (const Sizing &s : sizings) {
    SCOPED_TRACE(testing::Message() << "entries " << s.entries << ", error " << s.error
                                    << ", cache_size " << s.cache_size);
    Filter per_call, batched;
    reference::owned_filter plain;
    ASSERT_EQ(bloom_init_size(&per_call.rec, s.entries, s.error, s.cache_size), 0);
    ASSERT_EQ(bloom_init_size(&batched.rec, s.entries, s.error, s.cache_size), 0);
    ASSERT_TRUE(reference::init(&plain.f, s.entries, s.error, s.cache_size));
    ASSERT_EQ(per_call.rec.hash_functions, s.hash_functions);
    if (s.huge) {
      ASSERT_GE(per_call.rec.bytes, 2 << 20);
    }
    expect_same_sizing(per_call.rec, plain.f);
    element_source source(seed++, static_cast<std::size_t>(s.pool));

    std::vector<const void *> pointers;
    std::vector<int> lengths;
    std::vector<int> results;
    std::vector<int> expected;
    int ones_seen = 0;
    int done = 0;
    while (done < s.operations) {
      const bool add = source.below(2) == 0;
      const int count = 1 + static_cast<int>(source.below(300));
      pointers.clear();
      lengths.clear();
      expected.clear();
      int expected_ones = 0;
      for (int i = 0; i < count; i++) {
        const element e = source.next();
        pointers.push_back(e.bytes);
        lengths.push_back(e.len);
        const int want = add ? reference::add(&plain.f, e.bytes, e.len)
                             : reference::check(&plain.f, e.bytes, e.len);
        expected.push_back(want);
        expected_ones += want;
        const int got = add ? bloom_add(&per_call.rec, e.bytes, e.len)
                            : bloom_check(&per_call.rec, e.bytes, e.len);
        ASSERT_EQ(got, want) << "per call, element " << done + i << (add ? " add" : " check");
      }
      results.assign(static_cast<std::size_t>(count), -7);
      // Every third batch asks for the count only.
      int *out = source.below(3) == 0 ? nullptr : results.data();
      const int ones =
          add ? bloom_add_batch(&batched.rec, pointers.data(), lengths.data(), count, out)
              : bloom_check_batch(&batched.rec, pointers.data(), lengths.data(), count, out);
      ASSERT_EQ(ones, expected_ones) << "batch of " << count << " at element " << done;
      if (out != nullptr) {
        ASSERT_EQ(results, expected) << "batch at element " << done;
      }
      ones_seen += expected_ones;
      done += count;
    }
    // Both answers must have been common, or the run proved little.
    EXPECT_GT(ones_seen, done / 10);
    EXPECT_GT(done - ones_seen, done / 10);
    const auto n = static_cast<std::size_t>(plain.f.bytes);
    EXPECT_EQ(std::memcmp(per_call.rec.bit_array, plain.f.bit_array, n), 0) << "per-call array";
    EXPECT_EQ(std::memcmp(batched.rec.bit_array, plain.f.bit_array, n), 0) << "batch array";
  }
}

}  // namespace
