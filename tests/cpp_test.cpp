// The C++ header <tarnwick/tarnwick.hpp> against the C API it wraps.  Built
// three times (tests/CMakeLists.txt): as C++20 on the portable block path, as
// C++20 for AVX2 (the header's AVX2 path), and as C++17 with the hash taken
// from sbbf_hash() instead of the inline XXH64.
#include <gtest/gtest.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <tarnwick/tarnwick.hpp>
#include <vector>

namespace {

// Owns one C filter for the length of a test, as the reference the C++ filter is compared with.
// Copying is deleted because two holders of one pointer would both free it. The constructor uses
// EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be used
// in a constructor.
struct c_filter {
  sbbf *f = nullptr;
  explicit c_filter(std::uint32_t blocks) { EXPECT_EQ(sbbf_init_blocks(&f, blocks), BLOOM_OK); }
  c_filter(const c_filter &) = delete;
  c_filter &operator=(const c_filter &) = delete;
  ~c_filter() { sbbf_free(f); }
};

// Compares the sizes first, so that memcmp() runs only over a length both arrays have. A
// difference in size counts as a mismatch, not as an error of its own.
bool same_bitset(const tarnwick::split_block_filter &a, const sbbf *b) {
  std::size_t bytes = 0;
  const void *bits = sbbf_bitset(b, &bytes);
  return a.bitset_size() == bytes && std::memcmp(a.bitset_data(), bits, bytes) == 0;
}

// The same seed gives the same keys on each run, so a failure can be repeated. Lengths run from 0
// to 69, and a key may hold zero bytes or bytes above 0x7f, so callers must pass the length along.
// Short keys can repeat: about one in 70 is empty, so neither one list nor two lists from
// different seeds are free of common keys.
std::vector<std::string> random_keys(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys(n);
  for (auto &k : keys) {
    k.resize(rng() % 70);  // every XXH64 tail length, and its 32-byte loop
    for (auto &c : k) c = static_cast<char>(rng());
  }
  return keys;
}

// The process id keeps apart test programs that run at the same time in one temporary directory,
// and the test's name keeps apart the tests of one program. Call it only from a running test,
// because current_test_info() is null outside one.
std::string unique_path(const std::string &name) {
  return testing::TempDir() + "tarnwick_cpp_" + std::to_string(getpid()) + "_" +
         testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
}

// ---- the inline split-block path gives the library's bits and answers ----

TEST(CppSplitBlock, InlinePathMatchesTheLibrary) {
  // One block puts every element in one block; 7 is a count the block
  // scaling does not divide evenly; 4096 spreads them.
  for (std::uint32_t blocks : {1U, 7U, 4096U}) {
    SCOPED_TRACE(blocks);
    auto cpp = tarnwick::split_block_filter::with_blocks(blocks);
    c_filter c(blocks);
    // The block count doubles as the seed, and the probe keys below take that count plus 1000, so
    // the two lists come from different random streams.
    const auto keys = random_keys(3000, blocks);
    for (std::size_t i = 0; i < keys.size(); i++) {
      const std::string &k = keys[i];
      // The element through each of the single-element forms in turn.
      bool changed = false;
      // The 3000 keys are dealt out evenly, 1000 to each form. All forms write to the one filter,
      // so a form that hashed differently would show up in the answers or in the final bit
      // comparison.
      switch (i % 3) {
        case 0:
          changed = cpp.insert(std::string_view(k));
          break;
        case 1:
          changed = cpp.insert(k.data(), k.size());
          break;
        default:
#if __cplusplus >= 202002L
          changed = cpp.insert(std::as_bytes(std::span(k.data(), k.size())));
#else
          changed = cpp.insert_hash(sbbf_hash(k.data(), k.size()));
#endif
      }
      // sbbf_add() answers 0 for an element that set a new bit, which is what insert() reports as
      // true. Checking after each key names the first one where the two filters part, which the
      // bit comparison after the loop could not.
      ASSERT_EQ(changed, sbbf_add(c.f, k.data(), k.size()) == 0) << i;
    }
    EXPECT_TRUE(same_bitset(cpp, c.f));
    // Absent keys: a small filter answers yes for many of them, so both
    // answers are compared.
    int yes = 0;
    // Some of these keys, the empty one above all, are likely to have been inserted too. The C
    // filter's answer is therefore the expected value, not a plain false.
    for (const auto &k : random_keys(3000, blocks + 1000)) {
      const bool expected = sbbf_check(c.f, k.data(), k.size()) == 1;
      ASSERT_EQ(cpp.contains(k), expected);
      ASSERT_EQ(cpp.contains(k.data(), k.size()), expected);
      ASSERT_EQ(cpp.contains_hash(sbbf_hash(k.data(), k.size())), expected);
      yes += expected ? 1 : 0;
    }
    for (const auto &k : keys) ASSERT_TRUE(cpp.contains(k));
    // With 1 or 7 blocks, 3000 keys crowd the filter and some probes must answer yes. With 4096
    // blocks there is less than one key per block, so some must answer no. Between them the sizes
    // show that both answers were compared.
    if (blocks < 4096) {
      EXPECT_GT(yes, 0);
    } else {
      EXPECT_LT(yes, 3000);
    }
  }
}

TEST(CppSplitBlock, AFilterMadeByTheLibraryIsProbedInPlace) {
  // Adopted, sized, loaded: the header's words are the filter's own.
  sbbf *raw = nullptr;
  ASSERT_EQ(sbbf_init(&raw, 1000, 0.01), BLOOM_OK);
  ASSERT_EQ(sbbf_add(raw, "from C", 6), 0);
  // The wrapper takes over the pointer and frees it, so the test must not call sbbf_free() on raw.
  tarnwick::split_block_filter f(raw);
  EXPECT_TRUE(f.contains("from C"));
  EXPECT_TRUE(f.insert("from C++"));
  // The lengths 6 and 8 leave out the terminating zero, so this also shows that a string literal
  // given to the C++ filter is hashed without it.
  EXPECT_EQ(sbbf_check(f.get(), "from C++", 8), 1);
  EXPECT_EQ(f.entries(), 1000U);
  EXPECT_EQ(f.error(), 0.01);
}

// ---- numbers: their own width, little-endian ----

template <typename T, std::size_t N>
void expect_hashed_as(T value, const unsigned char (&bytes)[N]) {
  // Ties the hand-written bytes to the width of T, so an array one byte short or long stops the
  // build instead of comparing a different element.
  static_assert(sizeof(T) == N);
  auto cpp = tarnwick::split_block_filter::with_blocks(64);
  c_filter c(64);
  EXPECT_TRUE(cpp.insert(value));
  // The first insert has set all the bits of this value, so the second finds nothing to change and
  // must answer false.
  EXPECT_FALSE(cpp.insert(value));
  ASSERT_EQ(sbbf_add(c.f, bytes, N), 0);
  EXPECT_TRUE(same_bitset(cpp, c.f));
  EXPECT_TRUE(cpp.contains_hash(sbbf_hash(bytes, N)));

  tarnwick::blocked_filter blocked(100, 0.01);
  EXPECT_TRUE(blocked.insert(value));
  // The value goes in through C++ and is looked up as raw bytes through C, which shows that the
  // blocked filter uses the same encoding. get() hands out a const record, hence the cast for
  // bloom_check().
  EXPECT_EQ(bloom_check(const_cast<bloom *>(&blocked.get()), bytes, static_cast<int>(N)), 1);
}

TEST(CppElements, NumbersAreTheirLittleEndianBytes) {
  // Written out by hand, least significant byte first: the encoding of
  // Parquet's INT32, INT64, FLOAT and DOUBLE, and of the Python module's int
  // (8 bytes, two's complement) and float.
  {
    const unsigned char b[] = {0x04, 0x03, 0x02, 0x01};
    expect_hashed_as(std::int32_t{0x01020304}, b);
  }
  {
    // -2 in 32 bits is 0xfffffffe, so the low byte fe comes first and the sign fills the rest. The
    // 64-bit case below has the same start and four more ff bytes, which makes it another element.
    const unsigned char b[] = {0xfe, 0xff, 0xff, 0xff};
    expect_hashed_as(std::int32_t{-2}, b);
  }
  {
    const unsigned char b[] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    expect_hashed_as(std::int64_t{-2}, b);
  }
  {
    const unsigned char b[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    expect_hashed_as(std::uint64_t{0x0102030405060708}, b);
  }
  {
    const unsigned char b[] = {0x34, 0x12};
    expect_hashed_as(std::uint16_t{0x1234}, b);
  }
  {
    const unsigned char b[] = {0x80};
    expect_hashed_as(std::int8_t{-128}, b);
  }
  {
    // 1.5 is binary 1.1 with exponent 0, stored as 127, which gives 0x3fc00000. The bytes are that
    // word from its low end.
    const unsigned char b[] = {0x00, 0x00, 0xc0, 0x3f};  // 1.5f
    expect_hashed_as(1.5F, b);
  }
  {
    // The sign bit, the stored exponent 1023 and the top fraction bit give 0xbff8000000000000,
    // again written from the low end.
    const unsigned char b[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0xbf};  // -1.5
    expect_hashed_as(-1.5, b);
  }
  {
    const unsigned char b[] = {'x'};
    expect_hashed_as('x', b);
  }
}

TEST(CppElements, AWidthIsPartOfTheElement) {
  // One element among 16384 blocks leaves the filter almost empty, so the two expected misses are
  // not at the mercy of crowding. As int64_t, 7 is one 07 and seven zero bytes, as int16_t one 07
  // and one zero byte, and both hash apart from the four-byte form.
  auto f = tarnwick::split_block_filter::with_blocks(1 << 14);
  f.insert(std::int32_t{7});
  EXPECT_TRUE(f.contains(std::int32_t{7}));
  EXPECT_TRUE(f.contains(std::uint32_t{7}));  // the same four bytes
  EXPECT_FALSE(f.contains(std::int64_t{7}));
  EXPECT_FALSE(f.contains(std::int16_t{7}));
}

// ---- ranges through the batch calls ----

TEST(CppBulk, RangesGiveTheAnswersOfSingleCalls) {
  // 600 elements cross two group boundaries of 256; the list is not
  // contiguous; the repeats in the second half are found by the first.
  auto keys = random_keys(300, 5);
  keys.insert(keys.end(), keys.begin(), keys.end());
  const std::list<std::string> list(keys.begin(), keys.end());
  std::vector<std::int64_t> numbers;
  for (std::int64_t i = -300; i < 300; i++) numbers.push_back(i * 1000003);

  auto bulk = tarnwick::split_block_filter::with_blocks(32);
  auto single = tarnwick::split_block_filter::with_blocks(32);
  // Sized for 500 elements but given up to 900 distinct ones, the keys and then the numbers, so
  // that absent keys get some wrong yes answers to compare.
  tarnwick::blocked_filter blocked_bulk(500, 0.1, 64);
  tarnwick::blocked_filter blocked_single(500, 0.1, 64);
  std::size_t changed = 0;
  std::size_t blocked_changed = 0;
  for (const auto &k : keys) {
    // The single inserts take the keys in the same order as the list. That matters for the counts:
    // whether an element changes a bit depends on what went in before it.
    changed += single.insert(k) ? 1U : 0U;
    blocked_changed += blocked_single.insert(k) ? 1U : 0U;
  }
  EXPECT_EQ(bulk.insert_all(list), changed);
  EXPECT_EQ(blocked_bulk.insert_all(list), blocked_changed);
  // The last 300 keys repeat the first 300 and can change nothing, so at most 300 inserts count.
  EXPECT_LE(changed, 300U);
  EXPECT_TRUE(std::memcmp(bulk.bitset_data(), single.bitset_data(), bulk.bitset_size()) == 0);

  // The numbers go into filters that already hold the keys, so the count starts again from zero
  // but the bits do not.
  changed = 0;
  for (const auto n : numbers) changed += single.insert(n) ? 1U : 0U;
  EXPECT_EQ(bulk.insert_all(numbers), changed);
  EXPECT_TRUE(std::memcmp(bulk.bitset_data(), single.bitset_data(), bulk.bitset_size()) == 0);
  // Numbers of another width, from a plain array.
  std::int32_t narrow[300];
  // These run from 0 down to -2367781 and are four bytes wide, so they are different elements from
  // the eight-byte numbers above, even where the values agree, as at 0.
  for (std::int32_t i = 0; i < 300; i++) narrow[i] = i * -7919;
  for (const auto n : narrow) single.insert(n);
  bulk.insert_all(narrow);
  EXPECT_TRUE(std::memcmp(bulk.bitset_data(), single.bitset_data(), bulk.bitset_size()) == 0);
  EXPECT_EQ(bulk.count_present(narrow), 300U);
  // Both blocked filters take the numbers through the bulk call, which leaves them equally filled
  // for the comparison of answers below. Single inserts into the blocked layout were compared with
  // bulk ones above, on the string keys.
  blocked_single.insert_all(numbers);
  blocked_bulk.insert_all(numbers);

  // A small filter: absent keys are answered both ways.
  const auto absent = random_keys(600, 6);
  std::vector<bool> answers;
  bulk.contains_all(absent, std::back_inserter(answers));
  std::vector<bool> blocked_answers;
  blocked_bulk.contains_all(absent, std::back_inserter(blocked_answers));
  ASSERT_EQ(answers.size(), absent.size());
  ASSERT_EQ(blocked_answers.size(), absent.size());
  std::size_t yes = 0;
  std::size_t blocked_yes = 0;
  for (std::size_t i = 0; i < absent.size(); i++) {
    // The answers must come out in the order of the range, one for each element, or position i
    // would belong to another key.
    ASSERT_EQ(answers[i], single.contains(absent[i])) << i;
    ASSERT_EQ(blocked_answers[i], blocked_single.contains(absent[i])) << i;
    yes += answers[i] ? 1U : 0U;
    blocked_yes += blocked_answers[i] ? 1U : 0U;
  }
  // Both kinds of answer must occur, since a bulk call that said yes or no to everything could
  // otherwise agree by chance.
  EXPECT_GT(yes, 0U);
  EXPECT_LT(yes, absent.size());
  EXPECT_EQ(bulk.count_present(absent), yes);
  EXPECT_EQ(blocked_bulk.count_present(absent), blocked_yes);
  EXPECT_EQ(bulk.count_present(numbers), numbers.size());
  EXPECT_EQ(blocked_bulk.count_present(numbers), numbers.size());
  // Views and pointers may be made on the fly; they point at lasting bytes.
  const std::vector<const char *> pointers = {"x", "y"};
  bulk.insert_all(pointers);
  // Finding the texts "x" and "y" shows that a char pointer in a range stands for the string it
  // points to, not for its address.
  EXPECT_TRUE(bulk.contains("x") && bulk.contains("y"));
}

// Numbers in bulk go to the fixed-width calls, read in place from a range
// that holds them end to end and copied by groups from one that does not;
// either way the bits and answers are those of single inserts and checks.
// 700 numbers cross groups of 256, the repeats are found by their first
// copies, and the small filter answers yes for some absent ones.
template <typename Range>
void expect_bulk_numbers_as_single(const Range &added, const Range &absent) {
  // 16 blocks are 4096 bits. The 500 distinct numbers set 8 bits each, 4000 settings in all, so
  // well over half the bits end up set and some absent numbers are answered yes.
  auto bulk = tarnwick::split_block_filter::with_blocks(16);
  auto single = tarnwick::split_block_filter::with_blocks(16);
  std::size_t changed = 0;
  for (const auto n : added) changed += single.insert(n) ? 1U : 0U;
  EXPECT_EQ(bulk.insert_all(added), changed);
  EXPECT_EQ(std::memcmp(bulk.bitset_data(), single.bitset_data(), bulk.bitset_size()), 0);
  std::vector<bool> answers;
  bulk.contains_all(absent, std::back_inserter(answers));
  std::vector<bool> expected;
  expected.reserve(answers.size());
  // The single filter's bits were just compared with the bulk filter's, so a difference in the
  // answers points at the bulk lookup, not at the inserts.
  for (const auto n : absent) expected.push_back(single.contains(n));
  EXPECT_EQ(answers, expected);
  const auto yes = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), true));
  EXPECT_GT(yes, 0U);
  EXPECT_LT(yes, expected.size());
  EXPECT_EQ(bulk.count_present(absent), yes);
  // Repeats are counted each time they occur, so the result is 700 here and not the 500 distinct
  // values.
  EXPECT_EQ(bulk.count_present(added), added.size());
}

