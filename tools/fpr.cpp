// tarnwick-fpr: measures the real false-positive rate of tarnwick filters over
// a grid of target rates, sizes and bucket sizes, and writes it as CSV and,
// if asked, as an SVG plot; or measures it on a user's own elements.
//
//     tarnwick-fpr [--csv FILE] [--svg FILE] [--queries N] [--max-entries N]
//                  [--seed N] [--threads N]
//     tarnwick-fpr --keys FILE --queries FILE [--error E] [--cache-size BYTES]
//                  [--csv FILE] [--threads N]
//
// Each grid point sizes a filter with bloom_init_size(entries, error,
// cache_size), adds `entries` distinct elements, checks that every one of them
// is found (a false negative is a bug and fails the run), then tests
// max(entries, N) never-added elements and counts those reported present.
// The CSV also carries the rate the sizing predicts (the library's model,
// filter/blocked/fpr_model.h), the same request through bloom_init_accurate, and the
// errors of bloom_estimate_count and bloom_estimate_fpr on that filter as it
// fills (1 % to 200 % of entries).
//
// The split-block layout (sbbf.h) is measured at the same entries and rates,
// and up to 100,000,000 entries (--max-entries), with the same elements:
// sbbf_init(entries, error), every added element checked, then enough
// never-added ones for about 20,000 false positives (from max(entries, N) to
// 50 times that).  Its columns (sbbf_*) repeat on the rows of each bucket
// size, the layout having none; entries beyond the blocked layout's grid get
// rows of their own, with cache_size 0 and the other columns empty.  A
// split-block rate clearly above 1.1 times its target fails the run, after
// the files are written.
//
// The growing filter (sbbf_grow.h) is started for 10,000 elements and grown
// to 1, 2, 5, ... 1000 times that at 0.01, 0.001 and 0.0001, on text
// elements (a host name and path made from each random number): every added
// element checked, then enough never-added ones for about 10,000 false
// positives at the bound.  Its rows come last (cache_size 0, its grow_*
// columns); its rate above the bound by more than four standard deviations
// fails the run.
//
// With --keys the elements are the lines of two files: a filter sized for the
// distinct keys gets them all, then every query line that is not a key is
// tested.  Query lines that are keys are left out of the rate (they are true
// positives, whatever the filter) and counted in their own column.
#include <sys/stat.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "blocked/fpr_model.h"
#include "fpr_svg.h"
#include "split_block/sbbf_layout.h"

namespace {

const double grid_errors[] = {0.1, 0.03, 0.01, 0.003, 0.001, 0.0003, 0.0001};
const int grid_entries[] = {1000, 10000, 100000, 1000000, 10000000};
const unsigned grid_cache_sizes[] = {4, 64, 1024, 32768};
// The split-block layout's grid goes on where the blocked one stops: its
// sizes are 64-bit and one probe touches one cache line.
const int sbbf_only_entries[] = {100000000};
// The growing filter: started for 10,000 elements and grown to 1 to 1000
// times that, at three targets.
const double grow_errors[] = {0.01, 0.001, 0.0001};
constexpr int grow_initial = 10000;
const int grow_factors[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

struct Options {
  const char *csv = nullptr;
  const char *svg = nullptr;
  std::int64_t min_queries = 1000000;
  std::int64_t max_entries = 100000000;
  std::uint64_t seed = 1;
  unsigned threads = 0;
  // The user's elements (--keys, and --queries naming a file).
  const char *keys = nullptr;
  const char *queries_file = nullptr;
  double error = 0.0;        // 0: every rate of the grid
  unsigned cache_size = 0;   // 0: the library's default
  bool split_block = false;  // --layout sbbf: the keys go into split-block filters
};

const char synopsis[] =
    "usage: tarnwick-fpr [--csv FILE] [--svg FILE] [--queries N] [--max-entries N]\n"
    "                    [--seed N] [--threads N]\n"
    "       tarnwick-fpr --keys FILE --queries FILE [--error E] [--cache-size BYTES]\n"
    "                    [--layout blocked|sbbf] [--csv FILE] [--threads N]\n";
const char description[] =
    "  measures the false-positive rate of tarnwick filters, as CSV on standard output\n"
    "  or in --csv FILE.  The first form measures a grid of filters of 1000 to\n"
    "  --max-entries (100000000; the blocked layout stops at 10000000) random elements,\n"
    "  each tested with at least --queries (1000000) never-added ones, split-block\n"
    "  filters with enough for about 20000 false positives, and a growing filter\n"
    "  started for 10000 and grown up to 1000 times that; --svg also plots it.\n"
    "  The second sizes a filter for the distinct lines of --keys, adds them, and\n"
    "  tests the lines of --queries that are not keys (lines that are keys are\n"
    "  counted apart); at --error E only, or at every rate of the grid, with buckets\n"
    "  of --cache-size bytes (32768), or in split-block filters with --layout sbbf.\n";

[[noreturn]] void usage(const std::string &problem) {
  std::fprintf(stderr, "tarnwick-fpr: %s\n%s", problem.c_str(), synopsis);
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

// Any 64-bit seed gives its own set of distinct elements, 0 included.
std::uint64_t seed_of(const char *text) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // strtoull would take "-1" as 2^64 - 1.
  if (end == text || *end != '\0' || errno != 0 || std::strchr(text, '-') != nullptr) {
    usage(std::string("--seed needs a whole number from 0 to 18446744073709551615, not '") + text +
          "'");
  }
  return v;
}

double error_of(const char *text) {
  char *end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0.0 && v < 1.0)) {
    usage(std::string("--error needs a rate above 0 and below 1, not '") + text + "'");
  }
  return v;
}

