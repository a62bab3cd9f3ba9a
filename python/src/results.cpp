#include "results.h"

#include <cerrno>
#include <cstring>

#include "tarnwick/bloom.h"

namespace tarnwick_python {

void set_result_error(int code, PyObject *path, int saved_errno) {
  const char *text = bloom_strerror(code);
  if (code == BLOOM_E_NOMEM) {
    PyErr_SetString(PyExc_MemoryError, text);
    return;
  }
  if (code != BLOOM_E_IO) {
    PyErr_SetString(PyExc_ValueError, text);
    return;
  }
  // OSError(errno, text, path), as open() raises it: the constructor picks
  // the subclass (FileNotFoundError, PermissionError, ...) from errno.  The
  // system's text says what failed; the library's is kept for a failure
  // that left no errno.
  if (saved_errno == 0) {
    saved_errno = EIO;
  } else {
    text = std::strerror(saved_errno);
  }
  PyObject *message = PyUnicode_FromString(text);
  if (message == nullptr) {
    return;
  }
  PyObject *args = path != nullptr ? Py_BuildValue("(iOO)", saved_errno, message, path)
                                   : Py_BuildValue("(iO)", saved_errno, message);
  Py_DECREF(message);
  if (args == nullptr) {
    return;
  }
  PyObject *error = PyObject_Call(PyExc_OSError, args, nullptr);
  Py_DECREF(args);
  if (error != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
    Py_DECREF(error);
  }
}

}  // namespace tarnwick_python