// Counts up from the start value and begins again after 500 steps, so 700 numbers hold 200
// repeats. Starts of 0 and 1000 use the multipliers 0 to 499 and 1000 to 1499, which do not meet.
// The factor is odd, so these multiples stay distinct even when the cast keeps only the low 16
// bits. The largest product is about 4e12, well inside 64 bits.
template <typename T>
std::vector<T> numbers_from(std::int64_t from, std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; i++)
    v.push_back(static_cast<T>((from + static_cast<std::int64_t>(i % 500)) * 2654435761LL));
  return v;
}

TEST(CppBulk, NumbersInPlaceAndCopiedGiveTheAnswersOfSingleCalls) {
  expect_bulk_numbers_as_single(numbers_from<std::int32_t>(0, 700),
                                numbers_from<std::int32_t>(1000, 700));
  expect_bulk_numbers_as_single(numbers_from<std::uint64_t>(0, 700),
                                numbers_from<std::uint64_t>(1000, 700));
  expect_bulk_numbers_as_single(numbers_from<double>(0, 700), numbers_from<double>(1000, 700));
  expect_bulk_numbers_as_single(numbers_from<std::int16_t>(0, 700),
                                numbers_from<std::int16_t>(1000, 700));
  // A list keeps each number in a node of its own, so these calls cannot read the range in place
  // and have to take the copying path.
  const auto as_list = [](const auto &v) { return std::list(v.begin(), v.end()); };
  expect_bulk_numbers_as_single(as_list(numbers_from<std::int32_t>(0, 700)),
                                as_list(numbers_from<std::int32_t>(1000, 700)));
  expect_bulk_numbers_as_single(as_list(numbers_from<std::int64_t>(0, 700)),
                                as_list(numbers_from<std::int64_t>(1000, 700)));
  expect_bulk_numbers_as_single(as_list(numbers_from<float>(0, 700)),
                                as_list(numbers_from<float>(1000, 700)));
}

