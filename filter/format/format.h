// Private to the library: the serialized filter's header, its checksum, and
// the checked read of a whole file or buffer, shared by every layout's
// serialize, deserialize, save and load.  docs/format.md is the definition;
// this is one reading of it.  Not installed.
#ifndef TARNWICK_FORMAT_H
#define TARNWICK_FORMAT_H

#include <tarnwick/common.h>

#include <cstddef>
#include <cstdint>

#include "file_io.h"

namespace tarnwick::detail {

struct input_file;

inline constexpr std::size_t header_size = 64;
// The checksum is the header's last field and covers every byte before it.
inline constexpr std::size_t checksum_offset = 56;

inline constexpr unsigned format_version = 1;
inline constexpr unsigned layout_blocked = BLOOM_LAYOUT_BLOCKED;          // struct bloom's buckets
inline constexpr unsigned layout_split_block = BLOOM_LAYOUT_SPLIT_BLOCK;  // sbbf.h's blocks
inline constexpr unsigned layout_growing = BLOOM_LAYOUT_GROWING;          // sbbf_grow.h's chains
inline constexpr unsigned newest_layout = layout_growing;

// Little-endian fields of the header, whatever the host's order.
inline void put16(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8U);
}
inline void put32(unsigned char *p, std::uint32_t v) {
  for (unsigned i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char *p, std::uint64_t v) {
  for (unsigned i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint32_t get16(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8U;
}
inline std::uint32_t get32(const unsigned char *p) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4; i++) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
inline std::uint64_t get64(const unsigned char *p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; i++) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// The header's fields, decoded.  `fields` are the four 32-bit words at
// offsets 40 to 55, whose meaning is the layout's own.
struct file_header {
  unsigned layout;
  std::uint64_t bytes;  // length of the array that follows the header
  std::uint64_t entries;
  double error;
  std::uint32_t fields[4];
  std::uint64_t checksum;
};

extern "C" {

// Writes the 64 header bytes for the current version, little-endian, with
// the checksum field taken from the record.
void tarnwick_encode_header(const file_header &header, unsigned char *out);

// Decodes a header from the first `size` bytes at `data` (fewer than a whole
// header allowed), checking in this order: the magic number over the bytes
// present (BLOOM_E_FORMAT), a whole header present (BLOOM_E_CORRUPT), the
// version (0 BLOOM_E_CORRUPT, newer BLOOM_E_VERSION), the layout (0
// BLOOM_E_CORRUPT), reserved bytes zero (BLOOM_E_CORRUPT), the layout again
// (newer than any known BLOOM_E_VERSION, another known one BLOOM_E_LAYOUT
// unless `layout` is 0, which takes any known).  Fields are not checked against each other.  The
// header alone cannot tell another layout or a newer version from damage:
// readers use the two below.
int tarnwick_decode_header(const unsigned char *data, std::size_t size, unsigned layout,
                           file_header *header);

// tarnwick_decode_header(), but BLOOM_E_LAYOUT and BLOOM_E_VERSION only for
// an intact file (its length the one at offset 16, its checksum right);
// BLOOM_E_CORRUPT for the same header over damaged bytes.  The input form
// reads the file to its end to decide, and only then.
int tarnwick_decode_buffer(const unsigned char *data, std::size_t size, unsigned layout,
                           file_header *header);
int tarnwick_decode_input(input_file *file, const unsigned char *raw, std::size_t got,
                          unsigned layout, file_header *header);

// XXH3-64 of header bytes [0, 56) followed by `n` array bytes in file order.
std::uint64_t tarnwick_checksum_of(const unsigned char *header, const unsigned char *array,
                                   std::size_t n);

// Copies an array of 32-bit words between memory and file order (swapping
// each word's bytes when `swap`) and returns the checksum of the header with
// the file-order bytes, computed in the same pass while each piece is still
// in the cache.  `memory` and `file` may be the same array.
std::uint64_t tarnwick_copy_to_file(const unsigned char *header, const unsigned char *memory,
                                    unsigned char *file, std::size_t n, bool swap);
std::uint64_t tarnwick_copy_from_file(const unsigned char *header, const unsigned char *file,
                                      unsigned char *memory, std::size_t n, bool swap);

}  // extern "C"

// A layout's check of a decoded header: BLOOM_OK when every field is one
// its initialisation could have produced and `bytes` is its array length,
// else BLOOM_E_CORRUPT.  Only after it passes is `bytes` trusted.
using admit_header = int (*)(const file_header &header, void *context);

extern "C" {

// The checked read of a filter of `layout`: header decoded and admitted, the
// exact length required, and only then an array of `bytes` (aligned to 64
// bytes, to 2 MiB from 2 MiB on; released with free()), filled
// in memory order (`swap` as for copy_from_file) and its checksum verified.
// On success *array owns the block; on failure nothing stays allocated.
int tarnwick_read_buffer(const void *buffer, std::size_t size, unsigned layout, admit_header admit,
                         void *context, bool swap, file_header *header, unsigned char **array);
int tarnwick_read_file(const char *path, unsigned layout, admit_header admit, void *context,
                       bool swap, file_header *header, unsigned char **array);

// The two halves of tarnwick_read_file() on a file opened already.  The
// header: read (its 64 bytes into `raw`), decoded, admitted, and a regular
// file's length required to be exact.  The array: read after the header,
// nothing allowed after it, checksum verified; memory grows with the bytes
// that arrive where the length is not known in advance (a pipe, a device).
int tarnwick_read_header(input_file *file, unsigned layout, admit_header admit, void *context,
                         file_header *header, unsigned char *raw);
// The checks of tarnwick_read_header() on the `got` header bytes read already
// into `raw` (the one loader reads them before it knows the layout).
int tarnwick_check_header(input_file *file, const unsigned char *raw, std::size_t got,
                          unsigned layout, admit_header admit, void *context, file_header *header);
int tarnwick_read_array(input_file *file, const unsigned char *raw, const file_header &header,
                        bool swap, unsigned char **array);

// Writes the header (its checksum computed here) and the array, converted
// from memory order when `swap`, to `path` with tarnwick_write_file_atomically().
int tarnwick_write_file(const char *path, file_header header, const unsigned char *memory,
                        std::size_t n, bool swap);

// tarnwick_write_file() of an array in several runs, each already in file
// order: pieces[1 .. count) are the runs, pieces[0] is set here to the
// header (its checksum computed over the runs), so no run is copied.
int tarnwick_write_pieces(const char *path, file_header header, file_piece *pieces,
                          std::size_t count);

// The layout of a serialized filter after the checks every layout shares
// (header, exact length, checksum), or a negative result code.
int tarnwick_layout_of_buffer(const void *buffer, std::size_t size);

}  // extern "C"

}  // namespace tarnwick::detail

#endif  // TARNWICK_FORMAT_H
