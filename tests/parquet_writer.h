// A deliberately small Parquet writer for the reader's tests: one column,
// one row group, pages given as bytes.  It builds what DuckDB never writes
// (a dictionary chunk that falls back to plain pages, DELTA_BYTE_ARRAY,
// INT96, Hadoop LZ4 framing, unknown footer fields) and the damaged files.
// Its Thrift encoder is its own, so the reader's is not tested against
// itself.
#ifndef TARNWICK_TESTS_PARQUET_WRITER_H
#define TARNWICK_TESTS_PARQUET_WRITER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace parquet_writer {

using Bytes = std::vector<uint8_t>;

// Thrift compact protocol, written field by field.
class Compact {
 public:
  Bytes out;
  void field(int id, int type) {
    int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out.push_back(static_cast<uint8_t>(delta << 4 | type));
    } else {
      out.push_back(static_cast<uint8_t>(type));
      varint(zigzag(id));
    }
    last_.back() = id;
  }
  void i32(int id, int64_t v) { field(id, 5), varint(zigzag(v)); }
  void i64(int id, int64_t v) { field(id, 6), varint(zigzag(v)); }
  void boolean(int id, bool v) { field(id, v ? 1 : 2); }
  void binary(int id, const std::string &s) {
    field(id, 8);
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void begin(int id) { field(id, 12), last_.push_back(0); }
  void end() { out.push_back(0), last_.pop_back(); }
  // A list header; the elements follow (structs with begin_element()).
  void list(int id, int element_type, size_t count) {
    field(id, 9);
    if (count < 15) {
      out.push_back(static_cast<uint8_t>(count << 4 | static_cast<size_t>(element_type)));
    } else {
      out.push_back(static_cast<uint8_t>(0xf0 | element_type));
      varint(count);
    }
  }
  void element_i32(int64_t v) { varint(zigzag(v)); }
  void element_binary(const std::string &s) {
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void begin_element() { last_.push_back(0); }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  static uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  }

 private:
  std::vector<int> last_{0};
};

struct Page {
  int type;  // 0 data v1, 2 dictionary, 3 data v2
  int encoding;
  int64_t num_values;
  Bytes body;                 // as stored (compressed when the codec says)
  int64_t uncompressed = -1;  // -1: body's size
  int64_t num_nulls = 0;      // v2
  int64_t def_length = 0;     // v2: leading level bytes of body
  int64_t declared = -1;      // compressed_page_size to declare (-1: body's size)
};

struct Column {
  std::string name = "c";
  int type = 6;        // BYTE_ARRAY
  int repetition = 0;  // REQUIRED
  int32_t type_length = 0;
  int converted_type = -1;  // -1: none (5: DECIMAL, with scale and precision)
  int32_t scale = 0;
  int32_t precision = 0;
  int codec = 0;
  std::vector<int> encodings{0};
  // Encoding stats: (page type, encoding) pairs; none when empty.
  std::vector<std::pair<int, int>> encoding_stats;
  std::string file_path;        // set: the chunk claims to live elsewhere
  bool unknown_fields = false;  // unknown fields in the footer, nested ones too
  int64_t num_values = -1;      // -1: the pages' sum
};

inline Bytes page_bytes(const Page &p) {
  Compact h;
  int64_t size = static_cast<int64_t>(p.body.size());
  h.i32(1, p.type);
  h.i32(2, p.uncompressed >= 0 ? p.uncompressed : size);
  h.i32(3, p.declared >= 0 ? p.declared : size);
  if (p.type == 0) {
    h.begin(5);
    h.i32(1, p.num_values), h.i32(2, p.encoding), h.i32(3, 3), h.i32(4, 3);
    h.end();
  } else if (p.type == 2) {
    h.begin(7);
    h.i32(1, p.num_values), h.i32(2, p.encoding);
    h.end();
  } else {
    h.begin(8);
    h.i32(1, p.num_values), h.i32(2, p.num_nulls), h.i32(3, p.num_values), h.i32(4, p.encoding);
    h.i32(5, p.def_length), h.i32(6, 0);
    h.end();
  }
  h.out.push_back(0);
  Bytes out = h.out;
  out.insert(out.end(), p.body.begin(), p.body.end());
  return out;
}

