// Filters as the SQL functions see them: a filter file's bytes (a BLOB) or
// its path, of any layout, decoded once and shared by every thread of a query.
#ifndef TARNWICK_DUCKDB_FILTERS_H
#define TARNWICK_DUCKDB_FILTERS_H

#include <tarnwick/bloom.h>
#include <tarnwick/common.h>
#include <tarnwick/sbbf.h>
#include <tarnwick/sbbf_grow.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keys.h"

namespace tarnwick_duckdb {

// A filter file's bytes on their way into a BLOB.  Fresh memory each time,
// so nothing large stays with a thread after its query; above 2 MiB in huge
// pages, so that writing a filter of many megabytes costs a few page faults
// rather than one per 4 KiB (the faults, not the copy, were most of the time
// of a 12 MB aggregate's result).
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes &) = delete;
  FileBytes &operator=(const FileBytes &) = delete;
  ~FileBytes();
  // False when the memory cannot be had.
  bool allocate(std::size_t size);
  unsigned char *data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char *data_ = nullptr;
  std::size_t size_ = 0;
};

// The split-block filter's file bytes: BLOOM_OK, BLOOM_E_NOMEM.
int serialize_split(const sbbf *filter, FileBytes &out);

// A decoded filter of one of the three layouts; read-only once made, so any
// number of threads probe it at once.
class Filter {
 public:
  Filter() = default;
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;
  ~Filter();

  // BLOOM_OK or the library's result code; `size` bytes of a filter file.
  int deserialize(const void *bytes, std::size_t size);
  // BLOOM_OK or the library's result code (BLOOM_E_IO with errno set).
  int open(const char *path);

  int layout() const { return f_.layout; }
  sbbf *split() const { return f_.split_block; }
  bloom *blocked() const { return f_.blocked; }
  sbbf_grow *growing() const { return f_.growing; }

  // The union with `other` in place: BLOOM_OK, BLOOM_E_MISMATCH (another
  // size, or another layout), BLOOM_E_ARGUMENT for a growing filter (the union
  // of two full slices holds twice what they were sized for).
  int merge(const Filter &other);
  // The filter file's bytes into `out`: BLOOM_OK or the library's code.
  int serialize(FileBytes &out) const;

  // results[i] = 1 when key i may be present, 0 when certainly absent, for
  // i in [begin, end) (results is indexed as the keys are).
  // False when a key is too long for the blocked layout (over INT_MAX bytes).
  bool check(KeyBatch &keys, std::size_t begin, std::size_t end, int *results) const;

 private:
  tarnwick_filter f_{};
};

// The tarnwick header every layout shares: 64 bytes, the checksum of the
// whole file in its last 8 (format.md), so two filter files of one length and
// one header are the same filter.
constexpr std::size_t kHeaderBytes = 64;

// The last few filters decoded, shared by every thread of the database: a
// BLOB is known by its length and header, a file by its path, device, inode,
// size and modification time (tarnwick replaces a file by renaming a new one
// over it, which changes the inode).  A filter stays until pushed out by
// newer ones or until the database closes.
class FilterCache {
 public:
  // The filter, or nullptr with the library's result code in *code.
  std::shared_ptr<const Filter> from_blob(const void *bytes, std::size_t size, int *code);
  // The filter, or nullptr with *code (and errno for BLOOM_E_IO).
  std::shared_ptr<const Filter> from_path(const std::string &path, int *code);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const Filter> filter;
  };
  std::shared_ptr<const Filter> find(const std::string &key);
  void keep(std::string key, std::shared_ptr<const Filter> filter);

  static constexpr std::size_t kEntries = 4;
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

// One SQL error text for a refused filter: "tarnwick_contains: <what>: <the
// library's text>".
std::string filter_error(const char *function, const char *what, int code, int saved_errno);

}  // namespace tarnwick_duckdb

#endif
