// Private to the library: the bit arrays every layout keeps, allocated so
// that the processor and the kernel serve them fast.  Not installed.
#ifndef TARNWICK_MEMORY_H
#define TARNWICK_MEMORY_H

#include <cstddef>

namespace tarnwick::detail {

extern "C" {

// An uninitialised array of `bytes` bytes (at least 1 allocated): aligned to
// 64 bytes, so a split block or a cache line never straddles two lines, and
// to 2 MiB from 2 MiB on, so transparent huge pages can back it from its
// first byte; huge pages advised before the first touch.  Released with
// free(), so any layout's record can adopt it.  NULL when memory runs out.
unsigned char *tarnwick_allocate_array(std::size_t bytes);

// Asks the kernel to back a large array with huge pages; changes only speed.
void tarnwick_advise_huge_pages(unsigned char *array, std::size_t bytes);

}  // extern "C"

}  // namespace tarnwick::detail

#endif  // TARNWICK_MEMORY_H