// The inline hash of a number folds XXH64 for a length known when compiled:
// every width against the library's hash of the same bytes, over values
// that set every byte.
TEST(CppElements, EveryWidthHashesAsTheLibrary) {
  auto cpp = tarnwick::split_block_filter::with_blocks(509);
  c_filter c(509);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; i++) {
    const std::uint64_t v = rng();
    // Shifts lay the bytes out from the low end whatever the host's byte order. A prefix of 1, 2
    // or 4 bytes is then exactly the value cut to that width: for 0x0201 the first two bytes are
    // 01 02.
    const unsigned char bytes[8] = {
        static_cast<unsigned char>(v),       static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24),
        static_cast<unsigned char>(v >> 32), static_cast<unsigned char>(v >> 40),
        static_cast<unsigned char>(v >> 48), static_cast<unsigned char>(v >> 56)};
    switch (i % 4) {
      case 0:
        // 500 draws from 256 possible values must repeat, so the one-byte case also covers inserts
        // that change nothing.
        ASSERT_EQ(cpp.insert(static_cast<std::uint8_t>(v)), sbbf_add(c.f, bytes, 1) == 0) << i;
        break;
      case 1:
        ASSERT_EQ(cpp.insert(static_cast<std::uint16_t>(v)), sbbf_add(c.f, bytes, 2) == 0) << i;
        break;
      case 2:
        ASSERT_EQ(cpp.insert(static_cast<std::uint32_t>(v)), sbbf_add(c.f, bytes, 4) == 0) << i;
        break;
      default:
        ASSERT_EQ(cpp.insert(v), sbbf_add(c.f, bytes, 8) == 0) << i;
    }
  }
  EXPECT_TRUE(same_bitset(cpp, c.f));
}

