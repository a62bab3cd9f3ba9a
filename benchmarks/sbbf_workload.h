// The split-block layout's workload, shared by the rows of the C API
// (sbbf_benchmark.cpp) and of the C++ header (cpp_benchmark.cpp): the filter
// sizes of bloom_benchmark.cpp, the elements, and the timing of a filter's
// rounds against the same yardstick, the plain build of the blocked layout
// (tests/reference) sized for the same entries and rate, its rounds
// interleaved with the filter's in slices so that both see the same machine.
#ifndef TARNWICK_BENCHMARKS_SBBF_WORKLOAD_H
#define TARNWICK_BENCHMARKS_SBBF_WORKLOAD_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "operations.h"
#include "reference.h"

namespace sbbf_workload {

struct sizing {
  const char *name;
  std::uint64_t entries;
  unsigned cache_size;  // the blocked layout's bucket, for its yardstick
};

inline constexpr sizing sizings[] = {
    {"L1_16KiB", 9000, 4096},
    {"L2_448KiB", 250000, 0},
    {"L3_18MB", 10000000, 0},
    {"RAM_72MB", 40000000, 0},
};

inline constexpr double error_rate = 0.001;
inline constexpr std::uint32_t max_checks = 10000000;
inline constexpr std::uint32_t slice = 1U << 20;
inline constexpr std::size_t batch_size = 256;
inline constexpr std::size_t max_len = 256;

// Element j: a fixed run of random bytes whose first four are j, as in
// bloom_benchmark.cpp, so 4-byte elements are the integers themselves.
struct elements {
  std::size_t len;
  std::array<unsigned char, max_len> pattern{};
  std::vector<unsigned char> bytes;  // batch_size copies, for the batches
  std::vector<const void *> pointers;
  std::vector<std::size_t> lens;

  explicit elements(std::size_t length)
      : len(length), bytes(batch_size * length), pointers(batch_size), lens(batch_size, length) {
    std::mt19937 rng(static_cast<unsigned>(length));
    for (auto &b : pattern) b = static_cast<unsigned char>(rng());
    for (std::size_t t = 0; t < batch_size; t++) {
      std::memcpy(bytes.data() + t * len, pattern.data(), len);
      pointers[t] = bytes.data() + t * len;
    }
  }

  // Writes elements from, from + 1, ... into the batch copies; returns how
  // many (at most batch_size, and at most n).
  std::size_t fill_batch(std::uint32_t from, std::uint32_t n) {
    const std::size_t count = std::min<std::size_t>(batch_size, n);
    for (std::size_t t = 0; t < count; t++) {
      const std::uint32_t j = from + static_cast<std::uint32_t>(t);
      std::memcpy(bytes.data() + t * len, &j, sizeof j);
    }
    return count;
  }
};

// n single calls `one(bytes, len)` of the elements from `from` on; the sum of
// their results.
template <typename One>
std::uint32_t each_element(const elements &e, std::uint32_t from, std::uint32_t n, One one) {
  std::array<unsigned char, max_len> buf = e.pattern;
  std::uint32_t ones = 0;
  for (std::uint32_t j = from; j != from + n; j++) {
    std::memcpy(buf.data(), &j, sizeof j);
    ones += static_cast<std::uint32_t>(one(buf.data(), e.len));
  }
  return ones;
}

inline std::uint32_t plain_calls(reference::filter *f, op o, const elements &e, std::uint32_t from,
                                 std::uint32_t n) {
  return each_element(e, from, n, [f, o](const unsigned char *bytes, std::size_t len) {
    const int l = static_cast<int>(len);
    return o == op::add ? reference::add(f, bytes, l) : reference::check(f, bytes, l);
  });
}

using clock_type = std::chrono::steady_clock;

inline double seconds(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Times the filter's `calls(o, from, n)` (which returns how many of the n
// results are 1, "possibly present") against the plain build on the same
// elements.  `clear()` empties the filter before each round of adds;
// `bitset_bytes` is its size.  A filter of checks is filled first and its
// fill checked for false negatives.
template <typename Clear, typename Calls>
void time_against_plain(benchmark::State &state, const sizing &s, op o, const elements &e,
                        std::size_t bitset_bytes, Clear clear, Calls calls) {
  reference::owned_filter ref;
  if (!reference::init(&ref.f, static_cast<int>(s.entries), error_rate, s.cache_size)) {
    state.SkipWithError("filter refused");
    return;
  }
  const auto n = static_cast<std::uint32_t>(s.entries);
  const std::uint32_t checks = std::min(n, max_checks);
  if (o != op::add) {
    calls(op::add, 0, n);
    plain_calls(&ref.f, op::add, e, 0, n);
    if (calls(op::check_present, 0, checks) != checks) state.SkipWithError("a false negative");
  }
  const std::uint32_t count = o == op::add ? n : checks;
  const std::uint32_t from = o == op::check_absent ? n : 0;
  double lib_s = 0;
  double plain_s = 0;
  double elems = 0;
  std::uint32_t ones = 0;
  for (auto _ : state) {
    if (o == op::add) {
      clear();
      std::memset(ref.f.bit_array, 0, static_cast<std::size_t>(ref.f.bytes));
    }
    double t = 0;
    ones = 0;
    for (std::uint32_t done = 0; done < count; done += slice) {
      const std::uint32_t m = std::min(slice, count - done);
      const auto t0 = clock_type::now();
      ones += calls(o, from + done, m);
      const auto t1 = clock_type::now();
      benchmark::DoNotOptimize(plain_calls(&ref.f, o, e, from + done, m));
      plain_s += seconds(t1, clock_type::now());
      t += seconds(t0, t1);
    }
    benchmark::DoNotOptimize(ones);
    state.SetIterationTime(t);
    lib_s += t;
    elems += count;
  }
  if (o == op::check_present && ones != count) state.SkipWithError("a false negative");
  state.SetItemsProcessed(static_cast<std::int64_t>(elems));
  state.counters["ns_per_elem"] = lib_s * 1e9 / elems;
  state.counters["plain_ns"] = plain_s * 1e9 / elems;
  state.counters["ratio"] = lib_s / plain_s;
  state.counters["bytes_per_elem"] =
      static_cast<double>(bitset_bytes) / static_cast<double>(s.entries);
  state.counters["plain_bytes_per_elem"] =
      static_cast<double>(ref.f.bytes) / static_cast<double>(s.entries);
  state.counters["fp_rate"] = o == op::check_absent ? ones / static_cast<double>(count) : 0.0;
}

}  // namespace sbbf_workload

#endif  // TARNWICK_BENCHMARKS_SBBF_WORKLOAD_H
