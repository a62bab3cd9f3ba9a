// The committed filter files under tests/data/ and how each was built: the
// first `elements` lines of elements.txt added, in order, to a filter sized
// with bloom_init_size(entries, error, bucket_bytes).  Shared by the test that
// checks them and the program that wrote them (format_golden.cpp).
#ifndef TARNWICK_TESTS_FORMAT_GOLDEN_H
#define TARNWICK_TESTS_FORMAT_GOLDEN_H

#include <fstream>
#include <string>
#include <vector>

struct GoldenFilter {
  const char *file;
  int entries;
  double error;
  unsigned bucket_bytes;  // 0: the default bucket
  int elements;
};

// The default bucket (a 32 KiB array for a few hundred elements), a 64-byte
// bucket, a 4-byte bucket whose array needed no growing (so bits is not a
// multiple of 8), and a filter with nothing added.
inline constexpr GoldenFilter golden_filters[] = {
    {"default.filter", 300, 0.01, 0, 300},
    {"bucket64.filter", 100, 0.01, 64, 100},
    {"bucket4.filter", 40, 0.1, 4, 40},
    {"empty.filter", 20, 0.05, 4, 0},
};

// Growing filters (layout 3): the first `elements` lines added to
// sbbf_grow_init(initial, error, growth).  Three slices of growth 2 with the
// newest partly filled, and three of growth 4.
struct GoldenGrowing {
  const char *file;
  unsigned initial;
  double error;
  unsigned growth;
  int elements;
  unsigned slices;  // what the adds make of it
};

inline constexpr GoldenGrowing golden_growing[] = {
    {"grow2.tarnwick", 16, 0.01, 2, 100, 3},
    {"grow4.tarnwick", 10, 0.001, 4, 60, 3},
};

inline std::vector<std::string> golden_elements(const std::string &data_dir) {
  std::ifstream in(data_dir + "/elements.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

#endif  // TARNWICK_TESTS_FORMAT_GOLDEN_H
