#include "syscall_seams.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace seams {

std::atomic<int> directory_syncs{0};
std::atomic<bool> fail_directory_syncs{false};
void (*before_map)(int fd) = nullptr;

}  // namespace seams

extern "C" int fsync(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    seams::directory_syncs++;
    if (seams::fail_directory_syncs) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" void *mmap(void *address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) noexcept {
  if (fd >= 0 && seams::before_map != nullptr) seams::before_map(fd);
  // The kernel's answer is an address or -1 (MAP_FAILED) with errno set.
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the system call returns the address as a long
  return reinterpret_cast<void *>(
      syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
