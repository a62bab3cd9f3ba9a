/*
 * Decodes the values of a page, in each supported Parquet encoding, into batches for a callback.
 * make_decoder picks a ValueDecoder for the encoding and type; its read(n, sink) continues where
 * the last call stopped and pushes n values into the Sink, which calls the callback when it
 * flushes. RleDecoder and DeltaDecoder are the integer readers that several decoders are built on.
 * Variable-length values mostly travel as pointers into the page, so the page's bytes and the
 * Dictionary must outlive both the decoder and the last flush. Malformed input throws, and a
 * callback's non-zero result leaves as Stopped.
 */
#include "decode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "error.h"
#include "metadata.h"

namespace tarnwick::parquet {

namespace {

[[noreturn]] void corrupt(const std::string &what) { fail(BLOOM_E_CORRUPT, what); }

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: AC 02 is
// 44 + (2 << 7) = 300. `pos` moves past what was read. In a tenth byte (shift 63) only the lowest
// bit still fits; higher ones are shifted out.
uint64_t read_varint(std::span<const uint8_t> in, size_t &pos) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) corrupt("encoded values cut short");
    uint8_t b = in[pos++];
    value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
  corrupt("varint longer than ten bytes");
}

// Zigzag keeps the sign in the lowest bit so that small negative numbers stay short: 0, 1, 2, 3
// stand for 0, -1, 1, -2.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

uint32_t le32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the reader runs on little-endian hosts only (checked at build time)
}

// Value `index` of a bit-packed run of `width`-bit values (0-64) starting
// at `base`, of which `avail` bytes exist.  Bytes past `avail` read as zero,
// so a value is never read from beyond the buffer.
uint64_t unpack(const uint8_t *base, size_t avail, uint64_t index, unsigned width) {
  if (width == 0) return 0;
  uint64_t bit = index * width;
  size_t byte = static_cast<size_t>(bit >> 3);
  unsigned shift = static_cast<unsigned>(bit & 7);
  // Nine bytes, because a 64-bit value that starts up to 7 bits into a byte spans as many as 71
  // bits. For width 3 and index 5, the value starts at bit 15: byte 1, shift 7.
  uint8_t window[9] = {};
  if (byte < avail) std::memcpy(window, base + byte, std::min<size_t>(9, avail - byte));
  uint64_t lo;
  std::memcpy(&lo, window, 8);
  uint64_t v = lo >> shift;
  // With a shift of 0 the ninth byte isn't needed, and shifting by 64 would be undefined; width 64
  // is kept out of the mask below for the same reason.
  if (shift != 0) v |= static_cast<uint64_t>(window[8]) << (64 - shift);
  return width == 64 ? v : v & ((uint64_t{1} << width) - 1);
}

}  // namespace

static_assert(std::endian::native == std::endian::little,
              "the Parquet reader hands out values in the host's byte order");

// The width chooses the layout for the sink's whole life: above 0, values are copied end to end
// into fixed_; 0 means variable length, kept as pointer and length pairs. Only the latter needs
// the arena.
Sink::Sink(size_t width, std::function<int(const tarnwick_parquet_values &)> fn)
    : width_(width), fn_(std::move(fn)) {
  if (width_ > 0) {
    fixed_.reserve(std::min(kBatch * width_, kArena));
  } else {
    data_.reserve(kBatch);
    lens_.reserve(kBatch);
    arena_.reserve(kArena);
  }
}

// Copies the values, so `p` may be reused on return. The loop ends only if full() never leaves
// count_ at kBatch, since `take` would then be 0.
void Sink::fixed(const uint8_t *p, size_t count) {
  while (count > 0) {
    size_t take = std::min(count, kBatch - count_);
    fixed_.insert(fixed_.end(), p, p + take * width_);
    count_ += take;
    p += take * width_;
    count -= take;
    full();
  }
}

