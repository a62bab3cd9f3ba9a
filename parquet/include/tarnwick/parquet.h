/*
 * tarnwick's Parquet reader: a Parquet file's footer, its row groups and
 * column chunks, the values of a chunk as Parquet hashes them, and the
 * split-block Bloom filters the file carries, as <tarnwick/sbbf.h> filters.
 * A separate library (tarnwick_parquet, CMake target tarnwick::parquet) over
 * the core library's public calls; it links Debian's snappy, zlib, zstd, lz4
 * and brotli for the pages' codecs.
 *
 * Usage:
 *     tarnwick_parquet *file;
 *     tarnwick_parquet_error why;
 *     if (tarnwick_parquet_open(&file, "t.parquet", 0, &why) != BLOOM_OK) {
 *       fprintf(stderr, "%s\n", why.message);
 *     }
 *     size_t column;
 *     if (tarnwick_parquet_find_column(file, "address.city", &column) == BLOOM_OK) {
 *       sbbf *filter = NULL;
 *       tarnwick_parquet_chunk_filter(file, 0, column, &filter, &why);
 *       ... filter is NULL when row group 0 has no filter for the column ...
 *       sbbf_free(filter);
 *     }
 *     tarnwick_parquet_close(file);
 *
 * Hostile files: every length, count, offset and size read from the file is
 * checked against the file's size (and a page's declared uncompressed size)
 * before it is used or allocated; Thrift nesting and list lengths are
 * bounded.  A damaged file gives BLOOM_E_CORRUPT (BLOOM_E_FORMAT when it is
 * no Parquet file at all) and a message, never a crash, and memory stays
 * near one column chunk.
 *
 * Errors: every function that can fail on a file's bytes takes a
 * `tarnwick_parquet_error *` (NULL allowed) that it fills on failure with the
 * result code and a one-line English message naming the file and, where they
 * apply, the row group, the column and the cause ("t.parquet: row group 2,
 * column tags.list.element: unsupported codec LZO").  On success it is left
 * as it was.
 *
 * Threads: an open file may be read by any number of threads at once (every
 * call but tarnwick_parquet_set_filter_location() and
 * tarnwick_parquet_close() only reads it; chunks are read with pread); one
 * that is being changed by tarnwick_parquet_set_filter_location() may be used
 * by no other thread.  A thread that has read a chunk keeps that read's
 * buffers (about the bytes of the largest chunk it read, and for distinct
 * values a table of 16 to 32 bytes a distinct value) for its next read,
 * until it exits.
 *
 * Results: BLOOM_OK or a BLOOM_E_* code of <tarnwick/common.h>, or one of the
 * two codes below.  Nothing here prints.
 */
#ifndef TARNWICK_PARQUET_H
#define TARNWICK_PARQUET_H

#include <stddef.h>
#include <stdint.h>
#include <tarnwick/sbbf.h> /* sbbf, BLOOM_OK, BLOOM_E_* */

/* Marks the reader's public calls: the archive is compiled with symbols
   hidden by default, so a shared object that links it exports these only. */
#ifndef TARNWICK_PARQUET_API
#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_PARQUET_API __attribute__((visibility("default")))
#else
#define TARNWICK_PARQUET_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Besides BLOOM_E_IO (errno tells why), BLOOM_E_FORMAT (not a Parquet
 * file), BLOOM_E_CORRUPT (a damaged file, a length past its end),
 * BLOOM_E_NOMEM and BLOOM_E_ARGUMENT (a NULL, an index out of range):
 */
#define TARNWICK_PARQUET_E_UNSUPPORTED 100 /* a codec, encoding, filter or file kind not read */
#define TARNWICK_PARQUET_E_NOT_FOUND 101   /* no column of that path */

typedef struct tarnwick_parquet_error {
  int code;          /* the result code returned */
  char message[512]; /* NUL-terminated, cut to fit */
} tarnwick_parquet_error;

/* A static one-line text for a result code, the two above included. */
TARNWICK_PARQUET_API const char *tarnwick_parquet_strerror(int code);

typedef struct tarnwick_parquet tarnwick_parquet;

