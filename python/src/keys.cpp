#include "keys.h"

#include <cstring>

namespace tarnwick_python {

namespace {

bool int_bytes(PyObject *key, KeyBytes &out) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(key, &overflow);
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError,
                 "int key %R is outside the signed 64-bit range a filter hashes", key);
    return false;
  }
  if (value == -1 && PyErr_Occurred() != nullptr) {
    return false;
  }
  store_le64(out.scalar, static_cast<uint64_t>(value));
  out.data = out.scalar;
  out.len = 8;
  return true;
}

bool float_bytes(PyObject *key, KeyBytes &out) {
  const double value = PyFloat_AS_DOUBLE(key);
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  store_le64(out.scalar, bits);
  out.data = out.scalar;
  out.len = 8;
  return true;
}

bool str_bytes(PyObject *key, KeyBytes &out) {
  Py_ssize_t len = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(key, &len);
  if (utf8 == nullptr) {
    return false;  // a lone surrogate: UnicodeEncodeError
  }
  out.data = utf8;
  out.len = static_cast<size_t>(len);
  return true;
}

// Through the buffer protocol rather than the view's fields, so that a
// released memoryview is refused (ValueError) instead of read.  The bytes
// stay valid after the export ends: the memoryview itself keeps its own.
bool memoryview_bytes(PyObject *key, KeyBytes &out) {
  Py_buffer view;
  if (PyObject_GetBuffer(key, &view, PyBUF_C_CONTIGUOUS) != 0) {
    if (PyErr_ExceptionMatches(PyExc_BufferError)) {
      PyErr_SetString(PyExc_BufferError, "a memoryview key must be C-contiguous");
    }
    return false;
  }
  out.data = view.buf;
  out.len = static_cast<size_t>(view.len);
  PyBuffer_Release(&view);
  return true;
}

}  // namespace

bool key_bytes(PyObject *key, KeyBytes &out) {
  // Each check but the float's is one test of a type flag, as cheap as an
  // exact-type test, so subclasses (bool, str and bytes subclasses) cost
  // nothing extra; the commonest key types come first.
  if (PyLong_Check(key)) {
    return int_bytes(key, out);
  }
  if (PyUnicode_Check(key)) {
    return str_bytes(key, out);
  }
  if (PyBytes_Check(key)) {
    out.data = PyBytes_AS_STRING(key);
    out.len = static_cast<size_t>(PyBytes_GET_SIZE(key));
    return true;
  }
  if (PyFloat_Check(key)) {  // numpy.float64 is a float subclass
    return float_bytes(key, out);
  }
  if (PyByteArray_Check(key)) {
    out.data = PyByteArray_AS_STRING(key);
    out.len = static_cast<size_t>(PyByteArray_GET_SIZE(key));
    return true;
  }
  if (PyMemoryView_Check(key)) {
    return memoryview_bytes(key, out);
  }
  PyErr_Format(PyExc_TypeError,
               "a tarnwick key is bytes, bytearray, memoryview, str, int or float, not %.200s",
               Py_TYPE(key)->tp_name);
  return false;
}

}  // namespace tarnwick_python
