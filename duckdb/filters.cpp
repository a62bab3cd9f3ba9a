/*
 * Turns filter files into decoded filters, probes and merges them, and writes them back out as
 * bytes. A lookup by blob or path first builds a cache key; on a miss the file is decoded into a
 * new Filter, which is then kept under that key. The cache mutex is held only for the list lookup
 * and the insertion, so a slow decode does not block other threads. Operations on a Filter choose
 * the library call by which layout pointer is set, testing split first, then growing, and treating
 * what remains as blocked.
 */
#include "filters.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarnwick_duckdb {

Filter::~Filter() { tarnwick_close(&f_); }

int Filter::deserialize(const void *bytes, std::size_t size) {
  tarnwick_close(&f_);
  return tarnwick_deserialize(&f_, bytes, size);
}

// Read into memory, never mapped: a mapping of a file that another program
// truncates in place raises SIGBUS, and inside a database process no handler
// of ours may turn that into an error, so the copy is what keeps a query from
// killing the engine.  The copy is made once per query and filter (the cache).
int Filter::open(const char *path) {
  tarnwick_close(&f_);
  return tarnwick_open(&f_, path, TARNWICK_OPEN_COPY);
}

int Filter::merge(const Filter &other) {
  // Growing filters are refused before the layouts are compared, so two growing ones give
  // BLOOM_E_ARGUMENT, not BLOOM_E_MISMATCH.
  if (growing() != nullptr || other.growing() != nullptr) return BLOOM_E_ARGUMENT;
  if (layout() != other.layout()) return BLOOM_E_MISMATCH;
  return split() != nullptr ? sbbf_merge(split(), other.split())
                            : bloom_merge(blocked(), other.blocked());
}

FileBytes::~FileBytes() { std::free(data_); }

bool FileBytes::allocate(std::size_t size) {
  constexpr std::size_t huge = std::size_t{2} << 20;
  // The old buffer goes first, so its bytes are lost even when the new allocation fails, and the
  // object is then left empty.
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  void *memory = nullptr;
  // A size of 0 still asks for one byte, so success leaves a non-null pointer.
  if (posix_memalign(&memory, size >= huge ? huge : 64, size == 0 ? 1 : size) != 0) return false;
  // Only whole 2 MiB pages are advised: for 5 MiB the first 4 MiB are, and the last 1 MiB keeps
  // ordinary pages. The result is ignored because the memory is usable without the hint.
  if (size >= huge) (void)madvise(memory, size / huge * huge, MADV_HUGEPAGE);
  data_ = static_cast<unsigned char *>(memory);
  size_ = size;
  return true;
}

int serialize_split(const sbbf *filter, FileBytes &out) {
  if (!out.allocate(sbbf_serialized_size(filter))) return BLOOM_E_NOMEM;
  return sbbf_serialize(filter, out.data(), out.size());
}

int Filter::serialize(FileBytes &out) const {
  const std::size_t size = split() != nullptr     ? sbbf_serialized_size(split())
                           : growing() != nullptr ? sbbf_grow_serialized_size(growing())
                                                  : bloom_serialized_size(blocked());
  if (!out.allocate(size)) return BLOOM_E_NOMEM;
  return split() != nullptr     ? sbbf_serialize(split(), out.data(), size)
         : growing() != nullptr ? sbbf_grow_serialize(growing(), out.data(), size)
                                : bloom_serialize(blocked(), out.data(), size);
}

bool Filter::check(KeyBatch &keys, std::size_t begin, std::size_t end, int *results) const {
  const std::size_t n = end - begin;
  if (n == 0) return true;
  if (split() != nullptr) {
    if (keys.width != 0) {
      sbbf_check_fixed(split(), keys.fixed + begin * keys.width, keys.width, n, results + begin);
    } else {
      sbbf_check_batch(split(), keys.data.data() + begin, keys.lens.data() + begin, n,
                       results + begin);
    }
    return true;
  }
  // Both remaining layouts take pointer and length arrays, which fixed-width keys lack until this
  // call; it fills them for the whole batch, not just [begin, end).
  keys.pointers();
  if (growing() != nullptr) {
    sbbf_grow_check_batch(growing(), keys.data.data() + begin, keys.lens.data() + begin, n,
                          results + begin);
    return true;
  }
  // Every length is tested before the probe, so a false return leaves results untouched.
  for (std::size_t i = begin; i < end; ++i) {
    if (keys.int_lens[i] < 0) return false;
  }
  bloom_check_batch(blocked(), keys.data.data() + begin, keys.int_lens.data() + begin,
                    static_cast<int>(n), results + begin);
  return true;
}

std::shared_ptr<const Filter> FilterCache::find(const std::string &key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Splicing relinks the node at the front without copying the entry.
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().filter;
    }
  }
  return nullptr;
}

void FilterCache::keep(std::string key, std::shared_ptr<const Filter> filter) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry &entry : entries_) {
    if (entry.key == key) return;  // another thread decoded it meanwhile
  }
  entries_.push_front(Entry{std::move(key), std::move(filter)});
  // The fifth entry pushes out the least recently used; a query still holding that filter's
  // shared_ptr keeps it alive.
  if (entries_.size() > kEntries) entries_.pop_back();
}

std::shared_ptr<const Filter> FilterCache::from_blob(const void *bytes, std::size_t size,
                                                     int *code) {
  std::string key;
  // A shorter blob has no full header to copy into a key, so it goes straight to the decoder.
  if (size >= kHeaderBytes) {
    key.reserve(1 + sizeof size + kHeaderBytes);
    key.push_back('b');
    key.append(reinterpret_cast<const char *>(&size), sizeof size);
    key.append(static_cast<const char *>(bytes), kHeaderBytes);
    // A hit leaves *code unwritten, so callers must test the returned pointer first.
    if (auto found = find(key)) return found;
  }
  auto filter = std::make_shared<Filter>();
  *code = filter->deserialize(bytes, size);
  if (*code != BLOOM_OK) return nullptr;
  keep(std::move(key), filter);
  return filter;
}

std::shared_ptr<const Filter> FilterCache::from_path(const std::string &path, int *code) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *code = BLOOM_E_IO;
    return nullptr;
  }
  std::string key = "p";
  for (const auto field :
       {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
        static_cast<long long>(st.st_mtim.tv_nsec)}) {
    // The five numbers have a fixed width, so the path appended after them needs no separator.
    key.append(reinterpret_cast<const char *>(&field), sizeof field);
  }
  key += path;
  if (auto found = find(key)) return found;
  auto filter = std::make_shared<Filter>();
  *code = filter->open(path.c_str());
  if (*code != BLOOM_OK) return nullptr;
  keep(std::move(key), filter);
  return filter;
}

// The caller passes errno as saved right after the failure, since later calls may overwrite it.
std::string filter_error(const char *function, const char *what, int code, int saved_errno) {
  std::string text = std::string(function) + ": " + what + ": " + bloom_strerror(code);
  if (code == BLOOM_E_IO && saved_errno != 0)
    text += std::string(" (") + std::strerror(saved_errno) + ")";
  return text;
}

}  // namespace tarnwick_duckdb