// Keeps the pointer, not the bytes: they must stay in place until the flush. Callers whose buffer
// changes between values use owned() instead.
void Sink::var(const uint8_t *p, size_t n) {
  data_.push_back(p);
  lens_.push_back(n);
  count_++;
  full();
}

void Sink::owned(const uint8_t *p, size_t n) {
  // The arena never reallocates while it holds values of the batch, so the
  // pointers handed out stay valid until the flush.
  if (arena_.size() + n > arena_.capacity()) {
    // The flush has to come before the reserve: it lets go of the pointers into the arena, which
    // growing would leave dangling.
    flush();
    if (n > arena_.capacity()) arena_.reserve(n);
  }
  size_t at = arena_.size();
  arena_.insert(arena_.end(), p, p + n);
  var(arena_.data() + at, n);
}

// The batch points into the sink's own storage, which is cleared right after the callback, so the
// callback must use or copy the values before it returns. An empty batch doesn't reach the
// callback.
void Sink::flush() {
  if (count_ == 0) return;
  tarnwick_parquet_values v{};
  v.count = count_;
  v.width = width_;
  v.fixed = width_ > 0 ? fixed_.data() : nullptr;
  v.data = width_ > 0 ? nullptr : data_.data();
  v.lens = width_ > 0 ? nullptr : lens_.data();
  int rc = fn_(v);
  count_ = 0;
  fixed_.clear();
  data_.clear();
  lens_.clear();
  arena_.clear();
  // Thrown after the clearing, so the stopped sink holds no values. The exception carries the
  // callback's result out through the decoders' loops.
  if (rc != 0) throw Stopped{rc};
}

// Values come out as uint32_t, hence the limit of 32. For dictionary indices the width is a byte
// taken from the page, so this is where a wrong one is caught.
RleDecoder::RleDecoder(std::span<const uint8_t> in, int bit_width) : in_(in), width_(bit_width) {
  if (bit_width < 0 || bit_width > 32) corrupt("RLE bit width above 32");
}

// Reads the next run's header, once both counters are at 0. An odd header is a bit-packed run of
// header >> 1 groups of 8 values, an even one a value repeated header >> 1 times. With width 3,
// header 3 means 8 values in 3 bytes, and header 16 means one byte repeated 8 times.
void RleDecoder::refill() {
  if (pos_ >= in_.size()) corrupt("RLE / bit-packed values run out before their count");
  uint64_t header = read_varint(in_, pos_);
  auto width = static_cast<uint64_t>(width_);
  if ((header & 1) != 0) {
    uint64_t groups = header >> 1;
    uint64_t left = in_.size() - pos_;
    // A last run may be cut short of its declared groups; only the values
    // whose bits are present count.
    uint64_t bytes = width == 0 ? 0 : (groups > left / width ? left : groups * width);
    // Width 0 takes no bytes, so the input can't bound the count; the cap keeps the multiplication
    // by 8 within 64 bits.
    uint64_t values = width == 0 ? std::min<uint64_t>(groups, UINT64_C(1) << 56) * 8
                                 : std::min(groups * 8, bytes * 8 / width);
    packed_at_ = pos_;
    packed_left_ = values;
    packed_index_ = 0;
    pos_ += static_cast<size_t>(bytes);
  } else {
    size_t bytes = static_cast<size_t>((width + 7) / 8);
    if (bytes > in_.size() - pos_) corrupt("RLE run's value cut short");
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; i++) value |= static_cast<uint32_t>(in_[pos_ + i]) << (8 * i);
    pos_ += bytes;
    repeat_left_ = header >> 1;
    repeat_value_ = value;
  }
}

