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

// Refuses (BLOOM_E_CORRUPT), before anything is allocated for it, a declared
// uncompressed size that `in` cannot decompress to: another size than an
// uncompressed page's or than snappy's own length, less than a zstd frame's
// own length, or more than the codec's greatest expansion (LZ4 255 to 1,
// deflate 1032 to 1).  Brotli and zstd are bounded only by the page size
// limit.
void check_declared_size(int codec, std::span<const uint8_t> in, uint64_t declared);

}  // namespace tarnwick::parquet

#endif
