// tarnwick for C++ (C++17 and later): owning classes over the C API of
// <tarnwick/bloom.h> and <tarnwick/sbbf.h>, with errors as exceptions.
//
//     tarnwick::split_block_filter seen(1000000, 0.01);   // throws on refusal
//     seen.insert("alice");                               // std::string_view
//     seen.insert(std::int64_t{42});                      // its 8 little-endian bytes
//     if (seen.contains("alice")) { possibly present }
//     seen.save("seen.tw");
//
// Two classes, one per layout: split_block_filter (Parquet's split-block
// filter, sbbf.h) and blocked_filter (bloom.h's layout, sized with
// bloom_init_accurate()).  Both are move-only: each owns one filter and
// releases it in its destructor.  A moved-from object owns nothing; every
// operation on it but assignment and destruction throws tarnwick::error with
// errc::not_ready.
//
// Elements.  insert() and contains() take
//   - std::string_view (and so std::string and string literals): the bytes;
//   - (const void *data, std::size_t size): the bytes;
//   - std::span<const std::byte>, when compiled as C++20 or later;
//   - an integer or floating-point value: its own width's bytes in
//     little-endian order on every host (std::int32_t 4 bytes, std::int64_t 8,
//     float 4, double 8; bool and long double are refused at compile time).
//     This is Parquet's plain encoding of INT32, INT64, FLOAT and DOUBLE, and
//     what tarnwick's Python module hashes for a Python int (8 bytes, signed;
//     a Python bool too, which here is std::int64_t{b}) or float (8 bytes), so
//     std::int64_t and double keys give the bits Python gives, as the same
//     bytes do from C and the tarnwick tool.  A char is its one byte, as the
//     string of it.
// insert() returns true when the filter changed (the element was certainly
// not in it), false when it was possibly present already, as std::set's
// insert tells whether it inserted.  contains() is true for possibly present
// (false positives at about the sized rate), false for certainly never added.
//
// Bulk.  insert_all(range), contains_all(range, out) and count_present(range)
// take any range whose elements are strings (convertible to std::string_view)
// or numbers, and go through the C batch calls, which hash a group of
// elements and fetch their blocks before touching any, several times faster
// than single calls on a filter larger than the caches.  A split-block
// filter's numbers go to the fixed-width calls (sbbf_add_fixed()), read in
// place when the range holds them end to end (std::vector, std::array, a
// plain array, std::span) on a little-endian host, else copied a group at a
// time.  The results are those of single calls in order.
//
// Errors are exceptions of class tarnwick::error, a std::system_error whose
// code() holds the C result code in tarnwick::category() (compare it with
// tarnwick::errc values) and whose what() includes bloom_strerror()'s text.
// No function here returns a result code; none prints.
//
// Threads: as the C API.  Any number of threads may call the const members
// of one filter at once; insert(), insert_all(), clear(), |= and &= need the
// filter to themselves.
//
// The split-block filter's insert() and contains() run inline in the caller:
// the layout is a published standard, so the header can hash the element and
// set or test its block without a call into the library.  The block operation
// is AVX2 when the including file is compiled with AVX2 (-mavx2, or a -march
// that has it), portable code otherwise; both give exactly the library's
// bits.  Build every file of a program with the same instruction-set flags:
// these members are forced inline, but a file built for AVX2 runs AVX2
// instructions.  The hash is XXH64 with seed 0, written out in this header
// and forced inline, so that a number's insert() or contains() is
// straight-line code with no call at all; with TARNWICK_INLINE_HASH defined
// to 0 the header calls the library's sbbf_hash() instead and probes inline
// all the same.
#ifndef TARNWICK_TARNWICK_HPP
#define TARNWICK_TARNWICK_HPP

#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>
#if __cplusplus >= 202002L
#include <span>
#endif

// 1 (the default): XXH64 runs inline, written out below; 0: the header calls
// the library's sbbf_hash() for it and probes inline all the same.
#ifndef TARNWICK_INLINE_HASH
#define TARNWICK_INLINE_HASH 1
#endif

#if defined(__AVX2__) && (defined(__x86_64__) || defined(_M_X64) || defined(__i386__))
#include <immintrin.h>
#define TARNWICK_PROBE_PATH avx2
#else
#define TARNWICK_PROBE_PATH portable
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_HOT inline __attribute__((always_inline))
#define TARNWICK_COLD __attribute__((noinline, cold))
#else
#define TARNWICK_HOT inline
#define TARNWICK_COLD
#endif

namespace tarnwick {

// ---- errors ------------------------------------------------------------------

// The C API's result codes (bloom.h), for comparing with error::code():
//     catch (const tarnwick::error &e) { if (e.code() == tarnwick::errc::io) ... }
enum class errc : int {
  argument = BLOOM_E_ARGUMENT,    // a request the C function refuses
  not_ready = BLOOM_E_NOT_READY,  // a moved-from object
  io = BLOOM_E_IO,                // a file could not be opened, read or written
  format = BLOOM_E_FORMAT,        // the bytes are no tarnwick filter
  version = BLOOM_E_VERSION,      // a format newer than this library
  corrupt = BLOOM_E_CORRUPT,      // damaged bytes
  nomem = BLOOM_E_NOMEM,          // out of memory
  size = BLOOM_E_SIZE,            // a buffer too small
  mismatch = BLOOM_E_MISMATCH,    // filters of different shape combined
  layout = BLOOM_E_LAYOUT,        // a filter file of the other layout
};

namespace impl {

class category_type final : public std::error_category {
 public:
  const char *name() const noexcept override { return "tarnwick"; }
  std::string message(int code) const override { return bloom_strerror(code); }
  // So that generic tests work too: e == std::errc::not_enough_memory.
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case BLOOM_E_ARGUMENT:
        return std::errc::invalid_argument;
      case BLOOM_E_IO:
        return std::errc::io_error;
      case BLOOM_E_NOMEM:
        return std::errc::not_enough_memory;
      default:
        return {code, *this};
    }
  }
};

}  // namespace impl

