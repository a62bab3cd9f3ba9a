// Adds split-block filters to a Parquet file's column chunks.  The file's
// bytes before its footer are data, page indexes and any filters it has;
// they are copied unchanged, the new filters follow them, and a footer that
// points at the filters ends the file.  No data byte moves, so every reader
// reads the same rows, and the copy can share the data's blocks.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tarnwick/parquet_tools.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tools_common.h"

namespace {

using tarnwick::parquet::tools::report;

// ---- temporaries a signal handler may remove -----------------------------
// A fixed table, since a handler may neither allocate nor lock: a slot is
// claimed by its state going 0 -> 1 (being filled) -> 2 (named, removable).
struct Slot {
  std::atomic<int> state{0};
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
Slot slots[16];

int claim_slot(int directory, const std::string &name) {
  for (int i = 0; i < 16; i++) {
    int expected = 0;
    if (slots[i].state.compare_exchange_strong(expected, 1)) {
      slots[i].directory = directory;
      std::snprintf(slots[i].name, sizeof slots[i].name, "%s", name.c_str());
      slots[i].state.store(2);
      return i;
    }
  }
  return -1;  // unrecorded: a signal now would leave this one behind
}

void release_slot(int slot) {
  if (slot >= 0) slots[slot].state.store(0);
}

// ---- writing ---------------------------------------------------------------
bool write_all(int fd, const void *bytes, std::size_t length) {
  const auto *p = static_cast<const unsigned char *>(bytes);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first `length` bytes of `from` to `to`'s current offset: by
// copy_file_range(), which lets a file system share or clone the blocks,
// and by plain reads and writes where the kernel refuses it (across file
// systems on older kernels, special files).
bool copy_prefix(int from, int to, std::uint64_t length, const std::atomic<bool> &stop) {
  off_t in = 0;
  std::uint64_t left = length;
  bool ranged = true;
  std::vector<unsigned char> buffer;
  while (left > 0) {
    if (stop) {
      errno = ECANCELED;
      return false;
    }
    if (ranged) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, 64u << 20));
      const ssize_t n = ::copy_file_range(from, &in, to, nullptr, step, 0);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        errno = EIO;  // the source is shorter than its own footer said
        return false;
      }
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      ranged = false;
      buffer.resize(1u << 20);
    }
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::pread(from, buffer.data(), step, in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return false;
    in += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

mode_t current_umask() {
  // umask() can only be read by setting it, which races other threads.
  FILE *status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
  }
  return static_cast<mode_t>(mask);
}

// The file to write: its directory, its name there, and the mode it gets.
struct Target {
  std::string directory;
  std::string base;
  std::string shown;
  mode_t mode = 0;
};

// A symbolic link at the target stays: the file it names is replaced.
bool resolve_target(const char *path, mode_t source_mode, Target *t) {
  t->shown = path;
  std::string real = path;
  struct stat st {};
  if (::stat(path, &st) == 0) {
    char *resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) return false;
    real = resolved;
    std::free(resolved);
    t->mode = st.st_mode & 07777;
  } else if (errno == ENOENT) {
    t->mode = source_mode & ~current_umask() & 07777;
  } else {
    return false;
  }
  const std::size_t slash = real.rfind('/');
  t->directory = slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
  t->base = slash == std::string::npos ? real : real.substr(slash + 1);
  return !t->base.empty();
}

std::string temporary_name(const std::string &base) {
  static std::atomic<unsigned> counter{0};
  char name[NAME_MAX + 1];
  std::snprintf(name, sizeof name, ".%.*s.%ld.%u.tmp", NAME_MAX - 64, base.c_str(),
                static_cast<long>(::getpid()), counter.fetch_add(1));
  return name;
}

