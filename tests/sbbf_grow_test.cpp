// Tests of the growing filter (sbbf_grow.h).  The chain is held against a
// plain model built from the public split-block functions; the filter tests
// run on the portable and the AVX2 block code by setting the record's path
// switch from the private header.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tarnwick/sbbf_grow.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "block_paths.h"
#include "filter_holder.h"  // TARNWICK_UNDER_ASAN
#include "format_golden.h"
#include "grow_model.h"
#include "growing/sbbf_grow_chain.h"

namespace {

// One deleter with an overload for each handle type, so both pointer aliases below can share it.
// The pointers that sbbf_grow_slice() returns are only read in these tests and never wrapped in a
// slice_ptr.
struct release {
  void operator()(sbbf_grow *f) const { sbbf_grow_free(f); }
  void operator()(sbbf *f) const { sbbf_free(f); }
};
using grow_ptr = std::unique_ptr<sbbf_grow, release>;
using slice_ptr = std::unique_ptr<sbbf, release>;
using Bytes = std::vector<unsigned char>;

// The same index gives the same string in every test, so a key can be rebuilt later instead of
// stored. Probes that must never have been added use the prefix "absent-", which no key here can
// equal.
std::string key(std::uint64_t i) { return "element-" + std::to_string(i); }

// Passes on the filter's answer: 0 for a new element, 1 for one that already seemed present, -1
// for a refused or failed add. A new key can draw a 1 through a false positive, so callers may not
// take 0 for granted.
int add_key(sbbf_grow *f, std::uint64_t i) {
  const std::string k = key(i);
  return sbbf_grow_add(f, k.data(), k.size());
}

int check_key(const sbbf_grow *f, std::uint64_t i) {
  const std::string k = key(i);
  return sbbf_grow_check(f, k.data(), k.size());
}

// Copies the slice's bits out, so that comparing two results with == covers the length as well as
// the contents.
Bytes bitset_of(const sbbf *s) {
  std::size_t n = 0;
  const auto *p = static_cast<const unsigned char *>(sbbf_bitset(s, &n));
  return {p, p + n};
}

// Asks for the size first and passes a buffer of exactly that length. Comparing two of these byte
// strings is how the tests below compare whole filters. The check is an EXPECT because a fatal
// assertion cannot be used in a function that returns a value.
Bytes serialized(const sbbf_grow *f) {
  Bytes out(sbbf_grow_serialized_size(f));
  EXPECT_EQ(sbbf_grow_serialize(f, out.data(), out.size()), BLOOM_OK);
  return out;
}

// The stream buffer iterators read raw bytes without skipping whitespace. A file that does not
// open is reported with its path and gives an empty vector.
Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string data_path(const std::string &name) {
  return std::string(TARNWICK_TEST_DATA_DIR) + "/" + name;
}

// The model's slices are indexed by the filter's slice count, so a differing count has to stop the
// helper before the loop. That fatal check returns from this helper only; the calling test runs
// on.
void expect_same_chain(const sbbf_grow *f, const GrowModel &m) {
  ASSERT_EQ(sbbf_grow_slices(f), m.slices());
  EXPECT_EQ(sbbf_grow_count(f), m.total());
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < sbbf_grow_slices(f); i++) {
    const sbbf *s = sbbf_grow_slice(f, i);
    EXPECT_EQ(sbbf_entries(s), sbbf_entries(m.slice(i))) << i;
    EXPECT_EQ(sbbf_error(s), sbbf_error(m.slice(i))) << i;
    EXPECT_EQ(bitset_of(s), bitset_of(m.slice(i))) << "slice " << i;
    bytes += std::uint64_t{sbbf_blocks(s)} * 32;
  }
  // A block is 32 bytes, so the reported size must equal the sum over the slices now in the chain.
  // One index past the last slice must give null.
  EXPECT_EQ(sbbf_grow_bytes(f), bytes);
  EXPECT_EQ(sbbf_grow_slice(f, sbbf_grow_slices(f)), nullptr);
}

// Fixture for the tests that run once per block code path. A filter from make() has its switch set
// straight after init, before any element is added, so all adds and checks of a test take the same
// path.
class GrowPath : public BlockPath {
 protected:
  grow_ptr make(std::uint64_t initial, double error, unsigned growth) const {
    sbbf_grow *f = nullptr;
    EXPECT_EQ(sbbf_grow_init(&f, initial, error, growth), BLOOM_OK);
    if (f != nullptr) f->wide = GetParam();
    return grow_ptr(f);
  }
};

// The two values are what make() writes into the filter's switch, so each TEST_P of this fixture
// runs twice.
INSTANTIATE_TEST_SUITE_P(Paths, GrowPath, ::testing::Values(0, 1), block_path_name);

