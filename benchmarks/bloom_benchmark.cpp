// Benchmarks of tarnwick's add and check, per call and in batches, on filters
// from L1-sized to larger than a typical L3, with elements of 4, 32 and 256
// bytes, plus the hash alone.
//
// Every benchmark times rounds of work and runs the same round on the plain
// build of the algorithm (tests/reference) right after it, so each figure comes
// with a ratio measured under the same machine conditions.  Only the
// library's time is the benchmark's time; the plain time is a counter.
//
// A round of `add` fills an empty filter with its design number of elements
// (the work of `tarnwick-test -p N N` for 4-byte elements); a round of `check`
// tests up to ten million elements on a filter filled that way beforehand,
// either the added ones (present) or as many never added (absent).  Element j
// is a fixed run of random bytes whose first four bytes are replaced by j, so
// 4-byte elements are the integers themselves.
#include <benchmark/benchmark.h>
#include <tarnwick/MurmurHash2.h>
#include <tarnwick/bloom.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "operations.h"
#include "reference.h"

namespace {

struct sizing {
  const char *name;  // what the filter is meant to fit, and its size
  int entries;
  unsigned cache_size;
};

// At 0.001 a filter takes 1.8 bytes per element.  The L1 filter uses 4 KiB
// buckets so that it can be 16 KiB; the others keep the default 32 KiB.  The
// 18 MB one is the filter of `tarnwick-test -p 10000000 10000000`.
constexpr sizing sizings[] = {
    {"L1_16KiB", 9000, 4096},
    {"L2_448KiB", 250000, 0},
    {"L3_18MB", 10000000, 0},
    {"RAM_72MB", 40000000, 0},
};

constexpr double error_rate = 0.001;
constexpr int max_checks = 10000000;
constexpr int batch_size = 256;
constexpr int slice = 1 << 20;
constexpr int max_len = 256;
constexpr int element_lengths[] = {4, 32, 256};

struct elements {
  int len;
  std::array<unsigned char, max_len> pattern;

  explicit elements(int length) : len(length), pattern() {
    std::mt19937 rng(static_cast<unsigned>(length));
    for (auto &b : pattern) b = static_cast<unsigned char>(rng());
  }
};

// The round functions return how many results were 1, which is both what keeps
// the work from being optimised away and what the library and the plain build
// must agree on.
int library_calls(bloom *b, op o, const elements &e, std::uint32_t from, int n) {
  std::array<unsigned char, max_len> buf = e.pattern;
  int ones = 0;
  for (std::uint32_t j = from; j != from + static_cast<std::uint32_t>(n); j++) {
    std::memcpy(buf.data(), &j, sizeof j);
    ones += (o == op::add ? bloom_add(b, buf.data(), e.len) : bloom_check(b, buf.data(), e.len));
  }
  return ones;
}

int plain_calls(reference::filter *f, op o, const elements &e, std::uint32_t from, int n) {
  std::array<unsigned char, max_len> buf = e.pattern;
  int ones = 0;
  for (std::uint32_t j = from; j != from + static_cast<std::uint32_t>(n); j++) {
    std::memcpy(buf.data(), &j, sizeof j);
    ones += (o == op::add ? reference::add(f, buf.data(), e.len)
                          : reference::check(f, buf.data(), e.len));
  }
  return ones;
}

struct batch_buffers {
  std::vector<unsigned char> bytes;
  std::vector<const void *> pointers;
  std::vector<int> lengths;

