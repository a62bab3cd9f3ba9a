/*
 * tarnwick: a blocked Bloom filter over byte strings, with a plain C API.
 *
 * A filter answers "has this element possibly been added?".  It may answer yes
 * for an element that was never added (a false positive, at about the rate the
 * filter was sized for); it never answers no for one that was.
 *
 * Usage:
 *     struct bloom b;
 *     if (bloom_init_accurate(&b, 1000000, 0.01, 0) != 0) { handle the refusal }
 *     bloom_add(&b, "key", 3);
 *     if (bloom_check(&b, "key", 3) == 1) { possibly present }
 *     bloom_free(&b);
 *
 * bloom_init_accurate() sizes for the rate the layout really gives;
 * bloom_init() and bloom_init_size() size by the textbook formula alone, whose
 * rate an even bucket count can miss by hundreds of times (see them below).
 *
 * Ownership: the caller owns the `struct bloom` and may put it anywhere; after
 * an initialisation that returned 0 the record owns one heap block (its bit
 * array) until bloom_free().  Initialisation never frees an earlier array, so a
 * ready record must be released before it is initialised again, or the old
 * array leaks.
 *
 * Threads: the library keeps no global state but the table of the saves in
 * progress that bloom_remove_temporaries() reads.  Different records may be
 * used from different threads freely; one record may be shared only while
 * nobody changes it: bloom_add() and bloom_add_batch() (they rewrite whole 32-bit
 * words), bloom_reset(), bloom_merge() and bloom_intersect() on it as dst,
 * and any initialisation, load or bloom_free() of it.
 *
 * Read-only operations: bloom_check(), bloom_check_batch() and bloom_print()
 * take a `bloom *` (not const, for compatibility with existing callers) but
 * never write through it.
 *
 * Results are return codes; nothing here exits, throws or prints, except the
 * not-ready message of bloom_add(), bloom_check() and their batch forms, and
 * bloom_print() itself.

 *
 * The result codes, bloom_strerror(), the layout ids, bloom_file_layout(),
 * bloom_remove_temporaries() and the loader of any layout, tarnwick_open(),
 * are shared by every layout and live in <tarnwick/common.h>, which this
 * header includes.
 */
#ifndef TARNWICK_BLOOM_H
#define TARNWICK_BLOOM_H

#include <stddef.h> /* size_t */

#include "MurmurHash2.h" /* murmurhash2() */
#include "common.h"      /* TARNWICK_API, BLOOM_OK, BLOOM_E_*, the layout ids, the one loader */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The filter record.  Callers declare it and pass its address; the library
 * fills it in.  Read the fields freely; change none of them.  Field order and
 * types are part of the ABI.
 */
struct bloom {
  int entries;                           /* elements expected, as passed */
  double error;                          /* target false-positive rate, as passed */
  int bits;                              /* size in bits */
  int bytes;                             /* length of bit_array in bytes */
  int hash_functions;                    /* bit probes per element */
  unsigned buckets;                      /* number of buckets in bit_array */
  unsigned bucket_bytes;                 /* bytes per bucket, a power of two >= 4 */
  unsigned bucket_bytes_exponent;        /* log2(bucket_bytes) */
  unsigned bucket_bits_fast_mod_operand; /* bucket_bytes * 8 - 1: bit mask in a bucket */
  double bits_per_elem;                  /* bits / entries */
  unsigned char *bit_array;              /* owned while ready is 1 */
  int ready;                             /* 1 after a successful init, else 0 */
};
#ifndef __cplusplus
typedef struct bloom bloom; /* C++ has the name already */
#endif

