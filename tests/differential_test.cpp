// The library's per-call and batch paths against a plain model of the filter
// algorithm, written here from its definition with nothing shared with the
// library: random additions and checks, with duplicates, empty and negative
// lengths and unaligned elements, must give the same results and leave the
// same bit array, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <tarnwick/bloom.h>
#include "filter_holder.h"

namespace {

// MurmurHash2 with each block put together from single bytes, little-endian.
std::uint32_t model_hash(const unsigned char *p, int len, std::uint32_t seed) {
  const std::uint32_t m = 0x5bd1e995U;
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  int n = len;
  for (; n > 3; n -= 4, p += 4) {
    std::uint32_t k = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                      (std::uint32_t{p[3]} << 24);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h = (h * m) ^ k;
  }
  if (n == 3) h ^= std::uint32_t{p[2]} << 16;
  if (n >= 2) h ^= std::uint32_t{p[1]} << 8;
  if (n >= 1) h = (h ^ p[0]) * m;
  h ^= h >> 13;
  h *= m;
  return h ^ (h >> 15);
}

// The filter as the algorithm states it: probes tested and set one at a time,
// with the branch on each bit.  Its array mirrors the library's layout of
// native 32-bit words so the two can be compared byte for byte.
struct model {
  std::uint32_t buckets, exponent, mask, k;
  std::vector<unsigned char> bytes;

  explicit model(const bloom &b)
      : buckets(b.buckets),
        exponent(b.bucket_bytes_exponent),
        mask(b.bucket_bits_fast_mod_operand),
        k(static_cast<std::uint32_t>(b.hash_functions)),
        bytes(static_cast<std::size_t>(b.bytes)) {}

  int probe(const unsigned char *p, int len, bool add) {
    const std::uint32_t first = model_hash(p, len, 0x9747b28cU);
    const std::uint32_t second = model_hash(p, len, first);
    unsigned char *start = bytes.data() + (std::size_t{first % buckets} << exponent);
    std::uint32_t hits = 0;
    for (std::uint32_t i = 0; i < k; i++) {
      const std::uint32_t x = (first + i * second) & mask;
      unsigned char *word_at = start + std::size_t{x >> 5} * 4;
      std::uint32_t word;
      std::memcpy(&word, word_at, 4);
      if ((word & (1U << (x & 31))) != 0) {
        hits++;
      } else if (add) {
        word |= 1U << (x & 31);
        std::memcpy(word_at, &word, 4);
      }
    }
    return hits == k ? 1 : 0;
  }
};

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
};

// Default 32 KiB buckets (eight of them), 4-byte buckets where probes of one
// element often share a bit, 64- and 1024-byte buckets; between them k runs
// from 2 to 10, so a batch check has both fewer probes than its first stage
// tests and more.  Each run adds about twice the design number of elements, so
// the filters end overfull and many additions answer 1.
const Sizing sizings[] = {
    {150000, 0.01, 0},     // k = 7
    {600, 0.01, 4},        // k = 7
    {2000, 0.1, 64},       // k = 4
    {20000, 0.001, 1024},  // k = 10
    {3000, 0.3, 256},      // k = 2
};

TEST(Differential, PerCallAndBatchMatchThePlainModel) {
  std::uint32_t seed = 1;
  for (const Sizing &s : sizings) {
    SCOPED_TRACE(testing::Message() << "cache_size " << s.cache_size);
    Filter per_call, batched;
    ASSERT_EQ(bloom_init_size(&per_call.rec, s.entries, s.error, s.cache_size), 0);
    ASSERT_EQ(bloom_init_size(&batched.rec, s.entries, s.error, s.cache_size), 0);
    model plain(per_call.rec);
    element_source source(seed++, static_cast<std::size_t>(s.entries) * 3);

    std::vector<const void *> pointers;
    std::vector<int> lengths;
    std::vector<int> results;
    std::vector<int> expected;
    int ones_seen = 0;
    for (int done = 0; done < s.entries * 4;) {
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
        const int want = plain.probe(e.bytes, e.len, add);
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
    EXPECT_GT(ones_seen, s.entries / 2) << "the run never filled the filter";
    const auto n = static_cast<std::size_t>(per_call.rec.bytes);
    ASSERT_EQ(plain.bytes.size(), n);
    EXPECT_EQ(std::memcmp(per_call.rec.bit_array, plain.bytes.data(), n), 0) << "per-call array";
    EXPECT_EQ(std::memcmp(batched.rec.bit_array, plain.bytes.data(), n), 0) << "batch array";
  }
}

}  // namespace
