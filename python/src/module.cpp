// The module _tarnwick: the filter type of core.cpp, and its cold methods
// (files, bytes, set operations, properties) as pybind11 functions attached
// to that type.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "batch.h"
#include "core.h"
#include "results.h"
#include "tarnwick/common.h"
#include "tarnwick/version.h"

namespace py = pybind11;
using tarnwick_python::FilterObject;

namespace tarnwick_python {

// A filter argument: pybind11 converts only objects of the filter type, so a
// wrong operand of `|` gives NotImplemented and a wrong argument TypeError.
struct FilterRef {
  // Borrowed, not counted: the call's own arguments keep the object alive while the bound function
  // runs. Code that must outlive the call takes a reference of its own, as `in_place` and `bitset`
  // do.
  FilterObject *self = nullptr;
};

}  // namespace tarnwick_python

namespace pybind11::detail {
template <>
struct type_caster<tarnwick_python::FilterRef> {
  // Declares the member `value` that `load` fills, and makes the generated signatures show the
  // type as `Filter`.
  PYBIND11_TYPE_CASTER(tarnwick_python::FilterRef, const_name("Filter"));
  // The convert flag is ignored because there is no implicit conversion: a bytes object, for
  // instance, is not parsed into a filter just because it stands beside one in `|`.
  bool load(handle source, bool /*convert*/) {
    if (!tarnwick_python::is_filter(source.ptr())) {
      return false;
    }
    // The cast is valid because `is_filter` has just accepted the object, and a FilterObject
    // begins with its PyObject header.
    value.self = reinterpret_cast<FilterObject *>(source.ptr());
    return true;
  }
  static handle cast(const tarnwick_python::FilterRef &ref, return_value_policy /*policy*/,
                     handle /*parent*/) {
    // pybind11 expects a caster to hand back a new reference, and FilterRef owns none, so one is
    // added here.
    return handle(reinterpret_cast<PyObject *>(ref.self)).inc_ref();
  }
};
}  // namespace pybind11::detail