unsigned cache_size_of(const char *text) {
  const std::int64_t v = positive("--cache-size", text);
  if (v < 4 || v > 134217728 || (v & (v - 1)) != 0) {
    usage(std::string("--cache-size needs a power of two from 4 to 134217728, not '") + text + "'");
  }
  return static_cast<unsigned>(v);
}

bool is_help(const char *arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

Options parse(int argc, char **argv) {
  Options o;
  const char *queries = nullptr;  // a count, or with --keys a file
  std::vector<std::string> grid_only, keys_only, blocked_only;
  for (int i = 1; i < argc; i++) {
    const char *opt = argv[i];
    if (is_help(opt)) {
      std::fputs(synopsis, stdout);
      std::fputs(description, stdout);
      std::exit(std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1);
    }
    if (i + 1 >= argc) usage(std::string("missing value after ") + opt);
    const char *value = argv[++i];
    if (std::strcmp(opt, "--csv") == 0) {
      o.csv = value;
    } else if (std::strcmp(opt, "--svg") == 0) {
      o.svg = value;
      grid_only.emplace_back(opt);
    } else if (std::strcmp(opt, "--queries") == 0) {
      queries = value;
    } else if (std::strcmp(opt, "--max-entries") == 0) {
      o.max_entries = positive(opt, value);
      grid_only.emplace_back(opt);
    } else if (std::strcmp(opt, "--seed") == 0) {
      o.seed = seed_of(value);
      grid_only.emplace_back(opt);
    } else if (std::strcmp(opt, "--threads") == 0) {
      o.threads = static_cast<unsigned>(std::min<std::int64_t>(positive(opt, value), 1024));
    } else if (std::strcmp(opt, "--keys") == 0) {
      o.keys = value;
    } else if (std::strcmp(opt, "--error") == 0) {
      o.error = error_of(value);
      keys_only.emplace_back(opt);
    } else if (std::strcmp(opt, "--cache-size") == 0) {
      o.cache_size = cache_size_of(value);
      keys_only.emplace_back(opt);
      blocked_only.emplace_back(opt);
    } else if (std::strcmp(opt, "--layout") == 0) {
      if (std::strcmp(value, "blocked") != 0 && std::strcmp(value, "sbbf") != 0) {
        usage(std::string("--layout needs blocked or sbbf, not '") + value + "'");
      }
      o.split_block = std::strcmp(value, "sbbf") == 0;
      keys_only.emplace_back(opt);
    } else {
      usage(std::string("unknown option ") + opt);
    }
  }
  if (o.keys != nullptr) {
    if (queries == nullptr) usage("--keys needs --queries FILE, the elements to test");
    if (!grid_only.empty()) usage(grid_only.front() + " applies to the grid, not to --keys");
    if (o.split_block && !blocked_only.empty()) {
      usage(blocked_only.front() + " applies to the blocked layout, not to --layout sbbf");
    }
    o.queries_file = queries;
  } else {
    if (!keys_only.empty()) usage(keys_only.front() + " applies only with --keys");
    if (queries != nullptr) o.min_queries = positive("--queries", queries);
    if (o.max_entries < grid_entries[0]) {
      usage("--max-entries " + std::to_string(o.max_entries) +
            " leaves no grid point: the smallest has " + std::to_string(grid_entries[0]) +
            " entries");
    }
  }
  return o;
}

void add_range(bloom *b, std::uint64_t seed, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    bloom_add(b, &e, sizeof e);
  }
}

bool all_found(bloom *b, std::uint64_t seed, std::uint64_t to) {
  for (std::uint64_t i = 0; i < to; i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    if (bloom_check(b, &e, sizeof e) != 1) return false;
  }
  return true;
}

std::int64_t positives(bloom *b, std::uint64_t seed, std::uint64_t from, std::int64_t queries) {
  std::int64_t found = 0;
  for (std::uint64_t i = from; i < from + static_cast<std::uint64_t>(queries); i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    found += bloom_check(b, &e, sizeof e);
  }
  return found;
}

