// The growing filter (sbbf_grow.h): a chain of split-block slices.
//
// Every slice takes the same 64-bit hash.  That is sound because the slices
// hold disjoint sets of elements: whether a never-added element finds its
// eight bits in slice i depends only on the elements of slice i, so the
// slices' false positives are independent events even though the element's
// bits within a block are the same in each.  It also means an element is
// hashed once however long the chain is, and a check costs one block load per
// slice, which the batches put in flight together.
#include "tarnwick/sbbf_grow.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sbbf_grow_chain.h"
#include "split_block/sbbf_block.h"
#include "split_block/sbbf_layout.h"
#include "tarnwick/sbbf.h"

namespace detail = tarnwick::detail;
using tarnwick::detail::max_slices;

// rate = error * 3^i / 4^(i + 1): the factor is exact in binary (3^i is
// exact below 2^53, past any slice that can exist, and the power of 4 only
// moves the exponent), so the rate is error times it rounded once, a double
// every host and every port computes alike.
bool tarnwick_grow_slice_sizing(std::uint64_t initial, double error, unsigned growth,
                                std::uint32_t slice, std::uint64_t *capacity, double *rate) {
  std::uint64_t n = initial;
  double threes = 1.0;
  for (std::uint32_t i = 0; i < slice; i++) {
    if (n > UINT64_MAX / growth) return false;
    n *= growth;
    threes *= 3.0;
  }
  *capacity = n;
  *rate = error * std::ldexp(threes, -2 * static_cast<int>(slice) - 2);
  return true;
}

sbbf_grow *tarnwick_grow_record(std::uint64_t initial, double error, unsigned growth) {
  auto *f = static_cast<sbbf_grow *>(std::calloc(1, sizeof(sbbf_grow)));
  if (f == nullptr) return nullptr;
  f->initial = initial;
  f->error = error;
  f->growth = growth;
  return f;
}

void tarnwick_grow_release(sbbf_grow *filter) {
  for (std::uint32_t i = 0; i < filter->kept; i++) {
    if (i < filter->loaded) {
      // The array is a part of `storage`; the record alone is this slice's
      // (sbbf records are plain calloc() blocks).
      std::free(filter->slice[i]);
    } else {
      sbbf_free(filter->slice[i]);
    }
  }
  std::free(filter->storage);
  std::free(filter);
}

// ---- the newest slice's measured rate -------------------------------------
//
// A slice is sized for its capacity of elements spread by a uniform hash.
// Elements chosen for their hash (found offline, since the hash is public)
// can all land in a few blocks: those fill up while the slice's count stays
// far below its capacity, and the absent elements that land there, one in
// `blocks` per full block, are all false positives, so counting alone would
// leave the slice, and the filter, far above its rate.  So the slice's rate
// is measured as it fills, at the cost of two products of eight bit counts
// per element added, and the slice is closed before an element would take
// that rate to 1.1 times its share of the bound (one element can raise a
// crowded block's product by more than half: the check comes first).  Uniformly spread elements
// reach their capacity first: a slice of thousands of blocks measures within half a percent of the
// sizing's model there; one of a few blocks scatters more, and closes early when it measures over
// the 1.1.  Whatever the input, no slice stays open above 1.1 times its share.

namespace {

constexpr double word_bits_power = 1099511627776.0;  // 32^8
constexpr double over_share = 1.1;

}  // namespace

void tarnwick_grow_measure(sbbf_grow *f) {
  const sbbf *s = f->slice[f->slices - 1];
  double weight = 0.0;
  for (std::uint32_t b = 0; b < s->blocks; b++) {
    weight +=
        static_cast<double>(detail::block_weight(s->words + std::size_t{b} * detail::block_words));
  }
  f->newest_weight = weight;
  f->newest_limit = tarnwick_grow_weight_limit(s->error, s->blocks);
}

double tarnwick_grow_weight_limit(double rate, std::uint32_t blocks) {
  return over_share * rate * word_bits_power * static_cast<double>(blocks);
}

