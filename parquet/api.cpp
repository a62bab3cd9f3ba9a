// The C calls of <tarnwick/parquet.h>: each catches the reader's
// ParquetError (and bad_alloc) at the boundary and turns it into a result
// code and the caller's message.
#include <fcntl.h>
#include <tarnwick/parquet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "chunk.h"
#include "distinct.h"
#include "error.h"
#include "file.h"

using tarnwick::parquet::File;
using tarnwick::parquet::ParquetError;

// The handle C callers hold. Everything lives in the File, so the pointers the calls below hand
// out (path, created_by, min, max, key and value) last only until tarnwick_parquet_close.
struct tarnwick_parquet {
  File file;
  tarnwick_parquet(int fd, bool own, std::string name) : file(fd, own, std::move(name)) {}
};

namespace {

// Returns the code it was given, so a failing call can end with one return statement. The error
// argument may be null, in which case the message is dropped. A message longer than the field is
// cut to fit and still ends in a zero byte, and the "%s" keeps a percent sign in a file name from
// being read as a format.
int report(tarnwick_parquet_error *error, int code, const std::string &message) {
  if (error != nullptr) {
    error->code = code;
    std::snprintf(error->message, sizeof error->message, "%s", message.c_str());
  }
  return code;
}

// Runs `body`, turning what it throws into a result code and a message that
// starts with `context`.
template <typename Body>
int guarded(tarnwick_parquet_error *error, const std::string &context, Body &&body) {
  int saved = 0;
  try {
    return body();
  } catch (const ParquetError &e) {
    // errno is taken before anything else in the handler, because joining strings and formatting
    // the message may change it. It is put back last, so the caller can still read the value the
    // failure left behind.
    saved = errno;
    int code = report(error, e.code, context.empty() ? e.message : context + e.message);
    errno = saved;
    return code;
  } catch (const std::bad_alloc &) {
    return report(error, BLOOM_E_NOMEM, context + "out of memory");
  }
}

// The null test comes first, since the other two read through the pointer. The column is held
// against the file's columns, not the row group's chunks, so code that then indexes chunks[column]
// relies on each row group having one chunk per column.
bool in_range(const tarnwick_parquet *file, size_t row_group, size_t column) {
  return file != nullptr && row_group < file->file.metadata().row_groups.size() &&
         column < file->file.metadata().columns.size();
}

std::string chunk_context(const tarnwick_parquet *file, size_t row_group, size_t column) {
  return file->file.name() + ": row group " + std::to_string(row_group) + ", column " +
         file->file.metadata().columns[column].path + ": ";
}

// Expects the caller to have set *out to null already: if the File constructor throws, the
// assignment never happens and the new expression frees its own memory. Messages of a ParquetError
// go out as they are, with no context put in front, unlike in guarded.
int open_file(tarnwick_parquet **out, int fd, bool own, const std::string &name,
              tarnwick_parquet_error *error) {
  try {
    *out = new tarnwick_parquet(fd, own, name);
    return BLOOM_OK;
  } catch (const ParquetError &e) {
    int saved = errno;
    report(error, e.code, e.message);
    errno = saved;
    return e.code;
  } catch (const std::bad_alloc &) {
    return report(error, BLOOM_E_NOMEM, name + ": out of memory");
  }
}

// Shared by the two calls that hash values. It builds its message from the column's path, so it
// too needs indexes that in_range has accepted.
int refuse_boolean(const tarnwick_parquet *file, size_t row_group, size_t column,
                   tarnwick_parquet_error *error) {
  return report(error, BLOOM_E_ARGUMENT,
                chunk_context(file, row_group, column) + "BOOLEAN columns are not filtered");
}

}  // namespace

