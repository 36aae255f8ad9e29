#include "binding/float_lists.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <span>
#include <utility>

#include "binding/lock.hpp"
#include "tarnwick/runtime/data_parallel.hpp"

namespace tarnwick::py {

// Where the views of a slice's buffer rows are held: the caller's
// HeldRowBuffers when it keeps rows in place, else the reader's own, emptied
// after each slice.
struct Views {
  std::deque<Py_buffer> own;
  HeldRowBuffers* kept = nullptr;

  std::deque<Py_buffer>& storage() { return kept != nullptr ? kept->views_ : own; }
};

namespace {

// Rows are claimed a few thousand numbers at a time, so that a helper that
// loses its processor on a busy machine holds up a few rows, not a share of
// the batch; for less than kNumbersPerShare numbers (a few hundred
// microseconds of reading) a helper is not worth waking. Counted in numbers,
// not rows: a slice holds about as many numbers whatever the rows' width, and
// counted in rows a slice of wide rows (768 numbers) was never shared.
constexpr std::size_t kNumbersPerPiece = std::size_t{1} << 12;
constexpr std::size_t kNumbersPerShare = std::size_t{1} << 15;
// How long one slice reads, and the numbers the first slice reads before
// the reading rate of this batch is known (a fraction of a millisecond on
// one core); later slices are sized by the rate measured.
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

// The export of every class written in Python that defines __buffer__
// (3.12 on): one function, which calls that method. Such a row is converted
// in order, since its export may change the batch; every other exporter
// (NumPy's arrays, array.array, memoryview) is native code. nullptr where
// classes cannot export. (The function's type is not in the stable ABI,
// though the slot is.)
using ExportFunction = int (*)(PyObject*, Py_buffer*, int);

ExportFunction python_level_export() {
  static const ExportFunction export_function = [] {
    PyObject* const probe =
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){s:O}", "Export", "__buffer__", Py_None);
    if (probe == nullptr) {
      PyErr_Clear();
      return ExportFunction{nullptr};
    }
    const auto function =
        reinterpret_cast<ExportFunction>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(probe), Py_bf_getbuffer));
    Py_DECREF(probe);
    return function;
  }();
  return export_function;
}

// Holds the buffer of `row` into `view` when it is a one-dimensional float
// buffer whose export runs no Python code; the item size, or 0 with nothing
// held and no error set.
std::size_t hold_native_float_row(PyObject* row, Py_buffer& view) {
  if (!PyObject_CheckBuffer(row)) return 0;
  const auto export_function = reinterpret_cast<ExportFunction>(PyType_GetSlot(Py_TYPE(row), Py_bf_getbuffer));
  if (export_function == nullptr || export_function == python_level_export()) return 0;
  return convert_internal::hold_float_buffer(row, 1, view);
}

// One row of a slice: an exact list or tuple, or a held buffer (which holds
// its object); either stays alive whatever the list's owner does with it.
// Views are never moved once held: an exporter may point the view's fields
// into the view itself (array.array's strides do).
struct SliceRow {
  PyObject* sequence = nullptr;  // a strong reference
  Py_buffer* view = nullptr;     // held, in the reader's Views
  std::size_t item_size = 0;     // of the held buffer; 0 for a sequence
  bool stays = false;            // float32 numbers in one piece, left where they lie for the caller
};
using Slice = std::deque<SliceRow>;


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

// Reads one row of a slice; false for a sequence holding an item that is
// not an exact float.
bool read_row(const SliceRow& row, std::vector<float>& vector) {
  if (row.stays) return true;
  if (row.item_size != 0) {
    const auto count = static_cast<std::size_t>(row.view->shape[0]);
    const Py_ssize_t stride = row.view->strides == nullptr ? row.view->itemsize : row.view->strides[0];
    vector.resize(count);
    convert_internal::copy_float_buffer(static_cast<const char*>(row.view->buf), count, stride, row.item_size,
                                        vector.data());
    return true;
  }
  if (PyList_CheckExact(row.sequence)) return read_floats<PyList_GetItem>(row.sequence, PyList_Size(row.sequence), vector);
  return read_floats<PyTuple_GetItem>(row.sequence, PyTuple_Size(row.sequence), vector);
}

