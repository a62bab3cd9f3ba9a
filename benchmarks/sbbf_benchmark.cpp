// Benchmarks of the split-block layout (sbbf.h) through its C API, on the
// workload of sbbf_workload.h and its 256 MiB filter.  Rows are named
// sbbf/<path>/<operation>/<form>/<size>/<element length>, where the path is
// the one the filter ran (avx512 and avx2 where the processor has them, and
// portable, forced through the record's private switch; avx512 differs from
// avx2 only in the fixed form, so it has only those rows) and the form the
// call:
//   call              one sbbf_add() / sbbf_check() per element
//   batch             sbbf_add_batch() / sbbf_check_batch(), 256 pointers a call
//   hashes            sbbf_add_hash_batch() / sbbf_check_hash_batch() of a
//                     slice's hashes (a million), computed off the clock
//   fixed             sbbf_add_fixed() / sbbf_check_fixed() of a slice's column
//                     of elements end to end, XXH64 included
//   concurrent_call   sbbf_add_concurrent() per element, on one thread
//   concurrent_fixed  sbbf_add_concurrent_fixed() of a slice's column
// Rows sbbf/<path>/add/threads/L3_18MB/8/<threads> add 8-byte integers from
// several threads at once, against one thread in the same rounds.
#include <benchmark/benchmark.h>
#include <tarnwick/sbbf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "operations.h"
#include "sbbf_workload.h"
#include "split_block/sbbf_layout.h"

namespace {

using namespace sbbf_workload;

enum class form { call, batch, hashes, fixed, concurrent_call, concurrent_fixed };

const char *form_name(form f) {
  switch (f) {
    case form::call:
      return "call";
    case form::batch:
      return "batch";
    case form::hashes:
      return "hashes";
    case form::fixed:
      return "fixed";
    case form::concurrent_call:
      return "concurrent_call";
    case form::concurrent_fixed:
      return "concurrent_fixed";
  }
  return "?";
}

std::uint32_t sbbf_calls(sbbf *f, op o, const elements &e, std::uint32_t from, std::uint32_t n) {
  return each_element(e, from, n, [f, o](const unsigned char *bytes, std::size_t len) {
    return o == op::add ? sbbf_add(f, bytes, len) : sbbf_check(f, bytes, len);
  });
}

// Sums the batch results. With n = 600 the batches hold 256, 256 and 88 elements, since
// fill_batch() caps the count at what remains. Its writes into e's copies fall inside the timed
// span, as the single calls' writes do in each_element().
std::uint32_t sbbf_batches(sbbf *f, op o, elements &e, std::uint32_t from, std::uint32_t n) {
  std::size_t ones = 0;
  for (std::uint32_t done = 0; done < n; done += batch_size) {
    const std::size_t count = e.fill_batch(from + done, n - done);
    ones += o == op::add ? sbbf_add_batch(f, e.pointers.data(), e.lens.data(), count, nullptr)
                         : sbbf_check_batch(f, e.pointers.data(), e.lens.data(), count, nullptr);
  }
  return static_cast<std::uint32_t>(ones);
}

// A slice's elements end to end, as a column holds them, and their hashes.
struct column {
  std::vector<unsigned char> bytes;
  std::vector<std::uint64_t> hashes;

