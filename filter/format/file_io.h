// Private to the library: whole-file writes that replace a file atomically,
// reads that stop at end of file, and private mappings of a file, for every
// layout's save, load and open.  Results are BLOOM_OK or BLOOM_E_IO, with
// errno left as the failing call set it.  Not installed.
#ifndef TARNWICK_FILE_IO_H
#define TARNWICK_FILE_IO_H

#include <cstddef>
#include <cstdint>

namespace tarnwick::detail {

// A run of bytes to write; a file is written as a list of them, so that a
// header and an array need not be joined in a copy first.
struct file_piece {
  const void *data;
  std::size_t size;
};

extern "C" {

// Writes the pieces, in order, to what `path` names:
//  - a name of one of this process's open descriptors (/dev/stdout,
//    /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link to one): written
//    through that descriptor at its offset, as cat writes, never truncated,
//    replaced or closed;
//  - another existing node that is not a regular file (a device, a pipe, a
//    descriptor of another process): opened and written in place, truncated
//    only when it is a regular file reached through another process's
//    descriptor;
//  - otherwise (a regular file, or nothing yet) replaced so that no reader
//    ever sees a part: written to a new file in the same directory that no
//    other user can open (O_TMPFILE where the file system has it, so that it
//    has no name at all; else a ".tarnwick-" name, created 0600), flushed,
//    given its final mode (the old file's, or 0666 less the umask), put in
//    place by link or rename, and the directory flushed.  A symbolic link at
//    `path` is followed (the file it names is replaced, the link stays).
// On failure the new file is removed and `path` is as it was, except when
// only the last step (flushing the directory) failed: the new file is then
// in place.
int tarnwick_write_file_atomically(const char *path, const file_piece *pieces, std::size_t count);

}  // extern "C"

// A file open for reading.  `size` is the length fstat() reported when it is a
// regular file, less the offset reading starts from; it is only a hint (the
// file may change), never a bound that reading relies on.  `mappable`: a
// regular file read from its start, whose filter a mapping from offset 0
// covers exactly.
struct input_file {
  int fd;
  bool regular;
  std::uint64_t size;
  bool mappable;
};

extern "C" {

int tarnwick_open_input(const char *path, input_file *file);

// The caller's descriptor, read from its current offset; never closed here.
int tarnwick_input_of_descriptor(int fd, input_file *file);

// Reads until `n` bytes are in or the file ends; *got tells how many arrived.
int tarnwick_read_up_to(input_file *file, void *buffer, std::size_t n, std::size_t *got);

// Closes the file, leaving errno as it was before the call.
void tarnwick_close_input(input_file *file);

// Maps the first `bytes` bytes of a regular file private and writable: the
// process's writes go to copies of the pages (copy on write), never to the
// file.  *mapping is page-aligned.
int tarnwick_map_input(const input_file *file, std::size_t bytes, void **mapping);

// Releases a mapping of tarnwick_map_input(), leaving errno as it was.
void tarnwick_unmap(void *mapping, std::size_t bytes);

}  // extern "C"

}  // namespace tarnwick::detail

#endif  // TARNWICK_FILE_IO_H
