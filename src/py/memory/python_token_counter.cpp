#include "memory/python_token_counter.hpp"

#include <cxxabi.h>

#include <array>
#include <climits>
#include <string>
#include <string_view>

#include "binding/errors.hpp"
#include "binding/object.hpp"
#include "tarnwick/core/error.hpp"

namespace tarnwick::py::memory {

namespace {

// The keys and role names of the counter's dicts, interned once and kept for
// the life of the process.
struct CounterStrings {
  PyObject* role = intern("role");
  PyObject* content = intern("content");
  std::array<PyObject*, 4> roles = {intern("system"), intern("user"), intern("assistant"), intern("tool")};

  static PyObject* intern(const char* text) {
    PyObject* value = PyUnicode_InternFromString(text);
    if (value == nullptr) throw PythonErrorSet{};
    return value;
  }
};

const CounterStrings& strings() {
  static const CounterStrings* cached = new CounterStrings();  // never destroyed: used until exit
  return *cached;
}

// The rough count of a text no callable measured: its code points over 4.
std::uint64_t fallback_count(std::string_view text) {
  std::uint64_t code_points = 0;
  for (const char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++code_points;
  }
  return code_points / 4;
}

// The callable's result as a count: an int or an object with __index__, read
// as a signed 64-bit integer and floored at 0; anything else counts 0.
std::uint64_t count_of_result(PyObject* result) {
  if (!PyLong_Check(result) && !PyIndex_Check(result)) return 0;
  const Object index = Object::steal(PyNumber_Index(result));
  if (!index) {
    PyErr_Clear();
    return 0;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return 0;
  }
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// A new {"role", "content"} dict; a key that cannot be set is left out.
Object counter_dict(const core::Message& message, const std::string& text) {
  const CounterStrings& names = strings();
  Object dict = Object::steal(PyDict_New());
  if (!dict) throw PythonErrorSet{};
  if (PyDict_SetItem(dict.get(), names.role, names.roles[static_cast<std::size_t>(message.role)]) != 0) {
    PyErr_Clear();
  }
  const Object content = Object::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  if (!content || PyDict_SetItem(dict.get(), names.content, content.get()) != 0) PyErr_Clear();
  return dict;
}

}  // namespace

std::uint64_t PythonTokenCounter::count(const core::Message& message) {
  return with_python([&] { return count_locked(message); });
}

std::uint64_t PythonTokenCounter::total(const std::optional<core::Message>& system,
                                        const std::deque<core::Message>& history) {
  if (!system && history.empty()) return 0;
  return with_python([&] {
    std::uint64_t sum = 0;  // unsigned: wraps on overflow
    if (system) sum += count_locked(*system);
    for (const core::Message& message : history) sum += count_locked(message);
    return sum;
  });
}

std::uint64_t PythonTokenCounter::count_locked(const core::Message& message) const {
  const std::string text = message.text();
  // A reference of the call's own: the collector may clear the slot while
  // the callable runs.
  Object callable = Object::borrow(callable_.get());
  if (!callable) return fallback_count(text);
  Object dict = counter_dict(message, text);
  PyObject* returned = nullptr;
  try {
    returned = PyObject_CallFunctionObjArgs(callable.get(), dict.get(), nullptr);
  } catch (abi::__forced_unwind&) {
    // The exiting interpreter ends this thread: let go without the lock.
    (void)callable.release();
    (void)dict.release();
    throw;
  }
  const Object result = Object::steal(returned);
  if (result) return count_of_result(result.get());
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
    // Handed to the blocking call that runs this count, which raises it once
    // the memory operation has unwound.
    take_exception_text();
    throw core::Error::cancelled();
  }
  // The module's panic exception passes on; anything else is absorbed.
  PyObject* panic = panic_exception_class();
  if (panic != nullptr && PyErr_ExceptionMatches(panic)) take_exception_text();
  PyErr_Clear();
  return fallback_count(text);
}

}  // namespace tarnwick::py::memory