// Every answer, the slice count, the count and every slice's bits equal the
// model's, through many growths, with repeats that must count nothing.
TEST_P(GrowPath, ChainIsTheModelsChain) {
  struct Case {
    std::uint64_t initial;
    double error;
    unsigned growth;
    std::uint64_t adds;
  };
  // The cases cover both growth factors and the default: growth 0 must behave as 2, which is why
  // the model is handed 2 in its place. An initial capacity of 1 makes the chain grow almost at
  // once, through 1, 2, 4 and so on.
  for (const Case &c : {Case{10, 0.01, 2, 5000}, Case{7, 0.001, 4, 5000}, Case{1, 0.1, 0, 3000},
                        Case{300, 0.0001, 2, 4000}}) {
    SCOPED_TRACE(c.initial);
    auto f = make(c.initial, c.error, c.growth);
    EXPECT_EQ(sbbf_grow_growth(f.get()), c.growth == 0 ? 2U : c.growth);
    EXPECT_EQ(sbbf_grow_initial(f.get()), c.initial);
    EXPECT_EQ(sbbf_grow_error(f.get()), c.error);
    GrowModel m(c.initial, c.error, c.growth == 0 ? 2 : c.growth);
    // Seeded from the case, so a failure repeats with the same keys.
    std::mt19937_64 rng(c.initial);
    for (std::uint64_t i = 0; i < c.adds; i++) {
      // The draw covers 0 to i, so it can also land on an index that an earlier turn passed over.
      // Whether the add answers 0 or 1 is therefore left to the model.
      const std::string k = key(i % 3 == 2 ? rng() % (i + 1) : i);  // a third are repeats
      ASSERT_EQ(sbbf_grow_add(f.get(), k.data(), k.size()), m.add(sbbf_hash(k.data(), k.size())))
          << i;
    }
    expect_same_chain(f.get(), m);
    // Guards the test itself: without several growths the comparison would show little. In the
    // last case about 2,667 adds use fresh indices, while the first three slices hold only 300 +
    // 600 + 1200 = 2100.
    EXPECT_GT(sbbf_grow_slices(f.get()), 3U);
    // Some of these indices were passed over while adding, so the expected answer is the model's
    // and not a plain 1. The absent keys check that false positives fall on exactly the same
    // elements, through both the byte and the hash call.
    for (std::uint64_t i = 0; i < c.adds; i++) {
      const std::string k = key(i);
      ASSERT_EQ(sbbf_grow_check(f.get(), k.data(), k.size()),
                m.check(sbbf_hash(k.data(), k.size())));
      const std::string a = "absent-" + std::to_string(i);
      ASSERT_EQ(sbbf_grow_check(f.get(), a.data(), a.size()),
                m.check(sbbf_hash(a.data(), a.size())));
      ASSERT_EQ(sbbf_grow_check_hash(f.get(), sbbf_hash(a.data(), a.size())),
                m.check(sbbf_hash(a.data(), a.size())));
    }
  }
}

// A slice takes exactly its capacity of distinct adds: the next new element
// starts the next slice, and a repeat of an added one never does.
TEST_P(GrowPath, SliceStartsOnTheFirstAddPastCapacity) {
  auto f = make(100, 0.01, 2);
  std::uint64_t added = 0;
  std::uint64_t i = 0;
  // Only answers of 0 count towards the capacity. A new key that is a false positive answers 1 and
  // takes no room, so i may end above 100 although exactly 100 elements were counted.
  for (; added < 100; i++) added += add_key(f.get(), i) == 0 ? 1U : 0U;
  EXPECT_EQ(sbbf_grow_slices(f.get()), 1U);
  // Replays all i keys, including those that were false positives. Each must answer 1 and leave
  // the slice count and the element count alone, even though the slice is now full.
  for (std::uint64_t j = 0; j < i; j++) EXPECT_EQ(add_key(f.get(), j), 1);
  EXPECT_EQ(sbbf_grow_slices(f.get()), 1U);
  EXPECT_EQ(sbbf_grow_count(f.get()), 100U);
  while (add_key(f.get(), i) != 0) i++;
  // The loop above stops with i on the key that was truly new, the 101st counted. That key must
  // have started the second slice, whose capacity is 100 * 2 = 200, and must be found in that
  // slice itself.
  EXPECT_EQ(sbbf_grow_slices(f.get()), 2U);
  EXPECT_EQ(sbbf_grow_count(f.get()), 101U);
  EXPECT_EQ(sbbf_entries(sbbf_grow_slice(f.get(), 1)), 200U);
  EXPECT_EQ(sbbf_check(sbbf_grow_slice(f.get(), 1), key(i).data(), key(i).size()), 1);
}

