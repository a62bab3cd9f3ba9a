// Tests of the split-block filter's parallel build (sbbf.h's
// sbbf_add_parallel_*): for every form, the bits, the results and the count
// of ones are those of the serial call over the same column, on every block
// path, whatever the number of threads, and also when the threads or the
// scratch cannot be had.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_paths.h"
#include "child_report.h"
#include "filter_holder.h"  // TARNWICK_UNDER_ASAN
#include "split_block/sbbf_layout.h"

namespace {

struct release {
  void operator()(sbbf *f) const { sbbf_free(f); }
};
using filter_ptr = std::unique_ptr<sbbf, release>;

std::vector<unsigned char> bytes_of(const sbbf *f) {
  std::size_t n = 0;
  const auto *p = static_cast<const unsigned char *>(sbbf_bitset(f, &n));
  return {p, p + n};
}

// A column of `count` elements in every layout the calls take, element i
// being value i % distinct, so the second pass over the values repeats the
// first across slices and rounds.  Fixed: `width` bytes each.  The offsets
// layout: lengths 0 to 40 (the long-input hash from 32 on).
struct column {
  std::size_t width = 0;
  std::vector<unsigned char> fixed;
  std::vector<unsigned char> data;
  std::vector<std::int32_t> offsets32;
  std::vector<std::int64_t> offsets64;
  std::vector<std::uint64_t> hashes;
};

std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ULL;
  return x ^ (x >> 29);
}

column make_column(std::size_t width, std::size_t count, std::size_t distinct) {
  column c;
  c.width = width;
  c.fixed.resize(width * count);
  c.offsets32.push_back(0);
  c.offsets64.push_back(0);
  for (std::size_t i = 0; i < count; i++) {
    const std::uint64_t v = mix(i % distinct);
    for (std::size_t b = 0; b < width; b++)
      c.fixed[i * width + b] = static_cast<unsigned char>(v >> (8 * (b % 8)) ^ b);
    const std::size_t len = v % 41;
    for (std::size_t b = 0; b < len; b++) c.data.push_back(static_cast<unsigned char>(v >> b));
    c.offsets32.push_back(static_cast<std::int32_t>(c.data.size()));
    c.offsets64.push_back(static_cast<std::int64_t>(c.data.size()));
    c.hashes.push_back(sbbf_hash(&v, sizeof v));
  }
  return c;
}

// One form: the parallel call and the serial call it must equal.
struct form {
  const char *name;
  std::size_t (*parallel)(sbbf *, const column &, std::size_t, unsigned, int *);
  std::size_t (*serial)(sbbf *, const column &, std::size_t, int *);
};

