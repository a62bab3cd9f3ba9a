/*
 * tarnwick's growing filter: a split-block filter (sbbf.h) that needs no
 * element count in advance and keeps the false-positive rate it was asked for
 * at every size.
 *
 * It is a chain of split-block slices.  Slice i is sized by sbbf_init() for
 * initial * growth^i elements at the rate error * (1 - r) * r^i, with the
 * tightening ratio r = 3/4; elements go to the newest slice, and when that
 * slice holds as many as it was sized for, the next add that finds its
 * element absent starts a new slice.  A never-added element is reported
 * present when any slice says so, which happens with probability at most
 * the sum of the slices' rates: error * (1 - r) * (1 + r + r^2 + ...) =
 * error, however long the chain grows.  docs/sbbf.md gives the measured rate
 * and memory over a thousandfold growth, and why r = 3/4 and growth 2.
 *
 * A slice's fill is the count of distinct adds it took: an add whose element
 * any slice already reports present returns 1 and counts nothing (a repeat,
 * or a false positive, never fills a slice), so every slice stays within its
 * sizing and the bound holds whatever is added, and how often.  The slice's
 * rate is also measured as it fills (from its blocks' bits), and it is full
 * too once that reaches 1.1 times its share: elements chosen for their hash,
 * which the split-block layout keeps public, can crowd into a few blocks and
 * raise the rate far faster than their count, and then the filter grows
 * instead.  Ordinary elements reach the count first; under crafted ones the
 * rate stays within 1.1 times the bound.
 *
 * Usage:
 *     sbbf_grow *f;
 *     if (sbbf_grow_init(&f, 10000, 0.001, 0) != BLOOM_OK) { handle it }
 *     for each element: sbbf_grow_add(f, data, len);   (any number of them)
 *     if (sbbf_grow_check(f, "key", 3) == 1) { possibly present }
 *     sbbf_grow_free(f);
 *
 * Ownership: the library allocates the record and its slices; the caller
 * holds the opaque pointer and releases it with sbbf_grow_free().  An add may
 * allocate (a new slice, about as large as all earlier ones together); no
 * other operation on a filter allocates.
 *
 * Threads: the library keeps no global state.  Any number of threads may
 * check one filter at once with sbbf_grow_check() and its forms; while one
 * thread adds, resets or loads, no other thread may use the filter.
 *
 * Merging: there is no sbbf_grow_merge().  Two chains' slices hold elements
 * counted against their own sizing; the union of two full slices is a slice
 * holding twice what it was sized for, at a rate far above its share, and a
 * union cannot tell which elements the two have in common to count them
 * once.  Add the elements of one filter's source to the other instead.
 *
 * Results: functions returning int status give BLOOM_OK or a BLOOM_E_* code
 * of common.h (see bloom_strerror()).  Nothing here prints.
 */
#ifndef TARNWICK_SBBF_GROW_H
#define TARNWICK_SBBF_GROW_H

#include <stddef.h>
#include <stdint.h>

#include "sbbf.h" /* sbbf, and through common.h TARNWICK_API, BLOOM_OK, BLOOM_E_* */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sbbf_grow sbbf_grow;

/*
 * Creates a growing filter whose first slice takes `initial` elements and
 * whose false-positive rate stays at most `error` however many are added;
 * `growth` (2 or 4; 0 for the default, 2) multiplies each new slice's
 * capacity over the previous one's.  Growth 2 needs the least memory at the
 * same bound (docs/sbbf.md); 4 makes fewer slices, so checks probe fewer.
 * Returns BLOOM_OK and sets *filter; on failure *filter is NULL and the
 * result is BLOOM_E_ARGUMENT (filter NULL, initial 0, error NaN or outside
 * (0, 1), growth other than 0, 2 and 4, or a first slice that sbbf_init()
 * refuses: no size below 2^31 blocks reaches error / 4 for `initial`) or
 * BLOOM_E_NOMEM.
 */
TARNWICK_API int sbbf_grow_init(sbbf_grow **filter, uint64_t initial, double error,
                                unsigned growth);

/* Releases the filter and every slice; NULL is allowed and does nothing. */
TARNWICK_API void sbbf_grow_free(sbbf_grow *filter);

