/*
 * Appends go straight to a descriptor that the first one opens and the destructor closes; its
 * offset stays after the last byte written, so reading from the start needs a seek.
 */
#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tarnwick_cli {

Spool::~Spool() {
  if (fd_ >= 0) close(fd_);
}

int Spool::open_file() {
  const char *tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return 0;
  // EISDIR and EOPNOTSUPP: a kernel or file system without O_TMPFILE.
  if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL) return errno;
  std::string name = dir + "/tarnwick-spool-XXXXXX";
  fd_ = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd_ < 0) return errno;
  if (unlink(name.c_str()) != 0) {
    const int error = errno;
    close(fd_);
    // Otherwise the destructor would close this number again, and a later append would write to
    // it.
    fd_ = -1;
    return error;
  }
  return 0;
}

int Spool::append(const unsigned char *bytes, std::size_t length) {
  if (fd_ < 0) {
    const int error = open_file();
    if (error != 0) return error;
  }
  while (length > 0) {
    const ssize_t put = write(fd_, bytes, length);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno: going round again could loop forever.
    if (put == 0) return EIO;
    bytes += put;
    length -= static_cast<std::size_t>(put);
    // Counted per write, so after a failure size_ still matches the bytes that were written.
    size_ += static_cast<std::uint64_t>(put);
  }
  return 0;
}

}  // namespace tarnwick_cli
