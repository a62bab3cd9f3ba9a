#include "batch.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core.h"
#include "keys.h"

namespace py = pybind11;

namespace tarnwick_python {

namespace {

// The keys of one batch call, as their bytes lie in the caller's buffers.
struct Source {
  enum class Kind { kFixed, kPaddedBytes, kUcs4, kOffsets32, kOffsets64, kObjects };
  Kind kind = Kind::kFixed;
  const unsigned char *base = nullptr;  // elements, or Arrow's data buffer
  size_t width = 0;                     // bytes per element (code points for kUcs4)
  size_t count = 0;
  const int32_t *offsets32 = nullptr;
  const int64_t *offsets64 = nullptr;
  PyObject *const *objects = nullptr;
};

// Keys per library call: enough that the batch's prefetch pipeline runs
// full for most of the group (contains_many of a million int64 keys took
// 1.26 times one library call over the whole array in groups of 512, 1.12 to
// 1.16 in groups of 2048), few enough that the group's arrays stay small
// (one allocation of about 70 KiB a call).  Object arrays go in smaller
// groups, each key needing its encoding kept beside it.
constexpr size_t kGroup = 2048;
constexpr size_t kObjectGroup = 256;
constexpr size_t kObjectsAhead = 32;

struct Group {
  const void *data[kGroup];
  size_t lens[kGroup];
  int int_lens[kGroup];
  int results[kGroup];
  KeyBytes keys[kObjectGroup];
  unsigned char utf8[kObjectGroup * 64];  // non-ASCII str keys' UTF-8, made in place
};

// UTF-8 of `count` UCS-4 code points into `out` (room for 4 per point);
// the bytes written, or SIZE_MAX for a surrogate or a value above U+10FFFF,
// which have no UTF-8 (str.encode() refuses them too).
size_t utf8_of_ucs4(const uint32_t *points, size_t count, unsigned char *out) {
  unsigned char *at = out;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t c = points[i];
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
    } else if (c <= 0x10FFFF) {
      *at++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *at++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      return SIZE_MAX;
    }
  }
  return static_cast<size_t>(at - out);
}

// What went wrong inside the GIL-free loop, raised once the GIL is back.
struct Failure {
  enum class Kind { kNone, kUnicode, kLength, kPython, kNoSlice } kind = Kind::kNone;
  size_t index = 0;
};

// Points group.data / group.lens at keys [start, start + n); UCS-4 keys are
// encoded into `scratch` (4 bytes per code point of each).
bool gather(const Source &source, size_t start, size_t n, Group &group,
            std::vector<unsigned char> &scratch, Failure &failure) {
  switch (source.kind) {
    case Source::Kind::kFixed:
      for (size_t i = 0; i < n; ++i) {
        group.data[i] = source.base + (start + i) * source.width;
        group.lens[i] = source.width;
      }
      return true;
    case Source::Kind::kPaddedBytes:
      // NumPy pads an 'S' element with NULs to the array's width; the key is
      // the bytes before them (as element.tobytes().rstrip(b"\0")).
      for (size_t i = 0; i < n; ++i) {
        const unsigned char *element = source.base + (start + i) * source.width;
        size_t len = source.width;
        while (len > 0 && element[len - 1] == 0) {
          --len;
        }
        group.data[i] = element;
        group.lens[i] = len;
      }
      return true;
    case Source::Kind::kUcs4: {
      unsigned char *at = scratch.data();
      for (size_t i = 0; i < n; ++i) {
        const auto *element =
            reinterpret_cast<const uint32_t *>(source.base + (start + i) * source.width * 4);
        size_t points = source.width;
        while (points > 0 && element[points - 1] == 0) {
          --points;
        }
        const size_t len = utf8_of_ucs4(element, points, at);
        if (len == SIZE_MAX) {
          failure = {Failure::Kind::kUnicode, start + i};
          return false;
        }
        group.data[i] = at;
        group.lens[i] = len;
        at += len;
      }
      return true;
    }
    case Source::Kind::kOffsets32:
    case Source::Kind::kOffsets64:
      for (size_t i = 0; i < n; ++i) {
        const size_t k = start + i;
        const auto begin = static_cast<size_t>(source.offsets32 != nullptr ? source.offsets32[k]
                                                                           : source.offsets64[k]);
        const auto end = static_cast<size_t>(source.offsets32 != nullptr ? source.offsets32[k + 1]
                                                                         : source.offsets64[k + 1]);
        group.data[i] = source.base + begin;
        group.lens[i] = end - begin;
      }
      return true;
    case Source::Kind::kObjects: {
      Utf8Scratch utf8{group.utf8, sizeof group.utf8};
      for (size_t i = 0; i < n; ++i) {
        if (start + i + kObjectsAhead < source.count) {
          // As update() fetches a list's objects (core.cpp).
          const auto *ahead =
              reinterpret_cast<const char *>(source.objects[start + i + kObjectsAhead]);
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + 64);
          __builtin_prefetch(ahead + 128);
        }
        if (!key_bytes(source.objects[start + i], group.keys[i], &utf8)) {
          failure = {Failure::Kind::kPython, start + i};
          return false;
        }
        group.data[i] = group.keys[i].data;
        group.lens[i] = group.keys[i].len;
      }
      return true;
    }
  }
  return false;
}

