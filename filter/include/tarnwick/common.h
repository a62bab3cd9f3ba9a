/*
 * What every tarnwick layout shares: the result codes and their texts, the
 * layout ids of the file format, the export macro, the cleanup of saves in
 * progress, and one loader that opens a filter file of any layout.
 * <tarnwick/bloom.h>, <tarnwick/sbbf.h> and <tarnwick/sbbf_grow.h> include
 * it; include it alone to load a filter without knowing its layout first:
 *
 *     tarnwick_filter f;
 *     int rc = tarnwick_open(&f, "words.tw", 0);
 *     if (rc != BLOOM_OK) { report bloom_strerror(rc) (and errno for BLOOM_E_IO) }
 *     switch (f.layout) { case BLOOM_LAYOUT_SPLIT_BLOCK: sbbf_check(f.split_block, ...); ... }
 *     tarnwick_close(&f);
 *
 * Usable from C and C++.  Nothing here prints.
 */
#ifndef TARNWICK_COMMON_H
#define TARNWICK_COMMON_H

#include <stddef.h> /* size_t */

#include "tarnwick/version.h" /* TARNWICK_VERSION_*: the release */

/*
 * Marks every public operation.  The library is compiled with symbols hidden
 * by default, so a shared build exports exactly what carries this mark; for
 * callers it only restates the default visibility.  Define TARNWICK_API
 * yourself before including a tarnwick header to override it.
 */
#ifndef TARNWICK_API
#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_API __attribute__((visibility("default")))
#else
#define TARNWICK_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes of the functions that return an int status (everything added
 * after the original seven operations of <tarnwick/bloom.h>).  bloom_init(),
 * bloom_init_size(), bloom_add() and bloom_check() keep their own 0 / 1 / -1
 * results.
 */
#define BLOOM_OK 0          /* success */
#define BLOOM_E_ARGUMENT 1  /* a request bloom_init_size() would refuse, or a NULL not allowed */
#define BLOOM_E_NOT_READY 2 /* the record is not ready (never initialised, or freed) */
#define BLOOM_E_IO 3        /* open, read, write, flush or rename failed; errno tells why */
#define BLOOM_E_FORMAT 4    /* the bytes are not a tarnwick filter */
#define BLOOM_E_VERSION 5   /* an intact filter of a version or layout newer than this library */
#define BLOOM_E_CORRUPT 6   /* checksum mismatch, impossible header fields, wrong length */
#define BLOOM_E_NOMEM 7     /* memory could not be allocated */
#define BLOOM_E_SIZE 8      /* the caller's buffer is too small */
#define BLOOM_E_MISMATCH 9  /* two filters of different shape cannot be combined */
#define BLOOM_E_LAYOUT 10   /* an intact tarnwick filter, but of another layout than the loader's */

/*
 * The layout ids of the file format (docs/format.md), as a file's header
 * stores them and bloom_file_layout() and tarnwick_open() report them: the
 * blocked filter of <tarnwick/bloom.h>, the split-block filter of
 * <tarnwick/sbbf.h>, and the growing chain of split-block slices of
 * <tarnwick/sbbf_grow.h>.
 */
#define BLOOM_LAYOUT_BLOCKED 1
#define BLOOM_LAYOUT_SPLIT_BLOCK 2
#define BLOOM_LAYOUT_GROWING 3

/*
 * A static, one-line English text for a result code ("not a tarnwick filter"
 * for BLOOM_E_FORMAT), without a trailing newline or full stop; for a value
 * that is no result code, "unknown tarnwick result code".  Never NULL; never
 * modify or free it.  Thread safe.
 */
TARNWICK_API const char *bloom_strerror(int code);

/*
 * Removes the temporary file of every save (bloom_save(), sbbf_save(),
 * sbbf_grow_save()) in progress in this process whose temporary has a name:
 * all of them where the file system lacks O_TMPFILE, elsewhere only one
 * caught between linking its finished file under a temporary name and
 * renaming that over the target.  Async-signal-safe: meant for a handler of
 * SIGINT, SIGTERM, SIGHUP or SIGXFSZ that then ends the process (for example
 * by restoring the default action and raising the signal again), so that an
 * interrupted save leaves nothing behind.  A save it interrupts fails with
 * BLOOM_E_IO if it is let go on, and the target stays as it was.  The library
 * records these names in a fixed table of 16, its only state outside the
 * records; a save beyond 16 at once goes unrecorded.  Nothing can clean up
 * after SIGKILL: only the saves whose temporary has no name leave nothing
 * then.
 */
TARNWICK_API void bloom_remove_temporaries(void);

