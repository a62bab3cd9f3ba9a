// One split-block filter built by many threads, with plain stores (sbbf.h's
// sbbf_add_parallel_*).
//
// The elements are taken in rounds of `slice` per worker.  In a round each
// worker hashes its own slice and counts how many of its elements land in
// each worker's range of blocks.  After a barrier every worker reads all the
// counts, so it knows where its share of each range goes, and scatters its
// elements (block and probe word) there in input order.  After a second
// barrier each worker sets the bits of the elements of its own range.  This is
// the radix partitioning of partitioned hash joins, in one pass because the
// fan-out is only the number of workers.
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

// Elements a worker hashes in a round.  Its own entries (256 KiB) stay in its
// L2 between hashing and scattering; a round is long enough (tens of
// microseconds) that the two barriers cost a few per cent of it.
constexpr std::size_t slice = std::size_t{1} << 15;
// The counts every worker reads after the first barrier grow as the square
// of the workers, and memory stops scaling long before this many.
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
// probe word: the scatter and the bit setting need nothing else.
struct plan {
  std::uint32_t *words = nullptr;
  std::uint64_t blocks = 0;
  std::size_t count = 0;
  int *results = nullptr;
  const void *source = nullptr;  // the Elements record of the call
  work_fn work = nullptr;
  unsigned workers = 0;
  unsigned shift = 0;               // an element's bucket is its block >> shift
  unsigned row = 0;                 // counts per worker, padded to whole cache lines
  std::uint64_t *hashed = nullptr;  // workers * slice: each worker's own slice
  std::uint64_t *parted = nullptr;  // workers * slice: the round, grouped by owner
  std::uint32_t *place = nullptr;   // the same, when results: the entry's place in the round
  std::uint32_t *counts = nullptr;  // workers * row: counts[t * row + q], t's elements for q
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

// Hashes the elements [from, to) into the worker's own entries and counts
// them by owner into its row.
template <class Elements>
__attribute__((always_inline)) inline void hash_slice(plan &p, const Elements &in, unsigned t,
                                                      std::size_t from, std::size_t to) {
  std::uint32_t tally[max_workers] = {};
  std::uint64_t *const out = p.hashed + std::size_t{t} * slice;
  const std::uint64_t blocks = p.blocks;
  const unsigned shift = p.shift;
  for (std::size_t i = from; i < to; i++) {
    const std::uint64_t e = entry_of(blocks, in.hash(i));
    out[i - from] = e;
    tally[owner_of(p.owner, shift, e)]++;
  }
  std::memcpy(p.counts + std::size_t{t} * p.row, tally, sizeof(std::uint32_t) * p.workers);
}

// Where worker t's elements for each owner start in the round's grouped
// entries (all the elements for owner 0 first, within an owner the workers'
// slices in order), and the span [*begin, *end) of t's own range.
void offsets_for(const plan &p, unsigned t, std::size_t *at, std::size_t *begin, std::size_t *end) {
  std::size_t running = 0;
  for (unsigned q = 0; q < p.workers; q++) {
    std::size_t before = 0;
    std::size_t total = 0;
    for (unsigned s = 0; s < p.workers; s++) {
      const std::uint32_t c = p.counts[std::size_t{s} * p.row + q];
      before += s < t ? c : 0;
      total += c;
    }
    at[q] = running + before;
    if (q == t) {
      *begin = running;
      *end = running + total;
    }
    running += total;
  }
}

__attribute__((always_inline)) inline void scatter(plan &p, unsigned t, std::size_t n,
                                                   std::size_t first, std::size_t *at) {
  const std::uint64_t *const mine = p.hashed + std::size_t{t} * slice;
  std::uint64_t *const parted = p.parted;
  std::uint32_t *const place = p.place;
  const unsigned shift = p.shift;
  if (place == nullptr) {
    for (std::size_t k = 0; k < n; k++) parted[at[owner_of(p.owner, shift, mine[k])]++] = mine[k];
    return;
  }
  for (std::size_t k = 0; k < n; k++) {
    const std::size_t to = at[owner_of(p.owner, shift, mine[k])]++;
    parted[to] = mine[k];
    place[to] = static_cast<std::uint32_t>(first + k);
  }
}

inline std::uint32_t *block_at(std::uint32_t *words, std::uint64_t entry) {
  return words + (entry >> 32) * block_words;
}

// Sets the bits of the entries [begin, end), in order.  On a filter beyond
// the caches the blocks of the next group are fetched while the current
// group's are set, as sbbf.cpp's batches do.
template <class Op>
__attribute__((always_inline)) inline std::size_t set_range(const plan &p, std::size_t begin,
                                                            std::size_t end, std::size_t round) {
  std::uint32_t *const words = p.words;
  const std::uint64_t *const e = p.parted;
  int *const results = p.results;
  const std::uint32_t *const place = p.place;
  const bool fetch = p.blocks * block_bytes > cached_bytes;
  std::size_t ones = 0;
  for (std::size_t k = begin; fetch && k < begin + group && k < end; k++)
    __builtin_prefetch(block_at(words, e[k]), 1, 3);
  for (std::size_t g = begin; g < end; g += group) {
    const std::size_t stop = end - g < group ? end : g + group;
    for (std::size_t k = stop; fetch && k < stop + group && k < end; k++)
      __builtin_prefetch(block_at(words, e[k]), 1, 3);
    for (std::size_t k = g; k < stop; k++) {
      const int r = Op::apply(block_at(words, e[k]), low_half(e[k]));
      if (results != nullptr) results[round + place[k]] = r;
      ones += static_cast<std::size_t>(r);
    }
  }
  return ones;
}

template <class Elements, class Op>
__attribute__((always_inline)) inline std::size_t work_body(plan &p, unsigned t) {
  const Elements in = *static_cast<const Elements *>(p.source);
  const std::size_t round = std::size_t{p.workers} * slice;
  std::size_t at[max_workers];
  std::size_t ones = 0;
  for (std::size_t first = 0; first < p.count; first += round) {
    const std::size_t n = p.count - first < round ? p.count - first : round;
    const std::size_t from = std::size_t{t} * slice < n ? std::size_t{t} * slice : n;
    const std::size_t to = from + slice < n ? from + slice : n;
    hash_slice(p, in, t, first + from, first + to);
    meet(p.sync);
    std::size_t begin = 0;
    std::size_t end = 0;
    offsets_for(p, t, at, &begin, &end);
    scatter(p, t, to - from, from, at);
    meet(p.sync);
    ones += set_range<Op>(p, begin, end, first);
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

// Scratch for `workers`: each worker's slice and the round's grouped entries
// (8 bytes an element each), the places (4 bytes, only with results) and the
// counts.  One allocation, released by the caller with free().
void *allocate_scratch(plan &p, unsigned workers, bool places) {
  const std::size_t entries = std::size_t{workers} * slice;
  const std::size_t row = (max_workers * sizeof(std::uint32_t) + 63) / 64 * 64;
  const std::size_t bytes = entries * (16 + (places ? 4 : 0)) + workers * row;
  void *memory = nullptr;
  if (posix_memalign(&memory, 64, bytes) != 0) return nullptr;
  auto *base = static_cast<unsigned char *>(memory);
  p.hashed = reinterpret_cast<std::uint64_t *>(base);
  p.parted = p.hashed + entries;
  p.place = places ? reinterpret_cast<std::uint32_t *>(p.parted + entries) : nullptr;
  p.counts = reinterpret_cast<std::uint32_t *>(base + entries * (16 + (places ? 4 : 0)));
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
