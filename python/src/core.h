// The Python object of a filter and the operations the rest of the module
// shares.  The object is a plain CPython heap type (not a pybind11 class):
// its per-key methods are reached through METH_O and sq_contains, which cost
// a few nanoseconds where a pybind11 dispatch costs about 200, as much as
// set.add() altogether.  The cold methods are pybind11 functions attached to
// the same type (module.cpp).
#ifndef TARNWICK_PYTHON_CORE_H
#define TARNWICK_PYTHON_CORE_H

#include <Python.h>

#include <cstddef>
#include <shared_mutex>

#include "tarnwick/bloom.h"
#include "tarnwick/sbbf.h"
#include "tarnwick/sbbf_grow.h"

namespace tarnwick_python {

// A filter of one of three kinds: `split` is set for the split-block layout,
// `grow` for a growing filter (a chain of split-block slices), else `blocked`
// is a ready record.
//
// Threads.  The counters change only while the GIL is held: a batch call
// counts itself in before it releases the GIL and out after it has it back,
// so code running under the GIL sees exactly the batches in flight.
//
// `writes` orders the writers.  A blocked filter's words are rewritten whole
// and a growing filter may add a slice, so each group of their batch adds
// holds `writes` exclusively, and so do per-key adds while batch writers are
// in flight.  A split-block batch writer
// takes `writes` exclusively when no other writer holds it and then adds with
// the library's plain batch; otherwise it shares it and adds with the
// concurrent forms, which any number of threads may run at once.  One thread
// alone thus gets the plain speed (the concurrent forms cost about four times
// as much per new key on one thread), and several share the filter at once.
// While batch writers are in flight, split-block per-key adds share `writes`
// and use the concurrent add.  The operations that rewrite the whole array
// refuse with BufferError while any batch is in flight.
//
// Reads of a blocked or growing filter share `writes` while writers are in
// flight (a growing filter's chain may gain a slice under them).  What
// serializes a filter (bytes, copy, pickle, `|`, ==, save) holds `writes`
// exclusively from the size it takes to the last byte it writes: a snapshot
// of one moment.  A save, which runs without the GIL, counts itself as a
// writer first, so that per-key adds of other threads take `writes` too.
struct FilterObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  sbbf *split;
  sbbf_grow *grow;
  bloom blocked;
  int batch_writers;
  int batches;
  std::shared_mutex *writes;
};

// Holds `writes` for a call made with the GIL held while batch writers are
// in flight (with none in flight the GIL alone orders every use).  The GIL is
// released while waiting, since a batch holding `writes` needs nothing from
// Python to finish its group; every wait for `writes` is made without the
// GIL, so a holder waiting for the GIL cannot deadlock against it.
//   kAdd       exclusively for a blocked or growing filter, shared for a
//              split-block one (whose adds then take the concurrent forms);
//   kRead      shared for a blocked or growing filter, whose writers rewrite
//              whole words or add slices under the exclusive lock; nothing
//              for a split-block one, read with the concurrent check;
//   kSnapshot  exclusively for every layout: no writer runs until it ends,
//              so a size taken under it still holds when the bytes are
//              written.
class FilterLock {
 public:
  enum class Use { kAdd, kRead, kSnapshot };
  FilterLock(FilterObject *self, Use use) {
    if (self->batch_writers == 0 || (use == Use::kRead && self->split != nullptr)) {
      return;
    }
    mutex_ = self->writes;
    shared_ = use == Use::kRead || (use == Use::kAdd && self->split != nullptr);
    Py_BEGIN_ALLOW_THREADS if (shared_) { mutex_->lock_shared(); }
    else {
      mutex_->lock();
    }
    Py_END_ALLOW_THREADS
  }
  ~FilterLock() {
    if (mutex_ != nullptr && shared_) {
      mutex_->unlock_shared();
    } else if (mutex_ != nullptr) {
      mutex_->unlock();
    }
  }
  FilterLock(const FilterLock &) = delete;
  FilterLock &operator=(const FilterLock &) = delete;

  // Whether split-block adds must take the concurrent forms.
  bool concurrent() const { return mutex_ != nullptr && shared_; }

 private:
  std::shared_mutex *mutex_ = nullptr;
  bool shared_ = false;
};

// Counts a call in as a batch (and a writer) for as long as it lives: made
// before the GIL is released, destroyed after it is back.
class BatchScope {
 public:
  BatchScope(FilterObject *self, bool writer) : self_(self), writer_(writer) {
    ++self_->batches;
    self_->batch_writers += writer_ ? 1 : 0;
  }
  ~BatchScope() {
    --self_->batches;
    self_->batch_writers -= writer_ ? 1 : 0;
  }
  BatchScope(const BatchScope &) = delete;
  BatchScope &operator=(const BatchScope &) = delete;

 private:
  FilterObject *self_;
  bool writer_;
};

inline bool is_blocked(const FilterObject *self) {
  return self->split == nullptr && self->grow == nullptr;
}

PyTypeObject *filter_type();
bool is_filter(PyObject *object);

// A new Python object owning `split` (or a copy of the ready record
// `blocked`); on failure the filter is released and NULL returned with
// MemoryError set.
PyObject *wrap_split(sbbf *split);
PyObject *wrap_blocked(const bloom &blocked);
PyObject *wrap_grow(sbbf_grow *grow);

// Creates the type (once, at module import) and adds it to the module as
// `Filter`.  False with an exception set on failure.
bool add_filter_type(PyObject *module);

// Adds or checks one element of `len` bytes with the GIL held: the
// library's result, or -1 with an exception set: OverflowError for a blocked
// filter's key above 2^31 - 1 bytes, MemoryError when a growing filter
// cannot make its next slice.
int add_bytes(FilterObject *self, const void *data, size_t len);
int check_bytes(FilterObject *self, const void *data, size_t len);

}  // namespace tarnwick_python

#endif  // TARNWICK_PYTHON_CORE_H