/*
 * Adds the element (`len` bytes at `data`; NULL allowed when len is 0).
 * Returns 1 when some slice reports it possibly present (nothing changes and
 * nothing is counted), 0 when it was added to the newest slice (a new slice
 * is started first when the newest is full), -1 when filter is NULL, data is
 * NULL with len above 0, or a new slice was needed and could not be made
 * (memory ran out, or it would pass 2^31 blocks or the 64th slice): nothing
 * is added then and the filter is as it was.  After a 0 or 1 every later
 * check of the element returns 1.
 */
TARNWICK_API int sbbf_grow_add(sbbf_grow *filter, const void *data, size_t len);

/*
 * Returns 1 when some slice reports the element possibly present (added, or
 * a false positive), 0 when it was certainly never added, -1 for the
 * arguments sbbf_grow_add() refuses.  Never writes.
 */
TARNWICK_API int sbbf_grow_check(const sbbf_grow *filter, const void *data, size_t len);

/*
 * sbbf_grow_add() and sbbf_grow_check() of an element whose sbbf_hash() the
 * caller has computed: every slice takes the same hash.  -1 when filter is
 * NULL (and, for the add, when a needed slice cannot be made).
 */
TARNWICK_API int sbbf_grow_add_hash(sbbf_grow *filter, uint64_t hash);
TARNWICK_API int sbbf_grow_check_hash(const sbbf_grow *filter, uint64_t hash);

/*
 * Adds `count` elements, element i being lens[i] bytes at data[i], and stores
 * in results[i] what sbbf_grow_add() would have returned, the calls made in
 * order: an element repeating an earlier one of the batch gets 1, and a slice
 * started within the batch takes the elements after it.  `results` may be
 * NULL.  Returns how many results are 1.  When filter is NULL every results[i]
 * is -1 and 0 is returned; an element with data[i] NULL and lens[i] above 0
 * gets -1 and is skipped.  Faster than one call per element: it hashes a
 * group of elements and fetches their blocks in every slice before it tests
 * any of them.
 */
TARNWICK_API size_t sbbf_grow_add_batch(sbbf_grow *filter, const void *const *data,
                                        const size_t *lens, size_t count, int *results);

/* sbbf_grow_check() of `count` elements, as sbbf_grow_add_batch() takes them. */
TARNWICK_API size_t sbbf_grow_check_batch(const sbbf_grow *filter, const void *const *data,
                                          const size_t *lens, size_t count, int *results);

/*
 * The batch forms of sbbf_grow_add_hash() and sbbf_grow_check_hash(): `count`
 * hashes, results as the single calls in order, the number of 1s returned.
 * When filter is NULL every results[i] is -1 and 0 is returned.
 */
TARNWICK_API size_t sbbf_grow_add_hash_batch(sbbf_grow *filter, const uint64_t *hashes,
                                             size_t count, int *results);
TARNWICK_API size_t sbbf_grow_check_hash_batch(const sbbf_grow *filter, const uint64_t *hashes,
                                               size_t count, int *results);

/*
 * The number of slices (1 or more), the bytes of all their arrays together,
 * and the distinct adds counted (each add that returned 0; a slice closed by
 * its measured rate before its count counts as its capacity).  For NULL: 0.
 */
TARNWICK_API uint32_t sbbf_grow_slices(const sbbf_grow *filter);
TARNWICK_API uint64_t sbbf_grow_bytes(const sbbf_grow *filter);
TARNWICK_API uint64_t sbbf_grow_count(const sbbf_grow *filter);

/*
 * What the filter was made with: the first slice's capacity, the bound on
 * the rate and the growth (2 or 4; never 0).  For NULL: 0, NaN and 0.
 */
TARNWICK_API uint64_t sbbf_grow_initial(const sbbf_grow *filter);
TARNWICK_API double sbbf_grow_error(const sbbf_grow *filter);
TARNWICK_API unsigned sbbf_grow_growth(const sbbf_grow *filter);

/*
 * The slice's own split-block filter, 0 being the first (smallest) and
 * sbbf_grow_slices() - 1 the newest, for reading only: its sbbf_entries() and
 * sbbf_error() are the capacity and rate it was sized for, and every sbbf_*
 * function that does not write may be given it (it must not be freed, added
 * to, reset, merged into or kept past the next add, reset or free of the
 * growing filter).  NULL for a NULL filter or a slice past the newest.
 */