// The estimates' stages: a share of entries added, then the count estimate
// and (where a slot is given) the rate estimate against a measurement with
// never-added elements numbered from 2^40, beyond every added one.
struct Stage {
  double share;
  int count_slot;
  int fpr_slot;
};
const Stage stages[] = {{0.01, 0, -1}, {0.5, 1, 0}, {1.0, 2, 1}, {1.5, 3, -1}, {2.0, -1, 2}};

// Fills `b` through the stages; the measurement at 100 % is also the
// accurate filter's rate.  False when an added element is not found.
bool run_stages(tarnwick::fpr::Point &p, bloom *b, std::uint64_t seed) {
  const auto n = static_cast<double>(p.entries);
  const std::uint64_t query_base = std::uint64_t{1} << 40;
  std::uint64_t added = 0;
  for (const Stage &st : stages) {
    const auto target = static_cast<std::uint64_t>(std::llround(st.share * n));
    add_range(b, seed, added, target);
    added = target;
    if (st.count_slot >= 0) {
      const double truth = static_cast<double>(added);
      p.count_error[st.count_slot] = (bloom_estimate_count(b) - truth) / truth;
    }
    if (st.fpr_slot >= 0) {
      const std::int64_t found = positives(b, seed, query_base, p.queries);
      p.fpr_estimate[st.fpr_slot] = bloom_estimate_fpr(b);
      p.fpr_positives[st.fpr_slot] = found;
      p.fpr_measured[st.fpr_slot] = static_cast<double>(found) / static_cast<double>(p.queries);
    }
    if (st.share == 1.0 && !all_found(b, seed, added)) return false;
  }
  p.accurate_false_positives = p.fpr_positives[1];
  return true;
}

// Adds elements 0..entries-1, verifies them, then tests `queries` elements
// numbered from `entries` on; then the same request through
// bloom_init_accurate (or, where that layout cannot reach the target,
// bloom_init_size again) for its rate and the estimates.  Returns false on a
// refused sizing or a false negative.
bool measure(tarnwick::fpr::Point &p, std::uint64_t seed) {
  bloom b;
  if (bloom_init_size(&b, p.entries, p.error, p.cache_size) != 0) return false;
  const auto n = static_cast<std::uint64_t>(p.entries);
  add_range(&b, seed, 0, n);
  bool ok = all_found(&b, seed, n);
  p.hash_functions = b.hash_functions;
  p.bits = b.bits;
  p.bits_per_elem = b.bits_per_elem;
  p.false_positives = positives(&b, seed, n, p.queries);
  p.predicted = tarnwick::fpr::predict(b, p.entries).rate;
  p.plain_count_error =
      (bloom_estimate_count(&b) - static_cast<double>(n)) / static_cast<double>(n);
  bloom_free(&b);

  bloom a;
  p.reachable = bloom_init_accurate(&a, p.entries, p.error, p.cache_size) == 0;
  if (!p.reachable && bloom_init_size(&a, p.entries, p.error, p.cache_size) != 0) return false;
  p.accurate_entries = a.entries;
  p.accurate_bits = a.bits;
  p.accurate_predicted = tarnwick::fpr::predict(a, p.entries).rate;
  ok = run_stages(p, &a, seed) && ok;
  bloom_free(&a);
  return ok;
}

// The split-block filter of the same request and elements: its blocks, and
// the never-added elements numbered from `entries` on that it reports present.
// Returns false on a refused sizing or a false negative.
bool measure_split_block(tarnwick::fpr::Point &p, std::uint64_t seed) {
  sbbf *f = nullptr;
  if (sbbf_init(&f, static_cast<std::uint64_t>(p.entries), p.error) != BLOOM_OK) return false;
  p.sbbf_blocks = sbbf_blocks(f);
  // 256 bits a block.
  p.bits_per_elem = static_cast<double>(p.sbbf_blocks) * 256.0 / p.entries;
  const auto n = static_cast<std::uint64_t>(p.entries);
  for (std::uint64_t i = 0; i < n; i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    sbbf_add(f, &e, sizeof e);
  }
  bool ok = true;
  for (std::uint64_t i = 0; i < n && ok; i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    ok = sbbf_check(f, &e, sizeof e) == 1;
  }
  p.false_positives = 0;
  for (std::uint64_t i = n; i < n + static_cast<std::uint64_t>(p.queries) && ok; i++) {
    const std::uint64_t e = tarnwick::fpr::element(seed, i);
    p.false_positives += sbbf_check(f, &e, sizeof e);
  }
  sbbf_free(f);
  return ok;
}

// The growing filter's elements are text, as real keys are: element i of
// the seed's sequence written as a host name and path, about 33 bytes.
struct Texts {
  static constexpr std::size_t chunk = 4096;
  std::vector<char> text = std::vector<char>(chunk * 48);
  std::vector<const void *> data = std::vector<const void *>(chunk);
  std::vector<std::size_t> lens = std::vector<std::size_t>(chunk);

