#include "tools/python_call.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/awaitable.hpp"
#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "binding/object.hpp"
#include "callback.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::tools {

namespace {

using core::Json;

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
  if (!arguments.is_structured()) return checked_object(scalar_to_python(arguments));
  struct Frame {
    const Json* value;
    PyObject* container;  // borrowed: owned by its parent, or by `root`
    Json::const_iterator next;
    Py_ssize_t index;
  };
  Object root = checked_object(empty_container(arguments));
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
      item = checked_object(empty_container(child));
      stack.push_back(Frame{&child, item.get(), child.cbegin(), 0});  // `frame` is not used after this
    } else {
      item = checked_object(scalar_to_python(child));
    }
    if (is_list) {
      PyList_SetItem(container, index, item.release());  // steals; cannot fail for an index in range
    } else {
      const Object name = checked_object(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
      if (PyDict_SetItem(container, name.get(), item.get()) != 0) throw PythonErrorSet{};
    }
  }
  return root;
}

// The callback's callable: calls its first argument with its second, an
// object's items as keyword arguments and any other value as the one
// positional argument (the callback itself calls with positional arguments
// only).
PyObject* call_with_arguments(PyObject*, PyObject* const* arguments, Py_ssize_t count) {
  if (count != 2) {
    PyErr_SetString(PyExc_TypeError, "expected a function and its arguments");
    return nullptr;
  }
  if (PyDict_Check(arguments[1])) {
    PyObject* no_positional = PyTuple_New(0);
    if (no_positional == nullptr) return nullptr;
    PyObject* result = PyObject_Call(arguments[0], no_positional, arguments[1]);
    Py_DECREF(no_positional);
    return result;
  }
  return PyObject_CallFunctionObjArgs(arguments[0], arguments[1], nullptr);
}

PyMethodDef call_with_arguments_definition = {
    "call_with_arguments", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_with_arguments)),
    METH_FASTCALL, nullptr};

// What a function tool's callback sends and reads.
struct ToolConversions {
  static PyObject* argument(const std::shared_ptr<PyRef>& function) {
    if (!*function) throw CallbackRefusal{"RuntimeError: function was cleared by the garbage collector"};
    return Py_NewRef(function->get());
  }
  static PyObject* argument(const Json& arguments) { return arguments_to_python(arguments).release(); }
  static Json result(PyObject* value) {
    if (!is_awaitable(value)) return py_to_json(value);
    const Object awaited = run_to_completion(Object::borrow(value));
    return py_to_json(awaited.get());
  }
};

using ToolCallback = Callback<Json(const std::shared_ptr<PyRef>&, const Json&), ToolConversions>;

}  // namespace

const std::shared_ptr<const PyRef>& keyword_caller() {
  // Kept for the life of the process, like the module's type objects.
  static const auto caller = [] {
    PyObject* function = PyCFunction_New(&call_with_arguments_definition, nullptr);
    if (function == nullptr) throw PythonErrorSet{};
    return std::make_shared<const PyRef>(PyRef::steal(function));
  }();
  return caller;
}

Json call_python_tool(std::string_view tool_name, const std::shared_ptr<PyRef>& function, const Json& arguments) {
  try {
    return ToolCallback(keyword_caller())(function, arguments);
  } catch (const CallbackError& error) {
    throw core::Error::other(fmt::format("tool `{}` failed: {}", tool_name, error.text()));
  }
}

}  // namespace tarnwick::py::tools