TARNWICK_API const sbbf *sbbf_grow_slice(const sbbf_grow *filter, uint32_t slice);

/*
 * The distinct elements added, estimated from the bits: the sum of
 * sbbf_estimate_count() over the slices.  NaN for NULL.
 */
TARNWICK_API double sbbf_grow_estimate_count(const sbbf_grow *filter);

/*
 * The false-positive rate a never-added element meets now, from the bits:
 * 1 - the product over the slices of (1 - sbbf_estimate_fpr() of the slice).
 * At most about sbbf_grow_error() by construction.  NaN for NULL.
 */
TARNWICK_API double sbbf_grow_estimate_fpr(const sbbf_grow *filter);

/*
 * Empties the filter: every bit cleared, the count 0, the chain back to its
 * first slice.  The later slices' arrays stay allocated and are taken again,
 * cleared, as the filter grows back, so a reset allocates nothing, frees
 * nothing and cannot fail on a valid filter; sbbf_grow_bytes() counts the
 * slices in use only.  BLOOM_OK, or BLOOM_E_ARGUMENT for NULL.
 */
TARNWICK_API int sbbf_grow_reset(sbbf_grow *filter);

/*
 * Persistence in tarnwick's file format (docs/format.md, layout 3): the
 * 64-byte header (the initial capacity, the error, the growth, the number of
 * slices and the newest slice's count), a table of each slice's capacity and
 * block count, then each slice's array as layout 2 stores it.  A loaded
 * filter answers as the one saved and goes on growing exactly as it would
 * have.  The same filter always gives the same bytes.  bloom_file_layout()
 * answers BLOOM_LAYOUT_GROWING (3) for such a file; sbbf_load() and
 * bloom_load() refuse it, and these loaders refuse theirs (BLOOM_E_LAYOUT).
 *
 * sbbf_grow_serialized_size(): the bytes sbbf_grow_serialize() writes; 0 for
 * NULL.  sbbf_grow_serialize(): BLOOM_OK; BLOOM_E_ARGUMENT for a NULL;
 * BLOOM_E_SIZE when `size` is below sbbf_grow_serialized_size() (nothing
 * written).
 */
TARNWICK_API size_t sbbf_grow_serialized_size(const sbbf_grow *filter);
TARNWICK_API int sbbf_grow_serialize(const sbbf_grow *filter, void *buffer, size_t size);

/*
 * Creates a filter from serialized bytes.  Checked before anything is
 * allocated: the magic number (BLOOM_E_FORMAT), a whole header, the version
 * and layout (BLOOM_E_VERSION when newer than this library reads,
 * BLOOM_E_LAYOUT for another layout), then the chain (BLOOM_E_CORRUPT): an
 * initial capacity and error that sbbf_grow_init() accepts, growth 2 or 4,
 * 1 to 64 slices each of which sbbf_init() can size, a newest count within
 * the newest slice's capacity (and above 0 when there are several slices),
 * and the exact length those sizes give.  Then, read: each table entry equal
 * to the derived size (BLOOM_E_CORRUPT) and the checksum (BLOOM_E_CORRUPT).
 * BLOOM_E_ARGUMENT for a NULL; BLOOM_E_NOMEM.  *filter is NULL on failure and
 * nothing stays allocated.
 */
TARNWICK_API int sbbf_grow_deserialize(sbbf_grow **filter, const void *buffer, size_t size);

/*
 * sbbf_grow_serialize() to `path`, replacing it atomically as sbbf_save()
 * does (a temporary in the same directory, flushed, renamed; `path` as it was
 * on failure).  BLOOM_OK, BLOOM_E_ARGUMENT for a NULL, BLOOM_E_IO (errno tells
 * why).
 */
TARNWICK_API int sbbf_grow_save(const sbbf_grow *filter, const char *path);

/*
 * sbbf_grow_deserialize() of a file's bytes; BLOOM_E_IO when it cannot be
 * opened or read (errno tells why).
 */
TARNWICK_API int sbbf_grow_load(sbbf_grow **filter, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_SBBF_GROW_H */
