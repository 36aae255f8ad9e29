#include "tools/python_call.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/json.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::tools {

namespace {

using core::Json;

PyObject* checked(PyObject* object) {
  if (object == nullptr) throw PythonErrorSet{};
  return object;
}

// A new Python object for a JSON value that holds no other value.
PyObject* scalar_to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Py_NewRef(Py_None);
    case Json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    default:
      return Py_NewRef(Py_None);  // binary values do not come from JSON text
  }
}

PyObject* empty_container(const Json& value) {
  return value.is_array() ? PyList_New(static_cast<Py_ssize_t>(value.size())) : PyDict_New();
}

// The model's arguments as Python values, built with a stack of our own (no
// native recursion, whatever the nesting), refusing more than
// kMaxArgumentDepth levels.
Object arguments_to_python(const Json& arguments) {
  if (!arguments.is_structured()) return Object::steal(checked(scalar_to_python(arguments)));
  struct Frame {
    const Json* value;
    PyObject* container;  // borrowed: owned by its parent, or by `root`
    Json::const_iterator next;
    Py_ssize_t index;
  };
  Object root = Object::steal(checked(empty_container(arguments)));
  std::vector<Frame> stack{{&arguments, root.get(), arguments.cbegin(), 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.value->cend()) {
      stack.pop_back();
      continue;
    }
    const Json& child = *frame.next;
    PyObject* container = frame.container;
    const bool is_list = frame.value->is_array();
    std::string key = is_list ? std::string() : frame.next.key();
    const Py_ssize_t index = frame.index++;
    ++frame.next;
    Object item;
    if (child.is_structured()) {
      if (stack.size() >= static_cast<std::size_t>(kMaxArgumentDepth)) {
        throw PendingError(PyExc_ValueError,
                           fmt::format("arguments nested deeper than {} levels", kMaxArgumentDepth));
      }
      item = Object::steal(checked(empty_container(child)));
      stack.push_back(Frame{&child, item.get(), child.cbegin(), 0});  // `frame` is not used after this
    } else {
      item = Object::steal(checked(scalar_to_python(child)));
    }
    if (is_list) {
      PyList_SetItem(container, index, item.release());  // steals; cannot fail for an index in range
    } else {
      const Object name = Object::steal(checked(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))));
      if (PyDict_SetItem(container, name.get(), item.get()) != 0) throw PythonErrorSet{};
    }
  }
  return root;
}

// Whether `result` has "__await__"; an AttributeError means no, any other
// error fails the call.
bool is_awaitable(PyObject* result) {
  if (result == Py_None || PyDict_CheckExact(result) || PyUnicode_CheckExact(result) || PyLong_CheckExact(result) ||
      PyList_CheckExact(result) || PyFloat_CheckExact(result) || PyBool_Check(result)) {
    return false;
  }
  PyObject* attribute = PyObject_GetAttrString(result, "__await__");
  if (attribute != nullptr) {
    Py_DECREF(attribute);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
  PyErr_Clear();
  return false;
}

// Python objects held in locals when the exiting interpreter ends this
// thread inside a call are left alone: the thread no longer holds the lock
// to release them.
Object call_function(PyObject* function, const Json& arguments) {
  Object converted = arguments_to_python(arguments);
  try {
    if (PyDict_Check(converted.get())) {
      const Object no_positional = Object::steal(checked(PyTuple_New(0)));
      return Object::steal(checked(PyObject_Call(function, no_positional.get(), converted.get())));
    }
    return Object::steal(checked(PyObject_CallFunctionObjArgs(function, converted.get(), nullptr)));
  } catch (abi::__forced_unwind&) {
    (void)converted.release();
    throw;
  }
}

Object run_to_completion(Object awaitable) {
  Object asyncio = Object::steal(checked(PyImport_ImportModule("asyncio")));
  Object run = Object::steal(checked(PyObject_GetAttrString(asyncio.get(), "run")));
  try {
    return Object::steal(checked(PyObject_CallFunctionObjArgs(run.get(), awaitable.get(), nullptr)));
  } catch (abi::__forced_unwind&) {
    (void)awaitable.release();
    (void)run.release();
    (void)asyncio.release();
    throw;
  }
}

Json call_under_lock(PyObject* function, const Json& arguments) {
  if (function == nullptr) throw PendingError(PyExc_RuntimeError, "function was cleared by the garbage collector");
  Object result = call_function(function, arguments);
  if (is_awaitable(result.get())) result = run_to_completion(std::move(result));
  return py_to_json(result.get());
}

}  // namespace

Json call_python_tool(std::string_view tool_name, const PyRef& function, const Json& arguments) {
  std::optional<Json> result;
  std::string failure;
  with_python([&] {
    try {
      result.emplace(call_under_lock(function.get(), arguments));
    } catch (const PythonErrorSet&) {
      failure = take_exception_text();
    } catch (const PendingError& error) {
      error.raise();
      failure = take_exception_text();
    }
  });
  if (!result) throw core::Error::other(fmt::format("tool `{}` failed: {}", tool_name, failure));
  return std::move(*result);
}

}  // namespace tarnwick::py::tools
