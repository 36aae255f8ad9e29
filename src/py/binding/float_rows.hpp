// FloatRows: the argument type of bindings that read many vectors of floats
// (one per item of a sequence) and only look at them during the call.
//
// A two-dimensional buffer of float32 numbers (a NumPy matrix, a memoryview)
// is read where it lies: its buffer is held until the value is dropped. One
// of float64 numbers, or with rows not laid out in one piece, is copied once
// into one block, each number narrowed as the float conversion narrows it.
// Anything else is read by read_float_rows (float_lists.hpp), with the
// values and errors of std::vector<std::vector<float>>'s conversion; there
// too a row that is a float32 buffer in one piece (a row of `list(matrix)`)
// is read where it lies, held until the value is dropped.
//
// Thread-safety: rows() may be read from any thread while the value lives;
// creating and dropping it need the interpreter lock.
#pragma once

#include <Python.h>

#include <span>
#include <vector>

#include "binding/convert.hpp"
#include "binding/float_lists.hpp"

namespace tarnwick::py {

class FloatRows {
 public:
  FloatRows() = default;
  FloatRows(FloatRows&& other) noexcept;
  FloatRows& operator=(FloatRows&& other) noexcept;
  ~FloatRows();

  std::span<const std::span<const float>> rows() const noexcept { return rows_; }

  // Reads a two-dimensional float buffer; false (nothing held, no error set)
  // for any other object.
  bool read_matrix(PyObject* object);
  // Reads any other sequence of rows (read_float_rows).
  void read_items(PyObject* object);

 private:
  void release() noexcept;

  Py_buffer view_{};
  bool holds_view_ = false;
  std::vector<float> copied_;                // the numbers of a matrix read by copy, row after row
  std::vector<std::vector<float>> items_;    // the vectors of a sequence read item by item
  HeldRowBuffers held_rows_;                 // the rows of a sequence read where they lie
  std::vector<std::span<const float>> rows_;  // into view_, copied_, items_ or held_rows_
};

template <>
struct FromPython<FloatRows> {
  static FloatRows convert(PyObject* object) {
    FloatRows rows;
    const bool is_plain = PyList_CheckExact(object) || PyTuple_CheckExact(object) || PyUnicode_Check(object);
    if (!is_plain && rows.read_matrix(object)) return rows;
    rows.read_items(object);
    return rows;
  }
};

}  // namespace tarnwick::py
