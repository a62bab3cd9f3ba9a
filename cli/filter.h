// A filter file's contents, whatever its layout: the one place that knows the
// layouts, so a new one is a case here and the commands stay as they are.
#ifndef TARNWICK_CLI_FILTER_H
#define TARNWICK_CLI_FILTER_H

#include <tarnwick/bloom.h>
#include <tarnwick/common.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "records.h"

namespace tarnwick_cli {

// The layouts a new filter can take: bloom.h's blocked filter, which every
// tarnwick reads, sbbf.h's split-block filter (one cache line per record),
// and sbbf_grow.h's growing chain of split-block slices, which `add` never
// over-fills.
enum class Layout { blocked, split_block, growing };

// The word --layout takes and `info --json` prints, and the name `info` shows.
const char *layout_key(Layout layout);
const char *layout_name(Layout layout);

struct Sizing {
  Layout layout = Layout::blocked;
  // The blocked layout takes at most INT_MAX; for a growing filter, its
  // first slice's.
  std::uint64_t entries = 1;
  double error = 0.001;
  unsigned bucket_bytes = 32768;  // blocked only
  bool exact =
      false;  // blocked only: bloom_init_size()'s sizing rather than bloom_init_accurate()'s
};

// What `tarnwick info` reports.  The fields marked blocked are 0 for the
// split-block layouts, and `blocks` is 0 for the blocked one; a growing
// filter's bits, bytes, blocks and bits set are all its slices' together, its
// entries and error its first slice's capacity and its bound.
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
  std::uint32_t slices;    // growing
  unsigned growth;         // growing
  std::uint64_t count;     // growing: the distinct records it has taken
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
  // The loader's result code (tarnwick_open_fd()), or `empty` for a file
  // without a single byte; errno is kept for BLOOM_E_IO.  `mapped`: a
  // split-block file is mapped (its checksum verified), the page cache's
  // pages in place of a copy, for the commands that only read the filter;
  // otherwise every layout is read into memory.
  static constexpr int empty = -1;
  int load(const char *path, bool mapped = false);
  int save(const char *path) const;
  Layout layout() const { return layout_; }
  // Whether load() mapped the file rather than reading it.
  bool mapped() const { return mapped_; }
  // Back to the state of a new Filter, whatever it held.
  void clear();

  // How many records of the batch were possibly present before (add) or are
  // possibly present (check); check stores one 0/1 per record in results.
  // The add answers -1 when a growing filter needed a new slice and could
  // not allocate it: the records after that one are not added.
  int add(const Batch &batch);
  int check(const Batch &batch, int *results);
  // Threads for a split-block filter's adds (0: the processors available).
  // With any number but 1 its adds of hashed batches are kept until enough
  // have come for sbbf_add_parallel_hash_batch() to share them out, so add()
  // counts them later, in flush(), which adds what is kept and answers how
  // many of those records were possibly present: call it after the last add.
  void set_threads(unsigned threads) { threads_ = threads; }
  int flush();
  // Union (or intersection) with `other`, a filter of the same layout:
  // bloom_merge()'s or sbbf_merge()'s result codes; BLOOM_E_ARGUMENT for
  // growing filters, which cannot be combined (sbbf_grow.h says why).
  int combine(const Filter &other, bool intersect);
  Facts facts() const;

 private:
  // The split-block batch functions take size_t lengths; the reader's int
  // lengths are widened into this buffer, grown once to the batch size.
  const std::size_t *wide_lengths(const Batch &batch);
  // The blocked filter: the loader's, or the one create() made.
  bloom *blocked() { return loaded_.blocked != nullptr ? loaded_.blocked : &bloom_; }
  const bloom *blocked() const { return loaded_.blocked != nullptr ? loaded_.blocked : &bloom_; }

  Layout layout_ = Layout::blocked;
  bool mapped_ = false;
  tarnwick_filter loaded_{};  // what load() read; sbbf_ and grow_ point into it
  bloom bloom_{};
  sbbf *sbbf_ = nullptr;
  sbbf_grow *grow_ = nullptr;
  std::vector<std::size_t> lengths_;
  std::vector<int> results_;  // a growing add's, to find a failed growth
  unsigned threads_ = 1;
  std::vector<std::uint64_t> pending_;  // hashes kept for one parallel add
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_FILTER_H