  std::size_t make(std::uint64_t seed, std::uint64_t from, std::uint64_t to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, chunk));
    for (std::size_t k = 0; k < n; k++) {
      char *at = text.data() + 48 * k;
      const std::uint64_t e = tarnwick::fpr::element(seed, from + k);
      lens[k] = static_cast<std::size_t>(
          std::snprintf(at, 48, "%" PRIu64 ".example.org/%" PRIu64, e >> 24, e & 0xffffff));
      data[k] = at;
    }
    return n;
  }
};

// Grows a filter from grow_initial to `entries` elements, checks every one,
// then tests `queries` never-added ones (numbered from 2^40).  False on a
// refused filter, a failed growth or a false negative.
bool measure_growing(tarnwick::fpr::Point &p, std::uint64_t seed) {
  sbbf_grow *g = nullptr;
  if (sbbf_grow_init(&g, p.grow_initial, p.error, 0) != BLOOM_OK) return false;
  const auto n = static_cast<std::uint64_t>(p.entries);
  Texts t;
  std::vector<int> results(Texts::chunk);
  bool ok = true;
  for (std::uint64_t at = 0; at < n && ok; at += Texts::chunk) {
    const std::size_t k = t.make(seed, at, n);
    sbbf_grow_add_batch(g, t.data.data(), t.lens.data(), k, results.data());
    ok = std::find(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(k), -1) ==
         results.begin() + static_cast<std::ptrdiff_t>(k);
  }
  for (std::uint64_t at = 0; at < n && ok; at += Texts::chunk) {
    const std::size_t k = t.make(seed, at, n);
    ok = sbbf_grow_check_batch(g, t.data.data(), t.lens.data(), k, nullptr) == k;
  }
  const std::uint64_t base = std::uint64_t{1} << 40;
  const std::uint64_t end = base + static_cast<std::uint64_t>(p.queries);
  p.false_positives = 0;
  for (std::uint64_t at = base; at < end && ok; at += Texts::chunk) {
    const std::size_t k = t.make(seed, at, end);
    p.false_positives += static_cast<std::int64_t>(
        sbbf_grow_check_batch(g, t.data.data(), t.lens.data(), k, nullptr));
  }
  p.grow_slices = sbbf_grow_slices(g);
  p.grow_bytes = sbbf_grow_bytes(g);
  p.grow_estimate = sbbf_grow_estimate_fpr(g);
  p.bits_per_elem = static_cast<double>(p.grow_bytes) * 8.0 / p.entries;
  p.sized_bytes = std::uint64_t{tarnwick_sbbf_blocks_for(n, p.error)} * 32;
  sbbf_grow_free(g);
  return ok;
}

// The user's elements: each line of a file without its newline (a last line
// needs none; a carriage return before the newline is part of the element).
struct Lines {
  std::string text;
  std::vector<std::string_view> lines;
};

// Reads the lines of `path`; false, with errno, when the file cannot be read
// to its end.
bool read_lines(const char *path, Lines &out) {
  FILE *in = std::fopen(path, "r");
  if (in == nullptr) return false;
  char chunk[65536];
  std::size_t got = 0;
  errno = 0;
  do {
    got = std::fread(chunk, 1, sizeof chunk, in);
    out.text.append(chunk, got);
  } while (got == sizeof chunk);
  const int saved = errno;
  const bool ok = std::ferror(in) == 0;
  std::fclose(in);
  if (!ok) {
    errno = saved != 0 ? saved : EIO;
    return false;
  }
  std::string_view rest = out.text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    out.lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return true;
}

// The keys, distinct, and the query lines that are none of them.
struct UserElements {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> queries;
  std::int64_t key_queries = 0;  // query lines that are keys, left out of the rate
};

// Adds the user's keys to `b`, verifies them, and counts the other queries
// reported present.  False on a false negative.
bool add_and_test(bloom *b, const UserElements &u, std::int64_t &positives) {
  for (std::string_view k : u.keys) bloom_add(b, k.data(), static_cast<int>(k.size()));
  bool ok = true;
  for (std::size_t i = 0; i < u.keys.size() && ok; i++) {
    ok = bloom_check(b, u.keys[i].data(), static_cast<int>(u.keys[i].size())) == 1;
  }
  positives = 0;
  for (std::string_view q : u.queries) {
    positives += bloom_check(b, q.data(), static_cast<int>(q.size()));
  }
  return ok;
}