// The category of the BLOOM_E_* codes: name "tarnwick", message()
// bloom_strerror()'s text.  One object per program.
inline const std::error_category &category() noexcept {
  static const impl::category_type instance;
  return instance;
}

inline std::error_code make_error_code(errc code) noexcept {
  return {static_cast<int>(code), category()};
}

// What every function here throws for a refusal.  code() is the C result
// code in category(); what() names the operation and gives bloom_strerror()'s
// text.  For errc::io, os_error() is the errno of the failed system call (in
// std::generic_category()), and what() has its text too; otherwise it is
// empty.
class error : public std::system_error {
 public:
  error(int code, const std::string &operation, int os_errno = 0)
      : std::system_error(code, category(), describe(operation, os_errno)), os_errno_(os_errno) {}

  std::error_code os_error() const noexcept {
    return os_errno_ == 0 ? std::error_code() : std::error_code(os_errno_, std::generic_category());
  }

 private:
  static std::string describe(const std::string &operation, int os_errno) {
    std::string text = "tarnwick: " + operation;
    if (os_errno != 0) text += " (" + std::generic_category().message(os_errno) + ")";
    return text;
  }

  int os_errno_;
};

namespace impl {

// Kept out of line and cold, so that the inline operations carry only a
// compare and a never-taken branch for their refusals.
[[noreturn]] TARNWICK_COLD inline void fail(int code, const char *operation) {
  throw error(code, operation);
}

[[noreturn]] TARNWICK_COLD inline void fail_file(int code, const char *operation,
                                                 const std::filesystem::path &path) {
  const int os_errno = code == BLOOM_E_IO ? errno : 0;  // before anything can change it
  throw error(code, std::string(operation) + " '" + path.string() + "'", os_errno);
}

inline void check(int code, const char *operation) {
  if (code != BLOOM_OK) fail(code, operation);
}

// ---- element bytes -----------------------------------------------------------

// Numbers are hashed at their own width, bool (whose width and bytes say
// nothing about its meaning) and non-IEEE or padded floating types aside.
template <typename T>
inline constexpr bool is_number_v = (std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                                    (std::is_floating_point_v<T> &&
                                     std::numeric_limits<T>::is_iec559 &&
                                     (sizeof(T) == 4 || sizeof(T) == 8));

template <typename T>
using unsigned_of =
    std::conditional_t<std::is_integral_v<T>, std::make_unsigned<T>,
                       std::conditional<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;

template <typename T>
struct number_bytes {
  unsigned char bytes[sizeof(T)];
};

// The value's bytes least significant first.  Written with one store of the
// whole value where the host is little-endian: the hash then reads them back
// with one load of the same width, which the processor forwards from the
// store.  Stored a byte at a time (as compilers may leave a shift loop), the
// load could not be forwarded and would wait for the stores to reach the
// cache, behind every older instruction, among them the previous element's
// block load: a large filter would then pay a full memory latency per call.
template <typename T>
TARNWICK_HOT number_bytes<T> little_endian(T value) noexcept {
  using U = typename unsigned_of<T>::type;
  U bits;
  std::memcpy(&bits, &value, sizeof bits);
  number_bytes<T> out;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out.bytes, &bits, sizeof bits);
#else
  for (std::size_t i = 0; i < sizeof bits; i++)
    out.bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
#endif
  return out;
}

// ---- the split-block layout, inline ------------------------------------------

#if TARNWICK_INLINE_HASH
// XXH64 with seed 0, the layout's hash, in the header so that the compiler
// sees all of it: for a number, whose length is known when compiled, every
// length test and tail loop folds away and what stays is straight-line code
// (for 8 bytes one round, the merge and the avalanche, five multiplies), with
// no call and no store of the key.  Forced inline because compilers judge the
// general form too large to inline by themselves.  Keys are read with memcpy
// (any alignment, no aliasing question) as little-endian words, as XXH64
// defines them.
namespace xxh64 {

inline constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
inline constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
inline constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;
inline constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ULL;
inline constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ULL;

TARNWICK_HOT std::uint64_t rotl(std::uint64_t x, int r) noexcept {
  return (x << r) | (x >> (64 - r));
}

TARNWICK_HOT std::uint64_t read64(const unsigned char *p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

TARNWICK_HOT std::uint64_t read32(const unsigned char *p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

TARNWICK_HOT std::uint64_t mix(std::uint64_t acc, std::uint64_t lane) noexcept {
  return rotl(acc + lane * prime2, 31) * prime1;
}

TARNWICK_HOT std::uint64_t merge(std::uint64_t h, std::uint64_t acc) noexcept {
  return (h ^ mix(0, acc)) * prime1 + prime4;
}

// The last len < 32 bytes at p into h, and the avalanche.
TARNWICK_HOT std::uint64_t finish(std::uint64_t h, const unsigned char *p,
                                  std::size_t len) noexcept {
  for (; len >= 8; len -= 8, p += 8) h = rotl(h ^ mix(0, read64(p)), 27) * prime1 + prime4;
  if (len >= 4) {
    h = rotl(h ^ read32(p) * prime1, 23) * prime2 + prime3;
    len -= 4;
    p += 4;
  }
  for (; len > 0; len--, p++) h = rotl(h ^ *p * prime5, 11) * prime1;
  h = (h ^ (h >> 33)) * prime2;
  h = (h ^ (h >> 29)) * prime3;
  return h ^ (h >> 32);
}

// 32 bytes and more: four lanes of 8-byte rounds, merged.  Not forced
// inline: its four accumulators would cost every short key's caller
// register saves.
inline std::uint64_t long_input(const unsigned char *p, std::size_t len) noexcept {
  std::uint64_t v1 = prime1 + prime2;
  std::uint64_t v2 = prime2;
  std::uint64_t v3 = 0;
  std::uint64_t v4 = 0 - prime1;
  const unsigned char *const limit = p + (len - 32);
  do {
    v1 = mix(v1, read64(p));
    v2 = mix(v2, read64(p + 8));
    v3 = mix(v3, read64(p + 16));
    v4 = mix(v4, read64(p + 24));
    p += 32;
  } while (p <= limit);
  std::uint64_t h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
  h = merge(merge(merge(merge(h, v1), v2), v3), v4);
  return finish(h + len, p, len & 31);
}

TARNWICK_HOT std::uint64_t hash(const void *data, std::size_t len) noexcept {
  const auto *p = static_cast<const unsigned char *>(data);
  if (len >= 32) return long_input(p, len);
  return finish(prime5 + len, p, len);
}

}  // namespace xxh64
#endif

TARNWICK_HOT std::uint64_t sbbf_hash_of(const void *data, std::size_t size) noexcept {
#if TARNWICK_INLINE_HASH
  return xxh64::hash(data, size);
#else
  return ::sbbf_hash(data, size);
#endif
}

// Parquet's eight odd multipliers: word i of an element's block gets the bit
// numbered by the top five bits of low * salt[i], the best-mixed bits of the
// product.
inline constexpr std::uint32_t salt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                          0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

// The block is the top half of the hash scaled to [0, blocks): a multiply and
// a shift, no division, and bits the low half (the bit choice) does not use.
TARNWICK_HOT std::uint32_t *block_of(std::uint32_t *words, std::uint32_t blocks,
                                     std::uint64_t hash) noexcept {
  return words + (((hash >> 32) * blocks) >> 32) * 8;
}

// One namespace per path, so that the two never share a mangled name even
// when files of one program are compiled for different instruction sets.
namespace portable {

// Words are stored little-endian (the array is Parquet's bitset on any host).
TARNWICK_HOT std::uint32_t le(std::uint32_t word) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(word);
#else
  return word;
#endif
}

TARNWICK_HOT std::uint32_t bit(std::uint32_t low, int i) noexcept {
  return std::uint32_t{1} << ((low * salt[i]) >> 27);
}

// True when some bit was clear: the filter changed.
TARNWICK_HOT bool block_insert(std::uint32_t *block, std::uint32_t low) noexcept {
  std::uint32_t missing = 0;
  for (int i = 0; i < 8; i++) {
    const std::uint32_t word = le(block[i]);
    missing |= bit(low, i) & ~word;
    block[i] = le(word | bit(low, i));
  }
  return missing != 0;
}

TARNWICK_HOT bool block_contains(const std::uint32_t *block, std::uint32_t low) noexcept {
  std::uint32_t missing = 0;
  for (int i = 0; i < 8; i++) missing |= bit(low, i) & ~le(block[i]);
  return missing == 0;
}

}  // namespace portable

#if defined(__AVX2__) && (defined(__x86_64__) || defined(_M_X64) || defined(__i386__))
namespace avx2 {

// The eight words are eight lanes of the same work: one multiply, one shift
// and one variable shift make the whole mask.
TARNWICK_HOT __m256i mask(std::uint32_t low) noexcept {
  const __m256i salts = _mm256_setr_epi32(static_cast<int>(salt[0]), static_cast<int>(salt[1]),
                                          static_cast<int>(salt[2]), static_cast<int>(salt[3]),
                                          static_cast<int>(salt[4]), static_cast<int>(salt[5]),
                                          static_cast<int>(salt[6]), static_cast<int>(salt[7]));
  const __m256i products = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(low)), salts);
  return _mm256_sllv_epi32(_mm256_set1_epi32(1), _mm256_srli_epi32(products, 27));
}

// testc is 1 when the mask has no bit outside the block.  The store is
// unconditional: a branch on it costs more than rewriting a line that the
// load has just brought in.  Unaligned forms, which cost nothing on aligned
// blocks, so that no alignment of the array is assumed.
TARNWICK_HOT bool block_insert(std::uint32_t *block, std::uint32_t low) noexcept {
  const __m256i bits = mask(low);
  auto *lane = reinterpret_cast<__m256i *>(block);
  const __m256i word = _mm256_loadu_si256(lane);
  _mm256_storeu_si256(lane, _mm256_or_si256(word, bits));
  return _mm256_testc_si256(word, bits) == 0;
}

TARNWICK_HOT bool block_contains(const std::uint32_t *block, std::uint32_t low) noexcept {
  const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(block));
  return _mm256_testc_si256(word, mask(low)) != 0;
}

}  // namespace avx2
#endif

