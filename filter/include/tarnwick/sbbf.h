/*
 * tarnwick's split-block filter: the Bloom filter layout that Apache Parquet
 * stores in its files (the "split block Bloom filter"), readable and writable
 * by every engine that reads Parquet's filters.
 *
 * An element touches one block of 256 bits (eight 32-bit words, 32 bytes
 * aligned to 32, so always inside one cache line): one memory access per
 * operation, where bloom.h's layout touches several lines.  Its
 * hash is XXH64 (seed 0) of the element's bytes; the top 32 bits of the hash
 * choose the block and the low 32 bits, multiplied by eight fixed odd
 * constants, choose one bit in each of the block's words.
 *
 * Usage:
 *     sbbf *f;
 *     if (sbbf_init(&f, 1000000, 0.01) != BLOOM_OK) { handle the refusal }
 *     sbbf_add(f, "key", 3);
 *     if (sbbf_check(f, "key", 3) == 1) { possibly present }
 *     sbbf_free(f);
 *
 * Ownership: the library allocates the filter record and its blocks; the
 * caller holds an opaque pointer from sbbf_init(), sbbf_init_blocks() or
 * sbbf_from_bitset() and releases it with sbbf_free().
 *
 * Threads: the library keeps no global state (see bloom_remove_temporaries()
 * for the one exception).  A filter may be read by any
 * number of threads at once with sbbf_check() and its forms.  While one
 * thread adds with sbbf_add() or its forms, no other thread may use the
 * filter.  sbbf_add_concurrent(), its batch forms and sbbf_check_concurrent()
 * may be called by any number of threads at once on one filter (and with no
 * other function).  sbbf_add_parallel_fixed() and its forms are one writer
 * that runs on threads of its own.
 *
 * Results: the functions returning int status give BLOOM_OK or one of the
 * BLOOM_E_* codes of common.h (see bloom_strerror()).  Nothing here prints.
 */
#ifndef TARNWICK_SBBF_H
#define TARNWICK_SBBF_H

#include <stddef.h>
#include <stdint.h>

#include "common.h" /* TARNWICK_API, BLOOM_OK, BLOOM_E_*, the layout ids, the one loader */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sbbf sbbf;

/*
 * Creates a filter of the fewest blocks whose expected false-positive rate
 * with `entries` distinct elements added is at most `error`.  The expectation
 * is exact for this layout: a block's load is binomial (n = entries, p = 1 /
 * blocks) and a block holding j elements answers yes to an absent element with
 * probability (1 - (31/32)^j)^8, so the rate is that term's mean over the load
 * distribution.  At 0.01 that is about 10.5 bits per element, at 0.001 about
 * 16.9.
 * Returns BLOOM_OK and sets *filter; on failure *filter is NULL and the result
 * is BLOOM_E_ARGUMENT (filter NULL, entries 0, error NaN or outside (0, 1), or
 * no size below 2^31 blocks reaches error) or BLOOM_E_NOMEM.
 */
TARNWICK_API int sbbf_init(sbbf **filter, uint64_t entries, double error);

/*
 * Creates a filter of `blocks` blocks (1 to 2^31 - 1), as Parquet writers size
 * them; sbbf_entries() then gives 0 and sbbf_error() NaN.  Returns BLOOM_OK,
 * BLOOM_E_ARGUMENT (filter NULL, blocks 0 or 2^31 and above) or
 * BLOOM_E_NOMEM; *filter is NULL on failure.
 */
TARNWICK_API int sbbf_init_blocks(sbbf **filter, uint32_t blocks);

/* Releases the filter and its blocks; NULL is allowed and does nothing. */
TARNWICK_API void sbbf_free(sbbf *filter);

/*
 * XXH64 with seed 0 of the `len` bytes at `data` (no alignment needed; NULL
 * allowed when len is 0): the value the filter takes for an element, as
 * Parquet hashes a value's plain encoding.
 */
TARNWICK_API uint64_t sbbf_hash(const void *data, size_t len);

/*
 * Adds the element (`len` bytes at `data`; NULL allowed when len is 0).
 * Returns 1 when every bit of the element was set already (nothing changed: it
 * was possibly present), 0 when it was not (it is now added), -1 when filter
 * is NULL or data is NULL with len above 0 (nothing read or written).  After a
 * 0 or 1 every later check of the element returns 1.
 */
TARNWICK_API int sbbf_add(sbbf *filter, const void *data, size_t len);

