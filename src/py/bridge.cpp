#include "bridge.hpp"

#include <cstdio>
#include <vector>

#include "binding/convert.hpp"

namespace tarnwick::py {

namespace {

constexpr const char kPanicBanner[] = "--- a tarnwick panic passed through Python code; resuming it ---\n";

// UTF-8 of a str object, or nullopt with the Python exception set.
std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
  if (bytes == nullptr) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(size));
}

// A runtime worker keeps its interpreter thread state from its first hold of
// the lock until it ends: the lock's own bookkeeping would otherwise create
// and destroy a thread state (and its frame stack, mapped and unmapped) for
// every call of a Python callable. One hold of the state stays counted for
// the thread while it runs; the holds of PythonLock come and go above it.
//
// A thread that ends gives that hold back itself, as CPython's own threads
// end theirs: its last release clears and deletes the state on the thread
// it belongs to. Deleted from another thread instead, a state still bound
// to its own thread's PyGILState makes CPython 3.14 unbind the deleting
// thread's state, whose next release then finds none and aborts the
// process. Once the interpreter has begun to exit, the state is left to go
// with the interpreter's own; a thread that took the lock then would be
// parked, not ended (restore_thread_or_park).
class ResidentThreadState {
 public:
  ResidentThreadState() = default;
  ResidentThreadState(const ResidentThreadState&) = delete;
  ResidentThreadState& operator=(const ResidentThreadState&) = delete;

  // Creates this thread's state on first use and leaves the lock released.
  // Like every take of the lock, it ends the thread when the interpreter has
  // begun to exit. REQUIRES: the calling thread does not hold the lock.
  void ensure() {
    if (state_ != nullptr) return;
    ensure_lock_or_park();
    state_ = release_lock();
  }

  ~ResidentThreadState() {
    if (state_ == nullptr || is_interpreter_exiting()) return;
    restore_thread_or_park(state_);
    // Counted as held, as under any PythonLock: a finalizer that clearing
    // the state runs and that calls back into the module takes the nested
    // path, not the bookkeeping of a first hold (some of which has already
    // ended with the thread).
    const LockHold hold;
    // The hold ensure() took: the count reaches zero, and the release
    // deletes the state and lets go of the lock.
    PyGILState_Release(PyGILState_UNLOCKED);
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local ResidentThreadState resident_thread_state;

}  // namespace

PythonLock::PythonLock() {
  if (lock_count() > 0) {
    bound_.emplace();
    hold_.emplace();
    return;
  }
  // Run from within another task's wait, this task takes the lock on top of
  // that task: where that one's Python code is live, it waits for the
  // thread to be back in its own loop first (below).
  const bool may_wait_for_thread = runtime::runs_within_another_wait() && runtime::waits_leave_thread();
  bound_.emplace();
  if (is_interpreter_exiting()) throw InterpreterExiting();
  if (runtime::on_runtime_thread()) resident_thread_state.ensure();
  {
    runtime::SharedLockWait waiting;
    state_ = ensure_lock_or_park();
  }
  if (may_wait_for_thread && has_python_below()) {
    // Run on top of it, this task's code would see the other's frames as
    // its callers (and its context variables), and an interrupt aimed at
    // the other's code could raise in it instead.
    release_lock(state_);
    {
      const runtime::ThreadBoundLift lift;
      runtime::wait_until_thread_is_free();
    }
    runtime::SharedLockWait waiting;
    state_ = ensure_lock_or_park();
  }
  if (is_interpreter_exiting()) {
    // The exit began while this thread waited for the lock.
    release_lock(state_);
    throw InterpreterExiting();
  }
  is_acquired_here_ = true;
  hold_.emplace();
  work_.emplace();
  // Native work that got its Python objects without a blocking call (a
  // spawned producer) arms the exit guard here at the latest.
  if (!prepare_bridge()) PyErr_Clear();
}

PythonLock::~PythonLock() {
  work_.reset();
  hold_.reset();
  if (is_acquired_here_) release_lock(state_);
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
  if (PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt) ||
      PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_Restore(type, value, traceback);
    escape_to_blocking_call();
    PyErr_Clear();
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

bool has_running_event_loop() {
  static PyObject* const name = PyUnicode_InternFromString("asyncio");  // kept for the life of the process
  if (name == nullptr) throw PythonErrorSet{};
  // Without asyncio imported no loop can run.
  const Object asyncio = Object::steal(PyImport_GetModule(name));
  if (!asyncio) {
    if (PyErr_Occurred()) throw PythonErrorSet{};
    return false;
  }
  const Object loop = Object::steal(PyObject_CallMethod(asyncio.get(), "_get_running_loop", nullptr));
  if (!loop) throw PythonErrorSet{};
  return loop.get() != Py_None;
}

}  // namespace tarnwick::py