// The FileMetaData of one column chunk at [4, 4 + chunk) holding `values`
// entries.
inline Bytes footer(const Column &c, int64_t chunk, int64_t values, bool dictionary) {
  Compact f;
  f.i32(1, 1);
  f.list(2, 12, 2);
  f.begin_element();
  f.binary(4, "schema"), f.i32(5, 1);
  f.end();
  f.begin_element();
  f.i32(1, c.type);
  if (c.type_length > 0) f.i32(2, c.type_length);
  f.i32(3, c.repetition), f.binary(4, c.name);
  if (c.converted_type >= 0) f.i32(6, c.converted_type), f.i32(7, c.scale), f.i32(8, c.precision);
  f.end();
  f.i64(3, values);
  f.list(4, 12, 1);
  f.begin_element();
  f.list(1, 12, 1);
  f.begin_element();
  if (!c.file_path.empty()) f.binary(1, c.file_path);
  f.i64(2, 4);
  f.begin(3);
  f.i32(1, c.type);
  f.list(2, 5, c.encodings.size());
  for (int e : c.encodings) f.element_i32(e);
  f.list(3, 8, 1);
  f.element_binary(c.name);
  f.i32(4, c.codec), f.i64(5, c.num_values >= 0 ? c.num_values : values), f.i64(6, chunk),
      f.i64(7, chunk), f.i64(9, 4);
  if (dictionary) f.i64(11, 4);
  if (!c.encoding_stats.empty()) {
    f.list(13, 12, c.encoding_stats.size());
    for (auto [page, encoding] : c.encoding_stats) {
      f.begin_element();
      f.i32(1, page), f.i32(2, encoding), f.i32(3, 1);
      f.end();
    }
  }
  if (c.unknown_fields) {
    f.binary(40, "a field of a newer writer");
    f.begin(41);
    f.i64(1, 77), f.binary(9, "nested");
    f.end();
  }
  f.end();  // ColumnMetaData
  f.end();  // ColumnChunk
  f.i64(2, chunk), f.i64(3, values);
  if (c.unknown_fields) f.i32(30, 5);
  f.end();  // RowGroup
  f.binary(6, "tarnwick tests");
  if (c.unknown_fields) f.binary(20, "unknown to every reader");
  f.out.push_back(0);
  return f.out;
}

// A whole file: PAR1, the pages, the footer, its length and PAR1.
inline Bytes file(const Column &c, const std::vector<Page> &pages) {
  Bytes out{'P', 'A', 'R', '1'};
  int64_t values = 0;
  bool dictionary = false;
  for (const Page &p : pages) {
    Bytes b = page_bytes(p);
    out.insert(out.end(), b.begin(), b.end());
    if (p.type == 2) {
      dictionary = true;
    } else {
      values += p.num_values;
    }
  }
  Bytes meta = footer(c, static_cast<int64_t>(out.size()) - 4, values, dictionary);
  out.insert(out.end(), meta.begin(), meta.end());
  auto n = static_cast<uint32_t>(meta.size());
  for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (char ch : std::string("PAR1")) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

// PLAIN byte arrays and the hybrid's encodings, for page bodies.
inline Bytes plain_strings(const std::vector<std::string> &values) {
  Bytes out;
  for (const auto &v : values) {
    auto n = static_cast<uint32_t>(v.size());
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// One RLE run of `count` copies of `value` (bit width <= 8).
inline Bytes rle_run(uint64_t count, uint8_t value) {
  Compact c;
  c.varint(count << 1);
  c.out.push_back(value);
  return c.out;
}

}  // namespace parquet_writer

#endif
