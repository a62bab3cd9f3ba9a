// An open Parquet file: its descriptor, its footer's bytes and their tree,
// and the metadata read from them.  Reads go through pread only, so threads
// may share one file.
#ifndef TARNWICK_PARQUET_FILE_H
#define TARNWICK_PARQUET_FILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata.h"
#include "thrift.h"

namespace tarnwick::parquet {

class File {
 public:
  // Opens and checks the footer; throws ParquetError.  When `own` the
  // descriptor is closed with the file.
  File(int fd, bool own, std::string name);
  ~File();
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  const std::string &name() const { return name_; }
  uint64_t size() const { return size_; }
  uint64_t footer_offset() const { return footer_offset_; }
  uint64_t footer_length() const { return footer_.size(); }
  const Metadata &metadata() const { return metadata_; }
  thrift::Tree &tree() { return *tree_; }
  const thrift::Tree &tree() const { return *tree_; }

  // Reads exactly `length` bytes at `offset` into `out`, which must be that
  // large; the range must lie before the footer (BLOOM_E_CORRUPT otherwise,
  // BLOOM_E_IO for a failed read, a file cut short while open included).
  void read(uint64_t offset, uint64_t length, uint8_t *out) const;

 private:
  void read_any(uint64_t offset, uint64_t length, uint8_t *out) const;

  int fd_;
  bool own_;
  std::string name_;
  uint64_t size_ = 0;
  uint64_t footer_offset_ = 0;
  std::vector<uint8_t> footer_;
  std::unique_ptr<thrift::Tree> tree_;
  Metadata metadata_;
};

}  // namespace tarnwick::parquet

#endif
