/*
 * Turns the steps of a Python call into native results or exceptions. Arguments become new
 * references, and a call that raises ends in fail_call. Within an awaited call's work, an
 * awaitable result is swapped for what it gave. A converter's failure goes through
 * fail_converting, which drops the call's references before throwing. Apart from a forced unwind,
 * this code needs the interpreter lock.
 */
#include "callback.hpp"

#include "binding/awaitable.hpp"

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
    // The list steals the item, so only the list needs releasing if a later text fails.
    PyList_SetItem(list, index++, item);
  }
  return list;
}

std::uint64_t CountConversions::result(PyObject* value) noexcept {
  PyObject* index = nullptr;
  if (!PyLong_Check(value)) {
    if (!PyIndex_Check(value)) return 0;
    index = PyNumber_Index(value);
    if (index == nullptr) {
      PyErr_Clear();
      return 0;
    }
    value = index;
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
  Py_XDECREF(index);
  // -1 is also a legal value, so only a set error marks failure. An int of 2**63 sets overflow and
  // counts 0.
  if (overflow != 0 || (count == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return 0;
  }
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

namespace detail {

void fail_call(bool keeps_interrupts_set) {
  // Tested first, because taking the text below consumes the exception.
  const bool is_interrupt =
      PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0 || PyErr_ExceptionMatches(PyExc_SystemExit) != 0;
  if (is_interrupt && keeps_interrupts_set) throw PythonErrorSet();
  throw CallbackError(CallbackStage::kCall, take_exception_text(), is_interrupt);
}

void drop_references(std::span<PyObject* const> references, bool is_unwinding) noexcept {
  // An unwind forced by the exiting interpreter runs without the lock.
  if (is_unwinding) return;
  // Slots may be null: if the second of three arguments fails, the callable and first argument are
  // followed by two nulls.
  for (PyObject* object : references) Py_XDECREF(object);
}

PyObject* awaited_in_awaited_call(PyObject* result, bool keeps_interrupts_set) {
  Object awaited;
  try {
    awaited = await_in_awaited_call(result);
  } catch (tarnwick::runtime::ForcedUnwind&) {
    throw;  // the exiting interpreter ends this thread: the result is left alone
  } catch (const PythonErrorSet&) {
    const Object dropped = Object::steal(result);  // after the failure is taken
    fail_call(keeps_interrupts_set);
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
    drop_references({&result, 1}, false);
    throw;
  }
  // Null means nothing was awaited, so the caller gets its own reference back.
  if (!awaited) return result;
  drop_references({&result, 1}, false);
  return awaited.release();
}

void fail_converting(CallbackStage stage, std::span<PyObject* const> references) {
  std::string text;
  bool is_python_error = false;
  try {
    // Rethrows the caller's current exception to sort it by type; with none being handled this
    // would terminate.
    throw;
  } catch (tarnwick::runtime::ForcedUnwind&) {
    drop_references(references, true);
    throw;
  } catch (const CallbackRefusal& refusal) {
    text = refusal.text;
  } catch (const PythonErrorSet&) {
    is_python_error = true;
  } catch (const PendingError& error) {
    // Set as a Python error so that it is rendered like one below.
    error.raise();
    is_python_error = true;
  } catch (...) {
    if (tarnwick::runtime::forced_unwind_caught()) throw;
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
