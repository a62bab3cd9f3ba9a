// The filter type and its per-key methods, against the CPython API: add()
// (METH_O), `in` (sq_contains) and update() (METH_FASTCALL).  Each call turns
// the key into bytes (keys.h) and makes one library call; nothing allocates.
#include "core.h"

#include <climits>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include "keys.h"
#include "results.h"

namespace tarnwick_python {

namespace {

// Null until add_filter_type() runs, so nothing may create or test a filter before then:
// new_object() allocates from this type and is_filter() compares against it.
PyTypeObject *the_type = nullptr;

// The blocked calls take the length as an int, so this must pass before the cast: 2147483648 does
// not fit and would arrive as a negative length. The exception is set here, and callers only
// return their own error value.
bool blocked_length(size_t len) {
  if (len > static_cast<size_t>(INT_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "a blocked filter's key is at most 2147483647 bytes");
    return false;
  }
  return true;
}

// Room for the UTF-8 of a per-key call's non-ASCII string made in place:
// 64 code points and more.
constexpr size_t kKeyUtf8 = 256;

PyObject *filter_add(PyObject *self, PyObject *key) {
  KeyBytes bytes{};
  unsigned char utf8[kKeyUtf8];
  Utf8Scratch scratch{utf8, sizeof utf8};
  if (!key_bytes(key, bytes, &scratch)) {
    return nullptr;
  }
  const int result = add_bytes(reinterpret_cast<FilterObject *>(self), bytes.data, bytes.len);
  if (result < 0) {
    return nullptr;
  }
  return PyBool_FromLong(result);
}

int filter_contains(PyObject *self, PyObject *key) {
  KeyBytes bytes{};
  unsigned char utf8[kKeyUtf8];
  Utf8Scratch scratch{utf8, sizeof utf8};
  if (!key_bytes(key, bytes, &scratch)) {
    return -1;
  }
  return check_bytes(reinterpret_cast<FilterObject *>(self), bytes.data, bytes.len);
}

// update() adds a group of keys with one batch call, so the library hashes
// several keys and fetches their blocks before it sets any (the batch's
// prefetch hides most of a cache miss per key).  Items of an iterator are
// held until their group is added; those of a list or tuple are held by it,
// and no Python code runs meanwhile that could change it.
constexpr Py_ssize_t kGroup = 256;
// The group's non-ASCII strings' UTF-8, made in place (32 bytes a key; a string
// past the room is encoded by CPython).  update() keeps its group on the
// stack, about 22 KiB with this, within the 32 KiB a thread may be given.
constexpr size_t kGroupUtf8 = 8192;
// Objects of a list or tuple are fetched this many items ahead: in an order
// unlike the one they were made in, each is a cache miss, which the fetch
// overlaps with the keys before.  Three lines of each: a compact str's
// characters start 48 (ASCII) or 72 bytes past its header, so a key of 30
// characters ends in the second or third line.  Measured on a million
// shuffled real strings: 69 ns a key fetching nothing ahead, 61 fetching two
// lines, 39 fetching three; 8 to 64 items ahead alike within the noise.
constexpr Py_ssize_t kAhead = 32;

struct Group {
  KeyBytes keys[kGroup];
  unsigned char utf8[kGroupUtf8];
  Utf8Scratch scratch{utf8, kGroupUtf8};
  const void *data[kGroup];
  size_t lens[kGroup];
  int int_lens[kGroup];
  int results[kGroup];
  PyObject *held[kGroup];
  Py_ssize_t count = 0;
  Py_ssize_t held_count = 0;
  // update(threads=N) of a split-block filter: the keys' hashes, kept for
  // sbbf_add_parallel_hash_batch() (see add_pending()); null otherwise.
  std::vector<uint64_t> *pending = nullptr;
  unsigned threads = 1;
};

// Hashes kept for one parallel add (16 MiB): enough to share out among the
// threads, few enough to keep a list's memory beside it small.
constexpr size_t kPendingHashes = size_t{1} << 21;

// The kept hashes through the parallel build, with the GIL released: one
// writer on threads of its own, so it is alone in the room, and per-key adds
// of other threads wait for it (core.h).
void add_pending(FilterObject *self, Group &group) {
  std::vector<uint64_t> &pending = *group.pending;
  if (pending.empty()) {
    return;
  }
  const BatchScope scope(self, true);
  Py_BEGIN_ALLOW_THREADS {
    const InRoom alone(self->room, Room::Mode::kAlone);
    sbbf_add_parallel_hash_batch(self->split, pending.data(), pending.size(), group.threads,
                                 nullptr);
  }
  Py_END_ALLOW_THREADS pending.clear();
}

// The group through the library now: false when a growing filter could not
// make a slice (the keys before the one that needed it are added).
bool add_now(FilterObject *self, Group &group, size_t count) {
  const FilterLock lock(self, FilterLock::Use::kAdd);
  if (self->split != nullptr) {
    if (lock.concurrent()) {
      sbbf_add_concurrent_batch(self->split, group.data, group.lens, count, nullptr);
    } else {
      sbbf_add_batch(self->split, group.data, group.lens, count, nullptr);
    }
    return true;
  }
  if (self->grow != nullptr) {
    sbbf_grow_add_batch(self->grow, group.data, group.lens, count, group.results);
    for (size_t i = 0; i < count; ++i) {
      if (group.results[i] == -1) {
        return false;
      }
    }
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    group.int_lens[i] = static_cast<int>(group.lens[i]);
  }
  bloom_add_batch(&self->blocked, group.data, group.int_lens, static_cast<int>(count), nullptr);
  return true;
}

// False with MemoryError set when a growing filter could not make a slice
// (the keys before the one that needed it are added).  With `pending` the
// keys are only hashed, into room reserved for them (filter_update()), since
// their bytes may be the held items' own, released here.
bool add_group(FilterObject *self, Group &group) {
  const auto count = static_cast<size_t>(group.count);
  bool ok = true;
  if (group.pending != nullptr) {
    for (size_t i = 0; i < count; ++i) {
      group.pending->push_back(sbbf_hash(group.data[i], group.lens[i]));
    }
    if (group.pending->size() >= kPendingHashes) {
      add_pending(self, group);
    }
  } else {
    ok = add_now(self, group, count);
  }
  for (Py_ssize_t i = 0; i < group.held_count; ++i) {
    Py_DECREF(group.held[i]);
  }
  group.count = 0;
  group.held_count = 0;
  group.scratch = {group.utf8, kGroupUtf8};
  if (!ok) {
    PyErr_SetString(PyExc_MemoryError, "the growing filter could not make its next slice");
  }
  return ok;
}

bool group_key(FilterObject *self, Group &group, PyObject *key) {
  KeyBytes &bytes = group.keys[group.count];
  if (!key_bytes(key, bytes, &group.scratch) || (is_blocked(self) && !blocked_length(bytes.len))) {
    return false;
  }
  group.data[group.count] = bytes.data;
  group.lens[group.count] = bytes.len;
  return ++group.count < kGroup || add_group(self, group);
}

bool update_one(FilterObject *self, PyObject *iterable, Group &group) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    PyObject **items = PySequence_Fast_ITEMS(iterable);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(iterable);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (i + kAhead < size) {
        const auto *ahead = reinterpret_cast<const char *>(items[i + kAhead]);
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
        __builtin_prefetch(ahead + 128);
      }
      if (!group_key(self, group, items[i])) {
        return false;
      }
    }
    return true;
  }
  PyObject *iterator = PyObject_GetIter(iterable);
  if (iterator == nullptr) {
    return false;
  }
  bool ok = true;
  while (ok) {
    PyObject *item = PyIter_Next(iterator);
    if (item == nullptr) {
      ok = PyErr_Occurred() == nullptr;
      break;
    }
    group.held[group.held_count++] = item;
    ok = group_key(self, group, item);
  }
  Py_DECREF(iterator);
  return ok;
}

