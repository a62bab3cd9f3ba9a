#include "records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tarnwick/sbbf.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "overlapped.h"
#include "progress.h"

namespace tarnwick_cli {
namespace {

// Big enough that the read(2) per block vanishes next to hashing its records
// (thousands of records of typical length), small enough to stay in L2
// beside the filter's buckets; larger blocks measured no faster.
constexpr std::size_t first_block = std::size_t{1} << 18;
// The library's length is an int: a block of 2^31 bytes holds any record up
// to INT_MAX bytes plus its terminator, and a full block without one is a
// record too long to hash.
constexpr std::size_t last_block = std::size_t{1} << 31;
// The batch functions hash a few elements ahead and fetch their buckets while
// they probe earlier ones; a thousand records amortise the call and keep the
// two arrays in L1.
constexpr int batch_records = 1024;

}  // namespace

RecordReader::RecordReader(unsigned char terminator, Progress *progress)
    : terminator_(terminator), progress_(progress) {}

RecordReader::~RecordReader() {
  overlapped_.reset();
  std::free(block_);
  std::free(static_cast<void *>(records_in_batch_));
  std::free(lengths_);
}

bool RecordReader::grow() {
  const std::size_t wanted = capacity_ == 0 ? first_block : capacity_ * 2;
  if (wanted > last_block) return false;
  void *bigger = std::realloc(block_, wanted);
  if (bigger == nullptr) return false;
  block_ = static_cast<unsigned char *>(bigger);
  capacity_ = wanted;
  return true;
}

bool RecordReader::flush(const Sink &sink) {
  if (pending_ == 0) return true;
  const Batch batch{records_in_batch_, lengths_, pending_};
  records_ += static_cast<std::uint64_t>(pending_);
  pending_ = 0;
  return sink(batch);
}

bool RecordReader::queue(const unsigned char *record, const unsigned char *terminator,
                         const Sink &sink) {
  records_in_batch_[pending_] = record;
  // Shorter than the block, which is at most 2^31 bytes: fits an int.
  lengths_[pending_] = static_cast<int>(terminator - record);
  return ++pending_ < batch_records || flush(sink);
}

// Queues every terminated record of block_[start, end) and leaves `start` at
// the first byte of the unterminated rest.
bool RecordReader::split(std::size_t &start, std::size_t end, const Sink &sink) {
  const unsigned char *record = block_ + start;
  const unsigned char *const stop = block_ + end;
  bool more = true;
  while (more && record < stop) {
    const auto *terminator = static_cast<const unsigned char *>(
        std::memchr(record, terminator_, static_cast<std::size_t>(stop - record)));
    if (terminator == nullptr) break;
    more = queue(record, terminator, sink);
    record = terminator + 1;
  }
  start = static_cast<std::size_t>(record - block_);
  return more;
}

ReadStatus RecordReader::read_fd(int fd, const Sink &sink, std::uint64_t limit, const Copy *copy) {
  std::size_t start = 0;
  std::size_t end = 0;
  for (;;) {
    if (end == capacity_) {
      // Queued records point into the block: hand them out before it moves.
      if (!flush(sink)) return {ReadStatus::stopped, 0};
      if (start > 0) {
        std::memmove(block_, block_ + start, end - start);
        end -= start;
        start = 0;
      } else if (!grow()) {
        return capacity_ >= last_block ? ReadStatus{ReadStatus::too_long, 0}
                                       : ReadStatus{ReadStatus::io, ENOMEM};
      }
    }
    if (limit == 0) break;
    const std::size_t room = capacity_ - end;
    const ssize_t got =
        read(fd, block_ + end, limit < room ? static_cast<std::size_t>(limit) : room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {ReadStatus::io, errno};
    }
    if (got == 0) break;
    limit -= static_cast<std::uint64_t>(got);
    if (copy != nullptr) {
      const int error = (*copy)(block_ + end, static_cast<std::size_t>(got));
      if (error != 0) return {ReadStatus::copy_failed, error};
    }
    end += static_cast<std::size_t>(got);
    if (!split(start, end, sink)) return {ReadStatus::stopped, 0};
    if (progress_ != nullptr)
      progress_->advance(records_ + static_cast<unsigned>(pending_), static_cast<std::size_t>(got));
  }
  if (start < end) {
    if (end - start > INT_MAX) return {ReadStatus::too_long, 0};
    records_in_batch_[pending_] = block_ + start;
    lengths_[pending_++] = static_cast<int>(end - start);
  }
  if (!flush(sink)) return {ReadStatus::stopped, 0};
  return {};
}

bool RecordReader::ready() {
  if (records_in_batch_ == nullptr) {
    records_in_batch_ = static_cast<const void **>(std::malloc(batch_records * sizeof(void *)));
    lengths_ = static_cast<int *>(std::malloc(batch_records * sizeof(int)));
  }
  return records_in_batch_ != nullptr && lengths_ != nullptr;
}

ReadStatus RecordReader::read_descriptor(int fd, const Sink &sink, std::uint64_t limit,
                                         const Copy *copy) {
  if (!ready()) return {ReadStatus::io, ENOMEM};
  const ReadStatus status = read_fd(fd, sink, limit, copy);
  pending_ = 0;
  return status;
}

ReadStatus RecordReader::read_input(const char *name, const Sink &sink) {
  if (overlapped_ == nullptr)
    overlapped_ = std::make_unique<OverlappedReader>(terminator_, batch_records);
  const bool standard_input = std::strcmp(name, "-") == 0;
  const int fd = standard_input ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {ReadStatus::io, errno};
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto advance = [](void *context, std::uint64_t records, std::size_t bytes) {
    auto *progress = static_cast<Progress *>(context);
    if (progress != nullptr) progress->advance(records, bytes);
  };
  const ReadStatus status =
      overlapped_->read(fd, sink, &records_, advance, progress_, hash_ ? sbbf_hash : nullptr);
  if (!standard_input) close(fd);
  return status;
}

long long total_input_size(const char *const *names, int count) {
  long long total = 0;
  for (int i = 0; i < count; ++i) {
    struct stat st {};
    const bool standard_input = std::strcmp(names[i], "-") == 0;
    const int got = standard_input ? fstat(STDIN_FILENO, &st) : stat(names[i], &st);
    if (got != 0 || !S_ISREG(st.st_mode)) return -1;
    total += st.st_size;
  }
  return total;
}

}  // namespace tarnwick_cli