// ---- bulk --------------------------------------------------------------------

inline constexpr std::size_t chunk = 256;

// One group of a range's elements in the C batch calls' form: a pointer and
// a length each.  Numbers (for the blocked layout, which has no fixed-width
// batch) are also copied end to end as their little-endian bytes, which the
// pointers point into.
struct element_chunk {
  const void *data[chunk];
  std::size_t sizes[chunk];
  int results[chunk];
  unsigned char numbers[chunk * 8];
};

template <typename Range>
using element_of =
    std::remove_cv_t<std::remove_reference_t<decltype(*std::begin(std::declval<const Range &>()))>>;

template <typename Range>
constexpr void check_range() {
  using E = element_of<Range>;
  // A string is a range of chars, but taking each char for an element is
  // never what a caller of insert_all("...") means.
  static_assert(!std::is_convertible_v<const Range &, std::string_view>,
                "tarnwick: a string is one element: insert() it, or pass a range of strings");
  static_assert(is_number_v<E> || std::is_convertible_v<const E &, std::string_view>,
                "tarnwick: elements must be numbers or convertible to std::string_view");
  // A string made on the fly by the range (a prvalue std::string) is gone
  // before the batch reads it; views and pointers are fine.
  static_assert(
      is_number_v<E> ||
          std::is_lvalue_reference_v<decltype(*std::begin(std::declval<const Range &>()))> ||
          std::is_trivially_copyable_v<E>,
      "tarnwick: a range of strings must yield references to them");
}