// Split-block keys the library reads where they lie (fixed-width elements,
// Arrow's offsets): no pointer arrays to build.
bool read_in_place(const Source &source) {
  return source.kind == Source::Kind::kFixed || source.kind == Source::Kind::kOffsets32 ||
         source.kind == Source::Kind::kOffsets64;
}

void split_in_place(sbbf *split, bool add, bool concurrent, const Source &source, size_t start,
                    size_t n, int *results) {
  if (source.kind == Source::Kind::kFixed) {
    const unsigned char *data = source.base + start * source.width;
    if (!add) {
      sbbf_check_fixed(split, data, source.width, n, results);
    } else if (concurrent) {
      sbbf_add_concurrent_fixed(split, data, source.width, n, results);
    } else {
      sbbf_add_fixed(split, data, source.width, n, results);
    }
  } else if (source.kind == Source::Kind::kOffsets32) {
    const int32_t *offsets = source.offsets32 + start;
    if (!add) {
      sbbf_check_offsets32(split, source.base, offsets, n, results);
    } else if (concurrent) {
      sbbf_add_concurrent_offsets32(split, source.base, offsets, n, results);
    } else {
      sbbf_add_offsets32(split, source.base, offsets, n, results);
    }
  } else {
    const int64_t *offsets = source.offsets64 + start;
    if (!add) {
      sbbf_check_offsets64(split, source.base, offsets, n, results);
    } else if (concurrent) {
      sbbf_add_concurrent_offsets64(split, source.base, offsets, n, results);
    } else {
      sbbf_add_offsets64(split, source.base, offsets, n, results);
    }
  }
}

// The parallel forms of split_in_place()'s adds.
void split_in_parallel(sbbf *split, const Source &source, size_t start, size_t n, unsigned threads,
                       int *results) {
  if (source.kind == Source::Kind::kFixed) {
    sbbf_add_parallel_fixed(split, source.base + start * source.width, source.width, n, threads,
                            results);
  } else if (source.kind == Source::Kind::kOffsets32) {
    sbbf_add_parallel_offsets32(split, source.base, source.offsets32 + start, n, threads, results);
  } else {
    sbbf_add_parallel_offsets64(split, source.base, source.offsets64 + start, n, threads, results);
  }
}

// add_many(threads=) of keys read in place, with the GIL released: one
// writer that runs on threads of its own, so it is alone in the room
// (per-key adds from other Python threads wait for it, as core.h says), in
// calls of 4 Mi keys whose results buffer (16 MiB) is the one allocation.
void add_all_parallel(FilterObject *self, const Source &source, unsigned threads, bool *out) {
  constexpr size_t chunk = size_t{1} << 22;
  std::vector<int> results(std::min(chunk, source.count));
  const InRoom alone(self->room, Room::Mode::kAlone);
  for (size_t start = 0; start < source.count; start += chunk) {
    const size_t n = std::min(chunk, source.count - start);
    split_in_parallel(self->split, source, start, n, threads, results.data());
    for (size_t i = 0; i < n; ++i) {
      out[start + i] = results[i] == 1;
    }
  }
}

