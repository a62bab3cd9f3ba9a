// The blocked layout in tarnwick's file format (docs/format.md, layout 1):
// the shared 64-byte header, whose four layout words hold the bucket size,
// the bits, the probes and the buckets, then the bit array as little-endian
// 32-bit words, swapped on the way in and out where memory holds them in
// another order.
#include <tarnwick/bloom.h>

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/format.h"
#include "format/loader.h"
#include "sizing.h"
#include "word_order.h"

namespace {

namespace detail = tarnwick::detail;
using detail::file_header;

file_header header_of(const bloom &b) {
  file_header header{};
  header.layout = detail::layout_blocked;
  header.bytes = static_cast<std::uint64_t>(b.bytes);
  header.entries = static_cast<std::uint64_t>(b.entries);
  header.error = b.error;
  header.fields[0] = b.bucket_bytes;
  header.fields[1] = static_cast<std::uint32_t>(b.bits);
  header.fields[2] = static_cast<std::uint32_t>(b.hash_functions);
  header.fields[3] = b.buckets;
  return header;
}

// The stored sizing must be the one bloom_init_size() gives for the stored
// request, field for field: a loaded filter is then indistinguishable from a
// freshly initialised one, and no field the probes rely on (buckets, the
// bucket's shift and mask, the array length) can disagree with the others.
// A bucket size of 0 would ask for the default; files always hold the size.
int admit_blocked(const file_header &header, void *context) {
  auto *sized = static_cast<bloom *>(context);
  if (header.entries < 1 || header.entries > INT_MAX || header.fields[0] == 0) {
    return BLOOM_E_CORRUPT;
  }
  if (!detail::tarnwick_size_filter(sized, static_cast<int>(header.entries), header.error,
                                    header.fields[0])) {
    return BLOOM_E_CORRUPT;
  }
  const file_header expected = header_of(*sized);
  const bool same = expected.bytes == header.bytes &&
                    std::memcmp(expected.fields, header.fields, sizeof header.fields) == 0;
  return same ? BLOOM_OK : BLOOM_E_CORRUPT;
}

// A ready record whose fields were changed after initialisation would write a
// file that no loader accepts; it is refused instead.
bool consistent(const bloom &b) {
  bloom sized{};
  file_header header = header_of(b);
  return admit_blocked(header, &sized) == BLOOM_OK &&
         std::bit_cast<std::uint64_t>(sized.error) == std::bit_cast<std::uint64_t>(b.error) &&
         sized.bucket_bytes_exponent == b.bucket_bytes_exponent &&
         sized.bucket_bits_fast_mod_operand == b.bucket_bits_fast_mod_operand;
}

int finish_load(bloom *b, int result, bloom &sized, unsigned char *array) {
  if (result != BLOOM_OK) return result;
  sized.bit_array = array;
  sized.ready = 1;
  *b = sized;
  return BLOOM_OK;
}

}  // namespace

size_t bloom_serialized_size(const bloom *bloom) {
  if (bloom == nullptr || bloom->ready == 0) return 0;
  return detail::header_size + static_cast<std::size_t>(bloom->bytes);
}

int bloom_serialize(const bloom *bloom, void *buffer, size_t size) {
  if (bloom == nullptr) return BLOOM_E_ARGUMENT;
  if (bloom->ready == 0) return BLOOM_E_NOT_READY;
  if (buffer == nullptr || !consistent(*bloom)) return BLOOM_E_ARGUMENT;
  if (size < bloom_serialized_size(bloom)) return BLOOM_E_SIZE;
  auto *out = static_cast<unsigned char *>(buffer);
  file_header header = header_of(*bloom);
  detail::tarnwick_encode_header(header, out);
  const std::uint64_t sum =
      detail::tarnwick_copy_to_file(out, bloom->bit_array, out + detail::header_size,
                                    static_cast<std::size_t>(bloom->bytes), detail::words_swapped);
  detail::put64(out + detail::checksum_offset, sum);
  return BLOOM_OK;
}

int bloom_deserialize(bloom *bloom, const void *buffer, size_t size) {
  if (bloom == nullptr) return BLOOM_E_ARGUMENT;
  bloom->ready = 0;
  if (buffer == nullptr) return BLOOM_E_ARGUMENT;
  struct bloom sized {};
  file_header header{};
  unsigned char *array = nullptr;
  const int result =
      detail::tarnwick_read_buffer(buffer, size, detail::layout_blocked, admit_blocked, &sized,
                                   detail::words_swapped, &header, &array);
  return finish_load(bloom, result, sized, array);
}

int bloom_save(const bloom *bloom, const char *path) {
  if (bloom == nullptr || path == nullptr) return BLOOM_E_ARGUMENT;
  if (bloom->ready == 0) return BLOOM_E_NOT_READY;
  if (!consistent(*bloom)) return BLOOM_E_ARGUMENT;
  return detail::tarnwick_write_file(path, header_of(*bloom), bloom->bit_array,
                                     static_cast<std::size_t>(bloom->bytes), detail::words_swapped);
}

int bloom_load(bloom *bloom, const char *path) {
  if (bloom == nullptr) return BLOOM_E_ARGUMENT;
  bloom->ready = 0;
  if (path == nullptr) return BLOOM_E_ARGUMENT;
  struct bloom sized {};
  file_header header{};
  unsigned char *array = nullptr;
  const int result = detail::tarnwick_read_file(path, detail::layout_blocked, admit_blocked, &sized,
                                                detail::words_swapped, &header, &array);
  return finish_load(bloom, result, sized, array);
}

int detail::tarnwick_bloom_read_input(bloom *out, detail::input_file *file,
                                      const unsigned char *raw, std::size_t got) {
  out->ready = 0;
  struct bloom sized {};
  file_header header{};
  unsigned char *array = nullptr;
  int result = detail::tarnwick_check_header(file, raw, got, detail::layout_blocked, admit_blocked,
                                             &sized, &header);
  if (result == BLOOM_OK) {
    result = detail::tarnwick_read_array(file, raw, header, detail::words_swapped, &array);
  }
  return finish_load(out, result, sized, array);
}
