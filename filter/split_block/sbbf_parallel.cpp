// One split-block filter built by many threads, with plain stores (sbbf.h's
// sbbf_add_parallel_*).
//
// The elements are taken in rounds of eight slices per worker.  The filter's
// blocks are cut into parts, a few per worker, each a range of blocks.  In a
// round the workers take slices as they come free, hash each and sort it,
// stably, by the part each element lands in (a counting sort: count, then
// place), into a run per part.  After a barrier they take parts as they come
// free and set the bits of each part's runs, the slices in input order.  This
// is the radix partitioning of partitioned hash joins, in one pass because the
// fan-out is small.  Taking work as it comes keeps the cores busy when one
// of them runs slower (a loaded machine, a skewed column) rather than
// leaving the others waiting for it at the barrier.  The sorted slices are
// kept twice, for even and odd rounds, so a round needs one barrier only: a
// worker starting round r + 2 has passed the barrier of round r + 1, which
// every worker reached after setting the bits of round r.
//
// A part is written by one worker at a time, so no locked instruction is
// needed and no line of the filter is shared between cores.  The elements of
// one block reach it in input order, so each element finds exactly the bits a
// serial build would have set before it: the answers and the bits are those
// of sbbf_add_fixed() and its kin.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory/memory.h"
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

// Elements in a slice.  A slice as hashed and as sorted (128 KiB each) stays
// in its worker's L2 between hashing and sorting, and a place in it fits 16
// bits.
constexpr std::size_t slice = std::size_t{1} << 14;
static_assert(slice <= 65536);
// A round's barrier costs the workers their wake-up when one of them waits
// asleep, which on a loaded machine is most rounds: eight slices a worker
// (half a million elements at four workers) took 0.6 to 0.8 of the time of
// two at 8 threads, on 21 MB and 315 MB filters, for four times the scratch.
constexpr unsigned slices_per_worker = 8;
constexpr unsigned parts_per_worker = 4;
// A part's runs average slice / (4 * workers) elements; memory stops scaling
// long before they get short.
constexpr unsigned max_workers = 64;
constexpr unsigned max_parts = max_workers * parts_per_worker;
// A worker is worth starting only for this many elements or more: starting a
// thread costs about as much as adding a few thousand elements.
constexpr std::size_t min_share = std::size_t{1} << 17;
// The parts are unions of 2^shift-block buckets, at most this many, so the
// part of an element is one shift and one load from a table in L1, and parts
// differ in size by one bucket at most (under 25 % of a part at 256 parts,
// 6 % at 60).
constexpr unsigned max_buckets = 1024;
static_assert(max_parts <= 256);  // a part fits the table's bytes
// About half the smallest L2 the library is tuned for: below it a filter needs
// no prefetching, as in sbbf.cpp.
constexpr std::size_t cached_bytes = std::size_t{256} << 10;
// How far ahead of the bit setting a block is fetched, in elements: enough to
// cover a miss to memory at a few nanoseconds an element.
constexpr unsigned fetch_distance = 128;

// ---- the barrier -------------------------------------------------------------
// Workers meet once a round.  A waiter spins briefly, since the others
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

