// Sizing to a rate the layout really gives, and what a filter's fill says
// about its contents: bloom_init_accurate(), bloom_bits_set(),
// bloom_estimate_count(), bloom_estimate_fpr().
#include <tarnwick/bloom.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fpr_model.h"
#include "sizing.h"

namespace {

// ---- bloom_init_accurate ---------------------------------------------------

// The model's rate after n additions to a filter of `buckets` buckets of the
// layout `base`: growing to whole buckets makes the array buckets * bucket
// bits whatever entries asked for, and hash_functions depends on error alone,
// so the bucket count is all that a raise of entries changes.
double rate_with_buckets(const bloom &base, unsigned buckets, int n) {
  bloom b = base;
  b.buckets = buckets;
  return tarnwick::fpr::layout_model(b).predict(n).rate;
}

// The model leaves out the finer correlations between a query's probes and
// those of the elements in its bucket (see fpr_model.h).  In 32 KiB buckets
// they are lost in the noise (the accuracy grid measures 0.93 to 1.04 times
// the model); in 1 KiB and 64-byte ones they reach 1.10 times it, and more in
// smaller ones, so below 32 KiB the sizing aims 10 % under the rate asked
// for.
double sizing_target(double error, unsigned cache_size) {
  const unsigned bucket = cache_size == 0 ? 32768U : cache_size;
  return bucket >= 32768U ? error : error * 0.9;
}

// Bucket counts, and the sizings that give them, as entries grows from the
// caller's value; every sizing comes from size_filter, the one formula.
struct raise_range {
  int entries;
  double error;
  unsigned cache_size;
  int max_entries;  // the largest entries size_filter accepts

