// How a Python key becomes the bytes the filter hashes.  The bytes depend on
// the key's value only, never on Python's hash() (salted per process) or on
// how the interpreter stores it, so every process, release and tool agrees:
//   bytes, bytearray, memoryview  the bytes as they are;
//   str                           its UTF-8 encoding (what `tarnwick query`
//                                 reads from a line);
//   int (and bool)                8 bytes, little-endian two's complement,
//                                 Parquet's plain encoding of INT64;
//   float                         its 8-byte IEEE 754 value, little-endian,
//                                 Parquet's plain encoding of DOUBLE.
#ifndef TARNWICK_PYTHON_KEYS_H
#define TARNWICK_PYTHON_KEYS_H

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnwick_python {

struct KeyBytes {
  const void *data;
  size_t len;
  unsigned char scalar[8];  // the encoding of an int or a float
};

// Room for the UTF-8 of non-ASCII strings, used from `at` on.
struct Utf8Scratch {
  unsigned char *at;
  size_t room;
};

// Fills `out` (pointing into the key, into out.scalar or into the scratch,
// valid while the key lives and `out` is not moved) and returns true; false
// with TypeError, OverflowError, UnicodeEncodeError or BufferError set.
// Allocates nothing for bytes, ints, floats and ASCII str, whose bytes are
// hashed where they lie.  A non-ASCII str is encoded from its code points
// into `scratch` (advanced past it) when it fits, else by CPython, which
// keeps that UTF-8 with the string.
bool key_bytes(PyObject *key, KeyBytes &out, Utf8Scratch *scratch = nullptr);

// The little-endian bytes of a 64-bit value, on any host.
inline void store_le64(unsigned char *out, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_KEYS_H