extern "C" {

// The format and corruption codes are shared with the Bloom filter library, so they are caught
// here and worded for Parquet before the rest goes to bloom_strerror.
const char *tarnwick_parquet_strerror(int code) {
  switch (code) {
    case TARNWICK_PARQUET_E_UNSUPPORTED:
      return "a Parquet feature this reader does not read";
    case TARNWICK_PARQUET_E_NOT_FOUND:
      return "no column of that path";
    case BLOOM_E_FORMAT:
      return "not a Parquet file";
    case BLOOM_E_CORRUPT:
      return "damaged Parquet file";
    default:
      return bloom_strerror(code);
  }
}

int tarnwick_parquet_open(tarnwick_parquet **out, const char *path, unsigned flags,
                          tarnwick_parquet_error *error) {
  // Cleared before the arguments are checked, so that every failure with a usable out leaves a
  // null handle, which tarnwick_parquet_close accepts.
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || path == nullptr || flags != 0) {
    return report(error, BLOOM_E_ARGUMENT, "invalid argument");
  }
  // O_CLOEXEC keeps the descriptor from leaking into a program the process later executes.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because building the message can overwrite errno before it is used or handed
    // back.
    int saved = errno;
    report(error, BLOOM_E_IO, std::string(path) + ": " + std::strerror(saved));
    errno = saved;
    return BLOOM_E_IO;
  }
  // Passes true for own because this function opened the descriptor and keeps no other record of
  // it, so the File has to close it.
  return open_file(out, fd, true, path, error);
}

int tarnwick_parquet_open_fd(tarnwick_parquet **out, int fd, const char *name, unsigned flags,
                             tarnwick_parquet_error *error) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || fd < 0 || flags != 0) {
    return report(error, BLOOM_E_ARGUMENT, "invalid argument");
  }
  // The name serves messages only. Without one, descriptor 7 is shown as "<fd 7>".
  std::string shown = name != nullptr ? name : "<fd " + std::to_string(fd) + ">";
  // Here own is false: the descriptor came from the caller, who remains responsible for closing
  // it.
  return open_file(out, fd, false, shown, error);
}

// Deleting a null pointer does nothing, so a handle from a failed open can be passed in.
void tarnwick_parquet_close(tarnwick_parquet *file) { delete file; }

int tarnwick_parquet_file(const tarnwick_parquet *file, tarnwick_parquet_file_info *out) {
  if (file == nullptr || out == nullptr) return BLOOM_E_ARGUMENT;
  const auto &m = file->file.metadata();
  out->file_size = file->file.size();
  out->footer_offset = file->file.footer_offset();
  out->footer_length = file->file.footer_length();
  out->num_rows = m.num_rows;
  out->row_groups = m.row_groups.size();
  out->columns = m.columns.size();
  // Null means the footer has no such field, which differs from a field that is present but empty.
  out->created_by = m.has_created_by ? m.created_by.c_str() : nullptr;
  out->key_values = m.key_values.size();
  return BLOOM_OK;
}

int tarnwick_parquet_key_value(const tarnwick_parquet *file, size_t index, const void **key,
                               size_t *key_length, const void **value, size_t *value_length) {
  if (file == nullptr || key == nullptr || key_length == nullptr || value == nullptr ||
      value_length == nullptr || index >= file->file.metadata().key_values.size()) {
    return BLOOM_E_ARGUMENT;
  }
  // Keys and values are handed out as pointer and length, borrowed from the handle and not copied.
  // A key stored without a value gives a null value pointer.
  const auto &kv = file->file.metadata().key_values[index];
  *key = kv.key.data();
  *key_length = kv.key.size();
  *value = kv.has_value ? kv.value.data() : nullptr;
  *value_length = kv.value.size();
  return BLOOM_OK;
}

const char *tarnwick_parquet_type_name(int type) {
  // Indexed by the format's own type numbers, so the order is fixed: 0 is BOOLEAN and 7 is
  // FIXED_LEN_BYTE_ARRAY. Numbers come straight from files, so one outside the table gives "?"
  // instead of a read past it.
  static const char *const names[] = {"BOOLEAN", "INT32",  "INT64",      "INT96",
                                      "FLOAT",   "DOUBLE", "BYTE_ARRAY", "FIXED_LEN_BYTE_ARRAY"};
  return type >= 0 && type < 8 ? names[type] : "?";
}

const char *tarnwick_parquet_codec_name(int codec) {
  static const char *const names[] = {"UNCOMPRESSED", "SNAPPY", "GZIP", "LZO",
                                      "BROTLI",       "LZ4",    "ZSTD", "LZ4_RAW"};
  return codec >= 0 && codec < 8 ? names[codec] : "?";
}

