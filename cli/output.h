// Buffered standard output that notices every failed write.
#ifndef TARNWICK_CLI_OUTPUT_H
#define TARNWICK_CLI_OUTPUT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick_cli {

// Collects output in 256 KiB blocks and writes each with write(2), so a
// million selected records cost a few hundred system calls; 64 KiB blocks
// made a query writing 215 MB to a file 1.4 times slower, its writer
// handing over and waking four times as often, and 128 KiB ones 1.14
// times slower (medians of eleven pairs), for 0.25 MB less.  Once a first
// block is full, a writer thread takes the full blocks while the command
// fills the next: writing a file costs the kernel about as much as the
// query's own work, and the two then overlap.  The first failure is kept
// and later writes are dropped: failed() tells the command to stop (a block
// or so late, as the writer reports it), broken_pipe() that the reader went
// away (| head), which ends quietly as other filters do; any other error (a
// full disk, /dev/full) is reported.  flush() waits for every block.
class Output {
 public:
  Output();
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  void write(const void *bytes, std::size_t length) {
    if (used_ + length > block_size) {
      spill(bytes, length);
      return;
    }
    __builtin_memcpy(buffer_ + used_, bytes, length);
    used_ += length;
  }
  void put(char byte) {
    if (used_ == block_size) drain();
    buffer_[used_++] = byte;
  }
  void print(const char *text);
  // Hands what is buffered to the writer without waiting for it: for an
  // input that paused, so that its answers are not held back.
  void push() { drain(); }
  // Writes out what is buffered; false when this or an earlier write failed.
  bool flush();

  bool failed() const { return error_.load(std::memory_order_relaxed) != 0; }
  bool broken_pipe() const;
  int error() const { return error_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t block_size = std::size_t{256} << 10;

  void spill(const void *bytes, std::size_t length);
  void drain();
  void wait_idle();
  void writer_loop();
  void write_all(const char *bytes, std::size_t length);

  std::unique_ptr<char[]> blocks_;
  char *buffer_;  // the block being filled
  std::size_t used_ = 0;
  std::atomic<int> error_{0};

  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char *pending_ = nullptr;  // the block the writer has, if any
  std::size_t pending_length_ = 0;
  bool done_ = false;
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_OUTPUT_H
