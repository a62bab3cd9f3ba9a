// The Python object of a filter and the operations the rest of the module
// shares.  The object is a plain CPython heap type (not a pybind11 class):
// its per-key methods are reached through METH_O and sq_contains, which cost
// a few nanoseconds where a pybind11 dispatch costs about 200, as much as
// set.add() altogether.  The cold methods are pybind11 functions attached to
// the same type (module.cpp).
#ifndef TARNWICK_PYTHON_CORE_H
#define TARNWICK_PYTHON_CORE_H

#include <Python.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "tarnwick/bloom.h"
#include "tarnwick/sbbf.h"
#include "tarnwick/sbbf_grow.h"

namespace tarnwick_python {

// Who is using a filter's array while the GIL is released: readers (any
// number, with the plain checks), concurrent split-block writers (any
// number, with the library's concurrent adds), or one user alone (a plain
// writer, a snapshot).  The library lets plain checks run together and
// concurrent adds run together, never the one beside the other or beside a
// plain add; the room keeps to that.  An arrival that finds others waiting
// waits for the room to empty, so neither kind starves the other.
class Room {
 public:
  enum class Mode { kEmpty, kReaders, kWriters, kAlone };
  // Waits until the room may take `mode` (kReaders, kWriters or kAlone).
  void enter(Mode mode);
  // A split-block writer: alone (returns true, to add with the plain forms)
  // when the room is empty and nobody waits; otherwise among the concurrent
  // writers (false).
  bool enter_writer();
  void leave();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::kEmpty;
  int inside_ = 0;
  int waiting_ = 0;
};

// A filter of one of three kinds: `split` is set for the split-block layout,
// `grow` for a growing filter (a chain of split-block slices), else `blocked`
// is a ready record.
//
// Threads.  The counters change only while the GIL is held: a batch call
// counts itself in before it releases the GIL and out after it has it back,
// so code running under the GIL sees exactly the batches in flight.
//
// `room` orders every use of the array made without the GIL, and, while
// batch writers are in flight, every use made with it.  A batch writer
// enters for each group of keys: a blocked filter's words are rewritten whole
// and a growing filter may add a slice, so theirs go alone; a split-block
// writer goes alone when it finds the room empty (the plain batch: the
// concurrent forms cost about four times as much per new key on one thread)
// and else joins the concurrent writers.  A batch reader enters as a reader
// for each group.  With batches in flight, per-key adds enter as batch
// writers do, and with batch writers in flight per-key checks enter as
// readers; otherwise the GIL alone orders them.  The operations that rewrite the whole array refuse
// with BufferError while any batch is in flight.
//
// What serializes a filter (bytes, copy, pickle, `|`, ==, save) is alone in
// the room from the size it takes to the last byte it writes: a snapshot of
// one moment.  A save, which runs without the GIL, counts itself as a batch
// first, so that per-key adds of other threads enter the room too.
struct FilterObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  sbbf *split;
  sbbf_grow *grow;
  bloom blocked;
  int batch_writers;
  int batches;
  Room *room;
};

// Enters the room for a call made with the GIL held while batches are in
// flight: a write or snapshot while any batch is, a read while batch writers
// are (otherwise the GIL alone orders every use).  The GIL is
// released while waiting, since a batch in the room needs nothing from
// Python to leave it; every wait for the room is made without the GIL, so one
// inside waiting for the GIL cannot deadlock against it.
//   kAdd       as a batch writer of the filter's layout;
//   kRead      as a reader;
//   kSnapshot  alone: no writer runs until it ends, so a size taken under it
//              still holds when the bytes are written.
class FilterLock {
 public:
  enum class Use { kAdd, kRead, kSnapshot };
  FilterLock(FilterObject *self, Use use) {
    if ((use == Use::kRead ? self->batch_writers : self->batches) == 0) {
      return;
    }
    room_ = self->room;
    Py_BEGIN_ALLOW_THREADS if (use == Use::kRead) { room_->enter(Room::Mode::kReaders); }
    else if (use == Use::kAdd && self->split != nullptr) {
      concurrent_ = !room_->enter_writer();
    }
    else {
      room_->enter(Room::Mode::kAlone);
    }
    Py_END_ALLOW_THREADS
  }
  ~FilterLock() {
    if (room_ != nullptr) {
      room_->leave();
    }
  }
  FilterLock(const FilterLock &) = delete;
  FilterLock &operator=(const FilterLock &) = delete;

  // Whether split-block adds must take the concurrent forms.
  bool concurrent() const { return concurrent_; }

 private:
  Room *room_ = nullptr;
  bool concurrent_ = false;
};

// In the room for as long as it lives, entered without the GIL.
class InRoom {
 public:
  InRoom(Room *room, Room::Mode mode) : room_(room) { room_->enter(mode); }
  ~InRoom() { room_->leave(); }
  InRoom(const InRoom &) = delete;
  InRoom &operator=(const InRoom &) = delete;

 private:
  Room *room_;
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
