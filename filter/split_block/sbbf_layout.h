// The split-block filter's record, private to the library (and to its tests,
// which set `wide` to run every case on each path the processor has).
#ifndef TARNWICK_SBBF_LAYOUT_H
#define TARNWICK_SBBF_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace tarnwick::detail {

// A block is eight 32-bit words, 256 bits; a filter has 1 to 2^31 - 1 of
// them, so a block index and the count fit in 31 bits, the array in 2^36
// bytes.
inline constexpr std::uint32_t block_words = 8;
inline constexpr std::size_t block_bytes = block_words * sizeof(std::uint32_t);
inline constexpr std::uint32_t max_blocks = 0x7fffffffU;

}  // namespace tarnwick::detail

struct sbbf {
  // blocks * 8 words, each stored little-endian so that the array is the
  // Parquet bitset byte for byte on any host; aligned to at least 64 bytes, so
  // a block never straddles a cache line.
  std::uint32_t *words;
  std::uint32_t blocks;
  // 1 when the AVX2 functions serve this filter (the processor has AVX2 and
  // the host is little-endian), 0 for the portable ones; 2 as 1, and the
  // fixed-width batches of widths 4 and 8 hash eight keys at a time with
  // AVX-512 (the processor has AVX-512 F, DQ and VL).  All give the same
  // bits; the choice is made once, at creation.
  int wide;
  std::uint64_t entries;  // as sized for; 0 for an explicit size
  double error;           // as sized for; NaN for an explicit size
  // A filter opened from a file (sbbf_open()): its private mapping of the
  // whole file, header included, which `words` points into; NULL when
  // `words` is a heap block of its own.
  void *mapping;
  std::size_t mapping_bytes;
};

// C linkage: the library's own cross-file calls must not need C++ name
// mangling (its archive is linked by C programs with the C linker); hidden,
// like everything the headers do not mark TARNWICK_API.
extern "C" {

// A record of `blocks` blocks with its array allocated (aligned, huge pages
// advised) but not written, or NULL when memory runs out.
sbbf *tarnwick_sbbf_allocate(std::uint32_t blocks);

// A record of `blocks` blocks that takes over `words` (aligned as the
// allocation above aligns it, released with free()), or NULL when memory
// runs out; `words` then stays the caller's.
sbbf *tarnwick_sbbf_adopt(std::uint32_t blocks, std::uint32_t *words);

// Releases the record's array, whichever way it was made: free() for a heap
// block, munmap() for a file's mapping.  The record itself stays.
void tarnwick_sbbf_release_array(sbbf *filter);

// The fewest blocks whose expected rate with `entries` elements is at most
// `error`, or 0 when no count below 2^31 reaches it.
std::uint32_t tarnwick_sbbf_blocks_for(std::uint64_t entries, double error);

}  // extern "C"

#endif  // TARNWICK_SBBF_LAYOUT_H