// An unnamed file in the directory where the file system allows (nothing to
// clean up after any signal, SIGKILL included), else a named one in a slot.
class Temporary {
 public:
  Temporary(int directory, const std::string &base) : directory_(directory), base_(base) {}
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlinkat(directory_, name_.c_str(), 0);
    release_slot(slot_);
  }
  Temporary(const Temporary &) = delete;
  Temporary &operator=(const Temporary &) = delete;

  bool open() {
#ifdef O_TMPFILE
    fd_ = ::openat(directory_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ >= 0) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return false;
#endif
    const std::string name = temporary_name(base_);
    slot_ = claim_slot(directory_, name);
    fd_ = ::openat(directory_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    name_ = name;
    return true;
  }
  int fd() const { return fd_; }

  // Flushed, then put in place by a rename, then the directory flushed.
  bool commit(mode_t mode) {
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) return false;
    if (name_.empty()) {
      const std::string name = temporary_name(base_);
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
      slot_ = claim_slot(directory_, name);
      if (::linkat(AT_FDCWD, self, directory_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
      name_ = name;
    }
    if (::renameat(directory_, name_.c_str(), directory_, base_.c_str()) != 0) return false;
    name_.clear();
    release_slot(slot_);
    slot_ = -1;
    const int closed = ::close(fd_);
    fd_ = -1;
    return closed == 0 && ::fsync(directory_) == 0;
  }

 private:
  int directory_;
  std::string base_;
  std::string name_;
  int fd_ = -1;
  int slot_ = -1;
};

// ---- the filters ------------------------------------------------------------
struct Task {
  std::size_t row_group;
  std::size_t column;
  std::uint64_t bytes;  // the chunk's compressed size, for progress
  sbbf *filter = nullptr;
};

struct FilterDeleter {
  void operator()(sbbf *f) const { sbbf_free(f); }
};

// Builds every task's filter with `threads` threads; the first failure
// stops the others and is returned.
int build_filters(const tarnwick_parquet *file, std::vector<Task> &tasks,
                  const tarnwick_parquet_index_options &o, tarnwick_parquet_error *error) {
  std::uint64_t total = 0;
  for (const Task &t : tasks) total += t.bytes;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::uint64_t done = 0;
  int failure = BLOOM_OK;
  tarnwick_parquet_error first{};
  auto work = [&]() {
    for (std::size_t i = next++; i < tasks.size() && !stop; i = next++) {
      tarnwick_parquet_error why{};
      Task &t = tasks[i];
      const int status = tarnwick_parquet_chunk_build_filter(file, t.row_group, t.column, o.fpr,
                                                             &t.filter, nullptr, &why);
      const std::lock_guard<std::mutex> lock(mutex);
      if (status != BLOOM_OK) {
        if (failure == BLOOM_OK) {
          failure = status;
          first = why;
        }
        stop = true;
        return;
      }
      done += t.bytes;
      if (o.progress != nullptr) o.progress(o.progress_context, done, total);
    }
  };
  const unsigned threads =
      std::max(1u, std::min<unsigned>(o.threads, static_cast<unsigned>(tasks.size())));
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 1; i < threads; i++) pool.emplace_back(work);
  } catch (const std::system_error &) {
    // Fewer threads than asked for: the rest still get done.
  }
  work();
  for (std::thread &t : pool) t.join();
  if (failure != BLOOM_OK && error != nullptr) *error = first;
  return failure;
}

// After the old file's bytes before its footer: the filters, the footer
// naming them, its length and the magic.
int write_file(tarnwick_parquet *file, std::vector<Task> &tasks, int out, const Target &target,
               tarnwick_parquet_index_result *result, tarnwick_parquet_error *error) {
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file, &f);
  const auto io_error = [&](const char *what) {
    return report(error, BLOOM_E_IO, "%s: %s: %s", target.shown.c_str(), what,
                  std::strerror(errno));
  };
  std::uint64_t position = f.footer_offset;
  for (Task &t : tasks) {
    std::size_t bytes = 0;
    const void *bitset = sbbf_bitset(t.filter, &bytes);
    unsigned char header[32];
    std::size_t header_length = 0;
    int status = tarnwick_parquet_filter_header(static_cast<std::uint32_t>(bytes), header,
                                                sizeof header, &header_length);
    const std::uint64_t region = header_length + bytes;
    if (status == BLOOM_OK && region > INT32_MAX) status = BLOOM_E_SIZE;
    if (status != BLOOM_OK) {
      return report(error, status, "%s: a filter of %zu bytes cannot be described",
                    target.shown.c_str(), bytes);
    }
    if (!write_all(out, header, header_length) || !write_all(out, bitset, bytes)) {
      return io_error("writing the filters");
    }
    status = tarnwick_parquet_set_filter_location(file, t.row_group, t.column,
                                                  static_cast<std::int64_t>(position),
                                                  static_cast<std::int32_t>(region));
    if (status != BLOOM_OK)
      return report(error, status, "%s: setting a filter's place", target.shown.c_str());
    position += region;
    if (result != nullptr) result->bytes_added += region;
  }
  void *footer = nullptr;
  std::size_t size = 0;
  int status = tarnwick_parquet_footer(file, &footer, &size);
  if (status != BLOOM_OK)
    return report(error, status, "%s: writing the footer", target.shown.c_str());
  const std::unique_ptr<void, decltype(&std::free)> owned(footer, &std::free);
  if (size > UINT32_MAX)
    return report(error, BLOOM_E_SIZE, "%s: a footer of %zu bytes", target.shown.c_str(), size);
  unsigned char tail[8] = {static_cast<unsigned char>(size),
                           static_cast<unsigned char>(size >> 8),
                           static_cast<unsigned char>(size >> 16),
                           static_cast<unsigned char>(size >> 24),
                           'P',
                           'A',
                           'R',
                           '1'};
  if (!write_all(out, footer, size) || !write_all(out, tail, sizeof tail)) {
    return io_error("writing the footer");
  }
  return BLOOM_OK;
}

