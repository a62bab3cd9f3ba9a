#include "keys.h"

#include <bit>
#include <climits>
#include <cstring>

namespace tarnwick_duckdb {

const KeyType kKeyTypes[] = {
    {DUCKDB_TYPE_VARCHAR, "VARCHAR", KeyKind::bytes},
    {DUCKDB_TYPE_BLOB, "BLOB", KeyKind::bytes},
    {DUCKDB_TYPE_BIGINT, "BIGINT", KeyKind::native8},
    {DUCKDB_TYPE_UBIGINT, "UBIGINT", KeyKind::native8},
    {DUCKDB_TYPE_INTEGER, "INTEGER", KeyKind::native4},
    {DUCKDB_TYPE_UINTEGER, "UINTEGER", KeyKind::native4},
    {DUCKDB_TYPE_SMALLINT, "SMALLINT", KeyKind::int16_as4},
    {DUCKDB_TYPE_USMALLINT, "USMALLINT", KeyKind::uint16_as4},
    {DUCKDB_TYPE_TINYINT, "TINYINT", KeyKind::int8_as4},
    {DUCKDB_TYPE_UTINYINT, "UTINYINT", KeyKind::uint8_as4},
    {DUCKDB_TYPE_DATE, "DATE", KeyKind::native4},  // days since 1970-01-01, Parquet's DATE
    {DUCKDB_TYPE_DOUBLE, "DOUBLE", KeyKind::native8},
    {DUCKDB_TYPE_FLOAT, "FLOAT", KeyKind::native4},
    // Microseconds since the epoch: Parquet's TIMESTAMP(MICROS) INT64.
    {DUCKDB_TYPE_TIMESTAMP, "TIMESTAMP", KeyKind::native8},
    {DUCKDB_TYPE_UUID, "UUID", KeyKind::uuid_be16},
};
const std::size_t kKeyTypeCount = sizeof kKeyTypes / sizeof kKeyTypes[0];

namespace {

// A decimal is stored as Parquet stores its unscaled integer: INT32 up to 9
// digits, INT64 up to 18, and beyond as FIXED_LEN_BYTE_ARRAY, which DuckDB's
// writer makes 16 bytes wide.  DuckDB keeps up to 4 digits in an int16, 9 in
// an int32, 18 in an int64 and 38 in an int128.
bool decimal_kind(duckdb_logical_type type, KeyKind &kind) {
  switch (duckdb_decimal_internal_type(type)) {
    case DUCKDB_TYPE_SMALLINT:
      kind = KeyKind::int16_as4;
      return true;
    case DUCKDB_TYPE_INTEGER:
      kind = KeyKind::native4;
      return true;
    case DUCKDB_TYPE_BIGINT:
      kind = KeyKind::native8;
      return true;
    case DUCKDB_TYPE_HUGEINT:
      kind = KeyKind::int128_be16;
      return true;
    default:
      return false;
  }
}

const char *type_name(duckdb_type type) {
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN:
      return "BOOLEAN";
    case DUCKDB_TYPE_HUGEINT:
      return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT:
      return "UHUGEINT";
    case DUCKDB_TYPE_TIME:
      return "TIME";
    case DUCKDB_TYPE_TIME_TZ:
      return "TIMETZ";
    case DUCKDB_TYPE_INTERVAL:
      return "INTERVAL";
    case DUCKDB_TYPE_TIMESTAMP_S:
      return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return "TIMESTAMP_NS";
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_ENUM:
      return "ENUM";
    case DUCKDB_TYPE_LIST:
      return "LIST";
    case DUCKDB_TYPE_STRUCT:
      return "STRUCT";
    case DUCKDB_TYPE_MAP:
      return "MAP";
    case DUCKDB_TYPE_ARRAY:
      return "ARRAY";
    case DUCKDB_TYPE_UNION:
      return "UNION";
    case DUCKDB_TYPE_BIT:
      return "BIT";
    case DUCKDB_TYPE_BIGNUM:
      return "BIGNUM";
    case DUCKDB_TYPE_SQLNULL:
      return "NULL";
    default:
      return "this type";
  }
}

inline void store_le32(unsigned char *out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void store_be64(unsigned char *out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

template <typename T>
inline T load(const unsigned char *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// DuckDB's 128-bit value: the low 64 bits, then the high 64 (signed).
struct Int128 {
  std::uint64_t lower;
  std::int64_t upper;
};

template <typename Narrow, typename Wide>
void widen_to4(const unsigned char *in, std::size_t rows, unsigned char *out) {
  for (std::size_t i = 0; i < rows; ++i) {
    const auto v = static_cast<Wide>(load<Narrow>(in + i * sizeof(Narrow)));
    store_le32(out + 4 * i, static_cast<std::uint32_t>(v));
  }
}

// A UUID is kept as a 128-bit integer whose top bit is flipped (so that the
// integers sort as the UUIDs do); flipping it back gives the UUID's first 8
// bytes as a big-endian number.
void int128_be16(const unsigned char *in, std::size_t rows, unsigned char *out, bool uuid) {
  const std::uint64_t flip = uuid ? std::uint64_t{1} << 63 : 0;
  for (std::size_t i = 0; i < rows; ++i) {
    const auto v = load<Int128>(in + 16 * i);
    store_be64(out + 16 * i, static_cast<std::uint64_t>(v.upper) ^ flip);
    store_be64(out + 16 * i + 8, v.lower);
  }
}

// On a big-endian host the native 4- and 8-byte values are reversed into the
// little-endian plain encoding.
template <std::size_t W>
void little_endian(const unsigned char *in, std::size_t rows, unsigned char *out) {
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t b = 0; b < W; ++b) out[W * i + b] = in[W * i + W - 1 - b];
  }
}

}  // namespace

bool key_kind(duckdb_logical_type type, KeyKind &kind, const char *&refused) {
  const duckdb_type id = duckdb_get_type_id(type);
  if (id == DUCKDB_TYPE_DECIMAL) {
    if (decimal_kind(type, kind)) return true;
    refused = "DECIMAL";
    return false;
  }
  for (std::size_t i = 0; i < kKeyTypeCount; ++i) {
    if (kKeyTypes[i].type == id) {
      kind = kKeyTypes[i].kind;
      return true;
    }
  }
  refused = type_name(id);
  return false;
}

std::string refusal(const char *type) {
  std::string text =
      std::string(type) + " values have no Parquet counterpart to hash; cast them to one of ";
  for (std::size_t i = 0; i < kKeyTypeCount; ++i) text += std::string(kKeyTypes[i].name) + ", ";
  return text + "DECIMAL";
}

void KeyBatch::encode(KeyKind kind, duckdb_vector vector, std::size_t rows) {
  const auto *in = static_cast<const unsigned char *>(duckdb_vector_get_data(vector));
  count = rows;
  if (kind == KeyKind::bytes) {
    width = 0;
    fixed = nullptr;
    data.resize(rows);
    lens.resize(rows);
    const std::uint64_t *validity = duckdb_vector_get_validity(vector);
    const auto *strings = reinterpret_cast<const duckdb_string_t *>(in);
    for (std::size_t i = 0; i < rows; ++i) {
      if (row_valid(validity, i)) {
        data[i] = string_data(strings[i]);
        lens[i] = strings[i].value.inlined.length;
      } else {  // a NULL row's string may be anything
        data[i] = nullptr;
        lens[i] = 0;
      }
    }
    return;
  }
  constexpr bool little = std::endian::native == std::endian::little;
  switch (kind) {
    case KeyKind::native4:
    case KeyKind::native8:
      width = kind == KeyKind::native4 ? 4 : 8;
      if (little) {
        fixed = in;
        return;
      }
      scratch.resize(rows * width);
      if (width == 4) {
        little_endian<4>(in, rows, scratch.data());
      } else {
        little_endian<8>(in, rows, scratch.data());
      }
      break;
    case KeyKind::int8_as4:
    case KeyKind::uint8_as4:
    case KeyKind::int16_as4:
    case KeyKind::uint16_as4:
      width = 4;
      scratch.resize(rows * 4);
      if (kind == KeyKind::int8_as4) widen_to4<std::int8_t, std::int32_t>(in, rows, scratch.data());
      if (kind == KeyKind::uint8_as4)
        widen_to4<std::uint8_t, std::uint32_t>(in, rows, scratch.data());
      if (kind == KeyKind::int16_as4)
        widen_to4<std::int16_t, std::int32_t>(in, rows, scratch.data());
      if (kind == KeyKind::uint16_as4) {
        widen_to4<std::uint16_t, std::uint32_t>(in, rows, scratch.data());
      }
      break;
    case KeyKind::int128_be16:
    case KeyKind::uuid_be16:
      width = 16;
      scratch.resize(rows * 16);
      int128_be16(in, rows, scratch.data(), kind == KeyKind::uuid_be16);
      break;
    case KeyKind::bytes:
      break;
  }
  fixed = scratch.data();
}

void KeyBatch::pointers() {
  data.resize(count);
  lens.resize(count);
  if (width != 0) {
    for (std::size_t i = 0; i < count; ++i) {
      data[i] = fixed + i * width;
      lens[i] = width;
    }
  }
  int_lens.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The blocked layout's probe takes an int length; a longer key (a
    // DuckDB string reaches 4 GiB) is marked -1 and refused by Filter::check.
    int_lens[i] = lens[i] > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(lens[i]);
  }
}

}  // namespace tarnwick_duckdb