// A run may span several calls, as the counters keep what is left of it. A run of length 0 just
// leads to another refill, and since each refill consumes at least its header byte, the loop ends
// or runs out of input.
void RleDecoder::next(uint32_t *out, size_t n) {
  while (n > 0) {
    if (repeat_left_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(repeat_left_, n));
      std::fill(out, out + k, repeat_value_);
      out += k;
      n -= k;
      repeat_left_ -= k;
    } else if (packed_left_ > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(packed_left_, n));
      // refill already moved pos_ past the run, so this difference is the run's length in bytes.
      size_t avail = pos_ - packed_at_;
      for (size_t i = 0; i < k; i++) {
        out[i] = static_cast<uint32_t>(unpack(in_.data() + packed_at_, avail, packed_index_ + i,
                                              static_cast<unsigned>(width_)));
      }
      out += k;
      n -= k;
      packed_left_ -= k;
      packed_index_ += k;
    } else {
      refill();
    }
  }
}

namespace {

// Block sizes above this are refused: the format leaves them open, writers
// use 128 or 256, and the miniblock widths are held per block.
constexpr uint64_t kMaxDeltaBlock = uint64_t{1} << 20;

}  // namespace

// The header holds the block size, miniblocks per block, value count and first value. The shape
// check makes a miniblock a multiple of 32 values, so its size in bytes is exact: 128 / 4 = 32
// values of 5 bits take 20 bytes.
DeltaDecoder::DeltaDecoder(std::span<const uint8_t> in) : in_(in) {
  block_size_ = read_varint(in_, pos_);
  miniblocks_ = read_varint(in_, pos_);
  total_ = read_varint(in_, pos_);
  last_ = static_cast<uint64_t>(unzigzag(read_varint(in_, pos_)));
  if (block_size_ == 0 || block_size_ % 128 != 0 || block_size_ > kMaxDeltaBlock ||
      miniblocks_ == 0 || block_size_ % miniblocks_ != 0 || (block_size_ / miniblocks_) % 32 != 0) {
    corrupt("DELTA_BINARY_PACKED header of an impossible block shape");
  }
  per_mini_ = block_size_ / miniblocks_;
  widths_.resize(static_cast<size_t>(miniblocks_));
  // Walks the blocks to find where the values end; each block costs at least
  // its header's bytes, so the walk is bounded by the input.
  size_t pos = pos_;
  // The first value sits in the header, so the blocks hold one delta fewer than there are values.
  uint64_t left = total_ > 0 ? total_ - 1 : 0;
  while (left > 0) {
    read_varint(in_, pos);
    if (miniblocks_ > in_.size() - pos) corrupt("DELTA_BINARY_PACKED block cut short");
    size_t widths = pos;
    pos += static_cast<size_t>(miniblocks_);
    // Stops at the last miniblock that holds a value; the bytes of later ones are not expected,
    // nor their widths checked. For 200 values in blocks of 128 with 4 miniblocks, 199 deltas fill
    // one block and 71 go into three miniblocks of the next.
    for (uint64_t m = 0; m < miniblocks_ && left > 0; m++) {
      uint8_t w = in_[widths + m];
      if (w > 64) corrupt("DELTA_BINARY_PACKED miniblock wider than 64 bits");
      uint64_t bytes = per_mini_ * w / 8;
      if (bytes > in_.size() - pos) corrupt("DELTA_BINARY_PACKED miniblock cut short");
      pos += static_cast<size_t>(bytes);
      left -= std::min(left, per_mini_);
    }
  }
  // Where the data after this section begins; DeltaLengths and DeltaBytes cut their input here.
  // pos_ itself stays at the first block for next().
  end_ = pos;
  mini_ = miniblocks_;  // no block started
}

// Called only when another delta is needed, so the first miniblock is one that the constructor's
// walk has checked. mini_at_ marks its start and pos_ its end.
void DeltaDecoder::start_block() {
  min_delta_ = static_cast<uint64_t>(unzigzag(read_varint(in_, pos_)));
  if (miniblocks_ > in_.size() - pos_) corrupt("DELTA_BINARY_PACKED block cut short");
  std::memcpy(widths_.data(), in_.data() + pos_, widths_.size());
  pos_ += widths_.size();
  mini_ = 0;
  mini_index_ = 0;
  mini_at_ = pos_;
  pos_ += static_cast<size_t>(per_mini_ * widths_[0] / 8);
}

