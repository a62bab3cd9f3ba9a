#include <tarnwick/MurmurHash2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned first_seed = 0x9747b28cU;

struct HashCase {
  std::vector<unsigned char> bytes;
  int len;
  unsigned seed;
  unsigned expected;
};

std::vector<unsigned char> text(const char *s) {
  return std::vector<unsigned char>(s, s + std::strlen(s));
}

// Reference values of 32-bit MurmurHash2 (little-endian block reading),
// covering every tail length, two seeds, tail bytes >= 0x80 and a negative
// length.  Seeds 0x48d0c363 and 0x7f1ddbbd are the first hashes of "hello
// world" and "hello", as the filter chains them.
const std::vector<HashCase> &hash_cases() {
  static const std::vector<HashCase> cases = {
      {{}, 0, 0, 0x00000000U},
      {{}, 0, first_seed, 0x106e08d9U},
      {text("h"), 1, first_seed, 0x58c6e2adU},
      {text("he"), 2, first_seed, 0x6fc9038eU},
      {text("hel"), 3, first_seed, 0x1973f4c3U},
      {text("hell"), 4, first_seed, 0xfb492969U},
      {text("hello"), 5, first_seed, 0x7f1ddbbdU},
      {text("hello world"), 11, first_seed, 0x48d0c363U},
      {text("hello world"), 11, 0x48d0c363U, 0x76aefdbaU},
      {text("hello"), 5, 0x7f1ddbbdU, 0xed999d2dU},
      {{}, 0, 0x106e08d9U, 0x456d9087U},
      {{0xff, 0xfe, 0xfd}, 3, first_seed, 0x3b85fe24U},
      {{0x80, 0x81, 0x82, 0x83, 0xff}, 5, 0, 0xd3c98f2eU},
      {{}, -1, first_seed, 0x33464e89U},
  };
  return cases;
}

TEST(Murmurhash2, MatchesReferenceVectors) {
  for (const HashCase &c : hash_cases()) {
    const void *p = c.bytes.empty() ? nullptr : c.bytes.data();
    EXPECT_EQ(murmurhash2(p, c.len, c.seed), c.expected)
        << "len " << c.len << " seed " << std::hex << c.seed;
  }
}

// The same bytes at every offset of a buffer must hash the same: the block
// reads may not assume alignment.
TEST(Murmurhash2, IgnoresAlignment) {
  const std::string s = "hello world";
  for (std::size_t offset = 0; offset < 8; offset++) {
    std::vector<unsigned char> buf(offset + s.size());
    std::memcpy(buf.data() + offset, s.data(), s.size());
    EXPECT_EQ(murmurhash2(buf.data() + offset, 11, first_seed), 0x48d0c363U) << offset;
  }
}

// A length of 0 or below must not read the pointer, and equals the empty input
// under the seed XORed with the length's bit pattern.
TEST(Murmurhash2, NonPositiveLengthReadsNothing) {
  for (int len : {0, -1, -4, -2147483647 - 1}) {
    const unsigned seed = first_seed ^ static_cast<unsigned>(len);
    EXPECT_EQ(murmurhash2(nullptr, len, first_seed), murmurhash2(nullptr, 0, seed)) << len;
  }
}

}  // namespace
