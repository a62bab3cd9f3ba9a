// Page decompression, bounded by the size the page header declares.
#ifndef TARNWICK_PARQUET_CODEC_H
#define TARNWICK_PARQUET_CODEC_H

#include <cstdint>
#include <span>

namespace tarnwick::parquet {

// Decompresses `in` with the chunk's codec into `out`, whose size is the
// page's declared uncompressed size; throws BLOOM_E_CORRUPT unless exactly
// that many bytes come out, and TARNWICK_PARQUET_E_UNSUPPORTED for a codec
// not read (LZO, or a number parquet.thrift does not define).
void decompress(int codec, std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace tarnwick::parquet

#endif