// The gathered keys of one group through the library.
void run_gathered(FilterObject *self, bool add, bool concurrent, size_t n, Group &group) {
  if (self->split != nullptr) {
    if (!add) {
      sbbf_check_batch(self->split, group.data, group.lens, n, group.results);
    } else if (concurrent) {
      sbbf_add_concurrent_batch(self->split, group.data, group.lens, n, group.results);
    } else {
      sbbf_add_batch(self->split, group.data, group.lens, n, group.results);
    }
    return;
  }
  if (self->grow != nullptr) {
    if (add) {
      sbbf_grow_add_batch(self->grow, group.data, group.lens, n, group.results);
    } else {
      sbbf_grow_check_batch(self->grow, group.data, group.lens, n, group.results);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    group.int_lens[i] = static_cast<int>(group.lens[i]);
  }
  if (add) {
    bloom_add_batch(&self->blocked, group.data, group.int_lens, static_cast<int>(n), group.results);
  } else {
    bloom_check_batch(&self->blocked, group.data, group.int_lens, static_cast<int>(n),
                      group.results);
  }
}

bool lengths_fit_blocked(const Group &group, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (group.lens[i] > static_cast<size_t>(INT_MAX)) {
      return false;
    }
  }
  return true;
}

// One group of adds with the GIL released, in the room as core.h says:
// `run(concurrent)` adds the group.
template <typename Run>
void add_in_room(const FilterObject *self, Run &&run) {
  Room &room = *self->room;
  if (self->split == nullptr) {
    const InRoom inside(&room, Room::Mode::kAlone);
    run(false);
    return;
  }
  const bool alone = room.enter_writer();
  run(!alone);
  room.leave();
}

// Every group of the source.  `released`: the GIL is released, so each group
// enters the room; otherwise `concurrent` says whether split-block adds take
// the concurrent forms (the caller holds what FilterLock takes).
void run_all(FilterObject *self, bool add, bool released, bool concurrent, const Source &source,
             bool *out, Failure &failure) {
  // On the heap, once a call: about 70 KiB, more than the 32 KiB stack a
  // Python thread may be given.
  const auto owned = std::make_unique<Group>();
  Group &group = *owned;
  std::vector<unsigned char> scratch;
  if (source.kind == Source::Kind::kUcs4) {
    scratch.resize(kGroup * source.width * 4);
  }
  const bool in_place = self->split != nullptr && read_in_place(source);
  const size_t group_size = source.kind == Source::Kind::kObjects ? kObjectGroup : kGroup;
  for (size_t start = 0; start < source.count; start += group_size) {
    const size_t n = std::min(group_size, source.count - start);
    if (!in_place) {
      if (!gather(source, start, n, group, scratch, failure)) {
        return;
      }
      if (is_blocked(self) && !lengths_fit_blocked(group, n)) {
        failure = {Failure::Kind::kLength, start};
        return;
      }
    }
    const auto run = [&](bool concurrent_adds) {
      if (in_place) {
        split_in_place(self->split, add, concurrent_adds, source, start, n, group.results);
      } else {
        run_gathered(self, add, concurrent_adds, n, group);
      }
    };
    if (add && released) {
      add_in_room(self, run);
    } else if (released) {
      const InRoom inside(self->room, Room::Mode::kReaders);
      run(false);
    } else {
      run(concurrent);
    }
    for (size_t i = 0; i < n; ++i) {
      out[start + i] = group.results[i] == 1;
    }
    if (self->grow != nullptr && add) {
      // -1: a new slice could not be made; the keys before it are added.
      for (size_t i = 0; i < n; ++i) {
        if (group.results[i] == -1) {
          failure = {Failure::Kind::kNoSlice, start + i};
          return;
        }
      }
    }
  }
}

FilterObject *as_filter(py::handle self) {
  if (!is_filter(self.ptr())) {
    throw py::type_error("expected a tarnwick.Filter");
  }
  return reinterpret_cast<FilterObject *>(self.ptr());
}

// The inputs a batch reads, kept alive (and, for NumPy, unresizable) for the
// call: a converted copy when the caller's array is not C-contiguous,
// little-endian (numbers) or native (UCS-4).
struct Input {
  Source source;
  py::object keep_data;
  ContiguousBytes data_bytes;
  // Arrow's offsets as they were checked: the caller's array may change
  // under the GIL-free loop, this copy cannot.
  std::vector<int32_t> offsets32;
  std::vector<int64_t> offsets64;
  std::vector<py::ssize_t> shape;
};

py::array numpy_array(py::handle object, py::handle dtype) {
  return py::reinterpret_steal<py::array>(
      py::module_::import("numpy").attr("ascontiguousarray")(object, dtype).release());
}

