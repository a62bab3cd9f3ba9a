// The split-block filter (sbbf.h): Parquet's blocks of eight 32-bit words.
//
// An element's 64-bit hash picks its block with the top 32 bits and, through
// eight odd multipliers, one bit in each word of it with the low 32 bits, so
// every operation reads or writes one 32-byte block, which the allocation
// keeps inside one cache line.  The eight words are independent lanes of the
// same work, which is why the AVX2 path does a block in a handful of
// instructions and the portable loop is one the compiler can vectorise.
#include "tarnwick/sbbf.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory/memory.h"
#include "sbbf_block.h"
#include "sbbf_columns.h"
#include "sbbf_layout.h"
#if TARNWICK_SBBF_AVX512
#include "sbbf_fixed_avx512.h"
#endif

namespace {

using tarnwick::detail::block_add_scalar;
using tarnwick::detail::block_bytes;
using tarnwick::detail::block_check_scalar;
using tarnwick::detail::block_of;
using tarnwick::detail::block_words;
using tarnwick::detail::fixed_usable;
using tarnwick::detail::hash_of;
using tarnwick::detail::le;
using tarnwick::detail::little_endian;
using tarnwick::detail::low_half;
using tarnwick::detail::max_blocks;
using tarnwick::detail::offsets_usable;
using tarnwick::detail::probe_bit;
using tarnwick::detail::refuse_all;
#if TARNWICK_SBBF_X86
using tarnwick::detail::block_add_wide;
using tarnwick::detail::block_check_wide;
using tarnwick::detail::wide_mask;
#endif

// ---- the concurrent block operation ----------------------------------------
// Threads share the block as four 64-bit lanes.  Each lane is read with a
// relaxed atomic load and gets a locked OR only when it lacks one of its two
// bits: an element already present costs no locked instruction, and a new one
// at most four rather than eight.  Relaxed order suffices because bits are
// only ever set; a check that the caller's own synchronisation orders after
// an add sees its lanes.  The lanes are the block's bytes in storage order, so
// the same code is right on either byte order.
using lane = std::uint64_t __attribute__((may_alias));
constexpr std::uint32_t block_lanes = 4;

inline int lanes_add_shared(std::uint32_t *block, const std::uint64_t (&mask)[block_lanes]) {
  auto *lanes = reinterpret_cast<lane *>(block);
  std::uint64_t missing = 0;
  for (std::uint32_t j = 0; j < block_lanes; j++) {
    const std::uint64_t lacking = mask[j] & ~__atomic_load_n(&lanes[j], __ATOMIC_RELAXED);
    if (lacking != 0) __atomic_fetch_or(&lanes[j], lacking, __ATOMIC_RELAXED);
    missing |= lacking;
  }
  return missing == 0 ? 1 : 0;
}

inline int lanes_check_shared(const std::uint32_t *block,
                              const std::uint64_t (&mask)[block_lanes]) {
  const auto *lanes = reinterpret_cast<const lane *>(block);
  std::uint64_t missing = 0;
  for (std::uint32_t j = 0; j < block_lanes; j++)
    missing |= mask[j] & ~__atomic_load_n(&lanes[j], __ATOMIC_RELAXED);
  return missing == 0 ? 1 : 0;
}

// The eight probe bits in the block's storage order, as its four lanes.
inline void scalar_lanes(std::uint32_t low, std::uint64_t (&mask)[block_lanes]) {
  std::uint32_t words[block_words];
  for (std::uint32_t i = 0; i < block_words; i++) words[i] = le(probe_bit(low, i));
  std::memcpy(mask, words, sizeof words);
}

#if TARNWICK_SBBF_X86
// The mask by AVX2, the lanes by the scalar atomics: a 256-bit access is not
// atomic, and the locked ORs are what the operation waits for anyway.
TARNWICK_WIDE inline void wide_lanes(std::uint32_t low, std::uint64_t (&mask)[block_lanes]) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(mask), wide_mask(low));
}
#endif

// ---- hashing ---------------------------------------------------------------

