// murmurhash2 against the plain model of the tests (tests/reference), for any
// bytes, any length (negative too), any seed and any alignment.
//
// Input: 4 bytes of seed, 1 mode byte, then the bytes to hash.  The mode's low
// two bits shift the input off its alignment; with its top bit set the length
// is instead a negative number taken from the next four bytes, and the pointer
// handed over is null, so reading it at all is a crash.
#include <tarnwick/MurmurHash2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "reference.h"

namespace {

std::uint32_t take_u32(const std::uint8_t *&data, std::size_t &size) {
  std::uint32_t v = 0;
  const std::size_t n = size < 4 ? size : 4;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::uint32_t seed = take_u32(data, size);
  std::uint8_t mode = 0;
  if (size > 0) {
    mode = data[0];
    data++;
    size--;
  }

  if ((mode & 0x80U) != 0) {
    const int len = static_cast<int>(take_u32(data, size) | 0x80000000U);
    const std::uint32_t got = murmurhash2(nullptr, len, seed);
    FUZZ_REQUIRE(got == reference::murmurhash2(nullptr, len, seed));
    // Nothing is read, so the result is the empty input's under seed ^ len.
    FUZZ_REQUIRE(got == murmurhash2(nullptr, 0, seed ^ static_cast<std::uint32_t>(len)));
    return 0;
  }

  // An exactly sized heap copy: a read past the last byte is an ASan report.
  const std::size_t offset = mode & 3U;
  const auto len = static_cast<int>(size > 1U << 20 ? 1U << 20 : size);
  std::vector<unsigned char> copy(offset + static_cast<std::size_t>(len));
  if (len > 0) std::memcpy(copy.data() + offset, data, static_cast<std::size_t>(len));
  const unsigned char *key = copy.data() + offset;

  const std::uint32_t got = murmurhash2(key, len, seed);
  FUZZ_REQUIRE(got == reference::murmurhash2(key, len, seed));
  // The prefix one byte shorter too, so every input covers two tail lengths.
  if (len > 0)
    FUZZ_REQUIRE(murmurhash2(key, len - 1, seed) == reference::murmurhash2(key, len - 1, seed));
  return 0;
}
