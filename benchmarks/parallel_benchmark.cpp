// One split-block filter built by many threads: 100,000,000 8-byte integers
// (TARNWICK_BENCH_PARALLEL_KEYS overrides the count) added into a filter of
// 21 MB (the last-level cache holds it) and of 315 MB (memory), emptied
// before each build.  Rows are named
// sbbf/<path>/parallel/<size>/<form>/<threads>, the form being
//   parallel    one sbbf_add_parallel_fixed() call of the whole column
//   concurrent  the column cut into one range a thread, each thread adding
//               its range with sbbf_add_concurrent_fixed()
// and threads 0 the processors available.  Every round builds the filter
// once by one thread's sbbf_add_fixed() and once by the row's form, one after
// the other, so both see the same machine; `speedup` is the median over the
// rounds of the serial time over the form's, `ns_per_elem` and `serial_ns`
// the medians of each.  A round whose bits differ from the serial build's
// stops the row with an error.
#include <benchmark/benchmark.h>
#include <tarnwick/sbbf.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "split_block/sbbf_layout.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

std::size_t key_count() {
  const char *env = std::getenv("TARNWICK_BENCH_PARALLEL_KEYS");
  if (env != nullptr && std::strtoull(env, nullptr, 10) > 0) return std::strtoull(env, nullptr, 10);
  return 100000000;
}

// The integers 0, 1, 2, ... times an odd constant: distinct, and hashed like
// any others.
const std::vector<std::uint64_t> &keys() {
  static const std::vector<std::uint64_t> k = [] {
    std::vector<std::uint64_t> v(key_count());
    for (std::size_t i = 0; i < v.size(); i++) v[i] = i * 0x9E3779B97F4A7C15ULL;
    return v;
  }();
  return k;
}

enum class form { parallel, concurrent };

void add_concurrent(sbbf *f, const std::vector<std::uint64_t> &k, unsigned threads) {
  std::vector<std::thread> pool;
  pool.reserve(threads);
  const std::size_t per = k.size() / threads;
  for (unsigned t = 0; t < threads; t++) {
    const std::size_t from = per * t;
    const std::size_t to = t + 1 == threads ? k.size() : from + per;
    pool.emplace_back(
        [=, &k] { sbbf_add_concurrent_fixed(f, k.data() + from, 8, to - from, nullptr); });
  }
  for (auto &th : pool) th.join();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run(benchmark::State &state, std::uint32_t blocks, form fm, unsigned threads, int wide) {
  const auto &k = keys();
  sbbf *f = nullptr;
  if (sbbf_init_blocks(&f, blocks) != BLOOM_OK) {
    state.SkipWithError("filter refused");
    return;
  }
  f->wide = wide;
  const std::size_t bytes = std::size_t{blocks} * 32;
  const unsigned workers = threads == 0 ? std::thread::hardware_concurrency() : threads;
  std::vector<unsigned char> serial(bytes);
  std::vector<double> serial_s;
  std::vector<double> form_s;
  std::vector<double> ratio;
  for (auto _ : state) {
    std::memset(f->words, 0, bytes);
    const auto t0 = clock_type::now();
    sbbf_add_fixed(f, k.data(), 8, k.size(), nullptr);
    const auto t1 = clock_type::now();
    std::memcpy(serial.data(), f->words, bytes);
    std::memset(f->words, 0, bytes);
    const auto t2 = clock_type::now();
    if (fm == form::parallel) {
      sbbf_add_parallel_fixed(f, k.data(), 8, k.size(), threads, nullptr);
    } else {
      add_concurrent(f, k, workers);
    }
    const auto t3 = clock_type::now();
    state.SetIterationTime(seconds_between(t2, t3));
    serial_s.push_back(seconds_between(t0, t1));
    form_s.push_back(seconds_between(t2, t3));
    ratio.push_back(serial_s.back() / form_s.back());
    if (std::memcmp(serial.data(), f->words, bytes) != 0) {
      state.SkipWithError("the bits differ from the serial build's");
      break;
    }
  }
  const auto n = static_cast<double>(k.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(k.size()));
  state.counters["threads"] = workers;
  state.counters["ns_per_elem"] = median(form_s) * 1e9 / n;
  state.counters["serial_ns"] = median(serial_s) * 1e9 / n;
  state.counters["speedup"] = median(ratio);
  state.SetLabel(f->wide != 0 ? "avx2" : "portable");
  sbbf_free(f);
}

int register_all() {
  struct size {
    const char *name;
    std::uint32_t blocks;
  };
  const size sizes[] = {{"L3_21MB", 21000000 / 32}, {"RAM_315MB", 315000000 / 32}};
  std::vector<int> paths = {0};
  if (__builtin_cpu_supports("avx2") != 0) paths.insert(paths.begin(), 1);
  for (const int wide : paths) {
    const std::string path = wide != 0 ? "sbbf/avx2/parallel/" : "sbbf/portable/parallel/";
    for (const size &s : sizes) {
      for (const form fm : {form::parallel, form::concurrent}) {
        for (const unsigned threads : {1U, 2U, 4U, 8U, 0U}) {
          const std::string name = path + s.name + "/" +
                                   (fm == form::parallel ? "parallel/" : "concurrent/") +
                                   std::to_string(threads);
          benchmark::RegisterBenchmark(name.c_str(), run, s.blocks, fm, threads, wide)
              ->UseManualTime()
              ->Iterations(5)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  return 0;
}

// Registered before main() runs, beside the other files' rows.
const int registered = register_all();

}  // namespace