// ---- block operations --------------------------------------------------------
// One type per operation and path, so that a single batch loop serves them
// all.  The AVX2 ones are ordinary inline functions of that target: once the
// loop is inlined into an entry point compiled for AVX2 they inline into it.

struct add_portable {
  static int apply(std::uint32_t *block, std::uint32_t low) { return block_add_scalar(block, low); }
};
struct check_portable {
  static int apply(const std::uint32_t *block, std::uint32_t low) {
    return block_check_scalar(block, low);
  }
};
struct add_shared_portable {
  static int apply(std::uint32_t *block, std::uint32_t low) {
    std::uint64_t mask[block_lanes];
    scalar_lanes(low, mask);
    return lanes_add_shared(block, mask);
  }
};
#if TARNWICK_SBBF_X86
struct add_wide {
  TARNWICK_WIDE static int apply(std::uint32_t *block, std::uint32_t low) {
    return block_add_wide(block, low);
  }
};
struct check_wide {
  TARNWICK_WIDE static int apply(const std::uint32_t *block, std::uint32_t low) {
    return block_check_wide(block, low);
  }
};
struct add_shared_wide {
  TARNWICK_WIDE static int apply(std::uint32_t *block, std::uint32_t low) {
    std::uint64_t mask[block_lanes];
    wide_lanes(low, mask);
    return lanes_add_shared(block, mask);
  }
};
#endif

// ---- element sources ---------------------------------------------------------
// Each gives element i's hash; `refused(i)` is true for an element the call
// answers -1 without reading.

struct pointer_elements {
  const void *const *data;
  const std::size_t *lens;
  bool refused(std::size_t i) const { return data[i] == nullptr && lens[i] != 0; }
  std::uint64_t hash(std::size_t i) const { return hash_of(data[i], lens[i]); }
};

struct hashed_elements {
  const std::uint64_t *hashes;
  static bool refused(std::size_t /*i*/) { return false; }
  std::uint64_t hash(std::size_t i) const { return hashes[i]; }
};

// A width known when compiled: XXH64's length tests fold away and what stays
// is the straight-line short-input path (two multiplies and the avalanche for
// 8 bytes).
template <std::size_t width>
struct fixed_elements {
  const unsigned char *data;
  static bool refused(std::size_t /*i*/) { return false; }
  std::uint64_t hash(std::size_t i) const { return hash_of(data + i * width, width); }
};

struct any_width_elements {
  const unsigned char *data;
  std::size_t width;
  static bool refused(std::size_t /*i*/) { return false; }
  std::uint64_t hash(std::size_t i) const { return hash_of(data + i * width, width); }
};

// Arrow's variable-width layout; the offsets were checked before the batch
// began, so every span lies at or after data and has a length of zero or more.
template <class Offset>
struct offset_elements {
  const unsigned char *data;
  const Offset *offsets;
  static bool refused(std::size_t /*i*/) { return false; }
  std::uint64_t hash(std::size_t i) const {
    const auto from = static_cast<std::size_t>(offsets[i]);
    return hash_of(data + from, static_cast<std::size_t>(offsets[i + 1]) - from);
  }
};

// ---- the batch loop ----------------------------------------------------------
// On a filter that the caches hold, elements are hashed and applied one after
// the other: the processor overlaps consecutive elements by itself, and any
// staging would only add loads and stores.  On a larger one an element's
// block is fetched well before it is used: the loop hashes a group of
// elements and fetches their blocks while the blocks of the group before,
// fetched one group earlier, are set or tested.  (Even for hashes the caller
// computed, that measured faster on an 18 MB filter than prefetching a fixed
// distance ahead: 3.2 against 5.8 ns an element at a distance of 32.)  Results are produced
// strictly in order, so a repeat within a batch sees its earlier copy exactly as with single calls.

constexpr std::size_t group = 64;
// About half the smallest L2 the library is tuned for (512 KiB).
constexpr std::size_t cached_bytes = std::size_t{256} << 10;

struct staged {
  std::uint32_t *block;  // nullptr: the element is refused
  std::uint32_t low;
};

