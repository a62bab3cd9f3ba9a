// The split-block filter (sbbf.h) driven by a byte stream, against a model
// written from Parquet's definition alone: its own array of words, the block
// chosen by multiply-shift of the hash's top half, one bit per word from the
// low half times the salt.  The first byte picks one of four runs:
//
// - operations: a filter of 1 to 512 blocks (odd counts on the portable
//   path, even ones on the path the processor gets) gets adds, checks
//   (single, hash, concurrent and every batch form, hostile Arrow offsets
//   included), merges with a second filter, intersections
//   and resets; every answer must equal the model's, every added element must
//   be found, and after each step the bitset must equal the model's words in
//   little-endian order;
// - bitset import: the rest of the input as a bitset, accepted exactly when
//   its length is a non-zero multiple of 32, then kept byte for byte and
//   answering as the model does on the same bytes;
// - sizing: a 64-bit element count and a rate; refusals exactly where the
//   header says, and an accepted filter of at least one block whose size the
//   fuzzer keeps small enough to allocate (counts to 2^22 at rates down to
//   1e-6; larger requests are made only where they must be refused);
// - loading: the rest of the input as a serialized filter; whatever is
//   accepted serializes back to the very same bytes and has the bitset that
//   follows the header, whatever is refused leaves no filter.
#include <tarnwick/sbbf.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_stream.h"
#include "split_block/sbbf_layout.h"

namespace {

constexpr std::uint32_t salt[8] = {0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                   0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

struct model {
  std::vector<std::uint32_t> words;
  explicit model(std::uint32_t blocks) : words(std::size_t{blocks} * 8) {}

  std::uint32_t *block(std::uint64_t h) {
    return words.data() + (((h >> 32) * (words.size() / 8)) >> 32) * 8;
  }
  int add(std::uint64_t h) {
    std::uint32_t *b = block(h);
    int present = 1;
    for (int i = 0; i < 8; i++) {
      const std::uint32_t bit = std::uint32_t{1}
                                << ((static_cast<std::uint32_t>(h) * salt[i]) >> 27);
      if ((b[i] & bit) == 0) present = 0;
      b[i] |= bit;
    }
    return present;
  }
  int check(std::uint64_t h) {
    const std::uint32_t *b = block(h);
    for (int i = 0; i < 8; i++) {
      const std::uint32_t bit = std::uint32_t{1}
                                << ((static_cast<std::uint32_t>(h) * salt[i]) >> 27);
      if ((b[i] & bit) == 0) return 0;
    }
    return 1;
  }
};

bool same_bits(const sbbf *f, const model &m) {
  std::size_t n = 0;
  const auto *bitset = static_cast<const unsigned char *>(sbbf_bitset(f, &n));
  if (n != 4 * m.words.size()) return false;
  for (std::size_t i = 0; i < m.words.size(); i++) {
    const std::uint32_t w = std::uint32_t{bitset[4 * i]} | std::uint32_t{bitset[4 * i + 1]} << 8 |
                            std::uint32_t{bitset[4 * i + 2]} << 16 |
                            std::uint32_t{bitset[4 * i + 3]} << 24;
    if (w != m.words[i]) return false;
  }
  return true;
}

// One batch call of the form the op byte picks, on the element's prefixes
// (repeats included), its fixed-width pieces, or offsets read from the input
// (negative, decreasing or past the element allowed): answers and count as
// the model's single operations, and a column whose offsets the header says
// are refused gets -1 throughout and leaves the bits alone.
void batch(Stream &in, std::uint8_t op, const std::string &element, sbbf *f, model &mf,
           std::set<std::string> &added) {
  const unsigned form = (op >> 5) & 7U;
  const bool add = (op & 0x10) != 0 || form == 5;  // form 5 is add-only
  std::vector<std::string> items;
  std::size_t width = 0;
  std::vector<std::int64_t> offsets{0};
  bool usable = true;
  if (form == 3) {  // fixed width
    width = element.size() % 9;
    const std::size_t count = width == 0 ? element.size() % 4 : element.size() / width;
    for (std::size_t i = 0; i < count; i++) items.push_back(element.substr(i * width, width));
  } else if (form == 6 || form == 7) {  // offsets from the input
    const std::size_t count = in.byte() % 8;
    for (std::size_t i = 0; i <= count; i++) {
      const auto o = static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte())) %
                     static_cast<std::int64_t>(element.size() + 1);
      if (i == 0)
        offsets[0] = o;
      else
        offsets.push_back(o);
    }
    for (std::size_t i = 0; i < count; i++) usable = usable && offsets[i + 1] >= offsets[i];
    usable = usable && offsets[0] >= 0;
    if (usable) {
      for (std::size_t i = 0; i < count; i++)
        items.push_back(element.substr(static_cast<std::size_t>(offsets[i]),
                                       static_cast<std::size_t>(offsets[i + 1] - offsets[i])));
    } else {
      items.resize(count);
    }
  } else {
    for (std::size_t n = 0; n <= element.size(); n++)
      items.push_back(element.substr(0, n % 5 == 4 ? 0 : n));
  }
  std::string bytes;
  std::vector<const void *> data;
  std::vector<std::size_t> lens;
  std::vector<std::uint64_t> hashes;
  for (const auto &s : items) {
    data.push_back(s.data());
    lens.push_back(s.size());
    hashes.push_back(sbbf_hash(s.data(), s.size()));
    if (form != 6 && form != 7) {
      bytes += s;
      offsets.push_back(static_cast<std::int64_t>(bytes.size()));
    }
  }
  if (form == 3) bytes = element.substr(0, items.size() * width);
  if (form == 6 || form == 7) bytes = element;
  std::vector<std::int32_t> offsets32(offsets.begin(), offsets.end());
  const std::size_t count = items.size();
  const std::vector<std::uint32_t> before = mf.words;
  std::vector<int> results(count + 1, 7);
  std::size_t got = 0;
  switch (form) {
    case 0:
      got = add ? sbbf_add_batch(f, data.data(), lens.data(), count, results.data())
                : sbbf_check_batch(f, data.data(), lens.data(), count, results.data());
      break;
    case 1:
      got = add ? sbbf_add_hash_batch(f, hashes.data(), count, results.data())
                : sbbf_check_hash_batch(f, hashes.data(), count, results.data());
      break;
    case 2:
      got = add ? sbbf_add_concurrent_fixed(f, bytes.data(), 1, bytes.size(), nullptr)
                : sbbf_check_offsets64(f, bytes.data(), offsets.data(), count, results.data());
      if (add) {  // every byte of the concatenation, one element each
        items.clear();
        for (const char c : bytes) items.emplace_back(1, c);
      }
      break;
    case 3:
      got = add ? sbbf_add_fixed(f, bytes.data(), width, count, results.data())
                : sbbf_check_fixed(f, bytes.data(), width, count, results.data());
      break;
    case 4:
      got = add ? sbbf_add_offsets32(f, bytes.data(), offsets32.data(), count, results.data())
                : sbbf_check_offsets32(f, bytes.data(), offsets32.data(), count, results.data());
      break;
    case 5:
      got = (op & 1) != 0
                ? sbbf_add_concurrent_batch(f, data.data(), lens.data(), count, results.data())
                : sbbf_add_concurrent_hash_batch(f, hashes.data(), count, results.data());
      break;
    case 6:
      got = add ? sbbf_add_offsets32(f, bytes.data(), offsets32.data(), count, results.data())
                : sbbf_check_offsets32(f, bytes.data(), offsets32.data(), count, results.data());
      break;
    default:
      got = add ? sbbf_add_concurrent_offsets64(f, bytes.data(), offsets.data(), count,
                                                results.data())
                : sbbf_check_offsets64(f, bytes.data(), offsets.data(), count, results.data());
      break;
  }
  FUZZ_REQUIRE(results[count] == 7);  // nothing written past the last result
  if (!usable) {
    FUZZ_REQUIRE(got == 0);
    for (std::size_t i = 0; i < count; i++) FUZZ_REQUIRE(results[i] == -1);
    FUZZ_REQUIRE(same_bits(f, mf) && mf.words == before);
    return;
  }
  const bool answers = !(form == 2 && add);
  std::size_t ones = 0;
  for (std::size_t i = 0; i < items.size(); i++) {
    const std::uint64_t hi = sbbf_hash(items[i].data(), items[i].size());
    const int expected = add ? mf.add(hi) : mf.check(hi);
    if (answers) FUZZ_REQUIRE(results[i] == expected);
    ones += expected == 1 ? 1U : 0U;
    if (add) added.insert(items[i]);
  }
  FUZZ_REQUIRE(got == ones);
}

