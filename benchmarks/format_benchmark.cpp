// Saving and loading against the plain ways of moving the same bytes, on the
// 18 MB filter (10 million elements at 0.001) and the largest one the sizing
// allows (268435008 bytes, about 256 MiB).
//
// - serialize: bloom_serialize() into a buffer, against memcpy() of the
//   serialized bytes into the same buffer.
// - deserialize: bloom_deserialize() and bloom_free(), against allocating,
//   memcpy() and free() of the array (a loader must make the array it
//   returns); the counter memcpy_ratio also sets it against memcpy() into a
//   buffer that already exists.
// - save: bloom_save(), against writing the serialized bytes to a new file
//   with write(), fsync(), rename() and fsync() of the directory.
// - load: bloom_load() and bloom_free(), against open(), read() of the file
//   into a newly allocated buffer, close() and free().
//
// - open: sbbf_open() of a saved split-block filter and sbbf_free(), checked
//   (open/) and with SBBF_OPEN_TRUST (open_trust/), against sbbf_load() and
//   sbbf_free() of the same file, on 16 MiB and 256 MiB arrays.  The file is
//   in the page cache for both, so the figures are the library's work: a
//   copy and a checksum for the load, a mapping and a checksum for the
//   checked open, a mapping alone for the trusted one.
//
// Each iteration runs both, in alternating order, and `ratio` is the
// library's time over the plain one's (for open, the open's over the
// load's).  Files go to the directory named by
// TARNWICK_BENCH_DIR, else the current one: put it on the disk to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <tarnwick/bloom.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct filter_size {
  const char *name;
  int entries;
  unsigned cache_size;
};

constexpr filter_size sizes[] = {
    {"18MB", 10000000, 0},
    {"256MiB", 149363000, 64},
};

enum class task { serialize, deserialize, save, load };

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::string bench_dir() {
  const char *d = std::getenv("TARNWICK_BENCH_DIR");
  return d != nullptr && *d != '\0' ? d : ".";
}

// A filter whose array holds pseudo-random bytes: every page is touched, as
// in a filter in use, and the checksum sees no runs of zeros.
bool make_filter(bloom *b, const filter_size &s) {
  if (bloom_init_size(b, s.entries, 0.001, s.cache_size) != 0) return false;
  std::uint64_t x = 0x9e3779b97f4a7c15U;
  for (int i = 0; i + 8 <= b->bytes; i += 8) {
    x ^= x << 13U;
    x ^= x >> 7U;
    x ^= x << 17U;
    std::memcpy(b->bit_array + i, &x, sizeof x);
  }
  return true;
}

// The plain paths allocate as the library does for a filter's array: malloc()
// and, from 2 MiB on, the kernel's advice to use huge pages.  Without it the
// two sides would differ in page faults, and through the allocator's reuse of
// each other's blocks, not in what the format costs.
unsigned char *new_array(std::size_t n) {
  auto *p = static_cast<unsigned char *>(std::malloc(n));
  constexpr std::size_t huge = std::size_t{2} << 20;
  if (p != nullptr && n >= huge) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address came from a pointer
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
  return p;
}

