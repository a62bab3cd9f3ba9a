#include "overlapped.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnwick_cli {
namespace {

// A read(2) per chunk vanishes next to hashing its thousands of records,
// and the hand-overs, some thousands a second, cost microseconds each; four
// chunks of 128 KiB keep the pipeline within half a MiB (the tool's peak
// memory is mostly the filter) and a chunk in L2 while a thread works on
// it.  256 KiB and 1 MiB chunks measured no faster.
constexpr std::size_t first_chunk = std::size_t{1} << 17;
// A chunk of 2^31 bytes holds any record up to INT_MAX bytes and its
// terminator; a full one without a terminator is a record too long to hash.
constexpr std::size_t last_chunk = std::size_t{1} << 31;
// A chunk is handed on at this many records, whatever bytes are left in it
// (they go to the next one), so that the record lists stay within 80 KiB a
// chunk: 128 KiB of empty lines would otherwise make 65,536 records and 1.3
// MiB of pointers, lengths and hashes in each of the four.
constexpr std::size_t chunk_records = 4096;

}  // namespace

OverlappedReader::OverlappedReader(unsigned char terminator, int batch_records)
    : terminator_(terminator), batch_records_(batch_records) {}

OverlappedReader::~OverlappedReader() {
  for (Chunk &chunk : chunks_) std::free(chunk.block);
}

bool OverlappedReader::grow(Chunk &chunk, std::size_t at_least) {
  std::size_t wanted = chunk.capacity == 0 ? first_chunk : chunk.capacity;
  while (wanted < at_least) wanted *= 2;
  if (wanted == chunk.capacity) return true;
  if (wanted > last_chunk) return false;
  void *bigger = std::realloc(chunk.block, wanted);
  if (bigger == nullptr) return false;
  chunk.block = static_cast<unsigned char *>(bigger);
  chunk.capacity = wanted;
  return true;
}

// The next chunk of `queue`, waiting for one; null once the caller stopped
// the reading (when until_stop: the reader's and the hasher's waits).
OverlappedReader::Chunk *OverlappedReader::take(Queue &queue, bool until_stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue.ready.wait(lock, [&] { return (until_stop && stop_) || !queue.chunks.empty(); });
  if (until_stop && stop_) return nullptr;
  Chunk *chunk = queue.chunks.front();
  queue.chunks.pop_front();
  return chunk;
}

void OverlappedReader::give(Queue &queue, Chunk *chunk) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue.chunks.push_back(chunk);
  }
  queue.ready.notify_one();
}

OverlappedReader::Chunk *OverlappedReader::take_free() { return take(free_, true); }

void OverlappedReader::hasher_loop(Hash hash) {
  for (;;) {
    Chunk *chunk = take(full_, true);
    if (chunk == nullptr) return;
    const std::size_t count = chunk->records.size();
    try {
      chunk->hashes.resize(count);
    } catch (const std::bad_alloc &) {
      // An exception leaving a thread ends the process: the reading ends
      // instead, with the error for the command to report.
      chunk->status = {ReadStatus::io, ENOMEM};
      chunk->last = true;
      chunk->records.clear();
      chunk->lengths.clear();
      stop_threads();
      give(hashed_, chunk);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      chunk->hashes[i] = hash(chunk->records[i], static_cast<std::size_t>(chunk->lengths[i]));
    }
    const bool last = chunk->last;
    give(hashed_, chunk);
    if (last) return;
  }
}

void OverlappedReader::queue_full(Chunk *chunk) { give(full_, chunk); }

// False when the caller asked the reader to stop.
bool OverlappedReader::wait_readable(int fd) {
  pollfd polled[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    const int got = poll(polled, 2, -1);
    if (got < 0 && errno == EINTR) continue;
    // A descriptor poll(2) cannot watch is left to read(2) to judge.
    if (got < 0) return true;
    return (polled[1].revents & POLLIN) == 0;
  }
}

bool OverlappedReader::readable_now(int fd) {
  pollfd polled{fd, POLLIN, 0};
  return poll(&polled, 1, 0) != 0;
}

void OverlappedReader::split(Chunk &chunk, std::size_t &start, std::size_t end) {
  const unsigned char *record = chunk.block + start;
  const unsigned char *const stop = chunk.block + end;
  while (record < stop && chunk.records.size() < chunk_records) {
    const auto *terminator = static_cast<const unsigned char *>(
        std::memchr(record, terminator_, static_cast<std::size_t>(stop - record)));
    if (terminator == nullptr) break;
    chunk.records.push_back(record);
    // Shorter than the chunk, which is at most 2^31 bytes: fits an int.
    chunk.lengths.push_back(static_cast<int>(terminator - record));
    record = terminator + 1;
  }
  start = static_cast<std::size_t>(record - chunk.block);
}

void OverlappedReader::reader_loop(int fd) {
  Chunk *chunk = take_free();
  try {
    read_chunks(fd, chunk);
  } catch (const std::bad_alloc &) {
    // A record list that could not grow (an exception leaving a thread ends
    // the process): the records split so far are dropped, and the reading
    // ends with the error for the command to report.
    chunk = current_;
    chunk->records.clear();
    chunk->lengths.clear();
    chunk->status = {ReadStatus::io, ENOMEM};
    chunk->last = true;
    queue_full(chunk);
  }
}