// Results as single calls in order: repeats inside a batch, refused and
// empty elements, results NULL, slices started in the middle of a batch.
TEST_P(GrowPath, BatchesAnswerAsSingleCalls) {
  std::mt19937_64 rng(9);
  std::vector<std::string> keys;
  keys.reserve(3001);
  // Drawing 3,000 keys from 2,500 indices guarantees repeats inside the batch. The empty string
  // added after them is element 3,000, reached only by the largest count.
  for (int i = 0; i < 3000; i++) keys.push_back(key(rng() % 2500));
  keys.emplace_back();
  KeyBatch batch(keys);
  // References, so that the edits below change the batch itself and not copies of its vectors.
  std::vector<const void *> &data = batch.data;
  std::vector<std::size_t> &lens = batch.lens;
  std::vector<std::uint64_t> &hashes = batch.hashes;
  // Index 17 keeps its nonzero length and so must be refused, while index 20 gets length 0 and is
  // a valid element. The counts 1, 15 and 17 stop before both; 33 is the first to include them.
  data[17] = nullptr;  // refused: a length without bytes
  data[20] = nullptr;  // the empty element, read not at all
  lens[20] = 0;
  hashes[20] = sbbf_hash(nullptr, 0);
  for (const std::size_t count :
       {std::size_t{1}, std::size_t{15}, std::size_t{17}, std::size_t{33}, keys.size()}) {
    SCOPED_TRACE(count);
    // With a first capacity of 20, a batch of 33 already has to start its second slice partway
    // through, and the full batch does so several times.
    auto single = make(20, 0.01, 2);
    auto batched = make(20, 0.01, 2);
    auto by_hash = make(20, 0.01, 2);
    std::vector<int> expected(count);
    std::size_t ones = 0;
    for (std::size_t i = 0; i < count; i++) {
      expected[i] = sbbf_grow_add(single.get(), data[i], lens[i]);
      // The batch call returns how many results are 1, so a refused element's -1 must not enter
      // the sum.
      ones += expected[i] == 1 ? 1U : 0U;
    }
    // Filled with 7, which is no possible answer, so an entry the batch call fails to write shows
    // up in the comparison.
    std::vector<int> results(count, 7);
    EXPECT_EQ(sbbf_grow_add_batch(batched.get(), data.data(), lens.data(), count, results.data()),
              ones);
    EXPECT_EQ(results, expected);
    EXPECT_EQ(serialized(batched.get()), serialized(single.get()));
    // The hash form needs a reference filter of its own. Element 17 is refused only where bytes
    // are passed; its entry in the hashes is added like the others, so the two pairs of filters
    // may differ.
    auto single_hash = make(20, 0.01, 2);
    std::vector<int> expected_hash(count);
    std::size_t hash_ones = 0;
    for (std::size_t i = 0; i < count; i++) {
      expected_hash[i] = sbbf_grow_add_hash(single_hash.get(), hashes[i]);
      hash_ones += expected_hash[i] == 1 ? 1U : 0U;
    }
    std::vector<int> hashed(count, 7);
    EXPECT_EQ(sbbf_grow_add_hash_batch(by_hash.get(), hashes.data(), count, hashed.data()),
              hash_ones);
    EXPECT_EQ(hashed, expected_hash);
    EXPECT_EQ(serialized(by_hash.get()), serialized(single_hash.get()));

    std::vector<std::string> probes;
    // The indices run to 5,000 but only those below 2,500 were ever added, so the probes mix
    // present and absent elements.
    for (std::size_t i = 0; i < count; i++) probes.push_back(key(rng() % 5000));
    const KeyBatch probe(probes);
    const std::vector<const void *> &pdata = probe.data;
    const std::vector<std::size_t> &plens = probe.lens;
    const std::vector<std::uint64_t> &phashes = probe.hashes;
    std::vector<int> answers(count);
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; i++) {
      answers[i] = sbbf_grow_check(batched.get(), pdata[i], plens[i]);
      // The cast relies on the answers being 0 or 1, which holds for a non-null filter and valid
      // bytes; a -1 would wrap to a huge count.
      found += static_cast<std::size_t>(answers[i]);
    }
    EXPECT_EQ(
        sbbf_grow_check_batch(batched.get(), pdata.data(), plens.data(), count, results.data()),
        found);
    EXPECT_EQ(results, answers);
    EXPECT_EQ(sbbf_grow_check_hash_batch(batched.get(), phashes.data(), count, results.data()),
              found);
    EXPECT_EQ(results, answers);
    // Without a results array the call must still return the number found.
    EXPECT_EQ(sbbf_grow_check_batch(batched.get(), pdata.data(), plens.data(), count, nullptr),
              found);
  }
}

// The promise: over a hundredfold growth, never a false negative, and the
// measured rate at most the bound at every size; the estimates follow.
TEST_P(GrowPath, RateStaysWithinTheBoundAsItGrows) {
  // 0.01 from 1,000 elements: at each checkpoint 200,000 absent probes, so
  // at most about 2,000 false positives with a spread of about 45; the bound
  // allows four spreads over it.
  constexpr double error = 0.01;
  auto f = make(1000, error, 2);
  // Both counters live outside the loop. The filter grows on from one checkpoint to the next, and
  // each checkpoint probes 200,000 keys that no earlier one used.
  std::uint64_t next = 0;
  std::uint64_t probe = 0;
  for (const std::uint64_t size : {1000U, 3000U, 10000U, 30000U, 100000U}) {
    // Only -1 is a failure here: a new key may answer 1 through a false positive, in which case it
    // is not counted.
    for (; next < size; next++) ASSERT_NE(add_key(f.get(), next), -1);
    std::uint64_t positives = 0;
    constexpr std::uint64_t probes = 200000;
    for (std::uint64_t i = 0; i < probes; i++, probe++) {
      const std::string a = "absent-" + std::to_string(probe);
      positives += static_cast<std::uint64_t>(sbbf_grow_check(f.get(), a.data(), a.size()));
    }
    const double measured = static_cast<double>(positives) / probes;
    // The spread of the measured rate is sqrt(0.01 / 200000), about 0.00022, so the limit comes to
    // about 0.0109.
    EXPECT_LT(measured, error + 4 * std::sqrt(error / probes)) << size;
    const double estimate = sbbf_grow_estimate_fpr(f.get());
    EXPECT_LT(estimate, error) << size;
    // The tolerance is 15 percent of the estimate plus four spreads of the measurement. For an
    // estimate of 0.005 that is 0.00075 + 0.00063, or about 0.0014 either way.
    EXPECT_NEAR(measured, estimate, 0.15 * estimate + 4 * std::sqrt(estimate / probes)) << size;
    EXPECT_NEAR(sbbf_grow_estimate_count(f.get()), static_cast<double>(sbbf_grow_count(f.get())),
                0.03 * static_cast<double>(sbbf_grow_count(f.get())))
        << size;
  }
  // Six slices hold 1000 * 63 = 63,000 elements and seven hold 127,000. The few keys lost to false
  // positives cannot bring the count down to the smaller number.
  EXPECT_EQ(sbbf_grow_slices(f.get()), 7U);  // 1000 + 2000 + ... + 64000 holds 100,000
  for (std::uint64_t i = 0; i < next; i++) ASSERT_EQ(check_key(f.get(), i), 1) << i;
}

