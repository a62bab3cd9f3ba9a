#include "filter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace tarnwick_cli {

namespace {

// Hashes kept for one parallel add (16 MiB): thousands of records a thread
// at any thread count, so starting the threads costs little beside it.
constexpr std::size_t parallel_batch = std::size_t{1} << 21;
// Below this size a filter's adds are not what a command waits for: its
// blocks sit in the caches or near them, one thread's batch sets them faster
// than the reader and hasher threads bring records, and the parallel path's
// kept hashes and per-thread scratch (16 MiB plus about 3 MiB a thread) would
// be most of the process's memory (a 2 MB filter's build then took four times
// the memory of a serial one, no faster).  From here the kept hashes and the
// scratch of 15 threads stay within the filter's own size.
constexpr std::size_t parallel_filter_bytes = std::size_t{64} << 20;

}  // namespace

const char *layout_key(Layout layout) {
  switch (layout) {
    case Layout::blocked:
      return "blocked";
    case Layout::split_block:
      return "sbbf";
    case Layout::growing:
      return "grow";
  }
  return "?";
}

const char *layout_name(Layout layout) {
  switch (layout) {
    case Layout::blocked:
      return "blocked";
    case Layout::split_block:
      return "split-block";
    case Layout::growing:
      return "growing split-block";
  }
  return "?";
}

Filter::~Filter() { clear(); }

void Filter::clear() {
  if (loaded_.layout != 0) {
    // The loader's record owns whichever filter it holds.
    tarnwick_close(&loaded_);
  } else {
    sbbf_free(sbbf_);
    sbbf_grow_free(grow_);
  }
  bloom_free(&bloom_);
  bloom_ = bloom{};
  sbbf_ = nullptr;
  grow_ = nullptr;
  layout_ = Layout::blocked;
  mapped_ = false;
}

Filter::Created Filter::create(const Sizing &sizing) {
  layout_ = sizing.layout;
  if (sizing.layout == Layout::growing) {
    // As for a split-block filter: a refusal is a first slice beyond 2^31
    // blocks (it is sized at a quarter of the rate).
    switch (sbbf_grow_init(&grow_, sizing.entries, sizing.error, 0)) {
      case BLOOM_OK:
        return Created::ok;
      case BLOOM_E_NOMEM:
        return Created::no_memory;
      default:
        return Created::too_large;
    }
  }
  if (sizing.layout == Layout::split_block) {
    // sbbf_init() meets the rate at every size it accepts, and the command
    // line has checked the count and the rate: a refusal is a size beyond
    // 2^31 blocks.
    switch (sbbf_init(&sbbf_, sizing.entries, sizing.error)) {
      case BLOOM_OK:
        return Created::ok;
      case BLOOM_E_NOMEM:
        return Created::no_memory;
      default:
        return Created::too_large;
    }
  }
  if (sizing.entries > INT_MAX) return Created::too_large;
  const int entries = static_cast<int>(sizing.entries);
  // Both initialisers leave every field untouched when they refuse the
  // sizing and fill them in when only the allocation failed; the command
  // line has checked everything but the size, so a refusal is the size.
  bloom_ = bloom{};
  const int got = sizing.exact
                      ? bloom_init_size(&bloom_, entries, sizing.error, sizing.bucket_bytes)
                      : bloom_init_accurate(&bloom_, entries, sizing.error, sizing.bucket_bytes);
  if (got == 0) return Created::ok;
  if (bloom_.bytes != 0) return Created::no_memory;
  // The formula's bits, -n ln(p) / ln(2)^2: below one, no array is small
  // enough; otherwise the refusal was the upper limit.
  const double ln2 = std::log(2.0);
  if (-static_cast<double>(entries) * std::log(sizing.error) / (ln2 * ln2) < 1) {
    return Created::too_small;
  }
  if (sizing.exact) return Created::too_large;
  // Tell an unreachable rate from a size no sizing accepts.
  bloom plain{};
  if (bloom_init_size(&plain, entries, sizing.error, sizing.bucket_bytes) != 0) {
    return plain.bytes != 0 ? Created::no_memory : Created::too_large;
  }
  bloom_free(&plain);
  return Created::unreachable;
}

