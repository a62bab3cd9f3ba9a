// Parquet's encodings: the RLE / bit-packed hybrid (levels, dictionary
// indices, booleans), DELTA_BINARY_PACKED and the two byte-array deltas,
// BYTE_STREAM_SPLIT and PLAIN, decoded into a Sink that gathers the values
// as the bytes Parquet hashes and hands them out in batches.
//
// Every decoder reads a page's bytes only through bounds-checked steps and
// throws BLOOM_E_CORRUPT when the bytes run out before the values they
// promise; none allocates in proportion to a count it read, only to the
// values it has produced so far (at most one batch).
#ifndef TARNWICK_PARQUET_DECODE_H
#define TARNWICK_PARQUET_DECODE_H

#include <tarnwick/parquet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tarnwick::parquet {

// Thrown through the decoders when the caller's callback asks to stop.
struct Stopped {
  int result;
};

class Sink {
 public:
  static constexpr size_t kBatch = 4096;
  static constexpr size_t kArena = size_t{1} << 20;

  // width: a fixed-width type's bytes (1 for BOOLEAN), 0 for BYTE_ARRAY.
  Sink(size_t width, std::function<int(const tarnwick_parquet_values &)> fn);

  size_t width() const { return width_; }
  // `count` fixed-width values end to end.
  void fixed(const uint8_t *p, size_t count);
  // A variable-width value whose bytes outlive the batch (the page's).
  void var(const uint8_t *p, size_t n);
  // A variable-width value built by the decoder, copied into the batch.
  void owned(const uint8_t *p, size_t n);
  void flush();

 private:
  // A batch ends at kBatch values or, for wide values, at kArena bytes, so
  // a FIXED_LEN_BYTE_ARRAY's declared width never sizes an allocation.
  void full() {
    if (count_ >= kBatch || fixed_.size() >= kArena) flush();
  }
  size_t width_;
  std::function<int(const tarnwick_parquet_values &)> fn_;
  size_t count_ = 0;
  std::vector<uint8_t> fixed_;
  std::vector<const void *> data_;
  std::vector<size_t> lens_;
  std::vector<uint8_t> arena_;
};

// The RLE / bit-packed hybrid of rle-bitpacked.md: runs of one repeated
// value and groups of eight bit-packed values, LSB first, bit widths 0-32.
class RleDecoder {
 public:
  RleDecoder(std::span<const uint8_t> in, int bit_width);
  void next(uint32_t *out, size_t n);

 private:
  void refill();
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  int width_;
  uint64_t repeat_left_ = 0;
  uint32_t repeat_value_ = 0;
  uint64_t packed_left_ = 0;
  size_t packed_at_ = 0;       // the run's first byte
  uint64_t packed_index_ = 0;  // the next value's index in the run
};

// DELTA_BINARY_PACKED (Encodings.md): a header (block size, miniblocks per
// block, value count, first value), then blocks of a minimum delta, the
// miniblocks' bit widths and the bit-packed deltas.  Values are 64-bit; an
// INT32 column's wrap at 32 bits, as the writer's arithmetic did.
class DeltaDecoder {
 public:
  explicit DeltaDecoder(std::span<const uint8_t> in);
  uint64_t count() const { return total_; }
  void next(int64_t *out, size_t n);
  // Where the encoded values end (found by walking the block headers once,
  // without unpacking), so that the bytes after them can be read.
  size_t end() const { return end_; }

 private:
  void start_block();
  std::span<const uint8_t> in_;
  size_t pos_ = 0, end_ = 0;
  uint64_t block_size_ = 0, miniblocks_ = 0, per_mini_ = 0, total_ = 0;
  uint64_t produced_ = 0;
  uint64_t last_ = 0;
  uint64_t min_delta_ = 0;
  std::vector<uint8_t> widths_;
  uint64_t mini_ = 0;        // the current miniblock
  uint64_t mini_index_ = 0;  // the next delta's index in it
  size_t mini_at_ = 0;       // its first byte
};

// A dictionary page's values.
struct Dictionary {
  size_t width = 0;  // fixed-width values, end to end in `fixed`
  std::vector<uint8_t> fixed;
  std::vector<std::span<const uint8_t>> values;  // BYTE_ARRAY, into the page buffer
  size_t size() const { return width > 0 ? fixed.size() / width : values.size(); }
  void emit(Sink &sink) const;
};

// A page's values section in one encoding.  read(n) decodes the next n
// non-null values into the sink.
class ValueDecoder {
 public:
  virtual ~ValueDecoder() = default;
  virtual void read(size_t n, Sink &sink) = 0;
};

// A decoder of `encoding` for values of `type` (and FIXED_LEN_BYTE_ARRAY
// width `type_length`) over `in`; dictionary encodings need `dict`.  Throws
// TARNWICK_PARQUET_E_UNSUPPORTED for an encoding not read for the type.
std::unique_ptr<ValueDecoder> make_decoder(int encoding, int type, int32_t type_length,
                                           std::span<const uint8_t> in, const Dictionary *dict);

// Decodes a PLAIN dictionary page of `count` values into `dict`, whose
// BYTE_ARRAY values then point into `in`.
void read_dictionary(int type, int32_t type_length, std::span<const uint8_t> in, uint64_t count,
                     Dictionary &dict);

// The width in bytes Parquet hashes for a fixed-width type, 0 for BYTE_ARRAY.
size_t value_width(int type, int32_t type_length);

}  // namespace tarnwick::parquet

#endif
