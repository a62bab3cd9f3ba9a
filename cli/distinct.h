// How many distinct records a stream holds, estimated in one pass and a
// fixed 256 KiB: what `build` sizes a filter for, since a filter's rate
// depends on its distinct elements, not on how often each one comes.
#ifndef TARNWICK_CLI_DISTINCT_H
#define TARNWICK_CLI_DISTINCT_H

#include <cstddef>
#include <cstdint>

namespace tarnwick_cli {

// A HyperLogLog sketch.  Each record's 64-bit hash picks one of 2^18
// registers by its top 18 bits and raises it to the position of the first
// set bit among the other 46; the harmonic mean of 2^register over the
// registers, scaled, estimates the count with a relative standard error of
// 1.04 / sqrt(2^18) = 0.2 %, so the 1.6 % `build` adds is eight of them.
// Below about 3 * 2^18 the registers still empty give the better estimate
// (linear counting), exact to a few records for small sets.  Duplicates set
// nothing new, so a record seen a million times counts once.
//
// The hash is keyed by 128 random bits drawn per sketch (SipHash-1-3): with
// the filters' own public hash, records can be found offline whose hashes
// share their top bits, and a list of them reads as a handful of records,
// so `build` would size a filter of one block for all of them.  Nobody who
// does not know the key can aim records at one register.
class DistinctCounter {
 public:
  DistinctCounter();
  void add(const void *record, std::size_t length);
  double estimate() const;

 private:
  static constexpr int index_bits = 18;
  static constexpr std::size_t registers = std::size_t{1} << index_bits;
  std::uint64_t key_[2];
  std::uint8_t rank_[registers] = {};
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_DISTINCT_H
