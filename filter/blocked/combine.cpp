// Whole-array operations on filters: bloom_reset(), bloom_merge(),
// bloom_intersect().
#include <tarnwick/bloom.h>

#include <cstdint>
#include <cstring>

namespace {

// Equal shape means equal positions for every element: the same hashes pick
// the same bucket (buckets) and the same bits in it (bucket_bytes,
// hash_functions); bits and bytes follow from those but are compared too, so
// that a record with inconsistent fields is refused rather than read past its
// array.
bool same_shape(const bloom &a, const bloom &b) {
  return a.bits == b.bits && a.bytes == b.bytes && a.hash_functions == b.hash_functions &&
         a.buckets == b.buckets && a.bucket_bytes == b.bucket_bytes;
}

// dst[i] = op(dst[i], src[i]) over the array, 64 bits at a time and then the
// 4-byte word that may be left (arrays are whole 4-byte words).  memcpy keeps
// the accesses free of alignment assumptions and lets dst == src alias; the
// loop compiles to vector loads and stores.
template <class Op>
void combine_words(unsigned char *dst, const unsigned char *src, std::size_t bytes, Op op) {
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, dst + i, sizeof a);
    std::memcpy(&b, src + i, sizeof b);
    a = op(a, b);
    std::memcpy(dst + i, &a, sizeof a);
  }
  if (i < bytes) {
    std::uint32_t a, b;
    std::memcpy(&a, dst + i, sizeof a);
    std::memcpy(&b, src + i, sizeof b);
    a = static_cast<std::uint32_t>(op(a, b));
    std::memcpy(dst + i, &a, sizeof a);
  }
}

template <class Op>
int combine(bloom *dst, const bloom *src, Op op) {
  if (dst == nullptr || src == nullptr) return BLOOM_E_ARGUMENT;
  if (dst->ready == 0 || src->ready == 0) return BLOOM_E_NOT_READY;
  if (!same_shape(*dst, *src)) return BLOOM_E_MISMATCH;
  if (dst->bytes > 0) {
    combine_words(dst->bit_array, src->bit_array, static_cast<std::size_t>(dst->bytes), op);
  }
  return BLOOM_OK;
}

}  // namespace

int bloom_reset(bloom *bloom) {
  if (bloom == nullptr) return BLOOM_E_ARGUMENT;
  if (bloom->ready == 0) return BLOOM_E_NOT_READY;
  if (bloom->bytes > 0) std::memset(bloom->bit_array, 0, static_cast<std::size_t>(bloom->bytes));
  return BLOOM_OK;
}

int bloom_merge(bloom *dst, const bloom *src) {
  return combine(dst, src, [](std::uint64_t a, std::uint64_t b) { return a | b; });
}

int bloom_intersect(bloom *dst, const bloom *src) {
  return combine(dst, src, [](std::uint64_t a, std::uint64_t b) { return a & b; });
}