/*
 * Sizes a filter for `entries` elements at false-positive rate `error`, with
 * its bits cut into buckets of `cache_size` bytes (0 means 32768), and
 * allocates its zero-filled bit array.  The record may hold anything on entry.
 *
 * Sizing: bits per element = -ln(error) / (ln 2)^2, bits = entries * that,
 * hash functions = ceil(bits per element * ln 2); the array is then grown to a
 * whole number of buckets.
 *
 * The rate meets `error` only when the bucket count comes out odd.  The bucket
 * is first-hash % buckets, so a count divisible by 2^t fixes the low t bits of
 * every probe start in a bucket and crowds probes into part of it: measured on
 * real strings, 3.4 to 3.6 times `error` for an even count, 18 to 19 times (at
 * 0.001) when divisible by 4, and up to 276 times at 0.0001 when divisible by
 * 16 or 32.  And an element whose second hash has its low log2(bucket bits)
 * bits zero probes a single bit (one in about 215,000 with the default bucket),
 * which puts a floor of a few per million under the rate of a half-full
 * default-bucket filter, higher for smaller buckets.  bloom_init_accurate()
 * (below) sizes for the rate this layout really gives.
 *
 * Returns 0 and sets ready to 1 on success.  Returns 1, with ready 0, when:
 *   - entries < 1, or error == 0                  (no other field is written);
 *   - error is NaN, negative, or >= 1             (no other field is written);
 *   - the sizing gives less than one bit, or more than 2147483647 bits, before
 *     or after growing to whole buckets (so bytes <= 268435455)
 *                                                 (no other field is written);
 *   - cache_size is not 0 and not a power of two from 4 to 134217728
 *                                                 (no other field is written);
 *   - the bit array cannot be allocated: then bit_array is NULL and the other
 *     fields hold the computed sizing, which bloom_print() shows.
 * Prints nothing.
 */
TARNWICK_API int bloom_init_size(bloom *bloom, int entries, double error, unsigned int cache_size);

/* bloom_init_size() with the default bucket of 32768 bytes. */
TARNWICK_API int bloom_init(bloom *bloom, int entries, double error);

/*
 * Tests whether the element (`len` bytes at `buffer`; `buffer` needs no
 * alignment and may be NULL when len <= 0) has possibly been added.
 * Returns 1: possibly present (added before, or a false positive);
 *         0: certainly never added;
 *        -1: the record is not ready; "bloom at %p not initialized!" is
 *            printed on standard output and nothing is read.
 * Never writes to the filter.  The length is part of the element: the same
 * bytes under another length are another element.
 */
TARNWICK_API int bloom_check(bloom *bloom, const void *buffer, int len);

/*
 * Adds the element and tells whether it was possibly present before the call:
 * 1 possibly present already (nothing changed), 0 newly added, -1 not ready
 * (printed as for bloom_check(), nothing written).  After a 0 or 1, every later
 * bloom_check() or bloom_add() of the same element returns 1 until bloom_free().
 */
TARNWICK_API int bloom_add(bloom *bloom, const void *buffer, int len);

/*
 * Adds `count` elements, element i being lengths[i] bytes at elements[i], and
 * stores in results[i] exactly what bloom_add() would have returned for it,
 * the calls made in order: an element that repeats an earlier one of the same
 * batch gets 1.  `results` may be NULL when only the count is wanted.
 * Returns how many results are 1; 0, doing nothing, when count <= 0; or -1
 * when the record is not ready: then "bloom at %p not initialized!" is printed
 * once, every results[i] is -1 and nothing is read.  `elements` and `lengths`
 * must hold `count` entries; as for bloom_add(), an element with a length of
 * 0 or below is read not at all, so its pointer may be NULL.  Faster than one
 * call per element on a large filter: it hashes elements a few ahead and
 * fetches their buckets' words while it sets those of earlier ones.
 */
TARNWICK_API int bloom_add_batch(bloom *bloom, const void *const *elements, const int *lengths,
                                 int count, int *results);

/*
 * Tests `count` elements as bloom_check() would, one result per element in
 * results[i] (1 possibly present, 0 certainly never added); `results` may be
 * NULL.  Returns how many are 1, 0 when count <= 0, or -1 when the record is
 * not ready (printed once, every results[i] -1).  Arguments as for
 * bloom_add_batch(); never writes to the filter.
 */
TARNWICK_API int bloom_check_batch(bloom *bloom, const void *const *elements, const int *lengths,
                                   int count, int *results);

/*
 * Prints the record's parameters, eleven lines, on standard output.  Does not
 * look at ready: after a refused allocation it shows the computed sizing.
 * The record must have been through an initialisation that got past its
 * argument checks.
 */
TARNWICK_API void bloom_print(bloom *bloom);

/*
 * Releases the bit array of a ready record and sets ready to 0.  On a record
 * that is not ready it only sets ready to 0, so calling it twice is harmless.
 * The record may then be initialised again.
 */
