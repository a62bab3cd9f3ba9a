// A filter file's contents, whatever its layout: the one place that knows the
// layouts, so a new one is a case here and the commands stay as they are.
#ifndef TARNWICK_CLI_FILTER_H
#define TARNWICK_CLI_FILTER_H

#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.h"

namespace tarnwick_cli {

// The layouts a new filter can take: bloom.h's blocked filter, which every
// tarnwick reads, and sbbf.h's split-block filter (one cache line per record).
enum class Layout { blocked, split_block };

// The word --layout takes and `info --json` prints, and the name `info` shows.
const char *layout_key(Layout layout);
const char *layout_name(Layout layout);

struct Sizing {
  Layout layout = Layout::blocked;
  std::uint64_t entries = 1;  // the blocked layout takes at most INT_MAX
  double error = 0.001;
  unsigned bucket_bytes = 32768;  // blocked only
  bool exact =
      false;  // blocked only: bloom_init_size()'s sizing rather than bloom_init_accurate()'s
};

// What `tarnwick info` reports.  The fields marked blocked are 0 for the
// split-block layout, and `blocks` is 0 for the blocked one.
struct Facts {
  Layout layout;
  std::uint64_t entries;  // 0 and error NaN: a split-block filter sized by its block count
  double error;
  long long bits;
  long long bytes;
  int hash_functions;     // blocked
  unsigned buckets;       // blocked
  unsigned bucket_bytes;  // blocked
  std::uint32_t blocks;   // split-block
  long long bits_set;
  double fill;             // bits_set / bits
  double estimated_count;  // INFINITY once a bucket (a block) is full
  double estimated_error;  // the rate a never-added record meets now
};

class Filter {
 public:
  Filter() = default;
  ~Filter();
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;

  enum class Created {
    ok,
    too_large,    // beyond the layout's largest array (or, blocked, INT_MAX entries)
    too_small,    // blocked: the rate needs less than one bit
    no_memory,    // the array could not be allocated
    unreachable,  // the plain sizing takes it, but no filter of the layout meets the rate
  };
  Created create(const Sizing &sizing);
  // The loader's result code, or `empty` for a file without a single byte;
  // errno is kept for BLOOM_E_IO.  `mapped`: a split-block file is opened
  // with sbbf_open() (its checksum verified), the page cache's pages in
  // place of a copy, for the commands that only read the filter.
  static constexpr int empty = -1;
  int load(const char *path, bool mapped = false);
  int save(const char *path) const;
  Layout layout() const { return layout_; }

  // How many records of the batch were possibly present before (add) or are
  // possibly present (check); check stores one 0/1 per record in results.
  int add(const Batch &batch);
  int check(const Batch &batch, int *results);
  // Union (or intersection) with `other`, a filter of the same layout:
  // bloom_merge()'s or sbbf_merge()'s result codes.
  int combine(const Filter &other, bool intersect);
  Facts facts() const;

 private:
  // The split-block batch functions take size_t lengths; the reader's int
  // lengths are widened into this buffer, grown once to the batch size.
  const std::size_t *wide_lengths(const Batch &batch);
  int load_stream(const char *path);

  Layout layout_ = Layout::blocked;
  bloom bloom_{};
  sbbf *sbbf_ = nullptr;
  std::vector<std::size_t> lengths_;
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_FILTER_H
