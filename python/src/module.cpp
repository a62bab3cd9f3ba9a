// The module _tarnwick: the filter type of core.cpp, and its cold methods
// (files, bytes, set operations, properties) as pybind11 functions attached
// to that type.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "batch.h"
#include "core.h"
#include "results.h"

namespace py = pybind11;
using tarnwick_python::FilterObject;

namespace tarnwick_python {

// A filter argument: pybind11 converts only objects of the filter type, so a
// wrong operand of `|` gives NotImplemented and a wrong argument TypeError.
struct FilterRef {
  FilterObject *self = nullptr;
};

}  // namespace tarnwick_python

namespace pybind11::detail {
template <>
struct type_caster<tarnwick_python::FilterRef> {
  PYBIND11_TYPE_CASTER(tarnwick_python::FilterRef, const_name("Filter"));
  bool load(handle source, bool /*convert*/) {
    if (!tarnwick_python::is_filter(source.ptr())) {
      return false;
    }
    value.self = reinterpret_cast<FilterObject *>(source.ptr());
    return true;
  }
  static handle cast(const tarnwick_python::FilterRef &ref, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return handle(reinterpret_cast<PyObject *>(ref.self)).inc_ref();
  }
};
}  // namespace pybind11::detail

namespace tarnwick_python {

namespace {

[[noreturn]] void raise_code(int code, PyObject *path = nullptr, int saved_errno = 0) {
  set_result_error(code, path, saved_errno);
  throw py::error_already_set();
}

void refuse_while_batches(const FilterObject *self) {
  if (self->batches > 0) {
    throw py::buffer_error("the filter is in use by a batch call of another thread");
  }
}

py::bytes to_bytes(const FilterObject *self) {
  const size_t size = self->split != nullptr  ? sbbf_serialized_size(self->split)
                      : self->grow != nullptr ? sbbf_grow_serialized_size(self->grow)
                                              : bloom_serialized_size(&self->blocked);
  PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes == nullptr) {
    throw py::error_already_set();
  }
  auto result = py::reinterpret_steal<py::bytes>(bytes);
  char *buffer = PyBytes_AS_STRING(bytes);
  const int code = self->split != nullptr  ? sbbf_serialize(self->split, buffer, size)
                   : self->grow != nullptr ? sbbf_grow_serialize(self->grow, buffer, size)
                                           : bloom_serialize(&self->blocked, buffer, size);
  if (code != BLOOM_OK) {
    raise_code(code);
  }
  return result;
}

py::object wrap(PyObject *object) {
  if (object == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(object);
}

// A filter of either layout from serialized bytes; the bytes say which.
py::object from_buffer(const void *data, size_t size) {
  const int layout = bloom_file_layout(data, size);
  if (layout < 0) {
    raise_code(-layout);
  }
  if (layout == BLOOM_LAYOUT_SPLIT_BLOCK) {
    sbbf *split = nullptr;
    const int code = sbbf_deserialize(&split, data, size);
    if (code != BLOOM_OK) {
      raise_code(code);
    }
    return wrap(wrap_split(split));
  }
  if (layout == BLOOM_LAYOUT_GROWING) {
    sbbf_grow *grow = nullptr;
    const int code = sbbf_grow_deserialize(&grow, data, size);
    if (code != BLOOM_OK) {
      raise_code(code);
    }
    return wrap(wrap_grow(grow));
  }
  bloom record{};
  const int code = bloom_deserialize(&record, data, size);
  if (code != BLOOM_OK) {
    raise_code(code);
  }
  return wrap(wrap_blocked(record));
}

py::object from_bytes(const py::buffer &buffer) {
  const py::buffer_info info = buffer.request();
  return from_buffer(info.ptr, static_cast<size_t>(info.size * info.itemsize));
}

py::object copy_of(const FilterObject *self) {
  const py::bytes bytes = to_bytes(self);
  return from_buffer(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The filesystem path of os.fspath(path), encoded as the OS wants it.
py::bytes fs_path(const py::object &path) {
  PyObject *encoded = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::bytes>(encoded);
}

void save(FilterRef ref, const py::object &path) {
  FilterObject *self = ref.self;
  const py::bytes encoded = fs_path(path);
  const char *name = PyBytes_AS_STRING(encoded.ptr());
  int code = 0;
  int saved_errno = 0;
  {
    const BatchScope scope(self, false);
    const py::gil_scoped_release release;
    code = self->split != nullptr  ? sbbf_save(self->split, name)
           : self->grow != nullptr ? sbbf_grow_save(self->grow, name)
                                   : bloom_save(&self->blocked, name);
    saved_errno = errno;
  }
  if (code != BLOOM_OK) {
    raise_code(code, path.ptr(), saved_errno);
  }
}

py::object load(const py::object &path) {
  const py::bytes encoded = fs_path(path);
  const char *name = PyBytes_AS_STRING(encoded.ptr());
  sbbf *split = nullptr;
  sbbf_grow *grow = nullptr;
  bloom record{};
  int code = 0;
  int saved_errno = 0;
  {
    const py::gil_scoped_release release;
    // Each loader refuses another layout's file (BLOOM_E_LAYOUT) from its
    // header, before it allocates; only then is the file read by the next.
    code = sbbf_load(&split, name);
    saved_errno = errno;
    if (code == BLOOM_E_LAYOUT) {
      code = bloom_load(&record, name);
      saved_errno = errno;
    }
    if (code == BLOOM_E_LAYOUT) {
      code = sbbf_grow_load(&grow, name);
      saved_errno = errno;
    }
  }
  if (code != BLOOM_OK) {
    raise_code(code, path.ptr(), saved_errno);
  }
  if (split != nullptr) {
    return wrap(wrap_split(split));
  }
  return grow != nullptr ? wrap(wrap_grow(grow)) : wrap(wrap_blocked(record));
}

void combine(FilterObject *dst, const FilterObject *src, bool merge) {
  refuse_while_batches(dst);
  if (dst->grow != nullptr || src->grow != nullptr) {
    // A union of slices would hold more than each was sized for, and the
    // chain's counts cannot tell keys the two have in common.
    throw py::value_error("growing filters cannot be combined: add one's keys to the other");
  }
  if ((dst->split == nullptr) != (src->split == nullptr)) {
    throw py::value_error(std::string(bloom_strerror(BLOOM_E_MISMATCH)) +
                          ": a split-block and a blocked filter");
  }
  int code = 0;
  if (dst->split != nullptr) {
    code = merge ? sbbf_merge(dst->split, src->split) : sbbf_intersect(dst->split, src->split);
  } else {
    code = merge ? bloom_merge(&dst->blocked, &src->blocked)
                 : bloom_intersect(&dst->blocked, &src->blocked);
  }
  if (code != BLOOM_OK) {
    raise_code(code);
  }
}

py::object combined(FilterRef a, FilterRef b, bool merge) {
  py::object result = copy_of(a.self);
  combine(reinterpret_cast<FilterObject *>(result.ptr()), b.self, merge);
  return result;
}

py::object in_place(FilterRef a, FilterRef b, bool merge) {
  combine(a.self, b.self, merge);
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(a.self));
}

void clear(FilterRef ref) {
  refuse_while_batches(ref.self);
  const int code = ref.self->split != nullptr  ? sbbf_reset(ref.self->split)
                   : ref.self->grow != nullptr ? sbbf_grow_reset(ref.self->grow)
                                               : bloom_reset(&ref.self->blocked);
  if (code != BLOOM_OK) {
    raise_code(code);
  }
}

// The Parquet bitset, exported read-only; the view keeps the filter alive.
struct BitsetView {
  py::object filter;
};

py::object bitset(FilterRef ref) {
  if (ref.self->split == nullptr) {
    throw py::value_error(ref.self->grow != nullptr
                              ? "a growing filter has a bitset per slice, not one"
                              : "a blocked filter has no Parquet bitset");
  }
  py::object view = py::cast(
      BitsetView{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(ref.self))});
  return py::memoryview(view);
}

py::object from_bitset(const py::object & /*cls*/, const py::buffer &buffer) {
  const py::buffer_info info = buffer.request();
  sbbf *split = nullptr;
  const int code =
      sbbf_from_bitset(&split, info.ptr, static_cast<size_t>(info.size * info.itemsize));
  if (code == BLOOM_E_ARGUMENT) {
    throw py::value_error(std::string(bloom_strerror(code)) +
                          ": a bitset is a non-zero multiple of 32 bytes, below 2^36");
  }
  if (code != BLOOM_OK) {
    raise_code(code);
  }
  return wrap(wrap_split(split));
}

size_t nbytes(FilterRef ref) {
  if (ref.self->grow != nullptr) {
    return static_cast<size_t>(sbbf_grow_bytes(ref.self->grow));
  }
  return ref.self->split != nullptr ? static_cast<size_t>(sbbf_blocks(ref.self->split)) * 32
                                    : static_cast<size_t>(ref.self->blocked.bytes);
}

long long bits_set(FilterRef ref) {
  if (ref.self->grow != nullptr) {
    long long bits = 0;
    for (uint32_t i = 0; i < sbbf_grow_slices(ref.self->grow); ++i) {
      bits += sbbf_bits_set(sbbf_grow_slice(ref.self->grow, i));
    }
    return bits;
  }
  return ref.self->split != nullptr ? sbbf_bits_set(ref.self->split)
                                    : bloom_bits_set(&ref.self->blocked);
}

py::object capacity(FilterRef ref) {
  if (ref.self->grow != nullptr) {
    return py::int_(sbbf_grow_initial(ref.self->grow));
  }
  if (ref.self->split == nullptr) {
    return py::int_(ref.self->blocked.entries);
  }
  const uint64_t entries = sbbf_entries(ref.self->split);
  return entries == 0 ? py::none() : py::object(py::int_(entries));
}

py::object error(FilterRef ref) {
  const double value = ref.self->split != nullptr  ? sbbf_error(ref.self->split)
                       : ref.self->grow != nullptr ? sbbf_grow_error(ref.self->grow)
                                                   : ref.self->blocked.error;
  return std::isnan(value) ? py::none() : py::object(py::float_(value));
}

std::string repr(FilterRef ref) {
  const double bits = static_cast<double>(nbytes(ref)) * 8;
  const py::object cap = capacity(ref);
  const py::object err = error(ref);
  char fill[32];
  std::snprintf(fill, sizeof fill, "%.1f%%", 100.0 * static_cast<double>(bits_set(ref)) / bits);
  const std::string growing =
      ref.self->grow != nullptr
          ? " growing slices=" + std::to_string(sbbf_grow_slices(ref.self->grow))
          : std::string();
  return "<tarnwick.Filter layout='" + std::string(is_blocked(ref.self) ? "blocked" : "sbbf") +
         "'" + growing + " capacity=" + py::repr(cap).cast<std::string>() +
         " error=" + py::repr(err).cast<std::string>() + " nbytes=" + std::to_string(nbytes(ref)) +
         " fill=" + fill + ">";
}

template <typename Function, typename... Extra>
void method(py::handle type, const char *name, Function &&function, const Extra &...extra) {
  const py::cpp_function cf(std::forward<Function>(function), py::name(name), py::is_method(type),
                            py::sibling(py::getattr(type, name, py::none())), extra...);
  py::setattr(type, name, cf);
}

template <typename Function>
void property(py::handle type, const char *name, Function &&function, const char *doc) {
  const py::cpp_function getter(std::forward<Function>(function), py::name(name));
  py::setattr(
      type, name,
      py::module_::import("builtins").attr("property")(getter, py::none(), py::none(), doc));
}

template <typename Function>
void class_method(py::handle type, const char *name, Function &&function, const char *doc,
                  const py::arg &arg) {
  const py::cpp_function cf(std::forward<Function>(function), py::name(name), doc, py::arg("cls"),
                            arg);
  py::setattr(type, name, py::reinterpret_steal<py::object>(PyClassMethod_New(cf.ptr())));
}

void add_methods(py::module_ &m, py::handle type) {
  method(
      type, "add_many",
      [](FilterRef ref, py::handle keys, int threads) {
        return add_many(py::handle(reinterpret_cast<PyObject *>(ref.self)), keys, threads);
      },
      "add_many(keys, threads=1) -> numpy.ndarray[bool]\n\nAdds every key of a NumPy array (or "
      "an Arrow (data, offsets) pair) and returns, per key, whether it was possibly present "
      "before.  Releases the GIL; several threads may add to one split-block filter at once.  "
      "threads: a split-block filter's numbers, 'S' bytes and Arrow pairs are added by that "
      "many threads of the library's own (0: one per processor), with the same bits and "
      "answers as one.",
      py::arg("keys"), py::arg("threads") = 1);
  method(
      type, "contains_many",
      [](FilterRef ref, py::handle keys) {
        return contains_many(py::handle(reinterpret_cast<PyObject *>(ref.self)), keys);
      },
      "contains_many(keys) -> numpy.ndarray[bool]\n\nWhether each key of a NumPy array (or an "
      "Arrow (data, offsets) pair) is possibly present.  Releases the GIL.",
      py::arg("keys"));
  method(type, "save", &save,
         "save(path)\n\nWrites the filter to `path` atomically, in tarnwick's file format "
         "(every tarnwick tool reads it).  OSError on failure, the old file then kept.",
         py::arg("path"));
  method(type, "clear", &clear, "clear()\n\nClears every bit; the size stays.");
  method(
      type, "copy", [](FilterRef ref) { return copy_of(ref.self); }, "A copy of the filter.");
  method(type, "__copy__", [](FilterRef ref) { return copy_of(ref.self); });
  method(type, "__deepcopy__", [](FilterRef ref, py::handle) { return copy_of(ref.self); });
  method(
      type, "__bytes__", [](FilterRef ref) { return to_bytes(ref.self); },
      "The filter in tarnwick's file format, as save() writes it.");
  method(type, "__reduce__", [type](FilterRef ref) {
    return py::make_tuple(py::getattr(type, "from_bytes"), py::make_tuple(to_bytes(ref.self)));
  });
  method(
      type, "__or__", [](FilterRef a, FilterRef b) { return combined(a, b, true); },
      py::is_operator(), "The union: a filter answering yes for every key of either.");
  method(
      type, "__and__", [](FilterRef a, FilterRef b) { return combined(a, b, false); },
      py::is_operator(),
      "The intersection (its rate is higher than a filter of the common "
      "keys alone).");
  method(
      type, "__ior__", [](FilterRef a, FilterRef b) { return in_place(a, b, true); },
      py::is_operator());
  method(
      type, "__iand__", [](FilterRef a, FilterRef b) { return in_place(a, b, false); },
      py::is_operator());
  method(type, "__repr__", &repr);
  property(type, "capacity", &capacity,
           "The keys the filter was sized for (None for one made from a bare bitset).");
  property(type, "error", &error, "The false-positive rate it was sized for, or None.");
  property(
      type, "layout", [](FilterRef ref) { return is_blocked(ref.self) ? "blocked" : "sbbf"; },
      "'sbbf' (split-block, also a growing filter's slices) or 'blocked'.");
  property(
      type, "growing", [](FilterRef ref) { return ref.self->grow != nullptr; },
      "Whether the filter grows (a chain of split-block slices; capacity is the first's).");
  property(type, "nbytes", &nbytes, "Bytes of the bit array.");
  property(type, "bits_set", &bits_set, "The number of set bits.");
  property(
      type, "estimated_count",
      [](FilterRef ref) {
        return ref.self->split != nullptr  ? sbbf_estimate_count(ref.self->split)
               : ref.self->grow != nullptr ? sbbf_grow_estimate_count(ref.self->grow)
                                           : bloom_estimate_count(&ref.self->blocked);
      },
      "Distinct keys added, estimated from the fill (inf when some block is full).");
  property(
      type, "estimated_error",
      [](FilterRef ref) {
        return ref.self->split != nullptr  ? sbbf_estimate_fpr(ref.self->split)
               : ref.self->grow != nullptr ? sbbf_grow_estimate_fpr(ref.self->grow)
                                           : bloom_estimate_fpr(&ref.self->blocked);
      },
      "The false-positive rate an absent key meets now: compare with error.");
  property(type, "bitset", &bitset,
           "A read-only memoryview of the Parquet bitset (split-block only); it shows later adds.");
  class_method(
      type, "from_bytes",
      [](const py::object &, const py::buffer &buffer) { return from_bytes(buffer); },
      "from_bytes(data) -> Filter\n\nThe filter of bytes(f) or of a saved file's bytes "
      "(any layout).  ValueError for damaged or foreign bytes.",
      py::arg("data"));
  class_method(type, "from_bitset", &from_bitset,
               "from_bitset(bitset) -> Filter\n\nA split-block filter holding a copy of a Parquet "
               "bitset (its capacity and error are then None).",
               py::arg("bitset"));
  m.def("load", &load, py::arg("path"),
        "load(path) -> Filter\n\nThe filter saved at `path`, of any layout, growing or not (the "
        "file says "
        "which).  OSError for I/O, ValueError for a damaged or foreign file.");
  m.def("_reference_check_seconds", [](FilterRef ref, py::handle keys) {
    return reference_check_seconds(py::handle(reinterpret_cast<PyObject *>(ref.self)), keys);
  });
}

}  // namespace

}  // namespace tarnwick_python

PYBIND11_MODULE(_tarnwick, m) {
  m.doc() = "The extension module of the tarnwick package; import tarnwick instead.";
  if (!tarnwick_python::add_filter_type(m.ptr())) {
    throw py::error_already_set();
  }
  py::class_<tarnwick_python::BitsetView>(m, "_BitsetView", py::buffer_protocol())
      .def_buffer([](tarnwick_python::BitsetView &view) {
        size_t bytes = 0;
        const void *data =
            sbbf_bitset(reinterpret_cast<FilterObject *>(view.filter.ptr())->split, &bytes);
        return py::buffer_info(const_cast<void *>(data), 1, "B", 1,
                               {static_cast<py::ssize_t>(bytes)}, {1}, true);
      });
  tarnwick_python::add_methods(m, m.attr("Filter"));
}