TARNWICK_API void bloom_free(bloom *bloom);

/*
 * The fixed text "BLOOM_VERSION", the same in every release; a static string,
 * never modify or free it.  The release itself is TARNWICK_VERSION_STRING (and
 * TARNWICK_VERSION_MAJOR, _MINOR, _PATCH) in <tarnwick/version.h>.
 */
TARNWICK_API const char *bloom_version(void);

/*
 * ---- Honest sizing, live estimates, set operations ------------------------
 *
 * The false-positive rate of this layout departs from the sizing formula in
 * ways the formula ignores: elements spread unevenly over buckets; a bucket
 * count divisible by 2^t fixes the low t bits of every element's first probe
 * in a bucket (first % buckets picks the bucket), so some bits are probed far
 * more often than others; and a step (the second hash) with w low zero bits
 * visits only bucket_bits / 2^w distinct bits.  bloom_init_size() keeps its
 * formula; the functions below use a model of the layout that follows all
 * three: per bucket, with j elements in it, the chance of each bit being set
 * by one element, grouped by how many low bits the bit shares with the
 * bucket's pattern, and from that the rate of a query averaged over its step;
 * over buckets, Binomial(n, 1 / buckets) loads.
 */

/*
 * Sizes and allocates like bloom_init_size(), for the smallest filter of the
 * same layout whose expected false-positive rate (the model above) with
 * `entries` distinct elements added is at most `error`; with buckets below
 * 32768 bytes, at most 0.9 * `error`, a margin for the correlations between
 * probes that the model leaves out and that measure up to 10 % there.  It
 * asks bloom_init_size() for `entries` raised as little as needed: the record
 * is an ordinary one, its `entries` field holds the raised value (what
 * bloom_print() shows and a saved filter carries), and `error` and
 * `hash_functions` are those bloom_init_size() gives for `error`.  Only the
 * bucket count changes with the raise, and the rate does not fall steadily
 * with it (a count divisible by 2^t gives a higher rate than its odd
 * neighbours), so the search finds the smallest count that meets the rate
 * among each class of counts with t factors of 2, within the 2147483647-bit
 * limit.  Takes a few milliseconds (the model is evaluated a few dozen
 * times); allocates once, the array.
 *
 * Returns 0 with ready 1.  Returns 1 with ready 0 and every other field as it
 * was when bloom_init_size() would refuse (entries < 1, error not in (0, 1),
 * an invalid cache_size, a size beyond 2147483647 bits), or when no filter of
 * the layout within that size reaches `error`; and, as bloom_init_size()
 * does, 1 with bit_array NULL and the computed sizing in the other fields
 * when the array cannot be allocated.  The lowest reachable rate is lower for
 * larger buckets and fewer `entries`: a step with w low zero bits
 * probes only bucket_bits / 2^w distinct bits, so some queries test one or two
 * bits whatever `error` asks, and only a sparser filter lowers their rate
 * (with 1000000 entries: 4.8e-8 for 32 KiB buckets, 1.4e-6 for 1 KiB, 2.3e-5
 * for 64 bytes; docs/accuracy.md has the table).  Prints nothing.
 */
TARNWICK_API int bloom_init_accurate(bloom *bloom, int entries, double error,
                                     unsigned int cache_size);

/*
 * The number of set bits of the array, or -1 when the record is NULL or not
 * ready.  Reads the array once, 64 bits at a time.
 */
TARNWICK_API long long bloom_bits_set(const bloom *bloom);

/*
 * An estimate of how many distinct elements have been added, from the set
 * bits of each bucket.  For a bucket of s bits holding j elements the model
 * gives the expected set bits E(j) = sum over bit levels of
 * bits_l * (1 - (1 - h_l)^j), h_l being one element's chance of setting a
 * given bit of level l (for an odd bucket count one level,
 * h = distinct probes / s, and E(j) = s (1 - (1 - h)^j)).  The estimate is
 * the sum over buckets of j_b with E(j_b) = the bucket's set bits.  It
 * assumes elements hashed as random and added once each (repeats add
 * nothing to the array and are not counted), and it reads a bucket's fill
 * as its expectation, so it is a little high (the inverse is convex) and
 * spreads with the fill; beyond about twice `entries` the buckets near full
 * make it coarse.  Returns INFINITY when some bucket has every bit set (no
 * count is then implied), NaN when the record is NULL or not ready.  Reads
 * the array once; allocates nothing.
 */
