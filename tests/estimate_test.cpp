// bloom_init_accurate against the model it sizes with and the rate it
// promises, and bloom_estimate_count / bloom_estimate_fpr against the true
// count and the measured rate, at fixed seeds with tolerances from the
// variance (as in accuracy_test.cpp).
#include <gtest/gtest.h>
#include <tarnwick/bloom.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blocked/fpr_model.h"
#include "filter_holder.h"

namespace {

using tarnwick::fpr::element;
using tarnwick::fpr::layout_model;

constexpr std::uint64_t seed = 3;

void add_elements(bloom *b, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; i++) {
    const std::uint64_t e = element(seed, i);
    bloom_add(b, &e, sizeof e);
  }
}

// False positives among `queries` never-added elements (numbered from 2^40,
// far above any added one).
std::int64_t false_positives(bloom *b, std::int64_t queries) {
  std::int64_t positives = 0;
  const std::uint64_t from = std::uint64_t{1} << 40;
  for (std::uint64_t i = from; i < from + static_cast<std::uint64_t>(queries); i++) {
    const std::uint64_t e = element(seed, i);
    positives += bloom_check(b, &e, sizeof e);
  }
  return positives;
}

double model_rate(const bloom &b, unsigned buckets, int n) {
  bloom other = b;
  other.buckets = buckets;
  return layout_model(other).predict(n).rate;
}

// Every request that bloom_init_size refuses, and one no 64-byte layout within
// 2^31 bits reaches (steps with 9 low zero bits probe one bit of a 512-bit
// bucket, so the rate cannot fall below 1/512 of the bucket's fill), leave
// the record as it was but for ready.
TEST(InitAccurate, RefusalsLeaveTheRecordUntouched) {
  const struct {
    int entries;
    double error;
    unsigned cache_size;
  } refused[] = {{0, 0.01, 0},     {-3, 0.01, 0},       {1000, 0.0, 0},
                 {1000, NAN, 0},   {1000, 1.0, 0},      {1000, -0.5, 0},
                 {1000, 0.01, 48}, {INT_MAX, 0.001, 0}, {10000000, 0.0001, 64}};
  for (const auto &r : refused) {
    SCOPED_TRACE(testing::Message() << r.entries << ", " << r.error << ", " << r.cache_size);
    alignas(bloom) unsigned char raw[sizeof(bloom)];
    std::memset(raw, 0x5a, sizeof raw);
    unsigned char expected[sizeof raw];
    std::memcpy(expected, raw, sizeof raw);
    auto *b = reinterpret_cast<bloom *>(raw);
    EXPECT_EQ(bloom_init_accurate(b, r.entries, r.error, r.cache_size), 1);
    EXPECT_EQ(b->ready, 0);
    b->ready = 0x5a5a5a5a;
    EXPECT_EQ(std::memcmp(raw, expected, sizeof raw), 0);
  }
}

struct SizingCase {
  const char *what;
  int entries;
  double error;
  unsigned cache_size;
};

const SizingCase sizing_cases[] = {
    {"8 buckets from bloom_init_size: 100 times the rate", 100000, 0.0001, 0},
    {"4 buckets", 100000, 0.01, 0},
    {"1 KiB buckets", 1000000, 0.001, 1024},
    {"64-byte buckets, 10 probes", 20000, 0.001, 64},
};

