/*
 * Holds the non-template half of the conversions: error construction, the slow paths for integers
 * and booleans, bulk reading of float buffers, and the str to code points conversion. The inline
 * templates handle the common exact types themselves and call in here for the rest. Failures leave
 * as C++ exceptions, while the buffer helpers report an unsuitable object by an empty result with
 * the Python error cleared, so that the caller can go on to read item by item.
 */
#include "binding/convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

#include "binding/code_points.hpp"

namespace tarnwick::py {

namespace {

constexpr const char kUnknownTypeName[] = "<failed to extract type name>";

// The attribute `name` of `type` when it is a str (or subclass) that encodes
// as UTF-8; nullopt otherwise, with any error cleared.
std::optional<std::string> text_attribute(PyTypeObject* type, const char* name) {
  // A new reference, or null with an error set when the attribute is missing.
  PyObject* value = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name);
  std::optional<std::string> text;
  if (value != nullptr && PyUnicode_Check(value)) {
    Py_ssize_t length = 0;
    // The UTF-8 bytes belong to `value`, so they are copied before its reference is dropped.
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &length)) text.emplace(utf8, static_cast<std::size_t>(length));
  }
  Py_XDECREF(value);
  // Covers both a failed lookup and a failed encoding; it would also drop an error that was
  // pending before the call.
  PyErr_Clear();
  return text;
}

}  // namespace

std::string type_qualname(PyTypeObject* type) {
  return text_attribute(type, "__qualname__").value_or(kUnknownTypeName);
}

PyObject* interned_str(const char* text) {
  PyObject* object = PyUnicode_InternFromString(text);
  if (object == nullptr) throw PythonErrorSet{};
  return object;
}

PendingError conversion_error(PyObject* object, std::string_view expected) {
  return PendingError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'",
                                                   type_qualname(Py_TYPE(object)), expected));
}

namespace convert_internal {

bool is_numpy_bool_type(PyTypeObject* type) {
  // An attribute that could not be read is nullopt, which equals no string, so such a type simply
  // does not match.
  if (text_attribute(type, "__module__") != "numpy") return false;
  const std::optional<std::string> name = text_attribute(type, "__name__");
  return name == "bool_" || name == "bool";
}

void throw_out_of_range() {
  throw PendingError(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// PyNumber_Index gives a new reference to an int, released before the result is examined; the
// error indicator outlives that release.
std::int64_t to_i64_slow(PyObject* object) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) throw PythonErrorSet{};
  const long long value = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is both a legal value and the failure mark, so only a pending error tells them apart: an
  // `__index__` returning -1 passes.
  if (value == -1 && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

std::uint64_t to_u64_slow(PyObject* object) {
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) throw PythonErrorSet{};
  const unsigned long long value = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
  return value;
}

// Reached once the object is neither True nor False, so the int 1 ends in the conversion error
// here.
bool numpy_bool_or_refuse(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (!is_numpy_bool_type(type)) throw conversion_error(object, kBoolName);
  auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
  if (truth == nullptr) {
    throw PendingError(PyExc_TypeError, fmt::format("object of type '{}' does not define a '__bool__' conversion",
                                                    text_attribute(type, "__name__").value_or("?")));
  }
  // The slot answers 1, 0, or -1 with an error set.
  const int value = truth(object);
  if (value < 0) throw PythonErrorSet{};
  return value != 0;
}

void refuse_str_as_list() { throw PendingError(PyExc_TypeError, "Can't extract `str` to `Vec`"); }

namespace {

// The item size of a buffer of float32 (4) or float64 (8) numbers in native
// byte order; 0 for any other buffer.
std::size_t float_buffer_item_size(const Py_buffer& view) {
  // A null format means unsigned bytes in the buffer protocol, which then matches neither float
  // format.
  std::string_view format = view.format == nullptr ? "B" : view.format;
  // One native-order prefix is dropped: on a little-endian machine "<d" becomes "d" and yields 8,
  // whereas ">d" stays as it is and yields 0.
  if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                          (format[0] == '<' && std::endian::native == std::endian::little))) {
    format.remove_prefix(1);
  }
  if (format == "f" && view.itemsize == sizeof(float)) return sizeof(float);
  if (format == "d" && view.itemsize == sizeof(double)) return sizeof(double);
  return 0;
}

// The numbers of a one-dimensional float32 or float64 buffer in native byte
// order, each narrowed or widened to T as the float conversion would.
template <class T>
std::optional<std::vector<T>> numbers_from_buffer(PyObject* object) {
  Py_buffer view;
  const std::size_t item_size = hold_float_buffer(object, 1, view);
  if (item_size == 0) return std::nullopt;
  // Releases the buffer on every way out, including an exception from allocating the vector.
  const struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};
  const Py_ssize_t count = view.shape[0];
  // Without strides the items are contiguous, so the step is the item size.
  const Py_ssize_t stride = view.strides == nullptr ? view.itemsize : view.strides[0];
  std::vector<T> numbers(static_cast<std::size_t>(count));
  copy_float_buffer(static_cast<const char*>(view.buf), numbers.size(), stride, item_size, numbers.data());
  return numbers;
}

}  // namespace

std::size_t hold_float_buffer(PyObject* object, int ndim, Py_buffer& view) {
  if (!PyObject_CheckBuffer(object)) return 0;
  // Asks for format and strides without demanding writability, so read-only exporters qualify too.
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return 0;
  }
  const std::size_t item_size = float_buffer_item_size(view);
  // Releases here because a caller that receives 0 must not release the view.
  if (view.ndim != ndim || item_size == 0) {
    PyBuffer_Release(&view);
    return 0;
  }
  return item_size;
}

std::optional<std::vector<float>> floats_from_buffer(PyObject* object) { return numbers_from_buffer<float>(object); }
std::optional<std::vector<double>> doubles_from_buffer(PyObject* object) { return numbers_from_buffer<double>(object); }

void refuse_tuple_length(std::size_t expected, Py_ssize_t given) {
  throw PendingError(PyExc_ValueError,
                     fmt::format("expected tuple of length {}, but got tuple of length {}", expected, given));
}

// for_each_item passes true when the dict's size differs from the one at the start, and false when
// the size is the same but the walk yields more entries than that, such as a fourth from a dict of
// three.
void throw_dict_changed(bool size_changed) {
  throw PendingError(PyExc_RuntimeError,
                     size_changed ? "dictionary changed size during iteration" : "dictionary keys changed during iteration");
}

}  // namespace convert_internal

CodePoints FromPython<CodePoints>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) throw conversion_error(object, kStrName);
  const Py_ssize_t length = PyUnicode_GetLength(object);
  if (length < 0) throw PythonErrorSet{};
  CodePoints text;
  text.length_ = static_cast<std::size_t>(length);
  // The inline array serves up to 128 code points; 129 need the heap. Setting `length_` and
  // `heap_` first matters, since data() picks the destination from `heap_`.
  if (text.length_ > CodePoints::kInline) text.heap_ = std::make_unique_for_overwrite<char32_t[]>(text.length_);
  if (length > 0 && PyUnicode_AsUCS4(object, reinterpret_cast<Py_UCS4*>(text.data()), length, 0) == nullptr) {
    throw PythonErrorSet{};
  }
  const std::u32string_view view = text.view();
  if (std::any_of(view.begin(), view.end(), [](char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; })) {
    // The interpreter's own encoding error, as a UTF-8 text argument raises.
    if (PyUnicode_AsUTF8AndSize(object, nullptr) == nullptr) throw PythonErrorSet{};
  }
  return text;
}

}  // namespace tarnwick::py
