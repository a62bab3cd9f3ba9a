// The growing filter (sbbf_grow.h) driven by a byte stream.  The first byte
// picks one of three runs:
//
// - operations: a small chain (first slice of 1 to 64 elements, growth 0, 2
//   or 4, one of four rates) gets adds, checks (single, hash and batch
//   forms), resets and a round trip through its serialized bytes; every
//   answer must equal a model chain of plain sbbf filters built by the
//   rule of the header, every added element must be found, and the slice
//   count and count must be the model's;
// - forged chains: a real chain is serialized, then header fields (initial,
//   error, growth, slices, count, length) and table bytes are overwritten by
//   the stream and the checksum made valid again, so the loader's own checks
//   are what is fuzzed; an accepted file must serialize back to its very
//   bytes, a refused one leave no filter;
// - loading: the rest of the input as a serialized filter, with the same
//   requirement.
#include <tarnwick/sbbf_grow.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "fuzz_check.h"
#include "fuzz_stream.h"
#include "grow_model.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes serialized(const sbbf_grow *f) {
  Bytes out(sbbf_grow_serialized_size(f));
  FUZZ_REQUIRE(sbbf_grow_serialize(f, out.data(), out.size()) == BLOOM_OK);
  return out;
}

// Loads the bytes; what is accepted must write back to exactly them.
void load_and_rewrite(const Bytes &file) {
  sbbf_grow *f = reinterpret_cast<sbbf_grow *>(&f);
  const int result = sbbf_grow_deserialize(&f, file.data(), file.size());
  FUZZ_REQUIRE((result == BLOOM_OK) == (f != nullptr));
  if (f == nullptr) return;
  FUZZ_REQUIRE(serialized(f) == file);
  FUZZ_REQUIRE(sbbf_grow_slices(f) >= 1 && sbbf_grow_slices(f) <= 64);
  FUZZ_REQUIRE(bloom_file_layout(file.data(), file.size()) == BLOOM_LAYOUT_GROWING);
  sbbf_grow_free(f);
}

constexpr double rates[4] = {0.5, 0.1, 0.01, 0.0001};

void operations(Stream &in) {
  const std::uint64_t initial = 1 + in.byte() % 64;
  const double error = rates[in.byte() % 4];
  const unsigned growth = (in.byte() % 3) * 2;
  sbbf_grow *raw = nullptr;
  FUZZ_REQUIRE(sbbf_grow_init(&raw, initial, error, growth) == BLOOM_OK);
  std::unique_ptr<sbbf_grow, void (*)(sbbf_grow *)> f(raw, sbbf_grow_free);
  GrowModel m(initial, error, growth == 0 ? 2 : growth);
  std::vector<std::uint64_t> added;
  for (int step = 0; step < 64 && !in.empty(); step++) {
    const unsigned op = in.byte() % 6;
    const std::size_t n = 1 + in.byte() % 40;
    // Elements from a small space, so repeats and hits are common.
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; i++) keys.push_back("k" + std::to_string(in.u16() % 600));
    KeyBatch batch(keys);
    const std::vector<const void *> &data = batch.data;
    const std::vector<std::size_t> &lens = batch.lens;
    const std::vector<std::uint64_t> &hashes = batch.hashes;
    std::vector<int> results(n);
    switch (op) {
      case 0:
        for (std::size_t i = 0; i < n; i++)
          FUZZ_REQUIRE(sbbf_grow_add(f.get(), data[i], lens[i]) == m.add(hashes[i]));
        added.insert(added.end(), hashes.begin(), hashes.end());
        break;
      case 1:
        sbbf_grow_add_batch(f.get(), data.data(), lens.data(), n, results.data());
        for (std::size_t i = 0; i < n; i++) FUZZ_REQUIRE(results[i] == m.add(hashes[i]));
        added.insert(added.end(), hashes.begin(), hashes.end());
        break;
      case 2:
        sbbf_grow_add_hash_batch(f.get(), hashes.data(), n, results.data());
        for (std::size_t i = 0; i < n; i++) FUZZ_REQUIRE(results[i] == m.add(hashes[i]));
        added.insert(added.end(), hashes.begin(), hashes.end());
        break;
      case 3:
        sbbf_grow_check_batch(f.get(), data.data(), lens.data(), n, results.data());
        for (std::size_t i = 0; i < n; i++) {
          FUZZ_REQUIRE(results[i] == m.check(hashes[i]));
          FUZZ_REQUIRE(sbbf_grow_check(f.get(), data[i], lens[i]) == results[i]);
        }
        break;
      case 4: {
        const Bytes bytes = serialized(f.get());
        sbbf_grow *copy = nullptr;
        FUZZ_REQUIRE(sbbf_grow_deserialize(&copy, bytes.data(), bytes.size()) == BLOOM_OK);
        f.reset(copy);
        break;
      }
      default:
        if (in.byte() % 4 == 0) {
          FUZZ_REQUIRE(sbbf_grow_reset(f.get()) == BLOOM_OK);
          m.reset();
          added.clear();
        }
        break;
    }
    FUZZ_REQUIRE(sbbf_grow_slices(f.get()) == m.slices());
    FUZZ_REQUIRE(sbbf_grow_count(f.get()) == m.total());
  }
  for (const std::uint64_t h : added) FUZZ_REQUIRE(sbbf_grow_check_hash(f.get(), h) == 1);
}