// Calls `batch(chunk, n)` for each group of up to `chunk` elements, in order,
// and returns the sum of what it returns.
template <typename Range, typename Batch>
std::size_t for_chunks(const Range &elements, Batch &&batch) {
  using E = element_of<Range>;
  check_range<Range>();
  element_chunk c;
  std::size_t n = 0;
  std::size_t total = 0;
  for (auto &&element : elements) {
    if constexpr (is_number_v<E>) {
      const number_bytes<E> bytes = little_endian<E>(element);
      unsigned char *at = c.numbers + n * sizeof(E);
      std::memcpy(at, bytes.bytes, sizeof(E));
      c.data[n] = at;
      c.sizes[n] = sizeof(E);
    } else {
      const std::string_view view = element;
      c.data[n] = view.data();
      c.sizes[n] = view.size();
    }
    if (++n == chunk) {
      total += batch(c, n);
      n = 0;
    }
  }
  if (n != 0) total += batch(c, n);
  return total;
}

template <typename Out>
void copy_results(const int *results, std::size_t n, Out &out) {
  for (std::size_t i = 0; i < n; i++) *out++ = results[i] == 1;
}

// A range whose numbers lie end to end in memory (std::vector, std::array,
// a plain array, std::span): on a little-endian host those bytes already are
// the elements' encoding, so the fixed-width calls read them in place.
template <typename Range, typename = void>
struct in_place : std::false_type {};
template <typename Range>
struct in_place<Range, std::void_t<decltype(std::data(std::declval<const Range &>())),
                                   decltype(std::size(std::declval<const Range &>()))>>
    : std::bool_constant<
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
          std::is_same_v<const element_of<Range> *,
                         decltype(std::data(std::declval<const Range &>()))>
#else
          false
#endif
          > {
};

// Calls `batch(bytes, n)` over the range's numbers in order, at most `most`
// at a time, each number as its sizeof(E) little-endian bytes end to end (in
// place where in_place holds, else copied by groups of `chunk`); returns the
// sum of what it returns.
template <typename Range, typename Batch>
std::size_t for_numbers(const Range &elements, std::size_t most, Batch &&batch) {
  using E = element_of<Range>;
  check_range<Range>();
  std::size_t total = 0;
  if constexpr (in_place<Range>::value) {
    const E *first = std::data(elements);
    const std::size_t count = std::size(elements);
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = count - done < most ? count - done : most;
      total += batch(first + done, n);
      done += n;
    }
  } else {
    unsigned char bytes[chunk * sizeof(E)];
    std::size_t n = 0;
    for (auto &&element : elements) {
      const number_bytes<E> b = little_endian<E>(element);
      std::memcpy(bytes + n * sizeof(E), b.bytes, sizeof(E));
      if (++n == chunk) {
        total += batch(bytes, n);
        n = 0;
      }
    }
    if (n != 0) total += batch(bytes, n);
  }
  return total;
}

}  // namespace impl

// ---- split_block_filter --------------------------------------------------------

// A split-block filter (sbbf.h): one 32-byte block per element, XXH64, the
// bitset Parquet stores.
class split_block_filter {
 public:
  // The fewest blocks whose expected false-positive rate with `entries`
  // distinct elements is at most `error` (sbbf_init()).  Throws errc::argument
  // (entries 0, error not in (0, 1), or no size below 2^31 blocks reaches it)
  // or errc::nomem.
  split_block_filter(std::uint64_t entries, double error) {
    impl::check(sbbf_init(&filter_, entries, error), "cannot create a split-block filter");
    attach();
  }