// The record is what bloom_init_size gives for the raised entries, with the
// probes of the requested rate; its bucket count is the smallest from
// bloom_init_size's on whose modelled rate meets the request (in buckets
// below 32 KiB the sizing keeps a 10 % margin for what the model leaves out).
TEST(InitAccurate, SmallestBucketCountThatMeetsTheRate) {
  for (const SizingCase &c : sizing_cases) {
    SCOPED_TRACE(c.what);
    Filter accurate, plain, same;
    ASSERT_EQ(bloom_init_accurate(&accurate.rec, c.entries, c.error, c.cache_size), 0);
    ASSERT_EQ(bloom_init_size(&plain.rec, c.entries, c.error, c.cache_size), 0);
    const bloom &a = accurate.rec;
    EXPECT_EQ(a.ready, 1);
    EXPECT_GE(a.entries, c.entries);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.hash_functions, plain.rec.hash_functions);
    ASSERT_EQ(bloom_init_size(&same.rec, a.entries, c.error, c.cache_size), 0);
    EXPECT_EQ(a.bits, same.rec.bits);
    EXPECT_EQ(a.buckets, same.rec.buckets);
    EXPECT_EQ(bloom_bits_set(&a), 0);

    EXPECT_LE(model_rate(a, a.buckets, c.entries), c.error);
    const double bar = a.bucket_bytes >= 32768 ? c.error : 0.9 * c.error;
    for (unsigned b = plain.rec.buckets; b < a.buckets; b++) {
      EXPECT_GT(model_rate(a, b, c.entries), bar) << b << " buckets would do";
    }
    // Raised as little as needed: one element fewer gives fewer buckets.
    if (a.entries > c.entries) {
      bloom_free(&same.rec);
      ASSERT_EQ(bloom_init_size(&same.rec, a.entries - 1, c.error, c.cache_size), 0);
      EXPECT_LT(same.rec.buckets, a.buckets);
    }
  }
}

// The bucket count that bloom_init_size gives for `entries` (0 when refused).
unsigned buckets_for(int entries, double error, unsigned cache_size) {
  Filter f;
  return bloom_init_size(&f.rec, entries, error, cache_size) == 0 ? f.rec.buckets : 0;
}

// Whether some entries from `from` up to `to` gives exactly `buckets`: counts
// grow with entries, so the smallest entries reaching it decides.
bool some_raise_gives(unsigned buckets, int from, int to, double error, unsigned cache_size) {
  while (from < to) {
    const int mid = from + (to - from) / 2;
    if (buckets_for(mid, error, cache_size) >= buckets) {
      to = mid;
    } else {
      from = mid + 1;
    }
  }
  return buckets_for(from, error, cache_size) == buckets;
}

// In 4-byte buckets at 1e-7 one more entry adds 33.5 bits, so raising entries
// steps the bucket count by one or two: the smallest count whose rate meets
// the request can lie between two raises.  The sizing must then go on to the
// next count that meets it and that a raise gives, neither stopping at a
// count it cannot make (whose even neighbour misses the rate many times over)
// nor searching the same count again for ever.
TEST(InitAccurate, StepsOverBucketCountsNoRaiseGives) {
  constexpr int entries = 1;
  constexpr double error = 1e-7;
  constexpr unsigned cache_size = 4;
  Filter accurate, plain;
  ASSERT_EQ(bloom_init_accurate(&accurate.rec, entries, error, cache_size), 0);
  ASSERT_EQ(bloom_init_size(&plain.rec, entries, error, cache_size), 0);
  const bloom &a = accurate.rec;
  const double bar = 0.9 * error;
  EXPECT_LE(model_rate(a, a.buckets, entries), bar);
  EXPECT_EQ(buckets_for(a.entries, error, cache_size), a.buckets);
  EXPECT_LT(buckets_for(a.entries - 1, error, cache_size), a.buckets);
  // Every smaller count that meets the rate is one no raise gives; that there
  // is one is what makes this the case above.
  int skipped = 0;
  for (unsigned b = plain.rec.buckets; b < a.buckets; b++) {
    if (model_rate(a, b, entries) > bar) continue;
    EXPECT_FALSE(some_raise_gives(b, entries, a.entries, error, cache_size))
        << b << " buckets would do";
    skipped++;
  }
  EXPECT_GT(skipped, 0);
}

