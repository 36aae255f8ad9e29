// The one reader of batches of vectors given row by row from Python: lists
// of floats (what `list(map(float, ...))` and `ndarray.tolist()` give), rows
// of float32 or float64 numbers behind the buffer protocol (what
// `list(matrix)` gives of a NumPy matrix, `array.array`, `memoryview`), or
// one two-dimensional buffer of them. Every binding that takes many vectors
// reads them here, or through FloatRows, which reads lists here.
//
// Two kinds of row run no Python code when read, so the data-parallel
// helpers read them without the lock, touching no reference count: an exact
// list or tuple of exact floats (plain loads from objects that nothing can
// change while the caller holds the lock and waits), and a one-dimensional
// float buffer of a type whose export is native code (its buffer is held
// first, on the caller's thread; strides are followed, and a float64 number
// is narrowed as the float conversion narrows it). Any other row is
// converted where it comes, as FromPython<std::vector<float>> converts it
// (the same values and errors), in order: its conversion may run Python
// code that changes the batch, which the rows after it are then read from.
//
// The lock is held for about a millisecond at a time and let go by the time
// it has been held, however many rows that took (LockTurns, lock.hpp): a
// batch of tens of thousands of vectors never stops the program's other
// threads (a search, a heartbeat) for longer than that, and costs no pause
// per row of another kind. Rows are read a slice at a time, a slice being
// about a millisecond of reading counted in numbers (a buffer row counts its
// length); between slices other threads may change the list, and each slice
// reads it as it is then, as the list's own iterator would.
#pragma once

#include <Python.h>

#include <deque>
#include <span>
#include <vector>

#include "binding/convert.hpp"

namespace tarnwick::py {

// Reads every item of `rows` as a vector of floats, in order. A list or a
// tuple is read as above (a list's length read again at every slice and
// after every item converted one by one); a two-dimensional float32 or
// float64 buffer row by row; anything else as
// FromPython<std::vector<std::vector<float>>> reads it. Throws as that
// conversion throws. REQUIRES: the lock.
std::vector<std::vector<float>> read_float_lists(PyObject* rows);

// The buffers of rows that read_float_rows leaves where they lie, held
// until this is dropped. REQUIRES: the lock, to drop it.
class HeldRowBuffers {
 public:
  HeldRowBuffers() = default;
  // Moving takes the held views as they lie (a deque hands over its blocks).
  HeldRowBuffers(HeldRowBuffers&& other) noexcept;
  HeldRowBuffers& operator=(HeldRowBuffers&& other) noexcept;
  ~HeldRowBuffers();

 private:
  friend struct Views;
  void release() noexcept;

  std::deque<Py_buffer> views_;  // a view never moves once held (a deque keeps its elements in place)
};

// read_float_lists for a caller that only reads the vectors while it holds
// `held` (FloatRows): one span per row, in order, with the same numbers. A
// row that is a one-dimensional float32 buffer in one piece stays where it
// lies, its buffer held in `held`; every other row is copied into `copies`.
// REQUIRES: the lock.
std::vector<std::span<const float>> read_float_rows(PyObject* rows, HeldRowBuffers& held,
                                                    std::vector<std::vector<float>>& copies);

// True when `object` is a two-dimensional buffer of float32 or float64
// numbers in native byte order (a NumPy matrix). REQUIRES: the lock.
bool is_float_matrix(PyObject* object);

// The argument type of bindings that keep the vectors they are given (or
// need them as owned vectors): read by read_float_lists.
struct FloatLists {
  std::vector<std::vector<float>> vectors;
};

template <>
struct FromPython<FloatLists> {
  static FloatLists convert(PyObject* object) { return {read_float_lists(object)}; }
};

// An argument that must be a list of vectors (a list or a subclass) or a
// float matrix, tested by type when the arguments are converted (anything
// else fails as a list argument does) and read later with read_float_lists,
// after the arguments before it have been read.
struct VectorBatch {
  Object rows;
};

template <>
struct FromPython<VectorBatch> {
  static VectorBatch convert(PyObject* object) {
    if (!PyList_Check(object) && !is_float_matrix(object)) throw conversion_error(object, kListName);
    return {Object::borrow(object)};
  }
};

}  // namespace tarnwick::py