// ---- the blocked layout: bloom_init_accurate() and bloom.h's operations ----

TEST(CppBlocked, MatchesTheCRecord) {
  tarnwick::blocked_filter cpp(2000, 0.01, 256);
  bloom c{};
  ASSERT_EQ(bloom_init_accurate(&c, 2000, 0.01, 256), 0);
  for (const auto &k : random_keys(2000, 9)) {
    ASSERT_EQ(cpp.insert(k), bloom_add(&c, k.data(), static_cast<int>(k.size())) == 0);
  }
  // The sizes come first because the memcmp() below takes its length from the C record alone.
  EXPECT_EQ(cpp.get().bytes, c.bytes);
  EXPECT_EQ(std::memcmp(cpp.get().bit_array, c.bit_array, static_cast<std::size_t>(c.bytes)), 0);
  for (const auto &k : random_keys(2000, 10)) {
    ASSERT_EQ(cpp.contains(k), bloom_check(&c, k.data(), static_cast<int>(k.size())) == 1);
  }
  EXPECT_EQ(cpp.bits_set(), bloom_bits_set(&c));
  bloom_free(&c);
}

// ---- whole filters: sets, clearing, files, moves ----

TEST(CppWholeFilters, SetsAndClear) {
  auto a = tarnwick::split_block_filter::with_blocks(256);
  auto b = tarnwick::split_block_filter::with_blocks(256);
  a.insert("a");
  a.insert("both");
  b.insert("b");
  b.insert("both");
  // u needs bits of its own. If it shared them with a, the union would put b's elements into a,
  // and the later check that a lacks "b" would fail.
  auto u = tarnwick::split_block_filter::from_bitset(a.bitset_data(), a.bitset_size());
  u |= b;
  EXPECT_TRUE(u.contains("a") && u.contains("b") && u.contains("both"));
  // The intersection keeps the bits set in both filters, so "both" must survive. "a" and "b"
  // disappear because three strings in 256 blocks hardly ever share all their bits.
  a &= b;
  EXPECT_TRUE(a.contains("both"));
  EXPECT_FALSE(a.contains("a"));
  EXPECT_FALSE(a.contains("b"));
  a.clear();
  EXPECT_EQ(a.bits_set(), 0);
  EXPECT_EQ(a.blocks(), 256U);

  tarnwick::blocked_filter x(100, 0.01);
  tarnwick::blocked_filter y(100, 0.01);
  x.insert("x");
  y.insert("y");
  x |= y;
  EXPECT_TRUE(x.contains("x") && x.contains("y"));
  // x already holds the union, so this leaves exactly y's bits: "y" stays and "x" goes.
  x &= y;
  EXPECT_TRUE(x.contains("y"));
  EXPECT_FALSE(x.contains("x"));
  x.clear();
  EXPECT_EQ(x.bits_set(), 0);
}