/*
 * Returns 1 when the element is possibly present (added, or a false
 * positive), 0 when it was certainly never added, -1 for the arguments
 * sbbf_add() refuses.  Never writes.
 */
TARNWICK_API int sbbf_check(const sbbf *filter, const void *data, size_t len);

/*
 * sbbf_add() and sbbf_check() of an element whose sbbf_hash() the caller has
 * computed (or that a Parquet reader gives); -1 only when filter is NULL.
 */
TARNWICK_API int sbbf_add_hash(sbbf *filter, uint64_t hash);
TARNWICK_API int sbbf_check_hash(const sbbf *filter, uint64_t hash);

/*
 * Adds `count` elements, element i being lens[i] bytes at data[i], and stores
 * in results[i] what sbbf_add() would have returned, the calls made in order:
 * an element repeating an earlier one of the same batch gets 1.  `results`
 * may be NULL.  Returns how many results are 1.  When filter, data or lens is
 * NULL every results[i] is -1, nothing is read and 0 is returned; an element
 * with data[i] NULL and lens[i] above 0 gets -1 and is skipped.  Faster than
 * one call per element: on a filter larger than the caches it hashes a group
 * of elements and fetches their blocks before it sets or tests any of them.
 * The batch forms below share these rules; where their elements are given
 * otherwise, each says what it refuses.
 */
TARNWICK_API size_t sbbf_add_batch(sbbf *filter, const void *const *data, const size_t *lens,
                                   size_t count, int *results);

/* sbbf_check() of `count` elements, as sbbf_add_batch() takes them. */
TARNWICK_API size_t sbbf_check_batch(const sbbf *filter, const void *const *data,
                                     const size_t *lens, size_t count, int *results);

/*
 * sbbf_add_hash() and sbbf_check_hash() of `count` hashes the caller computed
 * (sbbf_hash(), or a Parquet writer's XXH64 of the plain encoding): the
 * fastest forms, with no hashing in the call.  hashes NULL with count above 0
 * is refused as a NULL filter is (every results[i] -1, 0 returned).
 */
TARNWICK_API size_t sbbf_add_hash_batch(sbbf *filter, const uint64_t *hashes, size_t count,
                                        int *results);
TARNWICK_API size_t sbbf_check_hash_batch(const sbbf *filter, const uint64_t *hashes, size_t count,
                                          int *results);

/*
 * `count` elements of `width` bytes each, laid end to end from `data` (no
 * alignment needed): element i is the bytes data[i * width] to
 * data[i * width + width - 1], as a NumPy array or an Arrow fixed-width
 * column holds them (a Parquet INT32 or INT64 value is its 4 or 8
 * little-endian bytes).  Widths 4 and 8 have a loop of their own with the
 * hash's short-input path fixed when compiled.  Width 0 means `count` empty
 * elements (data may then be NULL).  Refused, as a NULL filter is, when data
 * is NULL with width above 0, or when count * width exceeds SIZE_MAX.
 */
TARNWICK_API size_t sbbf_add_fixed(sbbf *filter, const void *data, size_t width, size_t count,
                                   int *results);
TARNWICK_API size_t sbbf_check_fixed(const sbbf *filter, const void *data, size_t width,
                                     size_t count, int *results);

/*
 * `count` elements in Arrow's variable-width layout (a String or Binary
 * column's data and offsets; LargeString and LargeBinary for the 64-bit
 * form): element i is the offsets[i + 1] - offsets[i] bytes at
 * data + offsets[i].  `offsets` holds count + 1 values; the caller keeps
 * data at least offsets[count] bytes long (the library cannot see its end).
 * The offsets are checked before the filter is touched: when offsets is NULL,
 * offsets[0] is negative, any offsets[i + 1] is below offsets[i], the last
 * does not fit a size_t, or data is NULL while offsets[count] is above 0, the
 * whole column is refused as a NULL filter is (every results[i] -1, 0
 * returned, nothing added).  Pass `results` to tell such a refusal from a
 * column of new (or absent) elements.  With count 0 nothing is read.
 */
TARNWICK_API size_t sbbf_add_offsets32(sbbf *filter, const void *data, const int32_t *offsets,
                                       size_t count, int *results);
TARNWICK_API size_t sbbf_check_offsets32(const sbbf *filter, const void *data,
                                         const int32_t *offsets, size_t count, int *results);
TARNWICK_API size_t sbbf_add_offsets64(sbbf *filter, const void *data, const int64_t *offsets,
                                       size_t count, int *results);
