#include "binding/float_lists.hpp"

#include <algorithm>
#include <atomic>

#include "tarnwick/core/nearest_float.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::py {
namespace {

// Rows are claimed a few dozen at a time, so that a helper that loses its
// processor on a busy machine holds up a few rows, not a share of the batch;
// below kRowsPerShare rows (about 30,000 numbers of a typical embedding) a
// helper is not worth waking.
constexpr std::size_t kRowsPerPiece = 32;
constexpr std::size_t kRowsPerShare = 256;

// Reads one row when it is an exact list of exact floats. Only loads: no
// reference is taken, no error can be raised (the index is in range).
bool read_row(PyObject* row, std::vector<float>& vector) {
  if (!PyList_CheckExact(row)) return false;
  const Py_ssize_t size = PyList_Size(row);
  vector.resize(static_cast<std::size_t>(size));
  float* const out = vector.data();
  for (Py_ssize_t index = 0; index < size; ++index) {
    PyObject* const item = PyList_GetItem(row, index);
    if (!PyFloat_CheckExact(item)) {
      vector.clear();
      return false;
    }
    out[index] = core::nearest_float(PyFloat_AsDouble(item));
  }
  return true;
}

}  // namespace

std::size_t read_float_lists(PyObject* rows, std::size_t count, std::vector<std::vector<float>>& vectors) {
  // The first row that is not read here; rows after it that a helper has
  // read already are dropped, so the caller converts them in order.
  std::atomic<std::size_t> first_other{count};
  if (count < 2 * kRowsPerShare) {
    // Too few to share: the runtime is left unstarted.
    for (std::size_t row = 0; row < count; ++row) {
      if (!read_row(PyList_GetItem(rows, static_cast<Py_ssize_t>(row)), vectors[row])) return row;
    }
    return count;
  }
  runtime::parallel_pieces(count, kRowsPerPiece, kRowsPerShare, [&](runtime::PieceClaims::Runner next_piece) {
    for (std::size_t begin = 0, end = 0; next_piece(begin, end);) {
      for (std::size_t row = begin; row < end && row < first_other.load(std::memory_order_relaxed); ++row) {
        if (read_row(PyList_GetItem(rows, static_cast<Py_ssize_t>(row)), vectors[row])) continue;
        std::size_t seen = first_other.load(std::memory_order_relaxed);
        while (row < seen && !first_other.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
        }
        break;
      }
    }
  });
  const std::size_t read = first_other.load(std::memory_order_relaxed);
  for (std::size_t row = read; row < count; ++row) vectors[row] = {};
  return read;
}

}  // namespace tarnwick::py
