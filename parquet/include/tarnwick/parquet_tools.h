/*
 * Probing and indexing Parquet files with <tarnwick/parquet.h>: a value
 * written as text turned into the bytes Parquet hashes for a column, a
 * column's row groups that may hold values (by their statistics and Bloom
 * filters), a filter of a whole column, and split-block filters added to a
 * file's chunks and written back with the file's every other byte kept.
 * Part of the same library (tarnwick::parquet); nothing here prints.
 *
 * Errors fill a `tarnwick_parquet_error *` (NULL allowed) as the reader's
 * calls do: the result code and a one-line message naming the file and the
 * column or value at fault.
 */
#ifndef TARNWICK_PARQUET_TOOLS_H
#define TARNWICK_PARQUET_TOOLS_H

#include <stddef.h>
#include <stdint.h>
#include <tarnwick/parquet.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The bytes Parquet hashes for `text` (`length` bytes, no NUL needed) as a
 * value of `column`, by the column's type: decimal digits for INT32 and
 * INT64 (range checked, unsigned where the column says so); decimal text
 * scaled to the unscaled integer for DECIMAL stored as INT32, INT64 or
 * FIXED_LEN_BYTE_ARRAY (no more fractional digits than the scale); an ISO
 * date, YYYY-MM-DD, for DATE; a number for FLOAT and DOUBLE (strtod's
 * forms); the bytes themselves for BYTE_ARRAY; hex digits for any other
 * FIXED_LEN_BYTE_ARRAY (exactly its width; '-' between digits is ignored, so
 * a UUID may be written as usual) and for INT96 (24 digits); true, false, 1
 * or 0 for BOOLEAN.  Written to `out` (`capacity` bytes; length + 16 always
 * suffice), *written its length.
 * BLOOM_OK; BLOOM_E_ARGUMENT for text that is not a value of the type (the
 * message says which form is expected) or a NULL; BLOOM_E_SIZE when
 * `capacity` is too small.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_encode_text(const tarnwick_parquet *file, size_t column,
                                                      const char *text, size_t length, void *out,
                                                      size_t capacity, size_t *written,
                                                      tarnwick_parquet_error *error);

/* tarnwick_parquet_probe() flag: only the Bloom filters rule a row group out,
   as a reader that ignores statistics would (DuckDB's parquet_bloom_probe). */
#define TARNWICK_PARQUET_NO_STATISTICS 1u

/*
 * For each of `count` encoded values (values[i], lengths[i], as
 * tarnwick_parquet_encode_text() gives them) and each row group r,
 * may_hold[i * row_groups + r] = 1 when row group r may hold the value of
 * `column`, 0 when it certainly does not: its chunk's Bloom filter rules the
 * value out, or, unless TARNWICK_PARQUET_NO_STATISTICS, the value lies
 * outside the chunk's min/max statistics where their order is defined (the
 * exact min_value/max_value of integers, floating-point numbers and
 * unsigned-ordered byte arrays; the deprecated min/max of signed integers and
 * floating-point numbers only; never INT96, BOOLEAN or a DECIMAL byte
 * array).  A chunk without a filter or such statistics may hold any value; a
 * NaN is never ruled out by statistics.  Each chunk's filter is read once,
 * two small reads.  BLOOM_OK; BLOOM_E_ARGUMENT for a NULL (may_hold, or
 * values/lengths with count > 0), an unknown flag or column out of range;
 * the results of tarnwick_parquet_chunk_filter().
 */
TARNWICK_PARQUET_API int tarnwick_parquet_probe(const tarnwick_parquet *file, size_t column,
                                                const void *const *values, const size_t *lengths,
                                                size_t count, unsigned flags,
                                                unsigned char *may_hold,
                                                tarnwick_parquet_error *error);

/*
 * A new split-block filter of the distinct values of `column` over the
 * whole file (every row group), sized by sbbf_init() for their count at
 * `fpr`; *distinct (NULL allowed) gets that count.  Holds the row groups'
 * distinct hashes (8 bytes each) while it counts.  The caller frees *out
 * with sbbf_free().  Results as tarnwick_parquet_chunk_build_filter().
 */
TARNWICK_PARQUET_API int tarnwick_parquet_column_filter(const tarnwick_parquet *file, size_t column,
                                                        double fpr, sbbf **out, uint64_t *distinct,
                                                        tarnwick_parquet_error *error);

/* tarnwick_parquet_index() flag: rebuild the chunks' existing filters too
   (their old bytes stay in the file, no longer referenced). */
#define TARNWICK_PARQUET_REPLACE 1u

typedef struct tarnwick_parquet_index_options {
  const char *const *columns; /* dot-joined paths, as tarnwick_parquet_find_column() takes */
  size_t column_count;
  double fpr;       /* each filter's target rate, as sbbf_init() takes it */
  unsigned flags;   /* 0 or TARNWICK_PARQUET_REPLACE */
  unsigned threads; /* chunks decoded at once; 0 means 1 */
  /* Called from the working threads, one at a time, as chunks finish:
     compressed bytes of the chunks being indexed done so far and in all.
     NULL for none. */
  void (*progress)(void *context, uint64_t done, uint64_t total);
  void *progress_context;
} tarnwick_parquet_index_options;

typedef struct tarnwick_parquet_index_result {
  size_t filters_added;  /* chunks given a new filter */
  size_t chunks_skipped; /* chunks that kept the filter they had */
  uint64_t bytes_added;  /* the filters' regions, headers included */
} tarnwick_parquet_index_result;

/*
 * Adds a split-block filter to each chunk of the named columns that has
 * none (every one with TARNWICK_PARQUET_REPLACE), each sized by sbbf_init()
 * for its row group's distinct values at options->fpr, and writes the file
 * at `path` again as: its bytes up to the footer, unchanged (copied with
 * copy_file_range(), so a file system that can shares them), the new filters
 * (a BloomFilterHeader and the bitset each), and a footer in which only
 * those chunks' bloom_filter_offset and bloom_filter_length changed.  The
 * result goes to `out`, or replaces `path` when `out` is NULL or names the
 * same file: written to a temporary in the target's directory, flushed, and
 * renamed over the target, whose mode it takes (a new `out` takes the
 * source's, less the umask), then the directory flushed; a symbolic link
 * at the target stays and the file it names is replaced.  On any failure
 * the target is as it was and no temporary is left.  When no chunk needs a
 * filter nothing is written (a new `out` is still created, a copy).
 * BLOOM_OK; BLOOM_E_ARGUMENT for a NULL, no columns, a BOOLEAN column, an
 * fpr sbbf_init() refuses or an unknown flag; TARNWICK_PARQUET_E_NOT_FOUND
 * for a column the file lacks; BLOOM_E_IO (errno says why: ENOSPC, EACCES,
 * ...); and the results of tarnwick_parquet_open() and
 * tarnwick_parquet_chunk_build_filter().  *result (NULL allowed) is filled
 * on success.
 */
TARNWICK_PARQUET_API int tarnwick_parquet_index(const char *path, const char *out,
                                                const tarnwick_parquet_index_options *options,
                                                tarnwick_parquet_index_result *result,
                                                tarnwick_parquet_error *error);

/*
 * Removes the temporary of every tarnwick_parquet_index() in progress in
 * this process whose temporary has a name (where the file system lacks
 * O_TMPFILE, or in the moment between naming the finished file and
 * renaming it).  Async-signal-safe, for a handler that then ends the
 * process, as bloom_remove_temporaries() is.
 */
TARNWICK_PARQUET_API void tarnwick_parquet_remove_temporaries(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_PARQUET_TOOLS_H */
