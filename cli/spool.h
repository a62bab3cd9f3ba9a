// Where `build` keeps the bytes of an input it can read only once (a pipe, a
// FIFO, a terminal) between its counting pass and its adding pass.
#ifndef TARNWICK_CLI_SPOOL_H
#define TARNWICK_CLI_SPOOL_H

#include <cstddef>
#include <cstdint>

namespace tarnwick_cli {

// An unnamed temporary file in $TMPDIR (else /tmp), mode 0600: made with
// O_TMPFILE, so it never has a name another user could open and nothing is
// left behind however the process ends; where the file system lacks
// O_TMPFILE, a mkstemp(3) file unlinked at once.  Its pages live in the page
// cache, so memory stays bounded by what the kernel grants it and the disk
// holds the rest.
class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  // Appends the bytes, creating the file on first use.  Returns 0 or errno
  // (ENOSPC, EFBIG, EDQUOT...); a short write is never taken as done.
  int append(const unsigned char *bytes, std::size_t length);
  std::uint64_t size() const { return size_; }
  // The descriptor for the second pass (-1 before the first append).
  int fd() const { return fd_; }

 private:
  int open_file();

  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace tarnwick_cli

#endif  // TARNWICK_CLI_SPOOL_H