// The record is an ordinary one: serialized and loaded back (which checks the
// stored sizing against bloom_init_size's for the stored entries) it is the
// same filter.
TEST(InitAccurate, SerializedAndLoadedLikeAnyFilter) {
  for (const SizingCase &c : sizing_cases) {
    SCOPED_TRACE(c.what);
    Filter made, loaded;
    ASSERT_EQ(bloom_init_accurate(&made.rec, c.entries, c.error, c.cache_size), 0);
    add_elements(&made.rec, 0, 100);
    std::vector<unsigned char> bytes(bloom_serialized_size(&made.rec));
    ASSERT_EQ(bloom_serialize(&made.rec, bytes.data(), bytes.size()), BLOOM_OK);
    ASSERT_EQ(bloom_deserialize(&loaded.rec, bytes.data(), bytes.size()), BLOOM_OK);
    EXPECT_EQ(loaded.rec.entries, made.rec.entries);
    EXPECT_EQ(loaded.rec.buckets, made.rec.buckets);
    EXPECT_EQ(loaded.rec.hash_functions, made.rec.hash_functions);
    ASSERT_EQ(loaded.rec.bytes, made.rec.bytes);
    EXPECT_EQ(std::memcmp(loaded.rec.bit_array, made.rec.bit_array,
                          static_cast<std::size_t>(made.rec.bytes)),
              0);
  }
}

// What the sizing promises, measured: with `entries` elements added the rate
// is at most error (a 10 % allowance, the accuracy target, plus 5 sigma of the
// count).  bloom_init_size's filters for the first two cases measure 100 and
// 4 times their target.
TEST(InitAccurate, MeasuredRateMeetsTheRequest) {
  for (const SizingCase &c : sizing_cases) {
    SCOPED_TRACE(c.what);
    Filter f;
    ASSERT_EQ(bloom_init_accurate(&f.rec, c.entries, c.error, c.cache_size), 0);
    add_elements(&f.rec, 0, static_cast<std::uint64_t>(c.entries));
    const auto queries = static_cast<std::int64_t>(std::ceil(3000 / c.error));
    const double bound = 1.1 * c.error * static_cast<double>(queries);
    EXPECT_LE(static_cast<double>(false_positives(&f.rec, queries)), bound + 5 * std::sqrt(bound));
  }
}

TEST(Estimates, EdgeValues) {
  bloom idle{};
  EXPECT_TRUE(std::isnan(bloom_estimate_count(&idle)));
  EXPECT_TRUE(std::isnan(bloom_estimate_fpr(&idle)));
  EXPECT_TRUE(std::isnan(bloom_estimate_count(nullptr)));
  EXPECT_TRUE(std::isnan(bloom_estimate_fpr(nullptr)));

  Filter f;
  ASSERT_EQ(bloom_init_size(&f.rec, 10000, 0.01, 64), 0);
  EXPECT_EQ(bloom_estimate_count(&f.rec), 0.0);
  EXPECT_EQ(bloom_estimate_fpr(&f.rec), 0.0);
  // One full bucket: no count follows from it, and a query there is always
  // positive.
  std::memset(f.rec.bit_array + 64, 0xff, 64);
  EXPECT_EQ(bloom_estimate_count(&f.rec), INFINITY);
  EXPECT_DOUBLE_EQ(bloom_estimate_fpr(&f.rec), 1.0 / f.rec.buckets);
  std::memset(f.rec.bit_array, 0xff, static_cast<std::size_t>(f.rec.bytes));
  EXPECT_EQ(bloom_estimate_fpr(&f.rec), 1.0);
}

struct EstimateCaseShape {
  const char *what;
  int entries;
  double error;
  unsigned cache_size;
};

// Bit x of a bucket viewed as 32-bit words in the array's order.
bool bit_of(const unsigned char *bucket, unsigned x) {
  std::uint32_t word;
  std::memcpy(&word, bucket + std::size_t{4} * (x / 32), sizeof word);
  return ((word >> (x % 32)) & 1U) != 0;
}

