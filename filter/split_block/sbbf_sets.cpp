// Whole-filter operations of the split-block layout (sbbf.h): reset, union,
// intersection and the estimates read from the bits.  All of them stream the
// array once; the set operations work on 64-bit words, which is byte-order
// neutral for OR and AND, and the estimates count bits, which is too.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sbbf_layout.h"
#include "tarnwick/sbbf.h"

namespace {

using tarnwick::detail::block_words;

std::size_t word_count(const sbbf *f) { return std::size_t{f->blocks} * block_words; }

// Bit counts of one block's words; each word holds one probe per element, so
// a word's fill tells how likely that probe is to land on a set bit.
void block_counts(const std::uint32_t *block, int counts[block_words]) {
  for (std::size_t i = 0; i < block_words; i++) counts[i] = std::popcount(block[i]);
}

// Two's shapes agree when their block counts do: every other property of the
// layout is fixed.
int combinable(const sbbf *dst, const sbbf *src) {
  if (dst == nullptr || src == nullptr) return BLOOM_E_ARGUMENT;
  if (dst->blocks != src->blocks) return BLOOM_E_MISMATCH;
  return BLOOM_OK;
}

template <class Combine>
void combine(sbbf *dst, const sbbf *src, Combine op) {
  // The arrays are at least 64-byte aligned and whole blocks, so 64-bit words
  // cover them exactly; memcpy keeps the access free of aliasing concerns and
  // compiles to plain loads and stores, which the compiler vectorises.
  const std::size_t n = word_count(dst) / 2;
  auto *d = reinterpret_cast<unsigned char *>(dst->words);
  const auto *s = reinterpret_cast<const unsigned char *>(src->words);
  for (std::size_t i = 0; i < n; i++) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, d + 8 * i, 8);
    std::memcpy(&b, s + 8 * i, 8);
    a = op(a, b);
    std::memcpy(d + 8 * i, &a, 8);
  }
}

}  // namespace

int sbbf_reset(sbbf *filter) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  std::memset(filter->words, 0, word_count(filter) * sizeof(std::uint32_t));
  return BLOOM_OK;
}

int sbbf_merge(sbbf *dst, const sbbf *src) {
  const int status = combinable(dst, src);
  if (status != BLOOM_OK) return status;
  combine(dst, src, [](std::uint64_t a, std::uint64_t b) { return a | b; });
  return BLOOM_OK;
}

int sbbf_intersect(sbbf *dst, const sbbf *src) {
  const int status = combinable(dst, src);
  if (status != BLOOM_OK) return status;
  combine(dst, src, [](std::uint64_t a, std::uint64_t b) { return a & b; });
  return BLOOM_OK;
}

long long sbbf_bits_set(const sbbf *filter) {
  if (filter == nullptr) return -1;
  const std::size_t n = word_count(filter) / 2;
  const auto *bytes = reinterpret_cast<const unsigned char *>(filter->words);
  long long bits = 0;
  for (std::size_t i = 0; i < n; i++) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes + 8 * i, 8);
    bits += std::popcount(w);
  }
  return bits;
}

// A block holding j elements has, in expectation, 256 (1 - (31/32)^j) bits
// set (each word independently takes one uniform probe per element), so a
// block with s bits set is estimated to hold ln(1 - s/256) / ln(31/32)
// elements; the filter's estimate is the sum over blocks.  It counts distinct
// elements (a repeat sets no new bit) and assumes the words' probes are
// independent and uniform; a full block has no finite estimate.
double sbbf_estimate_count(const sbbf *filter) {
  if (filter == nullptr) return NAN;
  double per_fill[257];
  const double scale = 1.0 / std::log1p(-1.0 / 32.0);
  for (int s = 0; s < 256; s++) per_fill[s] = std::log1p(-s / 256.0) * scale;
  per_fill[256] = INFINITY;
  double total = 0.0;
  for (std::uint32_t b = 0; b < filter->blocks; b++) {
    int counts[block_words];
    block_counts(filter->words + std::size_t{b} * block_words, counts);
    int set = 0;
    for (const int c : counts) set += c;
    total += per_fill[set];
  }
  return total;
}

// An element never added lands in a uniformly chosen block and probes one
// uniformly chosen bit of each word, so it is reported present with the
// product of the eight words' fills, averaged over the blocks.
double sbbf_estimate_fpr(const sbbf *filter) {
  if (filter == nullptr) return NAN;
  double total = 0.0;
  for (std::uint32_t b = 0; b < filter->blocks; b++) {
    int counts[block_words];
    block_counts(filter->words + std::size_t{b} * block_words, counts);
    double p = 1.0;
    for (const int c : counts) p *= c / 32.0;
    total += p;
  }
  return total / filter->blocks;
}
