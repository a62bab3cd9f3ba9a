// Private to the library: whole-file writes that replace a file atomically and
// reads that stop at end of file, for every layout's save and load.  Results
// are BLOOM_OK or BLOOM_E_IO, with errno left as the failing call set it.
// Not installed.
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

// Replaces the file at `path` with the pieces, in order, so that no reader
// ever sees a part of them: written to a new file in the same directory,
// flushed to the device, renamed over `path`, and the directory flushed.  A
// symbolic link at `path` is followed (the file it names is replaced, the link
// stays).  An existing `path` that is not a regular file (a device, a pipe) is
// written in place, since a rename would replace the node itself.  On failure
// the new file is removed and `path` is as it was, except when only the last
// step (flushing the directory) failed: the rename has then happened.
int tarnwick_write_file_atomically(const char *path, const file_piece *pieces, std::size_t count);

}  // extern "C"

// A file open for reading.  `size` is the length fstat() reported when it is a
// regular file; it is only a hint (the file may change), never a bound that
// reading relies on.
struct input_file {
  int fd;
  bool regular;
  std::uint64_t size;
};

extern "C" {

int tarnwick_open_input(const char *path, input_file *file);

// Reads until `n` bytes are in or the file ends; *got tells how many arrived.
int tarnwick_read_up_to(input_file *file, void *buffer, std::size_t n, std::size_t *got);

// Closes the file, leaving errno as it was before the call.
void tarnwick_close_input(input_file *file);

}  // extern "C"

}  // namespace tarnwick::detail

#endif  // TARNWICK_FILE_IO_H
