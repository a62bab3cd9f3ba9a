// Seams for the file functions' tests.  This program defines fsync() and
// mmap() itself; an executable's own symbols come before the C library's, so
// the library's calls reach these, which forward to the kernel and, when a
// test asks, count or fail the flushes of directories, or run a hook on the
// descriptor just before it is mapped.  The C library's own internal calls
// (malloc's mappings) do not come here.
#ifndef TARNWICK_TESTS_SYSCALL_SEAMS_H
#define TARNWICK_TESTS_SYSCALL_SEAMS_H

#include <atomic>

namespace seams {

// Flushes of a directory since the start (whatever the result).
extern std::atomic<int> directory_syncs;
// When set, every flush of a directory fails with EIO and flushes nothing.
extern std::atomic<bool> fail_directory_syncs;
// When set, called with the descriptor of each mapping of a file, before it
// is made; a test sets and clears it while no other thread maps anything.
extern void (*before_map)(int fd);

}  // namespace seams

#endif  // TARNWICK_TESTS_SYSCALL_SEAMS_H
