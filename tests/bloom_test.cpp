/*
 * Pins the filter library's C interface to exact results: sizing, printed report, result codes,
 * the bits an element sets, batch answers and the life of a record. Helpers read the bit array
 * back as sorted (bucket, bit) pairs, so whole filters compare as lists. Several tests share one
 * worked example, a filter for 102 entries at 0.1, which is one 32768-byte bucket with 4 probes
 * per element. Tests of refused or freed records use a bare bloom instead of the Filter holder.
 * The failing allocation runs in a child process, because it lowers that process's memory limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tarnwick/bloom.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "child_report.h"
#include "filter_holder.h"

#ifdef TARNWICK_UNDER_ASAN
// ASan's allocator aborts the process when memory runs out unless told to give
// back null like the standard allocator, which is the path under test below.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

// Declared apart from its definition because GCC does not take the attribute on a definition in
// this position. With it the compiler checks arguments against the format.
std::string printf_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char *fmt, ...) {
  // Longer output is cut to 255 characters, so the long reports below join one short formatted
  // line with plain literals.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The sizing, the array pointer when asked, and ready.
void expect_same_fields(const bloom &a, const bloom &b, bool with_array) {
  expect_same_sizing(a, b);
  // Asked for when one record is compared with its own earlier copy. Two records initialised
  // separately own different arrays, and their pointers would differ.
  if (with_array) {
    EXPECT_EQ(a.bit_array, b.bit_array);
  }
  EXPECT_EQ(a.ready, b.ready);
}

// Bit x of a bucket is bit x & 31 of native 32-bit word x >> 5.
bool bit_is_set(const bloom &b, std::size_t bucket, unsigned x) {
  std::uint32_t word;
  // Copied out with memcpy because the array is made of bytes. Bit 50019 of bucket 34 is in word
  // 1563 after byte 34 << 15, at bit 3 of that word.
  std::memcpy(&word, b.bit_array + (bucket << b.bucket_bytes_exponent) + std::size_t{x >> 5} * 4,
              4);
  return (word >> (x & 31U)) & 1U;
}

// Every set bit of the array as (bucket, bit number in bucket).
std::vector<std::pair<std::size_t, unsigned>> set_bits(const bloom &b) {
  std::vector<std::pair<std::size_t, unsigned>> out;
  for (std::size_t bucket = 0; bucket < b.buckets; bucket++) {
    // The operand is the number of bits in a bucket less one, hence its last bit number, so the
    // loop includes it: 0 to 262143 for 32768 bytes.
    for (unsigned x = 0; x <= b.bucket_bits_fast_mod_operand; x++) {
      if (bit_is_set(b, bucket, x)) out.emplace_back(bucket, x);
    }
  }
  return out;
}

// Brings expected bits into the order set_bits() yields. Repeats are dropped, as probes that
// coincide set one bit; unique() removes only neighbours, hence the sort before it.
std::vector<std::pair<std::size_t, unsigned>> in_bucket(std::size_t bucket,
                                                        std::vector<unsigned> bits) {
  std::sort(bits.begin(), bits.end());
  bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
  std::vector<std::pair<std::size_t, unsigned>> out;
  out.reserve(bits.size());
  for (unsigned x : bits) out.emplace_back(bucket, x);
  return out;
}

// ---------------------------------------------------------------- sizing

struct SizingCase {
  // Entries, error and cache size are the request; the fields after them are what the record must
  // then hold.
  int entries;
  double error;
  // Size of a bucket in bytes; 0 asks for the default of 32768.
  unsigned cache_size;
  int hash_functions;
  int bits;
  int bytes;
  unsigned buckets;
  unsigned bucket_bytes;
  unsigned exponent;
  // Bits in a bucket less one: 1024 bytes give 8191.
  unsigned mask;
  const char *bits_per_elem;  // as the report prints it
};

// Arrays grown to one or more whole buckets, and (100, 0.001, 4) which already
// is whole and so keeps the formula's bit count, not a multiple of 8.
const SizingCase sizing_cases[] = {
    {102, 0.1, 0, 4, 262144, 32768, 1, 32768, 15, 262143, "2570.039216"},
    {100, 0.001, 0, 10, 262144, 32768, 1, 32768, 15, 262143, "2621.440000"},
    {1000000, 0.001, 0, 10, 14417920, 1802240, 55, 32768, 15, 262143, "14.417920"},
    {1000000, 0.001, 1024, 10, 14385152, 1798144, 1756, 1024, 10, 8191, "14.385152"},
    {100, 0.001, 4, 10, 1437, 180, 45, 4, 2, 31, "14.377588"},
    {10000000, 0.001, 0, 10, 143917056, 17989632, 549, 32768, 15, 262143, "14.391706"},
    {5, 0.1, 4, 4, 32, 4, 1, 4, 2, 31, "6.400000"},
};

// Take a million entries at 0.001: the formula's 14.377588 bits each come to 14377588 bits, or
// 54.8 buckets of 262144. Rounded up to 55 that is 14417920 bits, and the bits per element are
// computed again as 14.417920.
TEST(Sizing, WorkedExamples) {
  for (const SizingCase &c : sizing_cases) {
    SCOPED_TRACE(printf_string("(%d, %g, %u)", c.entries, c.error, c.cache_size));
    Filter f;
    ASSERT_EQ(bloom_init_size(&f.rec, c.entries, c.error, c.cache_size), 0);
    const bloom &b = f.rec;
    EXPECT_EQ(b.ready, 1);
    EXPECT_EQ(b.entries, c.entries);
    EXPECT_EQ(b.error, c.error);
    EXPECT_EQ(b.hash_functions, c.hash_functions);
    EXPECT_EQ(b.bits, c.bits);
    EXPECT_EQ(b.bytes, c.bytes);
    EXPECT_EQ(b.buckets, c.buckets);
    EXPECT_EQ(b.bucket_bytes, c.bucket_bytes);
    EXPECT_EQ(b.bucket_bytes_exponent, c.exponent);
    EXPECT_EQ(b.bucket_bits_fast_mod_operand, c.mask);
    // Compared as text with six decimals, the form in which the report shows it.
    EXPECT_EQ(printf_string("%f", b.bits_per_elem), c.bits_per_elem);
    EXPECT_EQ(static_cast<unsigned>(b.bytes), b.buckets * b.bucket_bytes);
    ASSERT_NE(b.bit_array, nullptr);
    // A new array must be all zero, or elements never added could be found.
    EXPECT_EQ(std::vector<unsigned char>(b.bit_array, b.bit_array + b.bytes),
              std::vector<unsigned char>(static_cast<std::size_t>(b.bytes), 0));
  }
}

// Not grown, the record keeps the formula's exact bits per element.
TEST(Sizing, WholeBucketsKeepFormulaValues) {
  Filter f;
  ASSERT_EQ(bloom_init_size(&f.rec, 100, 0.001, 4), 0);
  // Tells the formula's value from one worked out again from the whole bit count, which would be
  // 1437 / 100 = 14.37.
  EXPECT_DOUBLE_EQ(f.rec.bits_per_elem, 14.37758756605117);
}

TEST(Sizing, DefaultBucketIsThirtyTwoKiB) {
  for (const auto &[entries, error] : {std::pair{102, 0.1}, {1000000, 0.001}, {777, 0.0001}}) {
    Filter a, b, c;
    ASSERT_EQ(bloom_init(&a.rec, entries, error), 0);
    ASSERT_EQ(bloom_init_size(&b.rec, entries, error, 0), 0);
    ASSERT_EQ(bloom_init_size(&c.rec, entries, error, 32768), 0);
    // The arrays are left out, as each of the three records has its own.
    expect_same_fields(b.rec, a.rec, false);
    expect_same_fields(c.rec, a.rec, false);
  }
}

// Requests the library refuses with 1, leaving every field but ready as it was.
struct Refusal {
  const char *why;
  int entries;
  double error;
  unsigned cache_size;
};

// At 0.7 one entry needs 0.74 bits, which truncates to none. At 0.001, 149363000 entries need
// about 2147479611 bits, still an int, but filling whole 32 KiB buckets makes 8192 * 262144 =
// 2^31, one above INT_MAX; 500 more entries pass it before any growing. Cache sizes must be powers
// of two from 4 to 2^27.
const Refusal refusals[] = {
    {"no entries", 0, 1.0, 0},
    {"negative entries", -5, 0.01, 0},
    {"most negative entries", INT_MIN, 0.01, 0},
    {"zero error", 10, 0.0, 0},
    {"negative zero error", 10, -0.0, 0},
    {"NaN error", 10, std::numeric_limits<double>::quiet_NaN(), 0},
    {"negative error", 10, -0.1, 0},
    {"error of one", 10, 1.0, 0},
    {"error above one", 10, 1.5, 0},
    {"infinite error", 10, std::numeric_limits<double>::infinity(), 0},
    {"minus infinite error", 10, -std::numeric_limits<double>::infinity(), 0},
    {"formula gives no bit", 1, 0.7, 0},
    {"formula bits beyond int", 149363500, 0.001, 0},
    {"largest entries", INT_MAX, 0.001, 0},
    {"bits beyond int after growing", 149363000, 0.001, 0},
    {"cache size 1", 100, 0.01, 1},
    {"cache size 2", 100, 0.01, 2},
    {"cache size 3", 100, 0.01, 3},
    {"cache size 12", 100, 0.01, 12},
    {"cache size 2^27+1", 100, 0.01, 134217729},
    {"cache size 2^28", 100, 0.01, 268435456},
    {"cache size 2^31", 100, 0.01, 2147483648U},
    {"cache size -1", 100, 0.01, 4294967295U},
};

TEST(Sizing, RefusesRequestsOutsideTheLimits) {
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.why);
    bloom b;
    // A junk pattern makes any field the library writes show up in the comparison. Ready is then
    // set to 1, so that the refusal has to clear it.
    std::memset(&b, 0xa5, sizeof b);
    b.ready = 1;
    bloom before = b;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bloom_init_size(&b, r.entries, r.error, r.cache_size), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(b.ready, 0);
    before.ready = 0;
    // The array pointer is compared too: a refusal must neither store a new one nor clear the old
    // one.
    expect_same_fields(b, before, true);
  }
}

TEST(Sizing, AcceptsTheEdgesOfTheLimits) {
  struct Edge {
    const char *why;
    int entries;
    double error;
    unsigned cache_size;
  };
  // Counterparts to the refusals: 4 and 2^27 are the outermost bucket sizes taken, and one entry
  // at 0.6 needs 1.06 bits, which leaves one. The last case is refused with the default bucket but
  // fits with 4-byte buckets, which add only a few bits.
  const Edge edges[] = {
      {"smallest bucket", 1, 0.5, 4},
      {"largest bucket", 1, 0.5, 134217728},
      {"smallest positive error", 1, std::numeric_limits<double>::denorm_min(), 0},
      {"one bit", 1, 0.6, 4},
      {"bits just inside int without growing", 149363000, 0.001, 4},
  };
  for (const Edge &e : edges) {
    SCOPED_TRACE(e.why);
    Filter f;
    ASSERT_EQ(bloom_init_size(&f.rec, e.entries, e.error, e.cache_size), 0);
    EXPECT_GE(f.rec.buckets, 1U);
    EXPECT_GE(f.rec.hash_functions, 1);
    EXPECT_GE(f.rec.bits, 1);
    EXPECT_EQ(static_cast<unsigned>(f.rec.bytes), f.rec.buckets * f.rec.bucket_bytes);
    // The array is empty, so the first addition has to report a new element whatever the sizing.
    EXPECT_EQ(bloom_add(&f.rec, "x", 1), 0);
    EXPECT_EQ(bloom_check(&f.rec, "x", 1), 1);
  }
}

// ---------------------------------------------------------------- report

TEST(Report, PrintsElevenLinesForTheRecord) {
  Filter f;
  ASSERT_EQ(bloom_init(&f.rec, 102, 0.1), 0);
  testing::internal::CaptureStdout();
  bloom_print(&f.rec);
  const std::string got = testing::internal::GetCapturedStdout();
  // The first line holds the record's address and must be built at run time. The operand is
  // printed in octal: 0777777 is 262143.
  const std::string want = printf_string("bloom at %p\n", static_cast<void *>(&f.rec)) +
                           " ->entries = 102\n"
                           " ->error = 0.100000\n"
                           " ->bits = 262144\n"
                           " ->bits per elem = 2570.039216\n"
                           " ->bytes = 32768\n"
                           " ->buckets = 1\n"
                           " ->bucket_bytes = 32768\n"
                           " ->bucket_bytes_exponent = 15\n"
                           " ->bucket_bits_fast_mod_operand = 0777777\n"
                           " ->hash functions = 4\n";
  EXPECT_EQ(got, want);
}

TEST(Version, IsTheFixedText) {
  EXPECT_STREQ(bloom_version(), "BLOOM_VERSION");
  // Compares addresses, not text: both calls must return the same string.
  EXPECT_EQ(bloom_version(), bloom_version());
}

// Every code has its own text; anything else one fixed text.  The codes'
// values are ABI: they are pinned here because callers compare numbers.
TEST(ResultCodes, EachHasItsOwnFixedText) {
  const std::pair<int, const char *> table[] = {
      {BLOOM_OK, "success"},
      {BLOOM_E_ARGUMENT, "invalid argument"},
      {BLOOM_E_NOT_READY, "filter not initialized"},
      {BLOOM_E_IO, "input/output error"},
      {BLOOM_E_FORMAT, "not a tarnwick filter"},
      {BLOOM_E_VERSION, "filter format newer than this library"},
      {BLOOM_E_CORRUPT, "damaged filter"},
      {BLOOM_E_NOMEM, "out of memory"},
      {BLOOM_E_SIZE, "buffer too small"},
      {BLOOM_E_MISMATCH, "filters of different shape"},
      {BLOOM_E_LAYOUT, "a tarnwick filter of another layout"},
  };
  // The table's position is the expected number, so moving or inserting a code fails here.
  for (int i = 0; i < 11; i++) {
    EXPECT_EQ(table[i].first, i);
    EXPECT_STREQ(bloom_strerror(i), table[i].second) << i;
  }
  // The values next to both ends of the table and the extremes of int, where an unchecked table
  // lookup would read out of bounds.
  for (const int other : {-1, 11, 1000, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(bloom_strerror(other), "unknown tarnwick result code") << other;
  }
}

// ---------------------------------------------------------------- probing

// These tests pin the exact bits an element sets, so any change to hashing,
// bucket choice or bit numbering shows up here first.
TEST(Probe, SingleBucketSequenceSetsExactlyTheProbedBits) {
  Filter f;
  ASSERT_EQ(bloom_init(&f.rec, 102, 0.1), 0);
  bloom *b = &f.rec;
  EXPECT_EQ(bloom_check(b, "hello world", 11), 0);
  EXPECT_EQ(set_bits(*b).size(), 0U) << "a check wrote to the filter";
  EXPECT_EQ(bloom_add(b, "hello world", 11), 0);
  // Each probe adds one step modulo 262144. Here the step is 246045 - 50019 = 196026, and 246045 +
  // 196026 - 262144 = 179927 is the third bit.
  EXPECT_EQ(set_bits(*b), in_bucket(0, {50019, 246045, 179927, 113809}));
  EXPECT_EQ(bloom_check(b, "hello world", 11), 1);
  // An addition answers 1 when all its bits were set already, and 0 when it set at least one.
  EXPECT_EQ(bloom_add(b, "hello world", 11), 1);
  EXPECT_EQ(bloom_add(b, "hello", 5), 0);
  EXPECT_EQ(bloom_add(b, "hello", 5), 1);
  EXPECT_EQ(bloom_check(b, "hello", 5), 1);
  EXPECT_EQ(set_bits(*b),
            in_bucket(0, {50019, 246045, 179927, 113809, 121789, 227562, 71191, 176964}));
  // Words and bits of "hello world" as the native-word numbering lays them out.
  std::uint32_t word;
  std::memcpy(&word, b->bit_array + std::size_t{1563} * 4, 4);
  // 50019 is 1563 * 32 + 3, and no other bit set so far falls into that word.
  EXPECT_EQ(word, 1U << 3);
}

TEST(Probe, EmptyElementIsAnOrdinaryElement) {
  Filter f;
  ASSERT_EQ(bloom_init(&f.rec, 102, 0.1), 0);
  // A null pointer is accepted with length 0. The check below passes a real pointer with the same
  // length and must find the same element.
  EXPECT_EQ(bloom_add(&f.rec, nullptr, 0), 0);
  EXPECT_EQ(set_bits(f.rec), in_bucket(0, {133337, 235872, 76263, 178798}));
  EXPECT_EQ(bloom_check(&f.rec, "", 0), 1);
}

TEST(Probe, ElementStaysInTheBucketItsFirstHashSelects) {
  Filter f;
  ASSERT_EQ(bloom_init(&f.rec, 1000000, 0.001), 0);
  ASSERT_EQ(f.rec.buckets, 55U);
  EXPECT_EQ(bloom_add(&f.rec, "hello world", 11), 0);
  // The first four bits are those of the one-bucket test: the bucket count decides which bucket is
  // used, not the positions inside it. Ten hash functions continue the same sequence.
  EXPECT_EQ(set_bits(f.rec), in_bucket(34, {50019, 246045, 179927, 113809, 47691, 243717, 177599,
                                            111481, 45363, 241389}));
  // Bucket 34 begins at byte 34 << 15; bit 50019 lives in its byte 50019 / 8.
  EXPECT_EQ(f.rec.bit_array[1114112 + 50019 / 8], 1U << (50019 % 8));
}

TEST(Probe, CoincidingProbesInATinyBucket) {
  struct Case {
    unsigned char element[4];
    std::vector<unsigned> bits;
  };
  const Case cases[] = {
      {{0x88, 0, 0, 0}, {6, 22}},  // second = 16 mod 32: probes 6, 22, 6, 22
      {{0x24, 0, 0, 0}, {18}},     // second = 0 mod 32: every probe on 18
  };
  // This sizing gives a single 32-bit bucket, so probes wrap at 32.
  for (const Case &c : cases) {
    Filter f;
    ASSERT_EQ(bloom_init_size(&f.rec, 5, 0.1, 4), 0);
    ASSERT_EQ(f.rec.hash_functions, 4);
    EXPECT_EQ(bloom_add(&f.rec, c.element, 4), 0);
    EXPECT_EQ(set_bits(f.rec), in_bucket(0, c.bits));
    EXPECT_EQ(bloom_check(&f.rec, c.element, 4), 1);
    // Fewer distinct bits than probes must still count as present.
    EXPECT_EQ(bloom_add(&f.rec, c.element, 4), 1);
  }
}

TEST(Probe, NoFalseNegatives) {
  // A fixed seed, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Runs the default bucket and three smaller ones, which spread the same elements over many more
  // buckets.
  for (unsigned cache_size : {0U, 4U, 64U, 1024U}) {
    SCOPED_TRACE(cache_size);
    Filter f;
    ASSERT_EQ(bloom_init_size(&f.rec, 3000, 0.01, cache_size), 0);
    std::vector<std::vector<unsigned char>> elements;
    for (int i = 0; i < 3000; i++) {
      std::vector<unsigned char> e(rng() % 65);  // length 0 included
      for (auto &byte : e) byte = static_cast<unsigned char>(rng());
      // An element that is new may still answer 1 when others have set all its bits, so only a
      // negative answer is a failure.
      ASSERT_GE(bloom_add(&f.rec, e.data(), static_cast<int>(e.size())), 0);
      elements.push_back(std::move(e));
    }
    int misses = 0;
    for (const auto &e : elements) {
      // Counts whatever is not 1, errors included, and reports one total instead of a message per
      // element.
      misses += bloom_check(&f.rec, e.data(), static_cast<int>(e.size())) != 1;
    }
    EXPECT_EQ(misses, 0);
  }
}

// A check before an addition must not change the addition's answer, and the
// answer depends only on which elements were added, not their order.
TEST(Probe, ChecksAreInvisibleAndOrderDoesNotMatter) {
  std::vector<int> keys(2000);
  for (int i = 0; i < 2000; i++) keys[static_cast<std::size_t>(i)] = i * 7919;
  Filter forward, backward;
  // Sized for 500 but given 2000 keys, so that false positives occur and additions of new keys
  // answer 1 as well. The check must agree with the addition in those cases too.
  ASSERT_EQ(bloom_init_size(&forward.rec, 500, 0.05, 64), 0);
  ASSERT_EQ(bloom_init_size(&backward.rec, 500, 0.05, 64), 0);
  for (std::size_t i = 0; i < keys.size(); i++) {
    const int fwd_check = bloom_check(&forward.rec, &keys[i], 4);
    EXPECT_EQ(bloom_add(&forward.rec, &keys[i], 4), fwd_check);
    // Adds the same keys from the far end. Additions only set bits, so both arrays must end up
    // equal byte for byte.
    bloom_add(&backward.rec, &keys[keys.size() - 1 - i], 4);
  }
  EXPECT_EQ(std::memcmp(forward.rec.bit_array, backward.rec.bit_array,
                        static_cast<std::size_t>(forward.rec.bytes)),
            0);
}

// ---------------------------------------------------------------- batches

TEST(Batch, RepeatsInsideOneBatchSeeTheirOwnAdditions) {
  Filter f;
  ASSERT_EQ(bloom_init(&f.rec, 102, 0.1), 0);
  const unsigned char four[4] = {0x88, 0, 0, 0};
  const void *elements[] = {"hello world", "hello world", "hello", four, "hello world", four};
  const int lengths[] = {11, 11, 5, 4, 11, 4};
  // Filled with 7, which is no valid answer, so that a result left unwritten is noticed.
  int results[6] = {7, 7, 7, 7, 7, 7};
  // The return value counts the answers of 1: the second and third "hello world" and the second
  // `four`.
  EXPECT_EQ(bloom_add_batch(&f.rec, elements, lengths, 6, results), 3);
  EXPECT_EQ(std::vector<int>(results, results + 6), (std::vector<int>{0, 1, 0, 0, 1, 1}));
  // The bits are exactly those of the worked examples: nothing set twice or lost.
  std::vector<unsigned> bits = {50019, 246045, 179927, 113809, 121789, 227562, 71191, 176964};
  // One zero byte with length 1, an element that is never added; it is not the empty element.
  const unsigned char none[1] = {0};
  Filter g;
  // The bits of `four` in a bucket of this size come from a second filter that holds nothing else,
  // not from written-out numbers.
  ASSERT_EQ(bloom_init(&g.rec, 102, 0.1), 0);
  ASSERT_EQ(bloom_add(&g.rec, four, 4), 0);
  for (const auto &[bucket, x] : set_bits(g.rec)) bits.push_back(x);
  EXPECT_EQ(set_bits(f.rec), in_bucket(0, bits));

  const void *probe_elements[] = {"hello", none, four, "hello world"};
  const int probe_lengths[] = {5, 1, 4, 11};
  EXPECT_EQ(bloom_check_batch(&f.rec, probe_elements, probe_lengths, 4, results), 3);
  EXPECT_EQ(std::vector<int>(results, results + 4), (std::vector<int>{1, 0, 1, 1}));
  // The results array is optional; without it the count is still returned.
  EXPECT_EQ(bloom_check_batch(&f.rec, probe_elements, probe_lengths, 4, nullptr), 3);
}

TEST(Batch, NotReadyRecordPrintsOnceAndAnswersMinusOneForEveryElement) {
  bloom b;
  std::memset(&b, 0x5a, sizeof b);
  // An error of 0 is refused, which sets ready to 0 and leaves the pattern in the other fields.
  ASSERT_EQ(bloom_init(&b, 10, 0), 1);
  const bloom before = b;
  const void *elements[] = {"a", "b", "c"};
  const int lengths[] = {1, 1, 1};
  const std::string msg = printf_string("bloom at %p not initialized!\n", static_cast<void *>(&b));
  // Both functions have the same signature, so one loop holds them to the same rules.
  for (auto *batch : {bloom_add_batch, bloom_check_batch}) {
    int results[3] = {7, 7, 7};
    testing::internal::CaptureStdout();
    EXPECT_EQ(batch(&b, elements, lengths, 3, results), -1);
    EXPECT_EQ(batch(&b, elements, lengths, 3, nullptr), -1);
    // One message per call, not per element: two calls with three elements each print two lines.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), msg + msg);
    EXPECT_EQ(std::vector<int>(results, results + 3), (std::vector<int>{-1, -1, -1}));
  }
  // Padding included: both hold the same memset pattern, so any byte that
  // differs was written by the batch.
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
  EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
}

// A count of 0 or below does nothing at all: no element is read, no result
// written, nothing printed, also on a record that is not ready.
TEST(Batch, CountOfZeroOrBelowDoesNothing) {
  Filter ready;
  ASSERT_EQ(bloom_init(&ready.rec, 1000, 0.01), 0);
  bloom not_ready{};
  for (bloom *b : {&ready.rec, &not_ready}) {
    // INT_MIN would catch a count that is turned unsigned before it is tested.
    for (int count : {0, -1, INT_MIN}) {
      for (auto *batch : {bloom_add_batch, bloom_check_batch}) {
        int result = 7;
        testing::internal::CaptureStdout();
        // Null arrays would crash the test if an element or length were read.
        EXPECT_EQ(batch(b, nullptr, nullptr, count, &result), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result, 7);
      }
    }
  }
  EXPECT_EQ(set_bits(ready.rec).size(), 0U);
}

// ---------------------------------------------------------------- lifecycle

TEST(Lifecycle, NotReadyRecordAnswersMinusOneAndIsLeftAlone) {
  bloom b;
  std::memset(&b, 0x5a, sizeof b);
  ASSERT_EQ(bloom_init(&b, 10, 0), 1);  // refused: never had an array
  const bloom before = b;
  const std::string msg = printf_string("bloom at %p not initialized!\n", static_cast<void *>(&b));
  testing::internal::CaptureStdout();
  EXPECT_EQ(bloom_add(&b, "hello world", 11), -1);
  EXPECT_EQ(bloom_check(&b, "hello world", 11), -1);
  // Unlike a batch, each single call prints its own line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), msg + msg);
  expect_same_fields(b, before, true);
  bloom_free(&b);  // frees nothing: bit_array holds a junk pattern
  EXPECT_EQ(b.ready, 0);
}

TEST(Lifecycle, FreeTwiceThenInitialiseAgain) {
  bloom b;
  ASSERT_EQ(bloom_init(&b, 1000, 0.01), 0);
  EXPECT_EQ(bloom_add(&b, "a", 1), 0);
  bloom_free(&b);
  EXPECT_EQ(b.ready, 0);
  // The second call must see that ready is 0 and leave the freed array alone.
  bloom_free(&b);
  EXPECT_EQ(b.ready, 0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(bloom_check(&b, "a", 1), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not initialized!"), std::string::npos);

  ASSERT_EQ(bloom_init(&b, 1000, 0.01), 0);
  // "a" was added before the record was freed, so finding it here would mean old bits had
  // survived.
  EXPECT_EQ(bloom_check(&b, "a", 1), 0) << "a new array must start empty";
  bloom_free(&b);
}

// What a child process that could not allocate the bit array sends back.
struct AllocationOutcome {
  // The defaults of -2 are none of the answers the library gives (-1, 0 and 1), so a call that was
  // not reached stands out.
  int limited = 0;  // setrlimit succeeded
  int result = -2;
  bloom record{};
  // Where the record lay in the child. The parent uses it only to build the expected text and must
  // not follow it.
  const void *address = nullptr;
  int add = -2;
  int check = -2;
};

// The first number in statm is the total size of the process's mappings in pages, the quantity
// RLIMIT_AS limits. Linux only.
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs in a child process: caps the address space a few MiB above what is
// mapped already, so that the 17989632-byte array of (10000000, 0.001) cannot
// be mapped, and records what the library makes of that.
AllocationOutcome fail_allocation(int out_fd) {
  // Sends what the library prints into the parent's temporary file.
  dup2(out_fd, STDOUT_FILENO);
  std::printf("%s", "");  // sets up stdout's buffer while memory is still there
  AllocationOutcome o;
  // 4 MiB leave room for small needs but not for the array of about 17 MiB. Both limits are
  // lowered, and an ordinary process cannot raise the hard one again, which is why this must not
  // run in the test process itself.
  const auto cap = static_cast<rlim_t>(address_space_in_use() + (4U << 20));
  const rlimit limit{cap, cap};
  o.limited = setrlimit(RLIMIT_AS, &limit) == 0 ? 1 : 0;
  bloom b;
  std::memset(&b, 0x5a, sizeof b);
  o.result = bloom_init(&b, 10000000, 0.001);
  // Copied before the calls that follow, so it shows the state bloom_init() left.
  o.record = b;
  o.address = &b;
  bloom_print(&b);
  o.add = bloom_add(&b, "hello", 5);
  o.check = bloom_check(&b, "hello", 5);
  bloom_free(&b);
  // The text must be in the file before the parent reads it, whichever way the child ends.
  std::fflush(stdout);
  return o;
}

TEST(Lifecycle, FailedAllocationKeepsTheSizingAndLeavesTheRecordNotReady) {
  FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::fflush(stdout);  // or the child would print the parent's pending output too
  const ChildValue<AllocationOutcome> child =
      run_child<AllocationOutcome>([&] { return fail_allocation(fileno(out)); });
  const int status = child.status;
  const AllocationOutcome &o = child.value;
  // Parent and child share one file offset, which the child's output has moved to the end.
  std::rewind(out);
  std::string printed;
  for (int c; (c = std::fgetc(out)) != EOF;) printed.push_back(static_cast<char>(c));
  std::fclose(out);

  // Comes after the output is collected so that a failure can show it. This check and the two
  // below must pass first, or the expectations would judge default values.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child ended with wait status " << status << ", printed:\n"
      << printed;
  ASSERT_TRUE(child.arrived);
  ASSERT_EQ(o.limited, 1) << "setrlimit(RLIMIT_AS) refused";

  EXPECT_EQ(o.result, 1);
  const bloom &b = o.record;
  EXPECT_EQ(b.ready, 0);
  // Unlike a refused request, which leaves the old pointer in place, a failed allocation stores
  // null.
  EXPECT_EQ(b.bit_array, nullptr);
  EXPECT_EQ(b.entries, 10000000);
  EXPECT_EQ(b.error, 0.001);
  // 10000000 entries at 14.3775876 bits fill 548.5 buckets; rounded up, 549 * 262144 = 143917056.
  EXPECT_EQ(b.bits, 143917056);
  EXPECT_EQ(b.bytes, 17989632);
  EXPECT_EQ(b.hash_functions, 10);
  EXPECT_EQ(b.buckets, 549U);
  EXPECT_EQ(b.bucket_bytes, 32768U);
  EXPECT_EQ(b.bucket_bytes_exponent, 15U);
  EXPECT_EQ(b.bucket_bits_fast_mod_operand, 262143U);
  EXPECT_EQ(printf_string("%f", b.bits_per_elem), "14.391706");
  EXPECT_EQ(o.add, -1);
  EXPECT_EQ(o.check, -1);

  const std::string not_ready = printf_string("bloom at %p not initialized!\n", o.address);
  // The report works on a record that is not ready. The two lines after it come from the addition
  // and the check; bloom_free() prints nothing.
  EXPECT_EQ(printed, printf_string("bloom at %p\n", o.address) +
                         " ->entries = 10000000\n"
                         " ->error = 0.001000\n"
                         " ->bits = 143917056\n"
                         " ->bits per elem = 14.391706\n"
                         " ->bytes = 17989632\n"
                         " ->buckets = 549\n"
                         " ->bucket_bytes = 32768\n"
                         " ->bucket_bytes_exponent = 15\n"
                         " ->bucket_bits_fast_mod_operand = 0777777\n"
                         " ->hash functions = 10\n" +
                         not_ready + not_ready);
}

}  // namespace
