// A column chunk's distinct values, counted by their hashes.
#ifndef TARNWICK_PARQUET_DISTINCT_H
#define TARNWICK_PARQUET_DISTINCT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file.h"

namespace tarnwick::parquet {

// The sbbf_hash() of each distinct value of the chunk (its dictionary when
// it is wholly dictionary-encoded), in no particular order; throws
// ParquetError.
std::vector<uint64_t> distinct_hashes(const File &file, size_t row_group, size_t column);

}  // namespace tarnwick::parquet

#endif
