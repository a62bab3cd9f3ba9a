// A value written as text turned into the bytes Parquet hashes for a column,
// the row groups that may hold values, and a whole column's filter.
#include <tarnwick/parquet_tools.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tools_common.h"

namespace {

using tarnwick::parquet::tools::report;

// DECIMAL goes to 38 digits, 16 bytes; the compilers' 128-bit integers hold it.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// parquet.thrift's annotations that change how text is read or how a
// column's statistics are ordered.
constexpr int kLogicalDecimal = 5;
constexpr int kLogicalDate = 6;
constexpr int kLogicalInteger = 10;
constexpr int kConvertedDecimal = 5;
constexpr int kConvertedDate = 6;
constexpr int kConvertedUint8 = 11;
constexpr int kConvertedUint64 = 14;
constexpr int kConvertedInterval = 21;

bool is_decimal(const tarnwick_parquet_column_info &c) {
  return c.logical_type == kLogicalDecimal || c.converted_type == kConvertedDecimal;
}
bool is_date(const tarnwick_parquet_column_info &c) {
  return c.logical_type == kLogicalDate || c.converted_type == kConvertedDate;
}
// An INTEGER logical type decides alone, whatever the converted type says. Without one, converted
// types 11 to 14 are the four unsigned widths, 8 to 64 bits.
bool is_unsigned(const tarnwick_parquet_column_info &c) {
  if (c.logical_type == kLogicalInteger) return c.logical_signed == 0;
  return c.converted_type >= kConvertedUint8 && c.converted_type <= kConvertedUint64;
}

// Shifts rather than copies, so the bytes come out least significant first on any host: 0x0102 at
// width 4 gives 02 01 00 00. width must not pass 8, since shifting a 64-bit value by 64 or more is
// undefined.
void put_le(std::uint64_t bits, std::size_t width, unsigned char *out) {
  for (std::size_t i = 0; i < width; i++) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// Whole decimal digits with an optional sign; false on anything else or
// when the value passes [low, high].
bool parse_integer(std::string_view text, Int128 low, Int128 high, Int128 *out) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size()) return false;
  Int128 value = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    if (value > (static_cast<Int128>(1) << 100)) return false;
  }
  if (negative) value = -value;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// Decimal text (digits, an optional point and fraction) as the unscaled
// integer of `scale` fractional digits; a fraction longer than the scale is
// refused rather than rounded, since no such value can be in the column.
bool parse_decimal(std::string_view text, int scale, int precision, Int128 *out) {
  // The scale comes from the file: one outside what a DECIMAL can have
  // (0 to 38 digits) describes no value, and must not size the digits.
  if (scale < 0 || scale > 38) return false;
  const std::size_t point = text.find('.');
  std::string digits(text.substr(0, point));
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (point != std::string_view::npos && (fraction.empty() && digits.empty())) return false;
  if (fraction.size() > static_cast<std::size_t>(scale)) return false;
  digits.append(fraction);
  // Pads the fraction to the full scale so the point can be dropped: 12.5 at scale 2 becomes 125,
  // then 1250. The size check above keeps the subtraction from wrapping.
  digits.append(static_cast<std::size_t>(scale) - fraction.size(), '0');
  if (digits == "-" || digits == "+") digits.push_back('0');
  // No more digits than the column's precision, and 38 at most, the
  // widest DECIMAL there is.
  Int128 limit = 1;
  for (int i = 0; i < (precision > 0 && precision < 38 ? precision : 38); i++) limit *= 10;
  return parse_integer(digits, -(limit - 1), limit - 1, out);
}