  bool sized(int e, bloom *out) const {
    return tarnwick::detail::tarnwick_size_filter(out, e, error, cache_size);
  }
  unsigned buckets_of(int e) const {
    bloom b{};
    (void)sized(e, &b);
    return b.buckets;
  }
  // The smallest raised entries whose sizing has at least `buckets` buckets;
  // bucket counts grow with entries, so a bisection finds it.
  int entries_for(unsigned buckets) const {
    int lo = entries, hi = max_entries;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      if (buckets_of(mid) >= buckets) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }
};

// The largest entries from `entries` on that size_filter accepts: it refuses
// from some size on and accepts everything below.
int largest_accepted(int entries, double error, unsigned cache_size) {
  bloom b{};
  int lo = entries, hi = INT_MAX;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2 + 1;
    if (tarnwick::detail::tarnwick_size_filter(&b, mid, error, cache_size)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// The smallest bucket count in [lo, hi] that meets `error`, or 0.  The rate is
// not monotone in the count: a count divisible by 2^t fixes t low bits of the
// probes' start, which raises the rate sharply with t.  Within the counts of
// one t, 2^t (2m + 1), it falls with m (fewer elements per bucket, the same
// pattern), so each class is bisected, and a class is searched only below
// the best count found so far.  That bounds the work to about 31 classes
// times 31 halvings, and in practice the odd class settles it in a dozen.
unsigned smallest_meeting(const bloom &base, unsigned lo, unsigned hi, int n, double error) {
  unsigned best = 0;
  for (int t = 0; t < 32; t++) {
    const std::uint64_t unit = std::uint64_t{1} << t;
    const std::uint64_t top = best != 0 ? best - 1 : hi;
    // Members unit * (2m + 1) within [lo, top].
    const std::uint64_t m_lo = (lo + unit - 1) / unit / 2;
    if (unit * (2 * m_lo + 1) > top) continue;
    std::uint64_t m_hi = (top / unit - 1) / 2;
    auto member = [&](std::uint64_t m) { return static_cast<unsigned>(unit * (2 * m + 1)); };
    if (rate_with_buckets(base, member(m_hi), n) > error) continue;
    std::uint64_t a = m_lo;
    while (a < m_hi) {
      const std::uint64_t mid = a + (m_hi - a) / 2;
      if (rate_with_buckets(base, member(mid), n) <= error) {
        m_hi = mid;
      } else {
        a = mid + 1;
      }
    }
    best = member(a);
  }
  return best;
}

// ---- reading the array -----------------------------------------------------

// x86-64's baseline has no population-count instruction: there a popcount
// compiles to a call of a routine of a dozen instructions, which made a pass
// over the array 8 times slower than reading it.  So every pass that counts
// bits is written inline (the functions marked always_inline below) and runs
// inside with_popcnt, a copy compiled for the instruction, when the processor
// has it, which it has on every x86-64 since 2008; elsewhere, and on other
// architectures, the same code runs as compiled.
template <class Pass>
[[gnu::target("popcnt")]] auto with_popcnt(const Pass &pass) {
  return pass();
}

template <class Pass>
auto counting(const Pass &pass) {
#if defined(__x86_64__) && !defined(__POPCNT__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) return with_popcnt(pass);
#endif
  return pass();
}

// The array is a whole number of 4-byte words (the probe's word size): read
// 8 bytes at a time, then the 4-byte word that may be left.  memcpy keeps the
// loads free of alignment assumptions; it compiles to plain loads.
[[gnu::always_inline]] inline long long popcount_bytes(const unsigned char *p, std::size_t bytes) {
  long long set = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    set += __builtin_popcountll(word);
  }
  if (i < bytes) {
    std::uint32_t word;
    std::memcpy(&word, p + i, sizeof word);
    set += __builtin_popcount(word);
  }
  return set;
}

// The per-bucket answer depends on nothing but the bucket's set bits, and
// buckets of one filter hold similar counts, so the model's inversion (a few
// Newton steps of exp and log) is kept for recent counts in a small
// direct-mapped table on the stack: a pass over the array then costs about a
// popcount per bucket.
template <class Value>
class per_fill {
 public:
  explicit per_fill(Value value) : value_(value) {
    for (auto &k : key_) k = -1;
  }
  double operator()(long long set) {
    const auto slot = static_cast<std::size_t>(set) % slots;
    if (key_[slot] != set) {
      key_[slot] = set;
      val_[slot] = value_(static_cast<double>(set));
    }
    return val_[slot];
  }

 private:
  static constexpr std::size_t slots = 1024;
  Value value_;
  long long key_[slots];
  double val_[slots];
};

// Sums value(set bits) over the buckets; a full bucket counts 1, or stops
// the pass with `full` when that is not 0.  Buckets of up to 1024 bits are
// first counted into histograms of their fills: one increment per bucket,
// where a running floating-point sum would wait four cycles on each add.
// Neighbouring buckets go to four histograms in turn, since tiny buckets
// share a handful of fills and increments of one counter would wait on each
// other.
template <class Value>
[[gnu::always_inline]] inline double sum_over_buckets(const bloom &b, Value value, double full) {
  constexpr std::size_t histogram_bits = 1024, ways = 4;
  const auto bucket_bytes = static_cast<std::size_t>(b.bucket_bytes);
  const std::size_t bucket_bits = bucket_bytes * 8;
  per_fill<Value> cached(value);
  if (bucket_bits <= histogram_bits) {
    std::uint32_t buckets_with[ways][histogram_bits + 1] = {};
    for (unsigned i = 0; i < b.buckets; i++) {
      buckets_with[i % ways][popcount_bytes(b.bit_array + i * bucket_bytes, bucket_bytes)]++;
    }
    double sum = 0.0;
    for (std::size_t set = 0; set <= bucket_bits; set++) {
      std::uint64_t n = 0;
      for (const auto &h : buckets_with) n += h[set];
      if (n == 0) continue;
      if (set == bucket_bits) {
        if (full != 0.0) return full;
        sum += static_cast<double>(n);
      } else {
        sum += static_cast<double>(n) * cached(static_cast<long long>(set));
      }
    }
    return sum;
  }
  double sum = 0.0;
  for (unsigned i = 0; i < b.buckets; i++) {
    const long long set = popcount_bytes(b.bit_array + i * bucket_bytes, bucket_bytes);
    if (set == static_cast<long long>(bucket_bits)) {
      if (full != 0.0) return full;
      sum += 1.0;
      continue;
    }
    sum += cached(set);
  }
  return sum;
}

// Set bits of one bucket by level (see layout_model::levels): the level of
// bit x is the number of low bits in which x agrees with the pattern, at most
// t.  Within a 32-bit word the low 5 bits of x run through every value, so a
// fixed mask per level picks its bits; only when t > 5 does the one bit of
// each word that agrees in all 5 low bits take its level from the word's
// number.
[[gnu::always_inline]] inline void set_by_level(const unsigned char *bucket, std::size_t words,
                                                std::uint32_t pattern, int t, double *set) {
  for (int l = 0; l <= t; l++) set[l] = 0.0;
  const int low = t < 5 ? t : 5;  // levels told apart within a word
  std::uint32_t masks[6] = {};
  for (std::uint32_t b = 0; b < 32; b++) {
    const std::uint32_t differ = (b ^ pattern) & 31U;
    masks[differ == 0 ? low : std::min(__builtin_ctz(differ), low)] |= 1U << b;
  }
  for (std::size_t i = 0; i < words; i++) {
    std::uint32_t word;
    std::memcpy(&word, bucket + 4 * i, sizeof word);
    for (int l = 0; l < low; l++) set[l] += __builtin_popcount(word & masks[l]);
    const int agreeing = __builtin_popcount(word & masks[low]);
    if (agreeing == 0) continue;
    int level = t;
    if (t > 5) {
      const auto high = static_cast<std::uint32_t>(i) ^ (pattern >> 5);
      if (high != 0) level = std::min(t, 5 + __builtin_ctz(high));
    }
    set[level] += agreeing;
  }
}

// Few buckets with a fixed pattern: how a bucket's set bits divide among its
// levels varies by several per cent from bucket to bucket, and moves the rate
// by k times that, which many buckets average out but a few do not.  So up
// to this many buckets each level is counted.
constexpr unsigned counted_levels_buckets = 64;

[[gnu::always_inline]] inline double rate_by_levels(const bloom &b,
                                                    const tarnwick::fpr::layout_model &model) {
  const int t = model.levels();
  const auto bucket_bytes = static_cast<std::size_t>(b.bucket_bytes);
  double sum = 0.0;
  for (unsigned i = 0; i < b.buckets; i++) {
    const unsigned char *bucket = b.bit_array + i * bucket_bytes;
    double set[32];
    const auto pattern = static_cast<std::uint32_t>(i & ((std::uint64_t{1} << t) - 1));
    set_by_level(bucket, bucket_bytes / 4, pattern, t, set);
    double total = 0.0;
    for (int l = 0; l <= t; l++) total += set[l];
    sum += total >= model.bucket_bits() ? 1.0 : model.rate_at_fills(set, model.load_for_set(total));
  }
  return sum / b.buckets;
}

bool usable(const bloom *b) { return b != nullptr && b->ready != 0 && b->buckets != 0; }

}  // namespace

int bloom_init_accurate(bloom *bloom, int entries, double error, unsigned int cache_size) {
  bloom->ready = 0;
  if (entries < 1 || error == 0.0) return 1;
  struct bloom base {};
  if (!tarnwick::detail::tarnwick_size_filter(&base, entries, error, cache_size)) return 1;

  const raise_range range{entries, error, cache_size, largest_accepted(entries, error, cache_size)};
  const unsigned most = range.buckets_of(range.max_entries);
  // A bucket count that no raise produces (a step of entries may add more
  // than a bucket when buckets are tiny and error is too) is skipped.
  unsigned lo = base.buckets;
  int raised = 0;
  for (;;) {
    const unsigned buckets =
        smallest_meeting(base, lo, most, entries, sizing_target(error, cache_size));
    if (buckets == 0) return 1;
    raised = range.entries_for(buckets);
    if (range.buckets_of(raised) == buckets) break;
    if (buckets == most) return 1;
    lo = buckets + 1;
  }

  // From here on exactly bloom_init_size: a refused allocation leaves the
  // computed sizing in the record, as there.
  return bloom_init_size(bloom, raised, error, cache_size);
}

long long bloom_bits_set(const bloom *bloom) {
  if (bloom == nullptr || bloom->ready == 0) return -1;
  return counting([&]() __attribute__((always_inline)) {
    return popcount_bytes(bloom->bit_array, static_cast<std::size_t>(bloom->bytes));
  });
}

double bloom_estimate_count(const bloom *bloom) {
  if (!usable(bloom)) return NAN;
  const tarnwick::fpr::layout_model model(*bloom);
  const auto load = [&](double set) { return model.load_for_set(set); };
  return counting([&]() __attribute__((always_inline)) {
    return sum_over_buckets(*bloom, load, INFINITY);
  });
}

double bloom_estimate_fpr(const bloom *bloom) {
  if (!usable(bloom)) return NAN;
  const tarnwick::fpr::layout_model model(*bloom);
  if (model.levels() > 0 && bloom->buckets <= counted_levels_buckets) {
    return counting([&]() __attribute__((always_inline)) { return rate_by_levels(*bloom, model); });
  }
  const auto rate = [&](double set) { return model.rate_at_load(model.load_for_set(set)); };
  const double sum = counting([&]() __attribute__((always_inline)) {
    return sum_over_buckets(*bloom, rate, 0.0);
  });
  return sum / bloom->buckets;
}