void operations(Stream &in) {
  const std::uint32_t blocks = (static_cast<std::uint32_t>(in.byte()) << 8 | in.byte()) % 512 + 1;
  sbbf *f = nullptr;
  sbbf *g = nullptr;
  FUZZ_REQUIRE(sbbf_init_blocks(&f, blocks) == BLOOM_OK);
  FUZZ_REQUIRE(sbbf_init_blocks(&g, blocks) == BLOOM_OK);
  // A third of the block counts run the portable path and a third the AVX2
  // one even where a wider one would be chosen.
  if (blocks % 3 == 1) f->wide = 0;
  if (blocks % 3 == 2 && f->wide > 1) f->wide = 1;
  model mf(blocks);
  model mg(blocks);
  std::set<std::string> added;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const std::string element = in.text(in.byte() % 40);
    const std::uint64_t h = sbbf_hash(element.data(), element.size());
    switch (op % 9) {
      case 0:
        FUZZ_REQUIRE(sbbf_add(f, element.data(), element.size()) == mf.add(h));
        added.insert(element);
        break;
      case 1:
        FUZZ_REQUIRE(sbbf_check(f, element.data(), element.size()) == mf.check(h));
        break;
      case 2:
        FUZZ_REQUIRE(sbbf_add_hash(f, h) == mf.add(h));
        added.insert(element);
        break;
      case 3:
        FUZZ_REQUIRE(sbbf_add_concurrent(f, element.data(), element.size()) == mf.add(h));
        FUZZ_REQUIRE(sbbf_check_concurrent(f, element.data(), element.size()) == 1);
        added.insert(element);
        break;
      case 4:
        batch(in, op, element, f, mf, added);
        break;
      case 5:
        FUZZ_REQUIRE(sbbf_add(g, element.data(), element.size()) == mg.add(h));
        break;
      case 6:
        FUZZ_REQUIRE(sbbf_merge(f, g) == BLOOM_OK);
        for (std::size_t i = 0; i < mf.words.size(); i++) mf.words[i] |= mg.words[i];
        break;
      case 7:
        FUZZ_REQUIRE(sbbf_intersect(f, g) == BLOOM_OK);
        for (std::size_t i = 0; i < mf.words.size(); i++) mf.words[i] &= mg.words[i];
        added.clear();
        break;
      default:
        FUZZ_REQUIRE(sbbf_reset(f) == BLOOM_OK);
        mf = model(blocks);
        added.clear();
        break;
    }
    FUZZ_REQUIRE(same_bits(f, mf));
  }
  for (const auto &e : added) FUZZ_REQUIRE(sbbf_check(f, e.data(), e.size()) == 1);
  long long bits = 0;
  for (const std::uint32_t w : mf.words) bits += __builtin_popcount(w);
  FUZZ_REQUIRE(sbbf_bits_set(f) == bits);
  sbbf_free(f);
  sbbf_free(g);
}

