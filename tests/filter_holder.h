// A bloom record owned by one test, released however the test ends.
#ifndef TARNWICK_TESTS_FILTER_HOLDER_H
#define TARNWICK_TESTS_FILTER_HOLDER_H

#include <tarnwick/bloom.h>

struct Filter {
  bloom rec{};
  Filter() = default;
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;
  ~Filter() { bloom_free(&rec); }
};

#endif  // TARNWICK_TESTS_FILTER_HOLDER_H