const char *tarnwick_parquet_encoding_name(int encoding) {
  // The "?" in slot 1 holds the place of a number without a name here. Removing it would shift
  // every later name, and 8 would no longer give RLE_DICTIONARY.
  static const char *const names[] = {"PLAIN",
                                      "?",
                                      "PLAIN_DICTIONARY",
                                      "RLE",
                                      "BIT_PACKED",
                                      "DELTA_BINARY_PACKED",
                                      "DELTA_LENGTH_BYTE_ARRAY",
                                      "DELTA_BYTE_ARRAY",
                                      "RLE_DICTIONARY",
                                      "BYTE_STREAM_SPLIT"};
  return encoding >= 0 && encoding < 10 ? names[encoding] : "?";
}

int tarnwick_parquet_column(const tarnwick_parquet *file, size_t column,
                            tarnwick_parquet_column_info *out) {
  if (file == nullptr || out == nullptr || column >= file->file.metadata().columns.size()) {
    return BLOOM_E_ARGUMENT;
  }
  const auto &c = file->file.metadata().columns[column];
  out->path = c.path.c_str();
  out->physical_type = c.type;
  out->type_length = c.type_length;
  out->converted_type = c.converted;
  out->logical_type = c.logical;
  out->scale = c.scale;
  out->precision = c.precision;
  out->logical_unit = c.unit;
  out->logical_signed = c.is_signed;
  out->logical_bit_width = c.bit_width;
  out->max_definition_level = c.max_def;
  out->max_repetition_level = c.max_rep;
  out->column_order = c.order;
  return BLOOM_OK;
}

int tarnwick_parquet_find_column(const tarnwick_parquet *file, const char *path, size_t *column) {
  if (file == nullptr || path == nullptr || column == nullptr) return BLOOM_E_ARGUMENT;
  const auto &columns = file->file.metadata().columns;
  for (size_t i = 0; i < columns.size(); i++) {
    // Compares the whole path, case included. If two columns share a path the first wins, and when
    // none matches *column is left as it was.
    if (columns[i].path == path) {
      *column = i;
      return BLOOM_OK;
    }
  }
  return TARNWICK_PARQUET_E_NOT_FOUND;
}

int tarnwick_parquet_row_group(const tarnwick_parquet *file, size_t row_group,
                               tarnwick_parquet_row_group_info *out) {
  if (file == nullptr || out == nullptr || row_group >= file->file.metadata().row_groups.size()) {
    return BLOOM_E_ARGUMENT;
  }
  const auto &r = file->file.metadata().row_groups[row_group];
  out->num_rows = r.num_rows;
  out->total_byte_size = r.total_byte_size;
  out->total_compressed_size = r.total_compressed;
  return BLOOM_OK;
}

int tarnwick_parquet_chunk(const tarnwick_parquet *file, size_t row_group, size_t column,
                           tarnwick_parquet_chunk_info *out) {
  // The record is zeroed once the arguments pass, so encoding slots that are not filled below read
  // as 0.
  if (!in_range(file, row_group, column) || out == nullptr) return BLOOM_E_ARGUMENT;
  const auto &c = file->file.metadata().row_groups[row_group].chunks[column];
  *out = tarnwick_parquet_chunk_info{};
  out->codec = c.codec;
  out->num_values = c.num_values;
  out->total_compressed_size = c.total_compressed;
  out->total_uncompressed_size = c.total_uncompressed;
  out->data_page_offset = c.data_page_offset;
  out->dictionary_page_offset = c.dictionary_page_offset;
  out->bloom_filter_offset = c.bloom_offset;
  out->bloom_filter_length = c.bloom_length;
  out->encoding_count = c.encodings.size();
  // The array takes 16 entries while encoding_count keeps the true number. With 18 encodings the
  // count is 18 and the first 16 are copied, so a reader of the array must stop at the smaller of
  // the two.
  for (size_t i = 0; i < c.encodings.size() && i < 16; i++) out->encodings[i] = c.encodings[i];
  // No page can start at offset 0, where the file's magic bytes stand, so a positive offset marks
  // a real dictionary page. ChunkReader::run applies the same test.
  out->dictionary = c.dictionary_page_offset > 0 ? 1 : 0;
  // A null pointer, with length 0, means the statistic is absent. Check stats_exact before taking
  // min or max for a value that occurs in the chunk.
  out->min = c.has_min ? c.min.data() : nullptr;
  out->min_length = c.has_min ? c.min.size() : 0;
  out->max = c.has_max ? c.max.data() : nullptr;
  out->max_length = c.has_max ? c.max.size() : 0;
  out->stats_exact = c.stats_exact ? 1 : 0;
  out->null_count = c.null_count;
  out->distinct_count = c.distinct_count;
  return BLOOM_OK;
}