const form forms[] = {
    {"fixed",
     [](sbbf *f, const column &c, std::size_t n, unsigned t, int *r) {
       return sbbf_add_parallel_fixed(f, c.fixed.data(), c.width, n, t, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_fixed(f, c.fixed.data(), c.width, n, r);
     }},
    {"hashes",
     [](sbbf *f, const column &c, std::size_t n, unsigned t, int *r) {
       return sbbf_add_parallel_hash_batch(f, c.hashes.data(), n, t, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_hash_batch(f, c.hashes.data(), n, r);
     }},
    {"offsets32",
     [](sbbf *f, const column &c, std::size_t n, unsigned t, int *r) {
       return sbbf_add_parallel_offsets32(f, c.data.data(), c.offsets32.data(), n, t, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_offsets32(f, c.data.data(), c.offsets32.data(), n, r);
     }},
    {"offsets64",
     [](sbbf *f, const column &c, std::size_t n, unsigned t, int *r) {
       return sbbf_add_parallel_offsets64(f, c.data.data(), c.offsets64.data(), n, t, r);
     },
     [](sbbf *f, const column &c, std::size_t n, int *r) {
       return sbbf_add_offsets64(f, c.data.data(), c.offsets64.data(), n, r);
     }},
};

class Parallel : public BlockPath {
 protected:
  // A filter of `blocks` blocks holding a few hundred elements of its own,
  // so that the answers depend on what was there before the call.
  filter_ptr prefilled(std::uint32_t blocks) const {
    sbbf *f = nullptr;
    EXPECT_EQ(sbbf_init_blocks(&f, blocks), BLOOM_OK);
    if (f == nullptr) return filter_ptr();
    f->wide = GetParam();
    for (std::uint64_t i = 0; i < 300; i++) sbbf_add_hash(f, mix(~i));
    return filter_ptr(f);
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, Parallel, ::testing::Values(0, 1, 2), block_path_name);

struct build_case {
  std::uint32_t blocks;
  std::size_t width;
  std::size_t count;
  unsigned threads;
};

// Filters from one block to beyond the caches (100,003 blocks, 3.2 MB: the
// parts are unions of buckets and the blocks are fetched ahead), more
// workers than blocks (a worker per 131072 elements at most), one thread, the
// processors available, more threads than the call takes; counts below and
// past the size that goes parallel and not a multiple of a round; widths 4
// and 8, 0 (every element the same, so every slice overfills one part) and
// 13 and 40 (the long-input hash).
TEST_P(Parallel, EveryFormEqualsTheSerialBuild) {
  const build_case cases[] = {
      {1, 8, 300000, 4},      {3, 4, 700000, 8},      {1000, 8, 400001, 3},
      {100003, 8, 900000, 7}, {5000, 0, 300000, 2},   {20000, 13, 500000, 5},
      {20000, 40, 400000, 4}, {65536, 4, 2000000, 0}, {65536, 8, 1000000, 200},
      {65536, 8, 300000, 1},  {4096, 8, 131071, 4},
  };
  for (const build_case &k : cases) {
    const column c = make_column(k.width, k.count, k.count * 2 / 3 + 1);
    for (const form &fm : forms) {
      SCOPED_TRACE(::testing::Message() << fm.name << " blocks " << k.blocks << " width " << k.width
                                        << " count " << k.count << " threads " << k.threads);
      auto serial = prefilled(k.blocks);
      auto parallel = prefilled(k.blocks);
      auto quiet = prefilled(k.blocks);
      std::vector<int> expected(k.count, 7);
      std::vector<int> results(k.count, 7);
      const std::size_t ones = fm.serial(serial.get(), c, k.count, expected.data());
      EXPECT_EQ(fm.parallel(parallel.get(), c, k.count, k.threads, results.data()), ones);
      EXPECT_EQ(results, expected);
      EXPECT_EQ(bytes_of(parallel.get()), bytes_of(serial.get()));
      EXPECT_EQ(fm.parallel(quiet.get(), c, k.count, k.threads, nullptr), ones);
      EXPECT_EQ(bytes_of(quiet.get()), bytes_of(serial.get()));
    }
  }
}

// Columns the calls cannot serve are refused whole, as the serial calls
// refuse them: every result -1, 0 returned, the filter untouched.
TEST_P(Parallel, RefusalsTouchNothing) {
  auto f = prefilled(5000);
  const auto before = bytes_of(f.get());
  const column c = make_column(8, 200000, 200000);
  std::vector<std::int32_t> decreasing = c.offsets32;
  decreasing[100000] = decreasing[99999] - 1;
  std::vector<std::int64_t> negative = c.offsets64;
  negative[0] = -1;
  const struct {
    const char *name;
    std::function<std::size_t(int *)> call;
  } refused[] = {
      {"no filter",
       [&](int *r) { return sbbf_add_parallel_fixed(nullptr, c.fixed.data(), 8, 200000, 4, r); }},
      {"no data",
       [&](int *r) { return sbbf_add_parallel_fixed(f.get(), nullptr, 8, 200000, 4, r); }},
      {"beyond the address space",
       [&](int *r) {
         return sbbf_add_parallel_fixed(f.get(), c.fixed.data(), SIZE_MAX / 4, 200000, 4, r);
       }},
      {"no hashes",
       [&](int *r) { return sbbf_add_parallel_hash_batch(f.get(), nullptr, 200000, 4, r); }},
      {"hashes, no filter",
       [&](int *r) {
         return sbbf_add_parallel_hash_batch(nullptr, c.hashes.data(), 200000, 4, r);
       }},
      {"no offsets",
       [&](int *r) {
         return sbbf_add_parallel_offsets32(f.get(), c.data.data(), nullptr, 200000, 4, r);
       }},
      {"offsets, decreasing",
       [&](int *r) {
         return sbbf_add_parallel_offsets32(f.get(), c.data.data(), decreasing.data(), 200000, 4,
                                            r);
       }},
      {"offsets64, negative",
       [&](int *r) {
         return sbbf_add_parallel_offsets64(f.get(), c.data.data(), negative.data(), 200000, 4, r);
       }},
      {"offsets, data missing",
       [&](int *r) {
         return sbbf_add_parallel_offsets32(f.get(), nullptr, c.offsets32.data(), 200000, 4, r);
       }},
      {"offsets64, no filter",
       [&](int *r) {
         return sbbf_add_parallel_offsets64(nullptr, c.data.data(), c.offsets64.data(), 200000, 4,
                                            r);
       }},
  };
  for (const auto &k : refused) {
    SCOPED_TRACE(k.name);
    std::vector<int> results(200000, 7);
    EXPECT_EQ(k.call(results.data()), 0U);
    EXPECT_EQ(results, std::vector<int>(200000, -1));
    EXPECT_EQ(k.call(nullptr), 0U);
    EXPECT_EQ(bytes_of(f.get()), before);
  }
  // Served: nothing at all, and empty elements with no data.
  EXPECT_EQ(sbbf_add_parallel_fixed(f.get(), nullptr, 8, 0, 4, nullptr), 0U);
  EXPECT_EQ(sbbf_add_parallel_offsets32(f.get(), nullptr, nullptr, 0, 4, nullptr), 0U);
  EXPECT_EQ(bytes_of(f.get()), before);
  auto serial = prefilled(5000);
  std::vector<int> expected(200000, 7);
  std::vector<int> results(200000, 7);
  EXPECT_EQ(sbbf_add_parallel_fixed(f.get(), nullptr, 0, 200000, 4, results.data()),
            sbbf_add_fixed(serial.get(), nullptr, 0, 200000, expected.data()));
  EXPECT_EQ(results, expected);
  EXPECT_EQ(bytes_of(f.get()), bytes_of(serial.get()));
}

// The threads other than the caller, as /proc lists this process's tasks.
int extra_threads() {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent *e = readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n - 1;
}

// The work really is shared: while a large build runs, the process has more
// threads than it had before plus the watcher, and when it has returned they
// are gone.  Repeated until the watcher has seen them, so a loaded machine
// only makes it slower.  (A sanitizer or an emulator may keep threads of its
// own: they are counted before.)
TEST(ParallelThreads, StartedAndEndedByTheCall) {
  const int before = extra_threads();
  ASSERT_GE(before, 0);
  sbbf *raw = nullptr;
  ASSERT_EQ(sbbf_init_blocks(&raw, 1U << 20), BLOOM_OK);
  filter_ptr f(raw);
  const column c = make_column(8, 4000000, 4000000);
  int most = 0;
  for (int attempt = 0; attempt < 50 && most <= before + 1; attempt++) {
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load()) most = std::max(most, extra_threads());
    });
    sbbf_add_parallel_fixed(f.get(), c.fixed.data(), 8, c.fixed.size() / 8, 4, nullptr);
    done = true;
    watcher.join();
  }
  EXPECT_GT(most, before + 1) << "no worker thread was seen";
  // A joined thread's task can stay listed for a moment after its join
  // returns (the kernel clears the joiner's word before it reaps the task;
  // under an emulator, well before), so the count is given a few seconds to
  // settle: threads left running would never leave.
  int after = extra_threads();
  for (int wait = 0; wait < 500 && after != before; wait++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = extra_threads();
  }
  EXPECT_EQ(after, before);
}

// Run in a child whose address space is capped `room` bytes above what it
// uses: the scratch (14 MB for four workers with results) and the thread
// stacks (8 MB each by default) compete for it, so with little room no
// scratch is had, with more a thread or two start and the rest cannot.  The
// build must still equal the serial one.
[[maybe_unused]] ChildReport build_with_room(std::uint64_t room) {
  alarm(120);  // a worker left waiting on one that never started would hang
  sbbf *serial = nullptr;
  sbbf *parallel = nullptr;
  if (sbbf_init_blocks(&serial, 100003) != BLOOM_OK ||
      sbbf_init_blocks(&parallel, 100003) != BLOOM_OK)
    return report(-1);
  const column c = make_column(8, 600000, 400000);
  std::vector<int> expected(600000, 7);
  std::vector<int> results(600000, 7);
  const std::size_t ones = sbbf_add_fixed(serial, c.fixed.data(), 8, 600000, expected.data());
  std::ifstream status("/proc/self/statm");
  std::uint64_t pages = 0;
  status >> pages;
  const std::uint64_t used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const rlimit cap{used + room, used + room};
  if (setrlimit(RLIMIT_AS, &cap) != 0) return skip_report("setrlimit(RLIMIT_AS) refused");
  const std::size_t got =
      sbbf_add_parallel_fixed(parallel, c.fixed.data(), 8, 600000, 4, results.data());
  // Nothing is allocated past the cap: the checks compare what is there.
  if (got != ones) return report(1);
  if (results != expected) return report(2);
  std::size_t bytes = 0;
  const void *bits = sbbf_bitset(parallel, &bytes);
  if (std::memcmp(bits, sbbf_bitset(serial, nullptr), bytes) != 0) return report(3);
  return report(0);
}

TEST(ParallelLimits, WithoutThreadsOrScratchTheBuildIsStillTheSame) {
#if defined(TARNWICK_UNDER_ASAN)
  GTEST_SKIP() << "AddressSanitizer needs the address space this test takes away";
#else
  for (const std::uint64_t room : {std::uint64_t{1} << 20, std::uint64_t{18} << 20,
                                   std::uint64_t{26} << 20, std::uint64_t{34} << 20}) {
    SCOPED_TRACE(room);
    const ChildReport r = run_in_child([room] { return build_with_room(room); });
    if (r.skipped) GTEST_SKIP() << r.why;
    EXPECT_EQ(r.result, 0);
  }
#endif
}

}  // namespace
