#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick_cli {

void Output::write_all(const char *bytes, std::size_t length) {
  while (length > 0 && error_ == 0) {
    const ssize_t put = ::write(STDOUT_FILENO, bytes, length);
    if (put < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    if (put == 0) {
      error_ = EIO;  // write(2) made no progress: never report that as written
      continue;
    }
    bytes += put;
    length -= static_cast<std::size_t>(put);
  }
}

void Output::drain() {
  write_all(buffer_, used_);
  used_ = 0;
}

void Output::spill(const void *bytes, std::size_t length) {
  drain();
  if (length >= sizeof buffer_) {
    write_all(static_cast<const char *>(bytes), length);
    return;
  }
  std::memcpy(buffer_, bytes, length);
  used_ = length;
}

void Output::print(const char *text) { write(text, std::strlen(text)); }

bool Output::flush() {
  drain();
  return error_ == 0;
}

bool Output::broken_pipe() const { return error_ == EPIPE; }

}  // namespace tarnwick_cli
