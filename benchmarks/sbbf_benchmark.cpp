// Benchmarks of the split-block layout (sbbf.h) through its C API, on the
// workload of sbbf_workload.h.  Rows are named
// sbbf/<path>/<operation>/<call|batch>/<size>/<element length>, where the path
// is the one the filter ran (avx2 where the processor has it, and portable,
// forced through the record's private switch, on 4-byte elements).
#include <benchmark/benchmark.h>
#include <tarnwick/sbbf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "operations.h"
#include "sbbf_layout.h"
#include "sbbf_workload.h"

namespace {

using namespace sbbf_workload;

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

void run(benchmark::State &state, const sizing &s, op o, bool batch, std::size_t len, int wide) {
  elements e(len);
  sbbf *f = nullptr;
  if (sbbf_init(&f, s.entries, error_rate) != BLOOM_OK) {
    state.SkipWithError("filter refused");
    return;
  }
  // Set before time_against_plain(), whose untimed fill for the check rows must already take the
  // chosen path.
  f->wide = wide;
  // A block is 32 bytes, so 1000 blocks make 32000; the figure serves both the clearing and the
  // bytes_per_elem counter.
  const std::size_t bitset_bytes = std::size_t{f->blocks} * 32;
  time_against_plain(
      state, s, o, e, bitset_bytes, [f, bitset_bytes] { std::memset(f->words, 0, bitset_bytes); },
      [f, &e, batch](op what, std::uint32_t from, std::uint32_t n) {
        return batch ? sbbf_batches(f, what, e, from, n) : sbbf_calls(f, what, e, from, n);
      });
  state.SetLabel(f->wide != 0 ? "avx2" : "portable");
  // Also reached when the plain filter is refused, because time_against_plain() then just returns.
  sbbf_free(f);
}

int register_all() {
  std::vector<std::pair<int, std::vector<std::size_t>>> paths = {{0, {4}}};
  // The AVX2 entry goes in front, so its rows are registered first. With it there are 4 sizings x
  // 3 operations x 2 call styles x (3 + 1) lengths = 96 rows, without it 24.
  if (__builtin_cpu_supports("avx2") != 0) paths.insert(paths.begin(), {1, {4, 32, 256}});
  for (const auto &[wide, lengths] : paths) {
    const std::string path = wide != 0 ? "sbbf/avx2/" : "sbbf/portable/";
    for (const sizing &s : sizings) {
      for (op o : {op::add, op::check_present, op::check_absent}) {
        for (bool batch : {false, true}) {
          for (std::size_t len : lengths) {
            const std::string name = path + op_name(o) + (batch ? "/batch/" : "/call/") + s.name +
                                     "/" + std::to_string(len);
            // Manual time is needed because each iteration also runs the plain build; only the
            // filter's own slices, summed for SetIterationTime(), count towards the row.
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