// threads=N, the one keyword: 0 or more, else -1 with the exception set.
long update_threads(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  const Py_ssize_t given = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  long threads = 1;
  for (Py_ssize_t k = 0; k < given; ++k) {
    PyObject *name = PyTuple_GET_ITEM(kwnames, k);
    if (PyUnicode_CompareWithASCIIString(name, "threads") != 0) {
      PyErr_Format(PyExc_TypeError, "update() got an unexpected keyword argument '%U'", name);
      return -1;
    }
    PyObject *value = args[nargs + k];
    if (!PyLong_Check(value)) {
      PyErr_Format(PyExc_TypeError, "threads must be an int, not %.200s", Py_TYPE(value)->tp_name);
      return -1;
    }
    threads = PyLong_AsLong(value);
    if (threads == -1 && PyErr_Occurred() != nullptr) {
      return -1;
    }
    if (threads < 0 || threads > 1024) {
      PyErr_SetString(PyExc_ValueError, "threads must be 0 (one per processor) to 1024");
      return -1;
    }
  }
  return threads;
}

PyObject *filter_update(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  auto *self = reinterpret_cast<FilterObject *>(self_object);
  const long threads = update_threads(args, nargs, kwnames);
  if (threads < 0) {
    return nullptr;
  }
  // On the stack: about 14 KiB, no allocation per call (with threads: the
  // kept hashes, 16 MiB at most).
  Group group;
  std::vector<uint64_t> pending;
  if (threads != 1 && self->split != nullptr) {
    try {
      pending.reserve(kPendingHashes + kGroup);
    } catch (const std::bad_alloc &) {
      return PyErr_NoMemory();
    }
    group.pending = &pending;
    group.threads = static_cast<unsigned>(threads);
  }
  bool ok = true;
  for (Py_ssize_t i = 0; i < nargs && ok; ++i) {
    ok = update_one(self, args[i], group);
  }
  // The keys grouped before an error are added, as set.update() keeps the
  // items before one that fails.
  ok = add_group(self, group) && ok;
  if (group.pending != nullptr) {
    add_pending(self, group);
  }
  if (!ok) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// A refused split-block size whose arguments were in range: the array it
// needs is past the layout's 2^31 - 1 blocks of 32 bytes (64 GiB), or
// could not be allocated.
void split_refused(int code, long long capacity, double error, const char *what) {
  if (code != BLOOM_E_ARGUMENT) {
    set_result_error(code);
    return;
  }
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", error);
  PyErr_Format(PyExc_ValueError,
               "%s: a %s holds at most 2^31 - 1 blocks of 32 bytes (64 GiB), too few for %lld "
               "keys at error %s",
               bloom_strerror(code), what, capacity, rate);
}

PyObject *filter_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"capacity", "error", "layout", "growing", nullptr};
  PyObject *capacity_object = nullptr;
  double error = 0;
  const char *layout = "sbbf";
  int growing = 0;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "Od|$sp:Filter", const_cast<char **>(keywords),
                                  &capacity_object, &error, &layout, &growing) == 0) {
    return nullptr;
  }
  if (!PyLong_Check(capacity_object)) {
    PyErr_Format(PyExc_TypeError, "capacity must be an int, not %.200s",
                 Py_TYPE(capacity_object)->tp_name);
    return nullptr;
  }
  int overflow = 0;
  const long long capacity = PyLong_AsLongLongAndOverflow(capacity_object, &overflow);
  if (capacity == -1 && PyErr_Occurred() != nullptr) {
    return nullptr;
  }
  const bool split = std::string_view(layout) == "sbbf";
  if (!split && std::string_view(layout) != "blocked") {
    PyErr_Format(PyExc_ValueError, "layout must be 'sbbf' or 'blocked', not '%s'", layout);
    return nullptr;
  }
  const long long limit = split ? LLONG_MAX : INT_MAX;
  if (overflow != 0 || capacity < 1 || capacity > limit || !(error > 0 && error < 1)) {
    PyErr_Format(PyExc_ValueError, "%s: capacity must be 1 to %lld and error inside (0, 1)",
                 bloom_strerror(BLOOM_E_ARGUMENT), limit);
    return nullptr;
  }
  (void)type;
  if (growing != 0) {
    if (!split) {
      PyErr_SetString(PyExc_ValueError,
                      "a growing filter is made of split-block slices: "
                      "growing=True takes layout='sbbf'");
      return nullptr;
    }
    sbbf_grow *filter = nullptr;
    const int code = sbbf_grow_init(&filter, static_cast<uint64_t>(capacity), error, 0);
    if (code != BLOOM_OK) {
      split_refused(code, capacity, error, "growing filter's first slice");
      return nullptr;
    }
    return wrap_grow(filter);
  }
  if (split) {
    sbbf *filter = nullptr;
    const int code = sbbf_init(&filter, static_cast<uint64_t>(capacity), error);
    if (code != BLOOM_OK) {
      split_refused(code, capacity, error, "split-block filter");
      return nullptr;
    }
    return wrap_split(filter);
  }
  bloom record{};
  if (bloom_init_accurate(&record, static_cast<int>(capacity), error, 0) != 0) {
    // Refused after the checks above: the rate is out of this layout's reach,
    // or the array could not be allocated.
    if (record.bit_array == nullptr && record.bits > 0) {
      PyErr_SetString(PyExc_MemoryError, bloom_strerror(BLOOM_E_NOMEM));
    } else {
      PyErr_Format(PyExc_ValueError, "%s: no blocked filter of %lld keys reaches that error",
                   bloom_strerror(BLOOM_E_ARGUMENT), capacity);
    }
    return nullptr;
  }
  return wrap_blocked(record);
}