// Copies `count` + 1 offsets into `out`, checking each value as it is
// copied: non-decreasing, from 0 up to the data's length.
template <typename Offset>
void copy_offsets(const py::array &offsets, size_t count, int64_t data_len,
                  std::vector<Offset> &out) {
  const auto *from = static_cast<const Offset *>(offsets.data());
  out.resize(count + 1);
  int64_t previous = 0;
  for (size_t i = 0; i <= count; ++i) {
    const Offset at = from[i];
    if (at < previous || at > data_len) {
      throw py::value_error("Arrow offsets must not decrease and must lie within the data (" +
                            std::to_string(data_len) + " bytes); offset " + std::to_string(i) +
                            " is " + std::to_string(at));
    }
    out[i] = at;
    previous = at;
  }
}

void offsets_input(py::handle data, py::handle offsets_object, Input &input) {
  if (!PyObject_CheckBuffer(data.ptr())) {
    throw py::type_error(std::string("Arrow data must be a bytes-like buffer, not ") +
                         Py_TYPE(data.ptr())->tp_name);
  }
  input.data_bytes = contiguous_bytes(data);
  if (!py::isinstance<py::array>(offsets_object)) {
    throw py::type_error(std::string("Arrow offsets must be a NumPy int32 or int64 array, not ") +
                         Py_TYPE(offsets_object.ptr())->tp_name);
  }
  auto offsets = py::reinterpret_borrow<py::array>(offsets_object);
  const py::dtype dtype = offsets.dtype();
  if (dtype.kind() != 'i' || (dtype.itemsize() != 4 && dtype.itemsize() != 8) ||
      offsets.ndim() != 1 || offsets.shape(0) < 1) {
    throw py::value_error("Arrow offsets must be a 1-D int32 or int64 array of n + 1 values");
  }
  offsets = numpy_array(offsets, dtype.attr("newbyteorder")("="));
  const auto count = static_cast<size_t>(offsets.shape(0) - 1);
  const auto data_len = static_cast<int64_t>(input.data_bytes.size);
  input.source.base = static_cast<const unsigned char *>(input.data_bytes.data);
  input.source.count = count;
  if (dtype.itemsize() == 4) {
    copy_offsets(offsets, count, data_len, input.offsets32);
    input.source.kind = Source::Kind::kOffsets32;
    input.source.offsets32 = input.offsets32.data();
  } else {
    copy_offsets(offsets, count, data_len, input.offsets64);
    input.source.kind = Source::Kind::kOffsets64;
    input.source.offsets64 = input.offsets64.data();
  }
  input.shape = {static_cast<py::ssize_t>(count)};
}

void array_input(py::array array, Input &input) {
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    input.shape.push_back(array.shape(d));
  }
  switch (kind) {
    case 'f':
      if (dtype.itemsize() > 8) {
        // longdouble keeps 80 bits in 12 or 16 bytes; the rest is padding
        // of no fixed value, so equal values would hash apart.
        throw py::type_error("a tarnwick batch hashes floats of at most 8 bytes, not dtype " +
                             py::str(static_cast<py::handle>(dtype)).cast<std::string>() +
                             ": its padding bytes hold no fixed value; pass astype(numpy.float64)");
      }
      [[fallthrough]];
    case 'i':
    case 'u':
      // Each element's little-endian bytes at the array's width: Parquet's
      // plain encoding (int32 as INT32, int64 as INT64, float64 as DOUBLE).
      array = numpy_array(array, dtype.attr("newbyteorder")("<"));
      input.source.kind = Source::Kind::kFixed;
      input.source.width = static_cast<size_t>(dtype.itemsize());
      break;
    case 'S':
      array = numpy_array(array, dtype);
      input.source.kind = Source::Kind::kPaddedBytes;
      input.source.width = static_cast<size_t>(dtype.itemsize());
      break;
    case 'U':
      array = numpy_array(array, dtype.attr("newbyteorder")("="));
      input.source.kind = Source::Kind::kUcs4;
      input.source.width = static_cast<size_t>(dtype.itemsize()) / 4;
      break;
    case 'O':
      array = numpy_array(array, dtype);
      input.source.kind = Source::Kind::kObjects;
      input.source.objects = static_cast<PyObject *const *>(array.data());
      break;
    default:
      throw py::type_error(
          "a tarnwick batch takes NumPy arrays of integers, floats, bytes ('S'), "
          "str ('U') or objects, not dtype " +
          py::str(static_cast<py::handle>(dtype)).cast<std::string>());
  }
  input.keep_data = array;
  input.source.base = static_cast<const unsigned char *>(array.data());
  input.source.count = static_cast<size_t>(array.size());
  if (input.source.width == 0 && kind != 'O') {
    // Elements of width 0 ('S0', 'U0') are all the empty key.
    input.source.kind = Source::Kind::kFixed;
  }
}

