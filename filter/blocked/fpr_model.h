// Private to the library and its in-tree tests and tools (not installed): what
// false-positive rate and what fill a tarnwick filter of a given layout shows
// after a given number of distinct additions, and the inverse, how many
// additions a bucket's fill suggests.  bloom_init_accurate() sizes with it and
// the estimates read filters with it; the accuracy tool and test hold it
// against measurement.
#ifndef TARNWICK_FPR_MODEL_H
#define TARNWICK_FPR_MODEL_H

#include <tarnwick/bloom.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace tarnwick::fpr {

// Element number i of a measurement, as 8 bytes.  Each step of the mix (adding
// a constant, xor-shift, multiplying by an odd number) is a bijection of
// 64-bit words, so distinct numbers give distinct elements: numbers below n
// are added, numbers from n on are certainly never-added, with no set kept.
// Only the tests and the accuracy tool use it.
inline std::uint64_t element(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = i + seed * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One bucket of s = 2^e bits holding j elements, each setting
// k = hash_functions bits.  If every probe hit a uniformly random bit, a bit
// would stay clear with probability (1 - 1/s)^(k j) and a never-added element
// would be a false positive with (1 - (1 - 1/s)^(k j))^k.  tarnwick's probes
// are not that random, in three ways that the model follows:
//
//  - The bucket is first % B, so with B divisible by 2^t every element of a
//    bucket has the same low t bits in `first`.  Probe i sits at
//    first + i * second, so its low bits agree with the bucket's up to
//    v2(i) (the number of trailing zero bits of i) + v2(second): probe 0 and
//    probe 8 always fall in 1/2^t of the bucket, probe 4 in 1/4 of it, and so
//    on.  Some bits are probed far more often than others, and a query
//    probes exactly those.  An odd B (t = 0) has no such effect.
//  - An even `second` repeats positions: with w = v2(second) an element has
//    only min(k, 2^(e-w)) distinct probes.  w is w with probability 2^-(w+1),
//    which matters in small buckets (in a 4-byte one, one element in 32 sets
//    a single bit) and in the rate floor of large ones (one query in 2^18
//    probes a single bit of a 32 KiB bucket).
//  - Probes are an arithmetic sequence, so a query whose step equals that of
//    an element of its bucket (or its negation, mod s) and whose start lies a
//    few steps from that element's shares a run of probes with it: all of
//    them at offset 0, k - d at offset d.  Such a query is a false positive
//    with the rate of its k - shared other probes alone.  The chance is
//    about j / s^2 per offset, which is nothing in 32 KiB buckets, but in a
//    64-byte bucket at 14 probes it adds some 40 % to a rate of 0.002.
//
// So bits are grouped by how many low bits they share with the bucket's
// pattern (their level), and the model counts, for each w, how many distinct
// probes go to each level.  That gives each level's chance of being hit by
// one element, its fill after j elements, and the false-positive rate of a
// query with that w; averaged over w it is f(j).  Loads j are Binomial(n, 1/B)
// and the query's bucket is independent of them: p = sum_j P(j) f(j).  Uneven
// loads raise p (f is convex where it matters): the cost of blocking, large
// for small buckets.  k comes from the formula's bits per element while s and
// B describe the array after growing to whole buckets, so a small filter grown
// to one 32 KiB bucket shows a far lower rate than its target.
//
// Left out: shared probes between a query and two or more elements at once,
// steps related by other factors than +-1, and MurmurHash2 as anything but a
// random function.  Those are what a measurement shows beyond this model.
class layout_model {
 public:
  explicit layout_model(const bloom &b)
      : e_(static_cast<int>(b.bucket_bytes_exponent) + 3),
        t_(std::min(b.buckets == 0 ? 0 : __builtin_ctz(b.buckets), e_)),
        k_(std::max(b.hash_functions, 1)),
        buckets_(b.buckets) {
    const double s = std::ldexp(1.0, e_);
    for (int l = 0; l <= t_; l++) bits_at_[idx(l)] = std::ldexp(s, -(l < t_ ? l + 1 : t_));
    for (int w = 0; w <= e_; w++) {
      weight_[idx(w)] = std::ldexp(1.0, -(w < e_ ? w + 1 : e_));
      // Positions i * second mod s repeat after 2^(e-w) probes.
      const int distinct = w < e_ ? (e_ - w >= 30 ? k_ : std::min(k_, 1 << (e_ - w))) : 1;
      for (int i = 0; i < distinct; i++) {
        const int level = i == 0 ? t_ : std::min(__builtin_ctz(static_cast<unsigned>(i)) + w, t_);
        probes_[idx(w)][idx(level)]++;
      }
    }
    // Chance that one element sets a given bit of each level.
    for (int w = 0; w <= e_; w++) {
      for (int l = 0; l <= t_; l++)
        hit_[idx(l)] += weight_[idx(w)] * probes_[idx(w)][idx(l)] / bits_at_[idx(l)];
    }
    for (int l = 0; l <= t_; l++) log_clear_[idx(l)] = std::log1p(-std::min(hit_[idx(l)], 1.0));
    // A query whose probes wrap holds a whole coset a + 2^w Z of the bucket's
    // bits (2^(e-w) of them); an element covers it at once when its own
    // probes wrap onto a coarser coset containing it (w' <= w, the same start
    // mod 2^w', which the bucket's pattern gives for free up to t bits).
    for (int w = 0; w < e_; w++) {
      if (!wraps(w) || e_ - w < 1) continue;
      for (int v = 0; v <= w; v++) {
        if (wraps(v)) covers_[idx(w)] += weight_[idx(v)] * std::ldexp(1.0, -std::max(0, v - t_));
      }
    }
  }

  int bucket_bits_exponent() const { return e_; }
  double bucket_bits() const { return std::ldexp(1.0, e_); }

  // Expected set bits of a bucket after j elements: each bit of level l stays
  // clear with (1 - hit_l)^j.
  double expected_set(double j) const {
    double set = 0.0;
    for (int l = 0; l <= t_; l++) set += bits_at_[idx(l)] * (1.0 - clear_fraction(l, j));
    return set;
  }

  // The load j at which expected_set(j) == x, for 0 <= x < s: the
  // per-bucket inverse of the fill expectation.  expected_set is concave and
  // increasing, and no larger than for the same hits spread evenly over the
  // bucket (the closed-form start below), so Newton's steps from that start
  // climb monotonically to the root without overshooting it.
  double load_for_set(double x) const {
    if (x <= 0.0) return 0.0;
    const double s = bucket_bits();
    if (x >= s) return INFINITY;
    double mean_hit = 0.0;
    for (int l = 0; l <= t_; l++) mean_hit += bits_at_[idx(l)] * hit_[idx(l)];
    mean_hit /= s;
    double j = std::log1p(-x / s) / std::log1p(-mean_hit);
    for (int iteration = 0; iteration < 100; iteration++) {
      double set = 0.0, slope = 0.0;
      for (int l = 0; l <= t_; l++) {
        const double clear = clear_fraction(l, j);
        set += bits_at_[idx(l)] * (1.0 - clear);
        if (hit_[idx(l)] < 1.0) slope -= bits_at_[idx(l)] * clear * log_clear_[idx(l)];
      }
      if (!(slope > 0.0)) break;
      const double step = (x - set) / slope;
      j += step;
      if (!(step > 1e-12 * j)) break;
    }
    return j;
  }

  // f(j): the rate at which a never-added element whose bucket holds j
  // elements is reported present.
  double rate_at_load(double j) const {
    if (!(j > 0.0)) return 0.0;
    level_values log_set{};
    for (int l = 0; l <= t_; l++) log_set[idx(l)] = std::log(1.0 - clear_fraction(l, j));
    return rate_from_levels(log_set, j);
  }

  // Bits are grouped into levels 0..levels() by how many low bits of their
  // number agree with the bucket's pattern (bucket number mod 2^t): level l < t
  // holds the bits agreeing in exactly l, level t those agreeing in all t.
  int levels() const { return t_; }
  double bits_at_level(int l) const { return bits_at_[idx(l)]; }

  // The rate of a query in a bucket of j elements whose levels have
  // set[l] of their bits set: for a filter in hand, the fill of each level
  // counted, not expected.
  double rate_at_fills(const double *set, double j) const {
    if (!(j > 0.0)) return 0.0;
    level_values log_set{};
    for (int l = 0; l <= t_; l++) log_set[idx(l)] = std::log(set[l] / bits_at_[idx(l)]);
    return rate_from_levels(log_set, j);
  }

  struct prediction {
    double rate;       // expected false-positive rate
    double filter_sd;  // its spread from filter to filter, from the random bucket loads alone
  };

  // The expected rate after n distinct additions, over Binomial(n, 1/B)
  // bucket loads.  The load's probabilities come from the ratio of
  // neighbouring terms, starting at the mean and normalised by their sum,
  // which needs no log-gamma (whose glibc form writes a global).  Wide
  // distributions are summed in at most about 256 groups, f taken at each
  // group's mean load: a group spans a tenth of a standard deviation, over
  // which f is so nearly linear that the sum moves by about 1e-5 of itself
  // against one term per load.
  prediction predict(std::int64_t n) const {
    const auto nd = static_cast<double>(n);
    if (buckets_ <= 1) return {rate_at_load(nd), 0.0};
    const double buckets = buckets_;
    const double q = 1.0 / buckets;
    const double mean = nd * q;
    const double sd = std::sqrt(nd * q * (1.0 - q));
    // Beyond 12 standard deviations (plus a margin for tiny loads) the
    // binomial tail weighs less than 1e-30; f never exceeds 1.
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(mean - 12.0 * sd - 12.0)));
    const auto hi = static_cast<std::int64_t>(std::min(nd, std::ceil(mean + 12.0 * sd + 12.0)));
    const auto centre = std::clamp(static_cast<std::int64_t>(mean), lo, hi);
    const std::int64_t group = std::max<std::int64_t>(1, (hi - lo + 1) / 256);
    const double odds = q / (1.0 - q);

    struct sums {
      double weight = 0.0, rate = 0.0, rate2 = 0.0;
    } total;
    // Walks from the centre outwards in one direction, weights relative to
    // the centre's.
    auto walk = [&](std::int64_t from, std::int64_t to, int dir) {
      double pmf = 1.0, gw = 0.0, gj = 0.0;
      std::int64_t in_group = 0;
      auto flush = [&] {
        if (gw <= 0.0) return;
        const double fj = rate_at_load(gj / gw);
        total.weight += gw;
        total.rate += gw * fj;
        total.rate2 += gw * fj * fj;
        gw = gj = 0.0;
        in_group = 0;
      };
      for (std::int64_t j = from;; j += dir) {
        const auto jd = static_cast<double>(j);
        gw += pmf;
        gj += pmf * jd;
        if (++in_group == group) flush();
        if (j == to) break;
        pmf *= dir > 0 ? (nd - jd) / (jd + 1.0) * odds : jd / ((nd - jd + 1.0) * odds);
      }
      flush();
    };
    walk(centre, hi, 1);
    if (centre > lo) {
      // The first step below the centre, then onwards.
      const auto c = static_cast<double>(centre);
      const double below = c / ((nd - c + 1.0) * odds);
      const sums before = total;
      total = {};
      walk(centre - 1, lo, -1);
      total.weight = before.weight + below * total.weight;
      total.rate = before.rate + below * total.rate;
      total.rate2 = before.rate2 + below * total.rate2;
    }
    const double p = total.rate / total.weight;
    const double p2 = total.rate2 / total.weight;
    // A filter's rate is the mean of f over its B bucket loads, nearly
    // independent draws, so it spreads with the load's spread of f over sqrt(B).
    return {p, std::sqrt(std::max(0.0, p2 - p * p) / buckets)};
  }

 private:
  static constexpr int max_level = 31;
  using level_values = std::array<double, max_level + 1>;
  static std::size_t idx(int i) { return static_cast<std::size_t>(i); }

  // A query of step class w is positive when all its distinct probes find
  // their bits set, or through a run shared with an element (shared_run).
  double rate_from_levels(const level_values &log_set, double j) const {
    double rate = 0.0;
    for (int w = 0; w <= e_; w++) {
      double log_all = 0.0;
      for (int l = 0; l <= t_; l++) {
        if (probes_[idx(w)][idx(l)] != 0) log_all += probes_[idx(w)][idx(l)] * log_set[idx(l)];
      }
      const double all_set = std::exp(log_all);
      rate += weight_[idx(w)] * std::min(1.0, all_set + shared_run(w, j, log_all));
    }
    return rate;
  }

  // (1 - hit_l)^j, with a level hit by every element (a bucket whose whole
  // pattern fixes one bit) full after the first.
  double clear_fraction(int l, double j) const {
    if (hit_[idx(l)] >= 1.0) return j > 0.0 ? 0.0 : 1.0;
    return std::exp(j * log_clear_[idx(l)]);
  }

  // Probes of step class w < e repeat within k: the class probes a whole
  // coset of 2^(e-w) bits.
  bool wraps(int w) const { return e_ - w < 30 && (1 << (e_ - w)) <= k_; }

  // What a query of step class w gains from sharing a run of probes with one
  // of the j elements of its bucket (the third effect above).  With
  // rho = (all_set)^(1/k) the mean chance of one of its bits being set, a
  // query sharing k - d probes is positive with about rho^d.  Its step
  // matches an element's, or its negation, with 2^-e each; its start then
  // lies d steps from that element's with 2^-(e-t), but only where d steps
  // keep the t low bits that the bucket fixes (v2(d) + w >= t).  A query
  // whose probes wrap is covered whole by one element with covers_[w] (what
  // dominates the rate of sparse small buckets); steps that wrap within 3k
  // probes but not within k are left out: those queries are rare.
  double shared_run(int w, double j, double log_all) const {
    if (w >= e_) return 0.0;
    if (wraps(w)) return j * covers_[idx(w)];
    if (e_ - w < 30 && (1 << (e_ - w)) < 3 * k_) return 0.0;
    const double all_set = std::exp(log_all);
    const double rho = std::exp(log_all / k_);
    auto keeps_pattern = [&](int d) {
      return d == 0 || __builtin_ctz(static_cast<unsigned>(d)) + w >= t_;
    };
    double sum = 0.0, rho_d = 1.0;
    for (int d = 0; d < k_; d++, rho_d *= rho) {
      const double gain = rho_d - all_set;
      // Same direction: offsets +d and -d share k - d probes.
      double offsets = keeps_pattern(d) ? (d == 0 ? 1.0 : 2.0) : 0.0;
      // Opposite direction: the element's start k - 1 +- d steps away.
      offsets += keeps_pattern(k_ - 1 + d) ? 1.0 : 0.0;
      if (d != 0) offsets += keeps_pattern(k_ - 1 - d) ? 1.0 : 0.0;
      sum += offsets * gain;
    }
    return j * std::ldexp(sum, -(2 * e_ - t_));
  }

  int e_, t_, k_;
  unsigned buckets_;
  level_values bits_at_{}, weight_{}, hit_{}, log_clear_{};
  // covers_[w]: the chance that one element covers every probe of a wrapping
  // query of class w.
  level_values covers_{};
  // probes_[w][level]: distinct probes of an element whose second has w
  // trailing zeros (w == e: e or more) that land on bits of that level.
  // Level l < t holds the s / 2^(l+1) bits that agree with the pattern in
  // exactly l low bits; level t the s / 2^t bits that agree in all t.
  std::array<std::array<int, max_level + 1>, max_level + 1> probes_{};
};

// The rate of the ready record `b` after n distinct additions.
using Prediction = layout_model::prediction;
inline Prediction predict(const bloom &b, std::int64_t n) { return layout_model(b).predict(n); }

}  // namespace tarnwick::fpr

#endif  // TARNWICK_FPR_MODEL_H