void filter_dealloc(PyObject *self_object) {
  auto *self = reinterpret_cast<FilterObject *>(self_object);
  sbbf_free(self->split);
  sbbf_grow_free(self->grow);
  bloom_free(&self->blocked);
  delete self->room;
  PyTypeObject *type = Py_TYPE(self_object);
  type->tp_free(self_object);
  Py_DECREF(type);
}

PyMethodDef filter_methods[] = {
    {"add", filter_add, METH_O,
     "add($self, key, /)\n--\n\n"
     "Adds the key; returns True when it was possibly present already (every\n"
     "bit of it was set: nothing changed), False when it was certainly new."},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(filter_update)),
     METH_FASTCALL | METH_KEYWORDS,
     "update($self, /, *iterables, threads=1)\n--\n\n"
     "Adds every key of each iterable (as set.update()).  On an error the keys\n"
     "before the failing one are added.  Holds the GIL; add_many() takes a\n"
     "NumPy array without it.  threads: a split-block filter's keys are hashed\n"
     "as they are read and added by that many threads of the library's own\n"
     "(0: one per processor), two million at a time, the GIL released."},
    {nullptr, nullptr, 0, nullptr}};

const char filter_doc[] =
    "Filter(capacity, error, *, layout='sbbf', growing=False)\n--\n\n"
    "A Bloom filter sized for `capacity` distinct keys at false-positive rate\n"
    "`error`.  layout='sbbf' (the default) is Parquet's split-block filter: one\n"
    "32-byte block per key, XXH64, about 10.5 bits per key at 1 %; 'blocked' is\n"
    "the library's blocked layout sized by bloom_init_accurate().  growing=True\n"
    "makes a chain of split-block slices that takes any number of keys at that\n"
    "rate: `capacity` keys go to its first slice, each next slice takes twice\n"
    "as many.\n\n"
    "Keys are bytes, bytearray and memoryview (as they are), str (UTF-8), int\n"
    "(8 bytes little-endian, signed 64-bit) and float (8-byte IEEE 754): the same\n"
    "key gives the same answer in every process, release and tarnwick tool.\n"
    "1 and 1.0 are different keys, as are 0.0 and -0.0.";