inline std::size_t bitset_bytes(const sbbf *f) { return std::size_t{f->blocks} * block_bytes; }

inline void record(int *results, std::size_t i, int result, std::size_t *ones) {
  if (results != nullptr) results[i] = result;
  *ones += result == 1 ? 1U : 0U;
}

// The loop keeps the array, the block count and the source in locals: the
// stores into blocks could otherwise alias the record and the source, and
// every element would reload them.
template <class Elements>
__attribute__((always_inline)) inline void stage(std::uint32_t *words, std::uint64_t blocks,
                                                 const Elements &in, std::size_t begin,
                                                 std::size_t n, staged *out) {
  for (std::size_t k = 0; k < n; k++) {
    if (in.refused(begin + k)) {
      out[k] = {nullptr, 0};
      continue;
    }
    const std::uint64_t hash = in.hash(begin + k);
    out[k] = {block_of(words, blocks, hash), low_half(hash)};
    __builtin_prefetch(out[k].block, 1, 3);
  }
}

inline std::size_t group_length(std::size_t begin, std::size_t count) {
  return count - begin < group ? count - begin : group;
}

template <class Op, class Elements>
__attribute__((always_inline)) inline int apply_one(std::uint32_t *words, std::uint64_t blocks,
                                                    const Elements &in, std::size_t i) {
  if (in.refused(i)) return -1;
  const std::uint64_t hash = in.hash(i);
  return Op::apply(block_of(words, blocks, hash), low_half(hash));
}

template <class Op, class Elements>
__attribute__((always_inline)) inline std::size_t run_batch(const sbbf *f, const Elements source,
                                                            std::size_t count, int *results) {
  const Elements in = source;
  std::uint32_t *const words = f->words;
  const std::uint64_t blocks = f->blocks;
  std::size_t ones = 0;
  if (blocks * block_bytes <= cached_bytes) {
    for (std::size_t i = 0; i < count; i++)
      record(results, i, apply_one<Op>(words, blocks, in, i), &ones);
    return ones;
  }
  staged s[2][group];
  stage(words, blocks, in, 0, group_length(0, count), s[0]);
  for (std::size_t begin = 0, g = 0; begin < count; begin += group, g ^= 1U) {
    if (begin + group < count)
      stage(words, blocks, in, begin + group, group_length(begin + group, count), s[g ^ 1U]);
    for (std::size_t k = 0, n = group_length(begin, count); k < n; k++) {
      const staged &e = s[g][k];
      record(results, begin + k, e.block != nullptr ? Op::apply(e.block, e.low) : -1, &ones);
    }
  }
  return ones;
}

// The entry points of each path: one instantiation of the loop per operation
// and source, compiled for that path's target.
template <class Op, class Elements>
std::size_t batch_portable(const sbbf *f, const Elements in, std::size_t count, int *results) {
  return run_batch<Op>(f, in, count, results);
}

#if TARNWICK_SBBF_X86
template <class Op, class Elements>
TARNWICK_WIDE std::size_t batch_wide(const sbbf *f, const Elements in, std::size_t count,
                                     int *results) {
  return run_batch<Op>(f, in, count, results);
}
#endif

template <class Elements>
std::size_t add_elements(sbbf *f, const Elements &in, std::size_t count, int *results) {
#if TARNWICK_SBBF_X86
  if (f->wide != 0) return batch_wide<add_wide>(f, in, count, results);
#endif
  return batch_portable<add_portable>(f, in, count, results);
}

template <class Elements>
std::size_t check_elements(const sbbf *f, const Elements &in, std::size_t count, int *results) {
#if TARNWICK_SBBF_X86
  if (f->wide != 0) return batch_wide<check_wide>(f, in, count, results);
#endif
  return batch_portable<check_portable>(f, in, count, results);
}

template <class Elements>
std::size_t add_shared_elements(sbbf *f, const Elements &in, std::size_t count, int *results) {
#if TARNWICK_SBBF_X86
  if (f->wide != 0) return batch_wide<add_shared_wide>(f, in, count, results);
#endif
  return batch_portable<add_shared_portable>(f, in, count, results);
}

