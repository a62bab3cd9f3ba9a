// A plain model of the growing filter (sbbf_grow.h), built from public
// split-block calls only, as the header defines the chain: slice i sized by
// sbbf_init() for initial * growth^i elements at error * 3^i / 4^(i+1); an
// element that no slice reports goes to the newest, after a new slice is
// started when the newest holds its capacity or measures over 1.1 times its
// rate (an absent element meets the product of its block's eight word fills,
// averaged over the blocks).  A closed slice counts as its capacity.  Shared by the tests and the
// fuzz target, which hold the library's chain against it.
#ifndef TARNWICK_TESTS_GROW_MODEL_H
#define TARNWICK_TESTS_GROW_MODEL_H

#include <tarnwick/sbbf.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Keys as the batch functions take them: pointers, lengths and hashes,
// pointing into `keys`, which must outlive the batch.
struct KeyBatch {
  std::vector<const void *> data;
  std::vector<std::size_t> lens;
  std::vector<std::uint64_t> hashes;
  explicit KeyBatch(const std::vector<std::string> &keys) {
    for (const std::string &k : keys) {
      data.push_back(k.data());
      lens.push_back(k.size());
      hashes.push_back(sbbf_hash(k.data(), k.size()));
    }
  }
};

class GrowModel {
 public:
  GrowModel(std::uint64_t initial, double error, unsigned growth)
      : initial_(initial), error_(error), growth_(growth) {
    open();
  }
  int add(std::uint64_t hash) {
    if (check(hash) == 1) return 1;
    if (count_ == capacity_) open();
    if (count_ > 0 && over_rate_with(slices_.back().get(), hash)) open();
    sbbf_add_hash(slices_.back().get(), hash);
    count_++;
    return 0;
  }
  int check(std::uint64_t hash) const {
    for (const auto &s : slices_)
      if (sbbf_check_hash(s.get(), hash) == 1) return 1;
    return 0;
  }
  void reset() {
    slices_.clear();
    closed_ = 0;
    open();
  }
  std::size_t slices() const { return slices_.size(); }
  std::uint64_t total() const { return closed_ + count_; }
  const sbbf *slice(std::size_t i) const { return slices_[i].get(); }

 private:
  struct release {
    void operator()(sbbf *f) const { sbbf_free(f); }
  };
  // The model is only ever asked for chains the library made, so a refusal
  // here is a broken model or machine, not a finding.
  // Whether the slice with `hash` added would measure 1.1 times its rate:
  // the sum over its blocks of the product of the words' bit counts against
  // 1.1 * rate * 32^8 * blocks, on a copy.
  static bool over_rate_with(const sbbf *slice, std::uint64_t hash) {
    std::size_t bytes = 0;
    const void *original = sbbf_bitset(slice, &bytes);
    sbbf *s = nullptr;
    if (sbbf_from_bitset(&s, original, bytes) != BLOOM_OK) std::abort();
    sbbf_add_hash(s, hash);
    const auto *bits = static_cast<const unsigned char *>(sbbf_bitset(s, &bytes));
    double weight = 0;
    for (std::size_t block = 0; block < bytes; block += 32) {
      std::uint64_t product = 1;
      for (std::size_t w = 0; w < 32; w += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; k++) word |= std::uint32_t{bits[block + w + k]} << (8 * k);
        product *= static_cast<std::uint64_t>(std::popcount(word));
      }
      weight += static_cast<double>(product);
    }
    sbbf_free(s);
    return weight >=
           1.1 * sbbf_error(slice) * 1099511627776.0 * static_cast<double>(sbbf_blocks(slice));
  }
  void open() {
    if (!slices_.empty()) closed_ += capacity_;
    const auto i = static_cast<double>(slices_.size());
    capacity_ = initial_ * static_cast<std::uint64_t>(std::pow(growth_, i));
    sbbf *s = nullptr;
    if (sbbf_init(&s, capacity_, error_ * (std::pow(3.0, i) / std::pow(4.0, i + 1))) != BLOOM_OK)
      std::abort();
    slices_.emplace_back(s);
    count_ = 0;
  }
  std::uint64_t initial_;
  double error_;
  unsigned growth_;
  std::vector<std::unique_ptr<sbbf, release>> slices_;
  std::uint64_t capacity_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t closed_ = 0;  // the capacities of the slices before the newest
};

#endif  // TARNWICK_TESTS_GROW_MODEL_H