PyType_Slot filter_slots[] = {{Py_tp_new, reinterpret_cast<void *>(filter_new)},
                              {Py_tp_dealloc, reinterpret_cast<void *>(filter_dealloc)},
                              {Py_tp_methods, filter_methods},
                              {Py_sq_contains, reinterpret_cast<void *>(filter_contains)},
                              {Py_tp_doc, const_cast<char *>(filter_doc)},
                              {0, nullptr}};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass Filter, which is why filter_new() can
// ignore its `type` argument and is_filter() can test for the exact type.
PyType_Spec filter_spec = {"tarnwick.Filter", sizeof(FilterObject), 0, Py_TPFLAGS_DEFAULT,
                           filter_slots};

FilterObject *new_object() {
  auto *self = PyObject_New(FilterObject, the_type);
  if (self == nullptr) {
    return nullptr;
  }
  self->split = nullptr;
  self->grow = nullptr;
  self->blocked = bloom{};
  self->batch_writers = 0;
  self->batches = 0;
  self->room = new (std::nothrow) Room;
  if (self->room == nullptr) {
    Py_DECREF(self);
    PyErr_NoMemory();
    return nullptr;
  }
  return self;
}

}  // namespace

PyTypeObject *filter_type() { return the_type; }

bool is_filter(PyObject *object) { return Py_IS_TYPE(object, the_type); }

