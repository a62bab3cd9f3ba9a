// Reading and splitting on a second thread, so that a command's own work on
// the records (hashing, probing, writing) overlaps the read(2) copies and
// the terminator search, which together take about as long.
#ifndef TARNWICK_CLI_OVERLAPPED_H
#define TARNWICK_CLI_OVERLAPPED_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "records.h"

namespace tarnwick_cli {

// One descriptor read to its end by a reader thread into a few blocks
// (chunks) that circulate between the two threads: the reader fills a free
// chunk with read(2), splits it at the terminator into records, and queues
// it; the caller's thread hands its records to the sink in batches and gives
// the chunk back.  A record cut by a chunk's end is copied to the front of
// the next one; a chunk only grows (doubling) when one record does not fit
// in it.  Only these few chunks are allocated, whatever the input's size.
//
// Given a hash function, a third thread hashes each chunk's records between
// the two (a split-block filter's probe needs only the 64-bit hash), so the
// hashing, about a third of a query's work, overlaps the rest too; the
// chunks keep their order through every stage.
//
// A pipe's read(2) returns what has arrived; when nothing more is there to
// read, the chunk is queued at once, marked (Batch::input_paused), so an
// interactive stream is answered record by record, not block by block.  The
// reader waits in poll(2) on the input and on a wake-up pipe, so a sink that
// stops (a closed output) ends the reader at once, even while its input
// has nothing to read.
class OverlappedReader {
 public:
  OverlappedReader(unsigned char terminator, int batch_records);
  ~OverlappedReader();
  OverlappedReader(const OverlappedReader &) = delete;
  OverlappedReader &operator=(const OverlappedReader &) = delete;

  // Reads fd to its end; `progress(records, bytes)` is called on the
  // caller's thread once per chunk, and *records counts the records handed
  // out.
  using Advance = void (*)(void *context, std::uint64_t records, std::size_t bytes);
  // Batch::hashes is null, or with `hash` set its records' hashes.
  using Hash = std::uint64_t (*)(const void *data, std::size_t length);
  ReadStatus read(int fd, const RecordReader::Sink &sink, std::uint64_t *records, Advance advance,
                  void *context, Hash hash);

 private:
  struct Chunk {
    unsigned char *block = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;   // bytes of records (and the carried tail) in block
    std::size_t fresh = 0;  // bytes read into it, for the progress line
    std::vector<const void *> records;
    std::vector<int> lengths;
    std::vector<std::uint64_t> hashes;
    ReadStatus status;  // set on the last chunk: why reading ended
    bool last = false;
    bool paused = false;  // queued because the input had nothing more for now
  };

  // Chunks waiting for the one thread that takes from the queue.
  struct Queue {
    std::deque<Chunk *> chunks;
    std::condition_variable ready;
  };

  void reader_loop(int fd);
  void read_chunks(int fd, Chunk *chunk);
  void hasher_loop(Hash hash);
  ReadStatus consume(const RecordReader::Sink &sink, std::uint64_t *records, Advance advance,
                     void *context, bool hashed);
  void stop_threads();
  Chunk *take(Queue &queue, bool until_stop);
  void give(Queue &queue, Chunk *chunk);
  Chunk *take_free();
  void queue_full(Chunk *chunk);
  bool wait_readable(int fd);
  static bool readable_now(int fd);
  bool grow(Chunk &chunk, std::size_t at_least);
  void split(Chunk &chunk, std::size_t &start, std::size_t end);

  unsigned char terminator_;
  int batch_records_;
  Chunk chunks_[4];  // one each for the reader, the hasher and the sink, and a spare
  std::mutex mutex_;
  Queue free_;
  Queue full_;    // split, from the reader
  Queue hashed_;  // from the hasher
  bool stop_ = false;
  Chunk *current_ = nullptr;  // the reader's chunk, for its error path
  int wake_[2] = {-1, -1};
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_OVERLAPPED_H
