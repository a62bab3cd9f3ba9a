// Buffered standard output that notices every failed write.
#ifndef TARNWICK_CLI_OUTPUT_H
#define TARNWICK_CLI_OUTPUT_H

#include <cstddef>

namespace tarnwick_cli {

// Collects output in a 64 KiB buffer and writes it with write(2), so a
// million selected records cost a few thousand system calls.  The first
// failure is kept and later writes are dropped: failed() tells the command to
// stop, broken_pipe() that the reader went away (| head), which ends quietly
// as other filters do; any other error (a full disk, /dev/full) is reported.
class Output {
 public:
  Output() = default;
  ~Output() = default;
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  void write(const void *bytes, std::size_t length) {
    if (used_ + length > sizeof buffer_) {
      spill(bytes, length);
      return;
    }
    __builtin_memcpy(buffer_ + used_, bytes, length);
    used_ += length;
  }
  void put(char byte) {
    if (used_ == sizeof buffer_) drain();
    buffer_[used_++] = byte;
  }
  void print(const char *text);
  // Writes out what is buffered; false when this or an earlier write failed.
  bool flush();

  bool failed() const { return error_ != 0; }
  bool broken_pipe() const;
  int error() const { return error_; }

 private:
  void spill(const void *bytes, std::size_t length);
  void drain();
  void write_all(const char *bytes, std::size_t length);

  char buffer_[std::size_t{64} << 10];
  std::size_t used_ = 0;
  int error_ = 0;
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_OUTPUT_H