void put_le(Bytes &file, std::size_t at, int n, std::uint64_t v) {
  for (int i = 0; i < n && at + static_cast<std::size_t>(i) < file.size(); i++, v >>= 8)
    file[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
}

void forged(Stream &in) {
  sbbf_grow *f = nullptr;
  FUZZ_REQUIRE(sbbf_grow_init(&f, 1 + in.byte() % 32, rates[in.byte() % 4],
                              2 + 2 * (in.byte() % 2)) == BLOOM_OK);
  const unsigned adds = in.u16() % 2000;
  for (unsigned i = 0; i < adds; i++) sbbf_grow_add_hash(f, XXH64(&i, sizeof i, 7));
  Bytes file = serialized(f);
  sbbf_grow_free(f);
  // Up to eight overwrites of a header field or a byte past the header.
  for (int k = in.byte() % 9; k > 0; k--) {
    switch (in.byte() % 8) {
      case 0:
        put_le(file, 24, 8, in.byte() < 128 ? in.u16() : in.u64());
        break;  // initial
      case 1:
        put_le(file, 32, 8, in.u64());
        break;  // error
      case 2:
        put_le(file, 40, 4, in.byte());
        break;  // growth
      case 3:
        put_le(file, 44, 4, in.byte() < 200 ? in.byte() % 70 : in.u32());
        break;  // slices
      case 4:
        put_le(file, 48, 8, in.byte() < 128 ? in.u16() : in.u64());
        break;  // count
      case 5:
        put_le(file, 16, 8, file.size() - 64 + 32 * (in.byte() % 9) - 128);
        break;  // bytes
      case 6:
        file.resize(file.size() + 32 * (in.byte() % 5));
        break;
      default:
        if (file.size() > 64) file[64 + in.u16() % (file.size() - 64)] = in.byte();
        break;
    }
  }
  XXH3_state_t *state = XXH3_createState();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, file.data(), 56);
  XXH3_64bits_update(state, file.data() + 64, file.size() - 64);
  put_le(file, 56, 8, XXH3_64bits_digest(state));
  XXH3_freeState(state);
  load_and_rewrite(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Stream in(data, size);
  switch (in.byte() % 3) {
    case 0:
      operations(in);
      break;
    case 1:
      forged(in);
      break;
    default: {
      std::size_t n = 0;
      const std::uint8_t *rest = in.rest(&n);
      load_and_rewrite(Bytes(rest, rest + n));
      break;
    }
  }
  return 0;
}