// Adds the user's keys to a filter sized for them, verifies them, and tests
// the other queries; then the same through bloom_init_accurate where it
// reaches the target, with the estimates on that filter.  Returns false on a
// refused sizing or a false negative.
bool measure_user(tarnwick::fpr::Point &p, const UserElements &u) {
  bloom b;
  if (bloom_init_size(&b, p.entries, p.error, p.cache_size) != 0) return false;
  bool ok = add_and_test(&b, u, p.false_positives);
  p.hash_functions = b.hash_functions;
  p.bits = b.bits;
  p.bits_per_elem = b.bits_per_elem;
  p.predicted = tarnwick::fpr::predict(b, p.entries).rate;
  p.plain_count_error = bloom_estimate_count(&b) / p.entries - 1.0;
  bloom_free(&b);

  bloom a;
  p.reachable = bloom_init_accurate(&a, p.entries, p.error, p.cache_size) == 0;
  if (p.reachable) {
    ok = add_and_test(&a, u, p.accurate_false_positives) && ok;
    p.accurate_entries = a.entries;
    p.accurate_bits = a.bits;
    p.accurate_predicted = tarnwick::fpr::predict(a, p.entries).rate;
    p.count_error[2] = bloom_estimate_count(&a) / p.entries - 1.0;
    p.fpr_estimate[1] = bloom_estimate_fpr(&a);
    p.fpr_measured[1] = p.accurate_measured();
    p.fpr_positives[1] = p.accurate_false_positives;
    bloom_free(&a);
  }
  return ok;
}

// The split-block filter of the user's keys: sbbf_init for the distinct
// keys, every key checked, the other queries counted.  False on a refused
// sizing or a false negative.
bool measure_user_split_block(tarnwick::fpr::Point &p, const UserElements &u) {
  sbbf *f = nullptr;
  if (sbbf_init(&f, static_cast<std::uint64_t>(p.entries), p.error) != BLOOM_OK) return false;
  p.sbbf_blocks = sbbf_blocks(f);
  p.bits_per_elem = static_cast<double>(p.sbbf_blocks) * 256.0 / p.entries;
  for (std::string_view k : u.keys) sbbf_add(f, k.data(), k.size());
  bool ok = true;
  for (std::size_t i = 0; i < u.keys.size() && ok; i++) {
    ok = sbbf_check(f, u.keys[i].data(), u.keys[i].size()) == 1;
  }
  p.false_positives = 0;
  for (std::string_view q : u.queries) p.false_positives += sbbf_check(f, q.data(), q.size());
  sbbf_free(f);
  return ok;
}

// Opens a new file beside `path` under a unique name, with the permissions a
// newly created `path` would get; the caller renames it over `path` once it is
// complete, so that a reader never sees half a table and a failed run leaves
// the old file as it was.
FILE *open_beside(const std::string &path, std::string &temp) {
  temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return nullptr;
  const mode_t mask = umask(0);
  umask(mask);
  FILE *out = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    close(fd);
    unlink(temp.c_str());
  }
  return out;
}

// The split-block columns of the grid, from that layout's point.
void write_split_block(FILE *out, const tarnwick::fpr::Point &s) {
  std::fprintf(out, ",%" PRIu32 ",%" PRIu64 ",%.4f,%" PRId64 ",%" PRId64 ",%.6g", s.sbbf_blocks,
               std::uint64_t{s.sbbf_blocks} * 32, s.bits_per_elem, s.queries, s.false_positives,
               s.measured());
}

// The grid's columns: the request, bloom_init_size's filter and its rate;
// the same request through bloom_init_accurate; the estimates on that filter
// as it fills.
void write_grid_row(FILE *out, const tarnwick::fpr::Point &p) {
  std::fprintf(out, ",%d,%d,%d,%" PRId64 ",%.6g,%.6g", p.reachable ? 1 : 0, p.accurate_entries,
               p.accurate_bits, p.accurate_false_positives, p.accurate_measured(),
               p.accurate_predicted);
  for (double e : p.count_error) std::fprintf(out, ",%.5f", e);
  std::fprintf(out, ",%.5f", p.plain_count_error);
  for (int i = 0; i < 3; i++) {
    std::fprintf(out, ",%.6g,%.6g,%" PRId64, p.fpr_estimate[i], p.fpr_measured[i],
                 p.fpr_positives[i]);
  }
}

// Flushes the table; a file is renamed over `path`, or removed on failure.
bool finish_csv(FILE *out, const char *path, const std::string &temp) {
  const bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
  if (path == nullptr) return ok;
  if (std::fclose(out) == 0 && ok && std::rename(temp.c_str(), path) == 0) return true;
  unlink(temp.c_str());
  return false;
}

// With `key_queries` (>= 0, the --keys form) the measured rate over the
// target, the query lines left out as keys, and the same keys through
// bloom_init_accurate with the estimates on that filter; else the grid's
// columns (write_grid_row).
constexpr std::size_t grow_columns = 10;