// Up to 64 buckets of an even count, the rate is taken from each level's own
// fill.  Here the levels are counted bit by bit, each bit's level being how
// many low bits of its number agree with the bucket's (ctz of the difference,
// at most t), and the estimate must be the mean of the model's rate at those
// fills, to rounding.  64 buckets of 1 KiB have levels past a word's 5 low
// bits, 4-byte ones a single word per bucket.
TEST(Estimates, RateFromEachLevelsCountedFill) {
  const EstimateCaseShape shapes[] = {
      {"2 buckets of 64 bytes", 100, 0.01, 64},
      {"64 buckets of 1 KiB", 54500, 0.01, 1024},
      {"4 buckets of 4 bytes", 12, 0.01, 4},
  };
  for (const auto &c : shapes) {
    SCOPED_TRACE(c.what);
    Filter f;
    ASSERT_EQ(bloom_init_size(&f.rec, c.entries, c.error, c.cache_size), 0);
    const bloom &b = f.rec;
    ASSERT_EQ(b.buckets % 2, 0U);
    ASSERT_LE(b.buckets, 64U);
    const layout_model model(b);
    const int t = model.levels();
    const unsigned bits = b.bucket_bytes * 8;
    add_elements(&f.rec, 0, static_cast<std::uint64_t>(c.entries) / 2);
    double sum = 0.0;
    for (unsigned i = 0; i < b.buckets; i++) {
      const unsigned char *bucket = b.bit_array + std::size_t{i} * b.bucket_bytes;
      const unsigned pattern = i & ((1U << t) - 1);
      double set[32] = {};
      double total = 0.0;
      for (unsigned x = 0; x < bits; x++) {
        if (!bit_of(bucket, x)) continue;
        const unsigned differ = x ^ pattern;
        const int level = differ == 0 ? t : std::min(__builtin_ctz(differ), t);
        set[level] += 1.0;
        total += 1.0;
      }
      sum += total == bits ? 1.0 : model.rate_at_fills(set, model.load_for_set(total));
    }
    const double expected = sum / b.buckets;
    ASSERT_GT(expected, 0.0);
    EXPECT_NEAR(bloom_estimate_fpr(&f.rec), expected, 1e-12 * expected);
  }
}

// In 4-byte buckets with at least 32 probes every query's probes wrap round
// a whole coset of its step (all 32 bits for an odd step, 16 for a step of
// one zero bit, ...), and so do every element's, which fills its bucket half
// the time.  With an odd bucket count (one level) the model is closed:
// an element hits a bit with h = sum_w 2^-(w+1) 2^(5-w) / 32 (w < 5) plus
// 2^-5 / 32 (w = 5, one bit); a bucket with x bits set holds
// j = ln(1 - x/32) / ln(1 - h); a query of class w < 5 is positive with
// (x/32)^(2^(5-w)) plus j times the chance that one element's coset covers
// its own, sum_{v <= w} 2^-(v+1) 2^-v; one of class 5 with x/32.
TEST(Estimates, RateOfBucketsEveryProbeWrapsRound) {
  for (const int entries : {50, 150}) {
    SCOPED_TRACE(entries);
    Filter f;
    ASSERT_EQ(bloom_init_size(&f.rec, entries, 1e-10, 4), 0);
    const bloom &b = f.rec;
    ASSERT_GE(b.hash_functions, 32);
    ASSERT_EQ(b.buckets % 2, 1U);
    add_elements(&f.rec, 0, b.buckets / 3);
    double hit = std::ldexp(1.0, -5) / 32;
    for (int w = 0; w < 5; w++) hit += std::ldexp(1.0, -(w + 1)) * std::ldexp(1.0, 5 - w) / 32;
    double sum = 0.0;
    int partly_set = 0;
    for (unsigned i = 0; i < b.buckets; i++) {
      int x = 0;
      for (unsigned bit = 0; bit < 32; bit++)
        x += bit_of(b.bit_array + std::size_t{4} * i, bit) ? 1 : 0;
      if (x == 32) {
        sum += 1.0;
        continue;
      }
      if (x == 0) continue;
      partly_set++;
      const double j = std::log1p(-x / 32.0) / std::log1p(-hit);
      const double fill = x / 32.0;
      double rate = std::ldexp(1.0, -5) * fill, covers = 0.0;
      for (int w = 0; w < 5; w++) {
        covers += std::ldexp(1.0, -(w + 1)) * std::ldexp(1.0, -w);
        rate +=
            std::ldexp(1.0, -(w + 1)) * std::min(1.0, std::pow(fill, 1 << (5 - w)) + j * covers);
      }
      sum += rate;
    }
    ASSERT_GT(partly_set, 0);
    const double expected = sum / b.buckets;
    EXPECT_NEAR(bloom_estimate_fpr(&f.rec), expected, 1e-12 * expected);
  }
}

