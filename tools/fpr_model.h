// What false-positive rate a tarnwick filter should show, and the elements it
// is measured with.  Shared by the accuracy tool (tools/fpr.cpp) and the
// accuracy test (tests/accuracy_test.cpp).
#ifndef TARNWICK_TOOLS_FPR_MODEL_H
#define TARNWICK_TOOLS_FPR_MODEL_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <tarnwick/bloom.h>

namespace tarnwick::fpr {

// Element number i of a measurement, as 8 bytes.  Each step of the mix (adding
// a constant, xor-shift, multiplying by an odd number) is a bijection of
// 64-bit words, so distinct numbers give distinct elements: numbers below n
// are added, numbers from n on are certainly never-added, with no set kept.
inline std::uint64_t element(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = i + seed * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The rate at which a never-added element is reported present after n
// distinct additions to the ready record `b`.
//
// Start from one bucket of s = 2^e bits holding j elements, each setting
// k = hash_functions bits.  If every probe hit a uniformly random bit, a bit
// would stay clear with probability (1 - 1/s)^(k j) and a never-added element
// would be a false positive with (1 - (1 - 1/s)^(k j))^k.  tarnwick's probes
// are not that random, in two ways that the model follows exactly:
//
//  - The bucket is first % B, so with B divisible by 2^t every element of a
//    bucket has the same low t bits in `first`.  Probe i sits at
//    first + i * second, so its low bits are fixed to the bucket's up to
//    v2(i) (the number of trailing zero bits of i) + v2(second): probe 0 and
//    probe 8 always fall in 1/2^t of the bucket, probe 4 in 1/4 of it, and so
//    on.  Some bits are probed far more often than others, and a query
//    probes exactly those.  An odd B (t = 0) has no such effect.
//  - An even `second` repeats positions: with w = v2(second) an element has
//    only min(k, 2^(e-w)) distinct probes.  w is w with probability 2^-(w+1),
//    which matters in small buckets (in a 4-byte one, one element in 32 sets
//    a single bit) and not at all in 32 KiB ones.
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
// Left out: the query's bits are treated as independent of each other, and
// MurmurHash2 as a random function.  Those are what a measurement shows
// beyond this model.
struct Prediction {
  double rate;       // expected false-positive rate
  double filter_sd;  // its spread from filter to filter, from the random bucket loads alone
};

inline Prediction predict(const bloom &b, std::int64_t n) {
  constexpr std::size_t max_level = 31;
  const auto e = static_cast<std::size_t>(b.bucket_bytes_exponent) + 3;
  const auto t = std::min(static_cast<std::size_t>(__builtin_ctz(b.buckets)), e);
  const auto k = static_cast<std::size_t>(b.hash_functions);
  const double s = std::ldexp(1.0, static_cast<int>(e));

  // probes[w][level]: distinct probes of an element whose second has w
  // trailing zeros (w == e: e or more) that land on bits of that level.
  // Level l < t holds the s / 2^(l+1) bits that agree with the pattern in
  // exactly l low bits; level t the s / 2^t bits that agree in all t.
  std::array<std::array<int, max_level + 1>, max_level + 1> probes{};
  std::array<double, max_level + 1> weight{}, bits_at{}, hit{};
  for (std::size_t l = 0; l <= t; l++) {
    bits_at[l] = std::ldexp(s, -static_cast<int>(l < t ? l + 1 : t));
  }
  for (std::size_t w = 0; w <= e; w++) {
    weight[w] = std::ldexp(1.0, -static_cast<int>(w < e ? w + 1 : e));
    const std::size_t distinct = w < e ? std::min(k, std::size_t{1} << std::min(e - w, 30UL)) : 1;
    for (std::size_t i = 0; i < distinct; i++) {
      const std::size_t level =
          i == 0 ? t : std::min(static_cast<std::size_t>(__builtin_ctzl(i)) + w, t);
      probes[w][level]++;
    }
  }
  // Chance that one element sets a given bit of each level.
  for (std::size_t w = 0; w <= e; w++) {
    for (std::size_t l = 0; l <= t; l++) hit[l] += weight[w] * probes[w][l] / bits_at[l];
  }

  const auto f = [&](double j) {
    std::array<double, max_level + 1> set{};
    for (std::size_t l = 0; l <= t; l++) set[l] = -std::expm1(j * std::log1p(-hit[l]));
    double rate = 0.0;
    for (std::size_t w = 0; w <= e; w++) {
      double all_set = 1.0;
      for (std::size_t l = 0; l <= t; l++) all_set *= std::pow(set[l], probes[w][l]);
      rate += weight[w] * all_set;
    }
    return rate;
  };

  const auto nd = static_cast<double>(n);
  if (b.buckets == 1) return {f(nd), 0.0};
  const double buckets = b.buckets;
  const double q = 1.0 / buckets;
  const double mean = nd * q;
  const double sd = std::sqrt(nd * q * (1.0 - q));
  // Beyond 12 standard deviations (plus a margin for tiny loads) the
  // binomial tail weighs less than 1e-30; f never exceeds 1.
  const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(mean - 12.0 * sd - 12.0)));
  const auto hi = static_cast<std::int64_t>(std::min(nd, std::ceil(mean + 12.0 * sd + 12.0)));
  const double log_q = std::log(q);
  const double log_not_q = std::log1p(-q);
  const double log_n_factorial = std::lgamma(nd + 1.0);
  double p = 0.0, p2 = 0.0;
  for (std::int64_t j = lo; j <= hi; j++) {
    const auto jd = static_cast<double>(j);
    const double pmf = std::exp(log_n_factorial - std::lgamma(jd + 1.0) -
                                std::lgamma(nd - jd + 1.0) + jd * log_q + (nd - jd) * log_not_q);
    const double fj = f(jd);
    p += pmf * fj;
    p2 += pmf * fj * fj;
  }
  // A filter's rate is the mean of f over its B bucket loads, nearly
  // independent draws, so it spreads with the load's spread of f over sqrt(B).
  return {p, std::sqrt(std::max(0.0, p2 - p * p) / buckets)};
}

}  // namespace tarnwick::fpr

#endif  // TARNWICK_TOOLS_FPR_MODEL_H
