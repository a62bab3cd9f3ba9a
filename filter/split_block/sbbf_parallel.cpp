// One split-block filter built by many threads, with plain stores (sbbf.h's
// sbbf_add_parallel_*).
//
// The elements are taken in rounds of `slice` per worker.  In a round each
// worker hashes its own slice and sorts it, stably, by the worker that owns
// the range of blocks each element lands in (a counting sort: count, then
// place), into runs of its own memory.  After a barrier each worker sets the
// bits of its runs in every worker's slice, the slices in input order.  This is
// the radix partitioning of partitioned hash joins, in one pass because the
// fan-out is only the number of workers.  The grouped entries are kept twice,
// for even and odd rounds, so a round needs one barrier only: a worker
// starting round r + 2 has passed the barrier of round r + 1, which every
// worker reached after setting the bits of round r.
//
// A block is written by one worker only, so no locked instruction is needed
// and no cache line of the filter moves between cores.  The elements of one
// block reach its worker in input order, so each element finds exactly the
// bits a serial build would have set before it: the answers and the bits are
// those of sbbf_add_fixed() and its kin.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sbbf_block.h"
#include "sbbf_columns.h"
#include "sbbf_layout.h"
#include "tarnwick/sbbf.h"

namespace {

using tarnwick::detail::block_add_scalar;
using tarnwick::detail::block_bytes;
using tarnwick::detail::block_words;
using tarnwick::detail::fixed_usable;
using tarnwick::detail::hash_of;
using tarnwick::detail::low_half;
using tarnwick::detail::offsets_usable;
using tarnwick::detail::refuse_all;
#if TARNWICK_SBBF_X86
using tarnwick::detail::block_add_wide;
#endif

// Elements a worker hashes in a round.  Its slice as hashed and as grouped
// (256 KiB each) stay in its L2 between hashing and sorting; a round is long
// enough (tens of microseconds) that its barrier costs a few per cent of it.
// A place in the slice fits 16 bits.
constexpr std::size_t slice = std::size_t{1} << 15;
static_assert(slice <= 65536);
// Each worker sets the bits of one run of every worker's slice a round, of
// slice / workers elements on average; memory stops scaling long before runs
// get short.
constexpr unsigned max_workers = 64;
// A worker is worth starting only for this many elements or more: starting a
// thread costs about as much as adding a few thousand elements.
constexpr std::size_t min_share = std::size_t{1} << 16;
// The block ranges are unions of 2^shift-block buckets, at most this many, so
// the owner of an element is one shift and one load from a table in L1, and
// ranges differ in size by one bucket at most (under 7 % of a range at 64
// workers, 1.5 % at 15).
constexpr unsigned max_buckets = 1024;
// About half the smallest L2 the library is tuned for: below it a filter needs
// no prefetching, as in sbbf.cpp.
constexpr std::size_t cached_bytes = std::size_t{256} << 10;
constexpr std::size_t group = 64;

// ---- the barrier -------------------------------------------------------------
// Workers meet twice a round.  A waiter spins briefly, since the others
// usually arrive within microseconds, then sleeps on a condition variable, so
// a loaded machine's descheduled worker does not cost the others their cores.
// The last to arrive resets the count before it opens the next generation;
// its acquire-release add and the release of the generation order every
// worker's writes before the barrier ahead of every read after it.
struct barrier {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t opened = PTHREAD_COND_INITIALIZER;
  unsigned parties = 0;
  std::atomic<unsigned> arrived{0};
  std::atomic<unsigned> generation{0};
};

inline void relax() {
#if TARNWICK_SBBF_X86
  _mm_pause();
#endif
}

void meet(barrier &b) {
  const unsigned now = b.generation.load(std::memory_order_acquire);
  if (b.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == b.parties) {
    b.arrived.store(0, std::memory_order_relaxed);
    pthread_mutex_lock(&b.mutex);
    b.generation.store(now + 1, std::memory_order_release);
    pthread_cond_broadcast(&b.opened);
    pthread_mutex_unlock(&b.mutex);
    return;
  }
  for (int spin = 0; spin < 2000; spin++) {
    if (b.generation.load(std::memory_order_acquire) != now) return;
    relax();
  }
  pthread_mutex_lock(&b.mutex);
  while (b.generation.load(std::memory_order_acquire) == now)
    pthread_cond_wait(&b.opened, &b.mutex);
  pthread_mutex_unlock(&b.mutex);
}

// ---- the shared plan ---------------------------------------------------------

struct plan;
using work_fn = std::size_t (*)(plan &, unsigned);

// What the workers share.  An entry is an element's block index above its
// probe word: the sort and the bit setting need nothing else.  Worker t's
// slice lives at t * slice in `hashed` (as hashed, in input order) and in
// each `parted` (grouped by owner); its run for owner q starts at
// runs[t * row + 2 q] of its slice and is runs[t * row + 2 q + 1] long.
struct plan {
  std::uint32_t *words = nullptr;
  std::uint64_t blocks = 0;
  std::size_t count = 0;
  int *results = nullptr;
  const void *source = nullptr;  // the Elements record of the call
  work_fn work = nullptr;
  unsigned workers = 0;
  unsigned shift = 0;  // an element's bucket is its block >> shift
  unsigned row = 0;    // run words a worker, padded to whole cache lines
  std::uint64_t *hashed = nullptr;
  std::uint64_t *parted[2] = {};
  std::uint16_t *place[2] = {};  // when results: each entry's place in its slice
  std::uint32_t *runs[2] = {};
  barrier sync;
  std::uint8_t owner[max_buckets] = {};
};

inline std::uint64_t entry_of(std::uint64_t blocks, std::uint64_t hash) {
  return (((hash >> 32) * blocks) >> 32) << 32 | low_half(hash);
}

inline unsigned owner_of(const std::uint8_t *owner, unsigned shift, std::uint64_t entry) {
  return owner[(entry >> 32) >> shift];
}

// ---- element sources -----------------------------------------------------------
// Element i's hash, as sbbf.cpp's batches take the same columns; the
// columns were checked before the plan was made.

struct hashed_elements {
  const std::uint64_t *hashes;
  std::uint64_t hash(std::size_t i) const { return hashes[i]; }
};

template <std::size_t width>
struct fixed_elements {
  const unsigned char *data;
  std::uint64_t hash(std::size_t i) const { return hash_of(data + i * width, width); }
};

struct any_width_elements {
  const unsigned char *data;
  std::size_t width;
  std::uint64_t hash(std::size_t i) const { return hash_of(data + i * width, width); }
};

template <class Offset>
struct offset_elements {
  const unsigned char *data;
  const Offset *offsets;
  std::uint64_t hash(std::size_t i) const {
    const auto from = static_cast<std::size_t>(offsets[i]);
    return hash_of(data + from, static_cast<std::size_t>(offsets[i + 1]) - from);
  }
};

// ---- block operations ------------------------------------------------------------

struct add_portable {
  static int apply(std::uint32_t *block, std::uint32_t low) { return block_add_scalar(block, low); }
};
#if TARNWICK_SBBF_X86
struct add_wide {
  TARNWICK_WIDE static int apply(std::uint32_t *block, std::uint32_t low) {
    return block_add_wide(block, low);
  }
};
#endif

// ---- one worker's round ------------------------------------------------------------
// The count and the placing walk the slice as four interleaved quarters (and
// a tail), each with its own counters: consecutive elements of one owner would
// otherwise wait on each other's increment through memory.  Within an owner's
// run the quarters follow one another, so the run keeps input order.

constexpr unsigned lanes = 5;  // four quarters and the tail

struct tallies {
  std::uint32_t at[lanes][max_workers];
};

template <class Elements>
__attribute__((always_inline)) inline void hash_slice(const plan &p, const Elements &in,
                                                      std::uint64_t *out, std::size_t from,
                                                      std::size_t n, tallies &c) {
  const std::uint64_t blocks = p.blocks;
  const unsigned shift = p.shift;
  const std::uint8_t *const owner = p.owner;
  const std::size_t quarter = n / 4;
  for (std::size_t k = 0; k < quarter; k++) {
    for (unsigned j = 0; j < 4; j++) {
      const std::size_t i = j * quarter + k;
      const std::uint64_t e = entry_of(blocks, in.hash(from + i));
      out[i] = e;
      c.at[j][owner_of(owner, shift, e)]++;
    }
  }
  for (std::size_t i = 4 * quarter; i < n; i++) {
    const std::uint64_t e = entry_of(blocks, in.hash(from + i));
    out[i] = e;
    c.at[4][owner_of(owner, shift, e)]++;
  }
}

// Turns the counts into where each lane's next entry for each owner goes, and
// publishes the worker's runs.
void place_runs(const plan &p, tallies &c, std::uint32_t *runs) {
  std::uint32_t next = 0;
  for (unsigned q = 0; q < p.workers; q++) {
    runs[2 * q] = next;
    for (unsigned j = 0; j < lanes; j++) {
      const std::uint32_t n = c.at[j][q];
      c.at[j][q] = next;
      next += n;
    }
    runs[2 * q + 1] = next - runs[2 * q];
  }
}

__attribute__((always_inline)) inline void sort_slice(const plan &p, const std::uint64_t *in,
                                                      std::size_t n, tallies &c, std::uint64_t *out,
                                                      std::uint16_t *place) {
  const unsigned shift = p.shift;
  const std::uint8_t *const owner = p.owner;
  const std::size_t quarter = n / 4;
  for (std::size_t k = 0; k < quarter; k++) {
    for (unsigned j = 0; j < 4; j++) {
      const std::size_t i = j * quarter + k;
      const std::uint32_t to = c.at[j][owner_of(owner, shift, in[i])]++;
      out[to] = in[i];
      if (place != nullptr) place[to] = static_cast<std::uint16_t>(i);
    }
  }
  for (std::size_t i = 4 * quarter; i < n; i++) {
    const std::uint32_t to = c.at[4][owner_of(owner, shift, in[i])]++;
    out[to] = in[i];
    if (place != nullptr) place[to] = static_cast<std::uint16_t>(i);
  }
}

inline std::uint32_t *block_at(std::uint32_t *words, std::uint64_t entry) {
  return words + (entry >> 32) * block_words;
}

// Sets the bits of n entries, in order; results[place[k]] gets entry k's
// answer.  On a filter beyond the caches the blocks of the next group are
// fetched while the current group's are set, as sbbf.cpp's batches do.
template <class Op>
__attribute__((always_inline)) inline std::size_t set_run(std::uint32_t *words, bool fetch,
                                                          const std::uint64_t *e, std::size_t n,
                                                          int *results,
                                                          const std::uint16_t *place) {
  std::size_t ones = 0;
  for (std::size_t k = 0; fetch && k < group && k < n; k++)
    __builtin_prefetch(block_at(words, e[k]), 1, 3);
  for (std::size_t g = 0; g < n; g += group) {
    const std::size_t stop = n - g < group ? n : g + group;
    for (std::size_t k = stop; fetch && k < stop + group && k < n; k++)
      __builtin_prefetch(block_at(words, e[k]), 1, 3);
    for (std::size_t k = g; k < stop; k++) {
      const int r = Op::apply(block_at(words, e[k]), low_half(e[k]));
      if (results != nullptr) results[place[k]] = r;
      ones += static_cast<std::size_t>(r);
    }
  }
  return ones;
}

template <class Elements, class Op>
__attribute__((always_inline)) inline std::size_t work_body(plan &p, unsigned t) {
  const Elements in = *static_cast<const Elements *>(p.source);
  const std::size_t round = std::size_t{p.workers} * slice;
  const bool fetch = p.blocks * block_bytes > cached_bytes;
  std::uint64_t *const hashed = p.hashed + std::size_t{t} * slice;
  std::size_t ones = 0;
  unsigned b = 0;
  for (std::size_t first = 0; first < p.count; first += round, b ^= 1U) {
    const std::size_t n = p.count - first < round ? p.count - first : round;
    const std::size_t from = std::size_t{t} * slice < n ? std::size_t{t} * slice : n;
    const std::size_t to = from + slice < n ? from + slice : n;
    tallies c{};
    hash_slice(p, in, hashed, first + from, to - from, c);
    place_runs(p, c, p.runs[b] + std::size_t{t} * p.row);
    std::uint16_t *const place = p.place[b] != nullptr ? p.place[b] + t * slice : nullptr;
    sort_slice(p, hashed, to - from, c, p.parted[b] + std::size_t{t} * slice, place);
    meet(p.sync);
    for (unsigned s = 0; s < p.workers; s++) {
      const std::uint32_t *const run = p.runs[b] + std::size_t{s} * p.row + 2 * t;
      const std::size_t at = std::size_t{s} * slice + run[0];
      ones +=
          set_run<Op>(p.words, fetch, p.parted[b] + at, run[1],
                      p.results != nullptr ? p.results + first + std::size_t{s} * slice : nullptr,
                      p.place[b] != nullptr ? p.place[b] + at : nullptr);
    }
  }
  return ones;
}

template <class Elements>
std::size_t work_portable(plan &p, unsigned t) {
  return work_body<Elements, add_portable>(p, t);
}

#if TARNWICK_SBBF_X86
template <class Elements>
TARNWICK_WIDE std::size_t work_wide(plan &p, unsigned t) {
  return work_body<Elements, add_wide>(p, t);
}
#endif

// ---- the threads -------------------------------------------------------------------

// A started worker waits at the gate until the caller knows how many started
// and has completed the plan for that many.
struct gate {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t open = PTHREAD_COND_INITIALIZER;
  bool ready = false;
};

struct worker {
  plan *p;
  gate *g;
  unsigned id;
  std::size_t ones;
  pthread_t thread;
};

void *worker_main(void *arg) {
  auto *w = static_cast<worker *>(arg);
  pthread_mutex_lock(&w->g->mutex);
  while (!w->g->ready) pthread_cond_wait(&w->g->open, &w->g->mutex);
  pthread_mutex_unlock(&w->g->mutex);
  w->ones = w->p->work(*w->p, w->id);
  return nullptr;
}

// The processors this thread may run on, which a container or taskset may
// hold below those installed.
unsigned processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1U;
}

