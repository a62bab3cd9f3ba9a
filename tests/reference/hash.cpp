// MurmurHash2 as a first implementation would have it: each 4-byte block put
// together from single bytes, the tail through a switch.  In a source of its
// own so that the filter in filter.cpp calls it, as a plain build would.
#include "reference.h"

namespace reference {

// noinline keeps it a call even when the build links with LTO.
[[gnu::noinline]] std::uint32_t murmurhash2(const void *key, int len, std::uint32_t seed) {
  const std::uint32_t m = 0x5bd1e995U;
  const auto *data = static_cast<const unsigned char *>(key);
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  while (len >= 4) {
    std::uint32_t k = data[0];
    k |= static_cast<std::uint32_t>(data[1]) << 8;
    k |= static_cast<std::uint32_t>(data[2]) << 16;
    k |= static_cast<std::uint32_t>(data[3]) << 24;
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= static_cast<std::uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<std::uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= data[0];
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace reference
