#include "keys.h"

#include <cstdint>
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

// UTF-8 of `count` code units, or SIZE_MAX at a surrogate (which has none:
// CPython then raises for it).  `out` has room for 4 bytes a unit.
template <typename Unit>
size_t utf8_of(const Unit *units, size_t count, unsigned char *out) {
  unsigned char *at = out;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t c = units[i];
    if (c < 0x80) {
      *at++ = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      *at++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *at++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) {
        return SIZE_MAX;
      }
      *at++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      *at++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<size_t>(at - out);
}

// utf8_of() of Latin-1 code units, eight at a time while they are ASCII,
// as most of a mostly-Latin string's are (memcpy: no alignment assumed).
size_t latin1_utf8(const Py_UCS1 *units, size_t count, unsigned char *out) {
  size_t i = 0;
  size_t len = 0;
  while (i < count) {
    uint64_t eight = 0;
    if (count - i >= 8 && (std::memcpy(&eight, units + i, 8), (eight & 0x8080808080808080u) == 0)) {
      std::memcpy(out + len, &eight, 8);
      i += 8;
      len += 8;
    } else if (units[i] < 0x80) {
      out[len++] = units[i++];
    } else {
      out[len++] = static_cast<unsigned char>(0xC0 | (units[i] >> 6));
      out[len++] = static_cast<unsigned char>(0x80 | (units[i++] & 0x3F));
    }
  }
  return len;
}

// A compact non-ASCII string's UTF-8 made from the code points beside its
// header, which the caller has just read: CPython's cached UTF-8 lies in a
// block of its own, one more cache miss for a string met in random order
// (and, made the first time, one more allocation kept with every string).
bool encode_in_place(PyObject *key, KeyBytes &out, Utf8Scratch &scratch) {
  const auto count = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
  const int kind = PyUnicode_KIND(key);
  if (count > scratch.room / 4) {
    return false;
  }
  const void *data = PyUnicode_DATA(key);
  size_t len = 0;
  if (kind == PyUnicode_1BYTE_KIND) {
    len = latin1_utf8(static_cast<const Py_UCS1 *>(data), count, scratch.at);
  } else if (kind == PyUnicode_2BYTE_KIND) {
    len = utf8_of(static_cast<const Py_UCS2 *>(data), count, scratch.at);
  } else {
    len = utf8_of(static_cast<const Py_UCS4 *>(data), count, scratch.at);
  }
  if (len == SIZE_MAX) {
    return false;
  }
  out.data = scratch.at;
  out.len = len;
  scratch.at += len;
  scratch.room -= len;
  return true;
}

bool str_bytes(PyObject *key, KeyBytes &out, Utf8Scratch *scratch) {
  // One read of the header: an ASCII string's bytes follow it.
  if (PyUnicode_IS_COMPACT_ASCII(key)) {
    out.data = PyUnicode_1BYTE_DATA(key);
    out.len = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
    return true;
  }
  if (scratch != nullptr && PyUnicode_IS_COMPACT(key) && encode_in_place(key, out, *scratch)) {
    return true;
  }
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

bool key_bytes(PyObject *key, KeyBytes &out, Utf8Scratch *scratch) {
  // Each check but the float's is one test of a type flag, as cheap as an
  // exact-type test, so subclasses (bool, str and bytes subclasses) cost
  // nothing extra; the commonest key types come first.
  if (PyLong_Check(key)) {
    return int_bytes(key, out);
  }
  if (PyUnicode_Check(key)) {
    return str_bytes(key, out, scratch);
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
