#include "binding/own_loop.hpp"

#include "tarnwick/runtime/forced_unwind.hpp"

#include "binding/awaitable.hpp"
#include "binding/errors.hpp"
#include "binding/loop_channel.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/fd_wait.hpp"

namespace tarnwick::py::awaitable_internal {

namespace {

// What the loop's reader of the cancellation's eventfd needs. Borrowed: the
// run holds both while the reader is registered.
struct CancelTarget {
  PyObject* loop;
  PyObject* coroutine;
  int fd;
};

constexpr const char kTargetCapsule[] = "tarnwick.own_loop_target";

// The reader: cancels the task that runs the coroutine (asyncio.Runner
// made it), once; the run then ends with CancelledError.
PyObject* cancel_the_run(PyObject* capsule, PyObject*) {
  const auto* target = static_cast<const CancelTarget*>(PyCapsule_GetPointer(capsule, kTargetCapsule));
  if (target == nullptr) return nullptr;
  const Object removed = Object::steal(PyObject_CallMethod(target->loop, "remove_reader", "i", target->fd));
  if (!removed) return nullptr;
  const Object tasks = Object::steal(PyObject_CallFunctionObjArgs(names->all_tasks, target->loop, nullptr));
  if (!tasks) return nullptr;
  const Object iterator = Object::steal(PyObject_GetIter(tasks.get()));
  if (!iterator) return nullptr;
  while (PyObject* task = PyIter_Next(iterator.get())) {
    const Object held = Object::steal(task);
    const Object coroutine = Object::steal(PyObject_CallMethod(task, "get_coro", nullptr));
    if (!coroutine) return nullptr;
    if (coroutine.get() != target->coroutine) continue;
    const Object cancelled = Object::steal(PyObject_CallMethod(task, "cancel", nullptr));
    if (!cancelled) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef cancel_definition = {"_tarnwick_cancel_the_run", cancel_the_run, METH_NOARGS,
                                 "Cancels a coroutine that tarnwick runs on a loop of its own."};

// asyncio.run(coroutine), for a thread whose work cannot be cancelled.
Object run_plainly(PyObject* coroutine) {
  Object result = Object::steal(PyObject_CallFunctionObjArgs(names->run, coroutine, nullptr));
  if (!result) throw PythonErrorSet();
  return result;
}

// Leaves the objects' references alone: an unwind forced by the exiting
// interpreter (a thread taking the lock back inside the loop's select)
// runs without the lock.
template <class... Objects>
void leak_on_forced_unwind(Objects&... objects) noexcept {
  ((void)objects.release(), ...);
}

// runner.run(coroutine) with the token's cancellation signalled on `wake`,
// which the runner's loop watches. Null with the Python error set.
Object run_watched(PyObject* runner, PyObject* coroutine, const runtime::WakeDescriptor& wake,
                   const runtime::CancelToken& token) {
  Object loop = Object::steal(PyObject_CallMethod(runner, "get_loop", nullptr));
  if (!loop) return Object();
  auto* target = new CancelTarget{loop.get(), coroutine, wake.fd()};
  Object capsule = Object::steal(PyCapsule_New(target, kTargetCapsule, [](PyObject* self) {
    delete static_cast<CancelTarget*>(PyCapsule_GetPointer(self, kTargetCapsule));
  }));
  if (!capsule) {
    delete target;
    return Object();
  }
  Object reader = Object::steal(PyCMethod_New(&cancel_definition, capsule.get(), nullptr, nullptr));
  if (!reader) return Object();
  if (!Object::steal(PyObject_CallMethod(loop.get(), "add_reader", "iO", wake.fd(), reader.get()))) return Object();
  Object result = runtime::on_forced_unwind(
      [&] {
        // Registered after the reader: a token cancelled already signals at once.
        const runtime::CancelCallback on_cancel(token, [&wake] { wake.wake(); });
        return Object::steal(PyObject_CallMethod(runner, "run", "O", coroutine));
      },
      [&] { leak_on_forced_unwind(loop, capsule, reader); });
  // The reader may still be registered (no cancellation came): the loop
  // must not watch the descriptor after it is closed.
  with_error_aside([&] { (void)Object::steal(PyObject_CallMethod(loop.get(), "remove_reader", "i", wake.fd())); });
  return result;
}

}  // namespace

Object run_on_own_loop(PyObject* coroutine) {
  const runtime::CancelToken& token = runtime::current_cancel_token();
  if (!token.can_be_cancelled()) return run_plainly(coroutine);
  // A loop that runs on this thread already: asyncio.run refuses, with its own words.
  if (const Object running = Object::steal(running_loop_or_null())) return run_plainly(coroutine);
  const runtime::WakeDescriptor wake;
  // The runner is the only object of Python this frame holds across the
  // run: an unwind forced by the exiting interpreter leaks it alone.
  Object runner = Object::steal(PyObject_CallNoArgs(names->runner));
  if (!runner) throw PythonErrorSet();
  Object result = runtime::on_forced_unwind([&] { return run_watched(runner.get(), coroutine, wake, token); },
                                            [&] { leak_on_forced_unwind(runner); });
  // Closing cancels what the coroutine left running and ends the loop, as
  // asyncio.run does; its own failure counts only after a run that succeeded.
  const auto close = [&] { return Object::steal(PyObject_CallMethod(runner.get(), "close", nullptr)); };
  if (result && !close()) result = Object();
  if (!result) with_error_aside([&] { (void)close(); });
  if (!result) {
    if (token.is_cancelled()) {
      PyErr_Clear();
      token.throw_if_cancelled();
    }
    throw PythonErrorSet();
  }
  return result;
}

}  // namespace tarnwick::py::awaitable_internal
