#include "bridge.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <pthread.h>
#include <thread>
#include <vector>

#include "binding/convert.hpp"

namespace tarnwick::py {

namespace {

constexpr const char kPanicBanner[] = "--- a tarnwick panic passed through Python code; resuming it ---\n";

std::atomic<bool> is_exit_hook_registered{false};
std::atomic<bool> is_exiting{false};
// The thread that runs the exit: the only one that may still take the lock
// back once the exit has begun.
std::atomic<std::thread::id> exiting_thread{};

// Registered with atexit: the interpreter runs it before it finalises, while
// everything still works. From then on native threads stay out.
PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  exiting_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  is_exiting.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

// Once the interpreter finalises, CPython ends any other thread that takes
// the lock back by unwinding it, which cannot pass the native frames below a
// blocking call. Such a thread would never run Python code again anyway, so it
// waits here for the process to end instead.
[[noreturn]] void park_until_process_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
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

// A runtime worker keeps its interpreter thread state from its first hold of
// the lock until it ends: the lock's own bookkeeping would otherwise create
// and destroy a thread state (and its frame stack, mapped and unmapped) for
// every call of a Python callable. One hold of the state stays counted for
// the thread while it runs; the holds of PythonLock come and go above it.
//
// A thread that ends leaves its state behind as an orphan: taking the lock
// to delete it could end the thread mid-destructor once the interpreter
// exits. The next PythonLock that takes the lock deletes the orphans; those
// left at exit go with the interpreter's own thread states.
std::mutex orphan_mutex;
std::vector<PyThreadState*>* orphans = new std::vector<PyThreadState*>();  // guarded by orphan_mutex; never freed
std::atomic<bool> has_orphans{false};

// In a child of fork() the interpreter deletes the states of every thread
// but the one that forked, the orphans among them: forget them. The runtime's
// threads are gone too; new ones create new states.
void lock_orphans_for_fork() { orphan_mutex.lock(); }
void unlock_orphans_in_parent() { orphan_mutex.unlock(); }
void forget_orphans_in_child() {
  orphans->clear();
  has_orphans.store(false, std::memory_order_relaxed);
  orphan_mutex.unlock();
}
[[maybe_unused]] const int orphan_fork_handlers =
    pthread_atfork(lock_orphans_for_fork, unlock_orphans_in_parent, forget_orphans_in_child);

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
    PyGILState_Ensure();
    state_ = PyEval_SaveThread();
  }

  ~ResidentThreadState() {
    if (state_ == nullptr) return;
    std::lock_guard lock(orphan_mutex);
    orphans->push_back(state_);
    has_orphans.store(true, std::memory_order_release);
  }

 private:
  PyThreadState* state_ = nullptr;
};

thread_local ResidentThreadState resident_thread_state;

// Deletes the states of runtime threads that have ended. REQUIRES: the lock.
void delete_orphaned_thread_states() noexcept {
  if (!has_orphans.load(std::memory_order_acquire)) return;
  std::vector<PyThreadState*> taken;
  {
    std::lock_guard lock(orphan_mutex);
    taken.swap(*orphans);
    has_orphans.store(false, std::memory_order_relaxed);
  }
  for (PyThreadState* state : taken) {
    PyThreadState_Clear(state);
    PyThreadState_Delete(state);
  }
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
  if (is_interpreter_exiting() && std::this_thread::get_id() != exiting_thread.load(std::memory_order_relaxed)) {
    park_until_process_exit();
  }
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
  if (runtime::on_runtime_thread()) resident_thread_state.ensure();
  state_ = PyGILState_Ensure();
  if (is_interpreter_exiting()) {
    // The exit began while this thread waited for the lock.
    PyGILState_Release(state_);
    throw InterpreterExiting();
  }
  is_acquired_here_ = true;
  hold_.emplace();
  delete_orphaned_thread_states();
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
