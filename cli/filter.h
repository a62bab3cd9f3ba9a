// A filter file's contents, whatever its layout: the one place that knows the
// layouts, so a new one is a case here and the commands stay as they are.
#ifndef TARNWICK_CLI_FILTER_H
#define TARNWICK_CLI_FILTER_H

#include <tarnwick/bloom.h>

#include "records.h"

namespace tarnwick_cli {

// The layouts a new filter can take.  Only the blocked filter of bloom.h
// exists so far; the split-block layout joins this list with its own branch
// in Filter::create() and Filter::load().
enum class Layout { blocked };

struct Sizing {
  Layout layout = Layout::blocked;
  int entries = 1;
  double error = 0.001;
  unsigned bucket_bytes = 32768;
  bool exact = false;  // bloom_init_size()'s sizing rather than bloom_init_accurate()'s
};

// What `tarnwick info` reports.
struct Facts {
  const char *layout;
  int entries;
  double error;
  int bits;
  int bytes;
  int hash_functions;
  unsigned buckets;
  unsigned bucket_bytes;
  long long bits_set;
  double fill;             // bits_set / bits
  double estimated_count;  // INFINITY once a bucket is full
  double estimated_error;  // the rate a never-added record meets now
};

class Filter {
 public:
  Filter() = default;
  ~Filter() { bloom_free(&bloom_); }
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;

  enum class Created {
    ok,
    refused,      // no sizing takes the request (or no memory for the array)
    unreachable,  // the plain sizing takes it, but no filter of the layout meets the rate
  };
  Created create(const Sizing &sizing);
  // bloom_load()'s result; errno is kept for BLOOM_E_IO.
  int load(const char *path);
  int save(const char *path) const { return bloom_save(&bloom_, path); }

  // How many records of the batch were possibly present before (add) or are
  // possibly present (check); check stores one 0/1 per record in results.
  int add(const Batch &batch) {
    return bloom_add_batch(&bloom_, batch.records, batch.lengths, batch.count, nullptr);
  }
  int check(const Batch &batch, int *results) {
    return bloom_check_batch(&bloom_, batch.records, batch.lengths, batch.count, results);
  }
  // Union (or intersection) with `other`: bloom_merge()'s result codes.
  int combine(const Filter &other, bool intersect);
  Facts facts() const;

 private:
  bloom bloom_{};
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_FILTER_H