// The rows from `begin` that a slice reads without the lock: about
// `numbers` numbers in all, ending before the first row that is converted
// one by one. Their buffers are held until release_slice.
std::size_t take_slice(PyObject* rows, std::size_t begin, std::size_t numbers, Slice& slice, Views& views) {
  slice.clear();
  std::size_t taken = 0;
  const auto count = static_cast<std::size_t>(size_of(rows));
  std::deque<Py_buffer>& storage = views.storage();
  for (std::size_t row = begin; row < count && (row == begin || taken < numbers); ++row) {
    PyObject* const item = item_of(rows, row);
    SliceRow& next = slice.emplace_back();
    if (is_plain_sequence(item)) {
      next.sequence = Py_NewRef(item);
      taken += static_cast<std::size_t>(size_of(item));
      continue;
    }
    Py_buffer& view = storage.emplace_back();
    if ((next.item_size = hold_native_float_row(item, view)) == 0) {
      storage.pop_back();
      slice.pop_back();
      break;
    }
    next.view = &view;
    next.stays = views.kept != nullptr && next.item_size == sizeof(float) &&
                 (view.strides == nullptr || view.strides[0] == sizeof(float));
    taken += static_cast<std::size_t>(view.shape[0]);
  }
  return taken;
}

// Lets go of the slice's rows but those that stay where they lie.
void release_slice(Slice& slice, Views& views) {
  for (SliceRow& row : slice) {
    if (row.item_size != 0 && !row.stays) PyBuffer_Release(row.view);  // a released view's object is null
    Py_XDECREF(row.sequence);
  }
  slice.clear();
  views.own.clear();
}

// Reads the rows of `slice`, which hold `numbers` numbers in all, into the
// places of `vectors` from `begin` on, for as long as read_row reads them,
// on the data-parallel helpers when there are enough numbers; returns the
// count read (all of them, or up to the first row that is not), and the
// rows after that are left empty.
std::size_t read_slice(const Slice& slice, std::size_t numbers, std::size_t begin,
                       std::vector<std::vector<float>>& vectors) {
  const std::size_t count = slice.size();
  if (numbers < 2 * kNumbersPerShare || count < 2) {
    // Too few to share: the runtime is left unstarted.
    for (std::size_t row = 0; row < count; ++row) {
      if (!read_row(slice[row], vectors[begin + row])) return row;
    }
    return count;
  }
  // The first row that is not read here; rows after it that a helper has
  // read already are dropped, so the caller converts them in order.
  std::atomic<std::size_t> first_other{count};
  const auto rows_holding = [&](std::size_t wanted) { return std::max<std::size_t>(1, wanted * count / numbers); };
  runtime::parallel_pieces(count, rows_holding(kNumbersPerPiece), rows_holding(kNumbersPerShare),
                           [&](runtime::PieceClaims::Runner next_piece) {
    for (std::size_t piece_begin = 0, piece_end = 0; next_piece(piece_begin, piece_end);) {
      for (std::size_t row = piece_begin; row < piece_end && row < first_other.load(std::memory_order_relaxed); ++row) {
        if (read_row(slice[row], vectors[begin + row])) continue;
        std::size_t seen = first_other.load(std::memory_order_relaxed);
        while (row < seen && !first_other.compare_exchange_weak(seen, row, std::memory_order_relaxed)) {
        }
        break;
      }
    }
  });
  const std::size_t read = first_other.load(std::memory_order_relaxed);
  for (std::size_t row = read; row < count; ++row) vectors[begin + row] = {};
  return read;
}

// The rows of a two-dimensional float buffer, copied a slice at a time.
std::vector<std::vector<float>> read_matrix(Py_buffer& view, std::size_t item_size) {
  const auto count = static_cast<std::size_t>(view.shape[0]);
  const auto width = static_cast<std::size_t>(view.shape[1]);
  const Py_ssize_t row_stride = view.strides == nullptr ? view.shape[1] * view.itemsize : view.strides[0];
  const Py_ssize_t item_stride = view.strides == nullptr ? view.itemsize : view.strides[1];
  const char* const first = static_cast<const char*>(view.buf);
  std::vector<std::vector<float>> vectors(count);
  // The held buffer cannot be resized while the lock is let go.
  LockTurns turns;
  const std::size_t rows_per_turn = std::max<std::size_t>(1, kFirstSliceNumbers / std::max<std::size_t>(width, 1));
  for (std::size_t row = 0; row < count; ++row) {
    if (row % rows_per_turn == 0) turns.between_items();
    vectors[row].resize(width);
    convert_internal::copy_float_buffer(first + static_cast<Py_ssize_t>(row) * row_stride, width, item_stride, item_size,
                                        vectors[row].data());
  }
  return vectors;
}

// read_float_lists' reading of a list or tuple; rows that stay where they
// lie (only with `views.kept`) are left empty in the result and noted in
// `in_place` with their place.
std::vector<std::vector<float>> read_sequence(PyObject* rows, Views& views,
                                              std::vector<std::pair<std::size_t, std::span<const float>>>* in_place);

}  // namespace

