// XXH64 of fixed-width columns eight keys at a time, for the split-block
// filter's sbbf_add_fixed() and sbbf_check_fixed() at widths 4 and 8 (the
// INT32/FLOAT and INT64/DOUBLE columns) on filters the L2 holds.
//
// XXH64 of one short key is a chain of four (width 4) or five (width 8)
// dependent 64-bit multiplies, and in the caches that chain, not the block,
// is most of an element's cost.  A column's keys are independent, so eight of
// them run the same chain in the eight 64-bit lanes of one register
// (vpmullq, AVX512DQ), and the block index, a 32 x 32-bit multiply and two
// shifts, comes out of the same lanes.  The lanes compute exactly XXH64, and
// the block work after them is the AVX2 block code run one element at a time
// in order, so the results and the bits are those of every other path,
// repeats inside a batch included.
//
// Only functions marked TARNWICK_AVX512 use the wider instructions, and the
// library calls them only when the processor reports AVX-512 F, DQ and VL;
// everything in this file is internal to it, so no out-of-line copy of a
// shared inline function built here can stand in for the baseline one.
#include "sbbf_fixed_avx512.h"

// g++ 12's unmasked AVX-512 intrinsics start from a deliberately undefined
// vector, which its -Wmaybe-uninitialized reports once they are inlined
// (fixed in later releases); the warning is silenced for those headers only.
// They are first included here, so the locations it covers are theirs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdint>

#include "sbbf_block.h"
#include "sbbf_layout.h"

#define TARNWICK_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))

namespace {

namespace d = tarnwick::detail;
namespace x = tarnwick::detail::xxh64;

TARNWICK_AVX512 inline __m512i splat(std::uint64_t v) {
  return _mm512_set1_epi64(static_cast<long long>(v));
}

TARNWICK_AVX512 inline __m512i times(__m512i a, std::uint64_t prime) {
  return _mm512_mullo_epi64(a, splat(prime));
}

TARNWICK_AVX512 inline __m512i avalanche(__m512i h) {
  h = _mm512_xor_si512(h, _mm512_srli_epi64(h, 33));
  h = times(h, x::prime2);
  h = _mm512_xor_si512(h, _mm512_srli_epi64(h, 29));
  h = times(h, x::prime3);
  return _mm512_xor_si512(h, _mm512_srli_epi64(h, 32));
}

// XXH64's short-input path at a length known when compiled, seed 0, lane by
// lane: for 8 bytes one round and the merge, for 4 the 32-bit step; then the
// avalanche.  Lanes outside `lanes` read nothing (masked loads do not fault)
// and hash a zero key, a valid element whose block is never touched.
template <std::size_t width>
TARNWICK_AVX512 inline __m512i hash8(const unsigned char *p, __mmask8 lanes) {
  static_assert(width == 4 || width == 8);
  __m512i h;
  if constexpr (width == 8) {
    const __m512i key = _mm512_maskz_loadu_epi64(lanes, p);
    const __m512i round = times(_mm512_rol_epi64(times(key, x::prime2), 31), x::prime1);
    h = _mm512_xor_si512(splat(x::prime5 + 8), round);
    h = _mm512_add_epi64(times(_mm512_rol_epi64(h, 27), x::prime1), splat(x::prime4));
  } else {
    const __m512i key = _mm512_cvtepu32_epi64(_mm256_maskz_loadu_epi32(lanes, p));
    h = _mm512_xor_si512(splat(x::prime5 + 4), times(key, x::prime1));
    h = _mm512_add_epi64(times(_mm512_rol_epi64(h, 23), x::prime2), splat(x::prime3));
  }
  return avalanche(h);
}

inline __mmask8 first_lanes(std::size_t n) {
  return n >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1U << n) - 1U);
}

// Up to `group` elements ready for their block work: the index of each
// block's first word and the hash, whose low half picks the bits.
constexpr std::size_t group = 64;

struct staged {
  alignas(64) std::uint64_t word[group];
  alignas(64) std::uint64_t hash[group];
};

// Elements [begin, begin + n) of the column, n <= group, from offset 0 of
// `out`.  A lane past n is staged too (as the zero key), never used.
template <std::size_t width>
TARNWICK_AVX512 inline void stage(__m512i blocks, const unsigned char *data, std::size_t begin,
                                  std::size_t n, staged *out) {
  for (std::size_t j = 0; j < n; j += 8) {
    const __m512i h = hash8<width>(data + (begin + j) * width, first_lanes(n - j));
    // ((h >> 32) * blocks) >> 32: the top half scaled to [0, blocks).
    const __m512i block = _mm512_srli_epi64(_mm512_mul_epu32(_mm512_srli_epi64(h, 32), blocks), 32);
    _mm512_store_si512(out->word + j, _mm512_slli_epi64(block, 3));
    _mm512_store_si512(out->hash + j, h);
  }
}

struct add_op {
  TARNWICK_AVX512 static int apply(std::uint32_t *block, std::uint32_t low) {
    return d::block_add_wide(block, low);
  }
};
struct check_op {
  TARNWICK_AVX512 static int apply(const std::uint32_t *block, std::uint32_t low) {
    return d::block_check_wide(block, low);
  }
};

template <class Op>
TARNWICK_AVX512 inline std::size_t apply(std::uint32_t *words, const staged &s, std::size_t begin,
                                         std::size_t n, int *results) {
  std::size_t ones = 0;
  for (std::size_t k = 0; k < n; k++) {
    const int r = Op::apply(words + s.word[k], static_cast<std::uint32_t>(s.hash[k]));
    if (results != nullptr) results[begin + k] = r;
    ones += static_cast<std::size_t>(r);
  }
  return ones;
}

// Each group is hashed and then applied, the processor overlapping the two.
template <class Op, std::size_t width>
TARNWICK_AVX512 std::size_t run(const sbbf *f, const void *data, std::size_t count, int *results) {
  std::uint32_t *const words = f->words;
  const __m512i blocks = splat(f->blocks);
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::size_t ones = 0;
  staged s;
  for (std::size_t begin = 0; begin < count; begin += group) {
    const std::size_t n = count - begin < group ? count - begin : group;
    stage<width>(blocks, bytes, begin, n, &s);
    ones += apply<Op>(words, s, begin, n, results);
  }
  return ones;
}

}  // namespace

std::size_t tarnwick_sbbf_add_fixed_avx512(sbbf *filter, const void *data, std::size_t width,
                                           std::size_t count, int *results) {
  return width == 4 ? run<add_op, 4>(filter, data, count, results)
                    : run<add_op, 8>(filter, data, count, results);
}

std::size_t tarnwick_sbbf_check_fixed_avx512(const sbbf *filter, const void *data,
                                             std::size_t width, std::size_t count, int *results) {
  return width == 4 ? run<check_op, 4>(filter, data, count, results)
                    : run<check_op, 8>(filter, data, count, results);
}

// The operating system must save the wider registers too; the compiler's
// check reads that from XCR0 along with the processor's flags.
bool tarnwick_processor_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
         __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0;
}
