// A column chunk's Bloom filter: a Thrift BloomFilterHeader, then the bitset.
#include <tarnwick/parquet.h>

#include <cstring>
#include <string>
#include <vector>

#include "chunk.h"
#include "error.h"

namespace tarnwick::parquet {

namespace {

// Headers are a few bytes (DuckDB and parquet-java write 15); a reader that
// does not know the length reads this much and parses the header from it.
constexpr uint64_t kHeaderProbe = 64;

// The union field `union_id` of the header names the one algorithm, hash or
// compression this reader knows only when its first (only) field is id 1.
void expect_union(const thrift::Tree &t, int16_t union_id, const char *what, const char *known) {
  const thrift::Field *f = t.find(t.root(), union_id);
  if (f == nullptr || f->type != thrift::kStruct) {
    fail(BLOOM_E_CORRUPT, std::string("Bloom filter header lacks its ") + what);
  }
  auto kinds = t.fields(t.child(*f));
  if (kinds.size() != 1 || kinds[0].id != 1) {
    fail(TARNWICK_PARQUET_E_UNSUPPORTED,
         std::string("Bloom filter ") + what + " is not " + known + ", not read");
  }
}

}  // namespace

sbbf *read_filter(const File &file, size_t row_group, size_t column) {
  const Chunk &c = file.metadata().row_groups[row_group].chunks[column];
  if (c.bloom_offset < 0) return nullptr;
  auto offset = static_cast<uint64_t>(c.bloom_offset);
  if (offset < 4 || offset >= file.footer_offset()) {
    fail(BLOOM_E_CORRUPT,
         "Bloom filter offset " + std::to_string(offset) + " lies outside the file's data");
  }
  uint64_t region =
      c.bloom_length >= 0 ? static_cast<uint64_t>(c.bloom_length) : file.footer_offset() - offset;
  if (region > file.footer_offset() - offset) {
    fail(BLOOM_E_CORRUPT, "Bloom filter of " + std::to_string(region) + " bytes at " +
                              std::to_string(offset) + " runs past the file's data");
  }
  std::vector<uint8_t> head(static_cast<size_t>(std::min(region, kHeaderProbe)));
  file.read(offset, head.size(), head.data());
  thrift::Tree t(head);
  int64_t bytes = t.integer_or(t.root(), 1, -1);
  expect_union(t, 2, "algorithm", "BLOCK");
  expect_union(t, 3, "hash", "XXHASH");
  expect_union(t, 4, "compression", "UNCOMPRESSED");
  uint64_t header = t.consumed();
  if (bytes <= 0 || bytes % 32 != 0 || static_cast<uint64_t>(bytes) > region - header) {
    fail(BLOOM_E_CORRUPT, "Bloom filter bitset of " + std::to_string(bytes) +
                              " bytes does not fit its region of " + std::to_string(region));
  }
  if (c.bloom_length >= 0 && static_cast<uint64_t>(bytes) != region - header) {
    fail(BLOOM_E_CORRUPT,
         "Bloom filter length " + std::to_string(region) + " is not its header and bitset");
  }
  std::vector<uint8_t> bitset(static_cast<size_t>(bytes));
  file.read(offset + header, bitset.size(), bitset.data());
  sbbf *filter = nullptr;
  int rc = sbbf_from_bitset(&filter, bitset.data(), bitset.size());
  if (rc != BLOOM_OK) fail(rc, std::string("Bloom filter bitset refused: ") + bloom_strerror(rc));
  return filter;
}

size_t write_filter_header(uint32_t num_bytes, uint8_t out[32]) {
  std::vector<uint8_t> h;
  h.push_back(0x15);  // field 1, i32
  thrift::put_varint(h, thrift::zigzag(num_bytes));
  // Fields 2, 3 and 4: each a union whose field 1 is an empty struct.
  for (int i = 0; i < 3; i++) {
    h.push_back(0x1c);  // delta 1, struct
    h.push_back(0x1c);  // its field 1, struct
    h.push_back(0x00);  // that empty struct's stop
    h.push_back(0x00);  // the union's stop
  }
  h.push_back(0x00);
  std::memcpy(out, h.data(), h.size());
  return h.size();
}

}  // namespace tarnwick::parquet