void DeltaDecoder::next(int64_t *out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (produced_ >= total_) corrupt("more values asked of DELTA_BINARY_PACKED than it holds");
    // The first value is last_ as the header gave it, without touching a block.
    if (produced_ > 0) {
      if (mini_ < miniblocks_ && mini_index_ == per_mini_) {
        mini_++;
        mini_index_ = 0;
        mini_at_ = pos_;
        if (mini_ < miniblocks_) pos_ += static_cast<size_t>(per_mini_ * widths_[mini_] / 8);
      }
      if (mini_ >= miniblocks_) start_block();
      // The walk in the constructor proved every needed miniblock present.
      uint64_t delta =
          unpack(in_.data() + mini_at_, in_.size() - mini_at_, mini_index_, widths_[mini_]);
      mini_index_++;
      // Unsigned, so that a sum past the 64-bit range wraps as the encoding expects instead of
      // being undefined. From 7, a minimum delta of -2 and a packed 5 give 10.
      last_ += min_delta_ + delta;
    }
    out[i] = static_cast<int64_t>(last_);
    produced_++;
  }
}

// Hands out each entry once, in dictionary order and whether or not an index refers to it, then
// flushes so that no pointers into the dictionary stay behind in the sink.
void Dictionary::emit(Sink &sink) const {
  if (width > 0) {
    sink.fixed(fixed.data(), size());
  } else {
    for (auto v : values) sink.var(v.data(), v.size());
  }
  sink.flush();
}

// Bytes per value as handed to the callback, not as stored: a boolean takes one whole byte. 0
// means variable length, for Sink and Dictionary alike.
size_t value_width(int type, int32_t type_length) {
  switch (type) {
    case kBoolean:
      return 1;
    case kInt32:
    case kFloat:
      return 4;
    case kInt64:
    case kDouble:
      return 8;
    case kInt96:
      return 12;
    case kFixed:
      return static_cast<size_t>(type_length);
    default:
      return 0;
  }
}

namespace {

class PlainFixed : public ValueDecoder {
 public:
  PlainFixed(std::span<const uint8_t> in, size_t width) : in_(in), width_(width) {}
  void read(size_t n, Sink &sink) override {
    // Divides rather than multiplying n by the width, which could overflow.
    if (n > (in_.size() - pos_) / width_) corrupt("PLAIN values cut short");
    sink.fixed(in_.data() + pos_, n);
    pos_ += n * width_;
  }

