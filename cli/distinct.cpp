#include "distinct.h"

#include <tarnwick/sbbf.h>

#include <cmath>

namespace tarnwick_cli {

void DistinctCounter::add(const void *record, std::size_t length) {
  const std::uint64_t hash = sbbf_hash(record, length);
  const std::size_t index = static_cast<std::size_t>(hash >> (64 - index_bits));
  // The rest of the hash with a 1 below it, so an all-zero rest ranks 51
  // and the count of leading zeros is always defined.
  const std::uint64_t rest = (hash << index_bits) | (std::uint64_t{1} << (index_bits - 1));
  const auto rank = static_cast<std::uint8_t>(__builtin_clzll(rest) + 1);
  if (rank > rank_[index]) rank_[index] = rank;
}

double DistinctCounter::estimate() const {
  const auto m = static_cast<double>(registers);
  double sum = 0;
  std::size_t empty = 0;
  for (const std::uint8_t rank : rank_) {
    sum += std::ldexp(1.0, -rank);
    empty += rank == 0 ? 1 : 0;
  }
  // Flajolet et al.'s constant for m registers: corrects the harmonic
  // mean's bias.
  const double alpha = 0.7213 / (1 + 1.079 / m);
  const double raw = alpha * m * m / sum;
  // The raw estimate is biased upward, by up to 55 %, until the registers
  // hold about 3 records each; the empty ones' share, m ln(m / empty), is the
  // better estimate up to there (its standard error at n = 3m is
  // sqrt(m (e^3 - 4)) / 3m, 1 %, the raw one's is below 1.2 % from there on).
  if (empty > 0) {
    const double linear = m * std::log(m / static_cast<double>(empty));
    if (linear <= 3 * m) return linear;
  }
  return raw;
}

}  // namespace tarnwick_cli