#if TARNWICK_SBBF_X86
// The per-call forms: hash and block work in one function of the chosen
// target, entered by a tail call, so a call costs one jump and no register
// saves; on a filter larger than the caches that leaves the processor room to
// overlap the block fetches of consecutive calls.
TARNWICK_WIDE int add_wide_hashed(sbbf *f, std::uint64_t hash) {
  return block_add_wide(block_of(f, hash), low_half(hash));
}
TARNWICK_WIDE int check_wide_hashed(const sbbf *f, std::uint64_t hash) {
  return block_check_wide(block_of(f, hash), low_half(hash));
}
TARNWICK_WIDE int add_data_wide(sbbf *f, const void *data, std::size_t len) {
  return add_wide_hashed(f, hash_of(data, len));
}
TARNWICK_WIDE int check_data_wide(const sbbf *f, const void *data, std::size_t len) {
  return check_wide_hashed(f, hash_of(data, len));
}

// The record's `wide`: 2 where the fixed-width batches may also hash with
// AVX-512, 1 for AVX2, 0 for the portable code.
int processor_path() {
  if (!little_endian) return 0;
#if TARNWICK_SBBF_AVX512
  if (tarnwick_processor_has_avx512()) return 2;
#endif
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 ? 1 : 0;
}
#else
int processor_path() { return 0; }
#endif

__attribute__((noinline)) int add_data_scalar(sbbf *f, const void *data, std::size_t len) {
  const std::uint64_t hash = hash_of(data, len);
  return block_add_scalar(block_of(f, hash), low_half(hash));
}

__attribute__((noinline)) int check_data_scalar(const sbbf *f, const void *data, std::size_t len) {
  const std::uint64_t hash = hash_of(data, len);
  return block_check_scalar(block_of(f, hash), low_half(hash));
}

int add_hashed(sbbf *f, std::uint64_t hash) {
#if TARNWICK_SBBF_X86
  if (f->wide != 0) return add_wide_hashed(f, hash);
#endif
  return block_add_scalar(block_of(f, hash), low_half(hash));
}

int check_hashed(const sbbf *f, std::uint64_t hash) {
#if TARNWICK_SBBF_X86
  if (f->wide != 0) return check_wide_hashed(f, hash);
#endif
  return block_check_scalar(block_of(f, hash), low_half(hash));
}

// ---- sizing --------------------------------------------------------------

// (1 - (31/32)^j)^8: a block holding j elements has each word's probed bit set
// with probability 1 - (31/32)^j, independently across its words (their bits
// come from different multipliers), and a check needs all eight.  expm1 keeps
// the small-j values exact where 1 - exp() would cancel.
double block_rate(double load) {
  const double hit = -std::expm1(load * std::log1p(-1.0 / 32.0));
  const double hit2 = hit * hit;
  const double hit4 = hit2 * hit2;
  return hit4 * hit4;
}

// The rate an absent element meets: block_rate() averaged over the load of the
// block it lands in, which is binomial(entries, 1 / blocks).  The sum walks out
// from the mode with the ratio of neighbouring probabilities, normalising at
// the end, so no factorial is formed and no term underflows before it stops
// mattering (1e-18 of the largest).  Above a mean load of 4096 every block
// answers yes to within double precision.
double expected_rate(std::uint64_t entries, std::uint32_t blocks) {
  const auto n = static_cast<double>(entries);
  if (blocks == 1) return block_rate(n);
  const double p = 1.0 / static_cast<double>(blocks);
  if (n * p > 4096.0) return 1.0;
  const double odds = p / (1.0 - p);
  auto mode = static_cast<std::uint64_t>(std::floor((n + 1.0) * p));
  if (mode > entries) mode = entries;
  constexpr double negligible = 1e-18;

  double total = 0.0;
  double sum = 0.0;
  double weight = 1.0;
  for (std::uint64_t j = mode;; j++) {
    total += weight;
    sum += weight * block_rate(static_cast<double>(j));
    if (j == entries) break;
    weight *= static_cast<double>(entries - j) / static_cast<double>(j + 1) * odds;
    if (weight < negligible) break;
  }
  weight = 1.0;
  for (std::uint64_t j = mode; j > 0; j--) {
    weight *= static_cast<double>(j) / static_cast<double>(entries - j + 1) / odds;
    if (weight < negligible) break;
    total += weight;
    sum += weight * block_rate(static_cast<double>(j - 1));
  }
  return sum / total;
}

}  // namespace

