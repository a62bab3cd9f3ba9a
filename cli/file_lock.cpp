#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick_cli {

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

int FileLock::acquire(const std::string &path) {
  for (;;) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer.  flock(2) needs no access mode of its own: a file the user may
    // only write is opened for writing instead.
    const int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_WRONLY | flags);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    struct stat locked {};
    const int error = fstat(fd, &locked) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(locked.st_mode)) {
      close(fd);
      return error;
    }
    int got = 0;
    while ((got = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (got != 0) {
      const int failed = errno;
      close(fd);
      return failed;
    }
    struct stat now {};
    if (stat(path.c_str(), &now) == 0 && now.st_dev == locked.st_dev &&
        now.st_ino == locked.st_ino) {
      fd_ = fd;
      return 0;
    }
    // Replaced (or removed) while this waited: follow the name.
    close(fd);
  }
}

}  // namespace tarnwick_cli