/*
 * Opens a Parquet file and parses its footer.  Refused: a file not starting
 * and ending with "PAR1" (BLOOM_E_FORMAT; one that starts with it but has no
 * footer yet, being written, is named so), an encrypted footer ("PARE") and
 * column chunks kept in another file (file_path)
 * (TARNWICK_PARQUET_E_UNSUPPORTED), a damaged footer (BLOOM_E_CORRUPT).
 * `flags` must be 0.  On success *out is the caller's until
 * tarnwick_parquet_close(); on failure *out is NULL and nothing stays open.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_open(tarnwick_parquet **out, const char *path,
                                               unsigned flags, tarnwick_parquet_error *error);

/*
 * The same over a descriptor the caller keeps open (and does not change)
 * until tarnwick_parquet_close(); it is read with pread only, never closed
 * by the library.  `name` names the file in messages (NULL: "<fd N>").
 */
TARNWICK_PARQUET_API int tarnwick_parquet_open_fd(tarnwick_parquet **out, int fd, const char *name,
                                                  unsigned flags, tarnwick_parquet_error *error);

/* Releases the file (closes what tarnwick_parquet_open() opened); NULL is fine. */
TARNWICK_PARQUET_API void tarnwick_parquet_close(tarnwick_parquet *file);

/*
 * The file as a whole.  For NULL: 0.  The footer is the FileMetaData's bytes,
 * at footer_offset, followed by its 4-byte length and "PAR1"; everything
 * before footer_offset is data, page indexes and filters.
 */
typedef struct tarnwick_parquet_file_info {
  uint64_t file_size;
  uint64_t footer_offset;
  uint64_t footer_length;
  int64_t num_rows;
  size_t row_groups;
  size_t columns;         /* leaf columns, as each row group lists them */
  const char *created_by; /* NULL when the footer has none; owned by the file */
  size_t key_values;      /* entries of the file's key-value metadata */
} tarnwick_parquet_file_info;
TARNWICK_PARQUET_API int tarnwick_parquet_file(const tarnwick_parquet *file,
                                               tarnwick_parquet_file_info *out);

/*
 * Entry `index` of the file's key-value metadata: its key's and value's bytes
 * (not NUL-terminated, owned by the file; *value NULL when the entry has no
 * value).  BLOOM_OK; BLOOM_E_ARGUMENT for a NULL or index >= key_values.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_key_value(const tarnwick_parquet *file, size_t index,
                                                    const void **key, size_t *key_length,
                                                    const void **value, size_t *value_length);

/* Parquet's physical types, codecs and encodings, with the file's numbers. */
#define TARNWICK_PARQUET_BOOLEAN 0
#define TARNWICK_PARQUET_INT32 1
#define TARNWICK_PARQUET_INT64 2
#define TARNWICK_PARQUET_INT96 3
#define TARNWICK_PARQUET_FLOAT 4
#define TARNWICK_PARQUET_DOUBLE 5
#define TARNWICK_PARQUET_BYTE_ARRAY 6
#define TARNWICK_PARQUET_FIXED_LEN_BYTE_ARRAY 7

/* The name of a physical type, codec (UNCOMPRESSED, SNAPPY, ... LZ4_RAW) or
   encoding (PLAIN, ... BYTE_STREAM_SPLIT) as parquet.thrift spells it; "?"
   for a number it does not define.  Static strings. */
TARNWICK_PARQUET_API const char *tarnwick_parquet_type_name(int type);
TARNWICK_PARQUET_API const char *tarnwick_parquet_codec_name(int codec);
TARNWICK_PARQUET_API const char *tarnwick_parquet_encoding_name(int encoding);

/*
 * A leaf column of the schema.  `path` is the dot-joined path from the root
 * (address.city, tags.list.element; a top-level column its name).
 * logical_type is the LogicalType union's field id (1 STRING, 5 DECIMAL,
 * 6 DATE, 8 TIMESTAMP, 10 INTEGER, ...; 0 when absent); converted_type the
 * legacy annotation (-1 when absent).  Strings are owned by the file.
 */
typedef struct tarnwick_parquet_column_info {
  const char *path;
  int physical_type;
  int32_t type_length; /* FIXED_LEN_BYTE_ARRAY's width, else 0 */
  int converted_type;
  int logical_type;
  int32_t scale, precision; /* DECIMAL's, else 0 */
  int logical_unit;         /* TIME/TIMESTAMP: 1 millis, 2 micros, 3 nanos; else 0 */
  int logical_signed;       /* INTEGER: 1 signed, 0 unsigned; its bit width below */
  int logical_bit_width;
  int max_definition_level;
  int max_repetition_level;
  /* The footer's column order for the column: 1 (TYPE_ORDER) when its
     chunks' min_value and max_value follow the order its logical type
     defines, 0 when the footer gives none (then only the deprecated min and
     max may be present, in signed byte order); another union id as read. */
  int column_order;
} tarnwick_parquet_column_info;