/*
 * The layout id of a serialized filter (BLOOM_LAYOUT_BLOCKED,
 * BLOOM_LAYOUT_SPLIT_BLOCK or BLOOM_LAYOUT_GROWING) after the checks every
 * layout shares: the magic number, the version and layout, the exact length
 * the header gives, and the checksum.  The layout's own fields are checked
 * only by its loader.  Otherwise a negative result code: -BLOOM_E_FORMAT,
 * -BLOOM_E_VERSION (an intact filter of a newer version or layout),
 * -BLOOM_E_CORRUPT (anything damaged, whatever its header claims),
 * -BLOOM_E_ARGUMENT for a NULL buffer.  Reads the whole buffer.
 */
TARNWICK_API int bloom_file_layout(const void *buffer, size_t size);

/* ---- One loader for every layout ------------------------------------------ */

struct bloom;
struct sbbf;
struct sbbf_grow;

/*
 * A loaded filter of any layout.  After a successful tarnwick_open(),
 * tarnwick_open_fd() or tarnwick_deserialize(), `layout` is one of the
 * BLOOM_LAYOUT_* ids and exactly the matching pointer is non-NULL; the record
 * owns that filter (a heap-allocated, ready `struct bloom` for the blocked
 * layout) until tarnwick_close().  Use the pointer with its layout's
 * functions; do not free it with them (no bloom_free(), sbbf_free() or
 * sbbf_grow_free()): tarnwick_close() does.  After a failure the record is
 * all zeroes.  The record holds no other state: copying it moves the
 * ownership, and only one copy may be closed.
 */
typedef struct tarnwick_filter {
  int layout;               /* BLOOM_LAYOUT_BLOCKED, _SPLIT_BLOCK or _GROWING */
  struct bloom *blocked;    /* exactly one of the three is non-NULL after success; owned */
  struct sbbf *split_block; /* mapped, see sbbf_open(), when tarnwick_open() could map it */
  struct sbbf_grow *growing;
} tarnwick_filter;

/* tarnwick_open() flags. */
#define TARNWICK_OPEN_TRUST 1u /* skip the checksum where the file is mapped */
#define TARNWICK_OPEN_COPY 2u  /* read into memory, never map */

/*
 * Loads the filter file at `path`, whatever its layout.  A regular file of
 * the split-block layout is mapped as sbbf_open() maps it (the file's pages
 * shared, not copied; with its risk that another program truncating the file
 * raises SIGBUS) unless `flags` has TARNWICK_OPEN_COPY; TARNWICK_OPEN_TRUST
 * then skips the checksum as SBBF_OPEN_TRUST does.  Every other file, and
 * every file with TARNWICK_OPEN_COPY, is read into memory and checked whole.
 * A pipe, FIFO, device or /dev/stdin is read once and bounded: the header is
 * judged after its 64 bytes, and memory grows with the bytes that arrive,
 * never to a length the header only claims.
 *
 * The checks are each layout's loader's (docs/format.md): BLOOM_E_FORMAT
 * (not a tarnwick filter), BLOOM_E_VERSION (an intact filter of a newer
 * version or layout), BLOOM_E_CORRUPT (damaged, truncated, too long, or
 * empty); never BLOOM_E_LAYOUT.  Also BLOOM_E_ARGUMENT for a NULL or for
 * flags other than the two above; BLOOM_E_IO when the file cannot be opened
 * or read (errno tells why; a directory too); BLOOM_E_NOMEM.  On failure
 * *out is zeroed and nothing stays open, mapped or allocated; with `out`
 * NULL nothing is written.
 */
TARNWICK_API int tarnwick_open(tarnwick_filter *out, const char *path, unsigned flags);

/*
 * tarnwick_open() of the bytes that `fd` gives from its current offset on
 * (the filter must end where the file does).  The descriptor is not closed;
 * its offset afterwards is unspecified.  A regular file is mapped only when
 * the offset is 0.  A negative `fd` is BLOOM_E_ARGUMENT, a closed one
 * BLOOM_E_IO (EBADF).
 */
TARNWICK_API int tarnwick_open_fd(tarnwick_filter *out, int fd, unsigned flags);

/*
 * A serialized filter of any layout from `size` bytes at `buffer`, checked as
 * tarnwick_open() checks a file; the filter owns a copy, so the buffer may
 * go when this returns.  Results as tarnwick_open(), but BLOOM_E_IO.
 */
TARNWICK_API int tarnwick_deserialize(tarnwick_filter *out, const void *buffer, size_t size);

/*
 * Releases the filter the record holds (unmapping a mapped one) and zeroes
 * the record.  NULL and a zeroed record are allowed and do nothing; closing
 * twice is fine, since the first close zeroes it.
 */
TARNWICK_API void tarnwick_close(tarnwick_filter *filter);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_COMMON_H */
