// The library's result codes as Python exceptions, each carrying the
// library's own text (bloom_strerror()).
#ifndef TARNWICK_PYTHON_RESULTS_H
#define TARNWICK_PYTHON_RESULTS_H

#include <Python.h>

namespace tarnwick_python {

// Sets the exception for a BLOOM_E_* code: OSError with errno (and `path`
// when not NULL) for BLOOM_E_IO, MemoryError for BLOOM_E_NOMEM, ValueError
// for the rest (a damaged or foreign file, a shape mismatch, a refused
// argument).  `saved_errno` is errno as the failed call left it.
void set_result_error(int code, PyObject *path = nullptr, int saved_errno = 0);

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_RESULTS_H
