#include "bridge.hpp"

#include <atomic>
#include <cstdio>

#include "binding/convert.hpp"

namespace tarnwick::py {

namespace {

constexpr const char kPanicBanner[] = "--- a tarnwick panic passed through Python code; resuming it ---\n";

std::atomic<bool> is_exit_hook_registered{false};
std::atomic<bool> is_exiting{false};

// Registered with atexit: the interpreter runs it before it finalises, while
// everything still works. From then on native threads stay out.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  is_exiting.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_definition = {"_tarnwick_bridge_exit", on_interpreter_exit, METH_NOARGS,
                                    "Stops tarnwick's native threads from entering the exiting interpreter."};

// UTF-8 of a str object, or nullopt with the Python exception set.
std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace

bool prepare_bridge() noexcept {
  if (is_exit_hook_registered.load(std::memory_order_acquire)) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCMethod_New(&exit_hook_definition, nullptr, nullptr, nullptr);
  PyObject* result = hook == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", hook);
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (result == nullptr) return false;
  Py_DECREF(result);
  is_exit_hook_registered.store(true, std::memory_order_release);
  return true;
}

bool is_interpreter_exiting() noexcept { return is_exiting.load(std::memory_order_acquire); }

namespace detail {

LockRelease::LockRelease() noexcept : thread_state_(PyEval_SaveThread()) {}

void LockRelease::reacquire() noexcept {
  if (thread_state_ == nullptr) return;
  PyEval_RestoreThread(std::exchange(thread_state_, nullptr));
  count_.restore();
  apply_deferred_releases();
}

}  // namespace detail

PythonLock::PythonLock() {
  if (lock_count() > 0) {
    hold_.emplace();
    return;
  }
  if (is_interpreter_exiting()) throw InterpreterExiting();
  state_ = PyGILState_Ensure();
  if (is_interpreter_exiting()) {
    // The exit began while this thread waited for the lock.
    PyGILState_Release(state_);
    throw InterpreterExiting();
  }
  is_acquired_here_ = true;
  hold_.emplace();
  // Native work that got its Python objects without a blocking call (a
  // spawned producer) arms the exit guard here at the latest.
  if (!prepare_bridge()) PyErr_Clear();
}

PythonLock::~PythonLock() {
  hold_.reset();
  if (is_acquired_here_) PyGILState_Release(state_);
}

std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "SystemError: attempted to fetch exception but none was set";
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* panic_class = panic_exception_class();
  if (panic_class != nullptr && PyErr_GivenExceptionMatches(type, panic_class)) {
    PyObject* message = value == nullptr ? nullptr : PyObject_Str(value);
    std::optional<std::string> text = message == nullptr ? std::nullopt : utf8_of(message);
    Py_XDECREF(message);
    PyErr_Clear();
    std::fputs(kPanicBanner, stderr);
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    throw Panic(text ? *text : std::string());
  }
  std::string rendered = type_qualname(reinterpret_cast<PyTypeObject*>(type));
  PyObject* message = value == nullptr ? nullptr : PyObject_Str(value);
  std::optional<std::string> text = message == nullptr ? std::nullopt : utf8_of(message);
  Py_XDECREF(message);
  if (!text) PyErr_Clear();
  rendered += ": ";
  rendered += text ? *text : std::string("<exception str() failed>");
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return rendered;
}

PyObject* py_json_loads(PyObject* module, std::string text) {
  PyObject* loads = PyObject_GetAttrString(module, "loads");
  if (loads == nullptr) return nullptr;
  PyObject* argument = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  std::string().swap(text);
  PyObject* result = argument == nullptr ? nullptr : PyObject_CallFunctionObjArgs(loads, argument, nullptr);
  Py_XDECREF(argument);
  Py_DECREF(loads);
  return result;
}

std::vector<std::pair<std::string, PyRef>> collect_signature_items(PyObject* iterator) {
  std::vector<std::pair<std::string, PyRef>> items;
  for (;;) {
    PyRef item = PyRef::steal(PyIter_Next(iterator));
    if (!item) {
      if (PyErr_Occurred()) throw PythonErrorSet();
      return items;
    }
    if (!PyTuple_Check(item.get())) {
      PyErr_SetString(PyExc_TypeError, "bad signature item");
      throw PythonErrorSet();
    }
    PyObject* name = PyTuple_GetItem(item.get(), 0);
    if (name == nullptr) throw PythonErrorSet();
    std::string name_text = FromPython<std::string>::convert(name);
    PyObject* parameter = PyTuple_GetItem(item.get(), 1);
    if (parameter == nullptr) throw PythonErrorSet();
    items.emplace_back(std::move(name_text), PyRef::borrow(parameter));
  }
}

}  // namespace tarnwick::py
