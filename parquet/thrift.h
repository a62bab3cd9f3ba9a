// Thrift's compact protocol, read into a tree that keeps every field's bytes.
//
// Parquet's footer and page headers are Thrift structs.  A generated reader
// drops the fields it does not know, so a footer written back by it loses
// whatever a newer writer put there; this tree instead records, for every
// field of every struct, its id, its type and where its value's bytes lie in
// the buffer.  Known fields are read from those bytes on demand; a struct
// nobody changed is written back as its original bytes, and a changed one is
// written field by field, unknown fields included, in their order.
//
// Every length is checked against the bytes left before it is used: a list
// cannot declare more elements than there are bytes after its header (each
// element takes at least one), and structs nest at most kMaxDepth deep, so a
// hostile buffer costs time and memory proportional to its size.
#ifndef TARNWICK_PARQUET_THRIFT_H
#define TARNWICK_PARQUET_THRIFT_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::parquet::thrift {

// Compact protocol type nibbles.  A bool field carries its value in the type
// (kTrue, kFalse) and has no value bytes; in a list a bool is one byte.
enum Type : uint8_t {
  kStop = 0,
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

inline constexpr int kMaxDepth = 32;

struct Field {
  int16_t id;
  uint8_t type;
  uint32_t begin, end;       // the value's bytes (for a list, its header too)
  uint32_t first_child = 0;  // into Tree::children: a struct value, or a list's structs
  uint32_t child_count = 0;
};

struct Struct {
  uint32_t begin, end;  // the struct's bytes, its stop byte included
  uint32_t first_field, field_count;
  int32_t parent = -1;
  bool dirty = false;  // itself or a descendant has a set field
};

// A value set on a struct, replacing the field of that id or inserted in id
// order.  `value` is the encoded value (no field header).
struct Override {
  uint32_t owner;
  int16_t id;
  uint8_t type;
  std::vector<uint8_t> value;
};

class Tree {
 public:
  // Parses one struct from the start of `bytes` (which must outlive the tree);
  // throws ParquetError (BLOOM_E_CORRUPT) on malformed input.  consumed() then
  // says how many bytes it took.
  explicit Tree(std::span<const uint8_t> bytes);

  size_t consumed() const { return structs_.empty() ? 0 : structs_[0].end; }
  uint32_t root() const { return 0; }

  const Field *find(uint32_t owner, int16_t id) const;
  std::span<const Field> fields(uint32_t owner) const;
  // The struct of a struct-typed field, or element i of a list of structs.
  uint32_t child(const Field &f, uint32_t i = 0) const { return children_[f.first_child + i]; }

  // Typed reads of a field's value; throw BLOOM_E_CORRUPT on a type mismatch.
  int64_t integer(const Field &f) const;  // byte, i16, i32, i64
  bool boolean(const Field &f) const;
  std::span<const uint8_t> binary(const Field &f) const;
  std::string_view string(const Field &f) const;
  // The elements of a list of integers (i32 or i64) or of binaries.
  std::vector<int64_t> integers(const Field &f) const;
  std::vector<std::span<const uint8_t>> binaries(const Field &f) const;
  // The struct elements of a list of structs: child(f, 0 .. count-1).
  uint32_t list_structs(const Field &f) const { return f.child_count; }

  // Optional field helpers: the value, or `otherwise` when the field is absent.
  int64_t integer_or(uint32_t owner, int16_t id, int64_t otherwise) const;

  void set_i64(uint32_t owner, int16_t id, int64_t value);
  void set_i32(uint32_t owner, int16_t id, int32_t value);

  // The encoded struct `owner` (the root: the whole buffer as parsed, when
  // nothing was set) appended to `out`.
  void write(uint32_t owner, std::vector<uint8_t> &out) const;

 private:
  uint32_t parse_struct(size_t &pos, int depth, int32_t parent);
  void skip_value(size_t &pos, uint8_t type, int depth, Field &f, bool in_list, int32_t owner);
  void set(uint32_t owner, int16_t id, uint8_t type, std::vector<uint8_t> value);

  std::span<const uint8_t> bytes_;
  std::vector<Struct> structs_;
  std::vector<Field> fields_;
  std::vector<uint32_t> children_;
  std::vector<Override> overrides_;
};

// Encoding helpers, shared with the writers of new structs.
void put_varint(std::vector<uint8_t> &out, uint64_t value);
inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// A field header in the short form when the id delta is 1..15.
void put_field_header(std::vector<uint8_t> &out, int16_t last_id, int16_t id, uint8_t type);

// A bounded reader of compact-protocol scalars; throws BLOOM_E_CORRUPT past
// its end.
class Cursor {
 public:
  Cursor(std::span<const uint8_t> bytes, size_t pos) : bytes_(bytes), pos_(pos) {}
  uint8_t byte();
  uint64_t varint();
  int64_t zigzag_varint() {
    uint64_t v = varint();
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  void skip(size_t n);
  size_t pos() const { return pos_; }
  size_t left() const { return bytes_.size() - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_;
};

}  // namespace tarnwick::parquet::thrift

#endif