bool write_csv(const char *path, const std::vector<tarnwick::fpr::Point> &points,
               std::int64_t key_queries = -1) {
  std::string temp;
  FILE *out = path != nullptr ? open_beside(path, temp) : stdout;
  if (out == nullptr) return false;
  if (key_queries >= 0 && !points.empty() && points.front().split_block) {
    // The --keys form through split-block filters: the layout has no
    // buckets, hash count or second sizing, so its table has its own columns.
    std::fputs(
        "layout,entries,error,blocks,bytes,bits_per_elem,queries,false_positives,"
        "measured_rate,measured_over_target,key_queries\n",
        out);
    for (const tarnwick::fpr::Point &p : points) {
      std::fprintf(
          out,
          "sbbf,%d,%g,%" PRIu32 ",%" PRIu64 ",%.4f,%" PRId64 ",%" PRId64 ",%.6g,%.4g,%" PRId64 "\n",
          p.entries, p.error, p.sbbf_blocks, std::uint64_t{p.sbbf_blocks} * 32, p.bits_per_elem,
          p.queries, p.false_positives, p.measured(), p.measured() / p.error, key_queries);
    }
    return finish_csv(out, path, temp);
  }
  std::fprintf(out,
               "cache_size,entries,error,hash_functions,bits,bits_per_elem,queries,"
               "false_positives,measured_rate,predicted_rate%s\n",
               key_queries >= 0
                   ? ",measured_over_target,key_queries,accurate_reachable,accurate_entries,"
                     "accurate_bits,accurate_false_positives,accurate_measured_rate,"
                     "accurate_predicted_rate,accurate_over_target,count_error,plain_count_error,"
                     "fpr_estimate"
                   : ",accurate_reachable,accurate_entries,accurate_bits,"
                     "accurate_false_positives,accurate_measured_rate,accurate_predicted_rate,"
                     "count_error_1,count_error_50,count_error_100,count_error_150,"
                     "plain_count_error_100,fpr_estimate_50,fpr_measured_50,fpr_positives_50,"
                     "fpr_estimate_100,fpr_measured_100,fpr_positives_100,fpr_estimate_200,"
                     "fpr_measured_200,fpr_positives_200,sbbf_blocks,sbbf_bytes,"
                     "sbbf_bits_per_elem,sbbf_queries,sbbf_false_positives,sbbf_measured_rate,"
                     "grow_initial,grow_slices,grow_bytes,grow_bits_per_elem,sized_bytes,"
                     "grow_memory_ratio,grow_queries,grow_false_positives,grow_measured_rate,"
                     "grow_estimate_fpr");
  const auto split_block_of = [&](const tarnwick::fpr::Point &p) {
    return std::find_if(points.begin(), points.end(), [&](const tarnwick::fpr::Point &s) {
      return s.split_block && s.entries == p.entries && s.error == p.error;
    });
  };
  for (const tarnwick::fpr::Point &p : points) {
    if (p.split_block || p.growing) continue;
    std::fprintf(out, "%u,%d,%g,%d,%d,%.4f,%" PRId64 ",%" PRId64 ",%.6g,%.6g", p.cache_size,
                 p.entries, p.error, p.hash_functions, p.bits, p.bits_per_elem, p.queries,
                 p.false_positives, p.measured(), p.predicted);
    if (key_queries >= 0) {
      std::fprintf(out, ",%.4g,%" PRId64 ",%d,%d,%d,%" PRId64 ",%.6g,%.6g,%.4g,%.5f,%.5f,%.6g",
                   p.measured() / p.error, key_queries, p.reachable ? 1 : 0, p.accurate_entries,
                   p.accurate_bits, p.accurate_false_positives, p.accurate_measured(),
                   p.accurate_predicted, p.accurate_measured() / p.error, p.count_error[2],
                   p.plain_count_error, p.fpr_estimate[1]);
    } else {
      write_grid_row(out, p);
      const auto s = split_block_of(p);
      if (s != points.end()) {
        write_split_block(out, *s);
      } else {
        std::fputs(std::string(6, ',').c_str(), out);
      }
      std::fputs(std::string(grow_columns, ',').c_str(), out);
    }
    std::fputc('\n', out);
  }
  // The split-block points beyond the blocked layout's grid: the 27 columns
  // after the request are that layout's.
  for (const tarnwick::fpr::Point &s : points) {
    if (!s.split_block || std::find(std::begin(grid_entries), std::end(grid_entries), s.entries) !=
                              std::end(grid_entries)) {
      continue;
    }
    std::fprintf(out, "0,%d,%g%s", s.entries, s.error, std::string(27, ',').c_str());
    write_split_block(out, s);
    std::fputs(std::string(grow_columns, ',').c_str(), out);
    std::fputc('\n', out);
  }
  // The growing filter's points: the request, then empty columns up to its
  // own.
  for (const tarnwick::fpr::Point &g : points) {
    if (!g.growing) continue;
    std::fprintf(out, "0,%d,%g%s", g.entries, g.error, std::string(27 + 6, ',').c_str());
    std::fprintf(out,
                 ",%" PRIu64 ",%" PRIu32 ",%" PRIu64 ",%.4f,%" PRIu64 ",%.4f,%" PRId64 ",%" PRId64
                 ",%.6g,%.6g\n",
                 g.grow_initial, g.grow_slices, g.grow_bytes, g.bits_per_elem, g.sized_bytes,
                 static_cast<double>(g.grow_bytes) / static_cast<double>(g.sized_bytes), g.queries,
                 g.false_positives, g.measured(), g.grow_estimate);
  }
  return finish_csv(out, path, temp);
}