TARNWICK_API size_t sbbf_check_offsets64(const sbbf *filter, const void *data,
                                         const int64_t *offsets, size_t count, int *results);

/*
 * sbbf_add() and sbbf_check() that any number of threads may call at once on
 * one filter.  The add reads the block's four 64-bit lanes with relaxed
 * atomic loads and gives an atomic OR only to the lanes that lack one of the
 * element's bits, so an element already present costs no locked instruction;
 * the check reads the lanes with relaxed atomic loads.  An element whose add
 * has returned is found by every check that happens after it (for example
 * after a join, or any release/acquire pair between the threads).  Results
 * and refusals as sbbf_add() and sbbf_check(), but for one case: when two
 * threads add the same element at the same moment, both may get 0.
 */
TARNWICK_API int sbbf_add_concurrent(sbbf *filter, const void *data, size_t len);
TARNWICK_API int sbbf_check_concurrent(const sbbf *filter, const void *data, size_t len);

/*
 * The batch forms of sbbf_add_concurrent(): the elements, results and
 * refusals of sbbf_add_batch(), sbbf_add_hash_batch(), sbbf_add_fixed(),
 * sbbf_add_offsets32() and sbbf_add_offsets64(), and the thread rule of
 * sbbf_add_concurrent(): any number of threads may run them at once on one
 * filter, with each other and with sbbf_add_concurrent() and
 * sbbf_check_concurrent().  Like the single-writer batches they fetch a group
 * of blocks ahead, so memory latency is overlapped; what remains is a locked OR
 * per lane lacking a bit (up to four an element), several times the cost of
 * the single-writer batches but far below one sbbf_add_concurrent() call per
 * element on a filter larger than the caches.
 */
TARNWICK_API size_t sbbf_add_concurrent_batch(sbbf *filter, const void *const *data,
                                              const size_t *lens, size_t count, int *results);
TARNWICK_API size_t sbbf_add_concurrent_hash_batch(sbbf *filter, const uint64_t *hashes,
                                                   size_t count, int *results);
TARNWICK_API size_t sbbf_add_concurrent_fixed(sbbf *filter, const void *data, size_t width,
                                              size_t count, int *results);
TARNWICK_API size_t sbbf_add_concurrent_offsets32(sbbf *filter, const void *data,
                                                  const int32_t *offsets, size_t count,
                                                  int *results);
TARNWICK_API size_t sbbf_add_concurrent_offsets64(sbbf *filter, const void *data,
                                                  const int64_t *offsets, size_t count,
                                                  int *results);

/*
 * One filter built by many threads at once, without atomics: the elements,
 * results and refusals of sbbf_add_hash_batch(), sbbf_add_fixed(),
 * sbbf_add_offsets32() and sbbf_add_offsets64(), and exactly their bits and
 * answers (results[i] is what the serial call stores, the elements taken in
 * order, so a repeat within the column gets 1), from up to `threads` workers:
 * 0 means one per processor this thread may run on, and more than 64 means
 * 64.  The call is one writer, as sbbf_add() is: no other thread may use the
 * filter until it returns.  The calling thread is one of the workers; the
 * others are threads of the call's own, started with the signals sent to the
 * process blocked (faults they raise, such as SIGBUS, are not) and ended
 * before it returns.
 *
 * The workers hash slices of the elements and group the hashes by the range
 * of blocks each lands in (four ranges a worker); then each sets the bits of
 * one range at a time with plain stores, so the cores share no line of the
 * filter and no locked instruction is needed.  A column gets at most one
 * worker per 131072 elements, plus one: one below 131072 elements is added by
 * the serial call.  Scratch: one allocation of about 3 MiB a worker (3.5 to 4
 * MiB with `results`), freed before the call returns.  When it cannot be had, or
 * a thread cannot be started, the call adds with the workers it has, down to
 * the serial call: the same bits and results, only slower.
 */
TARNWICK_API size_t sbbf_add_parallel_hash_batch(sbbf *filter, const uint64_t *hashes, size_t count,
                                                 unsigned threads, int *results);
TARNWICK_API size_t sbbf_add_parallel_fixed(sbbf *filter, const void *data, size_t width,
                                            size_t count, unsigned threads, int *results);
TARNWICK_API size_t sbbf_add_parallel_offsets32(sbbf *filter, const void *data,
                                                const int32_t *offsets, size_t count,
                                                unsigned threads, int *results);
TARNWICK_API size_t sbbf_add_parallel_offsets64(sbbf *filter, const void *data,
                                                const int64_t *offsets, size_t count,
                                                unsigned threads, int *results);