// The rate falls as blocks are added (the load only shrinks), so the smallest
// count meeting the target is found by bisection; 0 when none below 2^31 does.
std::uint32_t tarnwick_sbbf_blocks_for(std::uint64_t entries, double error) {
  if (expected_rate(entries, max_blocks) > error) return 0;
  std::uint32_t low = 1;
  std::uint32_t high = max_blocks;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (expected_rate(entries, mid) <= error) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// ---- memory --------------------------------------------------------------

sbbf *tarnwick_sbbf_adopt(std::uint32_t blocks, std::uint32_t *words) {
  auto *f = static_cast<sbbf *>(std::calloc(1, sizeof(sbbf)));
  if (f == nullptr) return nullptr;
  f->words = words;
  f->blocks = blocks;
  f->wide = processor_path();
  f->entries = 0;
  f->error = NAN;
  return f;
}

sbbf *tarnwick_sbbf_allocate(std::uint32_t blocks) {
  const std::uint64_t total = std::uint64_t{blocks} * block_bytes;
  if (static_cast<std::size_t>(total) != total) return nullptr;  // a 32-bit host
  unsigned char *words = tarnwick::detail::tarnwick_allocate_array(static_cast<std::size_t>(total));
  if (words == nullptr) return nullptr;
  sbbf *f = tarnwick_sbbf_adopt(blocks, reinterpret_cast<std::uint32_t *>(words));
  if (f == nullptr) std::free(words);
  return f;
}

int sbbf_init(sbbf **filter, uint64_t entries, double error) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (entries == 0 || !(error > 0.0 && error < 1.0)) return BLOOM_E_ARGUMENT;
  const std::uint32_t blocks = tarnwick_sbbf_blocks_for(entries, error);
  if (blocks == 0) return BLOOM_E_ARGUMENT;
  sbbf *f = tarnwick_sbbf_allocate(blocks);
  if (f == nullptr) return BLOOM_E_NOMEM;
  std::memset(f->words, 0, bitset_bytes(f));
  f->entries = entries;
  f->error = error;
  *filter = f;
  return BLOOM_OK;
}

int sbbf_init_blocks(sbbf **filter, uint32_t blocks) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (blocks == 0 || blocks > max_blocks) return BLOOM_E_ARGUMENT;
  sbbf *f = tarnwick_sbbf_allocate(blocks);
  if (f == nullptr) return BLOOM_E_NOMEM;
  std::memset(f->words, 0, bitset_bytes(f));
  *filter = f;
  return BLOOM_OK;
}

int sbbf_from_bitset(sbbf **filter, const void *bitset, size_t bytes) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (bitset == nullptr || bytes == 0 || bytes % block_bytes != 0 ||
      bytes / block_bytes > max_blocks)
    return BLOOM_E_ARGUMENT;
  sbbf *f = tarnwick_sbbf_allocate(static_cast<std::uint32_t>(bytes / block_bytes));
  if (f == nullptr) return BLOOM_E_NOMEM;
  std::memcpy(f->words, bitset, bytes);
  *filter = f;
  return BLOOM_OK;
}

void sbbf_free(sbbf *filter) {
  if (filter == nullptr) return;
  tarnwick_sbbf_release_array(filter);
  std::free(filter);
}

uint64_t sbbf_hash(const void *data, size_t len) { return hash_of(data, len); }

int sbbf_add(sbbf *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
#if TARNWICK_SBBF_X86
  if (filter->wide != 0) return add_data_wide(filter, data, len);
#endif
  return add_data_scalar(filter, data, len);
}

