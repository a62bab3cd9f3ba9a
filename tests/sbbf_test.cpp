// Tests of the split-block filter (sbbf.h).  Every filter test runs on each
// path: the portable one, the AVX2 one and the AVX2 one with AVX-512 hashing
// of fixed-width columns (each skipped where the processor lacks it), by
// setting the record's path switch from the private layout header.
#include <gtest/gtest.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "block_paths.h"
#include "split_block/sbbf_layout.h"

namespace {

// Filters are handles owned by the library, so they must go back through sbbf_free, not delete.
// With this deleter a test that stops at a failed ASSERT still gives back the filters it holds.
struct release {
  void operator()(sbbf *f) const { sbbf_free(f); }
};
using filter_ptr = std::unique_ptr<sbbf, release>;

// Word i of a block is paired with salt[i], so the order of the entries matters as much as their
// values. The table stands here on its own so that the expected bits do not come from the code
// under test.
constexpr std::uint32_t salt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                   0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

// Distinct numbers give distinct keys, and none can equal the "absent-N" strings that the rate
// tests probe with.
std::string key(std::uint64_t i) { return "element-" + std::to_string(i); }

// Puts the word together from single bytes, lowest first, so the result depends neither on the
// host's byte order nor on alignment. The index runs over the whole bitset: word w of block b is
// at 8 * b + w.
std::uint32_t word_at(const sbbf *f, std::size_t index) {
  const auto *bytes = static_cast<const unsigned char *>(sbbf_bitset(f, nullptr)) + 4 * index;
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// A file that cannot be opened records a failure and gives an empty vector, since ASSERT cannot be
// used in a function that returns a value. The test goes on, so callers that need a size check it
// themselves.
std::vector<unsigned char> read_file(const std::string &name) {
  std::ifstream in(std::string(TARNWICK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each line loses its newline, and a newline at the end of the file adds no empty last element. An
// empty line in the middle is kept as an empty element; dropping it would shift the pairing of
// absent values with their answers.
std::vector<std::string> read_lines(const std::string &name) {
  std::ifstream in(std::string(TARNWICK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns a copy, so a snapshot taken before an operation can be compared with the bits after it.
std::vector<unsigned char> bytes_of(const sbbf *f) {
  std::size_t n = 0;
  const auto *p = static_cast<const unsigned char *>(sbbf_bitset(f, &n));
  return {p, p + n};
}

// The rate of the layout worked out independently of the library: the
// binomial load's probabilities from lgamma, summed over every load that
// matters, against (1 - (31/32)^j)^8.
double model_rate(std::uint64_t entries, std::uint32_t blocks) {
  const auto n = static_cast<double>(entries);
  // With one block the load is exactly n, so no sum is needed. The general formula would also
  // break here: p is 1, log1p(-1) is minus infinity, and times n - j = 0 that gives NaN. One entry
  // in one block gives (1/32)^8, about 9.1e-13.
  if (blocks == 1) return std::pow(1 - std::pow(31.0 / 32.0, n), 8);
  const double p = 1.0 / blocks;
  double rate = 0;
  const double mean = n * p;
  // Twelve standard deviations of a nearly Poisson load, plus 40 so that small means are covered
  // too. A mean of 25 gives a spread of 12 * 5 + 40 = 100, so loads from 0 to 125 are summed; the
  // terms outside are too small to matter.
  const double spread = 12 * std::sqrt(mean) + 40;
  const double from = std::max(0.0, std::floor(mean - spread));
  const double to = std::min(n, std::ceil(mean + spread));
  for (double j = from; j <= to; j++) {
    // The binomial probability is built as a logarithm because the factorials overflow a double
    // beyond 170. log1p keeps the digits that 1 - p would lose when there are many blocks.
    const double log_pmf = std::lgamma(n + 1) - std::lgamma(j + 1) - std::lgamma(n - j + 1) +
                           j * std::log(p) + (n - j) * std::log1p(-p);
    // An entry sets one of the 32 bits in each word, so after j entries a given bit is still clear
    // with probability (31/32)^j. An absent key needs its bit set in all eight words, hence the
    // power of 8.
    rate += std::exp(log_pmf) * std::pow(1 - std::pow(31.0 / 32.0, j), 8);
  }
  return rate;
}

// ---- the definition, hashing and interchange ---------------------------------

TEST(SbbfHash, IsXxh64WithSeedZero) {
  EXPECT_EQ(sbbf_hash(nullptr, 0), 0xEF46DB3751D8E999ULL);  // XXH64 of nothing, seed 0
  // The longest input is 70 bytes read from offset 1, so 71 of the 80 bytes are used.
  std::vector<unsigned char> bytes(80);
  // The factor 37 is odd, so the 80 bytes are all different (200, 237, 18, ...) and a byte skipped
  // or read twice changes the input.
  for (std::size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<unsigned char>(i * 37 + 200);
  // XXH64 takes its input in stripes of 32 bytes, and shorter input goes another way. Lengths up
  // to 70 cover no stripe, one stripe with each tail from 0 to 31, and two stripes.
  for (std::size_t len = 0; len <= 70; len++)  // every tail length, an odd start
    EXPECT_EQ(sbbf_hash(bytes.data() + 1, len), XXH64(bytes.data() + 1, len, 0)) << len;
}

// The parameter goes into the record's wide field straight after creation, before an element is
// added. A filter that comes from sbbf_from_bitset does not pass through these helpers, so a test
// that imports one has to set the field itself.
class SbbfPath : public BlockPath {
 protected:
  // EXPECT is used because ASSERT needs a function returning void. If creation fails, the null
  // check keeps the write to wide from crashing, and the caller gets an empty pointer.
  filter_ptr make_blocks(std::uint32_t blocks) const {
    sbbf *f = nullptr;
    EXPECT_EQ(sbbf_init_blocks(&f, blocks), BLOOM_OK);
    if (f != nullptr) f->wide = GetParam();
    return filter_ptr(f);
  }
  // Here the library picks the block count from the entries and the error, and the filter
  // remembers both; make_blocks fixes the count and leaves no sizing behind.
  filter_ptr make_sized(std::uint64_t entries, double error) const {
    sbbf *f = nullptr;
    EXPECT_EQ(sbbf_init(&f, entries, error), BLOOM_OK);
    if (f != nullptr) f->wide = GetParam();
    return filter_ptr(f);
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, SbbfPath, ::testing::Values(0, 1, 2), block_path_name);

// Parquet's definition applied by hand: the block from the top half of the
// hash by multiply-shift, one bit per word from the low half times the salt.
TEST_P(SbbfPath, SetsExactlyTheDefinedBits) {
  // A count that is not a power of two, so choosing the block by masking bits would give other
  // results than multiply-shift.
  constexpr std::uint32_t blocks = 37;
  auto f = make_blocks(blocks);
  for (const std::string value : {"", "a", "parquet", "0123456789abcdef0123456789abcdef!"}) {
    // A new filter for each value, so the word loop below sees the bits of a single element and
    // can demand zero everywhere else.
    sbbf_free(f.release());
    f = make_blocks(blocks);
    const std::uint64_t h = XXH64(value.data(), value.size(), 0);
    // The product is taken in 64 bits, and the result stays below blocks because the top half is
    // below 2^32. A top half of 0x80000000 gives 37 * 2^31 >> 32 = 18.
    const std::uint64_t block = ((h >> 32) * blocks) >> 32;
    const auto low = static_cast<std::uint32_t>(h);
    // The order carries the meaning: the check finds an empty filter, the first add sets new bits
    // and answers 0, and the second finds them all set and answers 1.
    EXPECT_EQ(sbbf_check(f.get(), value.data(), value.size()), 0);
    EXPECT_EQ(sbbf_add(f.get(), value.data(), value.size()), 0);
    EXPECT_EQ(sbbf_add(f.get(), value.data(), value.size()), 1);
    for (std::size_t w = 0; w < std::size_t{8} * blocks; w++) {
      // The multiplication wraps at 32 bits and the shift by 27 keeps its top five bits, a bit
      // number from 0 to 31. With low = 1, word 0 gives 0x47b6137b >> 27 = 8, so bit 8 is
      // expected.
      const std::uint32_t expected =
          w / 8 == block ? std::uint32_t{1} << ((low * salt[w % 8]) >> 27) : 0;
      ASSERT_EQ(word_at(f.get(), w), expected) << value << " word " << w;
    }
  }
}

// Bytes written by an outside Parquet writer (tests/data/sbbf_parquet_README.md).
TEST_P(SbbfPath, MatchesParquetWrittenBitset) {
  // Four files belong together: the bitset, the values that were put in, values that were not, and
  // one line for each of the latter with the answer expected.
  const auto golden = read_file("sbbf_parquet_small.bin");
  const auto values = read_lines("sbbf_parquet_small.values");
  const auto absent = read_lines("sbbf_parquet_small.absent");
  const auto answers = read_lines("sbbf_parquet_small.answers");
  // 256 bytes are 8 blocks, about 25 values in each. The sizes are asserted first so that a file
  // that failed to open cannot make the comparisons below pass on nothing.
  ASSERT_EQ(golden.size(), 256U);
  ASSERT_EQ(values.size(), 200U);
  ASSERT_EQ(absent.size(), answers.size());

  auto built = make_blocks(static_cast<std::uint32_t>(golden.size() / 32));
  for (const auto &v : values) sbbf_add(built.get(), v.data(), v.size());
  std::size_t bytes = 0;
  const void *bitset = sbbf_bitset(built.get(), &bytes);
  ASSERT_EQ(bytes, golden.size());
  EXPECT_EQ(std::memcmp(bitset, golden.data(), bytes), 0);

  sbbf *loaded = nullptr;
  ASSERT_EQ(sbbf_from_bitset(&loaded, golden.data(), golden.size()), BLOOM_OK);
  // The filter is owned from here on, so the raw pointer must not be freed again; it stays in use
  // because it is shorter to pass.
  filter_ptr hold(loaded);
  loaded->wide = GetParam();
  for (const auto &v : values) EXPECT_EQ(sbbf_check(loaded, v.data(), v.size()), 1) << v;
  int positives = 0;
  for (std::size_t i = 0; i < absent.size(); i++) {
    const int r = sbbf_check(loaded, absent[i].data(), absent[i].size());
    // The answers are text, so the result is turned into text for the comparison. An error result
    // of -1 would show up as a mismatch as well.
    EXPECT_EQ(std::to_string(r), answers[i]) << absent[i];
    positives += r;
  }
  EXPECT_GT(positives, 0);  // the file has false positives to agree on
}

TEST_P(SbbfPath, NoFalseNegativesAcrossSizes) {
  for (const std::uint32_t blocks : {1U, 2U, 3U, 64U, 1000U, 65537U}) {
    auto f = make_blocks(blocks);
    // Forty elements per block set about 72 % of the bits, which makes lost updates visible in
    // crowded blocks. The cap holds the largest size to 300,000 elements instead of 2,621,480.
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t{blocks} * 40, 300000);
    for (std::uint64_t i = 0; i < n; i++) {
      const std::string k = key(i);
      // Both 0 and 1 are right here, since a new key may already find all its bits set by others;
      // -1 alone means that the add was refused.
      ASSERT_NE(sbbf_add(f.get(), k.data(), k.size()), -1);
    }
    for (std::uint64_t i = 0; i < n; i++) {
      const std::string k = key(i);
      ASSERT_EQ(sbbf_check(f.get(), k.data(), k.size()), 1) << blocks << " " << i;
      // The same key is asked again through its hash and through the concurrent check, which must
      // find what the plain add stored.
      ASSERT_EQ(sbbf_check_hash(f.get(), sbbf_hash(k.data(), k.size())), 1);
      ASSERT_EQ(sbbf_check_concurrent(f.get(), k.data(), k.size()), 1);
    }
  }
}

// Every check form reads all eight words of the block: over absent keys of a
// filter filled to about 7 % false positives, most blocks match in some
// lanes and not in others, so a form that skipped a lane (or a word) would
// answer yes where sbbf_check() says no.
TEST_P(SbbfPath, EveryCheckFormAnswersAsTheCheckOnAbsentKeys) {
  auto f = make_blocks(1000);
  for (std::uint64_t i = 0; i < 40000; i++) {
    const std::string k = key(i);
    sbbf_add(f.get(), k.data(), k.size());
  }
  int positives = 0;
  int differ_hash = 0;
  int differ_concurrent = 0;
  for (std::uint64_t i = 1000000; i < 1100000; i++) {
    const std::string k = key(i);
    const int plain = sbbf_check(f.get(), k.data(), k.size());
    positives += plain;
    differ_hash += sbbf_check_hash(f.get(), sbbf_hash(k.data(), k.size())) != plain;
    differ_concurrent += sbbf_check_concurrent(f.get(), k.data(), k.size()) != plain;
  }
  EXPECT_GT(positives, 1000);   // yes answers to agree on ...
  EXPECT_LT(positives, 20000);  // ... and many more no answers
  EXPECT_EQ(differ_hash, 0);
  EXPECT_EQ(differ_concurrent, 0);
}

// The hash forms, the concurrent forms and the plain calls set the same bits.
TEST_P(SbbfPath, EveryAddFormSetsTheSameBits) {
  auto plain = make_blocks(100);
  auto hashed = make_blocks(100);
  auto concurrent = make_blocks(100);
  for (int i = 0; i < 3000; i++) {
    // The last 1000 rounds bring back keys 0 to 999, so the forms are compared on answers of 1 as
    // well as 0.
    const std::string k = key(static_cast<std::uint64_t>(i % 2000));  // repeats included
    const int r = sbbf_add(plain.get(), k.data(), k.size());
    EXPECT_EQ(sbbf_add_hash(hashed.get(), sbbf_hash(k.data(), k.size())), r);
    EXPECT_EQ(sbbf_add_concurrent(concurrent.get(), k.data(), k.size()), r);
  }
  // 3200 bytes are the whole bitset, 100 blocks of 32 bytes.
  EXPECT_EQ(
      std::memcmp(sbbf_bitset(plain.get(), nullptr), sbbf_bitset(hashed.get(), nullptr), 3200), 0);
  EXPECT_EQ(
      std::memcmp(sbbf_bitset(plain.get(), nullptr), sbbf_bitset(concurrent.get(), nullptr), 3200),
      0);
}

// Results as single calls in order: repeats inside one batch, refused
// elements, an empty element, results NULL, and batches longer than a group.
TEST_P(SbbfPath, BatchesAnswerAsSingleCalls) {
  // A fixed seed, so each run draws the same keys and a failure can be repeated.
  std::mt19937_64 rng(5);
  std::vector<std::string> keys;
  keys.reserve(1001);
  // A thousand draws from 700 possible keys must repeat at least 300 times, so later elements of a
  // batch depend on earlier ones of the same batch.
  for (int i = 0; i < 1000; i++) keys.push_back(key(rng() % 700));
  keys.emplace_back();
  // These are pointers into the strings of keys, so keys must not change from here on: short
  // strings keep their bytes inside the object, and a growing vector would move them.
  std::vector<const void *> data;
  std::vector<std::size_t> lens;
  for (const auto &k : keys) {
    data.push_back(k.data());
    lens.push_back(k.size());
  }
  data[17] = nullptr;  // refused: a length without bytes
  data[20] = nullptr;  // the empty element, read not at all
  lens[20] = 0;
  // The odd elements at 17 and 20 are inside the batch for each count but 1. The empty string
  // appended last is reached only by the full count of 1001.
  for (const std::size_t count : {std::size_t{1}, std::size_t{63}, std::size_t{65}, keys.size()}) {
    // Twenty blocks are few for these keys, so elements share bits and the answer for one depends
    // on those added before it. A batch that handled them in another order would give different
    // results.
    auto single = make_blocks(20);
    auto batched = make_blocks(20);
    std::vector<int> expected(count);
    std::size_t ones = 0;
    for (std::size_t i = 0; i < count; i++) {
      expected[i] = sbbf_add(single.get(), data[i], lens[i]);
      // Only answers of exactly 1 are counted; the refused element's -1 must not enter the total
      // that the batch call returns.
      ones += expected[i] == 1 ? 1U : 0U;
    }
    if (count > 17) {
      EXPECT_EQ(expected[17], -1);
    }
    // No call answers 7, so a slot that the batch leaves unwritten shows up in the comparison.
    std::vector<int> results(count, 7);
    EXPECT_EQ(sbbf_add_batch(batched.get(), data.data(), lens.data(), count, results.data()), ones);
    EXPECT_EQ(results, expected);
    EXPECT_EQ(
        std::memcmp(sbbf_bitset(single.get(), nullptr), sbbf_bitset(batched.get(), nullptr), 640),
        0);

    // Checks of added and never-added keys on the filled filter, both ways.
    std::vector<std::string> probes;
    // Numbers up to 1399 against added ones below 700: about half of the probes cannot have been
    // added.
    for (std::size_t i = 0; i < count; i++) probes.push_back(key(rng() % 1400));
    std::vector<const void *> pdata;
    std::vector<std::size_t> plens;
    for (const auto &p : probes) {
      pdata.push_back(p.data());
      plens.push_back(p.size());
    }
    std::size_t found = 0;
    std::vector<int> answers(count);
    for (std::size_t i = 0; i < count; i++) {
      answers[i] = sbbf_check(single.get(), pdata[i], plens[i]);
      // The cast is sound because no probe has a null pointer, so no answer is -1.
      found += static_cast<std::size_t>(answers[i]);
    }
    EXPECT_EQ(sbbf_check_batch(batched.get(), pdata.data(), plens.data(), count, results.data()),
              found);
    EXPECT_EQ(results, answers);
    // Without a results array the call must still return the same total.
    EXPECT_EQ(sbbf_check_batch(batched.get(), pdata.data(), plens.data(), count, nullptr), found);
  }
}

// One column of elements in every form the batch calls take: pointers and
// lengths, hashes, bytes end to end (when all share one width) and Arrow's
// 32- and 64-bit offsets.
struct column {
  std::vector<std::string> values;
  // Pointers into this object's own bytes. A copied column keeps pointing at the source's bytes,
  // so the source has to outlive the copy.
  std::vector<const void *> data;
  std::vector<std::size_t> lens;
  std::vector<std::uint64_t> hashes;
  std::string bytes;
  // One entry more than there are elements: element i runs from offsets[i] up to offsets[i + 1],
  // and the leading 0 is the start of the first.
  std::vector<std::int32_t> offsets32{0};
  std::vector<std::int64_t> offsets64{0};
  std::size_t width = 0;  // the common width; only meaningful when `fixed`
  bool fixed = true;

  explicit column(std::vector<std::string> v) : values(std::move(v)) {
    // All bytes are joined before a pointer is taken, because appending may move the buffer and
    // leave earlier pointers dangling.
    for (const auto &x : values) bytes += x;
    for (const auto &x : values) {
      // The last offset so far is where this element starts, so the pointer has to be taken before
      // the new end is pushed. For "ab" and "c" the bytes are "abc", the offsets 0, 2, 3 and the
      // pointers at 0 and 2.
      data.push_back(bytes.data() + offsets64.back());
      lens.push_back(x.size());
      hashes.push_back(sbbf_hash(x.data(), x.size()));
      offsets64.push_back(offsets64.back() + static_cast<std::int64_t>(x.size()));
      // The narrowing holds while a column stays under 2^31 bytes; the largest one built here has
      // 2,621,440.
      offsets32.push_back(static_cast<std::int32_t>(offsets64.back()));
      fixed = fixed && x.size() == values[0].size();
    }
    width = values.empty() ? 0 : values[0].size();
  }
};

// Element i of a column: the 8-byte little-endian integer `from + i` cut to
// `width` bytes (padded with its own bytes above 8), or "element-N" for the
// mixed-width column (width 0 here).
column make_column(std::size_t width, std::uint64_t from, std::size_t count, bool repeats) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < count; i++) {
    // With repeats the numbers step by 7 around a ring of count / 2 + 1. A count of 65 gives a
    // ring of 33 and the order 0, 7, 14, 21, 28, 2, ..., so equal elements lie apart in the batch,
    // not side by side.
    const std::uint64_t n = from + (repeats ? (i * 7) % (count / 2 + 1) : i);
    if (width == 0) {
      v.push_back(key(n));
      continue;
    }
    std::string x;
    // The shift wraps after eight bytes and stays below 64. At width 3 the number 500 (0x1F4)
    // becomes F4 01 00; at width 40 its eight bytes appear five times.
    for (std::size_t b = 0; b < width; b++) x.push_back(static_cast<char>(n >> (8 * (b % 8))));
    v.push_back(x);
  }
  return column(std::move(v));
}

using add_form = std::size_t (*)(sbbf *, const column &, std::size_t, int *);
using check_form = std::size_t (*)(const sbbf *, const column &, std::size_t, int *);
// Gives the batch calls one shape, so a test can loop over them: filter, column, element count,
// results or null, returning the number of 1 answers. The lambdas capture nothing and so convert
// to plain function pointers.
struct batch_form {
  const char *name;
  bool needs_fixed;
  add_form add;
  add_form add_concurrent;
  check_form check;
};

// ConcurrentBatchesLoseNothing picks entries by thread number, so the length and order of this
// table decide which thread uses which form. Each entry has to accept a column of 8-byte elements.
const batch_form batch_forms[] = {
    {"pointers", false,
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_batch(f, c.data.data(), c.lens.data(), n, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_concurrent_batch(f, c.data.data(), c.lens.data(), n, r);
     },
     [](const sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_check_batch(f, c.data.data(), c.lens.data(), n, r);
     }},
    {"hashes", false,
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       // The hashes were computed when the column was built, so this form leaves out the library's
       // own hashing of the batch.
       return sbbf_add_hash_batch(f, c.hashes.data(), n, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_concurrent_hash_batch(f, c.hashes.data(), n, r);
     },
     [](const sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_check_hash_batch(f, c.hashes.data(), n, r);
     }},
    {"fixed", true,
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       // The width stands in for all lengths, which is why this form is skipped for columns of
       // mixed widths.
       return sbbf_add_fixed(f, c.bytes.data(), c.width, n, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_concurrent_fixed(f, c.bytes.data(), c.width, n, r);
     },
     [](const sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_check_fixed(f, c.bytes.data(), c.width, n, r);
     }},
    {"offsets32", false,
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       // For n elements n + 1 offsets are read, which the column holds because of its leading 0.
       return sbbf_add_offsets32(f, c.bytes.data(), c.offsets32.data(), n, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_concurrent_offsets32(f, c.bytes.data(), c.offsets32.data(), n, r);
     },
     [](const sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_check_offsets32(f, c.bytes.data(), c.offsets32.data(), n, r);
     }},
    {"offsets64", false,
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_offsets64(f, c.bytes.data(), c.offsets64.data(), n, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_concurrent_offsets64(f, c.bytes.data(), c.offsets64.data(), n, r);
     },
     [](const sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_check_offsets64(f, c.bytes.data(), c.offsets64.data(), n, r);
     }},
};

// Every batch form, single-writer and concurrent, answers as single calls in
// order and sets the same bits: on a filter the caches hold and on one large
// enough for the prefetching loops (10,000 blocks, 320 KB), for counts below,
// at and past the prefetch distance and the group, with repeats, and for
// widths 4 and 8 (their own loops), 0, 3 and 40 (the long-input hash) and a
// mixed-width column.
TEST_P(SbbfPath, EveryBatchFormAnswersAsSingleCalls) {
  for (const std::uint32_t blocks : {20U, 10000U}) {
    for (const std::size_t width : {std::size_t{4}, std::size_t{8}, std::size_t{0}, std::size_t{3},
                                    std::size_t{40}, std::size_t{999}}) {
      // 999: the mixed-width column; 0 above is a column of empty elements.
      const bool empty = width == 0;
      const std::size_t w = width == 999 ? 0 : width;
      for (const std::size_t count :
           {std::size_t{1}, std::size_t{15}, std::size_t{33}, std::size_t{65}, std::size_t{700}}) {
        const column added =
            empty ? column(std::vector<std::string>(count)) : make_column(w, 1, count, true);
        const column probes = empty ? added : make_column(w, 500, count, false);
        auto single = make_blocks(blocks);
        std::vector<int> expected(count);
        std::vector<int> answers(count);
        std::size_t ones = 0;
        std::size_t found = 0;
        for (std::size_t i = 0; i < count; i++) {
          expected[i] = sbbf_add(single.get(), added.data[i], added.lens[i]);
          ones += expected[i] == 1 ? 1U : 0U;
        }
        for (std::size_t i = 0; i < count; i++) {
          answers[i] = sbbf_check(single.get(), probes.data[i], probes.lens[i]);
          found += answers[i] == 1 ? 1U : 0U;
        }
        for (const auto &form : batch_forms) {
          if (form.needs_fixed && !added.fixed) continue;
          SCOPED_TRACE(::testing::Message() << form.name << " blocks " << blocks << " width "
                                            << width << " count " << count);
          for (const add_form add : {form.add, form.add_concurrent}) {
            auto batched = make_blocks(blocks);
            std::vector<int> results(count, 7);
            EXPECT_EQ(add(batched.get(), added, count, results.data()), ones);
            EXPECT_EQ(results, expected);
            EXPECT_EQ(bytes_of(batched.get()), bytes_of(single.get()));
            EXPECT_EQ(form.check(batched.get(), probes, count, results.data()), found);
            EXPECT_EQ(results, answers);
            EXPECT_EQ(form.check(batched.get(), probes, count, nullptr), found);
          }
          auto quiet = make_blocks(blocks);
          EXPECT_EQ(form.add(quiet.get(), added, count, nullptr), ones);
          EXPECT_EQ(bytes_of(quiet.get()), bytes_of(single.get()));
        }
      }
    }
  }
}

// A column may start at any address: the fixed-width calls read it at odd
// offsets as they do aligned, on a filter the caches hold and on a larger
// one, for every length of the last group of eight.
TEST_P(SbbfPath, FixedColumnsAtAnyAlignment) {
  for (const std::uint32_t blocks : {20U, 40000U}) {
    for (const std::size_t width : {std::size_t{4}, std::size_t{8}}) {
      const column c = make_column(width, 3, 203, true);
      auto single = make_blocks(blocks);
      std::vector<int> expected(c.values.size());
      for (std::size_t i = 0; i < expected.size(); i++)
        expected[i] = sbbf_add(single.get(), c.data[i], c.lens[i]);
      for (std::size_t offset = 1; offset < 8; offset += 3) {
        SCOPED_TRACE(::testing::Message()
                     << "blocks " << blocks << " width " << width << " offset " << offset);
        std::vector<unsigned char> shifted(offset + c.bytes.size());
        std::memcpy(shifted.data() + offset, c.bytes.data(), c.bytes.size());
        for (std::size_t count = 193; count <= 200; count++) {
          auto f = make_blocks(blocks);
          std::vector<int> results(count, 7);
          sbbf_add_fixed(f.get(), shifted.data() + offset, width, count, results.data());
          EXPECT_EQ(results,
                    std::vector<int>(expected.begin(),
                                     expected.begin() + static_cast<std::ptrdiff_t>(count)));
          results.resize(c.values.size());
          sbbf_check_fixed(f.get(), shifted.data() + offset, width, c.values.size(),
                           results.data());
          for (std::size_t i = 0; i < c.values.size(); i++)
            ASSERT_EQ(results[i], sbbf_check(f.get(), c.data[i], c.lens[i])) << i;
        }
        auto f = make_blocks(blocks);
        sbbf_add_fixed(f.get(), shifted.data() + offset, width, c.values.size(), nullptr);
        EXPECT_EQ(bytes_of(f.get()), bytes_of(single.get()));
      }
    }
  }
}

// Columns the calls cannot serve: refused whole, before the filter is
// touched, every result -1 and 0 returned; and the edge cases that are served.
TEST_P(SbbfPath, BatchRefusalsTouchNothing) {
  auto f = make_blocks(10000);
  const column c = make_column(8, 0, 100, false);
  // Half of the column goes in first, so the snapshot is not all zeros and a refusal that cleared
  // the filter would be noticed too.
  ASSERT_EQ(sbbf_add_hash_batch(f.get(), c.hashes.data(), 50, nullptr), 0U);
  const auto before = bytes_of(f.get());
  std::vector<std::int32_t> negative = c.offsets32;
  // The next offset is 8, so the offsets still rise and the sign of the first is the one thing
  // wrong.
  negative[0] = -1;
  std::vector<std::int32_t> decreasing = c.offsets32;
  // Offset 59 is 472 and offset 60 becomes 471, so element 59 would have length -1. The 59 good
  // elements before it must not be added either, which means that the offsets are looked at before
  // the first write.
  decreasing[60] = decreasing[59] - 1;
  std::vector<std::int64_t> decreasing64 = c.offsets64;
  // Offset 100 is the end of the last of 100 elements, so a validation loop that stops one short
  // would miss it.
  decreasing64[100] = decreasing64[99] - 1;  // the very last one
  std::vector<std::int64_t> negative64 = c.offsets64;
  for (auto &o : negative64) o -= 8;  // starts at -8, ordered
  // One empty element that starts at offset 3. No byte would be read, yet with null data it is
  // refused, unlike the all-zero offsets served at the end of this test.
  const std::vector<std::int32_t> past_empty = {3, 3};
  struct refusal {
    const char *what;
    std::function<std::size_t(int *)> call;
  };
  // Every case must give the same outcome, so a row holds just a name and a call. In the row
  // beyond the address space, SIZE_MAX / 50 times 100 is nearly twice SIZE_MAX, so the total size
  // wraps unless the overflow is detected before multiplying.
  const refusal cases[] = {
      {"batch, no filter",
       [&](int *r) { return sbbf_add_batch(nullptr, c.data.data(), c.lens.data(), 100, r); }},
      {"batch, no data",
       [&](int *r) { return sbbf_add_batch(f.get(), nullptr, c.lens.data(), 100, r); }},
      {"batch, no lengths",
       [&](int *r) { return sbbf_check_batch(f.get(), c.data.data(), nullptr, 100, r); }},
      {"concurrent batch, no data",
       [&](int *r) { return sbbf_add_concurrent_batch(f.get(), c.data.data(), nullptr, 100, r); }},
      {"hashes, no filter",
       [&](int *r) { return sbbf_check_hash_batch(nullptr, c.hashes.data(), 100, r); }},
      {"hashes, none", [&](int *r) { return sbbf_add_hash_batch(f.get(), nullptr, 100, r); }},
      {"concurrent hashes, none",
       [&](int *r) { return sbbf_add_concurrent_hash_batch(f.get(), nullptr, 100, r); }},
      {"fixed, no filter",
       [&](int *r) { return sbbf_add_fixed(nullptr, c.bytes.data(), 8, 100, r); }},
      {"fixed, no data", [&](int *r) { return sbbf_add_fixed(f.get(), nullptr, 8, 100, r); }},
      {"fixed, beyond the address space",
       [&](int *r) { return sbbf_check_fixed(f.get(), c.bytes.data(), SIZE_MAX / 50, 100, r); }},
      {"concurrent fixed, no data",
       [&](int *r) { return sbbf_add_concurrent_fixed(f.get(), nullptr, 4, 100, r); }},
      {"offsets, no filter",
       [&](int *r) {
         return sbbf_add_offsets32(nullptr, c.bytes.data(), c.offsets32.data(), 100, r);
       }},
      {"offsets, none",
       [&](int *r) { return sbbf_add_offsets32(f.get(), c.bytes.data(), nullptr, 100, r); }},
      {"offsets, negative start",
       [&](int *r) {
         return sbbf_add_offsets32(f.get(), c.bytes.data(), negative.data(), 100, r);
       }},
      {"offsets, decreasing",
       [&](int *r) {
         return sbbf_add_offsets32(f.get(), c.bytes.data(), decreasing.data(), 100, r);
       }},
      {"offsets, decreasing (check)",
       [&](int *r) {
         return sbbf_check_offsets32(f.get(), c.bytes.data(), decreasing.data(), 100, r);
       }},
      {"offsets64, last decreasing",
       [&](int *r) {
         return sbbf_add_offsets64(f.get(), c.bytes.data(), decreasing64.data(), 100, r);
       }},
      {"offsets64, negative",
       [&](int *r) {
         return sbbf_check_offsets64(f.get(), c.bytes.data(), negative64.data(), 100, r);
       }},
      {"offsets, no data",
       [&](int *r) { return sbbf_add_offsets32(f.get(), nullptr, c.offsets32.data(), 100, r); }},
      {"offsets, no data past 0",
       [&](int *r) { return sbbf_add_offsets32(f.get(), nullptr, past_empty.data(), 1, r); }},
      {"concurrent offsets, decreasing",
       [&](int *r) {
         return sbbf_add_concurrent_offsets32(f.get(), c.bytes.data(), decreasing.data(), 100, r);
       }},
      {"concurrent offsets64, negative",
       [&](int *r) {
         return sbbf_add_concurrent_offsets64(f.get(), c.bytes.data(), negative64.data(), 100, r);
       }},
  };
  for (const auto &rc : cases) {
    std::vector<int> results(100, 7);
    EXPECT_EQ(rc.call(results.data()), 0U) << rc.what;
    // The results that must turn to -1 are as many as the elements passed: 1 for past_empty, 100
    // for the rest. The case is recognised by its text, so renaming it in the table means renaming
    // it here.
    const std::size_t served = std::string(rc.what) == "offsets, no data past 0" ? 1 : 100;
    EXPECT_EQ(
        std::count(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(served), -1),
        static_cast<std::ptrdiff_t>(served))
        << rc.what;
    // A refusal has to cope with a missing results array as well.
    EXPECT_EQ(rc.call(nullptr), 0U) << rc.what;
    EXPECT_EQ(bytes_of(f.get()), before) << rc.what;
  }

  // Served: empty elements without data, and nothing at all.
  const std::int32_t zeros[3] = {0, 0, 0};
  int results[2] = {7, 7};
  // The 50 elements already present could happen to cover the empty element's bits, so its state
  // is asked first and not assumed. If it is absent, the two adds answer 0 and 1 and the total is
  // 1.
  const int had_empty = sbbf_check(f.get(), "", 0);
  EXPECT_EQ(sbbf_add_offsets32(f.get(), nullptr, zeros, 2, results),
            static_cast<std::size_t>(had_empty) + 1);  // "" twice
  EXPECT_EQ(results[0], had_empty);
  EXPECT_EQ(results[1], 1);
  // Width 0 needs no bytes, so null data is accepted; both elements are the empty one added just
  // before, hence 2.
  EXPECT_EQ(sbbf_add_fixed(f.get(), nullptr, 0, 2, results), 2U);
  // With a count of 0 no array is looked at, so null offsets, data and hashes are no reason to
  // refuse, and the total is 0.
  EXPECT_EQ(sbbf_add_offsets64(f.get(), nullptr, nullptr, 0, results), 0U);
  EXPECT_EQ(sbbf_check_fixed(f.get(), nullptr, 8, 0, results), 0U);
  EXPECT_EQ(sbbf_add_hash_batch(f.get(), nullptr, 0, nullptr), 0U);
}

TEST_P(SbbfPath, MeasuredRateMeetsTheSizing) {
  // 20,000 at 0.01: about 1,000 false positives among 100,000 absent keys,
  // a spread of about 3 %, so 1.15 times the target is a real failure.
  for (const double error : {0.01, 0.001}) {
    auto f = make_sized(20000, error);
    for (std::uint64_t i = 0; i < 20000; i++) {
      const std::string k = key(i);
      sbbf_add(f.get(), k.data(), k.size());
    }
    // Ten times the probes for a tenth of the rate: both rounds expect about 1000 false positives
    // and so have the same statistical spread.
    const std::uint64_t probes = error == 0.01 ? 100000 : 1000000;
    std::uint64_t positives = 0;
    for (std::uint64_t i = 0; i < probes; i++) {
      const std::string k = "absent-" + std::to_string(i);
      positives += static_cast<std::uint64_t>(sbbf_check(f.get(), k.data(), k.size()));
    }
    const double measured = static_cast<double>(positives) / static_cast<double>(probes);
    // The lower bound rests on the model at the block count actually chosen, not on the target. A
    // rate far below the model would mean that the filter does not behave as its layout predicts.
    const double expected = model_rate(20000, sbbf_blocks(f.get()));
    EXPECT_LT(measured, 1.15 * error) << error;
    EXPECT_GT(measured, 0.85 * expected) << error;
  }
}

// ---- concurrency --------------------------------------------------------------

// Eight threads add disjoint ranges while checking each other's; every add
// that has returned is found after the join, and the bits equal a
// single-threaded build.  Built with -fsanitize=thread this is the proof the
// concurrent forms are race-free.
TEST_P(SbbfPath, ConcurrentAddsAndChecks) {
  constexpr int threads = 8;
  constexpr std::uint64_t per_thread = 20000;
  // 160,000 keys on 4096 blocks are about 39 per block, so threads often write to the same words.
  auto shared = make_blocks(4096);
  std::atomic<int> missing{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < per_thread; i++) {
        const std::string k = key(static_cast<std::uint64_t>(t) * per_thread + i);
        sbbf_add_concurrent(shared.get(), k.data(), k.size());
        // A thread must see its own finished add at once. Misses are counted in an atomic and
        // judged after the join, so the threads themselves make no test assertions.
        if (sbbf_check_concurrent(shared.get(), k.data(), k.size()) != 1) missing++;
        // The neighbour's key for the same step, with thread 7 wrapping round to thread 0. It may
        // or may not have been added yet, so either answer is right; the call is there to read
        // while another thread writes.
        const std::string other =
            key(((static_cast<std::uint64_t>(t) + 1) % threads) * per_thread + i);
        (void)sbbf_check_concurrent(shared.get(), other.data(), other.size());
      }
    });
  }
  // The plain check and the byte comparison below do not guard against writers, so they have to
  // wait until every thread has been joined.
  for (auto &th : pool) th.join();
  EXPECT_EQ(missing.load(), 0);
  auto alone = make_blocks(4096);
  // Setting bits gives the same bitset in whatever order it happens, so one pass over all keys can
  // stand for the mixed order of the threads.
  for (std::uint64_t i = 0; i < threads * per_thread; i++) {
    const std::string k = key(i);
    sbbf_add(alone.get(), k.data(), k.size());
    ASSERT_EQ(sbbf_check(shared.get(), k.data(), k.size()), 1);
  }
  EXPECT_EQ(std::memcmp(sbbf_bitset(alone.get(), nullptr), sbbf_bitset(shared.get(), nullptr),
                        std::size_t{4096} * 32),
            0);
}

// Eight threads add disjoint 8-byte integers into one filter large enough
// for the prefetching loops, each through another concurrent form (every
// batch form, and single calls), checking its own elements as it goes; after
// the join the bits equal a single-threaded build of all of them: no update
// was lost to another thread's OR on the same lane.
TEST_P(SbbfPath, ConcurrentBatchesLoseNothing) {
  constexpr std::size_t threads = 8;
  constexpr std::size_t batch = 256;
  // A whole number of batches, so the steps of 256 cover a thread's 40,960 elements exactly and
  // the ranges of two threads do not meet.
  constexpr std::size_t per_thread = 160 * batch;
  constexpr std::uint32_t blocks = 20000;
  auto shared = make_blocks(blocks);
  std::atomic<int> missing{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (std::size_t done = 0; done < per_thread; done += batch) {
        // The column is built inside the thread, so the threads share just the filter, the counter
        // and the constant table of forms. Thread 1 starts at number 40,960.
        const column c = make_column(8, t * per_thread + done, batch, false);
        // With five forms, threads 0 to 4 take one each and thread 5 makes the single calls.
        // Threads 6 and 7 wrap round to entries 1 and 2, the hash and fixed-width forms.
        if (t == std::size(batch_forms)) {
          for (std::size_t i = 0; i < batch; i++)
            sbbf_add_concurrent(shared.get(), c.data[i], c.lens[i]);
        } else {
          batch_forms[t % std::size(batch_forms)].add_concurrent(shared.get(), c, batch, nullptr);
        }
        for (std::size_t i = 0; i < batch; i++)
          if (sbbf_check_concurrent(shared.get(), c.data[i], c.lens[i]) != 1) missing++;
      }
    });
  }
  for (auto &th : pool) th.join();
  EXPECT_EQ(missing.load(), 0);
  auto alone = make_blocks(blocks);
  // The numbers 0 to 327,679, which is exactly what the eight threads added between them.
  const column all = make_column(8, 0, threads * per_thread, false);
  sbbf_add_fixed(alone.get(), all.bytes.data(), 8, all.values.size(), nullptr);
  EXPECT_TRUE(bytes_of(shared.get()) == bytes_of(alone.get()));
}

// ---- the bitset ---------------------------------------------------------------

TEST_P(SbbfPath, BitsetRoundTrip) {
  auto f = make_blocks(9);
  for (std::uint64_t i = 0; i < 200; i++) {
    const std::string k = key(i);
    sbbf_add(f.get(), k.data(), k.size());
  }
  std::size_t bytes = 0;
  const void *bitset = sbbf_bitset(f.get(), &bytes);
  ASSERT_EQ(bytes, 9U * 32);
  // An unaligned copy: the import needs no alignment.
  std::vector<unsigned char> copy(bytes + 1);
  std::memcpy(copy.data() + 1, bitset, bytes);
  sbbf *g = nullptr;
  ASSERT_EQ(sbbf_from_bitset(&g, copy.data() + 1, bytes), BLOOM_OK);
  filter_ptr hold(g);
  g->wide = GetParam();
  EXPECT_EQ(sbbf_blocks(g), 9U);
  // A bare bitset says nothing of how it was sized, so the entries come back as 0 and the error as
  // NaN.
  EXPECT_EQ(sbbf_entries(g), 0U);
  EXPECT_TRUE(std::isnan(sbbf_error(g)));
  EXPECT_EQ(std::memcmp(sbbf_bitset(g, nullptr), bitset, bytes), 0);
  for (std::uint64_t i = 0; i < 200; i++) {
    const std::string k = key(i);
    EXPECT_EQ(sbbf_check(g, k.data(), k.size()), 1);
  }
  // The copy is the filter's own: adding to it leaves the source alone.
  const std::string extra = "not-in-the-source";
  // An answer of 0 means that at least one bit was new, so the two bitsets must now differ. Were
  // the extra key a false positive, nothing would change and there would be nothing to compare.
  if (sbbf_add(g, extra.data(), extra.size()) == 0) {
    EXPECT_NE(std::memcmp(sbbf_bitset(g, nullptr), bitset, bytes), 0);
  }
}

TEST(SbbfBitset, ImportRefusals) {
  // The last two sizes below claim far more than these 64 bytes, so the size has to be refused
  // before the bitset is read.
  const std::vector<unsigned char> bytes(64, 0xff);
  struct refusal {
    const void *bitset;
    std::size_t size;
  };
  const refusal cases[] = {
      {nullptr, 32},
      {bytes.data(), 0},
      {bytes.data(), 31},
      {bytes.data(), 33},
      {bytes.data(), 48},
      {bytes.data(), std::size_t{1} << 36},         // 2^31 blocks
      {bytes.data(), (std::size_t{1} << 36) + 32},  // beyond
  };
  for (const auto &c : cases) {
    // The variable's own address serves as a pointer that is not null and is not followed; it
    // makes the reset to null visible.
    sbbf *f = reinterpret_cast<sbbf *>(&f);  // must be reset to NULL
    EXPECT_EQ(sbbf_from_bitset(&f, c.bitset, c.size), BLOOM_E_ARGUMENT) << c.size;
    EXPECT_EQ(f, nullptr);
  }
  EXPECT_EQ(sbbf_from_bitset(nullptr, bytes.data(), 32), BLOOM_E_ARGUMENT);
  sbbf *f = nullptr;
  ASSERT_EQ(sbbf_from_bitset(&f, bytes.data(), 64), BLOOM_OK);
  filter_ptr hold(f);
  EXPECT_EQ(sbbf_blocks(f), 2U);
  EXPECT_EQ(sbbf_check(f, "anything", 8), 1);  // all ones answers yes to all
}

// ---- sizing and refusals ------------------------------------------------------

// The smallest block count whose expected rate meets the target, against the
// independent model; and at large counts Parquet's published bits per value.
TEST(SbbfSizing, SmallestBlocksMeetingTheTarget) {
  struct target {
    std::uint64_t entries;
    double error;
  };
  const target cases[] = {{1, 0.5},      {1, 1e-9},       {10, 0.1},      {1000, 0.01},
                          {26214, 0.02}, {100000, 0.001}, {123457, 1e-5}, {1000000, 0.0001}};
  for (const auto &c : cases) {
    sbbf *f = nullptr;
    ASSERT_EQ(sbbf_init(&f, c.entries, c.error), BLOOM_OK);
    filter_ptr hold(f);
    const std::uint32_t blocks = sbbf_blocks(f);
    EXPECT_EQ(sbbf_entries(f), c.entries);
    // Exact equality is meant: the error is stored as given, not worked out again from the block
    // count.
    EXPECT_EQ(sbbf_error(f), c.error);
    // The relative slack of 1e-9 allows for rounding between two separate computations of the same
    // rate.
    EXPECT_LE(model_rate(c.entries, blocks), c.error * (1 + 1e-9)) << c.entries << " " << c.error;
    // One block fewer must miss the target, which is what makes the count the smallest. With a
    // single block there is no smaller filter to compare.
    if (blocks > 1) {
      EXPECT_GT(model_rate(c.entries, blocks - 1), c.error * (1 - 1e-9))
          << c.entries << " " << c.error;
    }
  }
  // Parquet's figures (bits per value for a rate) at ten million values.
  const std::pair<double, double> published[] = {
      {0.1, 6.0}, {0.01, 10.5}, {0.001, 16.9}, {0.0001, 26.4}};
  for (const auto &[error, bits] : published) {
    sbbf *f = nullptr;
    ASSERT_EQ(sbbf_init(&f, 10000000, error), BLOOM_OK);
    filter_ptr hold(f);
    // A block has 256 bits. At a rate of 0.01, 10.5 bits for each of ten million values come to
    // about 410,000 blocks.
    const double per_value = sbbf_blocks(f) * 256.0 / 1e7;
    EXPECT_NEAR(per_value, bits, 0.03 * bits) << error;
  }
}

TEST(SbbfSizing, Refusals) {
  struct refusal {
    std::uint64_t entries;
    double error;
  };
  // NaN compares false with everything, so a test that looks for values out of range would let it
  // pass. 2^40 entries at 0.001 need about 17 bits each, near 2^36 blocks.
  const refusal cases[] = {
      {0, 0.01},
      {100, 0.0},
      {100, 1.0},
      {100, -0.1},
      {100, 1.5},
      {100, std::numeric_limits<double>::quiet_NaN()},
      {100, std::numeric_limits<double>::infinity()},
      {100, 1e-300},                    // below the rate of one element per block
      {std::uint64_t{1} << 40, 0.001},  // beyond 2^31 blocks
      {std::numeric_limits<std::uint64_t>::max(), 0.5},
  };
  for (const auto &c : cases) {
    sbbf *f = reinterpret_cast<sbbf *>(&f);
    EXPECT_EQ(sbbf_init(&f, c.entries, c.error), BLOOM_E_ARGUMENT) << c.entries << " " << c.error;
    EXPECT_EQ(f, nullptr);
  }
  EXPECT_EQ(sbbf_init(nullptr, 100, 0.01), BLOOM_E_ARGUMENT);
  // Zero, the first count past the limit (2^31) and the largest 32-bit value. The count just below
  // the limit is left out because its bitset would take almost 64 GiB.
  for (const std::uint32_t blocks : {0U, 0x80000000U, 0xffffffffU}) {
    sbbf *f = reinterpret_cast<sbbf *>(&f);
    EXPECT_EQ(sbbf_init_blocks(&f, blocks), BLOOM_E_ARGUMENT) << blocks;
    EXPECT_EQ(f, nullptr);
  }
  EXPECT_EQ(sbbf_init_blocks(nullptr, 1), BLOOM_E_ARGUMENT);
}

// What a NULL filter or a missing element gives, and that nothing crashes.
// A new filter takes the widest path the processor runs, and serves the
// fixed-width batches on it.  Run on an emulated processor without AVX2 or
// AVX-512 (.ci/run), a choice the processor cannot run dies here.
TEST(SbbfPaths, ANewFilterTakesTheWidestPathTheProcessorRuns) {
  sbbf *raw = nullptr;
  ASSERT_EQ(sbbf_init_blocks(&raw, 100), BLOOM_OK);
  filter_ptr f(raw);
  const int widest = has_avx512() ? 2 : has_avx2() ? 1 : 0;
  EXPECT_EQ(f->wide, widest);
  for (const std::size_t width : {std::size_t{4}, std::size_t{8}}) {
    const column c = make_column(width, 0, 100, true);
    std::vector<int> results(c.values.size());
    sbbf_add_fixed(f.get(), c.bytes.data(), width, c.values.size(), nullptr);
    sbbf_check_fixed(f.get(), c.bytes.data(), width, c.values.size(), results.data());
    EXPECT_EQ(results, std::vector<int>(c.values.size(), 1));
  }
}

// What a NULL filter or a missing element gives, and that nothing crashes.
TEST(SbbfArguments, NullFilterAndData) {
  EXPECT_EQ(sbbf_add(nullptr, "a", 1), -1);
  EXPECT_EQ(sbbf_check(nullptr, "a", 1), -1);
  EXPECT_EQ(sbbf_add_hash(nullptr, 1), -1);
  EXPECT_EQ(sbbf_check_hash(nullptr, 1), -1);
  EXPECT_EQ(sbbf_add_concurrent(nullptr, "a", 1), -1);
  EXPECT_EQ(sbbf_check_concurrent(nullptr, "a", 1), -1);
  EXPECT_EQ(sbbf_blocks(nullptr), 0U);
  EXPECT_EQ(sbbf_entries(nullptr), 0U);
  EXPECT_TRUE(std::isnan(sbbf_error(nullptr)));
  // A value other than 0, to show that the size is written even when there is no filter.
  std::size_t bytes = 5;
  EXPECT_EQ(sbbf_bitset(nullptr, &bytes), nullptr);
  EXPECT_EQ(bytes, 0U);
  const void *data[2] = {"a", "b"};
  const std::size_t lens[2] = {1, 1};
  int results[2] = {7, 7};
  EXPECT_EQ(sbbf_add_batch(nullptr, data, lens, 2, results), 0U);
  EXPECT_EQ(results[0], -1);
  EXPECT_EQ(results[1], -1);
  sbbf_free(nullptr);

  sbbf *f = nullptr;
  ASSERT_EQ(sbbf_init_blocks(&f, 1), BLOOM_OK);
  filter_ptr hold(f);
  EXPECT_EQ(sbbf_add(f, nullptr, 1), -1);
  EXPECT_EQ(sbbf_check(f, nullptr, 1), -1);
  EXPECT_EQ(sbbf_add_concurrent(f, nullptr, 1), -1);
  EXPECT_EQ(sbbf_check_concurrent(f, nullptr, 1), -1);
  // A null pointer is an error only together with a length. With length 0 it is the same element
  // as "", which the next check then finds.
  EXPECT_EQ(sbbf_add(f, nullptr, 0), 0);  // the empty element
  EXPECT_EQ(sbbf_check(f, "", 0), 1);
  EXPECT_EQ(sbbf_add_batch(f, data, lens, 0, results), 0U);
}

// ---- set operations and estimates ---------------------------------------------

filter_ptr filled(std::uint32_t blocks, std::uint64_t from, std::uint64_t to) {
  sbbf *f = nullptr;
  EXPECT_EQ(sbbf_init_blocks(&f, blocks), BLOOM_OK);
  // The range leaves out its upper end, so filled(300, 0, 3000) and filled(300, 2000, 5000) have
  // the 1000 keys 2000 to 2999 in common.
  for (std::uint64_t i = from; i < to; i++) {
    const std::string k = key(i);
    sbbf_add(f, k.data(), k.size());
  }
  return filter_ptr(f);
}

TEST(SbbfSets, MergeIsTheFilterOfTheUnion) {
  auto a = filled(300, 0, 3000);
  const auto b = filled(300, 2000, 5000);
  ASSERT_EQ(sbbf_merge(a.get(), b.get()), BLOOM_OK);
  // Merging gives the same bits as adding 0 to 4999 to one filter, and the shared keys leave no
  // trace of having been added twice.
  EXPECT_EQ(bytes_of(a.get()), bytes_of(filled(300, 0, 5000).get()));
  const auto before = bytes_of(a.get());
  ASSERT_EQ(sbbf_merge(a.get(), a.get()), BLOOM_OK);  // with itself: unchanged
  EXPECT_EQ(bytes_of(a.get()), before);
}

TEST(SbbfSets, IntersectKeepsTheCommonBits) {
  auto a = filled(300, 0, 3000);
  const auto b = filled(300, 2000, 5000);
  auto expected = bytes_of(a.get());
  const auto other = bytes_of(b.get());
  // The AND can be done byte by byte, since it does not depend on how bytes are grouped into
  // words.
  for (std::size_t i = 0; i < expected.size(); i++) expected[i] &= other[i];
  ASSERT_EQ(sbbf_intersect(a.get(), b.get()), BLOOM_OK);
  EXPECT_EQ(bytes_of(a.get()), expected);
  // A key added to both filters has all its bits in both, so the intersection cannot lose it.
  for (std::uint64_t i = 2000; i < 3000; i++) {
    const std::string k = key(i);
    ASSERT_EQ(sbbf_check(a.get(), k.data(), k.size()), 1) << i;
  }
}

TEST(SbbfSets, RefusalsLeaveTheFilterUnchanged) {
  auto a = filled(300, 0, 1000);
  // The same keys in one block more, so the block count is what makes the two filters
  // incompatible.
  const auto b = filled(301, 0, 1000);
  const auto before = bytes_of(a.get());
  EXPECT_EQ(sbbf_merge(a.get(), b.get()), BLOOM_E_MISMATCH);
  EXPECT_EQ(sbbf_intersect(a.get(), b.get()), BLOOM_E_MISMATCH);
  EXPECT_EQ(sbbf_merge(a.get(), nullptr), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_intersect(a.get(), nullptr), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_merge(nullptr, a.get()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_intersect(nullptr, a.get()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(bytes_of(a.get()), before);
  EXPECT_EQ(sbbf_reset(nullptr), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_bits_set(nullptr), -1);
  EXPECT_TRUE(std::isnan(sbbf_estimate_count(nullptr)));
  EXPECT_TRUE(std::isnan(sbbf_estimate_fpr(nullptr)));
}

TEST(SbbfSets, ResetGivesAnEmptyFilterOfTheSameSize) {
  sbbf *f = nullptr;
  ASSERT_EQ(sbbf_init(&f, 1000, 0.01), BLOOM_OK);
  filter_ptr hold(f);
  const std::uint32_t blocks = sbbf_blocks(f);
  for (std::uint64_t i = 0; i < 1000; i++) {
    const std::string k = key(i);
    sbbf_add(f, k.data(), k.size());
  }
  ASSERT_GT(sbbf_bits_set(f), 0);
  ASSERT_EQ(sbbf_reset(f), BLOOM_OK);
  EXPECT_EQ(sbbf_bits_set(f), 0);
  EXPECT_EQ(sbbf_blocks(f), blocks);
  // The reset clears bits, not sizing: the filter still reports the entries it was made for.
  EXPECT_EQ(sbbf_entries(f), 1000U);
  // Exact zeros are right here: ln(1 - 0) is 0, and the product of empty word fills is 0.
  EXPECT_EQ(sbbf_estimate_count(f), 0.0);
  EXPECT_EQ(sbbf_estimate_fpr(f), 0.0);
  const std::string k = key(1);
  EXPECT_EQ(sbbf_check(f, k.data(), k.size()), 0);
  EXPECT_EQ(sbbf_add(f, k.data(), k.size()), 0);
}

TEST(SbbfEstimates, BitsSetCountsEveryBit) {
  const auto f = filled(77, 0, 2000);
  long long expected = 0;
  for (const unsigned char byte : bytes_of(f.get())) expected += std::popcount(byte);
  EXPECT_EQ(sbbf_bits_set(f.get()), expected);
  const std::vector<unsigned char> ones(64, 0xff);
  sbbf *full = nullptr;
  ASSERT_EQ(sbbf_from_bitset(&full, ones.data(), ones.size()), BLOOM_OK);
  filter_ptr hold(full);
  EXPECT_EQ(sbbf_bits_set(full), 512);
  // A full block gives ln(0) divided by a negative number, which is plus infinity: no finite count
  // explains a block without a clear bit.
  EXPECT_EQ(sbbf_estimate_count(full), INFINITY);
  EXPECT_EQ(sbbf_estimate_fpr(full), 1.0);
}

// Blocks whose words hold chosen numbers of set bits, where both estimates
// follow from the counts alone: a block with s bits set holds
// ln(1 - s/256) / ln(31/32) elements, and a never-added element meets the
// product of its block's word fills, averaged over the blocks.  Every block
// is filled differently, so an estimate that skips or repeats one is off.
TEST(SbbfEstimates, ExactOnBlocksOfKnownFill) {
  const std::vector<std::vector<int>> cases = {
      {1, 2, 3, 4, 5, 6, 7, 8},                             // one block
      {32, 1, 32, 2, 32, 3, 32, 4, 0, 0, 0, 0, 0, 0, 0, 5,  // three, one holding
       9,  9, 9,  9, 9,  9, 9,  9}};                        //  clear words
  for (const auto &bits_per_word : cases) {
    const std::size_t blocks = bits_per_word.size() / 8;
    SCOPED_TRACE(testing::Message() << blocks << " blocks");
    std::vector<unsigned char> bitset(4 * bits_per_word.size());
    double count = 0.0, rate = 0.0;
    for (std::size_t b = 0; b < blocks; b++) {
      int set = 0;
      double fills = 1.0;
      for (std::size_t w = 0; w < 8; w++) {
        // A count of 32 is handled apart because shifting a 32-bit value by 32 is undefined. A
        // count of 5 gives the word 0x1F.
        const int n = bits_per_word[8 * b + w];
        // The low n bits of the word, little-endian.
        const std::uint32_t word = n == 32 ? ~0U : (1U << n) - 1;
        for (std::size_t i = 0; i < 4; i++)
          bitset[4 * (8 * b + w) + i] = static_cast<unsigned char>(word >> (8 * i));
        set += n;
        // One word without a set bit makes the whole product 0, so that block adds nothing to the
        // rate although its other bits still add to the count.
        fills *= n / 32.0;
      }
      // In the first case 36 bits are set, so the count is ln(1 - 36/256) / ln(31/32), about 4.77
      // elements.
      count += std::log(1.0 - set / 256.0) / std::log(31.0 / 32.0);
      rate += fills;
    }
    sbbf *f = nullptr;
    ASSERT_EQ(sbbf_from_bitset(&f, bitset.data(), bitset.size()), BLOOM_OK);
    filter_ptr hold(f);
    EXPECT_NEAR(sbbf_estimate_count(f), count, 1e-12 * count);
    // The sum over the blocks becomes an average here, since a new element is equally likely to
    // meet any of them. The tolerance is scaled by the rate because the rates themselves are tiny.
    EXPECT_NEAR(sbbf_estimate_fpr(f), rate / static_cast<double>(blocks), 1e-12 * rate);
  }
}

// The count within 3 % from 1 % to 150 % of the sizing, and the rate within
// 10 % of the measured one where it rests on at least 10,000 false positives.
TEST(SbbfEstimates, CountAndRateTrackTheFill) {
  constexpr std::uint64_t entries = 100000;
  sbbf *f = nullptr;
  ASSERT_EQ(sbbf_init(&f, entries, 0.01), BLOOM_OK);
  filter_ptr hold(f);
  // Carries on from one target to the next, so the filter is filled further and not rebuilt.
  std::uint64_t added = 0;
  for (const std::uint64_t target : {1000U, 10000U, 50000U, 100000U, 150000U, 200000U}) {
    for (; added < target; added++) {
      const std::string k = key(added);
      sbbf_add(f, k.data(), k.size());
    }
    const double count = sbbf_estimate_count(f);
    // At 200,000 elements, twice the sizing, the rate is still compared but the count is not.
    if (target <= 150000) {
      EXPECT_NEAR(count / static_cast<double>(target), 1.0, 0.03) << target;
    }
    if (target < 100000) continue;
    std::uint64_t positives = 0;
    constexpr std::uint64_t probes = 1000000;
    for (std::uint64_t i = 0; i < probes; i++) {
      const std::string k = "absent-" + std::to_string(i);
      positives += static_cast<std::uint64_t>(sbbf_check(f, k.data(), k.size()));
    }
    // With 10,000 hits the measured rate has a spread of about 1 %, well inside the 10 % allowed
    // below. With far fewer, chance alone could fail the comparison.
    ASSERT_GE(positives, 10000U);
    const double measured = static_cast<double>(positives) / probes;
    EXPECT_NEAR(sbbf_estimate_fpr(f) / measured, 1.0, 0.1) << target;
  }
}

// ---- persistence ----------------------------------------------------------------

std::vector<unsigned char> serialized(const sbbf *f) {
  // The size is asked of the filter and passed back exactly, so this also shows that a buffer
  // without a spare byte is enough.
  std::vector<unsigned char> out(sbbf_serialized_size(f));
  EXPECT_EQ(sbbf_serialize(f, out.data(), out.size()), BLOOM_OK);
  return out;
}

TEST(SbbfFile, RoundTripKeepsSizingBitsAndBytes) {
  sbbf *sized = nullptr;
  ASSERT_EQ(sbbf_init(&sized, 5000, 0.01), BLOOM_OK);
  filter_ptr a(sized);
  for (std::uint64_t i = 0; i < 5000; i++) {
    const std::string k = key(i);
    sbbf_add(sized, k.data(), k.size());
  }
  // One filter with a sizing and one made from a block count, which has NaN as its error and must
  // come back that way.
  for (sbbf *f : {sized, filled(3, 0, 50).release()}) {
    // The sized filter already belongs to a, so own stays empty for it; taking it here as well
    // would free it twice.
    filter_ptr own(f == sized ? nullptr : f);
    const auto bytes = serialized(f);
    // The file is 64 bytes ahead of the bitset plus 32 for each block.
    ASSERT_EQ(bytes.size(), 64 + std::size_t{sbbf_blocks(f)} * 32);
    EXPECT_EQ(bloom_file_layout(bytes.data(), bytes.size()), 2);
    sbbf *g = nullptr;
    ASSERT_EQ(sbbf_deserialize(&g, bytes.data(), bytes.size()), BLOOM_OK);
    filter_ptr hold(g);
    EXPECT_EQ(sbbf_blocks(g), sbbf_blocks(f));
    EXPECT_EQ(sbbf_entries(g), sbbf_entries(f));
    // NaN is unequal to itself, so the errors are first compared for being NaN and by value only
    // when they are numbers.
    EXPECT_EQ(std::isnan(sbbf_error(g)), std::isnan(sbbf_error(f)));
    if (!std::isnan(sbbf_error(f))) {
      EXPECT_EQ(sbbf_error(g), sbbf_error(f));
    }
    EXPECT_EQ(bytes_of(g), bytes_of(f));
    EXPECT_EQ(serialized(g), bytes);
    std::vector<unsigned char> small(bytes.size() - 1);
    EXPECT_EQ(sbbf_serialize(f, small.data(), small.size()), BLOOM_E_SIZE);
  }
}

// A committed file: the Parquet-written bitset saved by this library
// (tests/data/sbbf_parquet_README.md), so a change of the format fails here.
TEST(SbbfFile, GoldenFileLoadsAndRewritesIdentically) {
  const auto file = read_file("sbbf_small.tarnwick");
  const auto bitset = read_file("sbbf_parquet_small.bin");
  sbbf *f = nullptr;
  ASSERT_EQ(sbbf_load(&f, (std::string(TARNWICK_TEST_DATA_DIR) + "/sbbf_small.tarnwick").c_str()),
            BLOOM_OK);
  filter_ptr hold(f);
  EXPECT_EQ(bytes_of(f), bitset);
  EXPECT_EQ(serialized(f), file);
  // The reader of the other filter type must recognise the file as one of a different layout and
  // not report it as damaged.
  bloom b{};
  EXPECT_EQ(bloom_deserialize(&b, file.data(), file.size()), BLOOM_E_LAYOUT);
}

TEST(SbbfFile, DamagedBytesAreRefused) {
  sbbf *sized = nullptr;
  ASSERT_EQ(sbbf_init(&sized, 100, 0.01), BLOOM_OK);
  filter_ptr hold(sized);
  sbbf_add(sized, "x", 1);
  const auto good = serialized(sized);
  // The filter pointer is set to a value other than null on each turn, so every refusal has to
  // clear it anew.
  for (std::size_t n = 0; n < good.size(); n++) {  // every truncation
    sbbf *g = reinterpret_cast<sbbf *>(&g);
    EXPECT_NE(sbbf_deserialize(&g, good.data(), n), BLOOM_OK) << n;
    EXPECT_EQ(g, nullptr);
  }
  auto longer = good;
  longer.push_back(0);
  sbbf *g = nullptr;
  EXPECT_EQ(sbbf_deserialize(&g, longer.data(), longer.size()), BLOOM_E_CORRUPT);
  // Each bit of the first 64 bytes is flipped, then every 37th bit of the bitset. As 37 is odd,
  // the steps reach all eight positions within a byte without trying every bit.
  for (std::size_t bit = 0; bit < 8 * good.size(); bit += bit < 512 ? 1 : 37) {
    auto bad = good;
    bad[bit / 8] = static_cast<unsigned char>(bad[bit / 8] ^ (1U << (bit % 8)));
    // The error code depends on which field the flipped bit lies in, so the test asks just that
    // the load fails.
    EXPECT_NE(sbbf_deserialize(&g, bad.data(), bad.size()), BLOOM_OK) << bit;
    EXPECT_EQ(g, nullptr);
  }
  // A file of the other layout, both ways.
  bloom b{};
  ASSERT_EQ(bloom_init(&b, 100, 0.01), 0);
  std::vector<unsigned char> other(bloom_serialized_size(&b));
  ASSERT_EQ(bloom_serialize(&b, other.data(), other.size()), BLOOM_OK);
  // Freed here because b is reused below as the target of a load that must be refused.
  bloom_free(&b);
  EXPECT_EQ(sbbf_deserialize(&g, other.data(), other.size()), BLOOM_E_LAYOUT);
  EXPECT_EQ(bloom_deserialize(&b, good.data(), good.size()), BLOOM_E_LAYOUT);
  EXPECT_EQ(bloom_file_layout(other.data(), other.size()), BLOOM_LAYOUT_BLOCKED);
  EXPECT_EQ(bloom_file_layout(good.data(), good.size()), BLOOM_LAYOUT_SPLIT_BLOCK);
  EXPECT_EQ(sbbf_deserialize(nullptr, good.data(), good.size()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_deserialize(&g, nullptr, 64), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_serialize(nullptr, longer.data(), longer.size()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_serialized_size(nullptr), 0U);
}

// A directory of the test's own: runs of the suite at once (in parallel, or in
// two build trees) must not share a file.
TEST(SbbfFile, SaveAndLoad) {
  // mkdtemp writes the unique name over the six X characters, so it needs the string's own
  // writable buffer.
  std::string dir = ::testing::TempDir() + "tarnwick_sbbf_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/sbbf_save_test.tarnwick";
  const auto f = filled(40, 0, 500);
  ASSERT_EQ(sbbf_save(f.get(), path.c_str()), BLOOM_OK);
  sbbf *g = nullptr;
  ASSERT_EQ(sbbf_load(&g, path.c_str()), BLOOM_OK);
  filter_ptr hold(g);
  EXPECT_EQ(bytes_of(g), bytes_of(f.get()));
  // The file goes away so that the next load meets a missing path, and so that the directory can
  // be removed at the end.
  std::remove(path.c_str());
  sbbf *missing = reinterpret_cast<sbbf *>(&missing);
  EXPECT_EQ(sbbf_load(&missing, path.c_str()), BLOOM_E_IO);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(sbbf_load(&missing, dir.c_str()), BLOOM_E_IO);
  // On Linux, opening /dev/full works but writing to it fails for lack of space, so the save has
  // to notice an error that comes after the open.
  EXPECT_EQ(sbbf_save(f.get(), "/dev/full"), BLOOM_E_IO);
  EXPECT_EQ(sbbf_save(nullptr, path.c_str()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_save(f.get(), nullptr), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_load(nullptr, path.c_str()), BLOOM_E_ARGUMENT);
  // rmdir succeeds only on an empty directory, so this also shows that the saves left no extra
  // file behind and that the refused save to the path created none.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

// A filter above 2^32 bits: block indices and byte offsets past 32 bits.
// About 0.6 GB and a minute; run with
//   build/tests/tarnwick_sbbf_tests --gtest_also_run_disabled_tests --gtest_filter='*Beyond*'
TEST(SbbfLarge, DISABLED_BeyondFourGigabits) {
  constexpr std::uint64_t n = 300000000;
  sbbf *f = nullptr;
  ASSERT_EQ(sbbf_init(&f, n, 0.001), BLOOM_OK);
  filter_ptr hold(f);
  // Widened before multiplying: in 32 bits the product would wrap, and this check of the size
  // would mean nothing. About 17 bits for each of 300 million entries make some 5.1e9 bits against
  // 4.3e9.
  ASSERT_GT(std::uint64_t{sbbf_blocks(f)} * 256, std::uint64_t{1} << 32);
  // The eight bytes of the counter are hashed directly, which saves building 300 million strings.
  for (std::uint64_t i = 0; i < n; i++) sbbf_add_hash(f, XXH64(&i, sizeof i, 0));
  for (std::uint64_t i = 0; i < n; i++)
    ASSERT_EQ(sbbf_check_hash(f, XXH64(&i, sizeof i, 0)), 1) << i;
  std::uint64_t positives = 0;
  for (std::uint64_t i = n; i < n + 10000000; i++)
    positives += static_cast<std::uint64_t>(sbbf_check_hash(f, XXH64(&i, sizeof i, 0)));
  // Ten million probes at 0.001 expect 10,000 hits with a spread of about 100, so the limit lies
  // some ten spreads above the target.
  EXPECT_LT(static_cast<double>(positives) / 1e7, 0.0011);
}

}  // namespace