// Days since 1970-01-01 of a proleptic Gregorian YYYY-MM-DD.
bool parse_date(std::string_view text, std::int64_t *days) {
  // Searching from index 1 steps over the minus of a negative year. The size test pins the rest to
  // -MM-DD, six characters, so the fixed offsets below stay inside the text.
  const std::size_t first = text.find('-', 1);
  if (first == std::string_view::npos || text.size() != first + 6 || text[first + 3] != '-') {
    return false;
  }
  Int128 year = 0, month = 0, day = 0;
  // parse_integer takes a leading plus, so a month or day such as +1 needs its own test; a minus
  // already falls below the low bound of 1.
  if (!parse_integer(text.substr(0, first), -1000000, 1000000, &year) ||
      !parse_integer(text.substr(first + 1, 2), 1, 12, &month) ||
      !parse_integer(text.substr(first + 4, 2), 1, 31, &day) || text[first + 1] == '+' ||
      text[first + 4] == '+') {
    return false;
  }
  const auto y = static_cast<std::int64_t>(year), m = static_cast<std::int64_t>(month),
             d = static_cast<std::int64_t>(day);
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > lengths[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  // Howard Hinnant's days_from_civil: a year that starts in March puts the
  // leap day last, so each era of 400 years has the same 146,097 days.
  const std::int64_t shifted = m <= 2 ? y - 1 : y;
  // Division truncates toward zero, so negative years are moved down by 399 first: -1 gives era
  // -1, not 0.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 399) / 400;
  const std::int64_t year_of_era = shifted - era * 400;
  // Months count from March as 0, and (153 * month + 2) / 5 is the number of days before each: 0
  // for March, 31 for April, 306 for January.
  const std::int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // 1970-01-01 shifts to 1969: era 4, year_of_era 369, day_of_year 306, day_of_era 135,080. 4 *
  // 146,097 + 135,080 is 719,468, so the result is 0.
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  *days = era * 146097 + day_of_era - 719468;
  return true;
}

// Reads exactly width bytes of hex. high holds a byte's first digit, or -1 between bytes, so
// hyphens are skipped only between whole bytes, as in a UUID: a0-ff gives a0 ff, while a-0 is
// refused.
bool parse_hex(std::string_view text, std::size_t width, unsigned char *out) {
  std::size_t n = 0;
  int high = -1;
  for (const char c : text) {
    if (c == '-' && high < 0) continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0 || n == width) return false;
    if (high < 0) {
      high = v;
    } else {
      out[n++] = static_cast<unsigned char>(high << 4 | v);
      high = -1;
    }
  }
  return n == width && high < 0;
}

bool parse_real(std::string_view text, bool single, unsigned char *out) {
  const std::string copy(text);
  // strtof and strtod skip leading whitespace themselves, so it has to be refused first. Empty
  // text has to go too: nothing would be converted, yet end would point at the terminating NUL as
  // if all had been read.
  if (copy.empty() || std::isspace(static_cast<unsigned char>(copy[0]))) return false;
  char *end = nullptr;
  // The conversions set errno on a range error but do not clear it on success, so an older ERANGE
  // would refuse good text.
  errno = 0;
  // A FLOAT is parsed directly as float: going through double would round twice and could give
  // different bits, hence a different hash.
  if (single) {
    const float value = std::strtof(copy.c_str(), &end);
    if (*end != '\0' || errno == ERANGE) return false;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    put_le(bits, 4, out);
  } else {
    const double value = std::strtod(copy.c_str(), &end);
    if (*end != '\0' || errno == ERANGE) return false;
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    put_le(bits, 8, out);
  }
  return true;
}

// The form a type's text takes, for the message when text is refused.
const char *expected_form(const tarnwick_parquet_column_info &c) {
  if (is_decimal(c) && c.physical_type != TARNWICK_PARQUET_BYTE_ARRAY) return "a DECIMAL";
  switch (c.physical_type) {
    case TARNWICK_PARQUET_BOOLEAN:
      return "a BOOLEAN (true, false, 1 or 0)";
    case TARNWICK_PARQUET_INT32:
      return is_date(c) ? "a DATE (YYYY-MM-DD)" : "a 32-bit integer (decimal digits)";
    case TARNWICK_PARQUET_INT64:
      return "a 64-bit integer (decimal digits)";
    case TARNWICK_PARQUET_INT96:
      return "an INT96 (24 hex digits)";
    case TARNWICK_PARQUET_FLOAT:
      return "a FLOAT (a number)";
    case TARNWICK_PARQUET_DOUBLE:
      return "a DOUBLE (a number)";
    default:
      return "a FIXED_LEN_BYTE_ARRAY (hex digits, two per byte)";
  }
}

