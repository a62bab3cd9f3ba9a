// Pins the bit array, bit for bit, for every probe count from 1 to 24 and four
// bucket sizes: fixed elements are added, then fixed elements are checked, and
// a digest of the array and one of all the answers are compared with committed
// values.  The values came from the plain model (tests/reference) and agreed
// with the library when they were committed, so any change of hashing, bucket
// choice, probing or bit numbering in either fails here on purpose, not by
// luck.  Per call and batch, add and check, must all give the committed values.
//
// A deliberate change of the layout changes the model too.  A row that fails
// prints the model's digests as a line of the table below; paste them only
// when the library's lines of that row agree with the model's.
#include <gtest/gtest.h>
#include <tarnwick/bloom.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "filter_holder.h"
#include "reference.h"

namespace {

constexpr int max_k = 24;

// FNV-1a, 64 bits.
struct fnv1a {
  std::uint64_t h = 0xcbf29ce484222325U;
  void byte(unsigned char b) { h = (h ^ b) * 0x100000001b3U; }
};

// The array as the probe sees it, 32-bit words in order, each fed low byte
// first, so that the digest names the same bits on any byte order.
std::uint64_t array_digest(const unsigned char *array, int bytes) {
  fnv1a d;
  for (int at = 0; at < bytes; at += 4) {
    std::uint32_t word;
    std::memcpy(&word, array + at, 4);
    for (int i = 0; i < 4; i++) d.byte(static_cast<unsigned char>(word >> (8 * i)));
  }
  return d.h;
}

std::uint64_t answers_digest(const std::vector<int> &answers) {
  fnv1a d;
  for (int a : answers) d.byte(static_cast<unsigned char>(a));
  return d.h;
}

// Element j of a set: j in its first four bytes (the top bit set for the
// elements never added), then 0 to 19 more bytes derived from it, so the
// lengths run through 4 to 23 and every tail length of the hash.
class element_set {
 public:
  element_set(int count, bool absent) : lengths_(static_cast<std::size_t>(count)) {
    for (int j = 0; j < count; j++) {
      const std::uint32_t w = static_cast<std::uint32_t>(j) | (absent ? 0x80000000U : 0U);
      const int len = 4 + j % 20;
      for (int i = 0; i < len; i++) {
        const std::uint32_t x = i < 4 ? w >> (8 * i) : (w * 2654435761U) >> (i % 4 * 8);
        bytes_.push_back(static_cast<unsigned char>(x + static_cast<std::uint32_t>(i / 4)));
      }
      lengths_[static_cast<std::size_t>(j)] = len;
    }
    std::size_t at = 0;
    for (int len : lengths_) {
      pointers_.push_back(bytes_.data() + at);
      at += static_cast<std::size_t>(len);
    }
  }
  int count() const { return static_cast<int>(lengths_.size()); }
  const void *const *pointers() const { return pointers_.data(); }
  const int *lengths() const { return lengths_.data(); }
  const void *pointer(int j) const { return pointers_[static_cast<std::size_t>(j)]; }
  int length(int j) const { return lengths_[static_cast<std::size_t>(j)]; }