/* BLOOM_E_ARGUMENT for a NULL or column >= the columns. */
TARNWICK_PARQUET_API int tarnwick_parquet_column(const tarnwick_parquet *file, size_t column,
                                                 tarnwick_parquet_column_info *out);

/*
 * The index of the leaf column whose dot-joined path is `path`:
 * BLOOM_OK, TARNWICK_PARQUET_E_NOT_FOUND, BLOOM_E_ARGUMENT for a NULL.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_find_column(const tarnwick_parquet *file,
                                                      const char *path, size_t *column);

typedef struct tarnwick_parquet_row_group_info {
  int64_t num_rows;
  int64_t total_byte_size;       /* uncompressed */
  int64_t total_compressed_size; /* -1 when the footer does not say */
} tarnwick_parquet_row_group_info;
TARNWICK_PARQUET_API int tarnwick_parquet_row_group(const tarnwick_parquet *file, size_t row_group,
                                                    tarnwick_parquet_row_group_info *out);

/*
 * A column chunk's metadata.  `encodings` lists up to 16 of the chunk's
 * encodings (encoding_count says how many the footer lists).  The
 * statistics' min and max point into the file's footer (min_value and
 * max_value when present, then stats_exact is 1; else the deprecated min and
 * max, stats_exact 0, whose order is signed byte-wise for BYTE_ARRAY); NULL
 * when absent.  bloom_filter_offset is -1 and bloom_filter_length -1 when the
 * footer does not give them.
 */
typedef struct tarnwick_parquet_chunk_info {
  int codec;
  int64_t num_values; /* entries, nulls included */
  int64_t total_compressed_size;
  int64_t total_uncompressed_size;
  int64_t data_page_offset;
  int64_t dictionary_page_offset; /* -1 when absent */
  int64_t bloom_filter_offset;
  int32_t bloom_filter_length;
  size_t encoding_count;
  int encodings[16];
  int dictionary; /* 1 when the chunk starts with a dictionary page */
  const void *min;
  size_t min_length;
  const void *max;
  size_t max_length;
  int stats_exact;
  int64_t null_count;     /* -1 when absent */
  int64_t distinct_count; /* -1 when absent */
} tarnwick_parquet_chunk_info;
TARNWICK_PARQUET_API int tarnwick_parquet_chunk(const tarnwick_parquet *file, size_t row_group,
                                                size_t column, tarnwick_parquet_chunk_info *out);

/*
 * The chunk's own Bloom filter, its bitset copied into a new sbbf
 * (sbbf_from_bitset(); the caller frees it with sbbf_free()).  BLOOM_OK with
 * *out NULL when the chunk has no filter.  The filter's header must say
 * BLOCK, XXHASH and UNCOMPRESSED (else TARNWICK_PARQUET_E_UNSUPPORTED) and
 * its region, offset and length, must lie inside the file's data, before the
 * footer, with numBytes a multiple of 32 (else BLOOM_E_CORRUPT).  Two small
 * reads: the header and the bitset.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_chunk_filter(const tarnwick_parquet *file,
                                                       size_t row_group, size_t column, sbbf **out,
                                                       tarnwick_parquet_error *error);

/*
 * A batch of a chunk's values as the bytes Parquet hashes (each value's
 * PLAIN encoding without a length prefix): INT32 and FLOAT 4 bytes, INT64
 * and DOUBLE 8, INT96 12, all little-endian, FIXED_LEN_BYTE_ARRAY its width,
 * BOOLEAN one byte 0 or 1.  Fixed-width values (width above 0) lie end to end
 * at `fixed`, ready for sbbf_add_fixed(); BYTE_ARRAY values (width 0) are
 * data[i], lens[i], ready for sbbf_add_batch().  Nulls are not values and
 * never appear.  The memory is the reader's, valid during the callback only.
 */
typedef struct tarnwick_parquet_values {
  size_t count;
  size_t width;
  const void *fixed;
  const void *const *data;
  const size_t *lens;
} tarnwick_parquet_values;

/* Called for each batch in order; a non-zero return stops the read, whose
   result is then that value. */
typedef int (*tarnwick_parquet_values_fn)(void *context, const tarnwick_parquet_values *values);

/*
 * tarnwick_parquet_chunk_values() flag: when the chunk's data pages are all
 * dictionary-encoded, hand out its dictionary (its distinct values) and skip
 * the data pages; a chunk that fell back to other encodings part way (shown
 * by its encoding stats or by its pages' headers) is read whole.
 */
