// Shared by the fuzz targets: a check that survives NDEBUG and ends the run
// in a way libFuzzer records as a finding, with the failed condition named.
#ifndef TARNWICK_FUZZ_CHECK_H
#define TARNWICK_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_REQUIRE(cond)                                                                 \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "%s:%d: requirement `%s' failed\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

#endif  // TARNWICK_FUZZ_CHECK_H
