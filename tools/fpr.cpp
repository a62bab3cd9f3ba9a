// tarnwick-fpr: measures the real false-positive rate of tarnwick filters over
// a grid of target rates, sizes and bucket sizes, and writes it as CSV and,
// if asked, as an SVG plot.
//
//     tarnwick-fpr [--csv FILE] [--svg FILE] [--queries N] [--max-entries N]
//                  [--seed N] [--threads N]
//
// Each grid point sizes a filter with bloom_init_size(entries, error,
// cache_size), adds `entries` distinct elements, checks that every one of them
// is found (a false negative is a bug and fails the run), then tests
// max(entries, N) never-added elements and counts those reported present.
// The CSV also carries the rate the sizing predicts (fpr_model.h).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tarnwick/bloom.h>
#include "fpr_model.h"
#include "fpr_svg.h"

namespace {

const double grid_errors[] = {0.1, 0.03, 0.01, 0.003, 0.001, 0.0003, 0.0001};
const int grid_entries[] = {1000, 10000, 100000, 1000000, 10000000};
const unsigned grid_cache_sizes[] = {4, 64, 1024, 32768};

struct Options {
  const char *csv = nullptr;
  const char *svg = nullptr;
  std::int64_t min_queries = 1000000;
  std::int64_t max_entries = 10000000;
  std::uint64_t seed = 1;
  unsigned threads = 0;
};

[[noreturn]] void usage(const char *problem) {
  std::fprintf(stderr,
               "tarnwick-fpr: %s\n"
               "usage: tarnwick-fpr [--csv FILE] [--svg FILE] [--queries N] [--max-entries N]\n"
               "                    [--seed N] [--threads N]\n",
               problem);
  std::exit(2);
}

std::int64_t positive(const char *option, const char *text) {
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 1) {
    usage((std::string(option) + " needs a positive integer, not '" + text + "'").c_str());
  }
  return v;
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const char *opt = argv[i];
    if (i + 1 >= argc) usage((std::string("missing value after ") + opt).c_str());
    const char *value = argv[++i];
    if (std::strcmp(opt, "--csv") == 0) {
      o.csv = value;
    } else if (std::strcmp(opt, "--svg") == 0) {
      o.svg = value;
    } else if (std::strcmp(opt, "--queries") == 0) {
      o.min_queries = positive(opt, value);
    } else if (std::strcmp(opt, "--max-entries") == 0) {
      o.max_entries = positive(opt, value);
    } else if (std::strcmp(opt, "--seed") == 0) {
      o.seed = static_cast<std::uint64_t>(positive(opt, value));
    } else if (std::strcmp(opt, "--threads") == 0) {
      o.threads = static_cast<unsigned>(std::min<std::int64_t>(positive(opt, value), 1024));
    } else {
      usage((std::string("unknown option ") + opt).c_str());
    }
  }
  return o;
}

// Adds elements 0..entries-1, verifies them, then tests `queries` elements
// numbered from `entries` on.  Returns false on a refused sizing or a false
// negative.
bool measure(tarnwick::fpr::Point &p, std::uint64_t seed) {
  bloom b;
  if (bloom_init_size(&b, p.entries, p.error, p.cache_size) != 0) return false;
  const auto n = static_cast<std::uint64_t>(p.entries);
  for (std::uint64_t i = 0; i < n; i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    bloom_add(&b, &e, sizeof e);
  }
  bool ok = true;
  for (std::uint64_t i = 0; i < n && ok; i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    ok = bloom_check(&b, &e, sizeof e) == 1;
  }
  std::int64_t positives = 0;
  for (std::uint64_t i = n; i < n + static_cast<std::uint64_t>(p.queries); i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    positives += bloom_check(&b, &e, sizeof e);
  }
  p.hash_functions = b.hash_functions;
  p.bits = b.bits;
  p.bits_per_elem = b.bits_per_elem;
  p.false_positives = positives;
  p.predicted = tarnwick::fpr::predict(b, p.entries).rate;
  bloom_free(&b);
  return ok;
}

bool write_csv(const char *path, const std::vector<tarnwick::fpr::Point> &points) {
  FILE *out = path != nullptr ? std::fopen(path, "w") : stdout;
  if (out == nullptr) return false;
  std::fprintf(out,
               "cache_size,entries,error,hash_functions,bits,bits_per_elem,queries,"
               "false_positives,measured_rate,predicted_rate\n");
  for (const tarnwick::fpr::Point &p : points) {
    std::fprintf(out, "%u,%d,%g,%d,%d,%.4f,%" PRId64 ",%" PRId64 ",%.6g,%.6g\n", p.cache_size,
                 p.entries, p.error, p.hash_functions, p.bits, p.bits_per_elem, p.queries,
                 p.false_positives, p.measured(), p.predicted);
  }
  const bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
  return (path != nullptr ? std::fclose(out) == 0 : true) && ok;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);

  std::vector<tarnwick::fpr::Point> points;
  for (unsigned cache_size : grid_cache_sizes) {
    for (int entries : grid_entries) {
      if (entries > o.max_entries) continue;
      for (double error : grid_errors) {
        tarnwick::fpr::Point p;
        p.cache_size = cache_size;
        p.entries = entries;
        p.error = error;
        p.queries = std::max<std::int64_t>(entries, o.min_queries);
        points.push_back(p);
      }
    }
  }

  // Grid points are independent filters, so they are spread over threads;
  // the results do not depend on how many.
  unsigned threads = o.threads != 0 ? o.threads : std::max(1U, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(points.size()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < points.size();) {
        if (!measure(points[i], o.seed)) {
          std::fprintf(stderr, "tarnwick-fpr: filter (%d, %g, %u) refused or lost an element\n",
                       points[i].entries, points[i].error, points[i].cache_size);
          failed = true;
        }
      }
    });
  }
  for (std::thread &t : pool) t.join();
  if (failed) return 1;

  if (!write_csv(o.csv, points)) {
    std::fprintf(stderr, "tarnwick-fpr: cannot write %s\n", o.csv != nullptr ? o.csv : "output");
    return 1;
  }
  const std::vector<std::string> notes = {
      "each point: entries elements added,",
      "then tests max(entries, " + std::to_string(o.min_queries) + ")",
      "never-added ones; seed " + std::to_string(o.seed)};
  if (o.svg != nullptr && !tarnwick::fpr::write_svg(o.svg, points, grid_cache_sizes, notes)) {
    std::fprintf(stderr, "tarnwick-fpr: cannot write %s\n", o.svg);
    return 1;
  }
  return 0;
}