  void fill(const elements &e, std::uint32_t from, std::uint32_t n, bool hash) {
    bytes.resize(std::size_t{n} * e.len);
    for (std::uint32_t t = 0; t < n; t++) {
      unsigned char *x = bytes.data() + std::size_t{t} * e.len;
      std::memcpy(x, e.pattern.data(), e.len);
      const std::uint32_t j = from + t;
      std::memcpy(x, &j, sizeof j);
    }
    if (!hash) return;
    hashes.resize(n);
    for (std::uint32_t t = 0; t < n; t++)
      hashes[t] = sbbf_hash(bytes.data() + std::size_t{t} * e.len, e.len);
  }
};

std::uint32_t sbbf_form(sbbf *f, op o, form fm, elements &e, const column &c, std::uint32_t from,
                        std::uint32_t n) {
  const bool add = o == op::add;
  switch (fm) {
    case form::call:
      return sbbf_calls(f, o, e, from, n);
    case form::batch:
      return sbbf_batches(f, o, e, from, n);
    case form::hashes:
      return static_cast<std::uint32_t>(
          add ? sbbf_add_hash_batch(f, c.hashes.data(), n, nullptr)
              : sbbf_check_hash_batch(f, c.hashes.data(), n, nullptr));
    case form::fixed:
      return static_cast<std::uint32_t>(
          add ? sbbf_add_fixed(f, c.bytes.data(), e.len, n, nullptr)
              : sbbf_check_fixed(f, c.bytes.data(), e.len, n, nullptr));
    case form::concurrent_call:
      return each_element(e, from, n, [f](const unsigned char *bytes, std::size_t len) {
        return sbbf_add_concurrent(f, bytes, len);
      });
    case form::concurrent_fixed:
      return static_cast<std::uint32_t>(
          sbbf_add_concurrent_fixed(f, c.bytes.data(), e.len, n, nullptr));
  }
  return 0;
}

const char *path_name(int wide) { return wide == 2 ? "avx512" : wide == 1 ? "avx2" : "portable"; }

void run(benchmark::State &state, const sizing &s, op o, form fm, std::size_t len, int wide) {
  elements e(len);
  sbbf *f = nullptr;
  if (sbbf_init(&f, s.entries, error_rate) != BLOOM_OK) {
    state.SkipWithError("filter refused");
    return;
  }
  f->wide = wide;
  const std::size_t bitset_bytes = std::size_t{f->blocks} * 32;
  if (s.prefilled) random_fill(f->words, bitset_bytes, 1);
  const bool columns = fm == form::hashes || fm == form::fixed || fm == form::concurrent_fixed;
  column c;
  time_against_plain(
      state, s, o, e, bitset_bytes, [f, bitset_bytes] { std::memset(f->words, 0, bitset_bytes); },
      [f, &e, &c, fm](op what, std::uint32_t from, std::uint32_t n) {
        return sbbf_form(f, what, fm, e, c, from, n);
      },
      [&e, &c, columns, fm](std::uint32_t from, std::uint32_t n) {
        if (columns) c.fill(e, from, n, fm == form::hashes);
      });
  state.SetLabel(path_name(f->wide));
  sbbf_free(f);
}

// Each round adds the same 10,000,000 8-byte integers twice into the 18 MB
// filter, emptied before each: by one thread, then split into equal ranges
// over `threads` threads, each adding its range with
// sbbf_add_concurrent_fixed() in calls of 4096.  `speedup` is the one-thread
// time over the many-thread time of the same rounds.  A round whose bits
// differ between the two, or that misses an element, stops with an error.
void run_threads(benchmark::State &state, int threads, int wide) {
  constexpr std::size_t n = 10000000;
  constexpr std::size_t chunk = 4096;
  sbbf *f = nullptr;
  if (sbbf_init(&f, n, error_rate) != BLOOM_OK) {
    state.SkipWithError("filter refused");
    return;
  }
  f->wide = wide;
  std::vector<std::uint64_t> keys(n);
  for (std::size_t i = 0; i < n; i++) keys[i] = i;
  const std::size_t bitset_bytes = std::size_t{f->blocks} * 32;
  std::vector<unsigned char> alone(bitset_bytes);
  const auto add_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; i += chunk)
      sbbf_add_concurrent_fixed(f, keys.data() + i, 8, std::min(chunk, to - i), nullptr);
  };
  double one_s = 0;
  double many_s = 0;
  for (auto _ : state) {
    std::memset(f->words, 0, bitset_bytes);
    const auto t0 = clock_type::now();
    add_range(0, n);
    const auto t1 = clock_type::now();
    std::memcpy(alone.data(), f->words, bitset_bytes);
    std::memset(f->words, 0, bitset_bytes);
    std::latch start(threads + 1);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    const auto per = n / static_cast<std::size_t>(threads);
    for (int t = 0; t < threads; t++) {
      const std::size_t from = per * static_cast<std::size_t>(t);
      const std::size_t to = t + 1 == threads ? n : from + per;
      pool.emplace_back([&, from, to] {
        start.arrive_and_wait();
        add_range(from, to);
      });
    }
    const auto t2 = clock_type::now();
    start.arrive_and_wait();
    for (auto &th : pool) th.join();
    const auto t3 = clock_type::now();
    one_s += seconds(t0, t1);
    many_s += seconds(t2, t3);
    state.SetIterationTime(seconds(t2, t3));
    if (std::memcmp(alone.data(), f->words, bitset_bytes) != 0 ||
        sbbf_check_fixed(f, keys.data(), 8, n, nullptr) != n) {
      state.SkipWithError("an element was lost");
      break;
    }
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(rounds * n));
  state.counters["ns_per_elem"] = many_s * 1e9 / (rounds * n);
  state.counters["one_thread_ns"] = one_s * 1e9 / (rounds * n);
  state.counters["speedup"] = one_s / many_s;
  state.SetLabel(path_name(f->wide));
  sbbf_free(f);
}

int register_all() {
  std::vector<int> paths = {0};
  if (__builtin_cpu_supports("avx2") != 0) paths.insert(paths.begin(), 1);
  if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0 &&
      __builtin_cpu_supports("avx512vl") != 0 && paths.front() == 1)
    paths.insert(paths.begin(), 2);
  std::vector<sizing> all(std::begin(sizings), std::end(sizings));
  all.push_back(large_sizing);
  for (const int wide : paths) {
    const std::string path = std::string("sbbf/") + path_name(wide) + "/";
    // The per-element forms on short to long elements (the portable path on
    // the shortest only); the column forms on the widths of INT32 and INT64.
    const std::vector<std::size_t> element_lengths =
        wide != 0 ? std::vector<std::size_t>{4, 8, 32, 256} : std::vector<std::size_t>{4};
    const std::vector<std::size_t> column_widths = {4, 8};
    for (const sizing &s : all) {
      for (op o : {op::add, op::check_present, op::check_absent}) {
        if (s.prefilled && o == op::check_present) continue;
        for (form fm : {form::call, form::batch, form::hashes, form::fixed, form::concurrent_call,
                        form::concurrent_fixed}) {
          if ((fm == form::concurrent_call || fm == form::concurrent_fixed) && o != op::add)
            continue;
          if (wide == 2 && fm != form::fixed) continue;
          const bool per_element =
              fm == form::call || fm == form::batch || fm == form::concurrent_call;
          for (std::size_t len : per_element ? element_lengths : column_widths) {
            const std::string name =
                path + op_name(o) + "/" + form_name(fm) + "/" + s.name + "/" + std::to_string(len);
            benchmark::RegisterBenchmark(name.c_str(), run, s, o, fm, len, wide)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
          }
        }
      }
    }
    for (const int threads : {1, 2, 4, 8}) {
      if (wide == 2) break;
      const std::string name = path + "add/threads/L3_18MB/8/" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), run_threads, threads, wide)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}

// Registered before main() runs, beside bloom_benchmark.cpp's rows.
const int registered = register_all();

}  // namespace
