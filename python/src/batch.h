// add_many() and contains_many(): NumPy arrays and Arrow's (data, offsets)
// pairs, one library batch call per group of keys, with the GIL released.
#ifndef TARNWICK_PYTHON_BATCH_H
#define TARNWICK_PYTHON_BATCH_H

#include <pybind11/pybind11.h>

namespace tarnwick_python {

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