// The text as the column's value; its length in *written, false when the
// text is no such value.
bool encode(const tarnwick_parquet_column_info &c, std::string_view text, unsigned char *out,
            std::size_t *written) {
  Int128 value = 0;
  const int type = c.physical_type;
  if (type == TARNWICK_PARQUET_BYTE_ARRAY) {
    std::memcpy(out, text.data(), text.size());
    *written = text.size();
    return true;
  }
  if (type == TARNWICK_PARQUET_BOOLEAN) {
    const bool yes = text == "true" || text == "1", no = text == "false" || text == "0";
    out[0] = yes ? 1 : 0;
    *written = 1;
    return yes || no;
  }
  if (type == TARNWICK_PARQUET_FLOAT || type == TARNWICK_PARQUET_DOUBLE) {
    *written = type == TARNWICK_PARQUET_FLOAT ? 4 : 8;
    return parse_real(text, type == TARNWICK_PARQUET_FLOAT, out);
  }
  if (type == TARNWICK_PARQUET_INT96) {
    *written = 12;
    return parse_hex(text, 12, out);
  }
  if (type == TARNWICK_PARQUET_FIXED_LEN_BYTE_ARRAY) {
    const auto width = static_cast<std::size_t>(c.type_length);
    *written = width;
    if (!is_decimal(c)) return parse_hex(text, width, out);
    // Big-endian two's complement of the column's width.
    if (!parse_decimal(text, c.scale, c.precision, &value) || width == 0) return false;
    // width is at least 1 by now, so the shift below is 7 or more. A 2-byte column has limit
    // 32,768 and takes -32,768 to 32,767; from 16 bytes up an Int128 fits and needs no test.
    const std::size_t kept = std::min<std::size_t>(width, 16);
    if (kept < 16) {
      const Int128 limit = static_cast<Int128>(1) << (8 * kept - 1);
      if (value < -limit || value >= limit) return false;
    }
    for (std::size_t i = 0; i < width; i++) {
      // The highest byte comes first: 300 in 2 bytes gives 01 2c. Beyond 16 bytes the leading
      // positions would shift by 128 or more, which is undefined, so they are filled with the
      // sign, 00 or ff.
      const std::size_t shift = 8 * (width - 1 - i);
      out[i] = shift >= 128 ? (value < 0 ? 0xff : 0)
                            : static_cast<unsigned char>(static_cast<UInt128>(value) >> shift);
    }
    return true;
  }
  const bool wide = type == TARNWICK_PARQUET_INT64;
  const std::size_t width = wide ? 8 : 4;
  *written = width;
  // The bounds are worked out in 128 bits so that 1 << 64, needed for the unsigned 64-bit maximum,
  // does not overflow.
  const Int128 one = 1;
  Int128 low = -(one << (8 * width - 1)), high = (one << (8 * width - 1)) - 1;
  if (is_unsigned(c)) {
    low = 0;
    high = (one << (8 * width)) - 1;
  }
  bool ok = false;
  if (is_decimal(c)) {
    ok = parse_decimal(text, c.scale, c.precision, &value) && value >= low && value <= high;
  } else if (is_date(c) && !wide) {
    std::int64_t days = 0;
    ok = parse_date(text, &days) && days >= low && days <= high;
    value = days;
  } else {
    ok = parse_integer(text, low, high, &value);
  }
  // The cast keeps the low 64 bits, so a negative value comes out in two's complement: day -1 in 4
  // bytes is ff ff ff ff.
  put_le(static_cast<std::uint64_t>(value), width, out);
  return ok;
}

}  // namespace

// Encodes into scratch first and copies only on success, so refused text leaves out and *written
// untouched.
extern "C" int tarnwick_parquet_encode_text(const tarnwick_parquet *file, size_t column,
                                            const char *text, size_t length, void *out,
                                            size_t capacity, size_t *written,
                                            tarnwick_parquet_error *error) {
  if (file == nullptr || (text == nullptr && length > 0) || out == nullptr || written == nullptr) {
    return report(error, BLOOM_E_ARGUMENT, "a NULL argument");
  }
  tarnwick_parquet_column_info c{};
  const int status = tarnwick_parquet_column(file, column, &c);
  if (status != BLOOM_OK) return report(error, status, "no column %zu", column);
  const std::string_view value(text == nullptr ? "" : text, length);
  // Types other than the two byte arrays ask for 16 bytes whatever their width, so an INT32 needs
  // a 16-byte buffer though only 4 are written.
  std::size_t need = c.physical_type == TARNWICK_PARQUET_BYTE_ARRAY ? length : 16;
  if (c.physical_type == TARNWICK_PARQUET_FIXED_LEN_BYTE_ARRAY) {
    need = static_cast<std::size_t>(std::max(c.type_length, 0));
  }
  if (capacity < need)
    return report(error, BLOOM_E_SIZE, "a buffer of %zu bytes for %zu", capacity, need);
  std::vector<unsigned char> scratch(std::max<std::size_t>(need, 16));
  std::size_t n = 0;
  if (!encode(c, value, scratch.data(), &n)) {
    const std::string shown(value.substr(0, 200));
    return report(error, BLOOM_E_ARGUMENT, "column %s: '%s' is not %s%s", c.path, shown.c_str(),
                  expected_form(c),
                  is_decimal(c) ? (" of scale " + std::to_string(c.scale)).c_str() : "");
  }
  std::memcpy(out, scratch.data(), n);
  *written = n;
  return BLOOM_OK;
}

