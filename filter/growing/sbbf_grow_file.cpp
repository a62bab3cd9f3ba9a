// The growing filter in tarnwick's file format (docs/format.md, layout 3):
// the shared header with the chain's parameters in the layout's fields, a
// table of each slice's capacity and block count, then every slice's array as
// layout 2 stores it.  The header alone determines every size, so a loader
// derives the whole chain and the exact length before it allocates; the
// table repeats the sizes for readers that do not run the sizing model, and
// a loader requires it to agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/format.h"
#include "format/loader.h"
#include "sbbf_grow_chain.h"
#include "split_block/sbbf_layout.h"
#include "tarnwick/sbbf_grow.h"

namespace {

namespace detail = tarnwick::detail;
using detail::max_slices;

constexpr std::size_t entry_bytes = 16;  // u64 capacity, u32 blocks, u32 zero

// Padded to whole blocks, so that every slice's array starts 32-byte
// aligned in the loader's (64-byte aligned) array and can be used in place.
std::uint64_t table_bytes(std::uint32_t slices) {
  const std::uint64_t raw = std::uint64_t{slices} * entry_bytes;
  return (raw + detail::block_bytes - 1) / detail::block_bytes * detail::block_bytes;
}

// Every size of a chain, as its parameters give them.
struct chain_sizes {
  std::uint32_t slices;
  std::uint64_t count;  // the newest slice's
  std::uint64_t capacity[max_slices];
  double rate[max_slices];
  std::uint32_t blocks[max_slices];
  std::uint64_t table;
};

// The header's own fields: growth, slices, and the newest slice's count as
// two 32-bit halves.
detail::file_header header_of(const sbbf_grow &f) {
  detail::file_header header{};
  header.layout = detail::layout_growing;
  header.bytes = table_bytes(f.slices);
  for (std::uint32_t i = 0; i < f.slices; i++)
    header.bytes += std::uint64_t{f.slice[i]->blocks} * detail::block_bytes;
  header.entries = f.initial;
  header.error = f.error;
  header.fields[0] = f.growth;
  header.fields[1] = f.slices;
  header.fields[2] = static_cast<std::uint32_t>(f.newest_count);
  header.fields[3] = static_cast<std::uint32_t>(f.newest_count >> 32);
  return header;
}

void encode_table(const sbbf_grow &f, unsigned char *out) {
  std::memset(out, 0, static_cast<std::size_t>(table_bytes(f.slices)));
  for (std::uint32_t i = 0; i < f.slices; i++) {
    detail::put64(out + entry_bytes * i, f.slice[i]->entries);
    detail::put32(out + entry_bytes * i + 8, f.slice[i]->blocks);
  }
}

// A header is admitted only when sbbf_grow_init() and the adds after it
// could have written it: every slice's size is derived here with the
// filter's own arithmetic, and the array length must be exactly theirs.
// Bounded work: at most 64 slices, each one sizing.
int admit_growing(const detail::file_header &header, void *context) {
  auto *sizes = static_cast<chain_sizes *>(context);
  const std::uint32_t growth = header.fields[0];
  sizes->slices = header.fields[1];
  sizes->count = std::uint64_t{header.fields[2]} | std::uint64_t{header.fields[3]} << 32;
  if (header.entries == 0 || !(header.error > 0.0 && header.error < 1.0) ||
      (growth != 2 && growth != 4) || sizes->slices == 0 || sizes->slices > max_slices)
    return BLOOM_E_CORRUPT;
  sizes->table = table_bytes(sizes->slices);
  std::uint64_t total = sizes->table;
  for (std::uint32_t i = 0; i < sizes->slices; i++) {
    if (!tarnwick_grow_slice_sizing(header.entries, header.error, growth, i, &sizes->capacity[i],
                                    &sizes->rate[i]))
      return BLOOM_E_CORRUPT;
    sizes->blocks[i] = tarnwick_sbbf_blocks_for(sizes->capacity[i], sizes->rate[i]);
    if (sizes->blocks[i] == 0) return BLOOM_E_CORRUPT;
    total += std::uint64_t{sizes->blocks[i]} * detail::block_bytes;
  }
  const std::uint32_t newest = sizes->slices - 1;
  if (sizes->count > sizes->capacity[newest] || (newest > 0 && sizes->count == 0))
    return BLOOM_E_CORRUPT;
  return header.bytes == total ? BLOOM_OK : BLOOM_E_CORRUPT;
}

bool table_agrees(const unsigned char *table, const chain_sizes &sizes) {
  for (std::uint32_t i = 0; i < sizes.slices; i++) {
    const unsigned char *entry = table + entry_bytes * i;
    if (detail::get64(entry) != sizes.capacity[i] || detail::get32(entry + 8) != sizes.blocks[i] ||
        detail::get32(entry + 12) != 0)
      return false;
  }
  for (std::uint64_t at = entry_bytes * sizes.slices; at < sizes.table; at++)
    if (table[at] != 0) return false;
  return true;
}

// The record takes over the loader's array: the slices use their parts of it
// in place, so a load holds the filter once.
int finish_load(sbbf_grow **filter, int result, const detail::file_header &header,
                const chain_sizes &sizes, unsigned char *array) {
  if (result != BLOOM_OK) return result;
  if (!table_agrees(array, sizes)) {
    std::free(array);
    return BLOOM_E_CORRUPT;
  }
  sbbf_grow *f = tarnwick_grow_record(header.entries, header.error, header.fields[0]);
  if (f == nullptr) {
    std::free(array);
    return BLOOM_E_NOMEM;
  }
  f->storage = array;
  std::uint64_t offset = sizes.table;
  for (std::uint32_t i = 0; i < sizes.slices; i++) {
    auto *words = reinterpret_cast<std::uint32_t *>(array + offset);
    sbbf *s = tarnwick_sbbf_adopt(sizes.blocks[i], words);
    if (s == nullptr) {
      tarnwick_grow_release(f);
      return BLOOM_E_NOMEM;
    }
    s->entries = sizes.capacity[i];
    s->error = sizes.rate[i];
    f->slice[i] = s;
    f->kept = f->loaded = i + 1;
    offset += std::uint64_t{sizes.blocks[i]} * detail::block_bytes;
  }
  f->slices = sizes.slices;
  f->newest_count = sizes.count;
  f->newest_capacity = sizes.capacity[sizes.slices - 1];
  f->wide = f->slice[0]->wide;
  tarnwick_grow_measure(f);
  *filter = f;
  return BLOOM_OK;
}

}  // namespace