unsigned workers_for(unsigned threads, std::size_t count) {
  unsigned w = threads == 0 ? processors_available() : threads;
  if (w > max_workers) w = max_workers;
  const std::size_t worth = count / min_share + 1;
  if (w > worth) w = static_cast<unsigned>(worth);
  return w;
}

// Buckets of 2^shift blocks, each owned by the worker whose share of the
// blocks its first block falls in; with more workers than blocks some own
// none.
void assign_blocks(plan &p) {
  p.shift = 0;
  while (((p.blocks - 1) >> p.shift) + 1 > max_buckets) p.shift++;
  const std::uint64_t buckets = ((p.blocks - 1) >> p.shift) + 1;
  for (std::uint64_t j = 0; j < buckets; j++)
    p.owner[j] = static_cast<std::uint8_t>((j << p.shift) * p.workers / p.blocks);
}

// Scratch for `workers`: each worker's slice as hashed and, for even and odd
// rounds, as grouped (8 bytes an element each), the places (2 bytes, only
// with results) and the runs.  One allocation, released by the caller with
// free().
void *allocate_scratch(plan &p, unsigned workers, bool places) {
  const std::size_t entries = std::size_t{workers} * slice;
  const std::size_t row = (2 * max_workers * sizeof(std::uint32_t) + 63) / 64 * 64;
  const std::size_t per_entry =
      3 * sizeof(std::uint64_t) + (places ? 2 * sizeof(std::uint16_t) : 0);
  void *memory = nullptr;
  if (posix_memalign(&memory, 64, entries * per_entry + 2 * workers * row) != 0) return nullptr;
  auto *base = static_cast<unsigned char *>(memory);
  p.hashed = reinterpret_cast<std::uint64_t *>(base);
  p.parted[0] = p.hashed + entries;
  p.parted[1] = p.parted[0] + entries;
  auto *rest = reinterpret_cast<unsigned char *>(p.parted[1] + entries);
  p.runs[0] = reinterpret_cast<std::uint32_t *>(rest);
  p.runs[1] = reinterpret_cast<std::uint32_t *>(rest + workers * row);
  rest += 2 * workers * row;
  if (places) {
    p.place[0] = reinterpret_cast<std::uint16_t *>(rest);
    p.place[1] = p.place[0] + entries;
  }
  p.row = static_cast<unsigned>(row / sizeof(std::uint32_t));
  return memory;
}