  // Takes over a filter made by the C API (it must not be freed elsewhere);
  // throws errc::argument for nullptr.
  explicit split_block_filter(sbbf *owned) : filter_(owned) {
    if (owned == nullptr) impl::fail(BLOOM_E_ARGUMENT, "cannot adopt a null sbbf");
    attach();
  }

  // A filter of exactly `blocks` blocks, as Parquet writers size them
  // (sbbf_init_blocks()): errc::argument unless 1 <= blocks < 2^31,
  // errc::nomem.
  static split_block_filter with_blocks(std::uint32_t blocks) {
    sbbf *f = nullptr;
    impl::check(sbbf_init_blocks(&f, blocks), "cannot create a split-block filter");
    return split_block_filter(f);
  }

  // A filter holding a copy of a Parquet bitset (sbbf_from_bitset()):
  // errc::argument unless `bytes` is a non-zero multiple of 32 below 2^36 and
  // bitset is not null; errc::nomem.
  static split_block_filter from_bitset(const void *bitset, std::size_t bytes) {
    sbbf *f = nullptr;
    impl::check(sbbf_from_bitset(&f, bitset, bytes), "cannot create a split-block filter");
    return split_block_filter(f);
  }

  // The filter of a tarnwick file (sbbf_load()).  Throws errc::io (os_error()
  // tells why), errc::format, errc::version, errc::layout (a blocked
  // filter's file: load it with blocked_filter::load()), errc::corrupt,
  // errc::nomem.
  static split_block_filter load(const std::filesystem::path &path) {
    sbbf *f = nullptr;
    const int code = sbbf_load(&f, path.string().c_str());
    if (code != BLOOM_OK) impl::fail_file(code, "cannot load", path);
    return split_block_filter(f);
  }

  // The filter of a tarnwick file mapped instead of copied (sbbf_open()):
  // private and copy on write, so opening is nearly free and processes that
  // query one file share its pages; inserts change this process's view only.
  // `flags` 0 or SBBF_OPEN_TRUST (skip the checksum).  Errors as load(), and
  // errc::argument for other flags.  The file must not be truncated or
  // rewritten in place while the filter lives (sbbf.h says why).
  static split_block_filter open(const std::filesystem::path &path, unsigned flags = 0) {
    sbbf *f = nullptr;
    const int code = sbbf_open(&f, path.string().c_str(), flags);
    if (code != BLOOM_OK) impl::fail_file(code, "cannot open", path);
    return split_block_filter(f);
  }

  // The filter of serialized bytes (sbbf_deserialize()); errors as load()
  // without errc::io.
  static split_block_filter deserialize(const void *data, std::size_t size) {
    sbbf *f = nullptr;
    impl::check(sbbf_deserialize(&f, data, size), "cannot read a split-block filter");
    return split_block_filter(f);
  }

  split_block_filter(split_block_filter &&other) noexcept
      : filter_(std::exchange(other.filter_, nullptr)),
        words_(std::exchange(other.words_, nullptr)),
        blocks_(std::exchange(other.blocks_, 0)) {}

  split_block_filter &operator=(split_block_filter &&other) noexcept {
    if (this != &other) {
      sbbf_free(filter_);
      filter_ = std::exchange(other.filter_, nullptr);
      words_ = std::exchange(other.words_, nullptr);
      blocks_ = std::exchange(other.blocks_, 0);
    }
    return *this;
  }

  split_block_filter(const split_block_filter &) = delete;
  split_block_filter &operator=(const split_block_filter &) = delete;
  ~split_block_filter() { sbbf_free(filter_); }

  // ---- single elements, inline (see the top of this file) ----

  TARNWICK_HOT bool insert(std::string_view element) {
    return insert_hash(impl::sbbf_hash_of(element.data(), element.size()));
  }
  // errc::argument for data null with size above 0.
  TARNWICK_HOT bool insert(const void *data, std::size_t size) {
    if (data == nullptr && size != 0) impl::fail(BLOOM_E_ARGUMENT, "null element");
    return insert_hash(impl::sbbf_hash_of(data, size));
  }
#if __cplusplus >= 202002L
  TARNWICK_HOT bool insert(std::span<const std::byte> element) {
    return insert_hash(impl::sbbf_hash_of(element.data(), element.size()));
  }
#endif
  template <typename T, std::enable_if_t<impl::is_number_v<T>, int> = 0>
  TARNWICK_HOT bool insert(T value) {
    const impl::number_bytes<T> bytes = impl::little_endian(value);
    return insert_hash(impl::sbbf_hash_of(bytes.bytes, sizeof bytes.bytes));
  }
  // An element whose hash (sbbf_hash(), or a Parquet reader's) is known.
  TARNWICK_HOT bool insert_hash(std::uint64_t hash) {
    if (words_ == nullptr) impl::fail(BLOOM_E_NOT_READY, "moved-from split_block_filter");
    return impl::TARNWICK_PROBE_PATH::block_insert(impl::block_of(words_, blocks_, hash),
                                                   static_cast<std::uint32_t>(hash));
  }

