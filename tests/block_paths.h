// The split-block tests run every case on each block path, the portable
// code, the AVX2 one and the AVX2 one whose fixed-width batches hash with
// AVX-512, by setting the record's private switch: a fixture parameterised by
// that switch (skipping a path the processor lacks), and the names ctest
// shows for them.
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

inline bool has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
  return has_avx2() && __builtin_cpu_supports("avx512f") != 0 &&
         __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vl") != 0;
#else
  return false;
#endif
}

// GetParam(): the value for the record's `wide` switch, 0, 1 or 2.
class BlockPath : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 1 && !has_avx2()) GTEST_SKIP() << "the processor has no AVX2";
    if (GetParam() == 2 && !has_avx512()) GTEST_SKIP() << "the processor has no AVX-512";
  }
};

inline std::string block_path_name(const ::testing::TestParamInfo<int> &param) {
  return param.param == 0 ? "portable" : param.param == 1 ? "avx2" : "avx512";
}

#endif  // TARNWICK_TESTS_BLOCK_PATHS_H