// Starts up to wanted - 1 threads with every signal blocked (the caller's
// handlers stay the caller's); the caller is worker 0.  Returns how many
// workers there are, counting the caller: a thread that cannot be started
// only leaves fewer.
unsigned start_workers(worker *pool, unsigned wanted) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  unsigned started = 1;
  while (started < wanted &&
         pthread_create(&pool[started].thread, nullptr, worker_main, &pool[started]) == 0)
    started++;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

// Runs the plan on `wanted` workers; false, with nothing added, when fewer
// than two could be had (no scratch, or no thread started), so that the
// caller adds serially instead.
bool run_parallel(plan &p, unsigned wanted, std::size_t *ones) {
  void *scratch = allocate_scratch(p, wanted, p.results != nullptr);
  if (scratch == nullptr) return false;
  gate g;
  worker pool[max_workers];
  for (unsigned t = 0; t < wanted; t++) pool[t] = {&p, &g, t, 0, {}};
  const unsigned workers = start_workers(pool, wanted);
  p.workers = workers;
  p.sync.parties = workers;
  if (workers > 1) assign_blocks(p);
  pthread_mutex_lock(&g.mutex);
  g.ready = true;
  pthread_cond_broadcast(&g.open);
  pthread_mutex_unlock(&g.mutex);
  // With no thread started p.work is not run at all: the caller's serial
  // call is faster than one worker's rounds.
  if (workers > 1) pool[0].ones = p.work(p, 0);
  *ones = pool[0].ones;
  for (unsigned t = 1; t < workers; t++) {
    pthread_join(pool[t].thread, nullptr);
    *ones += pool[t].ones;
  }
  std::free(scratch);
  return workers > 1;
}