TEST(CppWholeFilters, SaveLoadAndSerialize) {
  tarnwick::split_block_filter s(5000, 0.01);
  tarnwick::blocked_filter b(5000, 0.01);
  const auto keys = random_keys(5000, 11);
  s.insert_all(keys);
  b.insert_all(keys);
  const std::string s_path = unique_path("split.tw");
  const std::string b_path = unique_path("blocked.tw");
  s.save(s_path);
  b.save(b_path);

  auto opened = tarnwick::split_block_filter::open(s_path);
  auto trusted = tarnwick::split_block_filter::open(s_path, SBBF_OPEN_TRUST);
  // This has to precede the insert below, which changes the bits of the opened filter but not
  // those of s.
  EXPECT_EQ(opened.serialize(), s.serialize());
  EXPECT_EQ(trusted.count_present(keys), keys.size());
  // Its array is the file's private mapping: an insert probes it in place
  // and leaves the file as it was.
  EXPECT_TRUE(opened.insert("only in this process"));
  EXPECT_TRUE(opened.contains("only in this process"));
  // A fresh load reads the file again, so it would show the inserted element if the insert had
  // reached the disk.
  EXPECT_FALSE(tarnwick::split_block_filter::load(s_path).contains("only in this process"));
  const auto s2 = tarnwick::split_block_filter::load(s_path);
  const auto b2 = tarnwick::blocked_filter::load(b_path);
  EXPECT_EQ(s2.serialize(), s.serialize());
  EXPECT_EQ(b2.serialize(), b.serialize());
  EXPECT_EQ(s2.count_present(keys), keys.size());
  EXPECT_EQ(b2.count_present(keys), keys.size());
  EXPECT_EQ(s2.entries(), 5000U);
  const auto bytes = s.serialize();
  EXPECT_EQ(tarnwick::split_block_filter::deserialize(bytes.data(), bytes.size()).serialize(),
            bytes);
  const auto b_bytes = b.serialize();
  EXPECT_EQ(tarnwick::blocked_filter::deserialize(b_bytes.data(), b_bytes.size()).serialize(),
            b_bytes);
  // The opened filters still map this file. On a POSIX system removing the name leaves their pages
  // valid until they are unmapped.
  std::remove(s_path.c_str());
  std::remove(b_path.c_str());
}