namespace {

// A pipe whose writer closed it without a byte: told before the loader reads
// it, since a pipe's bytes can be read once.  Waits, as the loader would,
// for a first byte or the writer's end.
bool writer_left_nothing(int fd) {
  pollfd polled{fd, POLLIN, 0};
  while (poll(&polled, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int waiting = 0;
  return (polled.revents & POLLHUP) != 0 && (polled.revents & POLLIN) == 0 &&
         ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

}  // namespace

int Filter::load(const char *path, bool mapped) {
  clear();
  // The descriptor is the tool's own, so that what the loader read can be
  // told from an empty file afterwards: the library calls both damaged.
  const int fd = path == nullptr ? -1 : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return BLOOM_E_IO;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return BLOOM_E_IO;
  }
  if (S_ISFIFO(st.st_mode) && writer_left_nothing(fd)) {
    close(fd);
    return empty;
  }
  // Mapped (a regular file of the split-block layout, for the commands that
  // only read it): the page cache's pages in place of a copy, so a query of
  // a few records against a large filter costs the checksum's pass, not a
  // copy of the file.  A pipe or device is read once, bounded by the header.
  const int code = tarnwick_open_fd(&loaded_, fd, mapped ? 0U : TARNWICK_OPEN_COPY);
  const int saved = errno;
  // Nothing read: a regular file of no bytes (not one of /proc's, which say 0
  // whatever they hold), or a device that gave none and stayed at 0.
  const bool nothing = code == BLOOM_E_CORRUPT &&
                       (S_ISREG(st.st_mode) ? st.st_size == 0 && lseek(fd, 0, SEEK_CUR) == 0
                                            : lseek(fd, 0, SEEK_CUR) == 0);
  close(fd);
  errno = saved;
  if (code != BLOOM_OK) return nothing ? empty : code;
  switch (loaded_.layout) {
    case BLOOM_LAYOUT_SPLIT_BLOCK:
      layout_ = Layout::split_block;
      sbbf_ = loaded_.split_block;
      mapped_ = mapped && S_ISREG(st.st_mode);
      break;
    case BLOOM_LAYOUT_GROWING:
      layout_ = Layout::growing;
      grow_ = loaded_.growing;
      break;
    default:
      layout_ = Layout::blocked;
      break;
  }
  return BLOOM_OK;
}

int Filter::save(const char *path) const {
  switch (layout_) {
    case Layout::blocked:
      return bloom_save(blocked(), path);
    case Layout::split_block:
      return sbbf_save(sbbf_, path);
    case Layout::growing:
      break;
  }
  return sbbf_grow_save(grow_, path);
}

const std::size_t *Filter::wide_lengths(const Batch &batch) {
  const auto count = static_cast<std::size_t>(batch.count);
  if (lengths_.size() < count) lengths_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    lengths_[i] = static_cast<std::size_t>(batch.lengths[i]);
  }
  return lengths_.data();
}

int Filter::add(const Batch &batch) {
  if (layout_ == Layout::blocked) {
    return bloom_add_batch(blocked(), batch.records, batch.lengths, batch.count, nullptr);
  }
  if (layout_ == Layout::growing) {
    // A record is refused (-1) only when its new slice could not be made;
    // every record has bytes, so nothing else is.
    const auto count = static_cast<std::size_t>(batch.count);
    if (results_.size() < count) results_.resize(count);
    const std::size_t ones =
        batch.hashes != nullptr
            ? sbbf_grow_add_hash_batch(grow_, batch.hashes, count, results_.data())
            : sbbf_grow_add_batch(grow_, batch.records, wide_lengths(batch), count,
                                  results_.data());
    const auto end = results_.begin() + static_cast<std::ptrdiff_t>(count);
    return std::find(results_.begin(), end, -1) != end ? -1 : static_cast<int>(ones);
  }
  if (batch.hashes != nullptr && threads_ != 1 &&
      std::size_t{sbbf_blocks(sbbf_)} * 32 >= parallel_filter_bytes) {
    pending_.insert(pending_.end(), batch.hashes, batch.hashes + batch.count);
    return pending_.size() < parallel_batch ? 0 : flush();
  }
  if (batch.hashes != nullptr) {
    return static_cast<int>(
        sbbf_add_hash_batch(sbbf_, batch.hashes, static_cast<std::size_t>(batch.count), nullptr));
  }
  return static_cast<int>(sbbf_add_batch(sbbf_, batch.records, wide_lengths(batch),
                                         static_cast<std::size_t>(batch.count), nullptr));
}

int Filter::flush() {
  if (pending_.empty()) return 0;
  const std::size_t ones =
      sbbf_add_parallel_hash_batch(sbbf_, pending_.data(), pending_.size(), threads_, nullptr);
  pending_.clear();
  return static_cast<int>(ones);
}

int Filter::check(const Batch &batch, int *results) {
  if (layout_ == Layout::blocked) {
    return bloom_check_batch(blocked(), batch.records, batch.lengths, batch.count, results);
  }
  if (layout_ == Layout::growing) {
    const auto count = static_cast<std::size_t>(batch.count);
    return static_cast<int>(
        batch.hashes != nullptr
            ? sbbf_grow_check_hash_batch(grow_, batch.hashes, count, results)
            : sbbf_grow_check_batch(grow_, batch.records, wide_lengths(batch), count, results));
  }
  if (batch.hashes != nullptr) {
    return static_cast<int>(
        sbbf_check_hash_batch(sbbf_, batch.hashes, static_cast<std::size_t>(batch.count), results));
  }
  return static_cast<int>(sbbf_check_batch(sbbf_, batch.records, wide_lengths(batch),
                                           static_cast<std::size_t>(batch.count), results));
}

int Filter::combine(const Filter &other, bool intersect) {
  if (layout_ != other.layout_) return BLOOM_E_MISMATCH;
  if (layout_ == Layout::growing) return BLOOM_E_ARGUMENT;
  if (layout_ == Layout::split_block) {
    return intersect ? sbbf_intersect(sbbf_, other.sbbf_) : sbbf_merge(sbbf_, other.sbbf_);
  }
  return intersect ? bloom_intersect(blocked(), other.blocked())
                   : bloom_merge(blocked(), other.blocked());
}

Facts Filter::facts() const {
  if (layout_ == Layout::growing) {
    long long set = 0;
    std::uint32_t blocks = 0;
    for (std::uint32_t i = 0; i < sbbf_grow_slices(grow_); ++i) {
      set += sbbf_bits_set(sbbf_grow_slice(grow_, i));
      blocks += sbbf_blocks(sbbf_grow_slice(grow_, i));
    }
    const auto bytes = static_cast<long long>(sbbf_grow_bytes(grow_));
    return Facts{Layout::growing,
                 sbbf_grow_initial(grow_),
                 sbbf_grow_error(grow_),
                 bytes * 8,
                 bytes,
                 0,
                 0,
                 0,
                 blocks,
                 set,
                 static_cast<double>(set) / static_cast<double>(bytes * 8),
                 sbbf_grow_estimate_count(grow_),
                 sbbf_grow_estimate_fpr(grow_),
                 sbbf_grow_slices(grow_),
                 sbbf_grow_growth(grow_),
                 sbbf_grow_count(grow_)};
  }
  if (layout_ == Layout::split_block) {
    const long long set = sbbf_bits_set(sbbf_);
    const std::uint32_t blocks = sbbf_blocks(sbbf_);
    const long long bits = static_cast<long long>(blocks) * 256;
    return Facts{Layout::split_block,
                 sbbf_entries(sbbf_),
                 sbbf_error(sbbf_),
                 bits,
                 bits / 8,
                 0,
                 0,
                 0,
                 blocks,
                 set,
                 static_cast<double>(set) / static_cast<double>(bits),
                 sbbf_estimate_count(sbbf_),
                 sbbf_estimate_fpr(sbbf_),
                 0,
                 0,
                 0};
  }
  const bloom &b = *blocked();
  const long long set = bloom_bits_set(&b);
  return Facts{Layout::blocked,
               static_cast<std::uint64_t>(b.entries),
               b.error,
               b.bits,
               b.bytes,
               b.hash_functions,
               b.buckets,
               b.bucket_bytes,
               0,
               set,
               static_cast<double>(set) / static_cast<double>(b.bits),
               bloom_estimate_count(&b),
               bloom_estimate_fpr(&b),
               0,
               0,
               0};
}

}  // namespace tarnwick_cli