/*
 * The number of blocks, and the entries and error the filter was sized for
 * (0 and NaN when it was made by sbbf_init_blocks(), sbbf_from_bitset() or
 * loaded from a bitset).  For NULL: 0, 0 and NaN.
 */
TARNWICK_API uint32_t sbbf_blocks(const sbbf *filter);
TARNWICK_API uint64_t sbbf_entries(const sbbf *filter);
TARNWICK_API double sbbf_error(const sbbf *filter);

/*
 * The filter's bitset exactly as Parquet stores it after its header: the
 * blocks in order, each 32-bit word little-endian on every host; *bytes is set
 * to its length (32 per block).  The memory belongs to the filter, stays valid
 * until sbbf_free() and shows later adds.  NULL (and *bytes 0) when filter is
 * NULL; `bytes` may be NULL.  The pointer is const for readers, but the memory
 * is the filter's own writable array: whoever may call sbbf_add() on the
 * filter may also set an element's bits in it directly, under the same
 * threading rule, as <tarnwick/tarnwick.hpp> does to add inline.
 */
TARNWICK_API const void *sbbf_bitset(const sbbf *filter, size_t *bytes);

/*
 * Creates a filter holding a copy of a Parquet bitset.  `bytes` must be a
 * non-zero multiple of 32 below 2^36 (1 to 2^31 - 1 blocks), else
 * BLOOM_E_ARGUMENT, as for filter or bitset NULL; BLOOM_E_NOMEM; *filter is
 * NULL on failure.
 */
TARNWICK_API int sbbf_from_bitset(sbbf **filter, const void *bitset, size_t bytes);

/*
 * Clears every bit, keeping the size and what it was sized for.  BLOOM_OK, or
 * BLOOM_E_ARGUMENT for NULL.
 */
TARNWICK_API int sbbf_reset(sbbf *filter);

/*
 * dst becomes the union of both filters: afterwards it answers 1 for every
 * element added to either (its bits are exactly those of a filter of the same
 * size built from both sets).  dst == src is allowed.  BLOOM_OK;
 * BLOOM_E_ARGUMENT for a NULL; BLOOM_E_MISMATCH when the block counts differ,
 * dst then unchanged.  dst keeps its own entries and error.
 */
TARNWICK_API int sbbf_merge(sbbf *dst, const sbbf *src);

/*
 * dst keeps only the bits set in both: it answers 1 for every element added
 * to both.  Its false-positive rate is higher than that of a filter built
 * from the common elements alone, because a bit set in both by different
 * elements survives, so elements of either filter only can still find all
 * their bits.  Results as sbbf_merge().
 */
TARNWICK_API int sbbf_intersect(sbbf *dst, const sbbf *src);

/* The number of set bits (a popcount over the array), or -1 for NULL. */
TARNWICK_API long long sbbf_bits_set(const sbbf *filter);

/*
 * The estimated number of distinct elements added: for each block with s of
 * its 256 bits set, ln(1 - s/256) / ln(31/32) (the inverse of the expected
 * fill of a block holding that many elements), summed over the blocks.  It
 * assumes each element sets one uniform bit in each word of its block.
 * INFINITY when a block has every bit set; NaN for NULL.
 */
TARNWICK_API double sbbf_estimate_count(const sbbf *filter);

/*
 * The false-positive rate an element never added meets now: the mean over
 * the blocks of the product of the eight words' fractions of set bits.  The
 * over-fill signal: compare it with sbbf_error().  NaN for NULL.
 */
TARNWICK_API double sbbf_estimate_fpr(const sbbf *filter);

/*
 * Persistence in tarnwick's file format (docs/format.md, layout 2): a 64-byte
 * little-endian header (magic number, version, layout, array length, the
 * entries and error the filter was sized for, the block count, an XXH3
 * checksum) and then the bitset of sbbf_bitset().  The same filter always
 * gives the same bytes.  bloom_file_layout() tells a file of this layout
 * (BLOOM_LAYOUT_SPLIT_BLOCK) from one of bloom.h's (BLOOM_LAYOUT_BLOCKED);
 * each layout's loader answers BLOOM_E_LAYOUT for another layout's files
 * (<tarnwick/sbbf_grow.h>'s too) once the file proves intact (its length and
 * checksum; damage is BLOOM_E_CORRUPT whatever the header names), and
 * tarnwick_open() of <tarnwick/common.h> loads any of them.
 *
 * sbbf_serialized_size(): the bytes sbbf_serialize() writes; 0 for NULL.
 * sbbf_serialize(): BLOOM_OK; BLOOM_E_ARGUMENT for a NULL; BLOOM_E_SIZE when
 * `size` is below sbbf_serialized_size() (nothing written).
 */