#define TARNWICK_PARQUET_DICTIONARY 1u

/*
 * Reads the chunk (one pread of its bytes, then page by page: data pages v1
 * and v2, dictionary pages; every codec above but LZO; encodings PLAIN,
 * PLAIN_DICTIONARY, RLE_DICTIONARY, RLE (booleans), DELTA_BINARY_PACKED,
 * DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY, BYTE_STREAM_SPLIT) and hands
 * its non-null values to `fn` in batches.  Other `flags` bits are
 * BLOOM_E_ARGUMENT.  BLOOM_OK; TARNWICK_PARQUET_E_UNSUPPORTED for a codec or
 * encoding not read (the message names the file, row group, column and
 * codec or encoding); BLOOM_E_CORRUPT (a chunk whose pages hold other than
 * the value count its metadata gives, or more than 2^32 entries, is damage);
 * BLOOM_E_IO; BLOOM_E_NOMEM; or what `fn` returned.  The reader's work is
 * proportional to the chunk's bytes and entries, its memory to the chunk's
 * bytes, one decompressed page and its dictionary.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_chunk_values(const tarnwick_parquet *file,
                                                       size_t row_group, size_t column,
                                                       unsigned flags,
                                                       tarnwick_parquet_values_fn fn, void *context,
                                                       tarnwick_parquet_error *error);

/*
 * The chunk's distinct values as their sbbf_hash(), in ascending order, in a
 * new array (*hashes, free() it; NULL when *count is 0): the dictionary when
 * the chunk is wholly dictionary-encoded, else every value decoded and
 * counted.  Two values share a hash with probability about n^2 / 2^65, so
 * *count is their distinct count for any practical n.  Results as
 * tarnwick_parquet_chunk_values(); BLOOM_E_ARGUMENT for a BOOLEAN column,
 * which is never filtered.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_chunk_hashes(const tarnwick_parquet *file,
                                                       size_t row_group, size_t column,
                                                       uint64_t **hashes, size_t *count,
                                                       tarnwick_parquet_error *error);

/*
 * A new split-block filter of the chunk's distinct values, sized by
 * sbbf_init() for their count at `fpr` (a chunk of no values gets a
 * filter sized for one); *distinct (NULL allowed) gets the count.  The
 * caller frees *out with sbbf_free().  Results as
 * tarnwick_parquet_chunk_hashes(), and BLOOM_E_ARGUMENT for an fpr
 * sbbf_init() refuses.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_chunk_build_filter(const tarnwick_parquet *file,
                                                             size_t row_group, size_t column,
                                                             double fpr, sbbf **out,
                                                             uint64_t *distinct,
                                                             tarnwick_parquet_error *error);

/*
 * Footer rewriting.  Sets the chunk's bloom_filter_offset (ColumnMetaData
 * field 14) and bloom_filter_length (field 15) in the parsed footer; every
 * other field, known or not, stays as it was, byte for byte.  BLOOM_OK;
 * BLOOM_E_ARGUMENT for a NULL, an index out of range, a negative offset or
 * length.  The chunk's other calls keep reading the file as it is on disk.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_set_filter_location(tarnwick_parquet *file,
                                                              size_t row_group, size_t column,
                                                              int64_t offset, int32_t length);

/*
 * The FileMetaData as it now stands, Thrift compact encoded, in a new array
 * (*bytes, free() it): the very bytes of the file's footer when nothing was
 * set.  The caller writes it, its 4-byte little-endian length and "PAR1".
 * BLOOM_OK, BLOOM_E_ARGUMENT, BLOOM_E_NOMEM.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_footer(const tarnwick_parquet *file, void **bytes,
                                                 size_t *size);

/*
 * A BloomFilterHeader for a bitset of `num_bytes` bytes (BLOCK, XXHASH,
 * UNCOMPRESSED), written to `buffer` (`size` bytes; 32 always suffice);
 * *length gets its length.  A filter region is this header and then the
 * bitset (sbbf_bitset()).  BLOOM_OK; BLOOM_E_ARGUMENT for a NULL, or
 * num_bytes 0, not a multiple of 32 or above INT32_MAX; BLOOM_E_SIZE when
 * `size` is too small (nothing written).
 */
TARNWICK_PARQUET_API int tarnwick_parquet_filter_header(uint32_t num_bytes, void *buffer,
                                                        size_t size, size_t *length);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_PARQUET_H */
