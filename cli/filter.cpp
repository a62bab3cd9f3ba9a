#include "filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick_cli {

const char *layout_key(Layout layout) { return layout == Layout::blocked ? "blocked" : "sbbf"; }

const char *layout_name(Layout layout) {
  return layout == Layout::blocked ? "blocked" : "split-block";
}

Filter::~Filter() {
  bloom_free(&bloom_);
  sbbf_free(sbbf_);
}

Filter::Created Filter::create(const Sizing &sizing) {
  layout_ = sizing.layout;
  if (sizing.layout == Layout::split_block) {
    // sbbf_init() meets the rate at every size it accepts: a refusal is a
    // size beyond 2^31 blocks or no memory, never an unreachable rate.
    return sbbf_init(&sbbf_, static_cast<std::uint64_t>(sizing.entries), sizing.error) == BLOOM_OK
               ? Created::ok
               : Created::refused;
  }
  if (sizing.exact) {
    return bloom_init_size(&bloom_, sizing.entries, sizing.error, sizing.bucket_bytes) == 0
               ? Created::ok
               : Created::refused;
  }
  if (bloom_init_accurate(&bloom_, sizing.entries, sizing.error, sizing.bucket_bytes) == 0) {
    return Created::ok;
  }
  // Tell an unreachable rate from a request no sizing accepts.
  bloom plain{};
  if (bloom_init_size(&plain, sizing.entries, sizing.error, sizing.bucket_bytes) != 0) {
    return Created::refused;
  }
  bloom_free(&plain);
  return Created::unreachable;
}

int Filter::load(const char *path) {
  struct stat st {};
  if (path != nullptr && stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return load_stream(path);
  }
  // Each loader decides on the header alone (64 bytes) that a file of the
  // other layout is BLOOM_E_LAYOUT, before it allocates or reads the array,
  // so trying the blocked loader first costs a split-block file one open and
  // one short read.
  layout_ = Layout::blocked;
  const int blocked = bloom_load(&bloom_, path);
  if (blocked != BLOOM_E_LAYOUT) return blocked;
  const int split = sbbf_load(&sbbf_, path);
  if (split == BLOOM_OK) layout_ = Layout::split_block;
  return split;
}

int Filter::load_stream(const char *path) {
  // A pipe or device can be read only once, so its bytes are read whole and
  // the layout taken from them; the filter is then briefly held twice.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return BLOOM_E_IO;
  std::vector<unsigned char> bytes;
  std::size_t used = 0;
  for (;;) {
    if (bytes.size() - used < 65536) bytes.resize(bytes.size() * 2 + 65536);
    const ssize_t got = read(fd, bytes.data() + used, bytes.size() - used);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd);
      errno = saved;
      return BLOOM_E_IO;
    }
    used += static_cast<std::size_t>(got);
  }
  close(fd);
  const int layout = bloom_file_layout(bytes.data(), used);
  if (layout < 0) return -layout;
  if (layout == BLOOM_LAYOUT_SPLIT_BLOCK) {
    layout_ = Layout::split_block;
    return sbbf_deserialize(&sbbf_, bytes.data(), used);
  }
  layout_ = Layout::blocked;
  return bloom_deserialize(&bloom_, bytes.data(), used);
}

int Filter::save(const char *path) const {
  return layout_ == Layout::blocked ? bloom_save(&bloom_, path) : sbbf_save(sbbf_, path);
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
  return static_cast<int>(sbbf_add_batch(sbbf_, batch.records, wide_lengths(batch),
                                         static_cast<std::size_t>(batch.count), nullptr));
}

int Filter::check(const Batch &batch, int *results) {
  if (layout_ == Layout::blocked) {
    return bloom_check_batch(&bloom_, batch.records, batch.lengths, batch.count, results);
  }
  return static_cast<int>(sbbf_check_batch(sbbf_, batch.records, wide_lengths(batch),
                                           static_cast<std::size_t>(batch.count), results));
}

int Filter::combine(const Filter &other, bool intersect) {
  if (layout_ != other.layout_) return BLOOM_E_MISMATCH;
  if (layout_ == Layout::split_block) {
    return intersect ? sbbf_intersect(sbbf_, other.sbbf_) : sbbf_merge(sbbf_, other.sbbf_);
  }
  return intersect ? bloom_intersect(&bloom_, &other.bloom_) : bloom_merge(&bloom_, &other.bloom_);
}

Facts Filter::facts() const {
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
                 sbbf_estimate_fpr(sbbf_)};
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
               bloom_estimate_fpr(&bloom_)};
}

}  // namespace tarnwick_cli
