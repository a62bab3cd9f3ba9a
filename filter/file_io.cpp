#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tarnwick/bloom.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarnwick::detail {

namespace {

// The kernel gives up on a chain of links after 40 hops (ELOOP); so do we.
constexpr int max_link_hops = 40;
constexpr int max_temp_attempts = 64;
// One write() moves at most about 2 GiB on Linux; asking for more is allowed
// but returns short, so the loop asks in bounded steps.
constexpr std::size_t max_write = std::size_t{1} << 30;

// The cleanup after a failure keeps errno: close(), unlink() and free() may
// overwrite it, and the caller is promised the failing call's errno.
void close_quietly(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}
void unlink_quietly(const char *path) {
  const int saved = errno;
  unlink(path);
  errno = saved;
}
void free_quietly(void *p) {
  const int saved = errno;
  std::free(p);
  errno = saved;
}

char *copy_string(const char *s, std::size_t n) {
  char *out = static_cast<char *>(std::malloc(n + 1));
  if (out == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(out, s, n);
  out[n] = '\0';
  return out;
}

// Length of the directory part of `path`, slash included; 0 when it has none.
std::size_t directory_length(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// The kernel's links to open files (/dev/stdout is one, through
// /proc/self/fd/1) name no path that could be replaced: their targets read
// "pipe:[...]", or name a file that may since have been deleted or renamed.
// A chain through one of them is written where it leads, as a device is.
bool is_process_link(const char *target) { return std::strncmp(target, "/proc/", 6) == 0; }

// Follows symbolic links from `path` to the name that is finally written:
// the last link's target, read with readlink() and taken relative to the
// link's own directory.  A dangling link yields the missing name, which the
// save then creates.  *info receives lstat() of the result, *exists whether
// there is anything there, and *in_place whether the chain passed through a
// process link.  Returns a malloc()ed string or NULL.
char *resolve_target(const char *path, struct stat *info, bool *exists, bool *in_place) {
  char *current = copy_string(path, std::strlen(path));
  for (int hop = 0; current != nullptr; hop++) {
    if (lstat(current, info) != 0) {
      if (errno == ENOENT) {
        *exists = false;
        return current;
      }
      break;
    }
    *exists = true;
    if (!S_ISLNK(info->st_mode)) return current;
    if (hop == max_link_hops) {
      errno = ELOOP;
      break;
    }
    char target[4096];
    const ssize_t n = readlink(current, target, sizeof target);
    if (n < 0) break;
    if (static_cast<std::size_t>(n) >= sizeof target) {
      errno = ENAMETOOLONG;
      break;
    }
    const auto length = static_cast<std::size_t>(n);
    target[length] = '\0';
    if (is_process_link(target)) {
      *in_place = true;
      return current;
    }
    const std::size_t keep = target[0] == '/' ? 0 : directory_length(current);
    char *next = static_cast<char *>(std::malloc(keep + length + 1));
    if (next == nullptr) {
      errno = ENOMEM;
      break;
    }
    std::memcpy(next, current, keep);
    std::memcpy(next + keep, target, length + 1);
    std::free(current);
    current = next;
  }
  free_quietly(current);
  return nullptr;
}

bool write_all(int fd, const file_piece *pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; i++) {
    const auto *p = static_cast<const unsigned char *>(pieces[i].data);
    std::size_t left = pieces[i].size;
    while (left > 0) {
      const ssize_t n = write(fd, p, left < max_write ? left : max_write);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {  // no progress and no reason given: never loop on it
        errno = EIO;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

// fsync() of something that cannot be synced (a pipe, a terminal, some
// directories) reports EINVAL; there is then nothing more to flush.
bool sync_fd(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

bool close_fd(int fd) { return close(fd) == 0; }

// A device or pipe: written where it is, never replaced (O_TRUNC means
// nothing to them; a regular file reached through a process link is cut to
// the new length).  /dev/full is the usual test that a failed write is
// reported.
int write_in_place(const char *target, const file_piece *pieces, std::size_t count) {
  const int fd = open(target, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return BLOOM_E_IO;
  if (!write_all(fd, pieces, count) || !sync_fd(fd)) {
    close_quietly(fd);
    return BLOOM_E_IO;
  }
  return close_fd(fd) ? BLOOM_OK : BLOOM_E_IO;
}

// splitmix64's finaliser: spreads the clock, the process id and the attempt
// over the name's letters, so that parallel saves into one directory rarely
// collide (and O_EXCL makes a collision only cost another attempt).
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15U;
  x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9U;
  x = (x ^ (x >> 27U)) * 0x94d049bb133111ebU;
  return x ^ (x >> 31U);
}

// Creates a new, empty file ".tarnwick-XXXXXXXXXXXX" in the directory of
// `target` (a short fixed name, so a long target name cannot push it past the
// name limit), with O_EXCL so that nothing existing is ever opened.  The
// mode 0666 is narrowed by the umask, as for any file the program creates.
int create_temporary(const char *target, char **temp_path) {
  static constexpr char prefix[] = ".tarnwick-";
  static constexpr std::size_t letters = 12;
  const std::size_t dir = directory_length(target);
  char *name = static_cast<char *>(std::malloc(dir + sizeof prefix + letters));
  if (name == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(name, target, dir);
  std::memcpy(name + dir, prefix, sizeof prefix - 1);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t state = mix(static_cast<std::uint64_t>(now.tv_nsec) ^
                            (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
                            (static_cast<std::uint64_t>(getpid()) << 40U));
  for (int attempt = 0; attempt < max_temp_attempts; attempt++) {
    state = mix(state + static_cast<std::uint64_t>(attempt));
    char *p = name + dir + sizeof prefix - 1;
    for (std::size_t i = 0; i < letters; i++) {
      p[i] = "0123456789abcdefghijklmnopqrstuv"[(state >> (5 * i)) & 31U];
    }
    p[letters] = '\0';
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *temp_path = name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  free_quietly(name);
  return -1;
}

// After the rename the new name lives only in the directory's cached entry;
// flushing the directory is what makes the replacement survive a crash.
bool sync_directory(const char *target) {
  const std::size_t dir = directory_length(target);
  char *name = dir == 0 ? copy_string(".", 1) : copy_string(target, dir);
  if (name == nullptr) return false;
  const int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::free(name);
  if (fd < 0) return false;
  if (!sync_fd(fd)) {
    close_quietly(fd);
    return false;
  }
  return close_fd(fd);
}

int replace_file(const char *target, const struct stat &old, bool exists, const file_piece *pieces,
                 std::size_t count) {
  char *temp = nullptr;
  const int fd = create_temporary(target, &temp);
  if (fd < 0) return BLOOM_E_IO;
  // A replaced file keeps its permission bits; failing to copy them does not
  // make the bytes any less written, so the result is not checked.
  if (exists) (void)fchmod(fd, old.st_mode & 07777U);
  bool ok = write_all(fd, pieces, count) && sync_fd(fd);
  if (!ok) {
    close_quietly(fd);
  } else {
    ok = close_fd(fd) && rename(temp, target) == 0;
  }
  if (!ok) {
    unlink_quietly(temp);
    free_quietly(temp);
    return BLOOM_E_IO;
  }
  std::free(temp);
  return sync_directory(target) ? BLOOM_OK : BLOOM_E_IO;
}

}  // namespace

int tarnwick_write_file_atomically(const char *path, const file_piece *pieces, std::size_t count) {
  // Whatever `path` finally names, if it is not a regular file it is written
  // through `path` itself: open() follows every kind of link correctly.
  struct stat info {};
  if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
    return write_in_place(path, pieces, count);
  }
  bool exists = false;
  bool in_place = false;
  char *target = resolve_target(path, &info, &exists, &in_place);
  if (target == nullptr) return BLOOM_E_IO;
  const int result = in_place ? write_in_place(path, pieces, count)
                              : replace_file(target, info, exists, pieces, count);
  free_quietly(target);
  return result;
}

int tarnwick_open_input(const char *path, input_file *file) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return BLOOM_E_IO;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close_quietly(fd);
    return BLOOM_E_IO;
  }
  file->fd = fd;
  file->regular = S_ISREG(info.st_mode);
  file->size = file->regular ? static_cast<std::uint64_t>(info.st_size) : 0;
  return BLOOM_OK;
}

int tarnwick_read_up_to(input_file *file, void *buffer, std::size_t n, std::size_t *got) {
  auto *p = static_cast<unsigned char *>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t want = n - done < max_write ? n - done : max_write;
    const ssize_t r = read(file->fd, p + done, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return BLOOM_E_IO;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  *got = done;
  return BLOOM_OK;
}

void tarnwick_close_input(input_file *file) {
  close_quietly(file->fd);
  file->fd = -1;
}

}  // namespace tarnwick::detail