bool write_all(int fd, const unsigned char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool plain_save(const std::string &dir, const std::string &path,
                const std::vector<unsigned char> &bytes) {
  const std::string temp = path + ".plain-tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok && rename(temp.c_str(), path.c_str()) == 0;
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dfd >= 0 && fsync(dfd) == 0;
  if (dfd >= 0) close(dfd);
  return ok;
}

bool plain_load(const std::string &path, std::size_t n) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char *buf = new_array(n);
  std::size_t got = 0;
  while (buf != nullptr && got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  benchmark::DoNotOptimize(buf);
  std::free(buf);
  close(fd);
  return got == n;
}

// One timed run of the library's side of `t`; false on any failure.
bool library_run(task t, bloom *b, std::vector<unsigned char> &out,
                 const std::vector<unsigned char> &bytes, const std::string &path) {
  bloom loaded;
  switch (t) {
    case task::serialize:
      return bloom_serialize(b, out.data(), out.size()) == BLOOM_OK;
    case task::deserialize:
      if (bloom_deserialize(&loaded, bytes.data(), bytes.size()) != BLOOM_OK) return false;
      bloom_free(&loaded);
      return true;
    case task::save:
      return bloom_save(b, path.c_str()) == BLOOM_OK;
    case task::load:
      if (bloom_load(&loaded, path.c_str()) != BLOOM_OK) return false;
      bloom_free(&loaded);
      return true;
  }
  return false;
}

bool plain_run(task t, std::vector<unsigned char> &out, const std::vector<unsigned char> &bytes,
               const std::string &dir, const std::string &path) {
  switch (t) {
    case task::serialize:
      std::memcpy(out.data(), bytes.data(), bytes.size());
      benchmark::ClobberMemory();
      return true;
    case task::deserialize: {
      const std::size_t n = bytes.size() - 64;
      unsigned char *array = new_array(n);
      if (array == nullptr) return false;
      std::memcpy(array, bytes.data() + 64, n);
      benchmark::DoNotOptimize(array);
      benchmark::ClobberMemory();
      std::free(array);
      return true;
    }
    case task::save:
      return plain_save(dir, path + ".plain", bytes);
    case task::load:
      return plain_load(path, bytes.size());
  }
  return false;
}

void run_format(benchmark::State &state, const filter_size &s, task t) {
  bloom b;
  if (!make_filter(&b, s)) {
    state.SkipWithError("the filter could not be made");
    return;
  }
  std::vector<unsigned char> bytes(bloom_serialized_size(&b));
  std::vector<unsigned char> out(bytes.size(), 1);
  const std::string dir = bench_dir();
  const std::string path = dir + "/tarnwick_bench_" + s.name + ".filter";
  if (bloom_serialize(&b, bytes.data(), bytes.size()) != BLOOM_OK ||
      bloom_save(&b, path.c_str()) != BLOOM_OK) {
    state.SkipWithError("the filter could not be serialized or saved");
    bloom_free(&b);
    return;
  }
  double lib_s = 0;
  double plain_s = 0;
  double memcpy_s = 0;
  int round = 0;
  for (auto _ : state) {
    double lib_t = 0;
    bool ok = true;
    for (int turn = 0; turn < 2; turn++) {
      const auto t0 = clock_type::now();
      if ((turn + round) % 2 == 0) {
        ok = ok && library_run(t, &b, out, bytes, path);
        lib_t = seconds_since(t0);
      } else {
        ok = ok && plain_run(t, out, bytes, dir, path);
        plain_s += seconds_since(t0);
      }
    }
    if (t == task::deserialize) {
      // deserialize reads `bytes`; `out` is only a warm destination here.
      const auto t0 = clock_type::now();
      std::memcpy(out.data(), bytes.data(), bytes.size());
      benchmark::ClobberMemory();
      memcpy_s += seconds_since(t0);
    }
    if (!ok) {
      state.SkipWithError("a run failed");
      break;
    }
    round++;
    state.SetIterationTime(lib_t);
    lib_s += lib_t;
  }
  if (t == task::serialize && std::memcmp(out.data(), bytes.data(), bytes.size()) != 0) {
    state.SkipWithError("serialize gave other bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
  state.counters["ratio"] = lib_s / plain_s;
  state.counters["plain_ms"] = plain_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["memcpy_ratio"] = t == task::deserialize ? lib_s / memcpy_s : 0.0;
  std::remove((path + ".plain").c_str());
  std::remove(path.c_str());
  bloom_free(&b);
}

const char *task_name(task t) {
  switch (t) {
    case task::serialize:
      return "serialize";
    case task::deserialize:
      return "deserialize";
    case task::save:
      return "save";
    case task::load:
      return "load";
  }
  return "?";
}

struct split_size {
  const char *name;
  std::uint32_t blocks;
};

constexpr split_size split_sizes[] = {
    {"16MiB", std::uint32_t{1} << 19},
    {"256MiB", std::uint32_t{1} << 23},
};

bool open_and_free(const std::string &path, bool open, unsigned flags) {
  sbbf *f = nullptr;
  const int result = open ? sbbf_open(&f, path.c_str(), flags) : sbbf_load(&f, path.c_str());
  benchmark::DoNotOptimize(f);
  sbbf_free(f);
  return result == BLOOM_OK;
}

void run_open(benchmark::State &state, const split_size &s, unsigned flags) {
  std::vector<unsigned char> bits(std::size_t{s.blocks} * 32);
  std::uint64_t x = 0x9e3779b97f4a7c15U;
  for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
    x ^= x << 13U;
    x ^= x >> 7U;
    x ^= x << 17U;
    std::memcpy(bits.data() + i, &x, sizeof x);
  }
  sbbf *f = nullptr;
  const std::string path = bench_dir() + "/tarnwick_bench_open_" + s.name + ".filter";
  const bool made = sbbf_from_bitset(&f, bits.data(), bits.size()) == BLOOM_OK &&
                    sbbf_save(f, path.c_str()) == BLOOM_OK;
  sbbf_free(f);
  if (!made || !open_and_free(path, false, 0)) {  // the load also warms the page cache
    state.SkipWithError("the filter could not be saved and loaded");
    return;
  }
  double open_s = 0;
  double load_s = 0;
  int round = 0;
  for (auto _ : state) {
    double open_t = 0;
    bool ok = true;
    for (int turn = 0; turn < 2; turn++) {
      const bool open = (turn + round) % 2 == 0;
      const auto t0 = clock_type::now();
      ok = ok && open_and_free(path, open, flags);
      (open ? open_t : load_s) += seconds_since(t0);
    }
    if (!ok) {
      state.SkipWithError("a run failed");
      break;
    }
    round++;
    state.SetIterationTime(open_t);
    open_s += open_t;
  }
  state.counters["ratio"] = open_s / load_s;
  state.counters["load_ms"] = load_s * 1e3 / static_cast<double>(state.iterations());
  std::remove(path.c_str());
}

[[maybe_unused]] const bool registered = [] {
  for (const filter_size &s : sizes) {
    for (task t : {task::serialize, task::deserialize, task::save, task::load}) {
      const std::string name = std::string("format/") + task_name(t) + "/" + s.name;
      benchmark::RegisterBenchmark(name.c_str(), run_format, s, t)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(t == task::save || t == task::load ? 4 : 10);
    }
  }
  for (const split_size &s : split_sizes) {
    for (const unsigned flags : {0U, static_cast<unsigned>(SBBF_OPEN_TRUST)}) {
      const std::string name =
          std::string(flags == 0 ? "format/open/" : "format/open_trust/") + s.name;
      benchmark::RegisterBenchmark(name.c_str(), run_open, s, flags)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(10);
    }
  }
  return true;
}();

}  // namespace
