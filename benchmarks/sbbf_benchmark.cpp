// Benchmarks of the split-block layout (sbbf.h) on the filter sizes of
// bloom_benchmark.cpp, timed against the same yardstick: the plain build of
// the blocked layout (tests/reference) sized for the same entries and rate,
// its rounds interleaved with the library's in slices.  Rows are named
// sbbf/<path>/<operation>/<call|batch>/<size>/<element length>, where the path
// is the one the filter ran (avx2 where the processor has it, and portable,
// forced through the record's private switch, on 4-byte elements).
#include <benchmark/benchmark.h>
#include <tarnwick/sbbf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "operations.h"
#include "reference.h"
#include "sbbf_layout.h"

namespace {

struct sizing {
  const char *name;
  std::uint64_t entries;
  unsigned cache_size;  // the blocked layout's bucket, for its yardstick
};

constexpr sizing sizings[] = {
    {"L1_16KiB", 9000, 4096},
    {"L2_448KiB", 250000, 0},
    {"L3_18MB", 10000000, 0},
    {"RAM_72MB", 40000000, 0},
};

constexpr double error_rate = 0.001;
constexpr std::uint32_t max_checks = 10000000;
constexpr std::uint32_t slice = 1U << 20;
constexpr std::size_t batch_size = 256;
constexpr std::size_t max_len = 256;

// Element j: a fixed run of random bytes whose first four are j, as in
// bloom_benchmark.cpp.
struct elements {
  std::size_t len;
  std::array<unsigned char, max_len> pattern{};
  std::vector<unsigned char> bytes;  // batch_size copies, for the batches
  std::vector<const void *> pointers;
  std::vector<std::size_t> lens;
  std::vector<int> int_lens;

  explicit elements(std::size_t length)
      : len(length),
        bytes(batch_size * length),
        pointers(batch_size),
        lens(batch_size, length),
        int_lens(batch_size, static_cast<int>(length)) {
    std::mt19937 rng(static_cast<unsigned>(length));
    for (auto &b : pattern) b = static_cast<unsigned char>(rng());
    for (std::size_t t = 0; t < batch_size; t++) {
      std::memcpy(bytes.data() + t * len, pattern.data(), len);
      pointers[t] = bytes.data() + t * len;
    }
  }
};

std::uint32_t sbbf_calls(sbbf *f, op o, const elements &e, std::uint32_t from, std::uint32_t n) {
  std::array<unsigned char, max_len> buf = e.pattern;
  std::uint32_t ones = 0;
  for (std::uint32_t j = from; j != from + n; j++) {
    std::memcpy(buf.data(), &j, sizeof j);
    ones += static_cast<std::uint32_t>(o == op::add ? sbbf_add(f, buf.data(), e.len)
                                                    : sbbf_check(f, buf.data(), e.len));
  }
  return ones;
}

std::uint32_t sbbf_batches(sbbf *f, op o, elements &e, std::uint32_t from, std::uint32_t n) {
  std::size_t ones = 0;
  for (std::uint32_t done = 0; done < n; done += batch_size) {
    const std::size_t count = std::min<std::size_t>(batch_size, n - done);
    for (std::size_t t = 0; t < count; t++) {
      const std::uint32_t j = from + done + static_cast<std::uint32_t>(t);
      std::memcpy(e.bytes.data() + t * e.len, &j, sizeof j);
    }
    ones += o == op::add ? sbbf_add_batch(f, e.pointers.data(), e.lens.data(), count, nullptr)
                         : sbbf_check_batch(f, e.pointers.data(), e.lens.data(), count, nullptr);
  }
  return static_cast<std::uint32_t>(ones);
}

int plain_calls(reference::filter *f, op o, const elements &e, std::uint32_t from,
                std::uint32_t n) {
  std::array<unsigned char, max_len> buf = e.pattern;
  int ones = 0;
  const int len = static_cast<int>(e.len);
  for (std::uint32_t j = from; j != from + n; j++) {
    std::memcpy(buf.data(), &j, sizeof j);
    ones +=
        o == op::add ? reference::add(f, buf.data(), len) : reference::check(f, buf.data(), len);
  }
  return ones;
}

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void run(benchmark::State &state, const sizing &s, op o, bool batch, std::size_t len, int wide) {
  elements e(len);
  sbbf *f = nullptr;
  reference::filter ref{};
  if (sbbf_init(&f, s.entries, error_rate) != BLOOM_OK ||
      !reference::init(&ref, static_cast<int>(s.entries), error_rate, s.cache_size)) {
    sbbf_free(f);
    state.SkipWithError("filter refused");
    return;
  }
  f->wide = wide;
  const auto n = static_cast<std::uint32_t>(s.entries);
  const std::uint32_t checks = std::min(n, max_checks);
  if (o != op::add) {
    sbbf_calls(f, op::add, e, 0, n);
    plain_calls(&ref, op::add, e, 0, n);
    if (sbbf_batches(f, op::check_present, e, 0, checks) != checks) {
      state.SkipWithError("a false negative");
    }
  }
  const std::uint32_t count = o == op::add ? n : checks;
  const std::uint32_t from = o == op::check_absent ? n : 0;
  const std::size_t bitset_bytes = std::size_t{f->blocks} * 32;
  double lib_s = 0;
  double plain_s = 0;
  double elems = 0;
  std::uint32_t ones = 0;
  for (auto _ : state) {
    if (o == op::add) {
      std::memset(f->words, 0, bitset_bytes);
      std::memset(ref.bit_array, 0, static_cast<std::size_t>(ref.bytes));
    }
    double t = 0;
    ones = 0;
    for (std::uint32_t done = 0; done < count; done += slice) {
      const std::uint32_t m = std::min(slice, count - done);
      const auto t0 = clock_type::now();
      ones += batch ? sbbf_batches(f, o, e, from + done, m) : sbbf_calls(f, o, e, from + done, m);
      const auto t1 = clock_type::now();
      benchmark::DoNotOptimize(plain_calls(&ref, o, e, from + done, m));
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
      static_cast<double>(ref.bytes) / static_cast<double>(s.entries);
  state.counters["fp_rate"] = o == op::check_absent ? ones / static_cast<double>(count) : 0.0;
  state.SetLabel(f->wide != 0 ? "avx2" : "portable");
  sbbf_free(f);
  reference::release(&ref);
}

int register_all() {
  std::vector<std::pair<int, std::vector<std::size_t>>> paths = {{0, {4}}};
  if (__builtin_cpu_supports("avx2") != 0) paths.insert(paths.begin(), {1, {4, 32, 256}});
  for (const auto &[wide, lengths] : paths) {
    const std::string path = wide != 0 ? "sbbf/avx2/" : "sbbf/portable/";
    for (const sizing &s : sizings) {
      for (op o : {op::add, op::check_present, op::check_absent}) {
        for (bool batch : {false, true}) {
          for (std::size_t len : lengths) {
            const std::string name = path + op_name(o) + (batch ? "/batch/" : "/call/") + s.name +
                                     "/" + std::to_string(len);
            benchmark::RegisterBenchmark(name.c_str(), run, s, o, batch, len, wide)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
          }
        }
      }
    }
  }
  return 0;
}

// Registered before main() runs, beside bloom_benchmark.cpp's rows.
const int registered = register_all();

}  // namespace
