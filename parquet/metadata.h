// Parquet's FileMetaData, read from the footer's Thrift tree: the schema's
// leaf columns with their dot-joined paths and level bounds, and each row
// group's column chunks.  Each chunk remembers its ColumnMetaData's struct in
// the tree, where the footer rewrite sets the filter's location.
#ifndef TARNWICK_PARQUET_METADATA_H
#define TARNWICK_PARQUET_METADATA_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "thrift.h"

namespace tarnwick::parquet {

// parquet.thrift's numbers for the values the reader acts on.
enum PhysicalType { kBoolean = 0, kInt32, kInt64, kInt96, kFloat, kDouble, kByteArray, kFixed };
enum Encoding {
  kPlain = 0,
  kPlainDictionary = 2,
  kRle = 3,
  kBitPacked = 4,
  kDeltaBinaryPacked = 5,
  kDeltaLengthByteArray = 6,
  kDeltaByteArray = 7,
  kRleDictionary = 8,
  kByteStreamSplit = 9,
};
enum PageType { kDataPage = 0, kIndexPage = 1, kDictionaryPage = 2, kDataPageV2 = 3 };
enum Codec {
  kUncompressed = 0,
  kSnappy = 1,
  kGzip = 2,
  kLzo = 3,
  kBrotli = 4,
  kLz4Hadoop = 5,
  kZstd = 6,
  kLz4Raw = 7
};

struct Column {
  std::string path;
  int type = -1;
  int32_t type_length = 0;
  int converted = -1;
  int logical = 0;
  int32_t scale = 0, precision = 0;
  int unit = 0;
  int is_signed = 0, bit_width = 0;
  int max_def = 0, max_rep = 0;
  int order = 0;  // the footer's ColumnOrder union field id (1 TYPE_ORDER), 0 when absent
};

struct Chunk {
  uint32_t meta = 0;  // the ColumnMetaData struct in the tree
  int type = -1;
  int codec = 0;
  int64_t num_values = 0;
  int64_t total_compressed = 0, total_uncompressed = 0;
  int64_t data_page_offset = 0, dictionary_page_offset = -1;
  int64_t bloom_offset = -1;
  int32_t bloom_length = -1;
  std::vector<int> encodings;
  // From the encoding stats, when the footer has them: whether some data
  // page has an encoding other than the dictionary's.
  bool has_encoding_stats = false;
  bool stats_fallback = false;
  std::span<const uint8_t> min, max;
  bool has_min = false, has_max = false, stats_exact = false;
  int64_t null_count = -1, distinct_count = -1;
};

struct RowGroup {
  int64_t num_rows = 0, total_byte_size = 0, total_compressed = -1;
  std::vector<Chunk> chunks;
};

struct Metadata {
  std::vector<Column> columns;
  std::vector<RowGroup> row_groups;
  int64_t num_rows = 0;
  std::string created_by;
  bool has_created_by = false;
  // The file's key-value metadata, pointing into the footer; a value the
  // footer leaves out is has_value false.
  struct KeyValue {
    std::span<const uint8_t> key, value;
    bool has_value = false;
  };
  std::vector<KeyValue> key_values;
};

// Throws ParquetError: BLOOM_E_CORRUPT for a footer that does not describe
// a file (missing required fields, a schema whose children run out, chunks
// that do not match the leaves), TARNWICK_PARQUET_E_UNSUPPORTED for chunks
// in another file or encrypted columns.
Metadata read_metadata(const thrift::Tree &tree);

}  // namespace tarnwick::parquet

#endif