int tarnwick_parquet_chunk_filter(const tarnwick_parquet *file, size_t row_group, size_t column,
                                  sbbf **out, tarnwick_parquet_error *error) {
  if (out != nullptr) *out = nullptr;
  if (!in_range(file, row_group, column) || out == nullptr) {
    return report(error, BLOOM_E_ARGUMENT, "invalid argument");
  }
  // *out is assigned only after read_filter returns, so a throw part way leaves it null.
  return guarded(error, chunk_context(file, row_group, column), [&] {
    *out = tarnwick::parquet::read_filter(file->file, row_group, column);
    return BLOOM_OK;
  });
}

int tarnwick_parquet_chunk_values(const tarnwick_parquet *file, size_t row_group, size_t column,
                                  unsigned flags, tarnwick_parquet_values_fn fn, void *context,
                                  tarnwick_parquet_error *error) {
  // Unknown flag bits are refused, not ignored, so a caller asking for something this reader lacks
  // finds out.
  if (!in_range(file, row_group, column) || fn == nullptr ||
      (flags & ~TARNWICK_PARQUET_DICTIONARY) != 0) {
    return report(error, BLOOM_E_ARGUMENT, "invalid argument");
  }
  return guarded(error, chunk_context(file, row_group, column), [&] {
    // The dictionary flag is a request: if some data page is not dictionary-encoded, read_values
    // delivers the full values instead, repeats included. A finished walk returns 0. One ended
    // early by Stopped returns the result it carries, which reaches the caller without touching
    // the error record.
    return tarnwick::parquet::read_values(
        file->file, row_group, column, (flags & TARNWICK_PARQUET_DICTIONARY) != 0,
        [&](const tarnwick_parquet_values &v) { return fn(context, &v); });
  });
}

int tarnwick_parquet_chunk_hashes(const tarnwick_parquet *file, size_t row_group, size_t column,
                                  uint64_t **hashes, size_t *count, tarnwick_parquet_error *error) {
  if (hashes != nullptr) *hashes = nullptr;
  if (count != nullptr) *count = 0;
  if (!in_range(file, row_group, column) || hashes == nullptr || count == nullptr) {
    return report(error, BLOOM_E_ARGUMENT, "invalid argument");
  }
  // Must follow the in_range check, since it indexes columns.
  if (file->file.metadata().columns[column].type == tarnwick::parquet::kBoolean) {
    return refuse_boolean(file, row_group, column, error);
  }
  return guarded(error, chunk_context(file, row_group, column), [&] {
    std::vector<uint64_t> found = tarnwick::parquet::distinct_hashes(file->file, row_group, column);
    // Sorting gives the caller ascending hashes whatever order distinct_hashes found them in.
    std::sort(found.begin(), found.end());
    // A chunk without values succeeds with a null array and a count of 0. Skipping malloc here
    // matters because a request for zero bytes may return null, which would look like running out
    // of memory.
    if (!found.empty()) {
      // The copy comes from malloc because a vector cannot give its memory away and a C caller
      // needs a block that free accepts. Three hashes take 24 bytes.
      auto *copy = static_cast<uint64_t *>(std::malloc(found.size() * sizeof(uint64_t)));
      // Thrown inside guarded, which turns it into BLOOM_E_NOMEM with the chunk named in the
      // message.
      if (copy == nullptr) throw std::bad_alloc();
      std::memcpy(copy, found.data(), found.size() * sizeof(uint64_t));
      *hashes = copy;
    }
    *count = found.size();
    return BLOOM_OK;
  });
}

