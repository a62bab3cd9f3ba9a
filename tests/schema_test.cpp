// Pins the bit array, bit for bit, for every probe count from 1 to 24 and four
// bucket sizes: fixed elements are added, and a digest of the array and one of
// the answers to fixed checks are compared with committed values.  The values
// came from the plain model (tests/reference) and agreed with the library when
// they were committed, so any change of hashing, bucket choice, probing or bit
// numbering in either fails here on purpose, not by luck.  Per call and batch,
// add and check, must all give the committed values.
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
        {0x4d19c79614dc126fU, 0x2b6eebb72bb4d58aU},  // k 1
        {0x11289b8f02989c21U, 0x3fd864c20108e4afU},  // k 2
        {0x347a27f85d8e9722U, 0x4a1b96efabf1abe1U},  // k 3
        {0x03e71e9e4b2dc213U, 0x7c4aab5beb47f7d7U},  // k 4
        {0xc21e43e362130d02U, 0x068dc98d3362cdddU},  // k 5
        {0xdcea1675d12db4f3U, 0xc3033fa87181a72fU},  // k 6
        {0xa673fe9e769cac4cU, 0x7781f211f1b7deceU},  // k 7
        {0x9b53286511d5b018U, 0x7290b53f9cab2f2dU},  // k 8
        {0x731b397fab2ddbccU, 0xbd6ff81e94993836U},  // k 9
        {0x98d0b24203a26ea2U, 0xecb03f79f17d7650U},  // k 10
        {0x8349511d449f105dU, 0x032c6de6513d4848U},  // k 11
        {0xfdcc7eec6c3d664aU, 0x8873a25a1e7ea86aU},  // k 12
        {0x26777bea42833a4dU, 0x952c2a42b99cad7fU},  // k 13
        {0x827f94fd290a463fU, 0xe2b14359763b949eU},  // k 14
        {0xd7937ce3f72ad108U, 0x6a89586577622e73U},  // k 15
        {0xb82f63191476fcfbU, 0x13156552d64c28d0U},  // k 16
        {0x49120e0338d57435U, 0x3c86bd511dbb278cU},  // k 17
        {0x380167cf47b9b935U, 0xf9e003de9ffee6bbU},  // k 18
        {0xf1fc3c2f71f2d973U, 0xea341921febb2257U},  // k 19
        {0xf297e92f0bd888a6U, 0xf77adf3c0ec42994U},  // k 20
        {0x53ab31d96bcc6c71U, 0xb28ad756a5f7d7baU},  // k 21
        {0x120bda653a3c5fb5U, 0x7d0c601e0ae8ea4dU},  // k 22
        {0x70a810b8e6fbcf78U, 0xca2d45b73001a315U},  // k 23
        {0xd02209f3cffd4c63U, 0xc1490df090f6f7eeU},  // k 24
    }}},
    {64, 3328, {{
        {0x8f2bf472ea82993aU, 0x8b8d8af06b50d7d1U},  // k 1
        {0x98412f5ac56c5d62U, 0xb39af9bab675e15cU},  // k 2
        {0x2de4db60eafbc615U, 0xf0b904c78ccc7112U},  // k 3
        {0x464a543c003c1935U, 0x5141756ee894c796U},  // k 4
        {0x90289a05a857055aU, 0x1efeadf30655f22eU},  // k 5
        {0xcf1676695e7ec017U, 0x1eda284e38e4fe0aU},  // k 6
        {0xe85740b2cc42ffe1U, 0x108e653c95a3c89eU},  // k 7
        {0xfc6506122626fa06U, 0xb4fc6f5080770d42U},  // k 8
        {0x24c0c1ec4f2287f7U, 0x5ab14eca50f980aaU},  // k 9
        {0x4062b6b280adcf22U, 0x7baf52d314e81bc2U},  // k 10
        {0x33791196201fe00aU, 0xd74af31fd9a2f70fU},  // k 11
        {0x25d5c5f997130090U, 0x53e124e607c9d4a4U},  // k 12
        {0x601ac770fdc6321bU, 0xb0304dcfad85cb8fU},  // k 13
        {0x6ef7af142ff70927U, 0x3bffaa6f4bdd6252U},  // k 14
        {0xfcc1f94188e9c5d0U, 0xb324e18509232645U},  // k 15
        {0x74aae524ef8f32e4U, 0x5c2a741a2efe8132U},  // k 16
        {0x7e0bbf65b4c01f05U, 0x7450f938c6fa5edfU},  // k 17
        {0xa9ae95ccf7654328U, 0xca224fee88cdaf87U},  // k 18
        {0x906a039e38e428a0U, 0xa7853f2c33252b9cU},  // k 19
        {0x0d267f435c4f161dU, 0xaa601f9af969fa40U},  // k 20
        {0xc2d3f08e5e109c45U, 0x5a31284a0733037bU},  // k 21
        {0xeadfb654d2afb628U, 0x842820c25f7e67b4U},  // k 22
        {0xb8b7a711f6c190cfU, 0x72579f67fe6b282aU},  // k 23
        {0x5f7c6f1a6119846cU, 0x6d5343e295774ae2U},  // k 24
    }}},
    {1024, 20480, {{
        {0xdeb8e4a508657c63U, 0x8fe5ce7a80e5aca4U},  // k 1
        {0x060bd32e34e95446U, 0x3f35a71acbe98953U},  // k 2
        {0x4463cfcc80027fdcU, 0xa1f12ad429c0f21fU},  // k 3
        {0xff8031902df52f2fU, 0x6eacd4dd35afb755U},  // k 4
        {0xcbcedd7229592ac5U, 0x60004e1b68296211U},  // k 5
        {0x8910f48b58690ce7U, 0x5038fcec4945a94fU},  // k 6
        {0xc06168b1ab0c65b1U, 0x83fb01bf95415f69U},  // k 7
        {0x1001a15f8fc216e4U, 0xaba38c7fab58a35dU},  // k 8
        {0xdb2932755f5ecb20U, 0x301a73658ac4fc12U},  // k 9
        {0x378ddfd1a9378a2bU, 0xf115d5ec15cfb5d5U},  // k 10
        {0xf4fb82349f6bc97fU, 0x97c065037da1ca71U},  // k 11
        {0xf6a73912496151c9U, 0xeee1c9c44989f011U},  // k 12
        {0x7190db04c9c35d67U, 0xa1405ccc925fda1bU},  // k 13
        {0x743cde12b19b8690U, 0x73a2a92869cb2197U},  // k 14
        {0x5d480764f2cc581bU, 0x9119544a8597f6f8U},  // k 15
        {0x9cccb8d63246b2a4U, 0x667bc1a8f5915aebU},  // k 16
        {0x3eba69fd796e03d2U, 0x4e0f25e8b67092c2U},  // k 17
        {0x9880dad086fdf14eU, 0xdf804f9266975c2aU},  // k 18
        {0x9a918816743e07bcU, 0x5e3621f2ff4ab7b2U},  // k 19
        {0x4920e6bc0bc37048U, 0xf6a3b7ea0663add0U},  // k 20
        {0xa08e87a6b1ed9815U, 0xfcbb7c5faa1235f8U},  // k 21
        {0x6e0a8882ab6b1a2eU, 0x179f25a325f52cddU},  // k 22
        {0x891dac97e1162ca3U, 0x846536a168e4dc61U},  // k 23
        {0xa8760a6abb18a137U, 0x07f52a8c78439915U},  // k 24
    }}},
    {32768, 655360, {{
        {0xa921a00e624835f3U, 0xa320b0aa84f5a797U},  // k 1
        {0xa05b2979277dada0U, 0xba05ca80d1d264f7U},  // k 2
        {0xc86d987d743f8c81U, 0x5f06723a8081d6d1U},  // k 3
        {0xdd9ffa4da457e07dU, 0xef275445005cd515U},  // k 4
        {0xf456779a89155eccU, 0xc4720b489dd737bbU},  // k 5
        {0xfa56008692b47901U, 0xb7ffd616a30f9596U},  // k 6
        {0xae70d3129f78bf73U, 0xdfc51312a4939822U},  // k 7
        {0xd12259b2d70d4172U, 0xe8222d203ebfb0e0U},  // k 8
        {0xb55fd452e7ebae8dU, 0xaef97220bf4ad380U},  // k 9
        {0xe64e23323dccdae9U, 0xd6f952be038de4b3U},  // k 10
        {0x8df8279c8ac7d3f2U, 0x72bc760333495189U},  // k 11
        {0x9f1bc74562b310f0U, 0x6ff37c2d1e438acdU},  // k 12
        {0x7507675c93d56dddU, 0x739a9c88ae142be3U},  // k 13
        {0x50758ff400be2c7fU, 0x003a8e7bfc717669U},  // k 14
        {0x1322f224ad027661U, 0xa1938cf5fffd5e57U},  // k 15
        {0xce0f9e2adcb3956bU, 0xfd7f67a303aa0b2fU},  // k 16
        {0xbdbd174cd58a07d9U, 0x205c50ba16ea8737U},  // k 17
        {0xb24ee94e671fcadbU, 0x9e630aa68799e6a9U},  // k 18
        {0xcb9849a06ff3a385U, 0x08c40d77ebf665f3U},  // k 19
        {0xf388f6b15ad4701eU, 0x7aaac2b13755b940U},  // k 20
        {0x535a5e8fcd9ae052U, 0x53a648089670d54cU},  // k 21
        {0xaa254162de788813U, 0x9a62b303090d1a67U},  // k 22
        {0x5a436385b39e01d5U, 0x8521f0f4b8a0793bU},  // k 23
        {0x973342a37038c85cU, 0x56fd90a4b9776d67U},  // k 24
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

// The answers to the first 1000 added elements (all 1) and to 2000 never
// added, from `check(pointer, length)`.
template <class Check>
std::vector<int> answers(Check check, const element_set &added, const element_set &absent) {
  std::vector<int> out;
  for (int j = 0; j < std::min(1000, added.count()); j++) {
    out.push_back(check(added.pointer(j), added.length(j)));
  }
  for (int j = 0; j < absent.count(); j++)
    out.push_back(check(absent.pointer(j), absent.length(j)));
  return out;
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

      const element_set added(elements_to_add(plain.f), false);
      for (int j = 0; j < added.count(); j++) {
        reference::add(&plain.f, added.pointer(j), added.length(j));
        bloom_add(&per_call.rec, added.pointer(j), added.length(j));
      }
      bloom_add_batch(&batched.rec, added.pointers(), added.lengths(), added.count(), nullptr);

      const std::vector<int> plain_answers =
          answers([&](const void *p, int len) { return reference::check(&plain.f, p, len); }, added,
                  absent);
      const std::vector<int> per_call_answers =
          answers([&](const void *p, int len) { return bloom_check(&per_call.rec, p, len); }, added,
                  absent);
      const int present = std::min(1000, added.count());
      std::vector<int> batch_answers(static_cast<std::size_t>(present + absent.count()));
      bloom_check_batch(&batched.rec, added.pointers(), added.lengths(), present,
                        batch_answers.data());
      bloom_check_batch(&batched.rec, absent.pointers(), absent.lengths(), absent.count(),
                        batch_answers.data() + present);

      const Digests &want = l.expected[static_cast<std::size_t>(k - 1)];
      const Digests plain_got = {array_digest(plain.f.bit_array, plain.f.bytes),
                                 answers_digest(plain_answers)};
      const struct {
        const char *what;
        std::uint64_t got, want;
      } checks[] = {
          {"plain model's array", plain_got.array, want.array},
          {"plain model's answers", plain_got.answers, want.answers},
          {"array of bloom_add", array_digest(per_call.rec.bit_array, per_call.rec.bytes),
           want.array},
          {"array of bloom_add_batch", array_digest(batched.rec.bit_array, batched.rec.bytes),
           want.array},
          {"answers of bloom_check", answers_digest(per_call_answers), want.answers},
          {"answers of bloom_check_batch", answers_digest(batch_answers), want.answers},
      };
      bool pinned = true;
      for (const auto &c : checks) {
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