// `last` runs in the last worker to arrive, before any is let through.
template <class Last>
void meet(barrier &b, Last last) {
  const unsigned now = b.generation.load(std::memory_order_acquire);
  if (b.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == b.parties) {
    b.arrived.store(0, std::memory_order_relaxed);
    last();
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

// A counter of claimed work on a line of its own.
struct alignas(64) claim {
  std::atomic<unsigned> next{0};
};

// What the workers share.  An entry is an element's block index above its
// probe word: the sort and the bit setting need nothing else.  Slice k of a
// round is at k * stride in each `parted` (sorted by part); its run for part q
// starts at runs[2 (k parts + q)] of the slice's region and is
// runs[2 (k parts + q) + 1] long.  Each worker hashes into its own `hashed`
// slice when a slice needs two passes.
struct plan {
  std::uint32_t *words = nullptr;
  std::uint64_t blocks = 0;
  std::size_t count = 0;
  int *results = nullptr;
  const void *source = nullptr;  // the Elements record of the call
  work_fn work = nullptr;
  unsigned workers = 0;
  unsigned slices = 0;  // a round's
  unsigned parts = 0;
  unsigned shift = 0;      // an element's bucket is its block >> shift
  std::uint32_t room = 0;  // entries a part may take of a slice's region, in one pass
  std::size_t stride = 0;  // entries between slices' regions: at least slice, parts * room
  std::uint64_t *hashed = nullptr;
  std::uint64_t *parted[2] = {};
  std::uint16_t *place[2] = {};  // when results: each entry's place in its slice
  std::uint32_t *runs[2] = {};
  claim next_slice[2];
  claim next_part[2];
  barrier sync;
  std::uint8_t part[max_buckets] = {};
};

inline std::uint64_t entry_of(std::uint64_t blocks, std::uint64_t hash) {
  return (((hash >> 32) * blocks) >> 32) << 32 | low_half(hash);
}

inline unsigned part_of(const std::uint8_t *part, unsigned shift, std::uint64_t entry) {
  return part[(entry >> 32) >> shift];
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

// ---- hashing and sorting a slice ---------------------------------------------------
// The count and the placing walk the slice as four interleaved quarters (and
// a tail), each with its own counters: consecutive elements of one part would
// otherwise wait on each other's increment through memory.  Within a part's
// run the quarters follow one another, so the run keeps input order.

constexpr unsigned lanes = 5;  // four quarters and the tail

struct tallies {
  std::uint32_t at[lanes][max_parts];
};

template <class Elements>
__attribute__((always_inline)) inline void hash_slice(const plan &p, const Elements &in,
                                                      std::uint64_t *out, std::size_t from,
                                                      std::size_t n, tallies &c) {
  const std::uint64_t blocks = p.blocks;
  const unsigned shift = p.shift;
  const std::uint8_t *const part = p.part;
  const std::size_t quarter = n / 4;
  for (std::size_t k = 0; k < quarter; k++) {
    for (unsigned j = 0; j < 4; j++) {
      const std::size_t i = j * quarter + k;
      const std::uint64_t e = entry_of(blocks, in.hash(from + i));
      out[i] = e;
      c.at[j][part_of(part, shift, e)]++;
    }
  }
  for (std::size_t i = 4 * quarter; i < n; i++) {
    const std::uint64_t e = entry_of(blocks, in.hash(from + i));
    out[i] = e;
    c.at[4][part_of(part, shift, e)]++;
  }
}

// Turns the counts into where each lane's next entry for each part goes, and
// publishes the slice's runs.
void place_runs(const plan &p, tallies &c, std::uint32_t *runs) {
  std::uint32_t next = 0;
  for (std::size_t q = 0; q < p.parts; q++) {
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
  const std::uint8_t *const part = p.part;
  const std::size_t quarter = n / 4;
  for (std::size_t k = 0; k < quarter; k++) {
    for (unsigned j = 0; j < 4; j++) {
      const std::size_t i = j * quarter + k;
      const std::uint32_t to = c.at[j][part_of(part, shift, in[i])]++;
      out[to] = in[i];
      if (place != nullptr) place[to] = static_cast<std::uint16_t>(i);
    }
  }
  for (std::size_t i = 4 * quarter; i < n; i++) {
    const std::uint32_t to = c.at[4][part_of(part, shift, in[i])]++;
    out[to] = in[i];
    if (place != nullptr) place[to] = static_cast<std::uint16_t>(i);
  }
}

// The one pass: each part gets `room` entries of the slice's region, a
// quarter more than its share plus a margin, and the entries go straight to
// their part's next place as they are hashed.  A uniform hash overfills a
// part's room about once in millions of slices (six standard deviations and
// more at up to 60 parts, four at 256); a column with many repeats overfills
// it early in the slice.  Either way the pass stops and says so, and the slice
// is counted first, then placed, from its hashes.
template <class Elements>
__attribute__((always_inline)) inline bool place_directly(const plan &p, const Elements &in,
                                                          std::size_t from, std::size_t n,
                                                          std::uint64_t *out, std::uint16_t *place,
                                                          std::uint32_t *runs) {
  const std::uint64_t blocks = p.blocks;
  const unsigned shift = p.shift;
  const std::uint8_t *const part = p.part;
  const std::uint32_t room = p.room;
  struct {
    std::uint32_t at, end;
  } next[max_parts];
  for (unsigned q = 0; q < p.parts; q++) next[q] = {q * room, (q + 1) * room};
  for (std::size_t i = 0; i < n; i++) {
    const std::uint64_t e = entry_of(blocks, in.hash(from + i));
    auto &to = next[part_of(part, shift, e)];
    if (to.at == to.end) return false;
    out[to.at] = e;
    if (place != nullptr) place[to.at] = static_cast<std::uint16_t>(i);
    to.at++;
  }
  for (std::size_t q = 0; q < p.parts; q++) {
    runs[2 * q] = static_cast<std::uint32_t>(q) * room;
    runs[2 * q + 1] = next[q].at - static_cast<std::uint32_t>(q) * room;
  }
  return true;
}

// Slice k of the round from `first`, into its region of parted[b].
template <class Elements>
__attribute__((always_inline)) inline void take_slice(plan &p, const Elements &in, unsigned t,
                                                      unsigned b, std::size_t first, std::size_t n,
                                                      unsigned k) {
  const std::size_t from = std::size_t{k} * slice;
  const std::size_t len = n - from < slice ? n - from : slice;
  std::uint64_t *const out = p.parted[b] + k * p.stride;
  std::uint16_t *const place = p.place[b] != nullptr ? p.place[b] + k * p.stride : nullptr;
  std::uint32_t *const runs = p.runs[b] + std::size_t{2} * k * p.parts;
  if (place_directly(p, in, first + from, len, out, place, runs)) return;
  std::uint64_t *const hashed = p.hashed + std::size_t{t} * slice;
  tallies c{};
  hash_slice(p, in, hashed, first + from, len, c);
  place_runs(p, c, runs);
  sort_slice(p, hashed, len, c, out, place);
}

// ---- setting a part's bits -----------------------------------------------------

inline std::uint32_t *block_at(std::uint32_t *words, std::uint64_t entry) {
  return words + (entry >> 32) * block_words;
}

// Walks part q's runs in slice order, `fetch_distance` entries ahead of the
// bit setting, fetching their blocks: a pointer into the current run and
// what is left of it, so an entry costs a compare, a load and the fetch.
struct fetcher {
  const std::uint64_t *parted;
  const std::uint32_t *runs;  // the round's, at part q of slice 0
  std::size_t stride;         // run words between slices
  std::size_t region;         // entries between slices
  unsigned slices;
  unsigned k = 0;
  const std::uint64_t *at = nullptr;
  std::uint32_t left = 0;

  void next(std::uint32_t *words) {
    while (left == 0) {
      if (k == slices) return;
      at = parted + k * region + runs[k * stride];
      left = runs[k * stride + 1];
      k++;
    }
    __builtin_prefetch(block_at(words, *at++), 1, 3);
    left--;
  }
};

// One run's bits, and its results where they are kept.
template <class Op, bool fetch, bool keep>
__attribute__((always_inline)) inline std::size_t set_run(std::uint32_t *words, fetcher &ahead,
                                                          const std::uint64_t *e, std::uint32_t n,
                                                          int *results,
                                                          const std::uint16_t *place) {
  std::size_t ones = 0;
  for (std::uint32_t i = 0; i < n; i++) {
    if constexpr (fetch) ahead.next(words);
    const int r = Op::apply(block_at(words, e[i]), low_half(e[i]));
    if constexpr (keep) results[place[i]] = r;
    ones += static_cast<std::size_t>(r);
  }
  return ones;
}

template <class Op, bool fetch, bool keep>
__attribute__((always_inline)) inline std::size_t set_part_as(const plan &p, unsigned b,
                                                              std::size_t first, unsigned slices,
                                                              unsigned q) {
  std::uint32_t *const words = p.words;
  const std::uint64_t *const parted = p.parted[b];
  const std::uint32_t *const runs = p.runs[b] + std::size_t{2} * q;
  const std::size_t stride = std::size_t{2} * p.parts;
  fetcher ahead{parted, runs, stride, p.stride, slices};
  if constexpr (fetch)
    for (unsigned d = 0; d < fetch_distance; d++) ahead.next(words);
  std::size_t ones = 0;
  for (unsigned k = 0; k < slices; k++) {
    const std::size_t begin = k * p.stride + runs[k * stride];
    int *const results = keep ? p.results + first + std::size_t{k} * slice : nullptr;
    const std::uint16_t *const place = keep ? p.place[b] + begin : nullptr;
    ones += set_run<Op, fetch, keep>(words, ahead, parted + begin, runs[k * stride + 1], results,
                                     place);
  }
  return ones;
}

template <class Op>
__attribute__((always_inline)) inline std::size_t set_part(const plan &p, unsigned b,
                                                           std::size_t first, unsigned slices,
                                                           unsigned q) {
  const bool fetch = p.blocks * block_bytes > cached_bytes;
  const bool keep = p.results != nullptr;
  if (fetch) {
    return keep ? set_part_as<Op, true, true>(p, b, first, slices, q)
                : set_part_as<Op, true, false>(p, b, first, slices, q);
  }
  return keep ? set_part_as<Op, false, true>(p, b, first, slices, q)
              : set_part_as<Op, false, false>(p, b, first, slices, q);
}

// ---- a worker ------------------------------------------------------------------

template <class Elements, class Op>
__attribute__((always_inline)) inline std::size_t work_body(plan &p, unsigned t) {
  const Elements in = *static_cast<const Elements *>(p.source);
  const std::size_t round = std::size_t{p.slices} * slice;
  std::size_t ones = 0;
  unsigned b = 0;
  for (std::size_t first = 0; first < p.count; first += round, b ^= 1U) {
    const std::size_t n = p.count - first < round ? p.count - first : round;
    const auto slices = static_cast<unsigned>((n + slice - 1) / slice);
    for (unsigned k; (k = p.next_slice[b].next.fetch_add(1, std::memory_order_relaxed)) < slices;)
      take_slice(p, in, t, b, first, n, k);
    // The claims of this round's parts and of the next round's slices start
    // over; both counters were last used before the previous barrier.
    meet(p.sync, [&p, b] {
      p.next_part[b].next.store(0, std::memory_order_relaxed);
      p.next_slice[b ^ 1U].next.store(0, std::memory_order_relaxed);
    });
    for (unsigned q; (q = p.next_part[b].next.fetch_add(1, std::memory_order_relaxed)) < p.parts;)
      ones += set_part<Op>(p, b, first, slices, q);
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

// Buckets of 2^shift blocks, each in the part that its first block's share
// of the blocks falls in; with more parts than blocks some are empty.
void assign_blocks(plan &p) {
  p.shift = 0;
  while (((p.blocks - 1) >> p.shift) + 1 > max_buckets) p.shift++;
  const std::uint64_t buckets = ((p.blocks - 1) >> p.shift) + 1;
  for (std::uint64_t j = 0; j < buckets; j++)
    p.part[j] = static_cast<std::uint8_t>((j << p.shift) * p.parts / p.blocks);
}

// The plan for `workers`: its slices and parts, and each part's room in a
// slice's region for the one pass (see place_directly()).
void size_plan(plan &p, unsigned workers) {
  p.workers = workers;
  p.slices = workers * slices_per_worker;
  p.parts = workers * parts_per_worker;
  const auto share = static_cast<std::uint32_t>(slice / p.parts);
  p.room = (share + share / 4 + 16 + 7) / 8 * 8;
  p.stride = std::size_t{p.room} * p.parts;
  if (p.stride < slice) p.stride = slice;
}

// Scratch for a plan: each worker's hashed slice and, for even and odd
// rounds, the round's sorted slices (8 bytes an element each, and about 1.25
// times as many), their places (2 bytes, only with results) and their runs.
// With `memory`, lays the plan out in it.
std::size_t lay_out(plan &p, void *memory) {
  const bool places = p.results != nullptr;
  const std::size_t round = std::size_t{p.slices} * p.stride;
  const std::size_t runs = std::size_t{p.slices} * 2 * p.parts;
  const std::size_t hashed = std::size_t{p.workers} * slice;
  if (memory != nullptr) {
    p.hashed = static_cast<std::uint64_t *>(memory);
    p.parted[0] = p.hashed + hashed;
    p.parted[1] = p.parted[0] + round;
    p.runs[0] = reinterpret_cast<std::uint32_t *>(p.parted[1] + round);
    p.runs[1] = p.runs[0] + runs;
    p.place[0] = places ? reinterpret_cast<std::uint16_t *>(p.runs[1] + runs) : nullptr;
    p.place[1] = places ? p.place[0] + round : nullptr;
  }
  return (hashed + 2 * round) * sizeof(std::uint64_t) + 2 * runs * sizeof(std::uint32_t) +
         (places ? 2 * round * sizeof(std::uint16_t) : 0);
}

// Enough for any number of workers up to `wanted`, since fewer may start.
// Allocated as the filters' arrays are, so that a few huge pages rather than
// a thousand small ones are faulted in by each call (over a millisecond for
// eight workers, as much as adding a few hundred thousand elements).
void *allocate_scratch(plan &p, unsigned wanted) {
  std::size_t bytes = 0;
  for (unsigned w = 2; w <= wanted; w++) {
    size_plan(p, w);
    const std::size_t need = lay_out(p, nullptr);
    bytes = need > bytes ? need : bytes;
  }
  return tarnwick::detail::tarnwick_allocate_array(bytes);
}

// Starts up to wanted - 1 threads with the signals sent to the process
// blocked, so that they reach the caller's threads as before; the faults a
// worker itself may raise (SIGBUS from a mapped file another program
// truncates) stay unblocked, so that the caller's handler sees them rather
// than the kernel ending the process.  The caller is worker 0.  Returns how
// many workers there are, counting the caller: a thread that cannot be
// started only leaves fewer.
unsigned start_workers(worker *pool, unsigned wanted) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL, SIGTRAP}) sigdelset(&all, fault);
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
  void *scratch = allocate_scratch(p, wanted);
  if (scratch == nullptr) return false;
  gate g;
  worker pool[max_workers];
  for (unsigned t = 0; t < wanted; t++) pool[t] = {&p, &g, t, 0, {}};
  const unsigned workers = start_workers(pool, wanted);
  size_plan(p, workers);
  lay_out(p, scratch);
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
