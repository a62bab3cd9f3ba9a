#include "filter.h"

namespace tarnwick_cli {

Filter::Created Filter::create(const Sizing &sizing) {
  // Layout::blocked is the only layout so far; the split-block one branches here.
  if (sizing.exact) {
    return bloom_init_size(&bloom_, sizing.entries, sizing.error, sizing.bucket_bytes) == 0
               ? Created::ok
               : Created::refused;
  }
  if (bloom_init_accurate(&bloom_, sizing.entries, sizing.error, sizing.bucket_bytes) == 0) {
    return Created::ok;
  }
  // Tell an unreachable rate from a request no sizing accepts.
  bloom plain{};
  if (bloom_init_size(&plain, sizing.entries, sizing.error, sizing.bucket_bytes) != 0) {
    return Created::refused;
  }
  bloom_free(&plain);
  return Created::unreachable;
}

int Filter::load(const char *path) {
  // bloom_load() refuses other layouts as BLOOM_E_FORMAT; once there are
  // several, the file's layout id picks the loader here.
  return bloom_load(&bloom_, path);
}

int Filter::combine(const Filter &other, bool intersect) {
  return intersect ? bloom_intersect(&bloom_, &other.bloom_) : bloom_merge(&bloom_, &other.bloom_);
}

Facts Filter::facts() const {
  const long long set = bloom_bits_set(&bloom_);
  return Facts{"blocked",
               bloom_.entries,
               bloom_.error,
               bloom_.bits,
               bloom_.bytes,
               bloom_.hash_functions,
               bloom_.buckets,
               bloom_.bucket_bytes,
               set,
               static_cast<double>(set) / static_cast<double>(bloom_.bits),
               bloom_estimate_count(&bloom_),
               bloom_estimate_fpr(&bloom_)};
}

}  // namespace tarnwick_cli
