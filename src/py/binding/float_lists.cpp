#include "binding/float_lists.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "binding/lock.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::py {
namespace {

// Rows are claimed a few thousand numbers at a time, so that a helper that
// loses its processor on a busy machine holds up a few rows, not a share of
// the batch; for less than kNumbersPerShare numbers (a few hundred
// microseconds of reading) a helper is not worth waking. Counted in numbers,
// not rows: a slice holds about as many numbers whatever the rows' width, and
// counted in rows a slice of wide rows (768 numbers) was never shared.
constexpr std::size_t kNumbersPerPiece = std::size_t{1} << 12;
constexpr std::size_t kNumbersPerShare = std::size_t{1} << 15;
// How long one slice holds the lock, and the numbers the first slice reads
// before the reading rate of this batch is known (a fraction of a
// millisecond on one core); later slices are sized by the rate measured.
constexpr std::chrono::microseconds kSliceTime{800};
constexpr std::size_t kFirstSliceNumbers = std::size_t{1} << 15;
constexpr std::size_t kFewestSliceNumbers = std::size_t{1} << 12;

Py_ssize_t size_of(PyObject* sequence) {
  return PyList_Check(sequence) ? PyList_Size(sequence) : PyTuple_Size(sequence);
}

PyObject* item_of(PyObject* sequence, std::size_t index) {
  const auto position = static_cast<Py_ssize_t>(index);
  return PyList_Check(sequence) ? PyList_GetItem(sequence, position) : PyTuple_GetItem(sequence, position);
}

bool is_plain_sequence(PyObject* object) { return PyList_CheckExact(object) || PyTuple_CheckExact(object); }

// Reads the `size` items of `row` (each got by `item_at`) when they are all
// exact floats. Only loads: no reference is taken, no error can be raised
// (every index is in range).
template <PyObject* (*kItemAt)(PyObject*, Py_ssize_t)>
bool read_floats(PyObject* row, Py_ssize_t size, std::vector<float>& vector) {
  vector.resize(static_cast<std::size_t>(size));
  float* const out = vector.data();
  for (Py_ssize_t index = 0; index < size; ++index) {
    PyObject* const item = kItemAt(row, index);
    if (!PyFloat_CheckExact(item)) {
      vector.clear();
      return false;
    }
    out[index] = convert_internal::double_as<float>(PyFloat_AsDouble(item));
  }
  return true;
}

// Reads one row when it is an exact list or tuple of exact floats.
bool read_row(PyObject* row, std::vector<float>& vector) {
  if (PyList_CheckExact(row)) return read_floats<PyList_GetItem>(row, PyList_Size(row), vector);
  if (PyTuple_CheckExact(row)) return read_floats<PyTuple_GetItem>(row, PyTuple_Size(row), vector);
  return false;
}

// Reads rows [begin, end) of `rows`, which hold about `numbers` numbers in
// all, into the same places of `vectors` for as long as they are
// read_row's, on the data-parallel helpers when there are enough numbers,
// and returns the first row that is not (`end` when all were); that row and
// those after it are left empty.
std::size_t read_plain_rows(PyObject* rows, std::size_t begin, std::size_t end, std::size_t numbers,
                            std::vector<std::vector<float>>& vectors) {
  if (numbers < 2 * kNumbersPerShare || end - begin < 2) {
    // Too few to share: the runtime is left unstarted.
    for (std::size_t row = begin; row < end; ++row) {
      if (!read_row(item_of(rows, row), vectors[row])) return row;
    }
    return end;
  }
  // The first row that is not read here; rows after it that a helper has
  // read already are dropped, so the caller converts them in order.
  std::atomic<std::size_t> first_other{end};
  const std::size_t count = end - begin;
  const auto rows_holding = [&](std::size_t wanted) { return std::max<std::size_t>(1, wanted * count / numbers); };
  const std::size_t piece = rows_holding(kNumbersPerPiece);
  const std::size_t share = rows_holding(kNumbersPerShare);
  runtime::parallel_pieces(count, piece, share, [&](runtime::PieceClaims::Runner next_piece) {
    for (std::size_t piece_begin = 0, piece_end = 0; next_piece(piece_begin, piece_end);) {
      for (std::size_t row = begin + piece_begin;
           row < begin + piece_end && row < first_other.load(std::memory_order_relaxed); ++row) {
        if (read_row(item_of(rows, row), vectors[row])) continue;
        std::size_t seen = first_other.load(std::memory_order_relaxed);
        while (row < seen && !first_other.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
        }
        break;
      }
    }
  });
  const std::size_t read = first_other.load(std::memory_order_relaxed);
  for (std::size_t row = read; row < end; ++row) vectors[row] = {};
  return read;
}

// The slice that starts at `begin`: rows holding about `numbers` numbers in
// all, at least one.
struct Slice {
  std::size_t end;
  std::size_t numbers;  // in its rows (a row that is no list or tuple counts as one)
};

Slice slice_from(PyObject* rows, std::size_t begin, std::size_t count, std::size_t numbers) {
  Slice slice{begin, 0};
  for (; slice.end < count && (slice.end == begin || slice.numbers < numbers); ++slice.end) {
    PyObject* const row = item_of(rows, slice.end);
    slice.numbers += is_plain_sequence(row) ? static_cast<std::size_t>(size_of(row)) : 1;
  }
  return slice;
}

}  // namespace

std::vector<std::vector<float>> read_float_lists(PyObject* rows) {
  if (!is_plain_sequence(rows)) return FromPython<std::vector<std::vector<float>>>::convert(rows);
  std::vector<std::vector<float>> vectors;
  std::size_t numbers = kFirstSliceNumbers;
  for (std::size_t next = 0;;) {
    const auto count = static_cast<std::size_t>(size_of(rows));
    if (next >= count) break;
    if (next > 0) {
      // Other threads get the lock between slices; the list may have
      // changed meanwhile, and is read afresh.
      let_waiting_threads_run();
      if (next >= static_cast<std::size_t>(size_of(rows))) break;
    }
    const auto started = std::chrono::steady_clock::now();
    const Slice slice = slice_from(rows, next, static_cast<std::size_t>(size_of(rows)), numbers);
    const std::size_t end = slice.end;
    vectors.resize(end);
    std::size_t read = read_plain_rows(rows, next, end, std::max<std::size_t>(slice.numbers, 1), vectors);
    std::size_t numbers_read = 0;
    for (std::size_t row = next; row < read; ++row) numbers_read += vectors[row].size();
    const auto spent = std::chrono::steady_clock::now() - started;
    if (read < end) {
      // Converting it may run Python code that changes the list.
      vectors.resize(read);
      const Object item = Object::borrow(item_of(rows, read));
      vectors.push_back(FromPython<std::vector<float>>::convert(item.get()));
      ++read;
    }
    next = read;
    if (numbers_read > 0 && spent.count() > 0) {
      const double per_slice = static_cast<double>(numbers_read) * static_cast<double>(kSliceTime.count()) /
                               std::chrono::duration<double, std::micro>(spent).count();
      numbers = std::max(kFewestSliceNumbers, static_cast<std::size_t>(per_slice));
    }
  }
  return vectors;
}

}  // namespace tarnwick::py