int sbbf_check(const sbbf *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
#if TARNWICK_SBBF_X86
  if (filter->wide != 0) return check_data_wide(filter, data, len);
#endif
  return check_data_scalar(filter, data, len);
}

int sbbf_add_hash(sbbf *filter, uint64_t hash) {
  if (filter == nullptr) return -1;
  return add_hashed(filter, hash);
}

int sbbf_check_hash(const sbbf *filter, uint64_t hash) {
  if (filter == nullptr) return -1;
  return check_hashed(filter, hash);
}

namespace {

// The fixed-width forms: the widths of the common numeric columns get a loop
// of their own with the hash's length known when compiled.
template <class Run>
std::size_t by_width(const void *data, std::size_t width, Run run) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  switch (width) {
    case 4:
      return run(fixed_elements<4>{bytes});
    case 8:
      return run(fixed_elements<8>{bytes});
    default:
      return run(any_width_elements{bytes, width});
  }
}

}  // namespace

size_t sbbf_add_batch(sbbf *filter, const void *const *data, const size_t *lens, size_t count,
                      int *results) {
  if (filter == nullptr || count == 0 || data == nullptr || lens == nullptr)
    return refuse_all(results, count);
  return add_elements(filter, pointer_elements{data, lens}, count, results);
}

size_t sbbf_check_batch(const sbbf *filter, const void *const *data, const size_t *lens,
                        size_t count, int *results) {
  if (filter == nullptr || count == 0 || data == nullptr || lens == nullptr)
    return refuse_all(results, count);
  return check_elements(filter, pointer_elements{data, lens}, count, results);
}

size_t sbbf_add_hash_batch(sbbf *filter, const uint64_t *hashes, size_t count, int *results) {
  if (filter == nullptr || hashes == nullptr) return refuse_all(results, count);
  return add_elements(filter, hashed_elements{hashes}, count, results);
}

size_t sbbf_check_hash_batch(const sbbf *filter, const uint64_t *hashes, size_t count,
                             int *results) {
  if (filter == nullptr || hashes == nullptr) return refuse_all(results, count);
  return check_elements(filter, hashed_elements{hashes}, count, results);
}

// Where the processor has AVX-512, the common widths on a filter the L2
// holds hash eight keys at a time (sbbf_fixed_avx512.cpp); the same bits.
size_t sbbf_add_fixed(sbbf *filter, const void *data, size_t width, size_t count, int *results) {
  if (filter == nullptr || !fixed_usable(data, width, count)) return refuse_all(results, count);
#if TARNWICK_SBBF_AVX512
  if (filter->wide == 2 && (width == 4 || width == 8) &&
      bitset_bytes(filter) <= tarnwick_avx512_fixed_max_bytes)
    return tarnwick_sbbf_add_fixed_avx512(filter, data, width, count, results);
#endif
  return by_width(data, width,
                  [&](const auto &in) { return add_elements(filter, in, count, results); });
}

size_t sbbf_check_fixed(const sbbf *filter, const void *data, size_t width, size_t count,
                        int *results) {
  if (filter == nullptr || !fixed_usable(data, width, count)) return refuse_all(results, count);
#if TARNWICK_SBBF_AVX512
  if (filter->wide == 2 && (width == 4 || width == 8) &&
      bitset_bytes(filter) <= tarnwick_avx512_fixed_max_bytes)
    return tarnwick_sbbf_check_fixed_avx512(filter, data, width, count, results);
#endif
  return by_width(data, width,
                  [&](const auto &in) { return check_elements(filter, in, count, results); });
}

size_t sbbf_add_offsets32(sbbf *filter, const void *data, const int32_t *offsets, size_t count,
                          int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  return add_elements(filter,
                      offset_elements<int32_t>{static_cast<const unsigned char *>(data), offsets},
                      count, results);
}

size_t sbbf_check_offsets32(const sbbf *filter, const void *data, const int32_t *offsets,
                            size_t count, int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  return check_elements(filter,
                        offset_elements<int32_t>{static_cast<const unsigned char *>(data), offsets},
                        count, results);
}