// Measures every point, spread over `threads` threads (0: one per core);
// false when any measurement failed, each one reported by `failed_one`.
bool measure_all(std::vector<tarnwick::fpr::Point> &points, unsigned threads,
                 const std::function<bool(tarnwick::fpr::Point &)> &measure_one,
                 const std::function<void(const tarnwick::fpr::Point &)> &failed_one) {
  // Points are independent filters, so the results do not depend on how many
  // threads there are.
  threads = threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(points.size()));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < points.size();) {
        if (!measure_one(points[i])) {
          failed_one(points[i]);
          failed = true;
        }
      }
    });
  }
  for (std::thread &t : pool) t.join();
  return !failed;
}

[[noreturn]] void cannot_read(const char *what, const char *path) {
  std::fprintf(stderr, "tarnwick-fpr: cannot read %s '%s': %s\n", what, path, std::strerror(errno));
  std::exit(2);
}

// The --keys form; returns the exit status.
int measure_user_elements(const Options &o) {
  Lines keys, queries;
  if (!read_lines(o.keys, keys)) cannot_read("--keys", o.keys);
  if (!read_lines(o.queries_file, queries)) cannot_read("--queries", o.queries_file);

  UserElements u;
  const std::unordered_set<std::string_view> key_set(keys.lines.begin(), keys.lines.end());
  u.keys.assign(key_set.begin(), key_set.end());
  for (std::string_view q : queries.lines) {
    if (key_set.count(q) != 0) {
      u.key_queries++;
    } else {
      u.queries.push_back(q);
    }
  }
  // One element of more than INT_MAX bytes would need a file of 2 GiB.
  const auto too_long = [](std::string_view line) { return line.size() > INT_MAX; };
  if (std::any_of(keys.lines.begin(), keys.lines.end(), too_long) ||
      std::any_of(queries.lines.begin(), queries.lines.end(), too_long)) {
    std::fprintf(stderr, "tarnwick-fpr: a line is longer than %d bytes\n", INT_MAX);
    return 2;
  }
  if (u.keys.empty()) {
    std::fprintf(stderr, "tarnwick-fpr: --keys '%s' has no lines\n", o.keys);
    return 2;
  }
  if (u.keys.size() > static_cast<std::size_t>(INT_MAX)) {
    std::fprintf(stderr, "tarnwick-fpr: --keys '%s' has more than %d distinct lines\n", o.keys,
                 INT_MAX);
    return 2;
  }
  if (u.queries.empty()) {
    std::fprintf(stderr,
                 "tarnwick-fpr: every line of --queries '%s' is a key: no rate to measure\n",
                 o.queries_file);
    return 2;
  }

  std::vector<tarnwick::fpr::Point> points;
  const std::vector<double> errors =
      o.error != 0.0 ? std::vector<double>{o.error}
                     : std::vector<double>(std::begin(grid_errors), std::end(grid_errors));
  for (double error : errors) {
    tarnwick::fpr::Point p;
    p.split_block = o.split_block;
    p.cache_size = o.split_block ? 0 : o.cache_size != 0 ? o.cache_size : 32768;
    p.entries = static_cast<int>(u.keys.size());
    p.error = error;
    p.queries = static_cast<std::int64_t>(u.queries.size());
    points.push_back(p);
  }
  const bool ok = measure_all(
      points, o.threads,
      [&](tarnwick::fpr::Point &p) {
        return p.split_block ? measure_user_split_block(p, u) : measure_user(p, u);
      },
      [](const tarnwick::fpr::Point &p) {
        std::fprintf(stderr,
                     "tarnwick-fpr: %sfilter (%d, %g, %u) refused or lost a key (a false "
                     "negative: a bug)\n",
                     p.split_block ? "split-block " : "", p.entries, p.error, p.cache_size);
      });
  if (!ok) return 1;
  if (!write_csv(o.csv, points, u.key_queries)) {
    std::fprintf(stderr, "tarnwick-fpr: cannot write %s\n", o.csv != nullptr ? o.csv : "output");
    return 1;
  }
  return 0;
}

