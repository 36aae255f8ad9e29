// A sequence of str taken as UTF-8 views into the str objects themselves,
// for arguments whose texts may be very large and are only read: copying a
// text of hundreds of megabytes into a std::string costs more than reading it
// once. The views stay valid while the TextViews lives, since it holds a
// tuple of the very str objects, so a caller that releases the interpreter
// lock may read them while another thread changes the list they came from.
//
// REQUIRES: the interpreter lock where a TextViews is made or destroyed.
#pragma once

#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "binding/object.hpp"

namespace tarnwick::py {

struct TextViews {
  Object held;  // a tuple of the texts
  std::vector<std::string_view> views;
};

// Any sequence of str but a str itself, with the errors of std::vector<std::string>.
template <>
struct FromPython<TextViews> {
  static TextViews convert(PyObject* object) {
    if (PyUnicode_Check(object)) convert_internal::refuse_str_as_list();
    if (!PySequence_Check(object)) throw conversion_error(object, kSequenceName);
    TextViews texts{checked_object(PySequence_Tuple(object)), {}};
    const Py_ssize_t size = PyTuple_Size(texts.held.get());
    texts.views.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t index = 0; index < size; ++index) {
      texts.views.push_back(FromPython<std::string_view>::convert(PyTuple_GetItem(texts.held.get(), index)));
    }
    return texts;
  }
};

}  // namespace tarnwick::py