size_t sbbf_grow_serialized_size(const sbbf_grow *filter) {
  if (filter == nullptr) return 0;
  return detail::header_size + static_cast<std::size_t>(header_of(*filter).bytes);
}

int sbbf_grow_serialize(const sbbf_grow *filter, void *buffer, size_t size) {
  if (filter == nullptr || buffer == nullptr) return BLOOM_E_ARGUMENT;
  if (size < sbbf_grow_serialized_size(filter)) return BLOOM_E_SIZE;
  auto *out = static_cast<unsigned char *>(buffer);
  detail::file_header header = header_of(*filter);
  unsigned char *at = out + detail::header_size;
  encode_table(*filter, at);
  at += table_bytes(filter->slices);
  for (std::uint32_t i = 0; i < filter->slices; i++) {
    const std::size_t n = std::size_t{filter->slice[i]->blocks} * detail::block_bytes;
    std::memcpy(at, filter->slice[i]->words, n);
    at += n;
  }
  header.checksum = 0;
  detail::tarnwick_encode_header(header, out);
  header.checksum = detail::tarnwick_checksum_of(out, out + detail::header_size,
                                                 static_cast<std::size_t>(header.bytes));
  detail::tarnwick_encode_header(header, out);
  return BLOOM_OK;
}

int sbbf_grow_deserialize(sbbf_grow **filter, const void *buffer, size_t size) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (buffer == nullptr) return BLOOM_E_ARGUMENT;
  detail::file_header header{};
  chain_sizes sizes{};
  unsigned char *array = nullptr;
  const int result = detail::tarnwick_read_buffer(buffer, size, detail::layout_growing,
                                                  admit_growing, &sizes, false, &header, &array);
  return finish_load(filter, result, header, sizes, array);
}

int sbbf_grow_save(const sbbf_grow *filter, const char *path) {
  if (filter == nullptr || path == nullptr) return BLOOM_E_ARGUMENT;
  unsigned char table[entry_bytes * max_slices];
  encode_table(*filter, table);
  detail::file_piece pieces[max_slices + 2];
  pieces[1] = {table, static_cast<std::size_t>(table_bytes(filter->slices))};
  for (std::uint32_t i = 0; i < filter->slices; i++)
    pieces[i + 2] = {filter->slice[i]->words,
                     std::size_t{filter->slice[i]->blocks} * detail::block_bytes};
  return detail::tarnwick_write_pieces(path, header_of(*filter), pieces, filter->slices + 2);
}

int sbbf_grow_load(sbbf_grow **filter, const char *path) {
  if (filter == nullptr) return BLOOM_E_ARGUMENT;
  *filter = nullptr;
  if (path == nullptr) return BLOOM_E_ARGUMENT;
  detail::file_header header{};
  chain_sizes sizes{};
  unsigned char *array = nullptr;
  const int result = detail::tarnwick_read_file(path, detail::layout_growing, admit_growing, &sizes,
                                                false, &header, &array);
  return finish_load(filter, result, header, sizes, array);
}

int detail::tarnwick_grow_read_input(sbbf_grow **out, detail::input_file *file,
                                     const unsigned char *raw, std::size_t got) {
  detail::file_header header{};
  chain_sizes sizes{};
  unsigned char *array = nullptr;
  int result = detail::tarnwick_check_header(file, raw, got, detail::layout_growing, admit_growing,
                                             &sizes, &header);
  if (result == BLOOM_OK) result = detail::tarnwick_read_array(file, raw, header, false, &array);
  return finish_load(out, result, header, sizes, array);
}
