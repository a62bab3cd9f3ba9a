// The false-positive rate that default-bucket filters really show, against
// what their sizing predicts (the library's model, fpr_model.h), so that a regression in
// hashing or probing fails here instead of quietly raising the rate.
#include <gtest/gtest.h>
#include <tarnwick/bloom.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "blocked/fpr_model.h"

namespace {

using tarnwick::fpr::element;
using tarnwick::fpr::predict;

// With one bucket and no restriction on where probes start, the model must
// reduce to the textbook rate (1 - (1 - 1/m)^(k n))^k, apart from the rare
// queries whose step has 15 or more trailing zero bits in a 32 KiB bucket and
// so probes fewer distinct bits (one in 2^15; up to 1.1 % of the rate here).
TEST(AccuracyModel, OneBucketIsTheClassicRate) {
  for (const auto &[entries, error] : {std::pair{20000, 0.01}, {50000, 0.1}, {15000, 0.001}}) {
    bloom b;
    ASSERT_EQ(bloom_init(&b, entries, error), 0);
    ASSERT_EQ(b.buckets, 1U);
    const double m = b.bits, k = b.hash_functions;
    const double classic = std::pow(1.0 - std::pow(1.0 - 1.0 / m, k * entries), k);
    EXPECT_NEAR(predict(b, entries).rate / classic, 1.0, 0.02) << entries << ", " << error;
    bloom_free(&b);
  }
}

// With one element in a bucket a query is a false positive exactly when its
// probes are a subset of the element's.  In a bucket of 32 or 64 bits every
// start and step of both can be enumerated (the query's start fixed at 0:
// positions only matter relative to each other), which gives the rate
// without any model.  The model's terms for probes that repeat within k and
// for runs shared with an element are what carries it here: without them it
// falls to 0.6 to 0.8 of the enumeration at 10 and 14 probes.  It stays
// within 0.89 to 1.13 for 4 to 14 probes.
TEST(AccuracyModel, OneElementPerBucketMatchesEnumeration) {
  for (const unsigned bucket_bytes : {4U, 8U}) {
    for (const unsigned k : {4U, 7U, 10U, 14U}) {
      const unsigned s = bucket_bytes * 8;
      std::uint64_t covered = 0;
      for (unsigned start = 0; start < s; start++) {
        for (unsigned step = 0; step < s; step++) {
          std::uint64_t element = 0;
          for (unsigned i = 0; i < k; i++) element |= std::uint64_t{1} << ((start + i * step) % s);
          for (unsigned query_step = 0; query_step < s; query_step++) {
            std::uint64_t query = 0;
            for (unsigned i = 0; i < k; i++) query |= std::uint64_t{1} << ((i * query_step) % s);
            covered += (query & ~element) == 0 ? 1 : 0;
          }
        }
      }
      const double exact = static_cast<double>(covered) / (static_cast<double>(s) * s * s);
      bloom b{};
      b.buckets = 1;
      b.bucket_bytes = bucket_bytes;
      b.bucket_bytes_exponent = static_cast<unsigned>(__builtin_ctz(bucket_bytes));
      b.hash_functions = static_cast<int>(k);
      const double model = tarnwick::fpr::layout_model(b).rate_at_load(1.0);
      EXPECT_NEAR(model / exact, 1.0, 0.15) << s << "-bit bucket, " << k << " probes";
    }
  }
}

struct AccuracyCase {
  const char *what;
  int entries;
  double error;
};

// Default bucket (32 KiB), chosen to cover what moves the rate away from the
// target: growing to one bucket, and bucket counts with 0 to 3 factors of 2.
const AccuracyCase accuracy_cases[] = {
    {"grown to 1 bucket: 10.5 bits per element, not 9.6", 25000, 0.01},
    {"1 bucket, near its target", 50000, 0.1},
    {"2 buckets", 100000, 0.1},
    {"3 buckets, odd: at the target", 100000, 0.03},
    {"4 buckets: every probe 4i starts in a quarter of the bucket", 100000, 0.01},
    {"8 buckets: the rate is 100 times the target", 100000, 0.0001},
};

// Tolerance, for a count X of false positives among Q never-added elements
// where the model predicts Q p:  |X - Q p| <= 5 sigma + 3 % of Q p.
//  - sigma is the statistical spread: the binomial count, Q p (1 - p), plus
//    the filter-to-filter spread of the rate that random bucket loads cause
//    (the model's filter_sd, times Q).  At 5 sigma a correct library fails a
//    case with a chance below one in a million, whatever the seed.
//  - 3 % covers what the model leaves out: the number of set bits in a
//    bucket varies (under 1 % of the rate here), the query's bits are not
//    quite independent, MurmurHash2 is no perfect random function.  Over the
//    accuracy tool's whole grid (docs/accuracy.csv) the default bucket
//    measures 0.97 to 1.03 times the model.  Double hashing's correlated
//    probes go beyond that only in a bucket filled far below its optimum
//    (+3.5 % at 10 probes, +10 % at 14), which these cases avoid.  Run with
//    25 seeds, no case used more than half of its tolerance.
// Q is chosen for 10000 expected false positives, so the tolerance is 8 to
// 12 % of the rate.  One probe more or fewer moves the rate of at least two
// cases by 13 to 30 %, a change to how the bucket or the first probe is
// chosen moves the even-bucket cases several times over, and a weaker hash
// raises every case.
TEST(Accuracy, MeasuredRateMatchesTheSizing) {
  constexpr std::uint64_t seed = 1;
  constexpr double expected_positives = 10000;
  for (const AccuracyCase &c : accuracy_cases) {
    SCOPED_TRACE(c.what);
    bloom b;
    ASSERT_EQ(bloom_init(&b, c.entries, c.error), 0);
    const tarnwick::fpr::Prediction predicted = predict(b, c.entries);
    const auto queries = static_cast<std::int64_t>(std::ceil(expected_positives / predicted.rate));

    const auto n = static_cast<std::uint64_t>(c.entries);
    for (std::uint64_t i = 0; i < n; i++) {
      const std::uint64_t e = element(seed, i);
      bloom_add(&b, &e, sizeof e);
    }
    std::int64_t positives = 0;
    for (std::uint64_t i = n; i < n + static_cast<std::uint64_t>(queries); i++) {
      const std::uint64_t e = element(seed, i);
      positives += bloom_check(&b, &e, sizeof e);
    }
    bloom_free(&b);

    const double q = static_cast<double>(queries);
    const double mean = q * predicted.rate;
    const double sigma = std::sqrt(mean * (1.0 - predicted.rate) +
                                   (q * predicted.filter_sd) * (q * predicted.filter_sd));
    EXPECT_NEAR(static_cast<double>(positives), mean, 5.0 * sigma + 0.03 * mean)
        << c.entries << " entries at " << c.error << " with " << b.buckets
        << " buckets: " << positives << " false positives in " << queries << " queries, rate "
        << static_cast<double>(positives) / q << ", predicted " << predicted.rate;
  }
}

}  // namespace
