// The split-block tests run every case on both block paths, the portable
// code and the AVX2 one, by setting the record's private switch: a fixture
// parameterised by that switch (skipping AVX2 where the processor lacks it),
// and the names ctest shows for the two.
#ifndef TARNWICK_TESTS_BLOCK_PATHS_H
#define TARNWICK_TESTS_BLOCK_PATHS_H

#include <gtest/gtest.h>

#include <string>

inline bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// GetParam(): the value for the record's `wide` switch, 0 or 1.
class BlockPath : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 1 && !has_avx2()) GTEST_SKIP() << "the processor has no AVX2";
  }
};

inline std::string block_path_name(const ::testing::TestParamInfo<int> &param) {
  return param.param == 0 ? "portable" : "avx2";
}

#endif  // TARNWICK_TESTS_BLOCK_PATHS_H
