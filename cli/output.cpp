#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick_cli {

Output::Output() : blocks_(new char[2 * block_size]), buffer_(blocks_.get()) {}

Output::~Output() {
  if (!writer_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void Output::write_all(const char *bytes, std::size_t length) {
  while (length > 0 && error_.load(std::memory_order_relaxed) == 0) {
    const ssize_t put = ::write(STDOUT_FILENO, bytes, length);
    if (put < 0) {
      if (errno != EINTR) error_.store(errno, std::memory_order_relaxed);
      continue;
    }
    if (put == 0) {
      // write(2) made no progress: never report that as written.
      error_.store(EIO, std::memory_order_relaxed);
      continue;
    }
    bytes += put;
    length -= static_cast<std::size_t>(put);
  }
}

void Output::writer_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return done_ || pending_ != nullptr; });
    if (pending_ == nullptr) return;
    const char *bytes = pending_;
    const std::size_t length = pending_length_;
    lock.unlock();
    write_all(bytes, length);
    lock.lock();
    pending_ = nullptr;
    changed_.notify_all();
  }
}

void Output::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return pending_ == nullptr; });
}

// Hands the filled block to the writer and goes on in the other one.
void Output::drain() {
  if (used_ == 0) return;
  if (!writer_.joinable()) writer_ = std::thread([this] { writer_loop(); });
  wait_idle();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pending_ = buffer_;
    pending_length_ = used_;
  }
  changed_.notify_all();
  buffer_ = buffer_ == blocks_.get() ? blocks_.get() + block_size : blocks_.get();
  used_ = 0;
}

void Output::spill(const void *bytes, std::size_t length) {
  drain();
  if (length >= block_size) {
    // Longer than a block: written as it is, after what came before it.
    if (writer_.joinable()) wait_idle();
    write_all(static_cast<const char *>(bytes), length);
    return;
  }
  std::memcpy(buffer_, bytes, length);
  used_ = length;
}

void Output::print(const char *text) { write(text, std::strlen(text)); }

bool Output::flush() {
  if (writer_.joinable()) {
    drain();
    wait_idle();
  } else {
    // A short output (info, a count) needs no thread.
    write_all(buffer_, used_);
    used_ = 0;
  }
  return error_.load(std::memory_order_relaxed) == 0;
}

bool Output::broken_pipe() const { return error() == EPIPE; }

}  // namespace tarnwick_cli
