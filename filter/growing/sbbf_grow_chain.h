// The growing filter's record and the sizing of its slices, private to the
// library: sbbf_grow.cpp builds and extends chains with it, sbbf_grow_file.cpp
// derives a stored chain's sizes with the very same arithmetic before it
// trusts a file.  Not installed.
#ifndef TARNWICK_SBBF_GROW_CHAIN_H
#define TARNWICK_SBBF_GROW_CHAIN_H

#include <cstdint>

#include "split_block/sbbf_layout.h"

namespace tarnwick::detail {

// Past any chain that can exist: a slice of growth 2 from one element passes
// 2^31 blocks before its 40th slice.
inline constexpr std::uint32_t max_slices = 64;

inline constexpr unsigned default_growth = 2;

}  // namespace tarnwick::detail

struct sbbf_grow {
  // Slices [0, slices) are the chain, the last one the newest; slices
  // [slices, kept) are arrays a reset emptied, taken again as it grows back.
  sbbf *slice[tarnwick::detail::max_slices];
  std::uint32_t slices;
  std::uint32_t kept;
  std::uint64_t initial;
  double error;
  unsigned growth;
  // Distinct adds taken by the newest slice; every older slice holds exactly
  // its capacity.
  std::uint64_t newest_count;
  std::uint64_t newest_capacity;
  // The newest slice's rate as measured, kept as the sum over its blocks of
  // the product of their eight words' bit counts (an absent element hits a
  // block with that product / 32^8); the slice is full, as at its capacity,
  // once the sum reaches `newest_limit` (sbbf_grow.cpp says why).
  double newest_weight;
  double newest_limit;
  // 1 when the AVX2 block code serves every slice (as sbbf.wide); tests set
  // it to 0 to run the portable code on the same chain.
  int wide;
  // A loaded filter's slices [0, loaded) lie in this one block, as the file
  // held them; their records do not own their arrays.
  unsigned char *storage;
  std::uint32_t loaded;
};

extern "C" {

// What slice `slice` (0 the first) is sized for: `capacity` = initial *
// growth^slice distinct adds at `rate` = error / 4 * (3/4)^slice, so that
// the rates sum to at most error.  The loader derives a file's chain with
// this very function.  False when the capacity would not fit 64 bits.
bool tarnwick_grow_slice_sizing(std::uint64_t initial, double error, unsigned growth,
                                std::uint32_t slice, std::uint64_t *capacity, double *rate);

// A record with no slices, its parameters set, or NULL when memory runs out.
sbbf_grow *tarnwick_grow_record(std::uint64_t initial, double error, unsigned growth);

// Releases the record and its slices (whether it owns their arrays or not).
void tarnwick_grow_release(sbbf_grow *filter);

// Sets the newest slice's measured weight from its array, and its limit:
// for a slice just opened, reset or loaded.
void tarnwick_grow_measure(sbbf_grow *filter);

// The weight at which a slice of `blocks` blocks sized at `rate` is full.
double tarnwick_grow_weight_limit(double rate, std::uint32_t blocks);

}  // extern "C"

#endif  // TARNWICK_SBBF_GROW_CHAIN_H
