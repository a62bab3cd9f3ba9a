// add_many() and contains_many(): NumPy arrays and Arrow's (data, offsets)
// pairs, one library batch call per group of keys, with the GIL released.
#ifndef TARNWICK_PYTHON_BATCH_H
#define TARNWICK_PYTHON_BATCH_H

#include <pybind11/pybind11.h>

namespace tarnwick_python {

// A buffer's bytes, contiguous in C order: a view of the buffer itself when
// it is, else of one copy (a strided or reversed view read as if it were
// contiguous reads other memory, or past its end).  TypeError for an object
// without the buffer protocol.
struct ContiguousBytes {
  pybind11::object view;  // a memoryview holding the export (or the copy)
  const void *data = nullptr;
  size_t size = 0;
};
ContiguousBytes contiguous_bytes(pybind11::handle object);

// threads: for a split-block filter and keys read in place (numbers, 'S'
// bytes, Arrow pairs), the sbbf_add_parallel_*() calls on that many threads
// (0: one per processor); 1, and every other filter and key, the batches.
pybind11::object add_many(pybind11::handle self, pybind11::handle keys, int threads = 1);
pybind11::object contains_many(pybind11::handle self, pybind11::handle keys);

// The C library's own batch check of an int64 array (sbbf_check_fixed() over
// the whole array into a results array made beforehand): the seconds the call
// alone took.  The benchmark's reference for contains_many().
double reference_check_seconds(pybind11::handle self, pybind11::handle keys);

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_BATCH_H