  [[nodiscard]] TARNWICK_HOT bool contains(std::string_view element) const {
    return contains_hash(impl::sbbf_hash_of(element.data(), element.size()));
  }
  [[nodiscard]] TARNWICK_HOT bool contains(const void *data, std::size_t size) const {
    if (data == nullptr && size != 0) impl::fail(BLOOM_E_ARGUMENT, "null element");
    return contains_hash(impl::sbbf_hash_of(data, size));
  }
#if __cplusplus >= 202002L
  [[nodiscard]] TARNWICK_HOT bool contains(std::span<const std::byte> element) const {
    return contains_hash(impl::sbbf_hash_of(element.data(), element.size()));
  }
#endif
  template <typename T, std::enable_if_t<impl::is_number_v<T>, int> = 0>
  [[nodiscard]] TARNWICK_HOT bool contains(T value) const {
    const impl::number_bytes<T> bytes = impl::little_endian(value);
    return contains_hash(impl::sbbf_hash_of(bytes.bytes, sizeof bytes.bytes));
  }
  [[nodiscard]] TARNWICK_HOT bool contains_hash(std::uint64_t hash) const {
    if (words_ == nullptr) impl::fail(BLOOM_E_NOT_READY, "moved-from split_block_filter");
    return impl::TARNWICK_PROBE_PATH::block_contains(impl::block_of(words_, blocks_, hash),
                                                     static_cast<std::uint32_t>(hash));
  }

  // ---- ranges, through sbbf_add_batch() and sbbf_check_batch(), numbers
  // straight through sbbf_add_fixed() and sbbf_check_fixed() ----

  // Inserts every element in order; returns how many changed the filter.
  template <typename Range>
  std::size_t insert_all(const Range &elements) {
    sbbf *f = handle();
    using E = impl::element_of<Range>;
    if constexpr (impl::is_number_v<E>) {
      return impl::for_numbers(elements, SIZE_MAX, [f](const void *bytes, std::size_t n) {
        return n - sbbf_add_fixed(f, bytes, sizeof(E), n, nullptr);
      });
    } else {
      return impl::for_chunks(elements, [f](impl::element_chunk &c, std::size_t n) {
        return n - sbbf_add_batch(f, c.data, c.sizes, n, nullptr);
      });
    }
  }

  // Writes contains() of every element, in order, to `out` (an output
  // iterator of bool, e.g. std::back_inserter(v)); returns the iterator past
  // the last.
  template <typename Range, typename Out>
  Out contains_all(const Range &elements, Out out) const {
    const sbbf *f = handle();
    using E = impl::element_of<Range>;
    if constexpr (impl::is_number_v<E>) {
      int results[impl::chunk];
      impl::for_numbers(elements, impl::chunk, [&](const void *bytes, std::size_t n) {
        const std::size_t present = sbbf_check_fixed(f, bytes, sizeof(E), n, results);
        impl::copy_results(results, n, out);
        return present;
      });
    } else {
      impl::for_chunks(elements, [f, &out](impl::element_chunk &c, std::size_t n) {
        const std::size_t present = sbbf_check_batch(f, c.data, c.sizes, n, c.results);
        impl::copy_results(c.results, n, out);
        return present;
      });
    }
    return out;
  }

  // How many elements of the range contains() would answer true for.
  template <typename Range>
  [[nodiscard]] std::size_t count_present(const Range &elements) const {
    const sbbf *f = handle();
    using E = impl::element_of<Range>;
    if constexpr (impl::is_number_v<E>) {
      return impl::for_numbers(elements, SIZE_MAX, [f](const void *bytes, std::size_t n) {
        return sbbf_check_fixed(f, bytes, sizeof(E), n, nullptr);
      });
    } else {
      return impl::for_chunks(elements, [f](impl::element_chunk &c, std::size_t n) {
        return sbbf_check_batch(f, c.data, c.sizes, n, nullptr);
      });
    }
  }

  // ---- whole filters ----

  // Union and intersection with a filter of the same block count
  // (sbbf_merge(), sbbf_intersect()); errc::mismatch otherwise, this filter
  // then unchanged.  The other may be this one.
  split_block_filter &operator|=(const split_block_filter &other) {
    impl::check(sbbf_merge(handle(), other.handle()), "cannot merge split-block filters");
    return *this;
  }
  split_block_filter &operator&=(const split_block_filter &other) {
    impl::check(sbbf_intersect(handle(), other.handle()), "cannot intersect split-block filters");
    return *this;
  }

  // Clears every bit, keeping the size (sbbf_reset()).
  void clear() { impl::check(sbbf_reset(handle()), "cannot clear a split-block filter"); }

  // Writes the filter to `path` atomically (sbbf_save()): errc::io, with
  // os_error() telling why.
  void save(const std::filesystem::path &path) const {
    const int code = sbbf_save(handle(), path.string().c_str());
    if (code != BLOOM_OK) impl::fail_file(code, "cannot save", path);
  }

  // The bytes save() writes (sbbf_serialize()).
  [[nodiscard]] std::vector<unsigned char> serialize() const {
    std::vector<unsigned char> bytes(sbbf_serialized_size(handle()));
    impl::check(sbbf_serialize(handle(), bytes.data(), bytes.size()),
                "cannot serialize a split-block filter");
    return bytes;
  }