// The chunks to give a filter, in the file's order of row groups and columns.
int plan(const tarnwick_parquet *file, const tarnwick_parquet_index_options &o,
         std::vector<Task> *tasks, tarnwick_parquet_index_result *result, const char *path,
         tarnwick_parquet_error *error) {
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file, &f);
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < o.column_count; i++) {
    std::size_t column = 0;
    const char *name = o.columns[i] == nullptr ? "" : o.columns[i];
    if (tarnwick_parquet_find_column(file, name, &column) != BLOOM_OK) {
      return report(error, TARNWICK_PARQUET_E_NOT_FOUND, "%s: no column %s", path, name);
    }
    tarnwick_parquet_column_info c{};
    tarnwick_parquet_column(file, column, &c);
    if (c.physical_type == TARNWICK_PARQUET_BOOLEAN) {
      return report(error, BLOOM_E_ARGUMENT, "%s: column %s is BOOLEAN, which is never filtered",
                    path, name);
    }
    if (std::find(columns.begin(), columns.end(), column) == columns.end())
      columns.push_back(column);
  }
  for (std::size_t r = 0; r < f.row_groups; r++) {
    for (const std::size_t column : columns) {
      tarnwick_parquet_chunk_info k{};
      const int status = tarnwick_parquet_chunk(file, r, column, &k);
      if (status != BLOOM_OK) return report(error, status, "%s: row group %zu: no chunk", path, r);
      if (k.bloom_filter_offset >= 0 && (o.flags & TARNWICK_PARQUET_REPLACE) == 0) {
        result->chunks_skipped++;
        continue;
      }
      tasks->push_back(
          {r, column,
           static_cast<std::uint64_t>(std::max<std::int64_t>(k.total_compressed_size, 0))});
    }
  }
  return BLOOM_OK;
}

