// A column chunk's pages, read and decoded into the bytes Parquet hashes.
#ifndef TARNWICK_PARQUET_CHUNK_H
#define TARNWICK_PARQUET_CHUNK_H

#include <tarnwick/parquet.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "file.h"

namespace tarnwick::parquet {

using ValuesFn = std::function<int(const tarnwick_parquet_values &)>;

struct ReadLimits {
  // Entries (values and nulls) a chunk may hold before it is refused: run
  // lengths make a few bytes stand for billions of entries, each of which
  // costs a step, so this bounds the time a hostile chunk can take (seconds)
  // far above any real row group's count; the fuzz targets lower it to keep
  // each input quick.
  uint64_t max_entries = UINT64_C(1) << 32;
};

// Hands the chunk's non-null values to `fn` in batches; returns 0, or the
// first non-zero result of `fn`.  Throws ParquetError (without the file and
// chunk in its message; the caller adds them).
int read_values(const File &file, size_t row_group, size_t column, bool dictionary_only,
                const ValuesFn &fn, const ReadLimits &limits = {});

// The chunk's filter, or nullptr when it has none; throws ParquetError.
sbbf *read_filter(const File &file, size_t row_group, size_t column);

// A BloomFilterHeader's bytes for a bitset of num_bytes bytes (at most 19).
size_t write_filter_header(uint32_t num_bytes, uint8_t out[32]);

}  // namespace tarnwick::parquet

#endif
