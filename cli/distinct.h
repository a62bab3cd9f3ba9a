// How many distinct records a stream holds, estimated in one pass and a
// fixed 16 KiB: what `build` sizes a filter for, since a filter's rate
// depends on its distinct elements, not on how often each one comes.
#ifndef TARNWICK_CLI_DISTINCT_H
#define TARNWICK_CLI_DISTINCT_H

#include <cstddef>
#include <cstdint>

namespace tarnwick_cli {

// A HyperLogLog sketch.  Each record's 64-bit hash picks one of 2^14
// registers by its top 14 bits and raises it to the position of the first
// set bit among the other 50; the harmonic mean of 2^register over the
// registers, scaled, estimates the count with a relative standard error of
// 1.04 / sqrt(2^14) = 0.8 %.  Below about 5 * 2^14 the registers still empty
// give the better estimate (linear counting), exact to a few records for
// small sets.  Duplicates set nothing new, so a record seen a million times
// counts once.
class DistinctCounter {
 public:
  void add(const void *record, std::size_t length);
  double estimate() const;

 private:
  static constexpr int index_bits = 14;
  static constexpr std::size_t registers = std::size_t{1} << index_bits;
  std::uint8_t rank_[registers] = {};
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_DISTINCT_H