 private:
  std::span<const uint8_t> in_;
  size_t width_, pos_ = 0;
};

class PlainBytes : public ValueDecoder {
 public:
  explicit PlainBytes(std::span<const uint8_t> in) : in_(in) {}
  void read(size_t n, Sink &sink) override {
    for (size_t i = 0; i < n; i++) {
      // pos_ never passes the end, so the subtraction can't wrap. The length is checked against
      // what remains before a pointer to the value is handed on.
      if (in_.size() - pos_ < 4) corrupt("PLAIN byte array's length cut short");
      uint32_t len = le32(in_.data() + pos_);
      pos_ += 4;
      if (len > in_.size() - pos_) corrupt("PLAIN byte array longer than its page");
      sink.var(in_.data() + pos_, len);
      pos_ += len;
    }
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

class PlainBoolean : public ValueDecoder {
 public:
  explicit PlainBoolean(std::span<const uint8_t> in) : in_(in) {}
  void read(size_t n, Sink &sink) override {
    if (n > (in_.size() * 8 - bit_)) corrupt("PLAIN booleans cut short");
    for (size_t i = 0; i < n; i++, bit_++) {
      // Lowest bit first: value 10 is bit 2 of byte 1. bit_ carries over, so a call may start in
      // the middle of a byte.
      uint8_t b = (in_[bit_ / 8] >> (bit_ % 8)) & 1;
      sink.fixed(&b, 1);
    }
  }

 private:
  std::span<const uint8_t> in_;
  size_t bit_ = 0;
};

class RleBoolean : public ValueDecoder {
 public:
  explicit RleBoolean(std::span<const uint8_t> in) : rle_(body(in), 1) {}
  void read(size_t n, Sink &sink) override {
    uint32_t bits[256];
    while (n > 0) {
      size_t k = std::min<size_t>(n, 256);
      rle_.next(bits, k);
      for (size_t i = 0; i < k; i++) {
        // A repeated value is stored as a whole byte, whose upper bits might be set; the callback
        // gets 0 or 1.
        auto b = static_cast<uint8_t>(bits[i] & 1);
        sink.fixed(&b, 1);
      }
      n -= k;
    }
  }

 private:
  // The runs are preceded by their length in 4 bytes; anything after that length is ignored.
  static std::span<const uint8_t> body(std::span<const uint8_t> in) {
    if (in.size() < 4) corrupt("RLE booleans' length cut short");
    uint32_t len = le32(in.data());
    if (len > in.size() - 4) corrupt("RLE booleans longer than their page");
    return in.subspan(4, len);
  }
  RleDecoder rle_;
};

class DictionaryIndices : public ValueDecoder {
 public:
  DictionaryIndices(std::span<const uint8_t> in, const Dictionary &dict)
      : rle_(body(in), width(in)), dict_(dict) {}
  void read(size_t n, Sink &sink) override {
    uint32_t idx[512];
    size_t size = dict_.size();
    while (n > 0) {
      size_t k = std::min<size_t>(n, 512);
      rle_.next(idx, k);
      for (size_t i = 0; i < k; i++) {
        // The bit width can express indices beyond the dictionary (5 entries need 3 bits, which
        // reach 7), so each index is checked before use.
        if (idx[i] >= size) corrupt("dictionary index past the dictionary's end");
        if (dict_.width > 0) {
          sink.fixed(dict_.fixed.data() + idx[i] * dict_.width, 1);
        } else {
          sink.var(dict_.values[idx[i]].data(), dict_.values[idx[i]].size());
        }
      }
      n -= k;
    }
  }

 private:
  static int width(std::span<const uint8_t> in) {
    if (in.empty()) corrupt("dictionary indices without their bit width");
    return in[0];
  }
  static std::span<const uint8_t> body(std::span<const uint8_t> in) {
    // The constructor's two arguments may be evaluated in either order, so an empty page is let
    // through here and refused by width().
    return in.empty() ? in : in.subspan(1);
  }
  RleDecoder rle_;
  const Dictionary &dict_;
};

class DeltaInts : public ValueDecoder {
 public:
  DeltaInts(std::span<const uint8_t> in, size_t width) : delta_(in), width_(width) {}
  void read(size_t n, Sink &sink) override {
    int64_t v[256];
    while (n > 0) {
      size_t k = std::min<size_t>(n, 256);
      delta_.next(v, k);
      for (size_t i = 0; i < k; i++) {
        if (width_ == 4) {
          // Keeps the low 32 bits: INT32 deltas wrap at 32 bits, so a 64-bit sum of INT32_MAX + 1
          // must come out as INT32_MIN.
          auto x = static_cast<uint32_t>(static_cast<uint64_t>(v[i]));
          sink.fixed(reinterpret_cast<const uint8_t *>(&x), 1);
        } else {
          sink.fixed(reinterpret_cast<const uint8_t *>(&v[i]), 1);
        }
      }
      n -= k;
    }
  }

 private:
  DeltaDecoder delta_;
  size_t width_;
};

// DELTA_LENGTH_BYTE_ARRAY: every length (DELTA_BINARY_PACKED), then every
// value's bytes end to end.
class DeltaLengths {
 public:
  explicit DeltaLengths(std::span<const uint8_t> in)
      : lengths_(in), data_(in.subspan(lengths_.end())) {}
  size_t end() const { return lengths_.end() + data_pos_; }
  std::span<const uint8_t> next() {
    int64_t len;
    lengths_.next(&len, 1);
    if (len < 0 || static_cast<uint64_t>(len) > data_.size() - data_pos_) {
      corrupt("DELTA_LENGTH_BYTE_ARRAY length past its page");
    }
    auto v = data_.subspan(data_pos_, static_cast<size_t>(len));
    data_pos_ += static_cast<size_t>(len);
    return v;
  }

 private:
  // Must stay declared before data_, whose initializer calls lengths_.end(); members are
  // initialized in declaration order. The same holds for prefixes_ and suffixes_ in DeltaBytes.
  DeltaDecoder lengths_;
  std::span<const uint8_t> data_;
  size_t data_pos_ = 0;
};

class DeltaLengthBytes : public ValueDecoder {
 public:
  explicit DeltaLengthBytes(std::span<const uint8_t> in) : lengths_(in) {}
  void read(size_t n, Sink &sink) override {
    for (size_t i = 0; i < n; i++) {
      auto v = lengths_.next();
      sink.var(v.data(), v.size());
    }
  }

 private:
  DeltaLengths lengths_;
};

// DELTA_BYTE_ARRAY: each value is a prefix of the one before and a suffix;
// the prefix lengths (DELTA_BINARY_PACKED) then the suffixes
// (DELTA_LENGTH_BYTE_ARRAY).  Values are rebuilt, so the bytes produced are
// bounded (a few bytes of prefix lengths could otherwise repeat a long value
// billions of times).
class DeltaBytes : public ValueDecoder {
 public:
  DeltaBytes(std::span<const uint8_t> in, size_t width)
      : prefixes_(in),
        suffixes_(in.subspan(prefixes_.end())),
        width_(width),
        budget_((uint64_t{1} << 26) + uint64_t{64} * in.size()) {}
  void read(size_t n, Sink &sink) override {
    for (size_t i = 0; i < n; i++) {
      int64_t prefix;
      prefixes_.next(&prefix, 1);
      auto suffix = suffixes_.next();
      if (prefix < 0 || static_cast<uint64_t>(prefix) > last_.size()) {
        corrupt("DELTA_BYTE_ARRAY prefix longer than the value before it");
      }
      // Keeps the shared prefix and appends the suffix: after "apply", prefix 3 and suffix "le"
      // give "apple".
      last_.resize(static_cast<size_t>(prefix));
      last_.insert(last_.end(), suffix.begin(), suffix.end());
      if (last_.size() > budget_) corrupt("DELTA_BYTE_ARRAY values expand beyond any page");
      // Charges the whole value, prefix included, since repeated prefixes are what makes the
      // output grow.
      budget_ -= last_.size();
      if (width_ > 0) {
        if (last_.size() != width_) corrupt("DELTA_BYTE_ARRAY value of the wrong fixed length");
        sink.fixed(last_.data(), 1);
      } else {
        // last_ is overwritten by the next value, so the sink must take a copy; var() would keep a
        // pointer to changed bytes.
        sink.owned(last_.data(), last_.size());
      }
    }
  }

 private:
  DeltaDecoder prefixes_;
  DeltaLengths suffixes_;
  size_t width_;
  uint64_t budget_;
  std::vector<uint8_t> last_;
};

// BYTE_STREAM_SPLIT: byte j of value i at in[j * count + i], count being the
// section's size over the width.
class StreamSplit : public ValueDecoder {
 public:
  StreamSplit(std::span<const uint8_t> in, size_t width) : in_(in), width_(width) {
    if (width == 0 || in.size() % width != 0) corrupt("BYTE_STREAM_SPLIT section not whole values");
    count_ = in.size() / width;
  }
  void read(size_t n, Sink &sink) override {
    if (n > count_ - next_) corrupt("BYTE_STREAM_SPLIT values cut short");
    if (n == 0) return;
    value_.resize(width_);  // at most the section's size, since a value is present
    for (size_t i = 0; i < n; i++, next_++) {
      // With 12 bytes of width 4, count_ is 3 and value 1 is gathered from bytes 1, 4, 7 and 10.
      for (size_t j = 0; j < width_; j++) value_[j] = in_[j * count_ + next_];
      sink.fixed(value_.data(), 1);
    }
  }

 private:
  std::span<const uint8_t> in_;
  size_t width_, count_ = 0, next_ = 0;
  std::vector<uint8_t> value_;
};

[[noreturn]] void unsupported(int encoding, int type) {
  fail(TARNWICK_PARQUET_E_UNSUPPORTED,
       std::string("unsupported encoding ") + tarnwick_parquet_encoding_name(encoding) + " (" +
           std::to_string(encoding) + ") for " + tarnwick_parquet_type_name(type));
}

}  // namespace

// The decoder refers to `in` and `*dict` without copying them. Both dictionary encodings store
// their indices alike and share one decoder; a combination of encoding and type that isn't handled
// is reported as unsupported rather than corrupt.
std::unique_ptr<ValueDecoder> make_decoder(int encoding, int type, int32_t type_length,
                                           std::span<const uint8_t> in, const Dictionary *dict) {
  size_t width = value_width(type, type_length);
  switch (encoding) {
    case kPlain:
      if (type == kBoolean) return std::make_unique<PlainBoolean>(in);
      if (type == kByteArray) return std::make_unique<PlainBytes>(in);
      return std::make_unique<PlainFixed>(in, width);
    case kPlainDictionary:
    case kRleDictionary:
      if (dict == nullptr) corrupt("dictionary-encoded page without a dictionary page");
      return std::make_unique<DictionaryIndices>(in, *dict);
    case kRle:
      if (type != kBoolean) unsupported(encoding, type);
      return std::make_unique<RleBoolean>(in);
    case kDeltaBinaryPacked:
      if (type != kInt32 && type != kInt64) unsupported(encoding, type);
      return std::make_unique<DeltaInts>(in, width);
    case kDeltaLengthByteArray:
      if (type != kByteArray) unsupported(encoding, type);
      return std::make_unique<DeltaLengthBytes>(in);
    case kDeltaByteArray:
      if (type != kByteArray && type != kFixed) unsupported(encoding, type);
      return std::make_unique<DeltaBytes>(in, type == kFixed ? width : 0);
    case kByteStreamSplit:
      if (type != kFloat && type != kDouble && type != kInt32 && type != kInt64 && type != kFixed) {
        unsupported(encoding, type);
      }
      return std::make_unique<StreamSplit>(in, width);
    default:
      unsupported(encoding, type);
  }
}

// Byte arrays are kept as views of `in`, so the page must outlive the dictionary, while
// fixed-width values are copied. Starting from an empty Dictionary drops whatever an earlier call
// left in it.
void read_dictionary(int type, int32_t type_length, std::span<const uint8_t> in, uint64_t count,
                     Dictionary &dict) {
  dict = Dictionary{};
  dict.width = value_width(type, type_length);
  if (type == kBoolean) corrupt("BOOLEAN column with a dictionary page");
  if (type == kByteArray) {
    size_t pos = 0;
    // Each entry takes at least its 4-byte length, so this bounds the declared count by the page's
    // size before memory is reserved for it.
    if (count > in.size() / 4) corrupt("dictionary page holds fewer values than it declares");
    dict.values.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; i++) {
      if (in.size() - pos < 4) corrupt("dictionary value's length cut short");
      uint32_t len = le32(in.data() + pos);
      pos += 4;
      if (len > in.size() - pos) corrupt("dictionary value longer than its page");
      dict.values.push_back(in.subspan(pos, len));
      pos += len;
    }
    return;
  }
  if (count > in.size() / dict.width)
    corrupt("dictionary page holds fewer values than it declares");
  dict.fixed.assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(count * dict.width));
}

}  // namespace tarnwick::parquet