size_t sbbf_add_offsets64(sbbf *filter, const void *data, const int64_t *offsets, size_t count,
                          int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  return add_elements(filter,
                      offset_elements<int64_t>{static_cast<const unsigned char *>(data), offsets},
                      count, results);
}

size_t sbbf_check_offsets64(const sbbf *filter, const void *data, const int64_t *offsets,
                            size_t count, int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  return check_elements(filter,
                        offset_elements<int64_t>{static_cast<const unsigned char *>(data), offsets},
                        count, results);
}

// ---- concurrent forms ----------------------------------------------------------

namespace {

// The block is fetched for writing first, so the loads and the locked ORs
// that follow find the line held exclusively instead of upgrading it.
template <class Op>
__attribute__((always_inline)) inline int add_shared_one(sbbf *f, std::uint64_t hash) {
  std::uint32_t *block = block_of(f, hash);
  __builtin_prefetch(block, 1, 3);
  return Op::apply(block, low_half(hash));
}

#if TARNWICK_SBBF_X86
TARNWICK_WIDE int add_shared_wide_one(sbbf *f, std::uint64_t hash) {
  return add_shared_one<add_shared_wide>(f, hash);
}
#endif

}  // namespace

int sbbf_add_concurrent(sbbf *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
  const std::uint64_t hash = hash_of(data, len);
#if TARNWICK_SBBF_X86
  if (filter->wide != 0) return add_shared_wide_one(filter, hash);
#endif
  return add_shared_one<add_shared_portable>(filter, hash);
}

int sbbf_check_concurrent(const sbbf *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
  const std::uint64_t hash = hash_of(data, len);
  std::uint64_t mask[block_lanes];
  scalar_lanes(low_half(hash), mask);
  return lanes_check_shared(block_of(filter, hash), mask);
}

size_t sbbf_add_concurrent_batch(sbbf *filter, const void *const *data, const size_t *lens,
                                 size_t count, int *results) {
  if (filter == nullptr || count == 0 || data == nullptr || lens == nullptr)
    return refuse_all(results, count);
  return add_shared_elements(filter, pointer_elements{data, lens}, count, results);
}

size_t sbbf_add_concurrent_hash_batch(sbbf *filter, const uint64_t *hashes, size_t count,
                                      int *results) {
  if (filter == nullptr || hashes == nullptr) return refuse_all(results, count);
  return add_shared_elements(filter, hashed_elements{hashes}, count, results);
}

size_t sbbf_add_concurrent_fixed(sbbf *filter, const void *data, size_t width, size_t count,
                                 int *results) {
  if (filter == nullptr || !fixed_usable(data, width, count)) return refuse_all(results, count);
  return by_width(data, width,
                  [&](const auto &in) { return add_shared_elements(filter, in, count, results); });
}

size_t sbbf_add_concurrent_offsets32(sbbf *filter, const void *data, const int32_t *offsets,
                                     size_t count, int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  return add_shared_elements(
      filter, offset_elements<int32_t>{static_cast<const unsigned char *>(data), offsets}, count,
      results);
}

size_t sbbf_add_concurrent_offsets64(sbbf *filter, const void *data, const int64_t *offsets,
                                     size_t count, int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  return add_shared_elements(
      filter, offset_elements<int64_t>{static_cast<const unsigned char *>(data), offsets}, count,
      results);
}

uint32_t sbbf_blocks(const sbbf *filter) { return filter == nullptr ? 0 : filter->blocks; }

uint64_t sbbf_entries(const sbbf *filter) { return filter == nullptr ? 0 : filter->entries; }

double sbbf_error(const sbbf *filter) { return filter == nullptr ? NAN : filter->error; }

const void *sbbf_bitset(const sbbf *filter, size_t *bytes) {
  if (bytes != nullptr) *bytes = filter == nullptr ? 0 : bitset_bytes(filter);
  return filter == nullptr ? nullptr : filter->words;
}