namespace {

// memcmp compares as unsigned bytes; when one value is a prefix of the other the shorter sorts
// first, so ab comes before abc.
int compare_bytes(const void *a, std::size_t a_length, const void *b, std::size_t b_length) {
  const int c = std::memcmp(a, b, std::min(a_length, b_length));
  if (c != 0) return c;
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

template <typename T>
T load_le(const void *bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// -1, 0 or 1 as the value is below, within or above [min, max]; 0 when the
// statistics cannot say (no defined order, a NaN, malformed bounds).
template <typename T>
int outside(const void *v, const tarnwick_parquet_chunk_info &k) {
  if (k.min_length != sizeof(T) || k.max_length != sizeof(T)) return 0;
  const T value = load_le<T>(v), low = load_le<T>(k.min), high = load_le<T>(k.max);
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value) || std::isnan(low) || std::isnan(high)) return 0;
  }
  return value < low ? -1 : value > high ? 1 : 0;
}

// True only when the bounds put the value outside the chunk; every doubt gives false, so the row
// group stays a candidate. A wrong true would hide a row group that holds the value, while a wrong
// false just costs a read.
bool ruled_out_by_statistics(const tarnwick_parquet_column_info &c,
                             const tarnwick_parquet_chunk_info &k, const void *value,
                             std::size_t length) {
  if (k.min == nullptr || k.max == nullptr) return false;
  const bool uns = is_unsigned(c);
  switch (c.physical_type) {
    case TARNWICK_PARQUET_INT32:
      // The older statistics may be ordered as signed numbers, where 0xFFFFFFFF is -1 and sorts
      // below 0, so their bounds settle nothing for an unsigned column.
      if (uns && !k.stats_exact) return false;
      return uns ? outside<std::uint32_t>(value, k) != 0 : outside<std::int32_t>(value, k) != 0;
    case TARNWICK_PARQUET_INT64:
      if (uns && !k.stats_exact) return false;
      return uns ? outside<std::uint64_t>(value, k) != 0 : outside<std::int64_t>(value, k) != 0;
    case TARNWICK_PARQUET_FLOAT:
      return outside<float>(value, k) != 0;
    case TARNWICK_PARQUET_DOUBLE:
      return outside<double>(value, k) != 0;
    case TARNWICK_PARQUET_BYTE_ARRAY:
    case TARNWICK_PARQUET_FIXED_LEN_BYTE_ARRAY:
      // Byte arrays order as unsigned bytes only in the exact statistics;
      // a DECIMAL orders as a signed number and an INTERVAL not at all.
      if (!k.stats_exact || is_decimal(c) || c.converted_type == kConvertedInterval) return false;
      return compare_bytes(value, length, k.min, k.min_length) < 0 ||
             compare_bytes(value, length, k.max, k.max_length) > 0;
    default:
      return false;
  }
}

}  // namespace

