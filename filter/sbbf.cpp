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

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNWICK_SBBF_X86 1
#else
#define TARNWICK_SBBF_X86 0
#endif

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "memory.h"
#include "sbbf_layout.h"

namespace {

using tarnwick::detail::block_bytes;
using tarnwick::detail::block_words;
using tarnwick::detail::max_blocks;

// The multipliers are odd, so each is a bijection of 32-bit words, and the
// product's top five bits are its best mixed: they select the word's bit.
constexpr std::uint32_t salt[block_words] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                             0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

constexpr bool little_endian = std::endian::native == std::endian::little;

// Words are kept in Parquet's byte order, so the array is the bitset; on a
// little-endian host both conversions are nothing.
inline std::uint32_t le(std::uint32_t word) {
  if constexpr (little_endian) return word;
  return __builtin_bswap32(word);
}

inline std::uint32_t probe_bit(std::uint32_t low, std::uint32_t i) {
  return std::uint32_t{1} << ((low * salt[i]) >> 27);
}

// The block is the top half of the hash scaled to [0, blocks): a multiply and
// a shift rather than a division, and it uses the hash bits that the low half,
// which picks the bits, does not.
inline std::uint32_t *block_of(const sbbf *f, std::uint64_t hash) {
  const std::uint64_t index = ((hash >> 32) * f->blocks) >> 32;
  return f->words + index * block_words;
}

inline int block_add_scalar(std::uint32_t *block, std::uint32_t low) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < block_words; i++) {
    const std::uint32_t bit = probe_bit(low, i);
    const std::uint32_t word = le(block[i]);
    missing |= bit & ~word;
    block[i] = le(word | bit);
  }
  return missing == 0 ? 1 : 0;
}

inline int block_check_scalar(const std::uint32_t *block, std::uint32_t low) {
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < block_words; i++) missing |= probe_bit(low, i) & ~le(block[i]);
  return missing == 0 ? 1 : 0;
}

#if TARNWICK_SBBF_X86
#define TARNWICK_WIDE __attribute__((target("avx2")))

TARNWICK_WIDE inline __m256i wide_mask(std::uint32_t low) {
  const __m256i salts = _mm256_setr_epi32(static_cast<int>(salt[0]), static_cast<int>(salt[1]),
                                          static_cast<int>(salt[2]), static_cast<int>(salt[3]),
                                          static_cast<int>(salt[4]), static_cast<int>(salt[5]),
                                          static_cast<int>(salt[6]), static_cast<int>(salt[7]));
  const __m256i products = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(low)), salts);
  return _mm256_sllv_epi32(_mm256_set1_epi32(1), _mm256_srli_epi32(products, 27));
}

// testc is 1 when the mask has no bit outside the block, which is the
// "already present" answer; the store is unconditional because a branch on it
// costs more than rewriting a line that is in the cache anyway.
TARNWICK_WIDE inline int block_add_wide(std::uint32_t *block, std::uint32_t low) {
  const __m256i mask = wide_mask(low);
  auto *lane = reinterpret_cast<__m256i *>(block);
  const __m256i word = _mm256_load_si256(lane);
  const int present = _mm256_testc_si256(word, mask);
  _mm256_store_si256(lane, _mm256_or_si256(word, mask));
  return present;
}

TARNWICK_WIDE inline int block_check_wide(const std::uint32_t *block, std::uint32_t low) {
  const __m256i word = _mm256_load_si256(reinterpret_cast<const __m256i *>(block));
  return _mm256_testc_si256(word, wide_mask(low));
}
#endif

// Elements of 32 bytes and more take XXH64's four-lane loop, whose registers
// would otherwise be saved and restored on every call; kept out of line, the
// short elements' path needs no saves.
__attribute__((noinline)) std::uint64_t long_hash(const void *data, std::size_t len) {
  return XXH64(data, len, 0);
}

inline std::uint64_t hash_of(const void *data, std::size_t len) {
  if (len >= 32) return long_hash(data, len);
  return XXH64(data, len, 0);
}