void import(Stream &in) {
  std::size_t n = 0;
  const std::uint8_t *bytes = in.rest(&n);
  sbbf *f = nullptr;
  const int status = sbbf_from_bitset(&f, n == 0 ? nullptr : bytes, n);
  if (n == 0 || n % 32 != 0) {
    FUZZ_REQUIRE(status == BLOOM_E_ARGUMENT && f == nullptr);
    return;
  }
  FUZZ_REQUIRE(status == BLOOM_OK && sbbf_blocks(f) == n / 32);
  model m(static_cast<std::uint32_t>(n / 32));
  for (std::size_t i = 0; i < m.words.size(); i++)
    m.words[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                 std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  FUZZ_REQUIRE(same_bits(f, m));
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t h = 0;
    std::memcpy(&h, bytes + i, 8);
    FUZZ_REQUIRE(sbbf_check_hash(f, h) == m.check(h));
  }
  sbbf_free(f);
}

void sizing(Stream &in) {
  const std::uint64_t entries = in.u64() >> (in.byte() % 64);
  const std::uint64_t bits = in.u64();
  double error = 0;
  std::memcpy(&error, &bits, sizeof error);
  const bool valid = entries != 0 && error > 0.0 && error < 1.0;
  const bool small = entries <= (std::uint64_t{1} << 22) && error >= 1e-6;
  sbbf *f = nullptr;
  if (valid && !small) {
    // Beyond 2^31 blocks whatever the rate (a block holds at most a few
    // hundred elements below 0.5): refused without allocating.
    if (entries >= (std::uint64_t{1} << 40) && error <= 0.5) {
      FUZZ_REQUIRE(sbbf_init(&f, entries, error) == BLOOM_E_ARGUMENT && f == nullptr);
    }
    return;  // others could allocate beyond the fuzzer's memory
  }
  const int status = sbbf_init(&f, entries, error);
  if (!valid) {
    FUZZ_REQUIRE(status == BLOOM_E_ARGUMENT && f == nullptr);
    return;
  }
  FUZZ_REQUIRE(status == BLOOM_OK && f != nullptr);
  FUZZ_REQUIRE(sbbf_blocks(f) >= 1 && sbbf_blocks(f) < 0x80000000U);
  FUZZ_REQUIRE(sbbf_entries(f) == entries && sbbf_error(f) == error);
  FUZZ_REQUIRE(sbbf_bits_set(f) == 0);
  sbbf_free(f);
}

void load(Stream &in) {
  std::size_t n = 0;
  const std::uint8_t *bytes = in.rest(&n);
  sbbf *f = reinterpret_cast<sbbf *>(&f);
  if (sbbf_deserialize(&f, bytes, n) != BLOOM_OK) {
    FUZZ_REQUIRE(f == nullptr);
    return;
  }
  FUZZ_REQUIRE(sbbf_serialized_size(f) == n);
  std::vector<unsigned char> out(n);
  FUZZ_REQUIRE(sbbf_serialize(f, out.data(), n) == BLOOM_OK);
  FUZZ_REQUIRE(std::memcmp(out.data(), bytes, n) == 0);
  std::size_t bitset_bytes = 0;
  const void *bitset = sbbf_bitset(f, &bitset_bytes);
  FUZZ_REQUIRE(bitset_bytes + 64 == n && std::memcmp(bitset, bytes + 64, bitset_bytes) == 0);
  sbbf_free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Stream in(data, size);
  switch (in.byte() % 4) {
    case 0:
      operations(in);
      break;
    case 1:
      import(in);
      break;
    case 2:
      sizing(in);
      break;
    default:
      load(in);
      break;
  }
  return 0;
}