int tarnwick_parquet_chunk_build_filter(const tarnwick_parquet *file, size_t row_group,
                                        size_t column, double fpr, sbbf **out, uint64_t *distinct,
                                        tarnwick_parquet_error *error) {
  if (out != nullptr) *out = nullptr;
  if (distinct != nullptr) *distinct = 0;
  // Written as a negated range so that NaN, which fails both comparisons, is refused along with 0
  // and 1.
  if (!in_range(file, row_group, column) || out == nullptr || !(fpr > 0.0 && fpr < 1.0)) {
    return report(error, BLOOM_E_ARGUMENT, "invalid argument");
  }
  if (file->file.metadata().columns[column].type == tarnwick::parquet::kBoolean) {
    return refuse_boolean(file, row_group, column, error);
  }
  return guarded(error, chunk_context(file, row_group, column), [&] {
    std::vector<uint64_t> found = tarnwick::parquet::distinct_hashes(file->file, row_group, column);
    sbbf *filter = nullptr;
    // The filter is sized from the exact number of distinct hashes, which is why they are all
    // collected first. A chunk of nothing but nulls finds 0 and is sized for 1, so it still gets a
    // filter.
    int rc = sbbf_init(&filter, std::max<uint64_t>(found.size(), 1), fpr);
    if (rc != BLOOM_OK) {
      // fail throws, so nothing below runs without a filter, and guarded puts the file, row group
      // and column in front of this text.
      tarnwick::parquet::fail(rc, std::string("cannot size a filter: ") + bloom_strerror(rc));
    }
    sbbf_add_hash_batch(filter, found.data(), found.size(), nullptr);
    *out = filter;
    // Reports the true count, so an empty chunk gives 0 even though its filter was sized for 1.
    if (distinct != nullptr) *distinct = found.size();
    return BLOOM_OK;
  });
}

int tarnwick_parquet_set_filter_location(tarnwick_parquet *file, size_t row_group, size_t column,
                                         int64_t offset, int32_t length) {
  if (!in_range(file, row_group, column) || offset < 0 || length < 0) return BLOOM_E_ARGUMENT;
  try {
    // The parsed chunk remembers which node of the footer's tree holds its column metadata. The
    // edit goes to that tree, from which tarnwick_parquet_footer writes, and this function leaves
    // the parsed chunk's own offset and length alone.
    uint32_t meta = file->file.metadata().row_groups[row_group].chunks[column].meta;
    // Fields 14 and 15 of Parquet's column metadata are the Bloom filter's offset and length.
    // Their widths differ, 64 and 32 bits, so each needs its matching setter.
    file->file.tree().set_i64(meta, 14, offset);
    file->file.tree().set_i32(meta, 15, length);
    return BLOOM_OK;
  } catch (const std::bad_alloc &) {
    return BLOOM_E_NOMEM;
  }
}

int tarnwick_parquet_footer(const tarnwick_parquet *file, void **bytes, size_t *size) {
  if (bytes != nullptr) *bytes = nullptr;
  if (size != nullptr) *size = 0;
  if (file == nullptr || bytes == nullptr || size == nullptr) return BLOOM_E_ARGUMENT;
  try {
    std::vector<uint8_t> out;
    // Serializes the whole tree from its root, so locations set earlier through
    // tarnwick_parquet_set_filter_location are included.
    file->file.tree().write(file->file.tree().root(), out);
    // Allocated with malloc so the caller can release it with free. The outputs are set only after
    // the copy is complete.
    void *copy = std::malloc(out.size());
    if (copy == nullptr) return BLOOM_E_NOMEM;
    std::memcpy(copy, out.data(), out.size());
    *bytes = copy;
    *size = out.size();
    return BLOOM_OK;
  } catch (const std::bad_alloc &) {
    return BLOOM_E_NOMEM;
  }
}

int tarnwick_parquet_filter_header(uint32_t num_bytes, void *buffer, size_t size, size_t *length) {
  // A split block filter is made of 32-byte blocks, so 1024 passes while 1000, which leaves 8
  // over, is refused. The upper bound is there because the header stores the size as a signed
  // 32-bit integer.
  if (buffer == nullptr || length == nullptr || num_bytes == 0 || num_bytes % 32 != 0 ||
      num_bytes > INT32_MAX) {
    return BLOOM_E_ARGUMENT;
  }
  // Built in a local array first because the header's length is known only once it is written. If
  // the caller's buffer is too small, BLOOM_E_SIZE comes back with both buffer and *length
  // untouched.
  uint8_t header[32];
  size_t n = tarnwick::parquet::write_filter_header(num_bytes, header);
  if (size < n) return BLOOM_E_SIZE;
  std::memcpy(buffer, header, n);
  *length = n;
  return BLOOM_OK;
}

}  // extern "C"
