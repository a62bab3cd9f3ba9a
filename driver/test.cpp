// tarnwick-test: the library's console test and benchmark driver.
//
// Without options it runs a fixed correctness sequence, eleven random-fill
// runs and one timing run.  `-c ENTRIES ERROR COUNT [CACHE_SIZE]` runs one
// random-fill run, `-p ENTRIES COUNT` one timing run.
#include <fcntl.h>
#include <sys/time.h>
#include <tarnwick/bloom.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.h"

namespace {

using tarnwick::driver::to_double;
using tarnwick::driver::to_int;

// A failed check reports like a standard assertion and ends the program, but
// unlike assert() it never compiles away: every check wraps a call whose side
// effect the run needs, in Release builds too.
[[noreturn]] void check_failed(const char *text, const char *file, int line) {
  const char *slash = std::strrchr(file, '/');
  std::fflush(stdout);
  std::fprintf(stderr, "tarnwick-test: %s:%d: Check `%s' failed.\n",
               slash != nullptr ? slash + 1 : file, line, text);
  std::exit(EXIT_FAILURE);
}

#define CHECK(expr) ((expr) ? static_cast<void>(0) : check_failed(#expr, __FILE__, __LINE__))

std::int64_t now_ms() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void basic() {
  bloom bloom;
  puts("----- basic -----");

  CHECK(bloom_init(&bloom, 0, 1.0) == 1);
  CHECK(bloom_init(&bloom, 10, 0) == 1);
  CHECK(bloom.ready == 0);
  CHECK(bloom_add(&bloom, "hello world", 11) == -1);
  CHECK(bloom_check(&bloom, "hello world", 11) == -1);
  bloom_free(&bloom);

  CHECK(bloom_init(&bloom, 102, 0.1) == 0);
  CHECK(bloom.ready == 1);
  bloom_print(&bloom);

  CHECK(bloom_check(&bloom, "hello world", 11) == 0);
  CHECK(bloom_add(&bloom, "hello world", 11) == 0);
  CHECK(bloom_check(&bloom, "hello world", 11) == 1);
  CHECK(bloom_add(&bloom, "hello world", 11) > 0);
  CHECK(bloom_add(&bloom, "hello", 5) == 0);
  CHECK(bloom_add(&bloom, "hello", 5) > 0);
  CHECK(bloom_check(&bloom, "hello", 5) == 1);
  bloom_free(&bloom);
}

// Inserts `count` random 32-byte blocks and counts those the filter already
// claimed to hold.  Each block is one read of exactly 32 bytes: a short read
// is a failure, not something to complete, so the data is never stitched.
void add_random(int entries, double error, int count, unsigned int cache_size) {
  bloom bloom;
  unsigned char block[32];
  std::printf("----- add_random(%d, %f, %d, %d) -----\n", entries, error, count,
              static_cast<int>(cache_size));
  CHECK(bloom_init_size(&bloom, entries, error, cache_size) == 0);
  bloom_print(&bloom);

  int collisions = 0;
  const int fd = open("/dev/urandom", O_RDONLY);
  for (int i = 0; i < count; i++) {
    CHECK(read(fd, block, 32) == 32);
    if (bloom_add(&bloom, block, 32) != 0) collisions++;
  }
  if (fd >= 0) close(fd);
  bloom_free(&bloom);
  std::printf("added %d, collisions %d\n", count, collisions);
}

// Times `count` insertions of the integers 0..count-1, each element being the
// loop counter's own four bytes, so nothing but bloom_add runs between the
// two clock readings.
void perf_loop(int entries, int count) {
  bloom bloom;
  puts("----- perf_loop -----");
  CHECK(bloom_init(&bloom, entries, 0.001) == 0);
  bloom_print(&bloom);

  int collisions = 0;
  const std::int64_t before = now_ms();
  for (int i = 0; i < count; i++) {
    if (bloom_add(&bloom, &i, 4) != 0) collisions++;
  }
  const std::int64_t elapsed = now_ms() - before;

  std::printf("Added %d elements of size %d, took %d ms (collisions=%d)\n", count, 4,
              static_cast<int>(elapsed), collisions);
  std::printf("%d,%d,%ld\n", entries, bloom.bytes, static_cast<long>(elapsed));
  bloom_free(&bloom);
}

bool option_is(const char *arg, const char *option) { return std::strncmp(arg, option, 2) == 0; }

// The exit status of a run that got to its end.  Everything goes through
// stdout's buffer, so a write that failed (a full disk, a closed descriptor)
// may show only here, at the last flush, or as the stream's error flag from an
// earlier one; a run whose report was lost is a failed run.
int output_status() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int flush_errno = errno;
  if (flushed && std::ferror(stdout) == 0) return 0;
  if (!flushed && flush_errno != 0) {
    std::fprintf(stderr, "tarnwick-test: cannot write standard output: %s\n",
                 std::strerror(flush_errno));
  } else {
    std::fputs("tarnwick-test: cannot write standard output\n", stderr);
  }
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char **argv) {
  puts("-----------------------------");
  puts("testing tarnwick...");

  if (argc == 4 && option_is(argv[1], "-p")) {
    perf_loop(to_int(argv[2]), to_int(argv[3]));
    std::exit(output_status());
  }

  if (argc >= 2 && option_is(argv[1], "-c")) {
    if (argc == 5) {
      add_random(to_int(argv[2]), to_double(argv[3]), to_int(argv[4]), 0);
    } else if (argc == 6) {
      // Converted as a signed number, so -1 arrives as 4294967295.
      add_random(to_int(argv[2]), to_double(argv[3]), to_int(argv[4]),
                 static_cast<unsigned int>(to_int(argv[5])));
    } else {
      puts("-c ENTRIES ERROR COUNT [CACHE_SIZE]");
    }
    std::exit(output_status());
  }

  basic();
  add_random(100, 0.001, 300, 0);
  for (int i = 0; i < 10; i++) add_random(1000000, 0.001, 1000000, 0);
  perf_loop(10000000, 10000000);
  std::printf("\nBrought to you by tarnwick-%s\n", bloom_version());
  return output_status();
}