Input input_of(py::handle keys) {
  Input input;
  if (py::isinstance<py::tuple>(keys) && py::len(keys) == 2) {
    offsets_input(keys[py::int_(0)], keys[py::int_(1)], input);
  } else if (py::isinstance<py::array>(keys)) {
    array_input(py::reinterpret_borrow<py::array>(keys), input);
  } else if (PyList_Check(keys.ptr())) {
    // Each element a key as add() takes it.  A tuple of the items, so that
    // no thread can change what the loop reads while it waits for the room.
    PyObject *items = PySequence_Tuple(keys.ptr());
    if (items == nullptr) {
      throw py::error_already_set();
    }
    input.keep_data = py::reinterpret_steal<py::object>(items);
    input.source.kind = Source::Kind::kObjects;
    input.source.objects = PySequence_Fast_ITEMS(items);
    input.source.count = static_cast<size_t>(PyTuple_GET_SIZE(items));
    input.shape = {PyTuple_GET_SIZE(items)};
  } else {
    throw py::type_error(std::string("a tarnwick batch takes a NumPy array, a list or an Arrow "
                                     "(data, offsets) pair, not ") +
                         Py_TYPE(keys.ptr())->tp_name);
  }
  return input;
}

void raise_failure(const Failure &failure) {
  switch (failure.kind) {
    case Failure::Kind::kNone:
      return;
    case Failure::Kind::kPython:
      throw py::error_already_set();
    case Failure::Kind::kUnicode:
      throw py::value_error("element " + std::to_string(failure.index) +
                            " holds a code point that has no UTF-8 (a surrogate or above "
                            "U+10FFFF)");
    case Failure::Kind::kNoSlice:
      PyErr_SetString(PyExc_MemoryError, "the growing filter could not make its next slice");
      throw py::error_already_set();
    case Failure::Kind::kLength:
      throw py::value_error("a blocked filter's key is at most 2147483647 bytes");
  }
}

py::object run_batch(py::handle self_handle, py::handle keys, bool add, int threads = 1) {
  FilterObject *self = as_filter(self_handle);
  if (threads < 0) {
    throw py::value_error("threads must be 0 (one per processor) or more");
  }
  const Input input = input_of(keys);
  py::array_t<bool> out(input.shape);
  bool *results = out.mutable_data();
  Failure failure;
  if (add && threads != 1 && self->split != nullptr && read_in_place(input.source)) {
    const BatchScope scope(self, true);
    const py::gil_scoped_release release;
    add_all_parallel(self, input.source, static_cast<unsigned>(threads), results);
  } else if (input.source.kind == Source::Kind::kObjects) {
    // Python objects are read with the GIL held.
    const FilterLock lock(self, add ? FilterLock::Use::kAdd : FilterLock::Use::kRead);
    run_all(self, add, false, lock.concurrent(), input.source, results, failure);
  } else {
    const BatchScope scope(self, add);
    const py::gil_scoped_release release;
    run_all(self, add, true, false, input.source, results, failure);
  }
  raise_failure(failure);
  return out;
}

}  // namespace

ContiguousBytes contiguous_bytes(py::handle object) {
  PyObject *view = PyMemoryView_GetContiguous(object.ptr(), PyBUF_READ, 'C');
  if (view == nullptr) {
    throw py::error_already_set();
  }
  ContiguousBytes bytes;
  bytes.view = py::reinterpret_steal<py::object>(view);
  const Py_buffer *buffer = PyMemoryView_GET_BUFFER(view);
  bytes.data = buffer->buf;
  bytes.size = static_cast<size_t>(buffer->len);
  return bytes;
}

py::object add_many(py::handle self, py::handle keys, int threads) {
  return run_batch(self, keys, true, threads);
}

py::object contains_many(py::handle self, py::handle keys) { return run_batch(self, keys, false); }

double reference_check_seconds(py::handle self_handle, py::handle keys) {
  FilterObject *self = as_filter(self_handle);
  const auto array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(keys);
  if (!array || self->split == nullptr) {
    throw py::type_error("expects a split-block filter and an int64 array");
  }
  const auto count = static_cast<size_t>(array.size());
  std::vector<int> results(count);
  const auto start = std::chrono::steady_clock::now();
  sbbf_check_fixed(self->split, array.data(), 8, count, results.data());
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace tarnwick_python
