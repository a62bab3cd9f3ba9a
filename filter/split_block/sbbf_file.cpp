// The split-block layout in tarnwick's file format (docs/format.md, layout
// 2): the shared 64-byte header, then the bitset exactly as Parquet stores
// it.  The array is kept in file order in memory already (little-endian
// words), so it is written and read without any word swapping on every host.
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/file_io.h"
#include "format/format.h"
#include "format/loader.h"
#include "sbbf_layout.h"
#include "tarnwick/sbbf.h"

namespace {

namespace detail = tarnwick::detail;

using detail::block_bytes;
using detail::max_blocks;
// The one NaN an explicitly sized filter stores for its error, so the same
// filter always gives the same bytes.
constexpr std::uint64_t no_error = 0x7ff8000000000000ULL;

// The layout's own fields: the block count, then three zero words kept for
// later use (a loader refuses anything else in them).
detail::file_header header_of(const sbbf &f) {
  detail::file_header header{};
  header.layout = detail::layout_split_block;
  header.bytes = std::uint64_t{f.blocks} * block_bytes;
  header.entries = f.entries;
  header.error = f.entries == 0 ? std::bit_cast<double>(no_error) : f.error;
  header.fields[0] = f.blocks;
  return header;
}

// A header is admitted only when an initialisation could have written it: an
// explicit size (entries 0, the fixed NaN) of 1 to 2^31 - 1 blocks, or a
// sized request whose block count is exactly what sbbf_init() computes for
// it now; and always the array length of that block count.
int admit_split_block(const detail::file_header &header, void *context) {
  const std::uint32_t blocks = header.fields[0];
  if (blocks == 0 || blocks > max_blocks || header.fields[1] != 0 || header.fields[2] != 0 ||
      header.fields[3] != 0 || header.bytes != std::uint64_t{blocks} * block_bytes)
    return BLOOM_E_CORRUPT;
  if (header.entries == 0) {
    if (std::bit_cast<std::uint64_t>(header.error) != no_error) return BLOOM_E_CORRUPT;
  } else if (!(header.error > 0.0 && header.error < 1.0) ||
             tarnwick_sbbf_blocks_for(header.entries, header.error) != blocks) {
    return BLOOM_E_CORRUPT;
  }
  (void)context;
  return BLOOM_OK;
}

// The reader's array is aligned as the filter's own allocation is, so the
// record takes it over as it is: a load holds the array once, not twice.
int finish_load(sbbf **filter, int result, const detail::file_header &header,
                unsigned char *array) {
  if (result != BLOOM_OK) return result;
  sbbf *f = tarnwick_sbbf_adopt(header.fields[0], reinterpret_cast<std::uint32_t *>(array));
  if (f == nullptr) {
    std::free(array);
    return BLOOM_E_NOMEM;
  }
  f->entries = header.entries;
  f->error = header.entries == 0 ? NAN : header.error;
  *filter = f;
  return BLOOM_OK;
}

}  // namespace

void tarnwick_sbbf_release_array(sbbf *filter) {
  if (filter->mapping != nullptr) {
    detail::tarnwick_unmap(filter->mapping, filter->mapping_bytes);
  } else {
    std::free(filter->words);
  }
}

size_t sbbf_serialized_size(const sbbf *filter) {
  if (filter == nullptr) return 0;
  return detail::header_size + std::size_t{filter->blocks} * block_bytes;
}

int sbbf_serialize(const sbbf *filter, void *buffer, size_t size) {
  if (filter == nullptr || buffer == nullptr) return BLOOM_E_ARGUMENT;
  if (size < sbbf_serialized_size(filter)) return BLOOM_E_SIZE;
  auto *out = static_cast<unsigned char *>(buffer);
  const detail::file_header header = header_of(*filter);
  detail::tarnwick_encode_header(header, out);
  const std::uint64_t sum = detail::tarnwick_copy_to_file(
      out, reinterpret_cast<const unsigned char *>(filter->words), out + detail::header_size,
      static_cast<std::size_t>(header.bytes), false);
  detail::put64(out + detail::checksum_offset, sum);
  return BLOOM_OK;
}

int sbbf_deserialize(sbbf **filter, const void *buffer, size_t size) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (buffer == nullptr) return BLOOM_E_ARGUMENT;
  detail::file_header header{};
  unsigned char *array = nullptr;
  const int result = detail::tarnwick_read_buffer(
      buffer, size, detail::layout_split_block, admit_split_block, nullptr, false, &header, &array);
  return finish_load(filter, result, header, array);
}

int sbbf_save(const sbbf *filter, const char *path) {
  if (filter == nullptr || path == nullptr) return BLOOM_E_ARGUMENT;
  const detail::file_header header = header_of(*filter);
  return detail::tarnwick_write_file(path, header,
                                     reinterpret_cast<const unsigned char *>(filter->words),
                                     static_cast<std::size_t>(header.bytes), false);
}

