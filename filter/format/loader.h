// Private to the library: each layout's half of the one loader,
// tarnwick_open() (common.cpp).  The loader reads a file's first 64 bytes
// before it knows the layout (a pipe's bytes can be read only once), so each
// layout continues from those bytes on the same open file: it checks the
// header as its own loader does, then reads (or, for the split-block layout,
// maps) the rest.  Not installed.
#ifndef TARNWICK_LOADER_H
#define TARNWICK_LOADER_H

#include <cstddef>

#include "file_io.h"

struct bloom;
struct sbbf;
struct sbbf_grow;

namespace tarnwick::detail {

extern "C" {

// `raw` holds the `got` bytes read so far (at most the header's 64).  On
// success the filter is the caller's; on failure nothing stays allocated or
// mapped, and *out is untouched (the blocked record is left not ready).
int tarnwick_bloom_read_input(bloom *out, input_file *file, const unsigned char *raw,
                              std::size_t got);
// Mapped when `file` is mappable and `copy` is false; `trust` skips the
// checksum of a mapped file, as SBBF_OPEN_TRUST does.
int tarnwick_sbbf_read_input(sbbf **out, input_file *file, const unsigned char *raw,
                             std::size_t got, bool trust, bool copy);
int tarnwick_grow_read_input(sbbf_grow **out, input_file *file, const unsigned char *raw,
                             std::size_t got);

}  // extern "C"

}  // namespace tarnwick::detail

#endif  // TARNWICK_LOADER_H
