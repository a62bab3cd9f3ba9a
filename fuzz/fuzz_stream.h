// Shared by the fuzz targets: the fuzzer's input read as a stream of values.
// Past the end every read gives zeros (or nothing), so any input decodes to
// some sequence of operations and no target has to check lengths.
#ifndef TARNWICK_FUZZ_STREAM_H
#define TARNWICK_FUZZ_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Stream {
 public:
  Stream(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    size_--;
    return *data_++;
  }
  // Little-endian; the reads are sequenced so that every compiler decodes alike.
  std::uint32_t u16() {
    const std::uint32_t low = byte();
    return low | (static_cast<std::uint32_t>(byte()) << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (u16() << 16);
  }
  // Eight bytes, the first the most significant (the committed seeds of
  // fuzz_sbbf are written so).
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | byte();
    return v;
  }
  // The next n bytes, or as many as are left.
  std::vector<unsigned char> bytes(std::size_t n) {
    n = n < size_ ? n : size_;
    std::vector<unsigned char> v(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return v;
  }
  std::string text(std::size_t n) {
    const std::vector<unsigned char> v = bytes(n);
    return {v.begin(), v.end()};
  }
  // What is left, without consuming it.
  const std::uint8_t *rest(std::size_t *n) const {
    *n = size_;
    return data_;
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
};

#endif  // TARNWICK_FUZZ_STREAM_H
