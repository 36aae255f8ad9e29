// The awaitable object of an awaited call (the private half of
// awaitable.hpp, shared by awaitable.cpp, its coroutine side, and
// awaitable_future.cpp, its future side).
//
// Once its call starts, the object is also the future that the awaiting
// task waits on: it speaks asyncio's future protocol (done, result,
// exception, cancel, add_done_callback, get_loop, _asyncio_future_blocking)
// and yields itself, as a future's __await__ does. A separate future of the
// loop per call would cost the loop's thread one more object for its
// collector to count, and a call through the loop's create_future, on every
// wait; the task takes any object that speaks the protocol. Before it starts
// it is a coroutine only: its _asyncio_future_blocking reads None, so that
// asyncio.ensure_future and gather wrap it in a task as they wrap a coroutine.
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <Python.h>

#include <cstdint>

#include "binding/arguments.hpp"
#include "binding/loop_channel.hpp"

namespace tarnwick::py::awaitable_internal {

// Where the future side of a started call stands.
enum class FutureState : std::uint8_t { kPending, kFinished, kCancelled };

struct AwaitableBody {
  StatePtr state;
  PyObject* loop = nullptr;  // strong, the loop it runs on: set when it starts
  FutureState future_state = FutureState::kPending;
  bool blocking = false;     // _asyncio_future_blocking, once started
  bool is_finished = false;  // the coroutine returned, raised or closed
  bool is_awaited = false;   // it has handed itself to an awaiter once
  // The bound entry that made it, which names it (__name__, __qualname__);
  // null for one made outside an entry.
  const CallSignature* entry = nullptr;
  // The future's outcome: the call's result, or its exception and the
  // traceback it had when set; the message of a cancel.
  PyObject* result = nullptr;
  PyObject* exception = nullptr;
  PyObject* exception_traceback = nullptr;
  PyObject* cancel_message = nullptr;
  // The done callbacks, each with its context: the first (a task's wake-up,
  // nearly always the only one) in place, the others in a list of pairs.
  PyObject* callback = nullptr;
  PyObject* context = nullptr;
  PyObject* more_callbacks = nullptr;
  // A coroutine finished when made (finished_awaitable): its result, or the
  // exception it raises. It never starts.
  PyObject* ready = nullptr;
  PyObject* ready_error = nullptr;

  bool is_started() const noexcept { return loop != nullptr; }
};

// The body lives inside the object (made with it, destroyed in its
// dealloc): one allocation less on the loop's thread per awaited call, and
// per item a stream hands over at once.
struct AwaitableObject {
  PyObject_HEAD
  AwaitableBody body;
};

inline AwaitableBody& body_of(PyObject* self) { return reinterpret_cast<AwaitableObject*>(self)->body; }

// The future side (awaitable_future.cpp).

// Cancels the pending future of `self` with `message` (null for none) and
// schedules its callbacks: 1, or 0 when it is not pending, or -1 with the
// Python error set when a callback could not be scheduled.
int cancel_future(PyObject* self, PyObject* message);
// Cancels the call's work (or forgets its wake), then its future as
// cancel_future does.
int cancel_call(PyObject* self, PyObject* message);

// Interrupts the Python code and cancels the loop tasks that native work
// under `token` runs now (see InterruptibleWork).
void interrupt_work_of(const runtime::CancelToken& token);

// Raises the outcome of the done future of `self` as its result() would;
// returns its result (a new reference), or null with the error set.
PyObject* future_outcome(PyObject* self);

// Visits and clears the references of the future side.
int traverse_future(const AwaitableBody& body, visitproc visit, void* arg);
void clear_future(AwaitableBody& body);

// The future protocol's methods, for the type's table, and its attribute.
PyObject* future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords);
PyObject* future_result(PyObject* self, PyObject*);
PyObject* future_exception(PyObject* self, PyObject*);
PyObject* future_done(PyObject* self, PyObject*);
PyObject* future_cancelled(PyObject* self, PyObject*);
PyObject* future_get_loop(PyObject* self, PyObject*);
PyObject* future_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords);
PyObject* future_remove_done_callback(PyObject* self, PyObject* callback);
PyObject* get_blocking(PyObject* self, void*);
int set_blocking(PyObject* self, PyObject* value, void*);

}  // namespace tarnwick::py::awaitable_internal