struct EstimateCase {
  const char *what;
  int entries;
  double error;
  unsigned cache_size;
  bool accurate;  // bloom_init_accurate, else bloom_init_size
};

const EstimateCase estimate_cases[] = {
    {"default bucket", 300000, 0.01, 0, true},
    {"1 KiB buckets", 100000, 0.003, 1024, true},
    {"64-byte buckets", 50000, 0.01, 64, true},
    {"8 even buckets: bits concentrated where the pattern fixes them", 100000, 0.001, 0, false},
    {"2 buckets: each level's fill counted", 1000, 0.01, 1024, false},
    {"64 buckets: levels beyond a word's 5 low bits", 54500, 0.01, 1024, false},
};

// The count from the fill, at 1 % to 150 % of entries.  A bucket's set bits
// spread by at most a binomial's sqrt(s p (1 - p)) around their expectation
// (bits of one bucket are negatively associated), and the estimate moves by
// that over the slope dE/dj, so over B buckets sigma <= sqrt(B s p (1 - p)) /
// slope.  Allowed: 5 sigma plus 1 % of the count for the inverse's convexity
// bias (measured below 0.5 % over the accuracy grid).  A wrong model of the
// bucket (uniform bits on even bucket counts, distinct probes miscounted)
// misses by several per cent.
TEST(Estimates, CountFromTheFill) {
  for (const EstimateCase &c : estimate_cases) {
    SCOPED_TRACE(c.what);
    Filter f;
    ASSERT_EQ(c.accurate ? bloom_init_accurate(&f.rec, c.entries, c.error, c.cache_size)
                         : bloom_init_size(&f.rec, c.entries, c.error, c.cache_size),
              0);
    const layout_model model(f.rec);
    const double s = model.bucket_bits();
    std::uint64_t added = 0;
    for (const double share : {0.01, 0.5, 1.0, 1.5}) {
      const auto n = static_cast<std::uint64_t>(share * c.entries);
      add_elements(&f.rec, added, n);
      added = n;
      const double load = static_cast<double>(n) / f.rec.buckets;
      const double p = model.expected_set(load) / s;
      const double slope = model.expected_set(load + 0.5) - model.expected_set(load - 0.5);
      const double sigma = std::sqrt(f.rec.buckets * s * p * (1 - p)) / slope;
      const double nd = static_cast<double>(n);
      EXPECT_NEAR(bloom_estimate_count(&f.rec), nd, 5 * sigma + 0.01 * nd) << share;
    }
  }
}

// The rate a never-added element meets, at 50 %, 100 % and 200 % of entries,
// against the rate measured over enough queries for about 20000 false
// positives.  Allowed: 5 sigma of the measured count, plus 5 % for what the
// model leaves out and the estimate's own spread with the fill.
TEST(Estimates, RateFromTheFill) {
  for (const EstimateCase &c : estimate_cases) {
    SCOPED_TRACE(c.what);
    Filter f;
    ASSERT_EQ(c.accurate ? bloom_init_accurate(&f.rec, c.entries, c.error, c.cache_size)
                         : bloom_init_size(&f.rec, c.entries, c.error, c.cache_size),
              0);
    std::uint64_t added = 0;
    for (const double share : {0.5, 1.0, 2.0}) {
      const auto n = static_cast<std::uint64_t>(share * c.entries);
      add_elements(&f.rec, added, n);
      added = n;
      const double estimate = bloom_estimate_fpr(&f.rec);
      const auto queries = static_cast<std::int64_t>(std::min(4e6, std::ceil(20000 / estimate)));
      const double expected = estimate * static_cast<double>(queries);
      EXPECT_NEAR(static_cast<double>(false_positives(&f.rec, queries)), expected,
                  5 * std::sqrt(expected) + 0.05 * expected)
          << share << ": estimate " << estimate;
    }
  }
}

}  // namespace
