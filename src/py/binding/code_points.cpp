/*
 * Copies a str's code points into a CodePoints, whose inline array takes up to 128 of them and
 * whose heap block takes longer texts, then scans the copy for surrogates.
 */
#include "binding/code_points.hpp"

#include <algorithm>

namespace tarnwick::py {

CodePoints FromPython<CodePoints>::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) throw conversion_error(object, kStrName);
  const Py_ssize_t length = PyUnicode_GetLength(object);
  if (length < 0) throw PythonErrorSet{};
  CodePoints text;
  text.length_ = static_cast<std::size_t>(length);
  if (text.length_ > CodePoints::kInline) text.heap_ = std::make_unique_for_overwrite<char32_t[]>(text.length_);
  // No terminator is requested, so a buffer of exactly `length` units suffices; an empty str skips
  // the copy.
  if (length > 0 && PyUnicode_AsUCS4(object, reinterpret_cast<Py_UCS4*>(text.data()), length, 0) == nullptr) {
    throw PythonErrorSet{};
  }
  const std::u32string_view view = text.view();
  // The UCS4 copy accepts lone surrogates, hence this separate scan.
  if (std::any_of(view.begin(), view.end(), [](char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; })) {
    // The interpreter's own encoding error, as a UTF-8 text argument raises.
    if (PyUnicode_AsUTF8AndSize(object, nullptr) == nullptr) throw PythonErrorSet{};
  }
  return text;
}

}  // namespace tarnwick::py