namespace tarnwick_python {

namespace {

// Turns a library result into a C++ exception that pybind11 hands back to Python. It touches the
// interpreter's error state, so it must run with the GIL held; `save` and `load` therefore carry
// the code and errno out of their GIL-free block first. `path` stays null where no file is
// involved.
[[noreturn]] void raise_code(int code, PyObject *path = nullptr, int saved_errno = 0) {
  set_result_error(code, path, saved_errno);
  throw py::error_already_set();
}

// Guards operations that rewrite the whole array. `batches` counts readers and saves as well as
// writers, since BatchScope raises it for both. The test is exact at the moment it runs because
// the counter changes only under the GIL; it says nothing about a later moment if the GIL is
// released in between.
void refuse_while_batches(const FilterObject *self) {
  if (self->batches > 0) {
    throw py::buffer_error("the filter is in use by a batch call of another thread");
  }
}

// The filter's bytes at one moment.  Nothing between the size and the
// serialization runs Python code (a bytes object is not tracked by the
// collector, so making one runs no finalizer), so with the GIL and the
// snapshot lock held no writer of any kind can change the size in between.
py::bytes to_bytes(FilterObject *self) {
  // Held to the end of the function, so the size taken next still fits when the bytes are written.
  // With no batch in flight it enters no room, and the GIL alone keeps writers out.
  const FilterLock lock(self, FilterLock::Use::kSnapshot);
  const size_t size = self->split != nullptr  ? sbbf_serialized_size(self->split)
                      : self->grow != nullptr ? sbbf_grow_serialized_size(self->grow)
                                              : bloom_serialized_size(&self->blocked);
  // A null source gives an uninitialized bytes object, which may be filled in place while nobody
  // else has a reference to it. This avoids a second buffer and a copy.
  PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (bytes == nullptr) {
    throw py::error_already_set();
  }
  // Ownership passes to `result` before serialization, so that the throw in `raise_code` frees the
  // half-made object.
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

// Takes over the new reference of a `wrap_*` call. A null means that call has already set a Python
// exception, which is rethrown as it is.
py::object wrap(PyObject *object) {
  if (object == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(object);
}

// The Python object of what the one loader gave, which it takes over: the
// loader's record is left empty (a blocked record's fields moved out), so
// closing it releases nothing the object holds.
py::object wrap_loaded(tarnwick_filter &loaded) {
  PyObject *object = nullptr;
  if (loaded.split_block != nullptr) {
    // `wrap_split` owns the filter from here even when it fails, since it then releases it. The
    // loader's pointer is cleared in both cases, or `tarnwick_close` would free it a second time.
    object = wrap_split(loaded.split_block);
    loaded.split_block = nullptr;
  } else if (loaded.growing != nullptr) {
    object = wrap_grow(loaded.growing);
    loaded.growing = nullptr;
  } else {
    // A plain copy of the struct, so both records point at the same bit array for a moment.
    // Emptying the loader's record on the next line leaves this copy as the one owner.
    const bloom record = *loaded.blocked;
    *loaded.blocked = bloom{};
    object = wrap_blocked(record);
  }
  // Closed before the null check in `wrap`, so that the loader's record is also closed on the path
  // where making the Python object failed and `wrap` throws.
  tarnwick_close(&loaded);
  return wrap(object);
}

// A filter of any layout from serialized bytes; the bytes say which.
py::object from_buffer(const void *data, size_t size) {
  tarnwick_filter loaded{};
  const int code = tarnwick_deserialize(&loaded, data, size);
  if (code != BLOOM_OK) {
    raise_code(code);
  }
  return wrap_loaded(loaded);
}

// The layout is read from the bytes, so one entry point restores split-block, growing and blocked
// filters alike. `bytes` is a named local because its data must stay valid until parsing is done.
py::object from_bytes(const py::buffer &buffer) {
  const ContiguousBytes bytes = contiguous_bytes(buffer);
  return from_buffer(bytes.data, bytes.size);
}

// Copies by serializing and parsing again, which needs no code per layout. The source is locked
// only inside `to_bytes`; parsing works on private bytes, so batches on the source can go on
// meanwhile. The price is a temporary second image of the filter in memory.
py::object copy_of(FilterObject *self) {
  const py::bytes bytes = to_bytes(self);
  return from_buffer(PyBytes_AS_STRING(bytes.ptr()),
                     static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The filesystem path of os.fspath(path), encoded as the OS wants it.
py::bytes fs_path(const py::object &path) {
  PyObject *encoded = nullptr;
  // Accepts str, bytes and path-like objects and stores a new reference in `encoded`. It may run a
  // Python `__fspath__`, so callers do this before they release the GIL.
  if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::bytes>(encoded);
}

void save(FilterRef ref, const py::object &path) {
  FilterObject *self = ref.self;
  // `name` points into this object, so it has to outlive the library call below.
  const py::bytes encoded = fs_path(path);
  const char *name = PyBytes_AS_STRING(encoded.ptr());
  int code = 0;
  int saved_errno = 0;
  {
    // Counted as a batch, so that per-key adds of other threads enter the
    // room, where the save is alone: the file is the filter of one moment,
    // whatever other threads add meanwhile.
    const BatchScope scope(self, false);
    // The order of these three locals matters, as they are undone in reverse: the room is left
    // first, then the GIL comes back, then the batch is counted out. The counters are thus changed
    // under the GIL, and the wait for the room is made without it. Per-key checks stay outside the
    // room, as the save counts as no writer and both merely read.
    const py::gil_scoped_release release;
    const InRoom alone(self->room, Room::Mode::kAlone);
    code = self->split != nullptr  ? sbbf_save(self->split, name)
           : self->grow != nullptr ? sbbf_grow_save(self->grow, name)
                                   : bloom_save(&self->blocked, name);
    // Read at once: leaving the room and taking the GIL back may make system calls that overwrite
    // errno.
    saved_errno = errno;
  }
  if (code != BLOOM_OK) {
    raise_code(code, path.ptr(), saved_errno);
  }
}

py::object load(const py::object &path) {
  const py::bytes encoded = fs_path(path);
  const char *name = PyBytes_AS_STRING(encoded.ptr());
  // No Python object refers to this record yet, so opening needs neither a room nor a batch count,
  // just the released GIL.
  tarnwick_filter loaded{};
  int code = 0;
  int saved_errno = 0;
  {
    const py::gil_scoped_release release;
    // Read into memory, never mapped: a mapped file that another program
    // truncates would kill the interpreter with SIGBUS.
    code = tarnwick_open(&loaded, name, TARNWICK_OPEN_COPY);
    saved_errno = errno;
  }
  if (code != BLOOM_OK) {
    raise_code(code, path.ptr(), saved_errno);
  }
  return wrap_loaded(loaded);
}

void combine(FilterObject *dst, FilterObject *src, bool merge) {
  refuse_while_batches(dst);
  // The source, unlike the destination, may have batches in flight. This waits until the room is
  // free and then reads it between two groups of keys. The throws below give the room back as the
  // stack unwinds.
  const FilterLock still(src, FilterLock::Use::kSnapshot);
  if (dst->grow != nullptr || src->grow != nullptr) {
    // A union of slices would hold more than each was sized for, and the
    // chain's counts cannot tell keys the two have in common.
    throw py::value_error("growing filters cannot be combined: add one's keys to the other");
  }
  // With growing filters already refused, a null `split` means a blocked filter, so this is true
  // exactly when one operand is of either kind.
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
  // The result begins as a copy of `a`, and `b` is then folded into it, so neither operand
  // changes. The lock on `a` is gone before the one on `b` is taken: `a | b` in one thread and `b
  // | a` in another cannot wait for each other.
  py::object result = copy_of(a.self);
  combine(reinterpret_cast<FilterObject *>(result.ptr()), b.self, merge);
  return result;
}

py::object in_place(FilterRef a, FilterRef b, bool merge) {
  combine(a.self, b.self, merge);
  // Python binds the name on the left of `|=` to whatever the method returns, so the filter itself
  // must come back, with a reference added for the caller.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(a.self));
}

void clear(FilterRef ref) {
  // Once this passes, the GIL is held to the end and no batch is in flight, so the reset needs no
  // entry into the room.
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
  // A counted reference. The memoryview holds the BitsetView and that holds the filter, so the
  // bits stay allocated after the caller has dropped the filter.
  py::object filter;
};

py::object bitset(FilterRef ref) {
  if (ref.self->split == nullptr) {
    throw py::value_error(ref.self->grow != nullptr
                              ? "a growing filter has a bitset per slice, not one"
                              : "a blocked filter has no Parquet bitset");
  }
  // Two steps: the BitsetView becomes a Python object, then `memoryview` asks it for its buffer,
  // which the `def_buffer` function at the module's end supplies.
  py::object view = py::cast(
      BitsetView{py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(ref.self))});
  return py::memoryview(view);
}

py::object from_bitset(const py::object & /*cls*/, const py::buffer &buffer) {
  const ContiguousBytes bytes = contiguous_bytes(buffer);
  sbbf *split = nullptr;
  const int code = sbbf_from_bitset(&split, bytes.data, bytes.size);
  // Caught apart from the other codes so that the message can name the size rule: 64 bytes fits
  // it, while 0 or 40 does not.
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
  // Only a growing filter can change size during a batch, by adding a slice, so it alone is
  // locked. The other layouts keep their size: a split-block filter of 4 blocks gives 4 * 32 =
  // 128.
  if (ref.self->grow != nullptr) {
    const FilterLock lock(ref.self, FilterLock::Use::kRead);
    return static_cast<size_t>(sbbf_grow_bytes(ref.self->grow));
  }
  return ref.self->split != nullptr ? static_cast<size_t>(sbbf_blocks(ref.self->split)) * 32
                                    : static_cast<size_t>(ref.self->blocked.bytes);
}

long long bits_set(FilterRef ref) {
  // Held over the whole sum, so the slice count tested by the loop cannot change and no batch
  // writer sets bits between one slice and the next. Batch readers may run beside it.
  const FilterLock lock(ref.self, FilterLock::Use::kRead);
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
  // Zero entries means the size it was made for is unknown, which Python sees as None rather than
  // as a capacity of 0.
  const uint64_t entries = sbbf_entries(ref.self->split);
  return entries == 0 ? py::none() : py::object(py::int_(entries));
}

py::object error(FilterRef ref) {
  const double value = ref.self->split != nullptr  ? sbbf_error(ref.self->split)
                       : ref.self->grow != nullptr ? sbbf_grow_error(ref.self->grow)
                                                   : ref.self->blocked.error;
  // NaN is how a rate that is not known arrives here; it becomes None.
  return std::isnan(value) ? py::none() : py::object(py::float_(value));
}

double estimated_count(FilterRef ref) {
  const FilterLock lock(ref.self, FilterLock::Use::kRead);
  return ref.self->split != nullptr  ? sbbf_estimate_count(ref.self->split)
         : ref.self->grow != nullptr ? sbbf_grow_estimate_count(ref.self->grow)
                                     : bloom_estimate_count(&ref.self->blocked);
}

uint32_t slices(FilterRef ref) {
  // The caller must know that the filter is growing, as `repr` checks: `grow` is passed on without
  // a test.
  const FilterLock lock(ref.self, FilterLock::Use::kRead);
  return sbbf_grow_slices(ref.self->grow);
}

// len(f): the estimate rounded, as a Bloom filter keeps no count; a
// saturated filter (some block full) has none, which len() cannot say with
// a number.
Py_ssize_t estimated_len(FilterRef ref) {
  const double count = estimated_count(ref);
  // Written as a negated `<` so that NaN is refused along with infinity. The bound lies below
  // 2^63, about 9.22e18, so `llround` cannot overflow.
  if (!(count < 9.0e18)) {
    throw py::value_error(
        "the filter is saturated (some block has every bit set): the keys it holds cannot be "
        "estimated; estimated_count is inf");
  }
  return static_cast<Py_ssize_t>(std::llround(count));
}

bool same_split(const sbbf *a, const sbbf *b) {
  size_t a_bytes = 0;
  size_t b_bytes = 0;
  const void *a_bits = sbbf_bitset(a, &a_bytes);
  const void *b_bits = sbbf_bitset(b, &b_bytes);
  // The sizes are compared first, so `memcmp` does not read past the shorter bitset: 64 bytes
  // against 96 is false without touching a bit.
  return a_bytes == b_bytes && std::memcmp(a_bits, b_bits, a_bytes) == 0;
}

bool same_blocked(const bloom &a, const bloom &b) {
  // The shape has to match before the bits mean anything: the same bytes probed with another
  // number of hash functions answer differently. Equal `bytes` also bounds the `memcmp` at the
  // end.
  return a.bits == b.bits && a.bytes == b.bytes && a.hash_functions == b.hash_functions &&
         a.buckets == b.buckets && a.bucket_bytes == b.bucket_bytes &&
         std::memcmp(a.bit_array, b.bit_array, static_cast<size_t>(a.bytes)) == 0;
}

// Equal filters answer every key alike: the same layout, the same shape
// (blocks; a blocked filter's bits, buckets and probes; a chain's slices)
// and the same bits.  What they were sized for (capacity, error) is not
// compared: a filter from a bare bitset equals the one it was taken from.
bool equal(FilterObject *a, FilterObject *b) {
  // More than a shortcut: the two snapshot locks below would both want the same room alone, and
  // with a batch in flight the second would wait for the first without end.
  if (a == b) {
    return true;
  }
  // Comparing which pointers are null compares the layouts: split-block, growing, or blocked when
  // both are null. The branches below can then test `a` alone.
  if ((a->split == nullptr) != (b->split == nullptr) ||
      (a->grow == nullptr) != (b->grow == nullptr)) {
    return false;
  }
  // Both held still; taken in address order, so that two threads comparing
  // the same pair cannot each hold one and wait for the other.
  FilterObject *first = std::less<FilterObject *>()(a, b) ? a : b;
  const FilterLock hold_first(first, FilterLock::Use::kSnapshot);
  const FilterLock hold_second(first == a ? b : a, FilterLock::Use::kSnapshot);
  if (a->split != nullptr) {
    return same_split(a->split, b->split);
  }
  if (a->grow != nullptr) {
    const uint32_t slices = sbbf_grow_slices(a->grow);
    // Starts false when the slice counts differ, so the loop does not run at all and no slice
    // beyond the end of the shorter chain is asked for. Otherwise it stops at the first slice that
    // differs.
    bool same = slices == sbbf_grow_slices(b->grow);
    for (uint32_t i = 0; i < slices && same; ++i) {
      same = same_split(sbbf_grow_slice(a->grow, i), sbbf_grow_slice(b->grow, i));
    }
    return same;
  }
  return same_blocked(a->blocked, b->blocked);
}

std::string repr(FilterRef ref) {
  // Each helper called here enters the room for itself and leaves again. Do not hold a FilterLock
  // across them: an arrival that finds others waiting waits for the room to empty, so a nested
  // entry could wait for its own thread.
  const double bits = static_cast<double>(nbytes(ref)) * 8;
  const py::object cap = capacity(ref);
  const py::object err = error(ref);
  char fill[32];
  // The share of set bits: 256 set in a 128-byte filter gives 100 * 256 / 1024, printed as 25.0%.
  std::snprintf(fill, sizeof fill, "%.1f%%", 100.0 * static_cast<double>(bits_set(ref)) / bits);
  const std::string growing =
      ref.self->grow != nullptr ? " growing slices=" + std::to_string(slices(ref)) : std::string();
  return "<tarnwick.Filter layout='" + std::string(is_blocked(ref.self) ? "blocked" : "sbbf") +
         "'" + growing + " capacity=" + py::repr(cap).cast<std::string>() +
         " error=" + py::repr(err).cast<std::string>() + " nbytes=" + std::to_string(nbytes(ref)) +
         " fill=" + fill + ">";
}

template <typename Function, typename... Extra>
void method(py::handle type, const char *name, Function &&function, const Extra &...extra) {
  // `is_method` makes the function bind its instance as Python methods do. `sibling` passes any
  // attribute already under that name, so that a second pybind11 function would be added as an
  // overload.
  const py::cpp_function cf(std::forward<Function>(function), py::name(name), py::is_method(type),
                            py::sibling(py::getattr(type, name, py::none())), extra...);
  // Setting a special name such as `__or__` or `__len__` on a heap type also updates the matching
  // type slot, which is how the operators and `len()` reach these functions.
  py::setattr(type, name, cf);
}

template <typename Function>
void property(py::handle type, const char *name, Function &&function, const char *doc) {
  // Made without `is_method`: a property calls its getter with the instance as an ordinary first
  // argument.
  const py::cpp_function getter(std::forward<Function>(function), py::name(name));
  py::setattr(
      type, name,
      py::module_::import("builtins").attr("property")(getter, py::none(), py::none(), doc));
}

template <typename Function>
void class_method(py::handle type, const char *name, Function &&function, const char *doc,
                  const py::arg &arg) {
  // `cls` has to be named too: once arguments are annotated, pybind11 wants an annotation for each
  // parameter and supplies the first one itself only for methods.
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
  // The memo argument is accepted and ignored, since a filter contains no Python objects that a
  // deep copy would have to follow.
  method(type, "__deepcopy__", [](FilterRef ref, py::handle) { return copy_of(ref.self); });
  method(
      type, "__bytes__", [](FilterRef ref) { return to_bytes(ref.self); },
      "The filter in tarnwick's file format, as save() writes it.");
  // Pickles as a call of `from_bytes` on the serialized filter, so a pickle holds the same bytes
  // as `bytes(f)` and unpickling goes through the same parsing.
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
  // With `is_operator`, an operand that is not a filter gives NotImplemented instead of TypeError;
  // Python then falls back to identity, so `f == 3` is False.
  method(
      type, "__eq__", [](FilterRef a, FilterRef b) { return equal(a.self, b.self); },
      py::is_operator());
  method(
      type, "__ne__", [](FilterRef a, FilterRef b) { return !equal(a.self, b.self); },
      py::is_operator());
  // Equal by value and mutable, as a set: not hashable.
  py::setattr(type, "__hash__", py::none());
  method(type, "__len__", &estimated_len,
         "len(f): the distinct keys added, estimated from the fill and rounded (within a few "
         "per cent up to the capacity; repeats are not counted).  ValueError for a saturated "
         "filter.");
  // Without this, truth testing would fall back on `__len__`, which raises ValueError for a
  // saturated filter.
  method(
      type, "__bool__", [](FilterRef ref) { return bits_set(ref) != 0; },
      "False for a filter that holds no key (every add sets bits), as an empty set.");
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
  property(type, "estimated_count", &estimated_count,
           "Distinct keys added, estimated from the fill (inf when some block is full).");
  property(
      type, "estimated_error",
      [](FilterRef ref) {
        const FilterLock lock(ref.self, FilterLock::Use::kRead);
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
  m.attr("__version__") = TARNWICK_VERSION_STRING;
  // Must come first: `add_methods` below looks the type up as the module's `Filter` attribute.
  if (!tarnwick_python::add_filter_type(m.ptr())) {
    throw py::error_already_set();
  }
  // Registers BitsetView so that `bitset` can convert one to Python. It has no constructor there,
  // so instances come from `bitset` alone.
  py::class_<tarnwick_python::BitsetView>(m, "_BitsetView", py::buffer_protocol())
      .def_buffer([](tarnwick_python::BitsetView &view) {
        size_t bytes = 0;
        const void *data =
            sbbf_bitset(reinterpret_cast<FilterObject *>(view.filter.ptr())->split, &bytes);
        // One dimension of unsigned bytes with stride 1, over the filter's own memory and not a
        // copy. The final `true` marks it read-only, which is what makes the `const_cast`
        // acceptable. `split` is not null here, as `bitset` refuses the other layouts.
        return py::buffer_info(const_cast<void *>(data), 1, "B", 1,
                               {static_cast<py::ssize_t>(bytes)}, {1}, true);
      });
  tarnwick_python::add_methods(m, m.attr("Filter"));
}
