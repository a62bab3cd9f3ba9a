// Benchmarks of the C++ header's split-block filter (<tarnwick/tarnwick.hpp>),
// whose insert() and contains() run inline in the caller; this program is
// compiled for AVX2, so the rows time the header's AVX2 path, on the workload
// of sbbf_workload.h and against the same plain build as the C API's rows.
// Rows are named cpp/avx2/<operation>/<form>/<size>/<element length>, the form
// being call (insert(const void *, size_t) per element), number
// (insert(std::uint32_t), 4-byte elements only: the same bytes on a
// little-endian host), batch (insert_all() of 256 std::string_views) or
// number_batch (insert_all() of 256 std::uint32_t, 4-byte elements only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <tarnwick/tarnwick.hpp>

#include "operations.h"
#include "sbbf_workload.h"

namespace {

using namespace sbbf_workload;

enum class form { call, number, batch, number_batch };

const char *form_name(form f) {
  switch (f) {
    case form::call:
      return "call";
    case form::number:
      return "number";
    case form::batch:
      return "batch";
    case form::number_batch:
      return "number_batch";
  }
  return "?";
}

// What the C API's calls return: 1 for possibly present, whatever the form.
std::uint32_t cpp_calls(tarnwick::split_block_filter &f, op o, const elements &e,
                        std::uint32_t from, std::uint32_t n) {
  return each_element(e, from, n, [&f, o](const unsigned char *bytes, std::size_t len) {
    return o == op::add ? !f.insert(bytes, len) : f.contains(bytes, len);
  });
}

std::uint32_t cpp_numbers(tarnwick::split_block_filter &f, op o, std::uint32_t from,
                          std::uint32_t n) {
  std::uint32_t ones = 0;
  for (std::uint32_t j = from; j != from + n; j++)
    ones += static_cast<std::uint32_t>(o == op::add ? !f.insert(j) : f.contains(j));
  return ones;
}

// The first `size` elements of an array as a range, what insert_all() takes.
template <typename T>
struct views_of {
  const T *first;
  std::size_t size;
  const T *begin() const { return first; }
  const T *end() const { return first + size; }
};

std::uint32_t cpp_batches(tarnwick::split_block_filter &f, op o, elements &e, std::uint32_t from,
                          std::uint32_t n) {
  std::array<std::string_view, batch_size> views;
  for (std::size_t t = 0; t < batch_size; t++)
    views[t] = std::string_view(static_cast<const char *>(e.pointers[t]), e.len);
  std::size_t ones = 0;
  for (std::uint32_t done = 0; done < n; done += batch_size) {
    const views_of<std::string_view> group{views.data(), e.fill_batch(from + done, n - done)};
    ones += o == op::add ? group.size - f.insert_all(group) : f.count_present(group);
  }
  return static_cast<std::uint32_t>(ones);
}

std::uint32_t cpp_number_batches(tarnwick::split_block_filter &f, op o, std::uint32_t from,
                                 std::uint32_t n) {
  std::array<std::uint32_t, batch_size> group;
  std::size_t ones = 0;
  for (std::uint32_t done = 0; done < n; done += batch_size) {
    const std::size_t count = std::min<std::size_t>(batch_size, n - done);
    for (std::size_t t = 0; t < count; t++) group[t] = from + done + static_cast<std::uint32_t>(t);
    const views_of<std::uint32_t> part{group.data(), count};
    ones += o == op::add ? count - f.insert_all(part) : f.count_present(part);
  }
  return static_cast<std::uint32_t>(ones);
}

void run(benchmark::State &state, const sizing &s, op o, form how, std::size_t len) {
  elements e(len);
  try {
    tarnwick::split_block_filter f(s.entries, error_rate);
    time_against_plain(
        state, s, o, e, f.bitset_size(), [&f] { f.clear(); },
        [&f, &e, how](op what, std::uint32_t from, std::uint32_t n) {
          switch (how) {
            case form::call:
              return cpp_calls(f, what, e, from, n);
            case form::number:
              return cpp_numbers(f, what, from, n);
            case form::batch:
              return cpp_batches(f, what, e, from, n);
            case form::number_batch:
              return cpp_number_batches(f, what, from, n);
          }
          return std::uint32_t{0};
        });
  } catch (const tarnwick::error &err) {
    state.SkipWithError(err.what());
  }
}

void register_all() {
  for (const sizing &s : sizings) {
    for (op o : {op::add, op::check_present, op::check_absent}) {
      for (form how : {form::call, form::number, form::batch, form::number_batch}) {
        for (std::size_t len : {std::size_t{4}, std::size_t{32}, std::size_t{256}}) {
          if ((how == form::number || how == form::number_batch) && len != 4) continue;
          const std::string name = std::string("cpp/avx2/") + op_name(o) + "/" + form_name(how) +
                                   "/" + s.name + "/" + std::to_string(len);
          benchmark::RegisterBenchmark(name.c_str(), run, s, o, how, len)
              ->UseManualTime()
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (__builtin_cpu_supports("avx2") == 0) {
    std::fputs("tarnwick_cpp_benchmark: this processor has no AVX2; nothing to time\n", stderr);
    return 0;
  }
  register_all();
  return run_benchmarks(argc, argv, "tarnwick_cpp_benchmark");
}
