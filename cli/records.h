// Records read from files or standard input, handed out in batches.
#ifndef TARNWICK_CLI_RECORDS_H
#define TARNWICK_CLI_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwick_cli {

class Progress;
class OverlappedReader;

// Up to `count` records, record i being lengths[i] bytes at records[i].  The
// bytes live in the reader's block and stay valid only during the call.
struct Batch {
  const void *const *records;
  const int *lengths;
  int count;
  // sbbf_hash() of each record, when the reader was asked for it; else null.
  const std::uint64_t *hashes = nullptr;
  // The input has nothing more to read for now (a pipe waiting for its
  // writer): what the records gave should be passed on, not held back.
  bool input_paused = false;
};

// Why a read stopped early.  `error` holds errno for io; too_long means a
// record of more than INT_MAX bytes, the longest element the library hashes.
// copy_failed: the copy (below) refused its bytes, errno in `error`.
struct ReadStatus {
  enum Kind { ok, io, too_long, stopped, copy_failed } kind = ok;
  int error = 0;
};

// Splits inputs into records at a terminator byte.  Inputs are read with
// read(2) in blocks of 256 KiB and split in place: a record is a
// pointer and a length into the block, so reading costs one system call per
// block and nothing per record.  A record cut by the end of a block is moved
// to the front before the next read; the block only grows (doubling) when a
// single record does not fit in it, so a run allocates a handful of times
// whatever the record count.  A last record without its terminator counts.
class RecordReader {
 public:
  // The sink returns false to stop reading (an output that failed).
  using Sink = std::function<bool(const Batch &)>;
  // Sees every byte read, block by block, before it is split: returns 0, or
  // an errno that ends the read (copy_failed).
  using Copy = std::function<int(const unsigned char *bytes, std::size_t length)>;

  RecordReader(unsigned char terminator, Progress *progress);
  // read_input() then hands out each record's sbbf_hash() too, computed on a
  // thread of its own.
  void hash_records() { hash_ = true; }
  ~RecordReader();
  RecordReader(const RecordReader &) = delete;
  RecordReader &operator=(const RecordReader &) = delete;

  // Reads the file `name` ("-" is standard input) to its end, the reading
  // and splitting on a second thread (overlapped.h) while the sink runs.
  ReadStatus read_input(const char *name, const Sink &sink);
  // Reads at most `limit` bytes of the open descriptor `fd`, from where it
  // stands, and leaves it open; `copy` (may be null) sees them first.
  ReadStatus read_descriptor(int fd, const Sink &sink, std::uint64_t limit = UINT64_MAX,
                             const Copy *copy = nullptr);
  // Records taken from every input so far.
  std::uint64_t records() const { return records_; }

 private:
  ReadStatus read_fd(int fd, const Sink &sink, std::uint64_t limit, const Copy *copy);
  bool ready();
  bool split(std::size_t &start, std::size_t end, const Sink &sink);
  bool queue(const unsigned char *record, const unsigned char *terminator, const Sink &sink);
  bool flush(const Sink &sink);
  bool grow();

  unsigned char terminator_;
  Progress *progress_;
  std::unique_ptr<OverlappedReader> overlapped_;
  bool hash_ = false;
  unsigned char *block_ = nullptr;
  std::size_t capacity_ = 0;
  const void **records_in_batch_ = nullptr;
  int *lengths_ = nullptr;
  int pending_ = 0;
  std::uint64_t records_ = 0;
};

// The total size in bytes of the named inputs when every one is a regular
// file, else -1 (a pipe or terminal has no size to show a percentage of).
long long total_input_size(const char *const *names, int count);

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_RECORDS_H