 private:
  std::vector<unsigned char> bytes_;
  std::vector<int> lengths_;
  std::vector<const void *> pointers_;
};

struct Digests {
  std::uint64_t array;
  std::uint64_t answers;
};

// A bucket size, the formula bits its filters are sized for (a few buckets, so
// that the bucket choice matters), and the expected digests for k = 1 to 24.
struct Layout {
  unsigned bucket_bytes;
  int target_bits;
  std::array<Digests, max_k> expected;
};

// clang-format off
const Layout layouts[] = {
    {4, 1296, {{
        {0x4d19c79614dc126fU, 0x171ba09429416327U},  // k 1
        {0x11289b8f02989c21U, 0x807ce4bc86bf9a8cU},  // k 2
        {0x347a27f85d8e9722U, 0xf61f7c156ba0c043U},  // k 3
        {0x03e71e9e4b2dc213U, 0x8bb793034825f28eU},  // k 4
        {0xc21e43e362130d02U, 0x1f845c78475292c0U},  // k 5
        {0xdcea1675d12db4f3U, 0xf2b9fe761d11840dU},  // k 6
        {0xa673fe9e769cac4cU, 0xc190b26b34e51a3cU},  // k 7
        {0x9b53286511d5b018U, 0x11b5ad16a87f591dU},  // k 8
        {0x731b397fab2ddbccU, 0xf253678c42083287U},  // k 9
        {0x98d0b24203a26ea2U, 0x5aeb31b2dee98b36U},  // k 10
        {0x8349511d449f105dU, 0x4155b18cd9c11240U},  // k 11
        {0xfdcc7eec6c3d664aU, 0x21350cf5f5676f1cU},  // k 12
        {0x26777bea42833a4dU, 0x50d7c102f2387c78U},  // k 13
        {0x827f94fd290a463fU, 0x9fabf15d3b21f7c0U},  // k 14
        {0xd7937ce3f72ad108U, 0x848839fae579c3e7U},  // k 15
        {0xb82f63191476fcfbU, 0x4b9d10d71033ceb8U},  // k 16
        {0x49120e0338d57435U, 0xa9b5e14c2b566e37U},  // k 17
        {0x380167cf47b9b935U, 0x185f4fb160640812U},  // k 18
        {0xf1fc3c2f71f2d973U, 0xa4150c56a5ed20d6U},  // k 19
        {0xf297e92f0bd888a6U, 0xdbaab679c70721a8U},  // k 20
        {0x53ab31d96bcc6c71U, 0xcf1d65bc7084dc37U},  // k 21
        {0x120bda653a3c5fb5U, 0xd3611cdf56f465bbU},  // k 22
        {0x70a810b8e6fbcf78U, 0x636f282b37a64ab3U},  // k 23
        {0xd02209f3cffd4c63U, 0x1f463e98e557364eU},  // k 24
    }}},
    {64, 3328, {{
        {0x8f2bf472ea82993aU, 0xc437c4e73c0f820aU},  // k 1
        {0x98412f5ac56c5d62U, 0x9dd0f9c678d09883U},  // k 2
        {0x2de4db60eafbc615U, 0x91fc01fe2a6f26f5U},  // k 3
        {0x464a543c003c1935U, 0x8bf91687f34f0a52U},  // k 4
        {0x90289a05a857055aU, 0x29710a7f8d2ac2fdU},  // k 5
        {0xcf1676695e7ec017U, 0xf652214ab08fb160U},  // k 6
        {0xe85740b2cc42ffe1U, 0x59eace5cb0636256U},  // k 7
        {0xfc6506122626fa06U, 0x90b447c83f10b786U},  // k 8
        {0x24c0c1ec4f2287f7U, 0xbd2f86f6534bae2dU},  // k 9
        {0x4062b6b280adcf22U, 0x8672dcaad337e141U},  // k 10
        {0x33791196201fe00aU, 0x1c755cda489b4706U},  // k 11
        {0x25d5c5f997130090U, 0x426834798dfc7865U},  // k 12
        {0x601ac770fdc6321bU, 0x99092fb238ba92f3U},  // k 13
        {0x6ef7af142ff70927U, 0xf34943b5a9bd7d23U},  // k 14
        {0xfcc1f94188e9c5d0U, 0x888d5e668d44a072U},  // k 15
        {0x74aae524ef8f32e4U, 0xa6129e95ed97b646U},  // k 16
        {0x7e0bbf65b4c01f05U, 0xaec716a8c46e5842U},  // k 17
        {0xa9ae95ccf7654328U, 0x8cba483a7f914dfeU},  // k 18
        {0x906a039e38e428a0U, 0x0923b74adc4e56cbU},  // k 19
        {0x0d267f435c4f161dU, 0x09e998fba640959dU},  // k 20
        {0xc2d3f08e5e109c45U, 0xa5576be00a03e513U},  // k 21
        {0xeadfb654d2afb628U, 0x023b812dcba9eedfU},  // k 22
        {0xb8b7a711f6c190cfU, 0xa337d5861fc6679bU},  // k 23
        {0x5f7c6f1a6119846cU, 0x241258c69672a17aU},  // k 24
    }}},
    {1024, 20480, {{
        {0xdeb8e4a508657c63U, 0xb2c73b6805ec1da3U},  // k 1
        {0x060bd32e34e95446U, 0x73dca5028241ae37U},  // k 2
        {0x4463cfcc80027fdcU, 0x8a964978d12bbfaaU},  // k 3
        {0xff8031902df52f2fU, 0x893234abe4f35cc3U},  // k 4
        {0xcbcedd7229592ac5U, 0xeb6405a13fa093e9U},  // k 5
        {0x8910f48b58690ce7U, 0x2a5ab2979b055ea4U},  // k 6
        {0xc06168b1ab0c65b1U, 0xa030bda31d19b297U},  // k 7
        {0x1001a15f8fc216e4U, 0x333b83d752b9f703U},  // k 8
        {0xdb2932755f5ecb20U, 0x3240aafda3ec8568U},  // k 9
        {0x378ddfd1a9378a2bU, 0xb7ac8e94378ba65eU},  // k 10
        {0xf4fb82349f6bc97fU, 0x5b4192dc22a61c8bU},  // k 11
        {0xf6a73912496151c9U, 0x0af81622a9308ef7U},  // k 12
        {0x7190db04c9c35d67U, 0x55b79102e96e3459U},  // k 13
        {0x743cde12b19b8690U, 0x0674242715966dadU},  // k 14
        {0x5d480764f2cc581bU, 0x7a22d4a374d16498U},  // k 15
        {0x9cccb8d63246b2a4U, 0xc8f7360f7eaac9a5U},  // k 16
        {0x3eba69fd796e03d2U, 0x771e5f5e8a2a2a8aU},  // k 17
        {0x9880dad086fdf14eU, 0x6df1caf37afd6673U},  // k 18
        {0x9a918816743e07bcU, 0xeb7776cfdd069aa6U},  // k 19
        {0x4920e6bc0bc37048U, 0x9931097940052935U},  // k 20
        {0xa08e87a6b1ed9815U, 0x3308b50c55ecfe27U},  // k 21
        {0x6e0a8882ab6b1a2eU, 0xf9f4c7e291adba6bU},  // k 22
        {0x891dac97e1162ca3U, 0xab3b4e35e754167bU},  // k 23
        {0xa8760a6abb18a137U, 0xa100e67eee083129U},  // k 24
    }}},
    {32768, 655360, {{
        {0xa921a00e624835f3U, 0x6c96e33391a326aaU},  // k 1
        {0xa05b2979277dada0U, 0x80807c7b7dc3be71U},  // k 2
        {0xc86d987d743f8c81U, 0x7f6969d08026b776U},  // k 3
        {0xdd9ffa4da457e07dU, 0x28d6ef27af3e54adU},  // k 4
        {0xf456779a89155eccU, 0x48f18b9b860a13d1U},  // k 5
        {0xfa56008692b47901U, 0x38d283ede172a6eeU},  // k 6
        {0xae70d3129f78bf73U, 0xeaaa7e2a1c05d3f0U},  // k 7
        {0xd12259b2d70d4172U, 0xcedf384b1efe52b2U},  // k 8
        {0xb55fd452e7ebae8dU, 0xad2ec0ff51d93712U},  // k 9
        {0xe64e23323dccdae9U, 0xdd1a6dcbaa8b8701U},  // k 10
        {0x8df8279c8ac7d3f2U, 0xd44e35e28550659dU},  // k 11
        {0x9f1bc74562b310f0U, 0xab14044419dc26baU},  // k 12
        {0x7507675c93d56dddU, 0x8abdcd330cad735eU},  // k 13
        {0x50758ff400be2c7fU, 0xe611674ee9f58bb9U},  // k 14
        {0x1322f224ad027661U, 0xb036b0e15bb6a248U},  // k 15
        {0xce0f9e2adcb3956bU, 0xcc2c41e37153cdeaU},  // k 16
        {0xbdbd174cd58a07d9U, 0x06e498a7fda9367cU},  // k 17
        {0xb24ee94e671fcadbU, 0x681c4653f60002c9U},  // k 18
        {0xcb9849a06ff3a385U, 0xc2103c8bef80a060U},  // k 19
        {0xf388f6b15ad4701eU, 0x4a406f65a909639cU},  // k 20
        {0x535a5e8fcd9ae052U, 0x4a7dc0e83d164ae7U},  // k 21
        {0xaa254162de788813U, 0x03d0d153c285de04U},  // k 22
        {0x5a436385b39e01d5U, 0xe6a81586682f11dfU},  // k 23
        {0x973342a37038c85cU, 0xa350aa9e2dce1bd7U},  // k 24
    }}},
};
// clang-format on

// The row of k probes: an error of 1.5 / 2^k gives ceil(k - 0.58) = k probes;
// entries are chosen for about the layout's target bits; then elements are
// added until about 90 % of the bits are set (at most 100000 elements, which
// leaves the 32 KiB rows of few probes emptier), so that an absent element
// finds most of its bits set and a probe too few or too many changes answers.
struct Row {
  int k;
  double error;
  int entries;
};

Row row(const Layout &l, int k) {
  return {k, 1.5 / static_cast<double>(1U << k), std::max(1, l.target_bits * 7 / (10 * k))};
}

int elements_to_add(const reference::filter &f) {
  return std::min(100000, f.bits * 23 / (10 * f.hash_functions));
}

// Appends the answers to the first 1000 added elements (all 1) and to 2000
// never added, from `check(pointer, length)`.
template <class Check>
void checks(std::vector<int> &out, const element_set &added, const element_set &absent,
            Check check) {
  for (int j = 0; j < std::min(1000, added.count()); j++) {
    out.push_back(check(added.pointer(j), added.length(j)));
  }
  for (int j = 0; j < absent.count(); j++) {
    out.push_back(check(absent.pointer(j), absent.length(j)));
  }
}

TEST(Schema, BitArrayAndAnswersArePinnedForEveryProbeCount) {
  const element_set absent(2000, true);
  for (const Layout &l : layouts) {
    for (int k = 1; k <= max_k; k++) {
      const Row r = row(l, k);
      SCOPED_TRACE(testing::Message() << "bucket_bytes " << l.bucket_bytes << ", k " << k
                                      << ", entries " << r.entries);
      reference::owned_filter plain;
      Filter per_call, batched;
      ASSERT_TRUE(reference::init(&plain.f, r.entries, r.error, l.bucket_bytes));
      ASSERT_EQ(bloom_init_size(&per_call.rec, r.entries, r.error, l.bucket_bytes), 0);
      ASSERT_EQ(bloom_init_size(&batched.rec, r.entries, r.error, l.bucket_bytes), 0);
      ASSERT_EQ(per_call.rec.hash_functions, k);
      ASSERT_EQ(plain.f.hash_functions, k);
      ASSERT_EQ(per_call.rec.bytes, plain.f.bytes);
      ASSERT_EQ(per_call.rec.buckets, plain.f.buckets);
      ASSERT_GE(plain.f.buckets, 2U) << "one bucket would not pin the bucket choice";

      // The answers of the additions, then those of the checks.
      const element_set added(elements_to_add(plain.f), false);
      const auto n = static_cast<std::size_t>(added.count());
      std::vector<int> plain_answers(n), per_call_answers(n), batch_answers(n);
      for (int j = 0; j < added.count(); j++) {
        const auto at = static_cast<std::size_t>(j);
        plain_answers[at] = reference::add(&plain.f, added.pointer(j), added.length(j));
        per_call_answers[at] = bloom_add(&per_call.rec, added.pointer(j), added.length(j));
      }
      bloom_add_batch(&batched.rec, added.pointers(), added.lengths(), added.count(),
                      batch_answers.data());

      checks(plain_answers, added, absent,
             [&](const void *p, int len) { return reference::check(&plain.f, p, len); });
      checks(per_call_answers, added, absent,
             [&](const void *p, int len) { return bloom_check(&per_call.rec, p, len); });
      const int present = std::min(1000, added.count());
      batch_answers.resize(n + static_cast<std::size_t>(present + absent.count()));
      bloom_check_batch(&batched.rec, added.pointers(), added.lengths(), present,
                        batch_answers.data() + n);
      bloom_check_batch(&batched.rec, absent.pointers(), absent.lengths(), absent.count(),
                        batch_answers.data() + n + present);

      const Digests &want = l.expected[static_cast<std::size_t>(k - 1)];
      const Digests plain_got = {array_digest(plain.f.bit_array, plain.f.bytes),
                                 answers_digest(plain_answers)};
      const struct {
        const char *what;
        std::uint64_t got, want;
      } digests[] = {
          {"plain model's array", plain_got.array, want.array},
          {"plain model's answers", plain_got.answers, want.answers},
          {"array of bloom_add", array_digest(per_call.rec.bit_array, per_call.rec.bytes),
           want.array},
          {"array of bloom_add_batch", array_digest(batched.rec.bit_array, batched.rec.bytes),
           want.array},
          {"answers of bloom_add and bloom_check", answers_digest(per_call_answers), want.answers},
          {"answers of the batches", answers_digest(batch_answers), want.answers},
      };
      bool pinned = true;
      for (const auto &c : digests) {
        EXPECT_EQ(c.got, c.want) << c.what;
        pinned = pinned && c.got == c.want;
      }
      if (!pinned) {
        std::printf("plain model's row: {0x%016llxU, 0x%016llxU},  // %u bytes, k %d\n",
                    static_cast<unsigned long long>(plain_got.array),
                    static_cast<unsigned long long>(plain_got.answers), l.bucket_bytes, k);
      }
    }
  }
}

}  // namespace
