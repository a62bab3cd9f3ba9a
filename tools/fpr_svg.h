// The measurements of tarnwick-fpr and their plot as a standalone SVG file.
#ifndef TARNWICK_TOOLS_FPR_SVG_H
#define TARNWICK_TOOLS_FPR_SVG_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::fpr {

// One grid point: the request, the filter it gave, and what was measured.
struct Point {
  unsigned cache_size = 0;
  int entries = 0;
  double error = 0.0;
  int hash_functions = 0;
  int bits = 0;
  double bits_per_elem = 0.0;
  std::int64_t queries = 0;
  std::int64_t false_positives = 0;
  double predicted = 0.0;

  double measured() const {
    return static_cast<double>(false_positives) / static_cast<double>(queries);
  }
};

// Measured against target rate on log-log axes, one panel per `entries`
// value, one line per bucket size (in the order given), with the ideal
// diagonal, and `notes` as lines under the legend.  Returns false when the file cannot
// be written.
bool write_svg(const char *path, const std::vector<Point> &points,
               std::span<const unsigned> cache_sizes, const std::vector<std::string> &notes);

}  // namespace tarnwick::fpr

#endif  // TARNWICK_TOOLS_FPR_SVG_H