TARNWICK_API size_t sbbf_serialized_size(const sbbf *filter);
TARNWICK_API int sbbf_serialize(const sbbf *filter, void *buffer, size_t size);

/*
 * Creates a filter from serialized bytes, the same filter (size, sizing,
 * bits, answers) as the one written.  Checked before anything is allocated:
 * the magic number (BLOOM_E_FORMAT), a whole header, the version and layout
 * (BLOOM_E_VERSION when newer than this library reads, BLOOM_E_LAYOUT for a
 * filter of bloom.h), the block count, reserved fields and the sizing, which
 * must be exactly what sbbf_init() or sbbf_init_blocks() would give
 * (BLOOM_E_CORRUPT), the exact total length (BLOOM_E_CORRUPT); then the
 * checksum (BLOOM_E_CORRUPT).  BLOOM_E_ARGUMENT for a NULL; BLOOM_E_NOMEM.
 * *filter is NULL on failure and nothing stays allocated.
 */
TARNWICK_API int sbbf_deserialize(sbbf **filter, const void *buffer, size_t size);

/*
 * Writes the serialized filter to `path` exactly as bloom_save() writes its
 * filter: through the descriptor when `path` names one of the process's own
 * (/dev/stdout, /dev/fd/N), in place for another node that is not a regular
 * file, else atomically replaced through a temporary no other user can open
 * (see bloom_save() for every step, the modes, and SIGXFSZ).  BLOOM_OK,
 * BLOOM_E_ARGUMENT for a NULL, BLOOM_E_NOMEM, BLOOM_E_IO (errno tells why;
 * `path` is as it was).  Saving a filter of sbbf_open() to the very file it
 * maps is safe: the rename gives the name a new inode and the mapping keeps
 * the old one.
 */
TARNWICK_API int sbbf_save(const sbbf *filter, const char *path);

/*
 * sbbf_deserialize() of a file's bytes; BLOOM_E_IO when it cannot be opened
 * or read (errno tells why).  A pipe or device is read to its end with
 * memory growing as its bytes arrive, as bloom_load() does.
 */
TARNWICK_API int sbbf_load(sbbf **filter, const char *path);

/* sbbf_open() flag: skip the checksum (see sbbf_open()). */
#define SBBF_OPEN_TRUST 1u

/*
 * Opens a filter file without copying it: the file is mapped private and
 * copy on write, so the filter's array is the page cache's own pages until
 * the process adds to it (an add changes only this process's view; the file
 * changes only through a save).  Opening is then nearly free whatever the
 * size, and any number of processes querying one file share one copy of it
 * in memory.
 *
 * Checked as sbbf_load() checks, from the header and the file's length
 * before anything is mapped: BLOOM_E_FORMAT, BLOOM_E_VERSION, BLOOM_E_LAYOUT
 * (a file of bloom.h's layout), BLOOM_E_CORRUPT for impossible fields or a
 * length other than the header's; then the checksum over the whole mapped
 * file (BLOOM_E_CORRUPT), unless `flags` has SBBF_OPEN_TRUST: opening then
 * reads 64 bytes, and damage in the array goes unnoticed (wrong answers,
 * never a crash).  Other bits of `flags` are BLOOM_E_ARGUMENT, as are NULL
 * arguments; BLOOM_E_IO when the file cannot be opened or read (errno
 * tells why); BLOOM_E_NOMEM (no address space for the mapping, or no memory
 * for the record).  *filter is NULL on failure and nothing stays mapped.
 *
 * A `path` that is not a regular file (a pipe, a device), or a file its file
 * system cannot map, is read by the checked load instead, as sbbf_load()
 * reads it, whatever `flags` say (the filter then owns a copy).
 *
 * The filter is an ordinary one (every function applies; sbbf_free() unmaps
 * it), with one risk a copy does not have: the file must not shrink while it
 * is mapped.  Another program that truncates or rewrites the file in place
 * makes a later access to a page beyond its new end raise SIGBUS, and pages
 * not yet touched show its new bytes.  tarnwick's own saves never do this:
 * they write a new file and rename it over the name, and the mapping keeps
 * the old inode, unchanged, until sbbf_free().
 */
TARNWICK_API int sbbf_open(sbbf **filter, const char *path, unsigned flags);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_SBBF_H */
