// The one reader of batches of vectors given as Python lists of floats (what
// `list(map(float, ...))` and `ndarray.tolist()` give): every binding that
// takes many vectors reads them here, or through FloatRows, which reads
// lists here.
//
// A row that is an exact list or tuple of exact floats runs no Python code
// when read: its values are plain loads from objects that nothing can change
// while the caller holds the lock and waits, so the data-parallel helpers
// read such rows without the lock, touching no reference count. Any other
// row is converted item by item where it comes, as
// FromPython<std::vector<float>> converts it (the same values and errors).
//
// The lock is held for one slice of the batch at a time, about a
// millisecond of reading, and let go between slices
// (let_waiting_threads_run, lock.hpp): a batch of tens of thousands of
// vectors never stops the program's other threads (a search, a heartbeat)
// for longer than that. Between slices those threads may change the list;
// each slice reads it as it is then, as the list's own iterator would.
#pragma once

#include <Python.h>

#include <vector>

#include "binding/convert.hpp"

namespace tarnwick::py {

// Reads every item of `rows` as a vector of floats, in order. A list or a
// tuple is read as above (a list's length read again at every slice and
// after every item converted one by one); anything else as
// FromPython<std::vector<std::vector<float>>> reads it. Throws as that
// conversion throws. REQUIRES: the lock.
std::vector<std::vector<float>> read_float_lists(PyObject* rows);

// The argument type of bindings that keep the vectors they are given (or
// need them as owned vectors): read by read_float_lists.
struct FloatLists {
  std::vector<std::vector<float>> vectors;
};

template <>
struct FromPython<FloatLists> {
  static FloatLists convert(PyObject* object) { return {read_float_lists(object)}; }
};

}  // namespace tarnwick::py