struct FileCloser {
  void operator()(tarnwick_parquet *f) const { tarnwick_parquet_close(f); }
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The source, open and, when it is replaced in place, locked against
// another writer; a lock won after that writer renamed its result over the
// name is a lock on the old file, so the name is opened again.
int open_source(const char *path, bool in_place, Descriptor *source, struct stat *st,
                tarnwick_parquet_error *error) {
  for (int attempt = 0; attempt < 100; attempt++) {
    source->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (source->fd < 0 || ::fstat(source->fd, st) != 0) {
      return report(error, BLOOM_E_IO, "%s: %s", path, std::strerror(errno));
    }
    if (!S_ISREG(st->st_mode)) {
      errno = EINVAL;
      return report(error, BLOOM_E_IO, "%s: not a regular file", path);
    }
    if (!in_place) return BLOOM_OK;
    if (::flock(source->fd, LOCK_EX) != 0)
      return report(error, BLOOM_E_IO, "%s: %s", path, std::strerror(errno));
    struct stat now {};
    if (::stat(path, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino)
      return BLOOM_OK;
    ::close(source->fd);
    source->fd = -1;
  }
  errno = EBUSY;
  return report(error, BLOOM_E_IO, "%s: replaced by others again and again", path);
}

bool same_file(const char *a, const char *b) {
  struct stat x {
  }, y{};
  return ::stat(a, &x) == 0 && ::stat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

int index_file(const char *path, const char *out, const tarnwick_parquet_index_options &o,
               tarnwick_parquet_index_result *result, tarnwick_parquet_error *error) {
  const bool in_place = out == nullptr || same_file(path, out);
  Descriptor source;
  struct stat st {};
  int status = open_source(path, in_place, &source, &st, error);
  if (status != BLOOM_OK) return status;
  tarnwick_parquet *raw = nullptr;
  status = tarnwick_parquet_open_fd(&raw, source.fd, path, 0, error);
  if (status != BLOOM_OK) return status;
  const std::unique_ptr<tarnwick_parquet, FileCloser> file(raw);

  std::vector<Task> tasks;
  status = plan(file.get(), o, &tasks, result, path, error);
  if (status != BLOOM_OK) return status;
  if (tasks.empty() && in_place) return BLOOM_OK;

  Target target;
  const char *written = in_place ? path : out;
  if (!resolve_target(written, st.st_mode, &target)) {
    return report(error, BLOOM_E_IO, "%s: %s", written, std::strerror(errno));
  }
  Descriptor directory;
  directory.fd = ::open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory.fd < 0)
    return report(error, BLOOM_E_IO, "%s: %s", target.directory.c_str(), std::strerror(errno));
  Temporary temporary(directory.fd, target.base);
  if (!temporary.open()) {
    return report(error, BLOOM_E_IO, "%s: creating a temporary: %s", written, std::strerror(errno));
  }
  // The data is copied while the filters are built: on a file system that
  // cannot share blocks the copy is a pass over the whole file, which
  // would otherwise follow the decoding instead of overlapping it.
  tarnwick_parquet_file_info f{};
  tarnwick_parquet_file(file.get(), &f);
  std::atomic<bool> stop{false};
  bool copied = false;
  int copy_errno = 0;
  // Its flush starts as soon as it is copied, so that the one after the
  // filters are written has only them and the footer left to wait for.
  std::thread copier([&] {
    copied = copy_prefix(source.fd, temporary.fd(), f.footer_offset, stop) &&
             (stop || ::fdatasync(temporary.fd()) == 0 || errno == EINVAL);
    copy_errno = errno;
  });
  status = build_filters(file.get(), tasks, o, error);
  if (status != BLOOM_OK) stop = true;
  copier.join();
  std::vector<std::unique_ptr<sbbf, FilterDeleter>> owned;
  owned.reserve(tasks.size());
  for (Task &t : tasks) owned.emplace_back(t.filter);
  if (status != BLOOM_OK) return status;
  if (!copied) {
    return report(error, BLOOM_E_IO, "%s: copying the data: %s", written,
                  std::strerror(copy_errno));
  }
  status = write_file(file.get(), tasks, temporary.fd(), target, result, error);
  if (status != BLOOM_OK) return status;
  if (!temporary.commit(target.mode)) {
    return report(error, BLOOM_E_IO, "%s: %s", written, std::strerror(errno));
  }
  result->filters_added = tasks.size();
  return BLOOM_OK;
}

}  // namespace

extern "C" int tarnwick_parquet_index(const char *path, const char *out,
                                      const tarnwick_parquet_index_options *options,
                                      tarnwick_parquet_index_result *result,
                                      tarnwick_parquet_error *error) {
  if (path == nullptr || options == nullptr || options->columns == nullptr ||
      options->column_count == 0 || (options->flags & ~TARNWICK_PARQUET_REPLACE) != 0) {
    return report(error, BLOOM_E_ARGUMENT, "%s: no columns, a NULL or an unknown flag",
                  path == nullptr ? "(null)" : path);
  }
  sbbf *probe = nullptr;
  if (sbbf_init(&probe, 1, options->fpr) != BLOOM_OK) {
    return report(error, BLOOM_E_ARGUMENT, "%s: %g is not a false-positive rate (0 < rate < 1)",
                  path, options->fpr);
  }
  sbbf_free(probe);
  tarnwick_parquet_index_result counts{};
  try {
    const int status = index_file(path, out, *options, &counts, error);
    if (status == BLOOM_OK && result != nullptr) *result = counts;
    return status;
  } catch (const std::bad_alloc &) {
    return report(error, BLOOM_E_NOMEM, "%s: out of memory", path);
  }
}

extern "C" void tarnwick_parquet_remove_temporaries(void) {
  for (Slot &slot : slots) {
    if (slot.state.load() == 2) ::unlinkat(slot.directory, slot.name, 0);
  }
}