inline std::uint32_t low_half(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

// ---- batches -------------------------------------------------------------
// A batch is worked in groups: every element of the next group is hashed and
// its block fetched while the blocks of the current group, fetched one group
// earlier, are set or tested.  Results are produced strictly in order, so a
// repeat within a batch sees its earlier copy exactly as with single calls.

constexpr std::size_t group = 64;

struct staged {
  std::uint32_t *block;  // nullptr: the element's pointer is refused
  std::uint32_t low;
};

inline void stage(const sbbf *f, const void *const *data, const std::size_t *lens,
                  std::size_t begin, std::size_t n, staged *out) {
  for (std::size_t k = 0; k < n; k++) {
    const void *element = data[begin + k];
    const std::size_t len = lens[begin + k];
    if (element == nullptr && len != 0) {
      out[k] = {nullptr, 0};
      continue;
    }
    const std::uint64_t hash = hash_of(element, len);
    out[k] = {block_of(f, hash), low_half(hash)};
    __builtin_prefetch(out[k].block, 1, 3);
  }
}

inline std::size_t group_length(std::size_t begin, std::size_t count) {
  return count - begin < group ? count - begin : group;
}

inline void record(int *results, std::size_t i, int result, std::size_t *ones) {
  if (results != nullptr) results[i] = result;
  *ones += result == 1 ? 1U : 0U;
}

// The four batch loops differ only in the block operation; it is written out
// in each so that the AVX2 one inlines into a function compiled for AVX2 (a
// shared template would be compiled for the portable target and could not
// take it).
std::size_t add_batch_scalar(sbbf *f, const void *const *data, const std::size_t *lens,
                             std::size_t count, int *results) {
  staged s[2][group];
  std::size_t ones = 0;
  stage(f, data, lens, 0, group_length(0, count), s[0]);
  for (std::size_t begin = 0, g = 0; begin < count; begin += group, g ^= 1U) {
    if (begin + group < count)
      stage(f, data, lens, begin + group, group_length(begin + group, count), s[g ^ 1U]);
    for (std::size_t k = 0, n = group_length(begin, count); k < n; k++) {
      const staged &e = s[g][k];
      record(results, begin + k, e.block != nullptr ? block_add_scalar(e.block, e.low) : -1, &ones);
    }
  }
  return ones;
}

std::size_t check_batch_scalar(const sbbf *f, const void *const *data, const std::size_t *lens,
                               std::size_t count, int *results) {
  staged s[2][group];
  std::size_t ones = 0;
  stage(f, data, lens, 0, group_length(0, count), s[0]);
  for (std::size_t begin = 0, g = 0; begin < count; begin += group, g ^= 1U) {
    if (begin + group < count)
      stage(f, data, lens, begin + group, group_length(begin + group, count), s[g ^ 1U]);
    for (std::size_t k = 0, n = group_length(begin, count); k < n; k++) {
      const staged &e = s[g][k];
      record(results, begin + k, e.block != nullptr ? block_check_scalar(e.block, e.low) : -1,
             &ones);
    }
  }
  return ones;
}

#if TARNWICK_SBBF_X86
TARNWICK_WIDE std::size_t add_batch_wide(sbbf *f, const void *const *data, const std::size_t *lens,
                                         std::size_t count, int *results) {
  staged s[2][group];
  std::size_t ones = 0;
  stage(f, data, lens, 0, group_length(0, count), s[0]);
  for (std::size_t begin = 0, g = 0; begin < count; begin += group, g ^= 1U) {
    if (begin + group < count)
      stage(f, data, lens, begin + group, group_length(begin + group, count), s[g ^ 1U]);
    for (std::size_t k = 0, n = group_length(begin, count); k < n; k++) {
      const staged &e = s[g][k];
      record(results, begin + k, e.block != nullptr ? block_add_wide(e.block, e.low) : -1, &ones);
    }
  }
  return ones;
}

TARNWICK_WIDE std::size_t check_batch_wide(const sbbf *f, const void *const *data,
                                           const std::size_t *lens, std::size_t count,
                                           int *results) {
  staged s[2][group];
  std::size_t ones = 0;
  stage(f, data, lens, 0, group_length(0, count), s[0]);
  for (std::size_t begin = 0, g = 0; begin < count; begin += group, g ^= 1U) {
    if (begin + group < count)
      stage(f, data, lens, begin + group, group_length(begin + group, count), s[g ^ 1U]);
    for (std::size_t k = 0, n = group_length(begin, count); k < n; k++) {
      const staged &e = s[g][k];
      record(results, begin + k, e.block != nullptr ? block_check_wide(e.block, e.low) : -1, &ones);
    }
  }
  return ones;
}

// The per-call forms: hash and block work in one function of the chosen
// target, entered by a tail call, so a call costs one jump and no register
// saves; on a filter larger than the caches that leaves the processor room to
// overlap the block fetches of consecutive calls.
TARNWICK_WIDE int add_wide(sbbf *f, std::uint64_t hash) {
  return block_add_wide(block_of(f, hash), low_half(hash));
}
TARNWICK_WIDE int check_wide(const sbbf *f, std::uint64_t hash) {
  return block_check_wide(block_of(f, hash), low_half(hash));
}
TARNWICK_WIDE int add_data_wide(sbbf *f, const void *data, std::size_t len) {
  return add_wide(f, hash_of(data, len));
}
TARNWICK_WIDE int check_data_wide(const sbbf *f, const void *data, std::size_t len) {
  return check_wide(f, hash_of(data, len));
}

bool processor_has_avx2() {
  if (!little_endian) return false;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#else
bool processor_has_avx2() { return false; }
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
  if (f->wide != 0) return add_wide(f, hash);
#endif
  return block_add_scalar(block_of(f, hash), low_half(hash));
}

int check_hashed(const sbbf *f, std::uint64_t hash) {
#if TARNWICK_SBBF_X86
  if (f->wide != 0) return check_wide(f, hash);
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

namespace {

// ---- memory --------------------------------------------------------------

std::size_t bitset_bytes(const sbbf *f) { return std::size_t{f->blocks} * block_bytes; }

}  // namespace

sbbf *tarnwick_sbbf_adopt(std::uint32_t blocks, std::uint32_t *words) {
  auto *f = static_cast<sbbf *>(std::calloc(1, sizeof(sbbf)));
  if (f == nullptr) return nullptr;
  f->words = words;
  f->blocks = blocks;
  f->wide = processor_has_avx2() ? 1 : 0;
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
void refuse_all(int *results, size_t count) {
  if (results == nullptr) return;
  for (size_t i = 0; i < count; i++) results[i] = -1;
}
}  // namespace

size_t sbbf_add_batch(sbbf *filter, const void *const *data, const size_t *lens, size_t count,
                      int *results) {
  if (filter == nullptr || count == 0) {
    refuse_all(results, count);
    return 0;
  }
#if TARNWICK_SBBF_X86
  if (filter->wide != 0) return add_batch_wide(filter, data, lens, count, results);
#endif
  return add_batch_scalar(filter, data, lens, count, results);
}

size_t sbbf_check_batch(const sbbf *filter, const void *const *data, const size_t *lens,
                        size_t count, int *results) {
  if (filter == nullptr || count == 0) {
    refuse_all(results, count);
    return 0;
  }
#if TARNWICK_SBBF_X86
  if (filter->wide != 0) return check_batch_wide(filter, data, lens, count, results);
#endif
  return check_batch_scalar(filter, data, lens, count, results);
}

// The concurrent forms read the block first: an element already present (the
// common case when many threads add overlapping data) costs eight plain loads
// and no locked instruction, and only words that lack their bit get an atomic
// OR.  Relaxed order suffices: each word's bits only ever get set, and a check
// ordered after an add by the caller's own synchronisation sees its words.
int sbbf_add_concurrent(sbbf *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
  const std::uint64_t hash = hash_of(data, len);
  std::uint32_t *block = block_of(filter, hash);
  const std::uint32_t low = low_half(hash);
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < block_words; i++) {
    const std::uint32_t bit = le(probe_bit(low, i));
    if ((__atomic_load_n(&block[i], __ATOMIC_RELAXED) & bit) != 0) continue;
    missing |= bit & ~__atomic_fetch_or(&block[i], bit, __ATOMIC_RELAXED);
  }
  return missing == 0 ? 1 : 0;
}

int sbbf_check_concurrent(const sbbf *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
  const std::uint64_t hash = hash_of(data, len);
  const std::uint32_t *block = block_of(filter, hash);
  const std::uint32_t low = low_half(hash);
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < block_words; i++)
    missing |= le(probe_bit(low, i)) & ~__atomic_load_n(&block[i], __ATOMIC_RELAXED);
  return missing == 0 ? 1 : 0;
}

uint32_t sbbf_blocks(const sbbf *filter) { return filter == nullptr ? 0 : filter->blocks; }

uint64_t sbbf_entries(const sbbf *filter) { return filter == nullptr ? 0 : filter->entries; }

double sbbf_error(const sbbf *filter) { return filter == nullptr ? NAN : filter->error; }

const void *sbbf_bitset(const sbbf *filter, size_t *bytes) {
  if (bytes != nullptr) *bytes = filter == nullptr ? 0 : bitset_bytes(filter);
  return filter == nullptr ? nullptr : filter->words;
}