// Takes ownership of `split` in every case: on failure it is freed here, so the caller must not
// free it again. The other two wrap functions follow the same rule.
PyObject *wrap_split(sbbf *split) {
  FilterObject *self = new_object();
  if (self == nullptr) {
    sbbf_free(split);
    return nullptr;
  }
  self->split = split;
  return reinterpret_cast<PyObject *>(self);
}

PyObject *wrap_grow(sbbf_grow *grow) {
  FilterObject *self = new_object();
  if (self == nullptr) {
    sbbf_grow_free(grow);
    return nullptr;
  }
  self->grow = grow;
  return reinterpret_cast<PyObject *>(self);
}

PyObject *wrap_blocked(const bloom &blocked) {
  FilterObject *self = new_object();
  if (self == nullptr) {
    // bloom_free() needs a record it may modify and the parameter is const; the copy refers to the
    // same bit array, so freeing it releases the caller's.
    bloom record = blocked;
    bloom_free(&record);
    return nullptr;
  }
  self->blocked = blocked;
  return reinterpret_cast<PyObject *>(self);
}

int add_bytes(FilterObject *self, const void *data, size_t len) {
  if (is_blocked(self) && !blocked_length(len)) {
    return -1;
  }
  const FilterLock lock(self, FilterLock::Use::kAdd);
  if (self->split != nullptr) {
    return lock.concurrent() ? sbbf_add_concurrent(self->split, data, len)
                             : sbbf_add(self->split, data, len);
  }
  if (self->grow != nullptr) {
    const int result = sbbf_grow_add(self->grow, data, len);
    if (result < 0) {
      PyErr_SetString(PyExc_MemoryError, "the growing filter could not make its next slice");
    }
    return result;
  }
  return bloom_add(&self->blocked, data, static_cast<int>(len));
}

int check_bytes(FilterObject *self, const void *data, size_t len) {
  if (is_blocked(self) && !blocked_length(len)) {
    return -1;
  }
  const FilterLock lock(self, FilterLock::Use::kRead);
  if (self->split != nullptr) {
    return sbbf_check(self->split, data, len);
  }
  return self->grow != nullptr ? sbbf_grow_check(self->grow, data, len)
                               : bloom_check(&self->blocked, data, static_cast<int>(len));
}

void Room::enter(Mode mode) {
  std::unique_lock<std::mutex> hold(mutex_);
  ++waiting_;
  changed_.wait(hold, [&] {
    return inside_ == 0 || (mode != Mode::kAlone && mode_ == mode && waiting_ == 1);
  });
  --waiting_;
  mode_ = mode;
  ++inside_;
}

bool Room::enter_writer() {
  std::unique_lock<std::mutex> hold(mutex_);
  if (inside_ == 0 && waiting_ == 0) {
    mode_ = Mode::kAlone;
    inside_ = 1;
    return true;
  }
  ++waiting_;
  changed_.wait(hold, [&] { return inside_ == 0 || (mode_ == Mode::kWriters && waiting_ == 1); });
  --waiting_;
  mode_ = Mode::kWriters;
  ++inside_;
  return false;
}

void Room::leave() {
  const std::lock_guard<std::mutex> hold(mutex_);
  if (--inside_ == 0) {
    mode_ = Mode::kEmpty;
    changed_.notify_all();
  }
}

bool add_filter_type(PyObject *module) {
  PyObject *type = PyType_FromModuleAndSpec(module, &filter_spec, nullptr);
  if (type == nullptr) {
    return false;
  }
  the_type = reinterpret_cast<PyTypeObject *>(type);
  Py_INCREF(type);  // the module-wide pointer keeps its own reference
  // PyModule_AddObject() takes over a reference only when it succeeds, so on failure that one is
  // dropped by hand, while the one behind `the_type` remains.
  if (PyModule_AddObject(module, "Filter", type) != 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

}  // namespace tarnwick_python