bool is_float_matrix(PyObject* object) {
  Py_buffer view;
  if (convert_internal::hold_float_buffer(object, 2, view) == 0) return false;
  PyBuffer_Release(&view);
  return true;
}

HeldRowBuffers::HeldRowBuffers(HeldRowBuffers&& other) noexcept : views_(std::move(other.views_)) {
  other.views_.clear();
}

HeldRowBuffers& HeldRowBuffers::operator=(HeldRowBuffers&& other) noexcept {
  if (this != &other) {
    release();
    views_ = std::move(other.views_);
    other.views_.clear();
  }
  return *this;
}

HeldRowBuffers::~HeldRowBuffers() { release(); }

void HeldRowBuffers::release() noexcept {
  // A view let go of already (a row that was copied) has no object left,
  // and letting go of it again does nothing.
  for (Py_buffer& view : views_) PyBuffer_Release(&view);
  views_.clear();
}

std::vector<std::span<const float>> read_float_rows(PyObject* rows, HeldRowBuffers& held,
                                                    std::vector<std::vector<float>>& copies) {
  std::vector<std::pair<std::size_t, std::span<const float>>> in_place;
  if (is_plain_sequence(rows)) {
    Views views;
    views.kept = &held;
    copies = read_sequence(rows, views, &in_place);
  } else {
    copies = read_float_lists(rows);
  }
  std::vector<std::span<const float>> spans(copies.begin(), copies.end());
  for (const auto& [row, place] : in_place) spans[row] = place;
  return spans;
}

std::vector<std::vector<float>> read_float_lists(PyObject* rows) {
  if (!is_plain_sequence(rows)) {
    Py_buffer view;
    if (const std::size_t item_size = convert_internal::hold_float_buffer(rows, 2, view); item_size != 0) {
      const struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
      } release{&view};
      return read_matrix(view, item_size);
    }
    return FromPython<std::vector<std::vector<float>>>::convert(rows);
  }
  Views views;
  return read_sequence(rows, views, nullptr);
}

namespace {

std::vector<std::vector<float>> read_sequence(PyObject* rows, Views& views,
                                              std::vector<std::pair<std::size_t, std::span<const float>>>* in_place) {
  // Made before any row is held: making it may run a collection, and so
  // Python code.
  python_level_export();
  std::vector<std::vector<float>> vectors;
  vectors.reserve(static_cast<std::size_t>(size_of(rows)));
  Slice slice;
  const struct ReleaseSlice {
    Slice* slice;
    Views* views;
    ~ReleaseSlice() { release_slice(*slice, *views); }
  } release{&slice, &views};
  LockTurns turns;
  std::size_t numbers = kFirstSliceNumbers;
  for (std::size_t next = 0; next < static_cast<std::size_t>(size_of(rows)); turns.between_items()) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t taken = take_slice(rows, next, numbers, slice, views);
    vectors.resize(next + slice.size());
    const std::size_t read = read_slice(slice, std::max<std::size_t>(taken, 1), next, vectors);
    const bool whole = read == slice.size();
    std::size_t numbers_read = 0;
    for (std::size_t row = 0; row < read; ++row) {
      const SliceRow& kept = slice[row];
      if (!kept.stays) {
        numbers_read += vectors[next + row].size();
        continue;
      }
      const std::span place(static_cast<const float*>(kept.view->buf), static_cast<std::size_t>(kept.view->shape[0]));
      in_place->emplace_back(next + row, place);
      numbers_read += place.size();
    }
    release_slice(slice, views);
    const auto spent = std::chrono::steady_clock::now() - started;
    next += read;
    vectors.resize(next);
    if (!whole || read == 0) {
      // The next row is converted by itself; that may run Python code that
      // changes the list, which the rows after it are read from.
      if (next >= static_cast<std::size_t>(size_of(rows))) break;
      const Object item = Object::borrow(item_of(rows, next));
      vectors.push_back(FromPython<std::vector<float>>::convert(item.get()));
      ++next;
    }
    if (numbers_read > 0 && spent.count() > 0) {
      const double per_slice = static_cast<double>(numbers_read) * static_cast<double>(kSliceTime.count()) /
                               std::chrono::duration<double, std::micro>(spent).count();
      numbers = std::max(kFewestSliceNumbers, static_cast<std::size_t>(per_slice));
    }
  }
  return vectors;
}

}  // namespace

}  // namespace tarnwick::py
