// Distinct values are counted by their XXH64 hashes in an open-addressing
// set: the hashes are uniform already, so the top bits index the table
// directly and linear probing stays short at a load of at most one half.
// Two distinct values share a hash with probability about n^2 / 2^65, which
// for any chunk's n is far below the filter's own error.  A set costs one
// probe per value where sorting the hashes costs log n passes; on a string
// column of 20 million values in row groups of 122,880 the set counted in
// a fifth of the time sorting took.
#include "distinct.h"

#include <tarnwick/sbbf.h>

#include <algorithm>
#include <bit>

#include "chunk.h"

namespace tarnwick::parquet {

namespace {

class HashSet {
 public:
  // Empties the set, sized for `expected` values, keeping its memory when
  // large enough (a thread counts chunk after chunk in one set).
  void reset(uint64_t expected) {
    uint64_t slots = std::bit_ceil(std::max<uint64_t>(16, 2 * expected));
    if (slots_.size() >= slots && slots_.size() <= 4 * slots) {
      std::fill(slots_.begin(), slots_.end(), 0);
      shift_ = 64 - std::countr_zero(slots_.size());
    } else {
      resize(slots);
    }
    count_ = 0;
    zero_ = false;
  }

  // Inserts a batch, fetching each hash's slot some inserts ahead, so that
  // a table larger than the caches costs its memory latency once per
  // group rather than once per value.
  void insert_all(const uint64_t *h, size_t n) {
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; i++) {
      if (i + kAhead < n) __builtin_prefetch(&slots_[static_cast<size_t>(h[i + kAhead] >> shift_)]);
      insert(h[i]);
    }
  }

  void insert(uint64_t h) {
    // 0 marks an empty slot, so the hash 0 is kept aside.
    if (h == 0) {
      zero_ = true;
      return;
    }
    size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h >> shift_);; i = (i + 1) & mask) {
      if (slots_[i] == h) return;
      if (slots_[i] == 0) {
        slots_[i] = h;
        if (++count_ * 2 > slots_.size()) grow();
        return;
      }
    }
  }

  std::vector<uint64_t> values() const {
    std::vector<uint64_t> out;
    out.reserve(count_ + (zero_ ? 1 : 0));
    if (zero_) out.push_back(0);
    for (uint64_t h : slots_) {
      if (h != 0) out.push_back(h);
    }
    return out;
  }

 private:
  void resize(uint64_t slots) {
    slots_.assign(static_cast<size_t>(slots), 0);
    shift_ = 64 - std::countr_zero(slots);
  }
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    resize(old.size() * 2);
    count_ = 0;
    for (uint64_t h : old) {
      if (h != 0) insert(h);
    }
  }

  std::vector<uint64_t> slots_;
  int shift_ = 0;
  size_t count_ = 0;
  bool zero_ = false;
};

}  // namespace

std::vector<uint64_t> distinct_hashes(const File &file, size_t row_group, size_t column) {
  const Chunk &c = file.metadata().row_groups[row_group].chunks[column];
  // Sized for every entry being distinct, up to a bound, so that a plain
  // chunk of unique keys never rehashes; a damaged count cannot size it
  // beyond 2^21 slots.
  thread_local HashSet shared;
  thread_local bool busy = false;
  HashSet own;
  HashSet &set = busy ? own : shared;
  set.reset(std::min<uint64_t>(static_cast<uint64_t>(c.num_values), uint64_t{1} << 20));
  struct Busy {
    bool &flag, was;
    explicit Busy(bool &f) : flag(f), was(f) { flag = true; }
    ~Busy() { flag = was; }
  } in_use(busy);
  std::vector<uint64_t> hashes;
  read_values(file, row_group, column, true, [&](const tarnwick_parquet_values &v) {
    hashes.resize(v.count);
    if (v.width > 0) {
      const auto *p = static_cast<const uint8_t *>(v.fixed);
      for (size_t i = 0; i < v.count; i++) hashes[i] = sbbf_hash(p + i * v.width, v.width);
    } else {
      for (size_t i = 0; i < v.count; i++) hashes[i] = sbbf_hash(v.data[i], v.lens[i]);
    }
    set.insert_all(hashes.data(), hashes.size());
    return 0;
  });
  return set.values();
}

}  // namespace tarnwick::parquet