// Tests every value against every row group. A row group is dropped for a value when its filter
// denies the hash or its statistics exclude the value; a 1 still means only maybe, since a Bloom
// filter gives false positives. An error partway leaves the entries of earlier row groups filled
// in, so may_hold is complete only on BLOOM_OK.
extern "C" int tarnwick_parquet_probe(const tarnwick_parquet *file, size_t column,
                                      const void *const *values, const size_t *lengths,
                                      size_t count, unsigned flags, unsigned char *may_hold,
                                      tarnwick_parquet_error *error) {
  if (file == nullptr || may_hold == nullptr ||
      (count > 0 && (values == nullptr || lengths == nullptr)) ||
      (flags & ~TARNWICK_PARQUET_NO_STATISTICS) != 0) {
    return report(error, BLOOM_E_ARGUMENT, "a NULL argument or an unknown flag");
  }
  tarnwick_parquet_column_info c{};
  tarnwick_parquet_file_info f{};
  if (tarnwick_parquet_column(file, column, &c) != BLOOM_OK ||
      tarnwick_parquet_file(file, &f) != BLOOM_OK) {
    return report(error, BLOOM_E_ARGUMENT, "no column %zu", column);
  }
  std::vector<std::uint64_t> hashes(count);
  for (std::size_t i = 0; i < count; i++) hashes[i] = sbbf_hash(values[i], lengths[i]);
  for (std::size_t r = 0; r < f.row_groups; r++) {
    tarnwick_parquet_chunk_info k{};
    int status = tarnwick_parquet_chunk(file, r, column, &k);
    if (status != BLOOM_OK) return report(error, status, "row group %zu: no chunk", r);
    sbbf *filter = nullptr;
    // Row groups are the outer loop so that each filter is loaded once and shared by all the
    // values. Boolean columns load none, and their statistics are not used either, so they get 1
    // throughout.
    if (c.physical_type != TARNWICK_PARQUET_BOOLEAN) {
      status = tarnwick_parquet_chunk_filter(file, r, column, &filter, error);
      if (status != BLOOM_OK) return status;
    }
    const bool statistics = (flags & TARNWICK_PARQUET_NO_STATISTICS) == 0;
    for (std::size_t i = 0; i < count; i++) {
      bool held = filter == nullptr || sbbf_check_hash(filter, hashes[i]) == 1;
      if (held && statistics) held = !ruled_out_by_statistics(c, k, values[i], lengths[i]);
      // One row per value: with 3 row groups, value 2 in group 1 goes to index 7. The caller's
      // buffer needs count * row_groups bytes.
      may_hold[i * f.row_groups + r] = held ? 1 : 0;
    }
    sbbf_free(filter);
  }
  return BLOOM_OK;
}

// Builds one filter for the whole column by joining the row groups' distinct hashes. *distinct
// counts hashes, so two values with the same hash count once, and distinct itself may be NULL.
// *out is cleared before any work, so it stays null on a later failure.
extern "C" int tarnwick_parquet_column_filter(const tarnwick_parquet *file, size_t column,
                                              double fpr, sbbf **out, uint64_t *distinct,
                                              tarnwick_parquet_error *error) {
  if (file == nullptr || out == nullptr) return report(error, BLOOM_E_ARGUMENT, "a NULL argument");
  *out = nullptr;
  tarnwick_parquet_file_info f{};
  if (tarnwick_parquet_file(file, &f) != BLOOM_OK)
    return report(error, BLOOM_E_ARGUMENT, "no file");
  // Growing the vector can throw, and an exception must not pass through the C interface, so
  // bad_alloc becomes a status.
  try {
    // Each row group's distinct hashes come sorted, so the column's are
    // their sorted union; sizing needs the count before any is added.
    std::vector<std::uint64_t> all;
    for (std::size_t r = 0; r < f.row_groups; r++) {
      std::uint64_t *hashes = nullptr;
      std::size_t n = 0;
      const int status = tarnwick_parquet_chunk_hashes(file, r, column, &hashes, &n, error);
      if (status != BLOOM_OK) return status;
      // The array is released with free at the end of each pass, also when the insert below
      // throws.
      const std::unique_ptr<std::uint64_t, decltype(&std::free)> owned(hashes, &std::free);
      const std::size_t middle = all.size();
      all.insert(all.end(), hashes, hashes + n);
      // inplace_merge needs both halves sorted: all is, from the pass before, and the new part
      // arrives so. unique then drops the hashes both had: 3 9 joined by 3 5 becomes 3 3 5 9, then
      // 3 5 9.
      std::inplace_merge(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(middle), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
    }
    sbbf *filter = nullptr;
    // An empty column is sized as if it held one value, so the count passed is never 0.
    const int status = sbbf_init(&filter, std::max<std::uint64_t>(all.size(), 1), fpr);
    if (status != BLOOM_OK)
      return report(error, status, "a filter for %zu values at rate %g", all.size(), fpr);
    sbbf_add_hash_batch(filter, all.data(), all.size(), nullptr);
    *out = filter;
    if (distinct != nullptr) *distinct = all.size();
    return BLOOM_OK;
  } catch (const std::bad_alloc &) {
    return report(error, BLOOM_E_NOMEM, "out of memory");
  }
}