  // ---- what it holds ----

  // The bitset as Parquet stores it (sbbf_bitset()): blocks() * 32 bytes,
  // owned by the filter and valid while it lives.
  [[nodiscard]] const void *bitset_data() const { return sbbf_bitset(handle(), nullptr); }
  [[nodiscard]] std::size_t bitset_size() const { return std::size_t{blocks()} * 32; }

  [[nodiscard]] std::uint32_t blocks() const { return sbbf_blocks(handle()); }
  // The entries and error it was sized for; 0 and NaN when it was made with
  // with_blocks() or from_bitset().
  [[nodiscard]] std::uint64_t entries() const { return sbbf_entries(handle()); }
  [[nodiscard]] double error() const { return sbbf_error(handle()); }
  [[nodiscard]] long long bits_set() const { return sbbf_bits_set(handle()); }
  [[nodiscard]] double estimate_count() const { return sbbf_estimate_count(handle()); }
  [[nodiscard]] double estimate_fpr() const { return sbbf_estimate_fpr(handle()); }

  // The C filter, for the C functions not wrapped here; still owned by this
  // object.  nullptr after a move.
  [[nodiscard]] sbbf *get() const noexcept { return filter_; }

 private:
  // The words through which insert() sets bits.  sbbf_bitset() hands them
  // out as const because its callers in general only read, but they are the
  // filter's own writable array, which this object owns through a non-const
  // handle: setting an element's bits in them is exactly what sbbf_add()
  // does, under the same one-writer rule (sbbf.h documents this use).
  void attach() noexcept {
    words_ = static_cast<std::uint32_t *>(const_cast<void *>(sbbf_bitset(filter_, nullptr)));
    blocks_ = sbbf_blocks(filter_);
  }

  sbbf *handle() const {
    if (filter_ == nullptr) impl::fail(BLOOM_E_NOT_READY, "moved-from split_block_filter");
    return filter_;
  }

  sbbf *filter_ = nullptr;
  std::uint32_t *words_ = nullptr;  // cached from filter_, so that a probe makes no call
  std::uint32_t blocks_ = 0;
};

// ---- blocked_filter --------------------------------------------------------------

// A filter of bloom.h's blocked layout, sized with bloom_init_accurate(): the
// smallest filter whose expected rate really is at most `error`.
class blocked_filter {
 public:
  // `cache_size`: bytes per bucket, 0 for 32768.  Throws errc::argument (the
  // requests bloom_init_accurate() refuses: entries 0 or above INT_MAX, error
  // not in (0, 1), a cache_size that is not 0 or a power of two from 4 to
  // 2^27, a rate no filter within 2^31 - 1 bits reaches) or errc::nomem.
  blocked_filter(std::uint64_t entries, double error, unsigned cache_size = 0) {
    if (entries == 0 || entries > static_cast<std::uint64_t>(INT_MAX))
      impl::fail(BLOOM_E_ARGUMENT, "cannot create a blocked filter");
    if (bloom_init_accurate(&rec_, static_cast<int>(entries), error, cache_size) != 0) {
      // A refused allocation leaves the computed sizing; any other refusal
      // leaves the record as it was, zero.
      impl::fail(rec_.bytes != 0 ? BLOOM_E_NOMEM : BLOOM_E_ARGUMENT,
                 "cannot create a blocked filter");
    }
  }

  // The filter of a tarnwick file (bloom_load()): errc::io (os_error() tells
  // why), errc::format, errc::version, errc::layout (a split-block filter's
  // file), errc::corrupt, errc::nomem.
  static blocked_filter load(const std::filesystem::path &path) {
    blocked_filter f;
    const int code = bloom_load(&f.rec_, path.string().c_str());
    if (code != BLOOM_OK) impl::fail_file(code, "cannot load", path);
    return f;
  }

  // The filter of serialized bytes (bloom_deserialize()); errors as load()
  // without errc::io.
  static blocked_filter deserialize(const void *data, std::size_t size) {
    blocked_filter f;
    impl::check(bloom_deserialize(&f.rec_, data, size), "cannot read a blocked filter");
    return f;
  }

  blocked_filter(blocked_filter &&other) noexcept : rec_(other.rec_) { other.rec_.ready = 0; }
  blocked_filter &operator=(blocked_filter &&other) noexcept {
    if (this != &other) {
      bloom_free(&rec_);
      rec_ = other.rec_;
      other.rec_.ready = 0;
    }
    return *this;
  }
  blocked_filter(const blocked_filter &) = delete;
  blocked_filter &operator=(const blocked_filter &) = delete;
  ~blocked_filter() { bloom_free(&rec_); }

  // ---- single elements: bloom_add() and bloom_check() ----
  // Elements as split_block_filter takes them; errc::argument for one longer
  // than INT_MAX bytes, or data null with size above 0.

  bool insert(std::string_view element) { return insert(element.data(), element.size()); }
  bool insert(const void *data, std::size_t size) {
    return bloom_add(record(), data, length(data, size)) == 0;
  }
#if __cplusplus >= 202002L
  bool insert(std::span<const std::byte> element) { return insert(element.data(), element.size()); }
#endif
  template <typename T, std::enable_if_t<impl::is_number_v<T>, int> = 0>
  bool insert(T value) {
    const impl::number_bytes<T> bytes = impl::little_endian(value);
    return insert(bytes.bytes, sizeof bytes.bytes);
  }