int sbbf_load(sbbf **filter, const char *path) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (path == nullptr) return BLOOM_E_ARGUMENT;
  detail::file_header header{};
  unsigned char *array = nullptr;
  const int result = detail::tarnwick_read_file(path, detail::layout_split_block, admit_split_block,
                                                nullptr, false, &header, &array);
  return finish_load(filter, result, header, array);
}

namespace {

// What open_mapped() returns for a file its file system cannot map (ENODEV:
// some FUSE and pseudo file systems): it is then read instead.
constexpr int cannot_map = -1;

// The array of a mapped file is the file's from offset 64: the mapping is
// page-aligned, so the array keeps the 64-byte alignment the block
// operations' aligned loads need, and the record points into the mapping
// instead of owning a block.  The header is taken from the mapping itself
// and must be the one already checked: a file rewritten in place between the
// read and the map is refused rather than trusted.
int open_mapped(sbbf **filter, detail::input_file *file, const unsigned char *raw,
                const detail::file_header &header, bool trust) {
  const std::uint64_t total = detail::header_size + header.bytes;
  if (total > SIZE_MAX) return BLOOM_E_NOMEM;
  const auto bytes = static_cast<std::size_t>(total);
  void *mapping = nullptr;
  if (detail::tarnwick_map_input(file, bytes, &mapping) != BLOOM_OK) {
    return errno == ENOMEM ? BLOOM_E_NOMEM : cannot_map;
  }
  auto *mapped = static_cast<unsigned char *>(mapping);
  int result = std::memcmp(mapped, raw, detail::header_size) == 0 ? BLOOM_OK : BLOOM_E_CORRUPT;
  if (result == BLOOM_OK && !trust &&
      detail::tarnwick_checksum_of(mapped, mapped + detail::header_size,
                                   static_cast<std::size_t>(header.bytes)) != header.checksum) {
    result = BLOOM_E_CORRUPT;
  }
  sbbf *f = nullptr;
  if (result == BLOOM_OK) {
    f = tarnwick_sbbf_adopt(header.fields[0],
                            reinterpret_cast<std::uint32_t *>(mapped + detail::header_size));
    if (f == nullptr) result = BLOOM_E_NOMEM;
  }
  if (result != BLOOM_OK) {
    detail::tarnwick_unmap(mapping, bytes);
    return result;
  }
  f->mapping = mapping;
  f->mapping_bytes = bytes;
  f->entries = header.entries;
  f->error = header.entries == 0 ? NAN : header.error;
  *filter = f;
  return BLOOM_OK;
}

// The rest of an open after the header was read and checked: mapped when
// the file allows it, else read.
int open_rest(sbbf **filter, detail::input_file *file, const unsigned char *raw,
              const detail::file_header &header, bool trust, bool copy) {
  int result = BLOOM_OK;
  if (file->mappable && !copy) {
    result = open_mapped(filter, file, raw, header, trust);
    if (result == cannot_map) result = BLOOM_OK;
  }
  if (result == BLOOM_OK && *filter == nullptr) {
    // A pipe or a device has nothing to map, nor has a file its file system
    // cannot map: the checked load, on the descriptor already open (a pipe's
    // bytes can be read only once), from the end of the header on.
    unsigned char *array = nullptr;
    result = detail::tarnwick_read_array(file, raw, header, false, &array);
    result = finish_load(filter, result, header, array);
  }
  return result;
}

}  // namespace

int sbbf_open(sbbf **filter, const char *path, unsigned flags) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (path == nullptr || (flags & ~static_cast<unsigned>(SBBF_OPEN_TRUST)) != 0) {
    return BLOOM_E_ARGUMENT;
  }
  detail::input_file file{};
  if (detail::tarnwick_open_input(path, &file) != BLOOM_OK) return BLOOM_E_IO;
  unsigned char raw[detail::header_size];
  detail::file_header header{};
  int result = detail::tarnwick_read_header(&file, detail::layout_split_block, admit_split_block,
                                            nullptr, &header, raw);
  if (result == BLOOM_OK) {
    result = open_rest(filter, &file, raw, header, (flags & SBBF_OPEN_TRUST) != 0, false);
  }
  detail::tarnwick_close_input(&file);
  return result;
}

int detail::tarnwick_sbbf_read_input(sbbf **out, detail::input_file *file, const unsigned char *raw,
                                     std::size_t got, bool trust, bool copy) {
  *out = nullptr;
  detail::file_header header{};
  const int result = detail::tarnwick_check_header(file, raw, got, detail::layout_split_block,
                                                   admit_split_block, nullptr, &header);
  if (result != BLOOM_OK) return result;
  return open_rest(out, file, raw, header, trust, copy);
}
