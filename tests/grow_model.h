// A plain model of the growing filter (sbbf_grow.h), built from public
// split-block calls only, as the header defines the chain: slice i sized by
// sbbf_init() for initial * growth^i elements at error * 3^i / 4^(i+1); an
// element that no slice reports goes to the newest, after a new slice is
// started when the newest holds its capacity.  Shared by the tests and the
// fuzz target, which hold the library's chain against it.
#ifndef TARNWICK_TESTS_GROW_MODEL_H
#define TARNWICK_TESTS_GROW_MODEL_H

#include <tarnwick/sbbf.h>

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
    sbbf_add_hash(slices_.back().get(), hash);
    count_++;
    total_++;
    return 0;
  }
  int check(std::uint64_t hash) const {
    for (const auto &s : slices_)
      if (sbbf_check_hash(s.get(), hash) == 1) return 1;
    return 0;
  }
  void reset() {
    slices_.clear();
    total_ = 0;
    open();
  }
  std::size_t slices() const { return slices_.size(); }
  std::uint64_t total() const { return total_; }
  const sbbf *slice(std::size_t i) const { return slices_[i].get(); }

 private:
  struct release {
    void operator()(sbbf *f) const { sbbf_free(f); }
  };
  // The model is only ever asked for chains the library made, so a refusal
  // here is a broken model or machine, not a finding.
  void open() {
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
  std::uint64_t total_ = 0;
};

#endif  // TARNWICK_TESTS_GROW_MODEL_H