TEST(CppWholeFilters, MovesTransferOwnership) {
  tarnwick::split_block_filter a(100, 0.01);
  a.insert("kept");
  tarnwick::split_block_filter b(std::move(a));
  EXPECT_TRUE(b.contains("kept"));
  EXPECT_EQ(a.get(), nullptr);  // NOLINT(bugprone-use-after-move): the state after a move
  tarnwick::split_block_filter c(100, 0.01);
  c = std::move(b);  // c's own filter is released (the sanitizer build sees a leak otherwise)
  EXPECT_TRUE(c.contains("kept"));

  tarnwick::blocked_filter x(100, 0.01);
  x.insert("kept");
  tarnwick::blocked_filter y(std::move(x));
  tarnwick::blocked_filter z(100, 0.01);
  // Covers move assignment to a filter that already owns an array, after move construction above.
  // The element has to survive both steps.
  z = std::move(y);
  EXPECT_TRUE(z.contains("kept"));
}

// ---- errors ----

// Runs `f`, which must throw tarnwick::error with `code`.
template <typename F>
void expect_error_at(int line, tarnwick::errc code, F f) {
  // Puts the caller's line into each failure message, as the assertions themselves all sit in this
  // one function.
  SCOPED_TRACE(line);
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const tarnwick::error &e) {
    EXPECT_EQ(e.code(), code) << e.what();
    // Error categories are told apart by address, so the code must refer to the very object
    // category() returns. An equal name would not be enough.
    EXPECT_EQ(&e.code().category(), &tarnwick::category());
    EXPECT_NE(std::string(e.what()).find(bloom_strerror(static_cast<int>(code))), std::string::npos)
        << e.what();
  }
}
// A macro, so that __LINE__ is the line of the call. Braces and square brackets do not protect
// commas from the preprocessor, so a lambda passed here may have commas only inside parentheses.
#define expect_error(code, f) expect_error_at(__LINE__, code, f)

