// The measurements of tarnwick-fpr and their plot as a standalone SVG file.
#ifndef TARNWICK_TOOLS_FPR_SVG_H
#define TARNWICK_TOOLS_FPR_SVG_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::fpr {

// One grid point: the request, the filter it gave, and what was measured.
// A split-block point (sbbf.h) has no bucket size: cache_size 0, its filter
// in sbbf_blocks and bits_per_elem, its test in queries and false_positives;
// the blocked layout's fields stay unset.
struct Point {
  unsigned cache_size = 0;
  bool split_block = false;
  // A growing filter (sbbf_grow.h) started for grow_initial elements and
  // grown to `entries`: its slices and bytes, the bytes of sbbf_init() sized
  // for `entries`, and its rate estimate; queries and false_positives as for
  // a split-block point.
  bool growing = false;
  std::uint64_t grow_initial = 0;
  std::uint32_t grow_slices = 0;
  std::uint64_t grow_bytes = 0;
  std::uint64_t sized_bytes = 0;
  double grow_estimate = 0.0;
  std::uint32_t sbbf_blocks = 0;
  int entries = 0;
  double error = 0.0;
  int hash_functions = 0;
  int bits = 0;
  double bits_per_elem = 0.0;
  std::int64_t queries = 0;
  std::int64_t false_positives = 0;
  double predicted = 0.0;

  // The same request through bloom_init_accurate (reachable false when it
  // refused), measured with the same queries.
  bool reachable = false;
  int accurate_entries = 0;
  int accurate_bits = 0;
  std::int64_t accurate_false_positives = 0;
  double accurate_predicted = 0.0;

  // Estimates on the accurate filter (on the plain one when unreachable):
  // the count estimate's relative error at 1 %, 50 %, 100 % and 150 % of
  // entries, and at 50 %, 100 % and 200 % the estimated rate, the measured
  // one and the false positives measured.
  double count_error[4] = {};
  double plain_count_error = 0.0;  // bloom_init_size's filter at 100 %
  double fpr_estimate[3] = {};
  double fpr_measured[3] = {};
  std::int64_t fpr_positives[3] = {};

  double measured() const {
    return static_cast<double>(false_positives) / static_cast<double>(queries);
  }
  double accurate_measured() const {
    return static_cast<double>(accurate_false_positives) / static_cast<double>(queries);
  }
};

// Measured against target rate on log-log axes, one panel per `entries`
// value, one line per bucket size (in the order given) for bloom_init_size
// and a dashed one for bloom_init_accurate where it reaches the target, one
// for the split-block points and one for the growing filter's grown to the
// panel's entries, with the ideal diagonal, and `notes` as lines
// under the legend.  Returns false when the file cannot be written.
bool write_svg(const char *path, const std::vector<Point> &points,
               std::span<const unsigned> cache_sizes, const std::vector<std::string> &notes);

}  // namespace tarnwick::fpr

#endif  // TARNWICK_TOOLS_FPR_SVG_H