namespace {

// Makes the slice after the newest the newest: an array a reset kept is
// cleared and taken again (its size is the one the sizing gives, which never
// changes), otherwise sbbf_init() sizes a new one.  On failure the chain is
// as it was.
int open_slice(sbbf_grow *f) {
  const std::uint32_t i = f->slices;
  if (i == max_slices) return BLOOM_E_ARGUMENT;
  std::uint64_t capacity = 0;
  double rate = 0.0;
  if (!tarnwick_grow_slice_sizing(f->initial, f->error, f->growth, i, &capacity, &rate))
    return BLOOM_E_ARGUMENT;
  if (i < f->kept) {
    sbbf_reset(f->slice[i]);
  } else {
    sbbf *s = nullptr;
    const int result = sbbf_init(&s, capacity, rate);
    if (result != BLOOM_OK) return result;
    f->slice[i] = s;
    f->kept = i + 1;
  }
  f->slices = i + 1;
  f->newest_count = 0;
  f->newest_capacity = capacity;
  tarnwick_grow_measure(f);
  return BLOOM_OK;
}

// ---- the block code of each path -----------------------------------------

// Masks are made through a pointer, not returned: a 256-bit vector return
// from the portable template's point of view would change the ABI.
struct portable {
  using mask = detail::scalar_mask;
  static void make(std::uint32_t low, mask *m) { *m = detail::make_scalar_mask(low); }
  static int check(const std::uint32_t *b, const mask &m) {
    return detail::block_check_scalar(b, m);
  }
  static void set(std::uint32_t *b, const mask &m) { detail::block_set_scalar(b, m); }
  static void words(const mask &m, std::uint32_t *out) { std::memcpy(out, m.bit, sizeof m.bit); }
};

#if TARNWICK_SBBF_X86
struct wide {
  using mask = __m256i;
  TARNWICK_WIDE static void make(std::uint32_t low, mask *m) { *m = detail::wide_mask(low); }
  TARNWICK_WIDE static int check(const std::uint32_t *b, const mask &m) {
    return detail::block_check_wide(b, m);
  }
  TARNWICK_WIDE static void set(std::uint32_t *b, const mask &m) { detail::block_set_wide(b, m); }
  TARNWICK_WIDE static void words(const mask &m, std::uint32_t *out) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(out), m);
  }
};

bool use_wide(const sbbf_grow *f) { return f->wide != 0; }
#endif

// The chain operations are always inlined, so that in an entry point
// compiled for AVX2 the wide block code inlines into them.

// Newest first: it is the largest slice, so the one most present elements
// are in, and a hit ends the walk.  The element's mask is made once for all
// slices: they share the hash, so only the block differs.
template <class Path>
__attribute__((always_inline)) inline int chain_check(const sbbf_grow *f, std::uint64_t hash,
                                                      const typename Path::mask &m) {
  for (std::uint32_t i = f->slices; i-- > 0;) {
    const sbbf *s = f->slice[i];
    if (Path::check(detail::block_of(s->words, s->blocks, hash), m) != 0) return 1;
  }
  return 0;
}

template <class Path>
__attribute__((always_inline)) inline int chain_check(const sbbf_grow *f, std::uint64_t hash) {
  typename Path::mask m;
  Path::make(detail::low_half(hash), &m);
  return chain_check<Path>(f, hash, m);
}

// How much setting the element's bits raises the block's weight: each word
// gains one bit or none.  The mask's words are in the array's byte order,
// and bit counts do not depend on it.
template <class Path>
__attribute__((always_inline)) inline std::uint64_t weight_rise(const std::uint32_t *block,
                                                                const typename Path::mask &m) {
  alignas(32) std::uint32_t bit[detail::block_words];
  Path::words(m, bit);
  std::uint64_t c[detail::block_words];
  std::uint64_t d[detail::block_words];
  for (std::uint32_t i = 0; i < detail::block_words; i++) {
    c[i] = static_cast<std::uint64_t>(__builtin_popcount(block[i]));
    d[i] = c[i] + ((bit[i] & ~block[i]) != 0 ? 1 : 0);
  }
  // Multiplied as a tree: three multiplications deep, not seven.
  const std::uint64_t before = ((c[0] * c[1]) * (c[2] * c[3])) * ((c[4] * c[5]) * (c[6] * c[7]));
  const std::uint64_t after = ((d[0] * d[1]) * (d[2] * d[3])) * ((d[4] * d[5]) * (d[6] * d[7]));
  return after - before;
}

