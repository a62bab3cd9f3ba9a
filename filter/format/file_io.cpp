#include "file_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tarnwick/common.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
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
void unlink_quietly(int directory, const char *name) {
  const int saved = errno;
  unlinkat(directory, name, 0);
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

// ---- temporaries a signal handler may remove ------------------------------
// A save whose temporary has a name (where the file system lacks O_TMPFILE,
// and for the moment between linking a finished temporary under a name and
// renaming it over the target) records its directory and name here, so that
// a signal handler can remove it with nothing but atomic operations and
// unlinkat(), which are async-signal-safe.  The table is the library's only
// state outside the records; a save finding every slot taken goes unrecorded,
// and a signal may then leave its temporary behind.

constexpr int slot_count = 16;
constexpr std::size_t name_size = 32;  // ".tarnwick-" and 12 letters fit

enum slot_state : int { slot_free, slot_filling, slot_armed, slot_removing };

struct pending_temporary {
  std::atomic<int> state{slot_free};
  int directory = -1;
  char name[name_size] = {};
};

// NOLINTNEXTLINE: the one table a signal handler can reach has to be global
pending_temporary pending[slot_count];

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

// Returns the slot that now holds the name, or -1 when every slot is taken.
int record_temporary(int directory, const char *name) {
  for (int i = 0; i < slot_count; i++) {
    int expected = slot_free;
    if (pending[i].state.compare_exchange_strong(expected, slot_filling,
                                                 std::memory_order_acquire)) {
      pending[i].directory = directory;
      std::memcpy(pending[i].name, name, name_size);
      pending[i].state.store(slot_armed, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

// Called once the temporary is renamed or removed.  A handler on another
// thread may be unlinking the name at this moment (slot_removing): the slot
// is freed only after it has finished, so it never reads a name being
// replaced.
void forget_temporary(int slot) {
  if (slot < 0) return;
  for (;;) {
    int expected = slot_armed;
    if (pending[slot].state.compare_exchange_weak(expected, slot_free, std::memory_order_release)) {
      return;
    }
    sched_yield();
  }
}

// ---- where a path leads ---------------------------------------------------

// `path`'s last component when it is a decimal number below INT_MAX, else -1.
int number_named(const char *path) {
  const char *name = path + directory_length(path);
  if (*name == '\0') return -1;
  long n = 0;
  for (const char *p = name; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    if (n > INT_MAX) return -1;
  }
  return static_cast<int>(n);
}

// Skips "/proc/<digits>" at the start of `p`: the digits' end, or NULL.
const char *after_process(const char *p, const char **pid, std::size_t *pid_length) {
  if (std::strncmp(p, "/proc/", 6) != 0) return nullptr;
  p += 6;
  const char *digits = p;
  while (*p >= '0' && *p <= '9') p++;
  if (p == digits) return nullptr;
  *pid = digits;
  *pid_length = static_cast<std::size_t>(p - digits);
  return p;
}

enum class descriptor_table { none, ours, another_process };

// Whether `path` is an entry of a descriptor table in /proc, decided on its
// directory with every link resolved, so that /dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N and /proc/PID/fd/N are all recognised: the table
// is /proc/PID/fd or /proc/PID/task/TID/fd, and it is this process's when
// PID is what /proc/self names (in /proc's own numbering, which differs from
// getpid() inside another PID namespace).  *fd receives the entry's number.
descriptor_table descriptor_named(const char *path, int *fd) {
  *fd = number_named(path);
  if (*fd < 0) return descriptor_table::none;
  const int saved = errno;
  const std::size_t dir = directory_length(path);
  char *directory = dir == 0 ? copy_string(".", 1) : copy_string(path, dir);
  char real[PATH_MAX];
  const bool resolved = directory != nullptr && realpath(directory, real) != nullptr;
  std::free(directory);
  char self[32];
  const ssize_t self_length = readlink("/proc/self", self, sizeof self - 1);
  errno = saved;
  if (!resolved) return descriptor_table::none;
  const char *pid = nullptr;
  std::size_t pid_length = 0;
  const char *rest = after_process(real, &pid, &pid_length);
  if (rest == nullptr) return descriptor_table::none;
  if (std::strncmp(rest, "/task/", 6) == 0) {
    rest += 6;
    const char *tid = rest;
    while (*rest >= '0' && *rest <= '9') rest++;
    if (rest == tid) return descriptor_table::none;
  }
  if (std::strcmp(rest, "/fd") != 0) return descriptor_table::none;
  const bool ours = self_length > 0 && static_cast<std::size_t>(self_length) == pid_length &&
                    std::strncmp(self, pid, pid_length) == 0;
  return ours ? descriptor_table::ours : descriptor_table::another_process;
}

// What a save does with the place a path leads to.
struct destination {
  enum { descriptor, in_place, replace } how;
  int fd;           // descriptor: the open descriptor to write through
  char *target;     // replace: the final name (malloc()ed)
  bool exists;      // replace: something is there to be replaced
  struct stat old;  // replace, when it exists: lstat() of it
};

// Follows symbolic links from `path` hop by hop, as the kernel would, to
// the first name that is a descriptor of this process, or the node that is
// finally written: the last link's target, read with readlink() and taken
// relative to the link's own directory.  A dangling link yields the missing
// name, which the save then creates.  The kernel's links to open files
// (/proc/PID/fd/N) name no path that could be replaced (their targets read
// "pipe:[...]", or a file since deleted or renamed): another process's is
// written in place, as a device is.
bool resolve(const char *path, destination *out) {
  char *current = copy_string(path, std::strlen(path));
  for (int hop = 0; current != nullptr; hop++) {
    int fd = -1;
    const descriptor_table table = descriptor_named(current, &fd);
    if (table == descriptor_table::ours) {
      std::free(current);
      if (fcntl(fd, F_GETFL) < 0) return false;  // EBADF: not open
      out->how = destination::descriptor;
      out->fd = fd;
      return true;
    }
    if (table == descriptor_table::another_process) {
      std::free(current);
      out->how = destination::in_place;
      return true;
    }
    if (lstat(current, &out->old) != 0) {
      if (errno != ENOENT) break;
      out->how = destination::replace;
      out->exists = false;
      out->target = current;
      return true;
    }
    if (!S_ISLNK(out->old.st_mode)) {
      if (!S_ISREG(out->old.st_mode)) {
        std::free(current);
        out->how = destination::in_place;
        return true;
      }
      out->how = destination::replace;
      out->exists = true;
      out->target = current;
      return true;
    }
    if (hop == max_link_hops) {
      errno = ELOOP;
      break;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(current, target, sizeof target);
    if (n < 0) break;
    if (static_cast<std::size_t>(n) >= sizeof target) {
      errno = ENAMETOOLONG;
      break;
    }
    const auto length = static_cast<std::size_t>(n);
    target[length] = '\0';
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
  return false;
}

// ---- writing --------------------------------------------------------------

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

// One of the process's own descriptors (standard output, most often): the
// bytes go where it points, at its offset, as any program's output does.
// Opening its name instead would start a new file description at offset 0
// (and O_TRUNC would cut a file the shell opened for appending), so text
// written before and after the filter on the same descriptor stays in order.
int write_descriptor(int fd, const file_piece *pieces, std::size_t count) {
  return write_all(fd, pieces, count) && sync_fd(fd) ? BLOOM_OK : BLOOM_E_IO;
}

// A device, a pipe, another process's descriptor: written where it is, never
// replaced, since a rename would replace the node itself.  Nothing is cut
// (O_TRUNC means nothing to a device or a pipe, and may destroy what a
// reader of a FIFO has not read), except a regular file reached through
// another process's descriptor, which is cut to the new length as a replaced
// file would be.  /dev/full is the usual test that a failed write is
// reported.
int write_in_place(const char *path, const file_piece *pieces, std::size_t count) {
  struct stat info {};
  const bool regular = stat(path, &info) == 0 && S_ISREG(info.st_mode);
  const int fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | (regular ? O_TRUNC : 0));
  if (fd < 0) return BLOOM_E_IO;
  if (!write_all(fd, pieces, count) || !sync_fd(fd)) {
    close_quietly(fd);
    return BLOOM_E_IO;
  }
  return close(fd) == 0 ? BLOOM_OK : BLOOM_E_IO;
}

// splitmix64's finaliser: spreads the clock, the process id, a counter and
// the attempt over the name's letters, so that parallel saves into one
// directory rarely collide (and O_EXCL makes a collision only cost another
// attempt).
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15U;
  x = (x ^ (x >> 30U)) * 0xbf58476d1ce4e5b9U;
  x = (x ^ (x >> 27U)) * 0x94d049bb133111ebU;
  return x ^ (x >> 31U);
}

// NOLINTNEXTLINE: a counter of names handed out, so two threads never start alike
std::atomic<std::uint64_t> names_made{0};

// A short fixed name, ".tarnwick-" and 12 letters, so that a long target
// name cannot push it past the name limit; `attempt` picks another one.
class temporary_names {
 public:
  temporary_names() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    state_ = mix(static_cast<std::uint64_t>(now.tv_nsec) ^
                 (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
                 (static_cast<std::uint64_t>(getpid()) << 40U) ^
                 mix(names_made.fetch_add(1, std::memory_order_relaxed)));
  }
  const char *next() {
    state_ = mix(state_ + 1);
    static constexpr char prefix[] = ".tarnwick-";
    std::memcpy(name_, prefix, sizeof prefix - 1);
    char *p = name_ + sizeof prefix - 1;
    for (std::size_t i = 0; i < letters; i++) {
      p[i] = "0123456789abcdefghijklmnopqrstuv"[(state_ >> (5 * i)) & 31U];
    }
    p[letters] = '\0';
    return name_;
  }

 private:
  static constexpr std::size_t letters = 12;
  std::uint64_t state_;
  char name_[name_size] = {};
};

// The process's umask, read where Linux shows it (/proc/self/status, since
// 4.7) rather than set and restored with umask(), which would change it for
// every thread meanwhile.  -1 when it cannot be read.
int current_umask() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  std::size_t used = 0;
  for (ssize_t n = 0;
       used < sizeof text - 1 && (n = read(fd, text + used, sizeof text - 1 - used)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  text[used] = '\0';
  const char *line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return -1;
  char *end = nullptr;
  const long mask = std::strtol(line + 7, &end, 8);
  return end == line + 7 || mask < 0 || mask > 0777 ? -1 : static_cast<int>(mask);
}

// The permission bits the new file ends with: a replaced file keeps its own;
// a new one gets what creating it with 0666 would have given.  Without a
// readable umask a new file stays 0600, narrower than asked rather than
// wider.
mode_t final_mode(const destination &d) {
  if (d.exists) return d.old.st_mode & 07777U;
  const int mask = current_umask();
  return mask < 0 ? 0600 : 0666 & ~static_cast<mode_t>(mask);
}

// A replaced file keeps its owner and group where the process may give them
// (root may give any; another user only a group it belongs to); otherwise
// the new file is the saving user's, as any new file is.  Ownership goes
// before the mode: a change of owner clears the set-user-ID and set-group-ID
// bits, which the mode then restores.
void keep_owner(int fd, const destination &d) {
  if (!d.exists) return;
  const int saved = errno;
  if (fchown(fd, d.old.st_uid, d.old.st_gid) != 0)
    (void)fchown(fd, static_cast<uid_t>(-1), d.old.st_gid);
  errno = saved;
}

// The directory that holds `target`, opened for the *at() calls and for the
// flush that makes a rename durable.
int open_directory(const char *target) {
  const std::size_t dir = directory_length(target);
  char *name = dir == 0 ? copy_string(".", 1) : copy_string(target, dir);
  if (name == nullptr) return -1;
  const int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free_quietly(name);
  return fd;
}

// After the rename the new name lives only in the directory's cached entry;
// flushing the directory is what makes the replacement survive a crash.
int finish(int directory) { return sync_fd(directory) ? BLOOM_OK : BLOOM_E_IO; }

// Renames the complete temporary `name` over `base`, or removes it.
int rename_into_place(int directory, const char *name, const char *base, int slot) {
  const bool renamed = renameat(directory, name, directory, base) == 0;
  if (!renamed) unlink_quietly(directory, name);
  forget_temporary(slot);
  return renamed ? finish(directory) : BLOOM_E_IO;
}

// The temporary has a name from the start: created 0600 with O_EXCL and
// O_NOFOLLOW (so nothing existing is ever opened, nor a link followed),
// recorded for the signal handler, written and flushed, given its final mode
// only then, and renamed over the target.
int replace_by_name(int directory, const char *base, const destination &d, const file_piece *pieces,
                    std::size_t count) {
  temporary_names names;
  const char *name = nullptr;
  int fd = -1;
  int slot = -1;
  for (int attempt = 0; attempt < max_temp_attempts && fd < 0; attempt++) {
    // Recorded before it exists, so that no moment passes with a file the
    // handler would not know of.
    name = names.next();
    slot = record_temporary(directory, name);
    fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) forget_temporary(slot);
    if (fd < 0 && errno != EEXIST) return BLOOM_E_IO;
  }
  if (fd < 0) return BLOOM_E_IO;
  bool written = write_all(fd, pieces, count) && sync_fd(fd);
  // Failing to set the mode does not make the bytes any less written; the
  // file then stays 0600, narrower than asked.
  if (written) {
    keep_owner(fd, d);
    (void)fchmod(fd, final_mode(d));
  }
  if (!written) {
    close_quietly(fd);
  } else {
    written = close(fd) == 0;
  }
  if (!written) {
    unlink_quietly(directory, name);
    forget_temporary(slot);
    return BLOOM_E_IO;
  }
  return rename_into_place(directory, name, base, slot);
}

#if defined(O_TMPFILE) && !defined(TARNWICK_TEST_NAMED_TEMPORARIES)
// The temporary has no name while it is written: an interrupted save, even
// by SIGKILL or a crash, leaves nothing (the kernel frees an unlinked inode
// with its last descriptor), and no other user can open it, whatever its
// mode.  A new target is created by linking the finished file under its
// name, which fails rather than replace anything that appeared meanwhile;
// an existing one is replaced by linking under a temporary name and renaming
// that over it, the one moment the file has a name of its own (recorded for
// the signal handler).  Returns -1 where the file system or the kernel has
// no O_TMPFILE, or /proc is missing for the link, before anything is
// written or after it was written in vain: the caller then writes a named
// temporary.  The test build TARNWICK_TEST_NAMED_TEMPORARIES leaves this
// out, so that the named temporaries are tested too.
int replace_anonymously(int directory, const char *base, const destination &d,
                        const file_piece *pieces, std::size_t count) {
  // A new file gets its mode as any new file does (umask, default ACL); an
  // existing one's mode is set once the bytes are in.
  const int fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, d.exists ? 0600 : 0666);
  if (fd < 0) {
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : BLOOM_E_IO;
  }
  if (!write_all(fd, pieces, count) || !sync_fd(fd)) {
    close_quietly(fd);
    return BLOOM_E_IO;
  }
  if (d.exists) {
    keep_owner(fd, d);
    (void)fchmod(fd, final_mode(d));
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int result = BLOOM_E_IO;
  if (!d.exists) {
    if (linkat(AT_FDCWD, self, directory, base, AT_SYMLINK_FOLLOW) == 0) {
      result = finish(directory);
    } else if (errno == ENOENT) {
      result = -1;  // no /proc
    } else if (errno != EEXIST) {
      result = BLOOM_E_IO;
    } else {
      result = -2;  // created meanwhile by someone else: replace it
    }
  }
  if (d.exists || result == -2) {
    temporary_names names;
    result = BLOOM_E_IO;
    for (int attempt = 0; attempt < max_temp_attempts; attempt++) {
      const char *name = names.next();
      const int slot = record_temporary(directory, name);
      if (linkat(AT_FDCWD, self, directory, name, AT_SYMLINK_FOLLOW) == 0) {
        result = rename_into_place(directory, name, base, slot);
        break;
      }
      forget_temporary(slot);
      if (errno == ENOENT) result = -1;
      if (errno != EEXIST) break;
    }
  }
  // Every byte was flushed before the link: a late error from close() can
  // no longer mean lost data.
  close_quietly(fd);
  return result;
}
#endif

int replace_file(const destination &d, const file_piece *pieces, std::size_t count) {
  const char *base = d.target + directory_length(d.target);
  if (*base == '\0') {  // "missing/": a directory that is not there
    errno = ENOENT;
    return BLOOM_E_IO;
  }
  const int directory = open_directory(d.target);
  if (directory < 0) return BLOOM_E_IO;
  int result = -1;
#if defined(O_TMPFILE) && !defined(TARNWICK_TEST_NAMED_TEMPORARIES)
  result = replace_anonymously(directory, base, d, pieces, count);
#endif
  if (result == -1) result = replace_by_name(directory, base, d, pieces, count);
  close_quietly(directory);
  return result;
}

}  // namespace

int tarnwick_write_file_atomically(const char *path, const file_piece *pieces, std::size_t count) {
  destination d{};
  if (!resolve(path, &d)) return BLOOM_E_IO;
  int result = BLOOM_E_IO;
  switch (d.how) {
    case destination::descriptor:
      result = write_descriptor(d.fd, pieces, count);
      break;
    case destination::in_place:
      // open() of the path itself follows every kind of link as the kernel
      // does, the links to open files included.
      result = write_in_place(path, pieces, count);
      break;
    case destination::replace:
      result = replace_file(d, pieces, count);
      free_quietly(d.target);
      break;
  }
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
  file->mappable = file->regular;
  return BLOOM_OK;
}

int tarnwick_input_of_descriptor(int fd, input_file *file) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return BLOOM_E_IO;
  file->fd = fd;
  file->regular = S_ISREG(info.st_mode);
  file->size = 0;
  file->mappable = false;
  if (file->regular) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return BLOOM_E_IO;
    file->size = at < info.st_size ? static_cast<std::uint64_t>(info.st_size - at) : 0;
    file->mappable = at == 0;
  }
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

int tarnwick_map_input(const input_file *file, std::size_t bytes, void **mapping) {
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, file->fd, 0);
  if (p == MAP_FAILED) return BLOOM_E_IO;
  *mapping = p;
  return BLOOM_OK;
}

void tarnwick_unmap(void *mapping, std::size_t bytes) {
  const int saved = errno;
  munmap(mapping, bytes);
  errno = saved;
}

}  // namespace tarnwick::detail

void bloom_remove_temporaries(void) {
  using tarnwick::detail::pending;
  const int saved = errno;
  for (auto &slot : pending) {
    int expected = tarnwick::detail::slot_armed;
    if (slot.state.compare_exchange_strong(expected, tarnwick::detail::slot_removing,
                                           std::memory_order_acquire)) {
      (void)unlinkat(slot.directory, slot.name, 0);
      slot.state.store(tarnwick::detail::slot_armed, std::memory_order_release);
    }
  }
  errno = saved;
}
