#include "distinct.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tarnwick_cli {
namespace {

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

struct Sip {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();  // one compression round (SipHash-1-3)
    v0 ^= word;
  }
};

// Little-endian, whatever the host: the sketch needs no particular byte
// order, but one that differs between hosts would serve nothing either.
std::uint64_t word_at(const unsigned char *p, std::size_t n) {
  std::uint64_t w = 0;
  for (std::size_t i = n; i-- > 0;) w = w << 8 | p[i];
  return w;
}

// SipHash-1-3 of the record under the key: a keyed function built so that
// without the key its outputs cannot be predicted or steered, at a few
// nanoseconds for a line.
std::uint64_t keyed_hash(const std::uint64_t key[2], const void *data, std::size_t length) {
  Sip s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
        key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  const auto *p = static_cast<const unsigned char *>(data);
  std::size_t left = length;
  for (; left >= 8; left -= 8, p += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);  // alignment: a record starts anywhere
    if constexpr (std::endian::native == std::endian::big) w = word_at(p, 8);
    s.absorb(w);
  }
  s.absorb(word_at(p, left) | static_cast<std::uint64_t>(length) << 56);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// 128 bits from the kernel's generator; should it fail (no getrandom(2) and
// no /dev/urandom), the clock and the process id, which an outsider cannot
// know in advance either.
void draw_key(std::uint64_t key[2]) {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < sizeof bytes) {
        const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      close(fd);
    }
  }
  std::memcpy(key, bytes, sizeof bytes);
  if (got < sizeof bytes) {
    key[0] ^=
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key[1] ^= static_cast<std::uint64_t>(getpid()) * std::uint64_t{0x9e3779b97f4a7c15};
  }
}

}  // namespace

DistinctCounter::DistinctCounter() { draw_key(key_); }

void DistinctCounter::add(const void *record, std::size_t length) {
  const std::uint64_t hash = keyed_hash(key_, record, length);
  const std::size_t index = static_cast<std::size_t>(hash >> (64 - index_bits));
  // The rest of the hash with a 1 below it, so an all-zero rest ranks 47
  // and the count of leading zeros is always defined.
  const std::uint64_t rest = (hash << index_bits) | (std::uint64_t{1} << (index_bits - 1));
  const auto rank = static_cast<std::uint8_t>(__builtin_clzll(rest) + 1);
  if (rank > rank_[index]) rank_[index] = rank;
}

double DistinctCounter::estimate() const {
  const auto m = static_cast<double>(registers);
  double sum = 0;
  std::size_t empty = 0;
  for (const std::uint8_t rank : rank_) {
    sum += std::ldexp(1.0, -rank);
    empty += rank == 0 ? 1 : 0;
  }
  // Flajolet et al.'s constant for m registers: corrects the harmonic
  // mean's bias.
  const double alpha = 0.7213 / (1 + 1.079 / m);
  const double raw = alpha * m * m / sum;
  // The raw estimate is biased upward, by up to 55 %, until the registers
  // hold about 3 records each; the empty ones' share, m ln(m / empty), is the
  // better estimate up to there (its standard error at n = 3m is
  // sqrt(m (e^3 - 4)) / 3m, 0.26 %; the raw one's is about 0.2 % from there
  // on).
  if (empty > 0) {
    const double linear = m * std::log(m / static_cast<double>(empty));
    if (linear <= 3 * m) return linear;
  }
  return raw;
}

}  // namespace tarnwick_cli