TEST(CppErrors, EveryRefusalIsAnErrorWithItsCode) {
  using tarnwick::blocked_filter;
  using tarnwick::errc;
  using tarnwick::split_block_filter;
  // 32 zero bytes serve two purposes: a whole block for from_bitset(), which is then given the
  // length 31 to make it fail, and input that is not a saved filter for deserialize().
  const unsigned char block[32] = {};
  auto small = split_block_filter::with_blocks(1);
  auto other = split_block_filter::with_blocks(2);
  tarnwick::blocked_filter blocked(100, 0.01);
  tarnwick::blocked_filter blocked_other(100, 0.01, 64);
  const std::string blocked_path = unique_path("blocked.tw");
  // Each layout saves a good file that the other one then tries to load. The refusal is thus about
  // the layout, not about damage or a missing file.
  blocked.save(blocked_path);
  const std::string split_path = unique_path("split.tw");
  small.save(split_path);

  expect_error(errc::argument, [] { split_block_filter(0, 0.01); });
  expect_error(errc::argument, [] { split_block_filter(100, 1.0); });
  // NaN compares false with any number, so a range check that only looks for values too low or too
  // high would let it through.
  expect_error(errc::argument, [] { split_block_filter(100, std::nan("")); });
  expect_error(errc::argument, [] { split_block_filter::with_blocks(0); });
  expect_error(errc::argument, [] { split_block_filter::with_blocks(0x80000000U); });
  expect_error(errc::argument, [&] { split_block_filter::from_bitset(block, 31); });
  expect_error(errc::argument, [] { split_block_filter::from_bitset(nullptr, 32); });
  // The cast gives the null pointer its type, so that the constructor adopting a C filter is the
  // one called.
  expect_error(errc::argument, [] { split_block_filter(static_cast<sbbf *>(nullptr)); });
  expect_error(errc::argument, [&] { small.insert(nullptr, 1); });
  expect_error(errc::argument, [&] { (void)small.contains(nullptr, 1); });
  expect_error(errc::format, [&] { split_block_filter::deserialize(block, sizeof block); });
  expect_error(errc::layout, [&] { split_block_filter::load(blocked_path); });
  expect_error(errc::layout, [&] { split_block_filter::open(blocked_path); });
  // The file itself is good, so only the flag value 2 can be the reason for the refusal.
  expect_error(errc::argument, [&] { split_block_filter::open(split_path, 2); });
  expect_error(errc::mismatch, [&] { small |= other; });
  expect_error(errc::mismatch, [&] { small &= other; });

  expect_error(errc::argument, [] { blocked_filter(0, 0.01); });
  // The sum is formed in 64 bits, giving 2147483648 without overflowing int. It must be refused
  // and not cut down to an int.
  expect_error(errc::argument, [] { blocked_filter(std::uint64_t{INT_MAX} + 1, 0.01); });
  expect_error(errc::argument, [] { blocked_filter(100, 0.0); });
  expect_error(errc::argument, [] { blocked_filter(100, 0.01, 3); });
  expect_error(errc::argument, [&] { blocked.insert(nullptr, 1); });
  expect_error(errc::format, [&] { blocked_filter::deserialize(block, sizeof block); });
  expect_error(errc::layout, [&] { blocked_filter::load(split_path); });
  expect_error(errc::mismatch, [&] { blocked |= blocked_other; });
  std::remove(blocked_path.c_str());
  std::remove(split_path.c_str());
}