// Only an element no slice reports is added, and counted; the slice it goes
// to is started first when the newest is full (its count at its capacity,
// or its measured rate, with this element, at 1.1 times its share), so no
// slice ever holds more than it was sized for.
template <class Path>
__attribute__((always_inline)) inline int chain_add(sbbf_grow *f, std::uint64_t hash) {
  typename Path::mask m;
  Path::make(detail::low_half(hash), &m);
  if (chain_check<Path>(f, hash, m) != 0) return 1;
  if (f->newest_count == f->newest_capacity && open_slice(f) != BLOOM_OK) return -1;
  sbbf *s = f->slice[f->slices - 1];
  std::uint32_t *block = detail::block_of(s->words, s->blocks, hash);
  std::uint64_t rise = weight_rise<Path>(block, m);
  // An empty slice takes any element, so a slice too small for one element's
  // bits cannot grow the chain without end.
  if (f->newest_weight + static_cast<double>(rise) >= f->newest_limit && f->newest_count > 0) {
    if (open_slice(f) != BLOOM_OK) return -1;
    s = f->slice[f->slices - 1];
    block = detail::block_of(s->words, s->blocks, hash);
    rise = weight_rise<Path>(block, m);
  }
  Path::set(block, m);
  f->newest_count++;
  f->newest_weight += static_cast<double>(rise);
  return 0;
}

// ---- batches -------------------------------------------------------------
// Worked in groups: the next group's elements are hashed and their blocks in
// every slice fetched while the current group's, fetched one group earlier,
// are tested, so a chain of k slices has up to k loads of each of a group's
// elements in flight at once.  Groups of 8 to 64 measured alike at a
// thousandfold growth (within the machine's noise); 32 it is.  Each element is tested and
// added strictly in order against the chain as it is then, so a repeat sees
// its earlier copy and a slice started mid-batch takes what follows; a
// prefetch made for the chain before the slice started is only a hint.

constexpr std::size_t group = 32;

struct pointer_elements {
  const void *const *data;
  const std::size_t *lens;
  bool refused(std::size_t i) const { return data[i] == nullptr && lens[i] != 0; }
  std::uint64_t hash(std::size_t i) const { return detail::hash_of(data[i], lens[i]); }
};

struct hashed_elements {
  const std::uint64_t *hashes;
  static bool refused(std::size_t /*i*/) { return false; }
  std::uint64_t hash(std::size_t i) const { return hashes[i]; }
};

struct staged {
  std::uint64_t hash;
  bool refused;
};

template <class Source>
__attribute__((always_inline)) inline void stage(const sbbf_grow *f, const Source &source,
                                                 std::size_t begin, std::size_t n, staged *out) {
  for (std::size_t k = 0; k < n; k++) {
    const std::size_t i = begin + k;
    out[k].refused = source.refused(i);
    if (out[k].refused) continue;
    out[k].hash = source.hash(i);
    for (std::uint32_t j = 0; j < f->slices; j++) {
      const sbbf *s = f->slice[j];
      __builtin_prefetch(detail::block_of(s->words, s->blocks, out[k].hash), 1, 3);
    }
  }
}

inline std::size_t group_length(std::size_t begin, std::size_t count) {
  return count - begin < group ? count - begin : group;
}

// `Filter` is const sbbf_grow for checks, sbbf_grow for adds; `apply` is the
// single-element operation.
template <class Filter, class Source, class Apply>
__attribute__((always_inline)) inline std::size_t chain_batch(Filter *f, const Source &source,
                                                              std::size_t count, int *results,
                                                              Apply apply) {
  staged s[2][group];
  std::size_t ones = 0;
  stage(f, source, 0, group_length(0, count), s[0]);
  for (std::size_t begin = 0, g = 0; begin < count; begin += group, g ^= 1U) {
    if (begin + group < count)
      stage(f, source, begin + group, group_length(begin + group, count), s[g ^ 1U]);
    for (std::size_t k = 0, n = group_length(begin, count); k < n; k++) {
      const int result = s[g][k].refused ? -1 : apply(f, s[g][k].hash);
      if (results != nullptr) results[begin + k] = result;
      ones += result == 1 ? 1U : 0U;
    }
  }
  return ones;
}

template <class Path, class Source>
__attribute__((always_inline)) inline std::size_t check_batch(const sbbf_grow *f,
                                                              const Source &source,
                                                              std::size_t count, int *results) {
  return chain_batch(f, source, count, results,
                     [](const sbbf_grow *g, std::uint64_t h) { return chain_check<Path>(g, h); });
}