void OverlappedReader::read_chunks(int fd, Chunk *chunk) {
  std::size_t start = 0;  // the first byte not split into records yet
  while (chunk != nullptr) {
    current_ = chunk;
    std::size_t end = chunk->used;
    ReadStatus status;
    bool ended = false;
    // What the last chunk carried over may hold whole records: the ones
    // past its record limit.
    split(*chunk, start, end);
    for (;;) {
      if (chunk->records.size() == chunk_records) break;  // hand it on
      if (end == chunk->capacity) {
        if (!chunk->records.empty()) break;  // hand it on; the tail moves
        if (!grow(*chunk, chunk->capacity * 2)) {
          status = chunk->capacity >= last_chunk ? ReadStatus{ReadStatus::too_long, 0}
                                                 : ReadStatus{ReadStatus::io, ENOMEM};
          ended = true;
          break;
        }
      }
      if (!wait_readable(fd)) return;
      const ssize_t got = ::read(fd, chunk->block + end, chunk->capacity - end);
      if (got < 0) {
        if (errno == EINTR) continue;
        status = {ReadStatus::io, errno};
        ended = true;
        break;
      }
      if (got == 0) {
        // Everything before `start` is split (a chunk at its record limit
        // is handed on before the next read): the rest is the last record,
        // unterminated.
        if (start < end) {
          if (end - start > INT_MAX) {
            status = {ReadStatus::too_long, 0};
          } else {
            chunk->records.push_back(chunk->block + start);
            chunk->lengths.push_back(static_cast<int>(end - start));
            start = end;
          }
        }
        ended = true;
        break;
      }
      const bool short_read = static_cast<std::size_t>(got) < chunk->capacity - end;
      end += static_cast<std::size_t>(got);
      chunk->fresh += static_cast<std::size_t>(got);
      split(*chunk, start, end);
      // A pipe gave what it had and has no more for now: answer it rather
      // than wait; one its writer keeps full goes on filling the chunk.
      if (short_read && !chunk->records.empty() && !readable_now(fd)) {
        chunk->paused = true;
        break;
      }
    }
    chunk->used = end;
    if (ended) {
      chunk->status = status;
      chunk->last = true;
      queue_full(chunk);
      return;
    }
    Chunk *next = take_free();
    if (next == nullptr) return;
    const std::size_t tail = end - start;
    if (!grow(*next, tail + 1)) {
      chunk->status = {ReadStatus::io, ENOMEM};
      chunk->last = true;
      queue_full(chunk);
      return;
    }
    std::memcpy(next->block, chunk->block + start, tail);
    next->used = tail;
    start = 0;
    queue_full(chunk);
    chunk = next;
  }
}

ReadStatus OverlappedReader::read(int fd, const RecordReader::Sink &sink, std::uint64_t *records,
                                  Advance advance, void *context, Hash hash) {
  if (pipe2(wake_, O_CLOEXEC) != 0) return {ReadStatus::io, errno};
  free_.chunks.clear();
  full_.chunks.clear();
  hashed_.chunks.clear();
  stop_ = false;
  for (Chunk &chunk : chunks_) {
    if (chunk.capacity == 0 && !grow(chunk, first_chunk)) {
      close(wake_[0]);
      close(wake_[1]);
      return {ReadStatus::io, ENOMEM};
    }
    // As new, whatever an earlier read that stopped left in it.
    chunk.used = 0;
    chunk.fresh = 0;
    chunk.records.clear();
    chunk.lengths.clear();
    chunk.status = ReadStatus{};
    chunk.last = false;
    chunk.paused = false;
    free_.chunks.push_back(&chunk);
  }
  std::thread reader;
  std::thread hasher;
  ReadStatus status;
  try {
    reader = std::thread([this, fd] { reader_loop(fd); });
    if (hash != nullptr) hasher = std::thread([this, hash] { hasher_loop(hash); });
    status = consume(sink, records, advance, context, hash != nullptr);
  } catch (...) {
    // No thread, or a sink that threw (no memory): the others end first.
    stop_threads();
    if (reader.joinable()) reader.join();
    if (hasher.joinable()) hasher.join();
    close(wake_[0]);
    close(wake_[1]);
    throw;
  }
  reader.join();
  if (hasher.joinable()) hasher.join();
  close(wake_[0]);
  close(wake_[1]);
  return status;
}

// Asks the reader and the hasher to end, wherever they wait.
void OverlappedReader::stop_threads() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  free_.ready.notify_all();
  full_.ready.notify_all();
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
}

// The caller's side: every chunk's records to the sink, in order.
ReadStatus OverlappedReader::consume(const RecordReader::Sink &sink, std::uint64_t *records,
                                     Advance advance, void *context, bool hashed) {
  Queue &ready = hashed ? hashed_ : full_;
  ReadStatus status;
  for (;;) {
    // The last chunk always comes, so this waits only for work.
    Chunk *chunk = take(ready, false);
    bool more = true;
    const auto count = static_cast<int>(chunk->records.size());
    for (int i = 0; i < count && more; i += batch_records_) {
      const int n = count - i < batch_records_ ? count - i : batch_records_;
      *records += static_cast<std::uint64_t>(n);
      const std::uint64_t *hashes =
          hashed ? chunk->hashes.data() + i : static_cast<const std::uint64_t *>(nullptr);
      const bool paused = chunk->paused && i + n == count;
      more = sink(Batch{chunk->records.data() + i, chunk->lengths.data() + i, n, hashes, paused});
    }
    if (advance != nullptr) advance(context, *records, chunk->fresh);
    const bool last = chunk->last;
    if (last) status = chunk->status;
    chunk->records.clear();
    chunk->lengths.clear();
    chunk->fresh = 0;
    chunk->used = 0;
    chunk->paused = false;
    if (!more) {
      stop_threads();
      return {ReadStatus::stopped, 0};
    }
    give(free_, chunk);
    if (last) return status;
  }
}

}  // namespace tarnwick_cli