TEST(CppErrors, FileErrorsCarryErrno) {
  const std::string missing = unique_path("missing.tw");
  for (int how = 0; how < 3; how++) {
    try {
      if (how == 0) {
        (void)tarnwick::split_block_filter::load(missing);
      } else if (how == 1) {
        (void)tarnwick::split_block_filter::open(missing);
      } else {
        (void)tarnwick::blocked_filter::load(missing);
      }
      ADD_FAILURE() << "loaded a missing file";
    } catch (const tarnwick::error &e) {
      EXPECT_EQ(e.code(), tarnwick::errc::io);
      // The comparison goes through the category's mapping to the generic conditions, so callers
      // can test for std::errc values without knowing this library's codes. The system's own
      // reason is kept apart in os_error().
      EXPECT_EQ(e.code(), std::errc::io_error);  // the generic condition
      EXPECT_EQ(e.os_error(), std::errc::no_such_file_or_directory);
      const std::string what = e.what();
      EXPECT_NE(what.find(missing), std::string::npos) << what;
      EXPECT_NE(what.find(std::strerror(ENOENT)), std::string::npos) << what;
    }
  }
  // The parent directory does not exist, so opening the file fails with ENOENT whatever rights the
  // user has, and no file is left to remove.
  const std::string in_missing_dir = unique_path("no-such-dir") + "/f.tw";
  try {
    tarnwick::split_block_filter::with_blocks(1).save(in_missing_dir);
    ADD_FAILURE() << "saved into a missing directory";
  } catch (const tarnwick::error &e) {
    EXPECT_EQ(e.code(), tarnwick::errc::io);
    EXPECT_EQ(e.os_error(), std::errc::no_such_file_or_directory);
  }
  // Errors without a system call have no os_error().
  try {
    tarnwick::split_block_filter(0, 0.5);
  } catch (const tarnwick::error &e) {
    EXPECT_FALSE(e.os_error());
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
}

TEST(CppErrors, AMovedFromFilterRefusesEverything) {
  tarnwick::split_block_filter a(100, 0.01);
  tarnwick::split_block_filter b(std::move(a));
  tarnwick::blocked_filter x(100, 0.01);
  tarnwick::blocked_filter y(std::move(x));
  using tarnwick::errc;
  // NOLINTBEGIN(bugprone-use-after-move): refusing that use is the test
  expect_error(errc::not_ready, [&] { a.insert("k"); });
  expect_error(errc::not_ready, [&] { (void)a.contains("k"); });
  expect_error(errc::not_ready, [&] { a.insert_all(std::vector<int>{1}); });
  // b is in working order, so the refusal must come from looking at the right-hand operand. The
  // last case does the same for the blocked layout.
  expect_error(errc::not_ready, [&] { b |= a; });
  expect_error(errc::not_ready, [&] { (void)a.blocks(); });
  expect_error(errc::not_ready, [&] { a.save(unique_path("never.tw")); });
  expect_error(errc::not_ready, [&] { x.insert("k"); });
  expect_error(errc::not_ready, [&] { (void)x.contains(1); });
  expect_error(errc::not_ready, [&] { (void)x.count_present(std::vector<int>{1}); });
  expect_error(errc::not_ready, [&] { y &= x; });
  // NOLINTEND(bugprone-use-after-move)
}

TEST(CppErrors, TheCategoryNamesTheLibrarysTexts) {
  const std::error_category &c = tarnwick::category();
  EXPECT_STREQ(c.name(), "tarnwick");
  // Relies on the codes being consecutive, with BLOOM_E_ARGUMENT the lowest and BLOOM_E_LAYOUT the
  // highest. A code added outside that range would need the bounds moved.
  for (int code = BLOOM_E_ARGUMENT; code <= BLOOM_E_LAYOUT; code++) {
    EXPECT_EQ(c.message(code), bloom_strerror(code));
  }
  EXPECT_EQ(std::error_code(tarnwick::errc::nomem), std::errc::not_enough_memory);
  // A code for damaged data must not pass for a caller's bad argument, so that a handler testing
  // for invalid_argument does not catch it.
  EXPECT_NE(std::error_code(tarnwick::errc::corrupt), std::errc::invalid_argument);
}

}  // namespace