// Hashes chosen to land in one block of every slice (the block comes from
// the top 32 bits) fill that block while the count stays far below the
// capacity: each slice must close by its measured rate, so none ever stays
// above 1.1 times its rate, the filter within 1.1 times its bound.  Loaded
// from a file whose newest slice was one add from closing, the filter must
// measure that slice again, not take more into it.
TEST_P(GrowPath, CrowdedHashesKeepEverySliceWithinItsRate) {
  constexpr double error = 0.001;
  auto f = make(100, error, 2);
  std::mt19937_64 rng(9);
  const auto crowded = [&rng](std::uint64_t block) { return block << 32 | (rng() >> 32); };
  Bytes before_closing;
  for (int adds = 0; before_closing.empty(); adds++) {
    ASSERT_LT(adds, 20000) << "the crowded slices never closed";
    const Bytes now = serialized(f.get());
    const std::uint32_t slices = sbbf_grow_slices(f.get());
    ASSERT_NE(sbbf_grow_add_hash(f.get(), crowded(0x1234567)), -1);
    if (slices >= 3 && sbbf_grow_slices(f.get()) > slices) before_closing = now;
  }
  sbbf_grow *g = nullptr;
  ASSERT_EQ(sbbf_grow_deserialize(&g, before_closing.data(), before_closing.size()), BLOOM_OK);
  grow_ptr loaded(g);
  // Another block now, so the one nearly full is not what closes the slice.
  for (int i = 0; i < 2000; i++) ASSERT_NE(sbbf_grow_add_hash(g, crowded(0x89abcdef)), -1) << i;
  for (int i = 0; i < 2000; i++) ASSERT_NE(sbbf_grow_add_hash(g, crowded(0x1234567)), -1) << i;
  EXPECT_GT(sbbf_grow_slices(g), 5U);
  for (std::uint32_t i = 0; i < sbbf_grow_slices(g); i++) {
    const sbbf *s = sbbf_grow_slice(g, i);
    EXPECT_LT(sbbf_estimate_fpr(s), 1.1 * sbbf_error(s) * (1 + 1e-9)) << "slice " << i;
  }
  std::uint64_t positives = 0;
  constexpr std::uint64_t probes = 400000;
  for (std::uint64_t i = 0; i < probes; i++) {
    positives += static_cast<std::uint64_t>(sbbf_grow_check_hash(g, rng()));
  }
  EXPECT_LT(static_cast<double>(positives) / probes, 1.1 * error + 4 * std::sqrt(error / probes));
}

// The estimated rate is exactly 1 - the product of the slices' misses.
TEST_P(GrowPath, EstimatesCombineTheSlices) {
  // Capacities of 50, 200 and 800 hold 1,050 together, so 3,000 adds reach a fourth slice and the
  // product has several factors.
  auto f = make(50, 0.05, 4);
  for (std::uint64_t i = 0; i < 3000; i++) add_key(f.get(), i);
  double missed = 1.0;
  double count = 0.0;
  for (std::uint32_t i = 0; i < sbbf_grow_slices(f.get()); i++) {
    // An absent element is reported when any slice reports it, so it passes only if all slices
    // miss. With rates of 0.01 and 0.02 the result is 1 - 0.99 * 0.98 = 0.0298.
    missed *= 1.0 - sbbf_estimate_fpr(sbbf_grow_slice(f.get(), i));
    count += sbbf_estimate_count(sbbf_grow_slice(f.get(), i));
  }
  EXPECT_DOUBLE_EQ(sbbf_grow_estimate_fpr(f.get()), 1.0 - missed);
  EXPECT_DOUBLE_EQ(sbbf_grow_estimate_count(f.get()), count);
}

// A reset empties the chain to its first slice; growing back reuses the
// kept arrays and gives exactly the filter a fresh one would.
TEST_P(GrowPath, ResetAndGrowBack) {
  // The first four slices hold 30 + 60 + 120 + 240 = 450, so 1,000 adds go well past them and
  // leave later arrays for the reset to keep.
  auto f = make(30, 0.01, 2);
  for (std::uint64_t i = 0; i < 1000; i++) add_key(f.get(), i);
  ASSERT_GT(sbbf_grow_slices(f.get()), 4U);
  const std::uint32_t first_blocks = sbbf_blocks(sbbf_grow_slice(f.get(), 0));
  ASSERT_EQ(sbbf_grow_reset(f.get()), BLOOM_OK);
  EXPECT_EQ(sbbf_grow_slices(f.get()), 1U);
  EXPECT_EQ(sbbf_grow_count(f.get()), 0U);
  // The size counts only the slices in the chain. Arrays kept for reuse after the reset must not
  // show in it.
  EXPECT_EQ(sbbf_grow_bytes(f.get()), std::uint64_t{first_blocks} * 32);
  for (std::uint64_t i = 0; i < 1000; i++) ASSERT_EQ(check_key(f.get(), i), 0);
  auto fresh = make(30, 0.01, 2);
  // These 600 keys differ from the ones before the reset and again need more than four slices, so
  // kept arrays come back into use. A bit left over in one of them would change an answer or the
  // final bytes.
  for (std::uint64_t i = 5000; i < 5600; i++) {
    const std::string k = key(i);
    ASSERT_EQ(sbbf_grow_add(f.get(), k.data(), k.size()),
              sbbf_grow_add(fresh.get(), k.data(), k.size()));
  }
  EXPECT_EQ(serialized(f.get()), serialized(fresh.get()));
}

// ---- refusals ------------------------------------------------------------------