// sbbf_init promises an expected rate of at most `error`.  A split-block
// point that expects at least 100 false positives and counts more than 1.1
// times that, by more than four standard deviations of the count (a Poisson
// count's is its square root), is a sizing fault, not chance.  Reports each
// such point.
//
// sbbf_grow_init promises a rate of at most `error` at every size: a growing
// point with at least 100 false positives expected at the bound that counts
// more than the bound by four standard deviations fails too.
bool within_promise(const std::vector<tarnwick::fpr::Point> &points) {
  bool ok = true;
  for (const tarnwick::fpr::Point &p : points) {
    if (p.growing) {
      const double bound = static_cast<double>(p.queries) * p.error;
      if (bound >= 100 && static_cast<double>(p.false_positives) > bound + 4 * std::sqrt(bound)) {
        std::fprintf(stderr,
                     "tarnwick-fpr: growing filter (%" PRIu64
                     " grown to %d, %g) measured %.4g, "
                     "%.3g times its bound\n",
                     p.grow_initial, p.entries, p.error, p.measured(), p.measured() / p.error);
        ok = false;
      }
      continue;
    }
    const double expected = static_cast<double>(p.queries) * p.error;
    if (!p.split_block || expected < 100) continue;
    const double bound = 1.1 * expected;
    if (static_cast<double>(p.false_positives) > bound + 4 * std::sqrt(bound)) {
      std::fprintf(stderr,
                   "tarnwick-fpr: split-block filter (%d, %g) measured %.4g, %.3g times its "
                   "target\n",
                   p.entries, p.error, p.measured(), p.measured() / p.error);
      ok = false;
    }
  }
  return ok;
}

int measure_grid(const Options &o) {
  std::vector<tarnwick::fpr::Point> points;
  // The growing points first, the largest leading, then the split-block
  // ones likewise, so that the longest measurements do not end up last on
  // one thread.  About 10,000 false positives at the bound each.
  for (auto f = std::rbegin(grow_factors); f != std::rend(grow_factors); ++f) {
    const int entries = grow_initial * *f;
    if (entries > o.max_entries) continue;
    for (double error : grow_errors) {
      tarnwick::fpr::Point p;
      p.growing = true;
      p.grow_initial = grow_initial;
      p.entries = entries;
      p.error = error;
      const std::int64_t least = std::max<std::int64_t>(entries, o.min_queries);
      p.queries = std::clamp<std::int64_t>(std::llround(10000.0 / error), least, 50 * least);
      points.push_back(p);
    }
  }
  std::vector<int> sbbf_entries(std::begin(grid_entries), std::end(grid_entries));
  sbbf_entries.insert(sbbf_entries.end(), std::begin(sbbf_only_entries),
                      std::end(sbbf_only_entries));
  std::sort(sbbf_entries.begin(), sbbf_entries.end(), std::greater<>());
  for (int entries : sbbf_entries) {
    if (entries > o.max_entries) continue;
    for (double error : grid_errors) {
      tarnwick::fpr::Point p;
      p.split_block = true;
      p.entries = entries;
      p.error = error;
      // About 20,000 false positives: a measured rate within 1 % or so.
      const std::int64_t least = std::max<std::int64_t>(entries, o.min_queries);
      p.queries = std::clamp<std::int64_t>(std::llround(20000.0 / error), least, 50 * least);
      points.push_back(p);
    }
  }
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

  const bool ok = measure_all(
      points, o.threads,
      [&](tarnwick::fpr::Point &p) {
        if (p.growing) return measure_growing(p, o.seed);
        return p.split_block ? measure_split_block(p, o.seed) : measure(p, o.seed);
      },
      [](const tarnwick::fpr::Point &p) {
        if (p.growing) {
          std::fprintf(stderr, "tarnwick-fpr: growing filter (%d, %g) refused or lost an element\n",
                       p.entries, p.error);
        } else if (p.split_block) {
          std::fprintf(stderr,
                       "tarnwick-fpr: split-block filter (%d, %g) refused or lost an element\n",
                       p.entries, p.error);
        } else {
          std::fprintf(stderr, "tarnwick-fpr: filter (%d, %g, %u) refused or lost an element\n",
                       p.entries, p.error, p.cache_size);
        }
      });
  if (!ok) return 1;

  if (!write_csv(o.csv, points)) {
    std::fprintf(stderr, "tarnwick-fpr: cannot write %s\n", o.csv != nullptr ? o.csv : "output");
    return 1;
  }
  const std::vector<std::string> notes = {
      "each point: entries elements added,",
      "then tests max(entries, " + std::to_string(o.min_queries) + ")",
      "never-added ones (split-block: enough for",
      "about 20,000 false positives); seed " + std::to_string(o.seed)};
  if (o.svg != nullptr && !tarnwick::fpr::write_svg(o.svg, points, grid_cache_sizes, notes)) {
    std::fprintf(stderr, "tarnwick-fpr: cannot write %s\n", o.svg);
    return 1;
  }
  return within_promise(points) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  try {
    return o.keys != nullptr ? measure_user_elements(o) : measure_grid(o);
  } catch (const std::bad_alloc &) {
    std::fputs("tarnwick-fpr: out of memory\n", stderr);
    return 1;
  }
}
