#include "callback.hpp"

namespace tarnwick::py {

PyObject* CallbackConversions::argument(std::span<const std::string> texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) throw PythonErrorSet();
  Py_ssize_t index = 0;
  for (const std::string& text : texts) {
    PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (item == nullptr) {
      Py_DECREF(list);
      throw PythonErrorSet();
    }
    PyList_SetItem(list, index++, item);
  }
  return list;
}

namespace detail {

void drop_references(std::span<PyObject* const> references, bool is_unwinding) noexcept {
  // An unwind forced by the exiting interpreter runs without the lock.
  if (is_unwinding) return;
  for (PyObject* object : references) Py_XDECREF(object);
}

void fail_converting(CallbackStage stage, std::span<PyObject* const> references) {
  std::string text;
  bool is_python_error = false;
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    drop_references(references, true);
    throw;
  } catch (const CallbackRefusal& refusal) {
    text = refusal.text;
  } catch (const PythonErrorSet&) {
    is_python_error = true;
  } catch (const PendingError& error) {
    error.raise();
    is_python_error = true;
  } catch (...) {
    drop_references(references, false);
    throw;
  }
  if (is_python_error) {
    try {
      text = take_exception_text();
    } catch (...) {
      drop_references(references, false);  // a panic exception passing through
      throw;
    }
  }
  drop_references(references, false);
  throw CallbackError(stage, std::move(text));
}

}  // namespace detail

}  // namespace tarnwick::py
