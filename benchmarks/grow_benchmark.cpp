// Benchmarks of the growing filter (sbbf_grow.h) against the split-block
// filter it grows past: a chain started for 10,000 elements and filled to
// 1, 10, 100 and 1000 times that, timed against sbbf_init() sized for the
// final count, both filled with the same elements, their batches interleaved
// in slices of a million.  Elements are text of varying length (a URL with a
// number and a hexadecimal tag, 40 to 60 bytes), made before the slice is
// timed.  Rows: grow/<operation>/batch/<rate>/<growth>x; `ratio` is the
// chain's time over the sized filter's, `memory_ratio` its bytes over theirs,
// `fp_rate` the chain's measured rate on the absent elements.
#include <benchmark/benchmark.h>
#include <tarnwick/sbbf_grow.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "operations.h"

namespace {

constexpr std::uint64_t initial = 10000;
constexpr std::uint32_t slice = 1U << 20;
constexpr std::size_t batch = 256;

// Element j (absent ones from 2^32 on): the same for both filters and every
// run.
struct strings {
  std::vector<char> text;
  std::vector<const void *> data;
  std::vector<std::size_t> lens;

  void make(std::uint64_t from, std::uint32_t n) {
    text.resize(std::size_t{n} * 64);
    data.resize(n);
    lens.resize(n);
    for (std::uint32_t i = 0; i < n; i++) {
      const std::uint64_t j = from + i;
      char *at = text.data() + std::size_t{i} * 64;
      const int len = std::snprintf(at, 64, "https://example.org/u/%llu/item?tag=%llx",
                                    static_cast<unsigned long long>(j),
                                    static_cast<unsigned long long>(j * 0x9E3779B97F4A7C15ULL));
      data[i] = at;
      lens[i] = static_cast<std::size_t>(len);
    }
  }
};

using clock_type = std::chrono::steady_clock;

double seconds_of(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::size_t grow_batches(sbbf_grow *g, op o, const strings &s, std::uint32_t n) {
  std::size_t ones = 0;
  for (std::uint32_t at = 0; at < n; at += batch) {
    const std::size_t k = std::min<std::size_t>(batch, n - at);
    ones += o == op::add
                ? sbbf_grow_add_batch(g, s.data.data() + at, s.lens.data() + at, k, nullptr)
                : sbbf_grow_check_batch(g, s.data.data() + at, s.lens.data() + at, k, nullptr);
  }
  return ones;
}

std::size_t sized_batches(sbbf *f, op o, const strings &s, std::uint32_t n) {
  std::size_t ones = 0;
  for (std::uint32_t at = 0; at < n; at += batch) {
    const std::size_t k = std::min<std::size_t>(batch, n - at);
    ones += o == op::add ? sbbf_add_batch(f, s.data.data() + at, s.lens.data() + at, k, nullptr)
                         : sbbf_check_batch(f, s.data.data() + at, s.lens.data() + at, k, nullptr);
  }
  return ones;
}

// Both filters over elements [from, from + count), slice by slice, the
// order of the two alternating; adds the seconds each took.
std::size_t both(sbbf_grow *g, sbbf *f, op o, std::uint64_t from, std::uint64_t count, strings &s,
                 double *grow_s, double *sized_s, bool *grow_first) {
  std::size_t ones = 0;
  for (std::uint64_t done = 0; done < count; done += slice) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(slice, count - done));
    s.make(from + done, n);
    for (int turn = 0; turn < 2; turn++) {
      const bool grow_turn = (turn == 0) == *grow_first;
      const auto t0 = clock_type::now();
      if (grow_turn) {
        ones += grow_batches(g, o, s, n);
      } else {
        benchmark::DoNotOptimize(sized_batches(f, o, s, n));
      }
      (grow_turn ? *grow_s : *sized_s) += seconds_of(t0, clock_type::now());
    }
    *grow_first = !*grow_first;
  }
  return ones;
}

void run(benchmark::State &state, op o, double error, std::uint64_t growth) {
  const std::uint64_t n = initial * growth;
  sbbf_grow *g = nullptr;
  sbbf *f = nullptr;
  if (sbbf_grow_init(&g, initial, error, 0) != BLOOM_OK || sbbf_init(&f, n, error) != BLOOM_OK) {
    sbbf_grow_free(g);
    sbbf_free(f);
    state.SkipWithError("filter refused");
    return;
  }
  strings s;
  double grow_s = 0;
  double sized_s = 0;
  bool grow_first = true;
  both(g, f, op::add, 0, n, s, &grow_s, &sized_s, &grow_first);
  if (o != op::add) {
    double unused = 0;
    if (both(g, f, op::check_present, 0, n, s, &unused, &unused, &grow_first) != n)
      state.SkipWithError("a false negative");
  }
  const std::uint64_t from = o == op::check_absent ? std::uint64_t{1} << 32 : 0;
  grow_s = sized_s = 0;
  double elements = 0;
  std::size_t ones = 0;
  for (auto _ : state) {
    if (o == op::add) {
      // Both emptied, their memory kept: the chain grows back into the
      // arrays it has, as the sized filter refills its own.
      sbbf_grow_reset(g);
      sbbf_reset(f);
    }
    const double before = grow_s;
    ones = both(g, f, o, from, n, s, &grow_s, &sized_s, &grow_first);
    state.SetIterationTime(grow_s - before);
    elements += static_cast<double>(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(elements));
  state.counters["ns_per_elem"] = grow_s * 1e9 / elements;
  state.counters["sized_ns"] = sized_s * 1e9 / elements;
  state.counters["ratio"] = grow_s / sized_s;
  state.counters["slices"] = sbbf_grow_slices(g);
  state.counters["memory_ratio"] =
      static_cast<double>(sbbf_grow_bytes(g)) / (32.0 * static_cast<double>(sbbf_blocks(f)));
  state.counters["fp_rate"] =
      o == op::check_absent ? static_cast<double>(ones) / static_cast<double>(n) : 0.0;
  sbbf_grow_free(g);
  sbbf_free(f);
}

int register_all() {
  for (const double error : {0.01, 0.001, 0.0001}) {
    for (const std::uint64_t growth : {1U, 10U, 100U, 1000U}) {
      for (const op o : {op::add, op::check_present, op::check_absent}) {
        char rate[16];
        std::snprintf(rate, sizeof rate, "%g", error);
        const std::string name = std::string("grow/") + op_name(o) + "/batch/" + rate + "/" +
                                 std::to_string(growth) + "x";
        benchmark::RegisterBenchmark(name.c_str(), run, o, error, growth)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return 0;
}

const int registered = register_all();

}  // namespace