TEST(GrowArguments, InitRefusals) {
  struct Case {
    const char *what;
    std::uint64_t initial;
    double error;
    unsigned growth;
    int code;
  };
  // The request for 2^40 elements is refused for size alone: 2^31 blocks would put 512 elements in
  // each block of 256 bits.
  const Case cases[] = {
      {"initial 0", 0, 0.01, 2, BLOOM_E_ARGUMENT},
      {"error 0", 100, 0.0, 2, BLOOM_E_ARGUMENT},
      {"error 1", 100, 1.0, 2, BLOOM_E_ARGUMENT},
      {"error NaN", 100, std::numeric_limits<double>::quiet_NaN(), 2, BLOOM_E_ARGUMENT},
      {"error -0.1", 100, -0.1, 2, BLOOM_E_ARGUMENT},
      {"growth 1", 100, 0.01, 1, BLOOM_E_ARGUMENT},
      {"growth 3", 100, 0.01, 3, BLOOM_E_ARGUMENT},
      {"growth 8", 100, 0.01, 8, BLOOM_E_ARGUMENT},
      {"first slice past 2^31 blocks", std::uint64_t{1} << 40, 0.01, 2, BLOOM_E_ARGUMENT},
      {"growth 4", 100, 0.01, 4, BLOOM_OK},
      {"default growth", 1, 0.5, 0, BLOOM_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a non-null pointer, so finding null after a refusal proves that init wrote it. The
    // free below then gets either null or a real filter.
    sbbf_grow *f = reinterpret_cast<sbbf_grow *>(&f);
    EXPECT_EQ(sbbf_grow_init(&f, c.initial, c.error, c.growth), c.code);
    EXPECT_EQ(f == nullptr, c.code != BLOOM_OK);
    sbbf_grow_free(f);
  }
  EXPECT_EQ(sbbf_grow_init(nullptr, 100, 0.01, 2), BLOOM_E_ARGUMENT);
}

TEST(GrowArguments, NullFilterAndData) {
  int results[3] = {7, 7, 7};
  // The middle element is a null pointer with length 1, which must be refused without stopping the
  // elements around it.
  const void *data[3] = {"a", nullptr, "c"};
  const std::size_t lens[3] = {1, 1, 1};
  const std::uint64_t hashes[3] = {1, 2, 3};
  EXPECT_EQ(sbbf_grow_add(nullptr, "a", 1), -1);
  EXPECT_EQ(sbbf_grow_check(nullptr, "a", 1), -1);
  EXPECT_EQ(sbbf_grow_add_hash(nullptr, 1), -1);
  EXPECT_EQ(sbbf_grow_check_hash(nullptr, 1), -1);
  // With no filter the batch calls find nothing and return 0, but still fill in the results. The
  // last entry is checked, which shows that the filling reaches the end.
  EXPECT_EQ(sbbf_grow_add_batch(nullptr, data, lens, 3, results), 0U);
  EXPECT_EQ(results[2], -1);
  EXPECT_EQ(sbbf_grow_check_hash_batch(nullptr, hashes, 3, results), 0U);
  EXPECT_EQ(sbbf_grow_slices(nullptr), 0U);
  EXPECT_EQ(sbbf_grow_bytes(nullptr), 0U);
  EXPECT_EQ(sbbf_grow_count(nullptr), 0U);
  EXPECT_EQ(sbbf_grow_initial(nullptr), 0U);
  EXPECT_EQ(sbbf_grow_growth(nullptr), 0U);
  // Integer getters answer 0 for a null filter and the floating-point ones NaN. NaN is unequal
  // even to itself, so it takes isnan and not a comparison.
  EXPECT_TRUE(std::isnan(sbbf_grow_error(nullptr)));
  EXPECT_TRUE(std::isnan(sbbf_grow_estimate_count(nullptr)));
  EXPECT_TRUE(std::isnan(sbbf_grow_estimate_fpr(nullptr)));
  EXPECT_EQ(sbbf_grow_slice(nullptr, 0), nullptr);
  EXPECT_EQ(sbbf_grow_reset(nullptr), BLOOM_E_ARGUMENT);
  sbbf_grow_free(nullptr);

  sbbf_grow *f = nullptr;
  ASSERT_EQ(sbbf_grow_init(&f, 10, 0.01, 2), BLOOM_OK);
  grow_ptr hold(f);
  EXPECT_EQ(sbbf_grow_add(f, nullptr, 1), -1);
  EXPECT_EQ(sbbf_grow_check(f, nullptr, 1), -1);
  EXPECT_EQ(sbbf_grow_add(f, nullptr, 0), 0);  // the empty element
  EXPECT_EQ(sbbf_grow_check(f, nullptr, 0), 1);
  // "a" and "c" are new and the null element is refused, so no result is 1. With the empty element
  // added before, that makes the count of 3 below.
  EXPECT_EQ(sbbf_grow_add_batch(f, data, lens, 3, results), 0U);
  EXPECT_EQ(results[1], -1);
  EXPECT_EQ(sbbf_grow_count(f), 3U);
}

// A slice that cannot be allocated: the add answers -1 and the filter is
// exactly as it was, still answering for everything added.  In a child
// process whose address space is capped just above what it uses.
TEST(GrowLimits, AFailedGrowthChangesNothing) {
#if defined(TARNWICK_UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer needs the address space this test takes away";
#else
  // The address space limit applies to a whole process, so it is set in a child and the other
  // tests keep their memory.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Nothing may return into the test framework from here: any exception
    // is a failure code of its own.
    try {
      sbbf_grow *f = nullptr;
      // _exit skips the exit handlers and the flushing of output buffers inherited from the
      // parent. Each check has its own code from 10 up, so the status the parent prints names the
      // step that failed.
      if (sbbf_grow_init(&f, 4000, 0.01, 4) != BLOOM_OK) _exit(10);
      // Start the fifth slice (1,024,000 elements, about 2.3 MB; the four
      // before it take 0.75 MB).
      std::uint64_t i = 0;
      while (sbbf_grow_slices(f) < 5) add_key(f, i++);
      // The first number in statm is the total size of the address space in pages, the same
      // quantity that RLIMIT_AS limits.
      std::ifstream status("/proc/self/statm");
      std::uint64_t pages = 0;
      status >> pages;
      const auto used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
      // Room for a copy of the file (3.1 MB), not for the sixth slice (9.3 MB).
      const rlimit cap{used + (std::uint64_t{6} << 20), used + (std::uint64_t{6} << 20)};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(11);
      int result = 0;
      while (result != -1 && sbbf_grow_slices(f) == 5) result = add_key(f, i++);
      // The loop also ends when a sixth slice appears, which means the cap did not stop the
      // allocation and the test has shown nothing.
      if (result != -1) _exit(12);
      // i was advanced in the same call that failed, so the refused key is one back. The five
      // slices hold 4000 * (1 + 4 + 16 + 64 + 256) = 1,364,000 elements, the count expected below.
      const std::uint64_t failed = i - 1;
      // Four full slices and the fifth: nothing of the failed add counted.
      if (sbbf_grow_slices(f) != 5 || sbbf_grow_count(f) != 1364000) _exit(13);
      const Bytes before = serialized(f);
      // A second try must fail in the same way, and the refused key must not be found. The byte
      // comparison after it shows that neither attempt left a trace.
      if (add_key(f, failed) != -1 || check_key(f, failed) != 0) _exit(14);
      if (serialized(f) != before) _exit(15);
      for (std::uint64_t j = 0; j < failed; j++)
        if (check_key(f, j) != 1) _exit(16);
    } catch (...) {
      _exit(17);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended by itself; death by a signal is caught
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// ---- files ---------------------------------------------------------------------

grow_ptr grown(std::uint64_t initial, double error, unsigned growth, std::uint64_t adds) {
  sbbf_grow *f = nullptr;
  EXPECT_EQ(sbbf_grow_init(&f, initial, error, growth), BLOOM_OK);
  for (std::uint64_t i = 0; i < adds; i++) add_key(f, i);
  return grow_ptr(f);
}

// A loaded filter is the saved one: the same bytes, answers and counts, and
// it goes on growing exactly as the original does.
TEST(GrowFile, RoundTripContinuesGrowingTheSameWay) {
  // The cases range from an empty filter, through one whose only slice is full or nearly so, to
  // long chains with either growth factor.
  for (const auto &[initial, growth, adds] :
       {std::tuple{40U, 2U, 0U}, std::tuple{40U, 2U, 40U}, std::tuple{40U, 2U, 2000U},
        std::tuple{5U, 4U, 3000U}}) {
    SCOPED_TRACE(adds);
    auto f = grown(initial, 0.01, growth, adds);
    const Bytes bytes = serialized(f.get());
    EXPECT_EQ(bloom_file_layout(bytes.data(), bytes.size()), BLOOM_LAYOUT_GROWING);
    sbbf_grow *g = nullptr;
    ASSERT_EQ(sbbf_grow_deserialize(&g, bytes.data(), bytes.size()), BLOOM_OK);
    grow_ptr hold(g);
    EXPECT_EQ(serialized(g), bytes);
    EXPECT_EQ(sbbf_grow_count(g), sbbf_grow_count(f.get()));
    EXPECT_EQ(sbbf_grow_bytes(g), sbbf_grow_bytes(f.get()));
    // The same further keys go into both filters. The final byte comparison then covers slices
    // started after the load, whose sizes must follow from the loaded parameters alone.
    for (std::uint64_t i = adds; i < adds + 3000; i++) {
      const std::string k = key(i);
      ASSERT_EQ(sbbf_grow_add(g, k.data(), k.size()), sbbf_grow_add(f.get(), k.data(), k.size()));
    }
    EXPECT_EQ(serialized(g), serialized(f.get()));
    // A reset of a loaded filter keeps the loaded arrays and grows back.
    ASSERT_EQ(sbbf_grow_reset(g), BLOOM_OK);
    for (std::uint64_t i = 0; i < 1000; i++) add_key(g, i);
    EXPECT_EQ(serialized(g), serialized(grown(initial, 0.01, growth, 1000).get()));
    // One byte less than the filter needs, which must be refused as a size error.
    Bytes small(bytes.size() - 1);
    EXPECT_EQ(sbbf_grow_serialize(f.get(), small.data(), small.size()), BLOOM_E_SIZE);
  }
}

// XXH3-64 of the header's first 56 bytes and everything after the header.
std::uint64_t checksum_of(const Bytes &file) {
  // Bytes 56 to 63 hold the checksum itself and are left out, so the sum can be computed before or
  // after it is stored. The file must have at least its 64-byte header, or the second length would
  // wrap.
  XXH3_state_t *state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, file.data(), 56);
  XXH3_64bits_update(state, file.data() + 64, file.size() - 64);
  const std::uint64_t sum = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return sum;
}

// Overwrites n bytes in place, lowest byte first, and drops whatever part of v does not fit.
// put_le(b, 40, 4, 3) writes 3, 0, 0, 0 at offsets 40 to 43; the range must lie inside the file.
void put_le(Bytes &file, std::size_t at, int n, std::uint64_t v) {
  for (int i = 0; i < n; i++, v >>= 8)
    file[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
}

// A fresh checksum over a forged file, so that only the forgery is left for
// the loader to find.
void reseal(Bytes &file) { put_le(file, 56, 8, checksum_of(file)); }

// The committed files (tests/format_golden.h) load, answer for their
// elements, and serialize to their very bytes; their header and table are
// read here by hand, as docs/format.md defines them.
TEST(GrowFile, GoldenFilesLoadAndRewriteIdentically) {
  const auto elements = golden_elements(TARNWICK_TEST_DATA_DIR);
  for (const GoldenGrowing &g : golden_growing) {
    SCOPED_TRACE(g.file);
    const Bytes file = read_file(data_path(g.file));
    sbbf_grow *f = nullptr;
    ASSERT_EQ(sbbf_grow_load(&f, data_path(g.file).c_str()), BLOOM_OK);
    grow_ptr hold(f);
    EXPECT_EQ(serialized(f), file);
    EXPECT_EQ(sbbf_grow_slices(f), g.slices);
    for (int i = 0; i < g.elements; i++) {
      const std::string &e = elements[static_cast<std::size_t>(i)];
      EXPECT_EQ(sbbf_grow_check(f, e.data(), e.size()), 1) << e;
    }
    // Reads from the highest byte down, so each step shifts the earlier ones up: the bytes 0x2c,
    // 0x01 give 0x012c, or 300. At most 8 bytes fit the result.
    auto le = [&](std::size_t at, int n) {
      std::uint64_t v = 0;
      for (int i = n - 1; i >= 0; i--) v = v << 8 | file[at + static_cast<std::size_t>(i)];
      return v;
    };
    EXPECT_EQ(le(10, 2), 3U);         // layout
    EXPECT_EQ(le(24, 8), g.initial);  // entries: the first slice's capacity
    EXPECT_EQ(le(40, 4), g.growth);
    EXPECT_EQ(le(44, 4), g.slices);
    std::uint64_t capacity = g.initial;
    // The table has 16 bytes per slice and is padded to a multiple of 32. Three slices need 48
    // bytes, padded to 64, so the first slice's bits would begin at 64 + 64 = 128.
    std::uint64_t offset = 64 + (16 * g.slices + 31) / 32 * 32;
    std::uint64_t held = 0;
    for (unsigned i = 0; i < g.slices; i++) {
      const std::size_t entry = 64 + 16 * std::size_t{i};
      EXPECT_EQ(le(entry, 8), capacity);
      const sbbf *s = sbbf_grow_slice(f, i);
      EXPECT_EQ(le(entry + 8, 4), sbbf_blocks(s));
      EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                      file.begin() +
                          static_cast<std::ptrdiff_t>(offset + std::uint64_t{32} * sbbf_blocks(s))),
                bitset_of(s));
      offset += 32 * std::uint64_t{sbbf_blocks(s)};
      // Every slice before the newest is full, so its capacity is its count. The header stores
      // only the newest slice's count, which is added to this sum below.
      if (i + 1 < g.slices) held += capacity;
      capacity *= g.growth;
    }
    // The slices must end exactly where the file does, with no gap or trailing bytes.
    EXPECT_EQ(offset, file.size());
    EXPECT_EQ(held + le(48, 8), sbbf_grow_count(f));
    EXPECT_EQ(le(56, 8), checksum_of(file));
  }
}

// Forged chains with valid checksums: every one refused before anything is
// allocated (the claimed length is what a small forgery gets), or by the
// table once read.
TEST(GrowFile, ForgedChainsAreRefused) {
  auto f = grown(16, 0.01, 2, 100);  // slices of 16, 32, 64; 52 in the newest
  const Bytes good = serialized(f.get());
  ASSERT_EQ(sbbf_grow_slices(f.get()), 3U);
  using Forge = void (*)(Bytes &);
  struct Case {
    const char *what;
    Forge forge;
    int code;
  };
  // Several forged values would be legal in another file and fail only against the rest of this
  // one: growth 4 would call for slices of 16, 64 and 256, far more than the file holds. The count
  // has both edges: 0 and 65 are refused, 64 is a full slice and loads.
  const Case cases[] = {
      {"growth 3", [](Bytes &b) { put_le(b, 40, 4, 3); }, BLOOM_E_CORRUPT},
      {"growth 0", [](Bytes &b) { put_le(b, 40, 4, 0); }, BLOOM_E_CORRUPT},
      {"growth 4", [](Bytes &b) { put_le(b, 40, 4, 4); }, BLOOM_E_CORRUPT},
      {"slices 0", [](Bytes &b) { put_le(b, 44, 4, 0); }, BLOOM_E_CORRUPT},
      {"slices 2", [](Bytes &b) { put_le(b, 44, 4, 2); }, BLOOM_E_CORRUPT},
      {"slices 4", [](Bytes &b) { put_le(b, 44, 4, 4); }, BLOOM_E_CORRUPT},
      {"slices 65", [](Bytes &b) { put_le(b, 44, 4, 65); }, BLOOM_E_CORRUPT},
      {"slices 2^32 - 1", [](Bytes &b) { put_le(b, 44, 4, 0xffffffffU); }, BLOOM_E_CORRUPT},
      {"count past the newest's capacity", [](Bytes &b) { put_le(b, 48, 8, 65); }, BLOOM_E_CORRUPT},
      {"count 2^64 - 1", [](Bytes &b) { put_le(b, 48, 8, ~std::uint64_t{0}); }, BLOOM_E_CORRUPT},
      {"an empty newest slice", [](Bytes &b) { put_le(b, 48, 8, 0); }, BLOOM_E_CORRUPT},
      {"the newest slice full", [](Bytes &b) { put_le(b, 48, 8, 64); }, BLOOM_OK},
      {"initial 0", [](Bytes &b) { put_le(b, 24, 8, 0); }, BLOOM_E_CORRUPT},
      {"initial 17", [](Bytes &b) { put_le(b, 24, 8, 17); }, BLOOM_E_CORRUPT},
      {"initial 2^62", [](Bytes &b) { put_le(b, 24, 8, std::uint64_t{1} << 62); }, BLOOM_E_CORRUPT},
      {"error 0", [](Bytes &b) { put_le(b, 32, 8, 0); }, BLOOM_E_CORRUPT},
      {"error 1", [](Bytes &b) { put_le(b, 32, 8, 0x3ff0000000000000ULL); }, BLOOM_E_CORRUPT},
      {"error NaN", [](Bytes &b) { put_le(b, 32, 8, 0x7ff8000000000000ULL); }, BLOOM_E_CORRUPT},
      {"error 0.001", [](Bytes &b) { put_le(b, 32, 8, std::bit_cast<std::uint64_t>(0.001)); },
       BLOOM_E_CORRUPT},
      {"bytes + 32", [](Bytes &b) { put_le(b, 16, 8, b.size() - 64 + 32); }, BLOOM_E_CORRUPT},
      {"bytes 2^64 - 1", [](Bytes &b) { put_le(b, 16, 8, ~std::uint64_t{0}); }, BLOOM_E_CORRUPT},
      {"table capacity", [](Bytes &b) { put_le(b, 64, 8, 17); }, BLOOM_E_CORRUPT},
      {"table blocks", [](Bytes &b) { put_le(b, 64 + 16 + 8, 4, 3); }, BLOOM_E_CORRUPT},
      {"table reserved", [](Bytes &b) { put_le(b, 64 + 12, 4, 1); }, BLOOM_E_CORRUPT},
      {"table padding", [](Bytes &b) { put_le(b, 64 + 48, 8, 1); }, BLOOM_E_CORRUPT},
      {"layout 2", [](Bytes &b) { put_le(b, 10, 2, 2); }, BLOOM_E_LAYOUT},
      {"layout 4", [](Bytes &b) { put_le(b, 10, 2, 4); }, BLOOM_E_VERSION},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the good bytes, so forgeries do not pile up.
    Bytes forged = good;
    c.forge(forged);
    reseal(forged);
    sbbf_grow *g = reinterpret_cast<sbbf_grow *>(&g);
    EXPECT_EQ(sbbf_grow_deserialize(&g, forged.data(), forged.size()), c.code);
    EXPECT_EQ(g == nullptr, c.code != BLOOM_OK);
    sbbf_grow_free(g);
  }
  // One slice: its size does not depend on the growth, so only the growth
  // check itself refuses an impossible one.
  Bytes single = serialized(grown(16, 0.01, 2, 10).get());
  for (const std::uint64_t growth : {0U, 1U, 3U, 8U}) {
    put_le(single, 40, 4, growth);
    reseal(single);
    sbbf_grow *g = nullptr;
    EXPECT_EQ(sbbf_grow_deserialize(&g, single.data(), single.size()), BLOOM_E_CORRUPT) << growth;
  }
}

TEST(GrowFile, DamagedBytesAndOtherLayoutsAreRefused) {
  auto f = grown(16, 0.01, 2, 100);
  const Bytes good = serialized(f.get());
  sbbf_grow *g = nullptr;
  // The pointer is set to non-null before each try, so the null check shows that every refused
  // length clears it.
  for (std::size_t n = 0; n < good.size(); n++) {  // every truncation
    g = reinterpret_cast<sbbf_grow *>(&g);
    EXPECT_NE(sbbf_grow_deserialize(&g, good.data(), n), BLOOM_OK) << n;
    EXPECT_EQ(g, nullptr);
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(sbbf_grow_deserialize(&g, longer.data(), longer.size()), BLOOM_E_CORRUPT);
  // A step of 7 bits is shorter than a byte, so every byte gets at least one flip, and the flipped
  // position moves through all eight bits as the loop goes on.
  for (std::size_t bit = 0; bit < 8 * good.size(); bit += 7) {
    Bytes bad = good;
    bad[bit / 8] = static_cast<unsigned char>(bad[bit / 8] ^ (1U << (bit % 8)));
    EXPECT_NE(sbbf_grow_deserialize(&g, bad.data(), bad.size()), BLOOM_OK) << bit;
    EXPECT_EQ(g, nullptr);
  }
  // The other two loaders must name the layout as the reason, and the growing loader must do the
  // same below for a single filter's file. A caller can thus tell a wrong kind of file from a
  // damaged one.
  sbbf *single = nullptr;
  EXPECT_EQ(sbbf_deserialize(&single, good.data(), good.size()), BLOOM_E_LAYOUT);
  bloom b{};
  EXPECT_EQ(bloom_deserialize(&b, good.data(), good.size()), BLOOM_E_LAYOUT);
  ASSERT_EQ(sbbf_init(&single, 100, 0.01), BLOOM_OK);
  Bytes other(sbbf_serialized_size(single));
  ASSERT_EQ(sbbf_serialize(single, other.data(), other.size()), BLOOM_OK);
  sbbf_free(single);
  EXPECT_EQ(sbbf_grow_deserialize(&g, other.data(), other.size()), BLOOM_E_LAYOUT);
  EXPECT_EQ(sbbf_grow_deserialize(nullptr, good.data(), good.size()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_grow_deserialize(&g, nullptr, 64), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_grow_serialize(nullptr, longer.data(), longer.size()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_grow_serialize(f.get(), nullptr, 100), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_grow_serialized_size(nullptr), 0U);
}

TEST(GrowFile, SaveAndLoad) {
  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes that run at the same time from writing to the same file.
  const std::string path = dir + "/grow_save_" + std::to_string(getpid()) + ".tarnwick";
  auto f = grown(20, 0.001, 2, 700);
  ASSERT_EQ(sbbf_grow_save(f.get(), path.c_str()), BLOOM_OK);
  EXPECT_EQ(read_file(path), serialized(f.get()));
  sbbf_grow *g = nullptr;
  ASSERT_EQ(sbbf_grow_load(&g, path.c_str()), BLOOM_OK);
  grow_ptr hold(g);
  EXPECT_EQ(serialized(g), serialized(f.get()));
  // Removed so that the next load meets a path that does not exist. Its output pointer starts
  // non-null and must come back null.
  std::remove(path.c_str());
  sbbf_grow *missing = reinterpret_cast<sbbf_grow *>(&missing);
  EXPECT_EQ(sbbf_grow_load(&missing, path.c_str()), BLOOM_E_IO);
  EXPECT_EQ(missing, nullptr);
  // A directory cannot be read as a file, and /dev/full fails writes as a full disk would, so
  // these reach the read and write errors without any special setup.
  EXPECT_EQ(sbbf_grow_load(&missing, dir.c_str()), BLOOM_E_IO);
  EXPECT_EQ(sbbf_grow_save(f.get(), "/dev/full"), BLOOM_E_IO);
  EXPECT_EQ(sbbf_grow_save(nullptr, path.c_str()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_grow_save(f.get(), nullptr), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_grow_load(nullptr, path.c_str()), BLOOM_E_ARGUMENT);
  EXPECT_EQ(sbbf_grow_load(&missing, nullptr), BLOOM_E_ARGUMENT);
}

}  // namespace
