// Benchmarks of the split-block layout (sbbf.h) on the filter sizes of
// bloom_benchmark.cpp and a 256 MiB one, timed against the same yardstick:
// the plain build of the blocked layout (tests/reference) sized for the same
// entries and rate, its rounds interleaved with the library's in slices.  Rows
// are named sbbf/<path>/<operation>/<form>/<size>/<element length>, where the
// path is the one the filter ran (avx2 where the processor has it, and
// portable, forced through the record's private switch) and the form the call:
//   call              one sbbf_add() / sbbf_check() per element
//   batch             sbbf_add_batch() / sbbf_check_batch(), 256 pointers a call
//   hashes            sbbf_add_hash_batch() / sbbf_check_hash_batch() of a
//                     slice's hashes, computed before the clock starts
//   fixed             sbbf_add_fixed() / sbbf_check_fixed() of a slice's column
//                     of elements end to end, XXH64 included
//   concurrent_call   sbbf_add_concurrent() per element, on one thread
//   concurrent_fixed  sbbf_add_concurrent_fixed() of a slice's column
// Rows sbbf/<path>/add/threads/L3_18MB/8/<threads> add 8-byte integers from
// several threads at once, against one thread in the same round.
#include <benchmark/benchmark.h>
#include <tarnwick/sbbf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "operations.h"
#include "reference.h"
#include "sbbf_layout.h"

namespace {

struct sizing {
  const char *name;
  std::uint64_t entries;
  unsigned cache_size;  // the blocked layout's bucket, for its yardstick
  // Filling a filter of this size through the plain build would take most of
  // a minute per row: both arrays start with random bits instead, half of
  // them set (a filter at its sizing has about that fill), and a round times
  // max_checks operations.  Neither build's cost depends on which bits are
  // set, only on how many; present elements cannot be checked.
  bool prefilled;
};

constexpr sizing sizings[] = {
    {"L1_16KiB", 9000, 4096, false},    {"L2_448KiB", 250000, 0, false},
    {"L3_18MB", 10000000, 0, false},    {"RAM_72MB", 40000000, 0, false},
    {"RAM_256MiB", 127000000, 0, true},  // 2^23 blocks
};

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

constexpr double error_rate = 0.001;
constexpr std::uint32_t max_checks = 10000000;
constexpr std::uint32_t slice = 1U << 20;
constexpr std::size_t batch_size = 256;
// The column forms take a column in calls of this many elements, each call's
// hashes or bytes written just before it (so in the caches, as a caller's
// loop over a long column in chunks has them).
constexpr std::uint32_t column_chunk = 4096;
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

// A slice's elements end to end, as a column holds them, and their hashes:
// prepared before the clock starts, as a caller's column or hashes exist
// before it calls.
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
    case form::concurrent_call: {
      std::array<unsigned char, max_len> buf = e.pattern;
      std::uint32_t ones = 0;
      for (std::uint32_t j = from; j != from + n; j++) {
        std::memcpy(buf.data(), &j, sizeof j);
        ones += static_cast<std::uint32_t>(sbbf_add_concurrent(f, buf.data(), e.len));
      }
      return ones;
    }
    case form::concurrent_fixed:
      return static_cast<std::uint32_t>(
          sbbf_add_concurrent_fixed(f, c.bytes.data(), e.len, n, nullptr));
  }
  return 0;
}

// Random bytes from a fixed seed: half the bits set, in no pattern either
// build could exploit.
void random_fill(void *array, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto *p = static_cast<unsigned char *>(array);
  for (std::size_t i = 0; i < bytes; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(p + i, &v, std::min<std::size_t>(8, bytes - i));
  }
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

void run(benchmark::State &state, const sizing &s, op o, form fm, std::size_t len, int wide) {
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
  const std::size_t bitset_bytes = std::size_t{f->blocks} * 32;
  if (s.prefilled) {
    random_fill(f->words, bitset_bytes, 1);
    random_fill(ref.bit_array, static_cast<std::size_t>(ref.bytes), 2);
  } else if (o != op::add) {
    sbbf_calls(f, op::add, e, 0, n);
    plain_calls(&ref, op::add, e, 0, n);
    if (sbbf_batches(f, op::check_present, e, 0, checks) != checks) {
      state.SkipWithError("a false negative");
    }
  }
  const std::uint32_t count = o == op::add && !s.prefilled ? n : checks;
  const std::uint32_t from = o == op::check_absent ? n : 0;
  const bool columns = fm == form::hashes || fm == form::fixed || fm == form::concurrent_fixed;
  column c;
  double lib_s = 0;
  double plain_s = 0;
  double elems = 0;
  std::uint32_t ones = 0;
  for (auto _ : state) {
    if (o == op::add && !s.prefilled) {
      std::memset(f->words, 0, bitset_bytes);
      std::memset(ref.bit_array, 0, static_cast<std::size_t>(ref.bytes));
    }
    double t = 0;
    ones = 0;
    for (std::uint32_t done = 0; done < count; done += slice) {
      const std::uint32_t m = std::min(slice, count - done);
      if (columns) {
        for (std::uint32_t k = 0; k < m; k += column_chunk) {
          const std::uint32_t q = std::min(column_chunk, m - k);
          c.fill(e, from + done + k, q, fm == form::hashes);
          const auto t0 = clock_type::now();
          ones += sbbf_form(f, o, fm, e, c, from + done + k, q);
          t += seconds(t0, clock_type::now());
        }
      } else {
        const auto t0 = clock_type::now();
        ones += sbbf_form(f, o, fm, e, c, from + done, m);
        t += seconds(t0, clock_type::now());
      }
      const auto t1 = clock_type::now();
      benchmark::DoNotOptimize(plain_calls(&ref, o, e, from + done, m));
      plain_s += seconds(t1, clock_type::now());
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
  const double rounds = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(rounds * n));
  state.counters["ns_per_elem"] = many_s * 1e9 / (rounds * n);
  state.counters["one_thread_ns"] = one_s * 1e9 / (rounds * n);
  state.counters["speedup"] = one_s / many_s;
  state.SetLabel(f->wide != 0 ? "avx2" : "portable");
  sbbf_free(f);
}

int register_all() {
  std::vector<int> paths = {0};
  if (__builtin_cpu_supports("avx2") != 0) paths.insert(paths.begin(), 1);
  for (const int wide : paths) {
    const std::string path = wide != 0 ? "sbbf/avx2/" : "sbbf/portable/";
    // The per-element forms on short to long elements (the portable path on
    // the shortest only); the column forms on the widths of INT32 and INT64.
    const std::vector<std::size_t> element_lengths =
        wide != 0 ? std::vector<std::size_t>{4, 8, 32, 256} : std::vector<std::size_t>{4};
    const std::vector<std::size_t> column_widths = {4, 8};
    for (const sizing &s : sizings) {
      for (op o : {op::add, op::check_present, op::check_absent}) {
        if (s.prefilled && o == op::check_present) continue;
        for (form fm : {form::call, form::batch, form::hashes, form::fixed, form::concurrent_call,
                        form::concurrent_fixed}) {
          if ((fm == form::concurrent_call || fm == form::concurrent_fixed) && o != op::add)
            continue;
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
