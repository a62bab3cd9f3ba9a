// tarnwick-sbbf-fpr: measures the false-positive rate of the split-block
// layout (sbbf.h) over a grid of sizes and target rates, beside the memory of
// the blocked layout (bloom.h) for the same request.
//
//     tarnwick-sbbf-fpr [--max-entries N] [--max-queries N] [--threads N]
//
// Each point sizes a filter with sbbf_init(entries, error), adds `entries`
// distinct 8-byte elements, fails the run on any that is not found, then
// tests enough never-added elements for about 20,000 expected false positives
// (at least 1,000,000, at most --max-queries, 200,000,000 by default) and
// counts those reported
// present.  Writes CSV on standard output; the last line names the worst
// measured/target ratio among points expecting at least 100 false positives.
// Exit status 0, or 1 on a false negative or a refused sizing.
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const double grid_errors[] = {0.1, 0.01, 0.001, 0.0001};
const std::uint64_t grid_entries[] = {1000, 10000, 100000, 1000000, 10000000, 100000000};

struct point {
  std::uint64_t entries;
  double error;
  std::uint32_t blocks = 0;
  double plain_bits = 0;  // bloom_init_size()'s bits per element, 0 where refused
  std::uint64_t queries = 0;
  std::uint64_t positives = 0;
  bool ok = false;
};

// Queries are far from the keys: the top bit set.
constexpr std::uint64_t query_base = std::uint64_t{1} << 63;

void measure(point *p, double max_queries) {
  sbbf *f = nullptr;
  if (sbbf_init(&f, p->entries, p->error) != BLOOM_OK) return;
  p->blocks = sbbf_blocks(f);
  for (std::uint64_t i = 0; i < p->entries; i++) sbbf_add(f, &i, sizeof i);
  for (std::uint64_t i = 0; i < p->entries; i++) {
    if (sbbf_check(f, &i, sizeof i) != 1) {
      sbbf_free(f);
      return;
    }
  }
  const double wanted = 20000.0 / p->error;
  p->queries =
      static_cast<std::uint64_t>(std::clamp(wanted, std::min(1e6, max_queries), max_queries));
  for (std::uint64_t i = 0; i < p->queries; i++) {
    const std::uint64_t q = query_base + i;
    p->positives += static_cast<std::uint64_t>(sbbf_check(f, &q, sizeof q));
  }
  sbbf_free(f);
  if (p->entries <= 2147483647U) {
    bloom b{};
    if (bloom_init_size(&b, static_cast<int>(p->entries), p->error, 0) == 0) {
      p->plain_bits = static_cast<double>(b.bits) / static_cast<double>(p->entries);
      bloom_free(&b);
    }
  }
  p->ok = true;
}

}  // namespace

int main(int argc, char **argv) {
  std::uint64_t max_entries = 100000000;
  double max_queries = 2e8;
  unsigned threads = std::max(1U, std::min(4U, std::thread::hardware_concurrency()));
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--max-entries") == 0) {
      max_entries = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--max-queries") == 0) {
      max_queries = std::max(1.0, std::strtod(argv[i + 1], nullptr));
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[i + 1], nullptr, 10)));
    } else {
      std::fprintf(stderr,
                   "usage: tarnwick-sbbf-fpr [--max-entries N] [--max-queries N] [--threads N]\n");
      return 2;
    }
  }
  std::vector<point> points;
  for (const std::uint64_t n : grid_entries)
    if (n <= max_entries)
      for (const double e : grid_errors) points.push_back({n, e});
  // Largest first, so the long points do not end up last on one thread.
  std::stable_sort(points.begin(), points.end(),
                   [](const point &a, const point &b) { return a.entries > b.entries; });
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < points.size();) measure(&points[i], max_queries);
    });
  }
  for (auto &th : pool) th.join();
  std::sort(points.begin(), points.end(), [](const point &a, const point &b) {
    return a.entries != b.entries ? a.entries < b.entries : a.error > b.error;
  });

  std::printf(
      "entries,error,blocks,bits_per_elem,plain_bits_per_elem,queries,false_positives,measured,"
      "ratio\n");
  double worst = 0;
  const point *worst_point = nullptr;
  bool failed = false;
  for (const point &p : points) {
    if (!p.ok) {
      std::fprintf(stderr, "tarnwick-sbbf-fpr: %" PRIu64 " at %g: refused or a false negative\n",
                   p.entries, p.error);
      failed = true;
      continue;
    }
    const double measured = static_cast<double>(p.positives) / static_cast<double>(p.queries);
    const double ratio = measured / p.error;
    std::printf("%" PRIu64 ",%g,%" PRIu32 ",%.3f,%.3f,%" PRIu64 ",%" PRIu64 ",%.6g,%.4f\n",
                p.entries, p.error, p.blocks, p.blocks * 256.0 / static_cast<double>(p.entries),
                p.plain_bits, p.queries, p.positives, measured, ratio);
    if (static_cast<double>(p.queries) * p.error >= 100 && ratio > worst) {
      worst = ratio;
      worst_point = &p;
    }
  }
  if (worst_point != nullptr)
    std::printf("# worst measured/target: %.4f at %" PRIu64 " entries, error %g\n", worst,
                worst_point->entries, worst_point->error);
  return failed ? 1 : 0;
}