TARNWICK_API double bloom_estimate_count(const bloom *bloom);

/*
 * The false-positive rate that a never-added element meets now: for each
 * bucket, the model's rate at the load that its fill implies (as for
 * bloom_estimate_count()), averaged over buckets, since a query's bucket is
 * uniform.  1 for a bucket with every bit set.  This is the over-fill
 * signal: compare it with the rate the filter was sized for, and rebuild a
 * larger filter when it has grown past what the application tolerates.
 * NaN when the record is NULL or not ready.  Reads the array once.
 */
TARNWICK_API double bloom_estimate_fpr(const bloom *bloom);

/*
 * Clears every bit, keeping the sizing and the array: the filter then
 * answers as a newly initialised one.  BLOOM_OK, or BLOOM_E_ARGUMENT for
 * NULL, BLOOM_E_NOT_READY for a record that is not ready (nothing written).
 */
TARNWICK_API int bloom_reset(bloom *bloom);

/*
 * Makes dst the union of dst and src (their arrays or-ed together): dst then
 * answers 1 for every element added to either, exactly as a filter of that
 * shape to which both sets had been added.  Both must be ready and of the
 * same shape: equal bits, bytes, hash_functions, buckets and bucket_bytes
 * (entries and error may differ; dst keeps its own).  dst == src is allowed
 * and changes nothing.  Returns BLOOM_OK; BLOOM_E_ARGUMENT when either is
 * NULL; BLOOM_E_NOT_READY when either is not ready; BLOOM_E_MISMATCH for
 * different shapes.  On any error dst is unchanged.  src is only read; it
 * must not be added to by another thread meanwhile.
 */
TARNWICK_API int bloom_merge(bloom *dst, const bloom *src);

/*
 * Makes dst the intersection of dst and src (their arrays and-ed together):
 * dst then answers 1 for every element added to both.  Its false-positive
 * rate is higher than that of a filter built from the common elements
 * alone: a bit set in both arrays by different elements (one added only to
 * dst, another only to src) survives, so the result holds every bit of that
 * filter and more; its estimates count those bits too.  Arguments, results
 * and errors as for bloom_merge().
 */
TARNWICK_API int bloom_intersect(bloom *dst, const bloom *src);

/*
 * Saving and loading.  A filter is serialized as a fixed 64-byte header (magic
 * number, format version, layout id, the sizing request and the sizing it
 * gives, a checksum) followed by the bit array as little-endian 32-bit words;
 * docs/format.md defines every byte.  The same filter always gives the same
 * bytes, on any host.  None of these functions prints anything.
 *
 * Loading checks, in this order and before it allocates anything: the magic
 * number (BLOOM_E_FORMAT), a whole header (BLOOM_E_CORRUPT), the version and
 * layout (BLOOM_E_VERSION when newer than this library reads; BLOOM_E_LAYOUT
 * for a filter of another layout, such as <tarnwick/sbbf.h>'s; either only
 * once the whole input proves intact, its length and checksum right, and
 * BLOOM_E_CORRUPT otherwise, since a damaged header names anything), then that
 * the stored sizing is exactly what bloom_init_size() computes from the
 * stored entries, error and bucket size, and that the length is exactly a
 * header and the array (BLOOM_E_CORRUPT); it then allocates (BLOOM_E_NOMEM),
 * reads, and verifies the checksum (BLOOM_E_CORRUPT).  An empty or truncated
 * input is BLOOM_E_CORRUPT as long as the bytes present begin like the magic
 * number.
 *
 * Loading into a ready record overwrites it without releasing it, so its
 * array leaks, as with initialisation: bloom_free() it first.
 */

/* The bytes bloom_serialize() writes: 64 + bytes; 0 for NULL or a record that
 * is not ready. */
TARNWICK_API size_t bloom_serialized_size(const bloom *bloom);