template <class Elements>
bool add_parallel(sbbf *f, const Elements &in, std::size_t count, unsigned threads, int *results,
                  std::size_t *ones) {
  const unsigned wanted = workers_for(threads, count);
  if (wanted < 2) return false;
  plan p;
  p.words = f->words;
  p.blocks = f->blocks;
  p.count = count;
  p.results = results;
  p.source = &in;
  p.work = work_portable<Elements>;
#if TARNWICK_SBBF_X86
  if (f->wide != 0) p.work = work_wide<Elements>;
#endif
  return run_parallel(p, wanted, ones);
}

}  // namespace

size_t sbbf_add_parallel_hash_batch(sbbf *filter, const uint64_t *hashes, size_t count,
                                    unsigned threads, int *results) {
  if (filter == nullptr || hashes == nullptr) return refuse_all(results, count);
  std::size_t ones = 0;
  if (add_parallel(filter, hashed_elements{hashes}, count, threads, results, &ones)) return ones;
  return sbbf_add_hash_batch(filter, hashes, count, results);
}

size_t sbbf_add_parallel_fixed(sbbf *filter, const void *data, size_t width, size_t count,
                               unsigned threads, int *results) {
  if (filter == nullptr || !fixed_usable(data, width, count)) return refuse_all(results, count);
  const auto *bytes = static_cast<const unsigned char *>(data);
  std::size_t ones = 0;
  bool done = false;
  switch (width) {
    case 4:
      done = add_parallel(filter, fixed_elements<4>{bytes}, count, threads, results, &ones);
      break;
    case 8:
      done = add_parallel(filter, fixed_elements<8>{bytes}, count, threads, results, &ones);
      break;
    default:
      done = add_parallel(filter, any_width_elements{bytes, width}, count, threads, results, &ones);
      break;
  }
  return done ? ones : sbbf_add_fixed(filter, data, width, count, results);
}

size_t sbbf_add_parallel_offsets32(sbbf *filter, const void *data, const int32_t *offsets,
                                   size_t count, unsigned threads, int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  std::size_t ones = 0;
  const offset_elements<int32_t> in{static_cast<const unsigned char *>(data), offsets};
  if (add_parallel(filter, in, count, threads, results, &ones)) return ones;
  return sbbf_add_offsets32(filter, data, offsets, count, results);
}

size_t sbbf_add_parallel_offsets64(sbbf *filter, const void *data, const int64_t *offsets,
                                   size_t count, unsigned threads, int *results) {
  if (filter == nullptr || !offsets_usable(data, offsets, count)) return refuse_all(results, count);
  std::size_t ones = 0;
  const offset_elements<int64_t> in{static_cast<const unsigned char *>(data), offsets};
  if (add_parallel(filter, in, count, threads, results, &ones)) return ones;
  return sbbf_add_offsets64(filter, data, offsets, count, results);
}