template <class Path, class Source>
__attribute__((always_inline)) inline std::size_t add_batch(sbbf_grow *f, const Source &source,
                                                            std::size_t count, int *results) {
  return chain_batch(f, source, count, results,
                     [](sbbf_grow *g, std::uint64_t h) { return chain_add<Path>(g, h); });
}

// ---- entry points of each path ---------------------------------------------

template <class Path>
struct entry {
  static int add(sbbf_grow *f, std::uint64_t h) { return chain_add<Path>(f, h); }
  static int check(const sbbf_grow *f, std::uint64_t h) { return chain_check<Path>(f, h); }
  static std::size_t add_pointers(sbbf_grow *f, const pointer_elements &e, std::size_t n, int *r) {
    return add_batch<Path>(f, e, n, r);
  }
  static std::size_t check_pointers(const sbbf_grow *f, const pointer_elements &e, std::size_t n,
                                    int *r) {
    return check_batch<Path>(f, e, n, r);
  }
  static std::size_t add_hashes(sbbf_grow *f, const hashed_elements &e, std::size_t n, int *r) {
    return add_batch<Path>(f, e, n, r);
  }
  static std::size_t check_hashes(const sbbf_grow *f, const hashed_elements &e, std::size_t n,
                                  int *r) {
    return check_batch<Path>(f, e, n, r);
  }
};

#if TARNWICK_SBBF_X86
// The same entry points compiled for AVX2, which is what lets the wide block
// code inline into the loops.
struct wide_entry {
  TARNWICK_WIDE static int add(sbbf_grow *f, std::uint64_t h) { return chain_add<wide>(f, h); }
  TARNWICK_WIDE static int check(const sbbf_grow *f, std::uint64_t h) {
    return chain_check<wide>(f, h);
  }
  TARNWICK_WIDE static std::size_t add_pointers(sbbf_grow *f, const pointer_elements &e,
                                                std::size_t n, int *r) {
    return add_batch<wide>(f, e, n, r);
  }
  TARNWICK_WIDE static std::size_t check_pointers(const sbbf_grow *f, const pointer_elements &e,
                                                  std::size_t n, int *r) {
    return check_batch<wide>(f, e, n, r);
  }
  TARNWICK_WIDE static std::size_t add_hashes(sbbf_grow *f, const hashed_elements &e, std::size_t n,
                                              int *r) {
    return add_batch<wide>(f, e, n, r);
  }
  TARNWICK_WIDE static std::size_t check_hashes(const sbbf_grow *f, const hashed_elements &e,
                                                std::size_t n, int *r) {
    return check_batch<wide>(f, e, n, r);
  }
};
#define TARNWICK_GROW_DISPATCH(f, call) (use_wide(f) ? wide_entry::call : entry<portable>::call)
#else
#define TARNWICK_GROW_DISPATCH(f, call) (entry<portable>::call)
#endif

void refuse_all(int *results, std::size_t count) {
  if (results == nullptr) return;
  for (std::size_t i = 0; i < count; i++) results[i] = -1;
}

}  // namespace

int sbbf_grow_init(sbbf_grow **filter, uint64_t initial, double error, unsigned growth) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (initial == 0 || !(error > 0.0 && error < 1.0) || (growth != 0 && growth != 2 && growth != 4))
    return BLOOM_E_ARGUMENT;
  sbbf_grow *f =
      tarnwick_grow_record(initial, error, growth == 0 ? detail::default_growth : growth);
  if (f == nullptr) return BLOOM_E_NOMEM;
  const int result = open_slice(f);
  if (result != BLOOM_OK) {
    tarnwick_grow_release(f);
    return result;
  }
  f->wide = f->slice[0]->wide;
  *filter = f;
  return BLOOM_OK;
}

void sbbf_grow_free(sbbf_grow *filter) {
  if (filter != nullptr) tarnwick_grow_release(filter);
}

int sbbf_grow_add(sbbf_grow *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
  return TARNWICK_GROW_DISPATCH(filter, add(filter, detail::hash_of(data, len)));
}

int sbbf_grow_check(const sbbf_grow *filter, const void *data, size_t len) {
  if (filter == nullptr || (data == nullptr && len != 0)) return -1;
  return TARNWICK_GROW_DISPATCH(filter, check(filter, detail::hash_of(data, len)));
}

