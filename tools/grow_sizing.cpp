// tarnwick-grow-sizing: the memory a growing filter (sbbf_grow.h) takes
// against a split-block filter sized for the final count, computed with
// sbbf_init()'s own sizing, for tightening ratios and growths other than the
// library's too: the figures behind its choice of r = 3/4 and growth 2
// (docs/sbbf.md).
//
//     tarnwick-grow-sizing            the table of ratios over r and growth
//     tarnwick-grow-sizing --range    the library's chain, point by point
//
// A chain started for 10,000 elements and grown to n (1 to 1000 times that):
// its slices' bytes against sbbf_init(n, error)'s.  The median is over 61
// logarithmically spaced n; the worst is over those and every n just past a
// slice's capacity, where a new slice has been allocated whole for one
// element.
#include <tarnwick/sbbf_grow.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "split_block/sbbf_layout.h"

namespace {

constexpr std::uint64_t initial = 10000;
constexpr double errors[] = {0.01, 0.001, 0.0001};

struct Chain {
  std::vector<double> capacity;  // cumulative
  std::vector<double> bytes;     // cumulative
};

// Slice i: sbbf_init(initial * growth^i, error * (1 - r) * r^i).
Chain chain(double error, double r, unsigned growth) {
  Chain c;
  double capacity = initial;
  double rate = error * (1 - r);
  double held = 0;
  double bytes = 0;
  while (held < 1001.0 * initial) {
    held += capacity;
    bytes += 32.0 * tarnwick_sbbf_blocks_for(static_cast<std::uint64_t>(capacity), rate);
    c.capacity.push_back(held);
    c.bytes.push_back(bytes);
    capacity *= growth;
    rate *= r;
  }
  return c;
}

double ratio(const Chain &c, double error, double n) {
  std::size_t i = 0;
  while (c.capacity[i] < n) i++;
  return c.bytes[i] / (32.0 * tarnwick_sbbf_blocks_for(static_cast<std::uint64_t>(n), error));
}

struct Summary {
  double median, worst, at_1000;
};

Summary summarise(double error, double r, unsigned growth) {
  const Chain c = chain(error, r, growth);
  std::vector<double> grid;
  for (int k = 0; k <= 60; k++)
    grid.push_back(ratio(c, error, std::floor(initial * std::pow(1000.0, k / 60.0))));
  double worst = *std::max_element(grid.begin(), grid.end());
  for (double held : c.capacity)
    if (held + 1 <= 1000.0 * initial) worst = std::max(worst, ratio(c, error, held + 1));
  const double last = grid.back();
  std::sort(grid.begin(), grid.end());
  return {grid[grid.size() / 2], worst, last};
}

void table() {
  std::printf("growth,r,error,median,worst,at_1000x\n");
  for (const unsigned growth : {2U, 4U}) {
    for (const double r : {0.5, 0.6, 0.7, 0.75, 0.8, 0.85, 0.9}) {
      for (const double error : errors) {
        const Summary s = summarise(error, r, growth);
        std::printf("%u,%.2f,%g,%.2f,%.2f,%.2f\n", growth, r, error, s.median, s.worst, s.at_1000);
      }
    }
  }
}

// The library's own chain: each growth point with its slices, bytes and
// ratio, and the point just past each slice.
void range() {
  std::printf("error,growth_x,elements,slices,bytes,sized_bytes,memory_ratio\n");
  for (const double error : errors) {
    sbbf_grow *g = nullptr;
    if (sbbf_grow_init(&g, initial, error, 0) != BLOOM_OK) return;
    std::uint64_t added = 0;
    std::vector<double> points;
    for (const double x : {1.0, 2.0, 5.0, 10.0, 20.0, 50.0, 100.0, 200.0, 500.0, 1000.0})
      points.push_back(x * initial);
    for (const double n : points) {
      for (; added < static_cast<std::uint64_t>(n); added++)
        sbbf_grow_add_hash(g, added * 0x9E3779B97F4A7C15ULL);
      const double sized = 32.0 * tarnwick_sbbf_blocks_for(added, error);
      std::printf("%g,%g,%llu,%u,%llu,%.0f,%.3f\n", error, n / initial,
                  static_cast<unsigned long long>(added), sbbf_grow_slices(g),
                  static_cast<unsigned long long>(sbbf_grow_bytes(g)), sized,
                  static_cast<double>(sbbf_grow_bytes(g)) / sized);
    }
    sbbf_grow_free(g);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--range") == 0) {
    range();
  } else if (argc == 1) {
    table();
  } else {
    std::fprintf(stderr, "usage: tarnwick-grow-sizing [--range]\n");
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