/*
 * Writes the filter into the first bloom_serialized_size() bytes of `buffer`
 * (`size` bytes long; bytes beyond are not touched).  Does not change the
 * filter.  Returns BLOOM_OK; BLOOM_E_NOT_READY; BLOOM_E_SIZE, writing
 * nothing, when `size` is too small; BLOOM_E_ARGUMENT for a NULL, or for a
 * record whose fields no longer match its sizing (changed by the caller).
 */
TARNWICK_API int bloom_serialize(const bloom *bloom, void *buffer, size_t size);

/*
 * Builds a filter from `size` bytes written by bloom_serialize() or
 * bloom_save().  On BLOOM_OK the record is ready and owns a new bit array,
 * exactly as after bloom_init_size() with the stored request and the same
 * elements added: the same fields, the same answers; release it with
 * bloom_free().  The buffer is only read and may be freed afterwards.  On any
 * failure ready is 0, no other field is written and nothing stays allocated.
 * Results: the checks above, and BLOOM_E_ARGUMENT for a NULL (ready is still
 * set to 0 when only `buffer` is NULL).  Leaks the array of a ready record.
 */
TARNWICK_API int bloom_deserialize(bloom *bloom, const void *buffer, size_t size);

/*
 * Writes the filter to the file `path`.  What happens depends on what `path`
 * names (symbolic links followed; a chain of more than 40 is BLOOM_E_IO with
 * errno ELOOP):
 *
 *   - One of this process's open descriptors (/dev/stdout, /dev/stderr,
 *     /dev/fd/N, /proc/self/fd/N, or a link to one): the bytes are written
 *     through that descriptor at its current offset, as cat writes: nothing
 *     is truncated, replaced or closed, so `{ echo a; save; echo b; } > out`
 *     keeps all three in order and `>> log` appends.
 *   - Another existing node that is not a regular file (a device, a FIFO,
 *     another process's descriptor): opened and written in place, never
 *     truncated (but a regular file reached through another process's
 *     descriptor, which is cut to the new length).
 *   - A regular file, or nothing yet: replaced atomically, a reader sees the
 *     old file or the new one, never a part.  The bytes go to a new file in
 *     the same directory that no other user can open while it is written:
 *     where the file system has O_TMPFILE it has no name at all (so even
 *     SIGKILL or a crash leaves nothing), else it is a ".tarnwick-" name
 *     created with mode 0600.  It is flushed to the device, given its final
 *     mode (a replaced file's own permission bits; for a new one 0666 less
 *     the umask, or 0600 when the umask cannot be read from /proc), then put
 *     in place by a link (a new file) or a rename (an existing one, the old
 *     inode staying with whoever has it open or mapped), and the directory
 *     is flushed.  A symbolic link at `path` stays; the file it names is
 *     replaced.  A replaced file keeps its owner and group where the
 *     process may give them (root: always; another user: a group it is in),
 *     else it becomes the saving user's; being a new inode, it is no longer
 *     a hard link of the old file's other names, which keep the old bytes.
 *
 * Returns BLOOM_OK; BLOOM_E_NOT_READY; BLOOM_E_ARGUMENT as for
 * bloom_serialize(); BLOOM_E_NOMEM; BLOOM_E_IO when resolving, creating,
 * writing, flushing, linking or renaming failed, with errno as the failing
 * call set it, the temporary file removed and whatever was at `path`
 * untouched.  Only when flushing the directory after the rename fails is
 * the new file already in place (BLOOM_E_IO all the same: it may not
 * survive a crash).  A write that passes RLIMIT_FSIZE raises SIGXFSZ, which
 * ends the process unless it is ignored or handled (then EFBIG, and the
 * save cleans up); see bloom_remove_temporaries() for signals.
 */
TARNWICK_API int bloom_save(const bloom *bloom, const char *path);

/*
 * bloom_deserialize() from the file `path` (a regular file, or a pipe or
 * device read to its end).  A regular file's length is checked against the
 * header before anything is allocated; on a pipe or device, whose length is
 * not known in advance, memory grows with the bytes that arrive (at most
 * three times them), so a forged header over a short stream is
 * BLOOM_E_CORRUPT, never an allocation of what it claims.  BLOOM_E_IO, with
 * errno as the failing call set it, when the file cannot be opened or read
 * (missing, a directory, no permission).  Leaks the array of a ready record.
 */
TARNWICK_API int bloom_load(bloom *bloom, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_BLOOM_H */