int sbbf_grow_add_hash(sbbf_grow *filter, uint64_t hash) {
  if (filter == nullptr) return -1;
  return TARNWICK_GROW_DISPATCH(filter, add(filter, hash));
}

int sbbf_grow_check_hash(const sbbf_grow *filter, uint64_t hash) {
  if (filter == nullptr) return -1;
  return TARNWICK_GROW_DISPATCH(filter, check(filter, hash));
}

size_t sbbf_grow_add_batch(sbbf_grow *filter, const void *const *data, const size_t *lens,
                           size_t count, int *results) {
  if (filter == nullptr || count == 0) {
    refuse_all(results, count);
    return 0;
  }
  const pointer_elements elements{data, lens};
  return TARNWICK_GROW_DISPATCH(filter, add_pointers(filter, elements, count, results));
}

size_t sbbf_grow_check_batch(const sbbf_grow *filter, const void *const *data, const size_t *lens,
                             size_t count, int *results) {
  if (filter == nullptr || count == 0) {
    refuse_all(results, count);
    return 0;
  }
  const pointer_elements elements{data, lens};
  return TARNWICK_GROW_DISPATCH(filter, check_pointers(filter, elements, count, results));
}

size_t sbbf_grow_add_hash_batch(sbbf_grow *filter, const uint64_t *hashes, size_t count,
                                int *results) {
  if (filter == nullptr || count == 0) {
    refuse_all(results, count);
    return 0;
  }
  const hashed_elements elements{hashes};
  return TARNWICK_GROW_DISPATCH(filter, add_hashes(filter, elements, count, results));
}

size_t sbbf_grow_check_hash_batch(const sbbf_grow *filter, const uint64_t *hashes, size_t count,
                                  int *results) {
  if (filter == nullptr || count == 0) {
    refuse_all(results, count);
    return 0;
  }
  const hashed_elements elements{hashes};
  return TARNWICK_GROW_DISPATCH(filter, check_hashes(filter, elements, count, results));
}

uint32_t sbbf_grow_slices(const sbbf_grow *filter) {
  return filter == nullptr ? 0 : filter->slices;
}

uint64_t sbbf_grow_bytes(const sbbf_grow *filter) {
  if (filter == nullptr) return 0;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < filter->slices; i++)
    total += std::uint64_t{filter->slice[i]->blocks} * detail::block_bytes;
  return total;
}

// Every slice but the newest is full: it holds exactly its capacity.
uint64_t sbbf_grow_count(const sbbf_grow *filter) {
  if (filter == nullptr) return 0;
  std::uint64_t total = filter->newest_count;
  for (std::uint32_t i = 0; i + 1 < filter->slices; i++) total += filter->slice[i]->entries;
  return total;
}

uint64_t sbbf_grow_initial(const sbbf_grow *filter) {
  return filter == nullptr ? 0 : filter->initial;
}

double sbbf_grow_error(const sbbf_grow *filter) { return filter == nullptr ? NAN : filter->error; }

unsigned sbbf_grow_growth(const sbbf_grow *filter) {
  return filter == nullptr ? 0 : filter->growth;
}

const sbbf *sbbf_grow_slice(const sbbf_grow *filter, uint32_t slice) {
  if (filter == nullptr || slice >= filter->slices) return nullptr;
  return filter->slice[slice];
}

double sbbf_grow_estimate_count(const sbbf_grow *filter) {
  if (filter == nullptr) return NAN;
  double total = 0.0;
  for (std::uint32_t i = 0; i < filter->slices; i++) total += sbbf_estimate_count(filter->slice[i]);
  return total;
}

// The element is missed only when every slice misses it, and the slices'
// answers are independent (see the top of this file).
double sbbf_grow_estimate_fpr(const sbbf_grow *filter) {
  if (filter == nullptr) return NAN;
  double missed = 1.0;
  for (std::uint32_t i = 0; i < filter->slices; i++)
    missed *= 1.0 - sbbf_estimate_fpr(filter->slice[i]);
  return 1.0 - missed;
}

// The later slices are cleared when growth takes them again (open_slice), so
// a reset writes the first slice only.
int sbbf_grow_reset(sbbf_grow *filter) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  sbbf_reset(filter->slice[0]);
  filter->slices = 1;
  filter->newest_count = 0;
  filter->newest_capacity = filter->slice[0]->entries;
  tarnwick_grow_measure(filter);
  return BLOOM_OK;
}