  explicit batch_buffers(const elements &e)
      : bytes(static_cast<std::size_t>(batch_size * e.len)),
        pointers(batch_size),
        lengths(batch_size, e.len) {
    for (std::size_t t = 0; t < batch_size; t++) {
      unsigned char *p = bytes.data() + t * static_cast<std::size_t>(e.len);
      std::memcpy(p, e.pattern.data(), static_cast<std::size_t>(e.len));
      pointers[t] = p;
    }
  }
};

int library_batches(bloom *b, op o, const elements &e, batch_buffers &bb, std::uint32_t from,
                    int n) {
  int ones = 0;
  const auto stride = static_cast<std::size_t>(e.len);
  for (int done = 0; done < n; done += batch_size) {
    const int count = std::min(batch_size, n - done);
    for (int t = 0; t < count; t++) {
      const std::uint32_t j = from + static_cast<std::uint32_t>(done + t);
      std::memcpy(bb.bytes.data() + static_cast<std::size_t>(t) * stride, &j, sizeof j);
    }
    ones += o == op::add
                ? bloom_add_batch(b, bb.pointers.data(), bb.lengths.data(), count, nullptr)
                : bloom_check_batch(b, bb.pointers.data(), bb.lengths.data(), count, nullptr);
  }
  return ones;
}

std::size_t array_bytes(const bloom &b) { return static_cast<std::size_t>(b.bytes); }

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A filled pair of filters per sizing and element length, built on first use
// and kept for every check benchmark that needs it.
struct filled_pair {
  bloom lib{};
  reference::filter ref{};
  bool ok = false;
  ~filled_pair() {
    bloom_free(&lib);
    reference::release(&ref);
  }
};

filled_pair *filled(const sizing &s, const elements &e) {
  static std::map<std::pair<const sizing *, int>, std::unique_ptr<filled_pair>> cache;
  auto &slot = cache[{&s, e.len}];
  if (slot) return slot->ok ? slot.get() : nullptr;
  slot = std::make_unique<filled_pair>();
  filled_pair &p = *slot;
  if (bloom_init_size(&p.lib, s.entries, error_rate, s.cache_size) != 0) return nullptr;
  if (!reference::init(&p.ref, s.entries, error_rate, s.cache_size)) return nullptr;
  if (p.ref.bytes != p.lib.bytes) return nullptr;
  p.ok = true;
  library_calls(&p.lib, op::add, e, 0, s.entries);
  plain_calls(&p.ref, op::add, e, 0, s.entries);
  if (std::memcmp(p.lib.bit_array, p.ref.bit_array, array_bytes(p.lib)) != 0) p.ok = false;
  return p.ok ? &p : nullptr;
}

void set_counters(benchmark::State &state, double lib_s, double plain_s, double elems,
                  const bloom *b) {
  state.SetItemsProcessed(static_cast<std::int64_t>(elems));
  state.counters["ns_per_elem"] = lib_s * 1e9 / elems;
  state.counters["plain_ns"] = plain_s * 1e9 / elems;
  state.counters["ratio"] = lib_s / plain_s;
  state.counters["bytes_per_elem"] =
      b != nullptr ? static_cast<double>(b->bytes) / static_cast<double>(b->entries) : 0.0;
}

void run_filter(benchmark::State &state, const sizing &s, op o, bool batch, int len) {
  const elements e(len);
  batch_buffers bb(e);
  bloom own{};
  reference::filter own_ref{};
  bloom *lib = nullptr;
  reference::filter *ref = nullptr;
  std::uint32_t from = 0;
  int n = s.entries;

  if (o == op::add) {
    if (bloom_init_size(&own, s.entries, error_rate, s.cache_size) != 0 ||
        !reference::init(&own_ref, s.entries, error_rate, s.cache_size) ||
        own_ref.bytes != own.bytes) {
      state.SkipWithError("filter refused, or sized unlike the plain build");
      bloom_free(&own);
      reference::release(&own_ref);
      return;
    }
    lib = &own;
    ref = &own_ref;
  } else {
    filled_pair *p = filled(s, e);
    if (p == nullptr) {
      state.SkipWithError("filling the filter failed, or the library and the plain build differ");
      return;
    }
    lib = &p->lib;
    ref = &p->ref;
    n = std::min(s.entries, max_checks);
    if (o == op::check_absent) from = static_cast<std::uint32_t>(s.entries);
  }

  double lib_s = 0;
  double plain_s = 0;
  double elems = 0;
  int ones = 0;
  for (auto _ : state) {
    if (o == op::add) {
      std::memset(lib->bit_array, 0, array_bytes(*lib));
      std::memset(ref->bit_array, 0, array_bytes(*lib));
    }
    // The two builds take turns on slices of the round, so that both see the
    // same state of a shared, noisy machine; a slice is long enough for a
    // filter to win back its place in the caches from the other one.
    double t = 0;
    ones = 0;
    for (int done = 0; done < n; done += slice) {
      const int m = std::min(slice, n - done);
      const std::uint32_t at = from + static_cast<std::uint32_t>(done);
      const auto t0 = clock_type::now();
      const int lib_ones =
          batch ? library_batches(lib, o, e, bb, at, m) : library_calls(lib, o, e, at, m);
      const auto t1 = clock_type::now();
      const int plain_ones = plain_calls(ref, o, e, at, m);
      plain_s += seconds_since(t1);
      t += std::chrono::duration<double>(t1 - t0).count();
      if (plain_ones != lib_ones) {
        state.SkipWithError("the library and the plain build disagree");
        break;
      }
      ones += lib_ones;
    }
    benchmark::DoNotOptimize(ones);
    state.SetIterationTime(t);
    lib_s += t;
    elems += n;
  }
  set_counters(state, lib_s, plain_s, elems, lib);
  // Present in every row, as the CSV reporter wants the same counters for all.
  state.counters["fp_rate"] = o == op::check_absent ? ones / static_cast<double>(n) : 0.0;
  if (o == op::add) {
    if (std::memcmp(lib->bit_array, ref->bit_array, array_bytes(*lib)) != 0) {
      state.SkipWithError("the library and the plain build set different bits");
    }
    bloom_free(&own);
    reference::release(&own_ref);
  }
}

// The hash alone: the public murmurhash2(), called as a user would, against
// the plain byte-at-a-time build, on the same elements as the filters.
void run_hash(benchmark::State &state, int len) {
  const elements e(len);
  constexpr int n = 1 << 20;
  std::array<unsigned char, max_len> buf = e.pattern;
  double lib_s = 0;
  double plain_s = 0;
  double elems = 0;
  for (auto _ : state) {
    std::uint32_t acc = 0;
    const auto t0 = clock_type::now();
    for (std::uint32_t j = 0; j < n; j++) {
      std::memcpy(buf.data(), &j, sizeof j);
      acc += murmurhash2(buf.data(), len, 0x9747b28cU);
    }
    const double t = seconds_since(t0);
    state.SetIterationTime(t);
    lib_s += t;
    std::uint32_t ref_acc = 0;
    const auto t1 = clock_type::now();
    for (std::uint32_t j = 0; j < n; j++) {
      std::memcpy(buf.data(), &j, sizeof j);
      ref_acc += reference::murmurhash2(buf.data(), len, reference::first_seed);
    }
    plain_s += seconds_since(t1);
    benchmark::DoNotOptimize(acc);
    benchmark::DoNotOptimize(ref_acc);
    if (acc != ref_acc) {
      state.SkipWithError("murmurhash2 and the plain hash disagree");
      break;
    }
    elems += n;
  }
  set_counters(state, lib_s, plain_s, elems, nullptr);
  state.counters["fp_rate"] = 0.0;
}

void register_all() {
  for (int len : element_lengths) {
    benchmark::RegisterBenchmark(("hash/" + std::to_string(len)).c_str(), run_hash, len)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const sizing &s : sizings) {
    for (op o : {op::add, op::check_present, op::check_absent}) {
      for (bool batch : {false, true}) {
        for (int len : element_lengths) {
          const std::string name = std::string(op_name(o)) + (batch ? "/batch/" : "/call/") +
                                   s.name + "/" + std::to_string(len);
          benchmark::RegisterBenchmark(name.c_str(), run_filter, s, o, batch, len)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  return run_benchmarks(argc, argv, "tarnwick_benchmark");
}