  [[nodiscard]] bool contains(std::string_view element) const {
    return contains(element.data(), element.size());
  }
  // bloom_check() takes a non-const record for old callers but never writes
  // to it, so a const filter may call it.
  [[nodiscard]] bool contains(const void *data, std::size_t size) const {
    return bloom_check(record(), data, length(data, size)) == 1;
  }
#if __cplusplus >= 202002L
  [[nodiscard]] bool contains(std::span<const std::byte> element) const {
    return contains(element.data(), element.size());
  }
#endif
  template <typename T, std::enable_if_t<impl::is_number_v<T>, int> = 0>
  [[nodiscard]] bool contains(T value) const {
    const impl::number_bytes<T> bytes = impl::little_endian(value);
    return contains(bytes.bytes, sizeof bytes.bytes);
  }

  // ---- ranges, through bloom_add_batch() and bloom_check_batch() ----
  // As split_block_filter's.  An element longer than INT_MAX bytes throws
  // errc::argument; the groups of 256 before its own are inserted by then.

  template <typename Range>
  std::size_t insert_all(const Range &elements) {
    bloom *b = record();
    return impl::for_chunks(elements, [b](impl::element_chunk &c, std::size_t n) {
      int lengths[impl::chunk];
      sizes_to_lengths(c, n, lengths);
      return n - static_cast<std::size_t>(
                     bloom_add_batch(b, c.data, lengths, static_cast<int>(n), nullptr));
    });
  }

  template <typename Range, typename Out>
  Out contains_all(const Range &elements, Out out) const {
    bloom *b = record();
    impl::for_chunks(elements, [b, &out](impl::element_chunk &c, std::size_t n) {
      int lengths[impl::chunk];
      sizes_to_lengths(c, n, lengths);
      const int present = bloom_check_batch(b, c.data, lengths, static_cast<int>(n), c.results);
      impl::copy_results(c.results, n, out);
      return static_cast<std::size_t>(present);
    });
    return out;
  }

  template <typename Range>
  [[nodiscard]] std::size_t count_present(const Range &elements) const {
    bloom *b = record();
    return impl::for_chunks(elements, [b](impl::element_chunk &c, std::size_t n) {
      int lengths[impl::chunk];
      sizes_to_lengths(c, n, lengths);
      return static_cast<std::size_t>(
          bloom_check_batch(b, c.data, lengths, static_cast<int>(n), nullptr));
    });
  }

  // ---- whole filters ----

  // Union and intersection with a filter of the same shape (bloom_merge(),
  // bloom_intersect()); errc::mismatch otherwise, this filter then unchanged.
  blocked_filter &operator|=(const blocked_filter &other) {
    impl::check(bloom_merge(record(), other.record()), "cannot merge blocked filters");
    return *this;
  }
  blocked_filter &operator&=(const blocked_filter &other) {
    impl::check(bloom_intersect(record(), other.record()), "cannot intersect blocked filters");
    return *this;
  }

  void clear() { impl::check(bloom_reset(record()), "cannot clear a blocked filter"); }

  void save(const std::filesystem::path &path) const {
    const int code = bloom_save(record(), path.string().c_str());
    if (code != BLOOM_OK) impl::fail_file(code, "cannot save", path);
  }

  [[nodiscard]] std::vector<unsigned char> serialize() const {
    std::vector<unsigned char> bytes(bloom_serialized_size(record()));
    impl::check(bloom_serialize(record(), bytes.data(), bytes.size()),
                "cannot serialize a blocked filter");
    return bytes;
  }

  // ---- what it holds ----

  [[nodiscard]] long long bits_set() const { return bloom_bits_set(record()); }
  [[nodiscard]] double estimate_count() const { return bloom_estimate_count(record()); }
  [[nodiscard]] double estimate_fpr() const { return bloom_estimate_fpr(record()); }

  // The record, sizing and all (bloom.h lists its fields); read it, change
  // nothing.  Throws errc::not_ready after a move.
  [[nodiscard]] const bloom &get() const { return *record(); }

 private:
  blocked_filter() = default;

  // The record as the C functions take it.  A moved-from object is refused
  // here, before bloom_add() or bloom_check() could print their not-ready
  // message.
  bloom *record() const {
    if (rec_.ready == 0) impl::fail(BLOOM_E_NOT_READY, "moved-from blocked_filter");
    return const_cast<bloom *>(&rec_);
  }

  static int length(const void *data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX) || (data == nullptr && size != 0))
      impl::fail(BLOOM_E_ARGUMENT, "element longer than INT_MAX bytes, or null");
    return static_cast<int>(size);
  }

  static void sizes_to_lengths(const impl::element_chunk &c, std::size_t n, int *lengths) {
    for (std::size_t i = 0; i < n; i++) lengths[i] = length(c.data[i], c.sizes[i]);
  }

  bloom rec_{};
};

}  // namespace tarnwick

namespace std {
template <>
struct is_error_code_enum<tarnwick::errc> : true_type {};
}  // namespace std

#undef TARNWICK_HOT
#undef TARNWICK_COLD
#undef TARNWICK_PROBE_PATH

#endif  // TARNWICK_TARNWICK_HPP
