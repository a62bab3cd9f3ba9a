// The bytes a SQL value is hashed as: the one table from DuckDB's types to
// the keys every tarnwick front end and every Parquet reader hashes, so a
// filter built in SQL answers the same in C, Python, the shell and a Parquet
// engine.  A value is its Parquet plain encoding: INT32 and INT64 little-endian
// (the narrower integers widened to INT32 as Parquet stores them), FLOAT and
// DOUBLE their IEEE bits, strings and blobs their bytes with no length, a
// UUID its 16 big-endian bytes, a DECIMAL the unscaled integer (INT32, INT64,
// or for precision above 18 a 16-byte big-endian FIXED_LEN_BYTE_ARRAY).
#ifndef TARNWICK_DUCKDB_KEYS_H
#define TARNWICK_DUCKDB_KEYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb_api.h"

namespace tarnwick_duckdb {

enum class KeyKind : std::uint8_t {
  bytes,        // VARCHAR, BLOB
  native4,      // INTEGER, UINTEGER, DATE, FLOAT, DECIMAL(5..9)
  native8,      // BIGINT, UBIGINT, TIMESTAMP, DOUBLE, DECIMAL(10..18)
  int8_as4,     // TINYINT
  int16_as4,    // SMALLINT, DECIMAL(1..4)
  uint8_as4,    // UTINYINT
  uint16_as4,   // USMALLINT
  int128_be16,  // DECIMAL(19..38)
  uuid_be16,    // UUID
};

// One SQL type a filter takes, with its name for the documentation and errors.
struct KeyType {
  duckdb_type type;
  const char *name;
  KeyKind kind;
};

// Every type with an overload of its own (DECIMAL, whose width decides its
// kind, is taken through the ANY overload and key_kind()).
extern const KeyType kKeyTypes[];
extern const std::size_t kKeyTypeCount;

// The kind for a column's logical type; false (and a message naming the type)
// for a type with no Parquet counterpart.
bool key_kind(duckdb_logical_type type, KeyKind &kind, const char *&refused);

// "<TYPE> values have no Parquet counterpart to hash; cast them to one of ...".
std::string refusal(const char *type);

// A vector's keys as the library's batch calls take them.  Fixed-width keys
// lie end to end (`fixed`, `width` bytes each): the vector's own data when its
// layout is the encoding, else the scratch below.  Variable-width keys, and
// fixed ones once pointers() is called, are `data`/`lens`; NULL rows are
// empty keys, never read.  The buffers grow to the largest vector seen and
// are reused, so a query allocates them once per thread.
struct KeyBatch {
  std::size_t width = 0;  // 0 for variable-width keys
  const unsigned char *fixed = nullptr;
  std::vector<unsigned char> scratch;
  std::vector<const void *> data;
  std::vector<std::size_t> lens;
  std::vector<int> int_lens;
  std::size_t count = 0;

  void encode(KeyKind kind, duckdb_vector vector, std::size_t rows);
  // Fills data/lens (and int_lens) for fixed-width keys too.
  void pointers();
};

// NULL for a NULL row: the validity mask reads all valid when absent.
inline bool row_valid(const std::uint64_t *validity, std::size_t row) {
  return validity == nullptr || ((validity[row / 64] >> (row % 64)) & 1U) != 0;
}

// A string_t's bytes (inline up to 12, else through its pointer).
inline const char *string_data(const duckdb_string_t &s) {
  return s.value.inlined.length <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr;
}

}  // namespace tarnwick_duckdb

#endif
