#include "filter.h"

#include <fcntl.h>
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
  bloom_free(&bloom_);
  bloom_ = bloom{};
  sbbf_free(sbbf_);
  sbbf_ = nullptr;
  sbbf_grow_free(grow_);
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

// Fills buffer[0, size) from fd, stopping early only at end of file: the
// bytes read, or -1 with errno.
long long read_up_to(int fd, unsigned char *buffer, std::size_t size) {
  std::size_t used = 0;
  while (used < size) {
    const ssize_t got = read(fd, buffer + used, size - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    used += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(used);
}

// The longest file any layout writes: a growing filter's header, its table
// of at most 64 slices (1 KiB) and 64 slices of at most 2^31 - 1 blocks of 32
// bytes (a split-block file has one such array, a blocked one stops at 2^28
// bytes).
constexpr std::uint64_t header_bytes = 64;
constexpr std::uint64_t longest_file =
    header_bytes + 1024 + 64 * (((std::uint64_t{1} << 31) - 1) * 32);

}  // namespace

int Filter::load(const char *path, bool mapped) {
  struct stat st {};
  if (path != nullptr && stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return load_stream(path);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return empty;
  }
  // Each loader decides on the header alone (64 bytes) that a file of the
  // other layout is BLOOM_E_LAYOUT, before it allocates or reads the array,
  // so trying one loader first costs a file of the other layout one open and
  // one short read.  Mapped, the split-block layout (the default) goes
  // first: a query of a few records against a large filter then costs the
  // checksum's pass over the page cache, not a copy of the file.
  if (mapped) {
    layout_ = Layout::split_block;
    const int split = sbbf_open(&sbbf_, path, 0);
    // A regular file's, where its file system can map it.
    mapped_ = split == BLOOM_OK && S_ISREG(st.st_mode);
    if (split != BLOOM_E_LAYOUT) return split;
  }
  layout_ = Layout::blocked;
  const int blocked = bloom_load(&bloom_, path);
  if (blocked != BLOOM_E_LAYOUT) return blocked;
  const int split = sbbf_load(&sbbf_, path);
  if (split == BLOOM_OK) layout_ = Layout::split_block;
  if (split != BLOOM_E_LAYOUT) return split;
  const int grown = sbbf_grow_load(&grow_, path);
  if (grown == BLOOM_OK) layout_ = Layout::growing;
  return grown;
}

int Filter::load_stream(const char *path) {
  // A pipe or device can be read only once, so its bytes are read here and
  // the layout taken from them.  The header comes first and is judged alone:
  // a stream that is no filter (/dev/zero, a gigabyte of text) is refused
  // after 64 bytes, and one that is read at most its declared length plus
  // one byte, enough to tell a wrong length, however much follows.  The
  // buffer grows as bytes arrive, never to a length only claimed.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BLOOM_E_IO;
  unsigned char *bytes = static_cast<unsigned char *>(std::malloc(header_bytes));
  std::size_t capacity = header_bytes;
  long long got = bytes == nullptr ? 0 : read_up_to(fd, bytes, header_bytes);
  int code = bytes == nullptr ? BLOOM_E_NOMEM : got < 0 ? BLOOM_E_IO : BLOOM_OK;
  auto used = static_cast<std::size_t>(got < 0 ? 0 : got);
  if (code == BLOOM_OK && used == 0) code = empty;
  if (code == BLOOM_OK) {
    const int layout = bloom_file_layout(bytes, used);
    // With the header alone the length is always wrong (BLOOM_E_CORRUPT):
    // any other refusal is final.
    if (layout < 0 && (layout != -BLOOM_E_CORRUPT || used < header_bytes)) code = -layout;
  }
  if (code == BLOOM_OK) {
    std::uint64_t array = 0;
    for (int i = 7; i >= 0; --i) array = array << 8 | bytes[16 + i];  // little-endian
    const std::uint64_t wanted =
        array > longest_file - header_bytes ? longest_file + 1 : header_bytes + array + 1;
    while (code == BLOOM_OK && used == capacity && capacity < wanted) {
      const std::uint64_t next = std::min<std::uint64_t>(wanted, capacity * 2 + 65536);
      auto *bigger = static_cast<unsigned char *>(std::realloc(bytes, next));
      if (bigger == nullptr) {
        code = BLOOM_E_NOMEM;
        break;
      }
      bytes = bigger;
      capacity = static_cast<std::size_t>(next);
      got = read_up_to(fd, bytes + used, capacity - used);
      if (got < 0) code = BLOOM_E_IO;
      used += static_cast<std::size_t>(got < 0 ? 0 : got);
    }
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  if (code == BLOOM_OK) {
    const int layout = bloom_file_layout(bytes, used);
    if (layout < 0) {
      code = -layout;
    } else if (layout == BLOOM_LAYOUT_SPLIT_BLOCK) {
      layout_ = Layout::split_block;
      code = sbbf_deserialize(&sbbf_, bytes, used);
    } else if (layout == BLOOM_LAYOUT_GROWING) {
      layout_ = Layout::growing;
      code = sbbf_grow_deserialize(&grow_, bytes, used);
    } else {
      layout_ = Layout::blocked;
      code = bloom_deserialize(&bloom_, bytes, used);
    }
  }
  std::free(bytes);
  return code;
}

int Filter::save(const char *path) const {
  switch (layout_) {
    case Layout::blocked:
      return bloom_save(&bloom_, path);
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
    return bloom_add_batch(&bloom_, batch.records, batch.lengths, batch.count, nullptr);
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
  if (batch.hashes != nullptr && threads_ != 1) {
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
    return bloom_check_batch(&bloom_, batch.records, batch.lengths, batch.count, results);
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
  return intersect ? bloom_intersect(&bloom_, &other.bloom_) : bloom_merge(&bloom_, &other.bloom_);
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
  const long long set = bloom_bits_set(&bloom_);
  return Facts{Layout::blocked,
               static_cast<std::uint64_t>(bloom_.entries),
               bloom_.error,
               bloom_.bits,
               bloom_.bytes,
               bloom_.hash_functions,
               bloom_.buckets,
               bloom_.bucket_bytes,
               0,
               set,
               static_cast<double>(set) / static_cast<double>(bloom_.bits),
               bloom_estimate_count(&bloom_),
               bloom_estimate_fpr(&bloom_),
               0,
               0,
               0};
}

}  // namespace tarnwick_cli
