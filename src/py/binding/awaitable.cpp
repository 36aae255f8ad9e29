#include "binding/awaitable.hpp"
#include "binding/awaitable_object.hpp"
#include "binding/loop_channel.hpp"
#include "binding/own_loop.hpp"

#include <cxxabi.h>

#include <mutex>
#include <pythread.h>
#include <new>
#include <utility>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/delegated_wait.hpp"
#include "tarnwick/runtime/future.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace {

using awaitable_internal::AwaitState;
using awaitable_internal::channel_of;
using awaitable_internal::ChannelPtr;
using awaitable_internal::destroy_orphans;
using awaitable_internal::names;
using awaitable_internal::prepare_names;
using awaitable_internal::StatePtr;


using awaitable_internal::AwaitableBody;
using awaitable_internal::AwaitableObject;
using awaitable_internal::body_of;
using awaitable_internal::FutureState;

// Cancels the call (see cancel_call) where no one can be told of a failure
// to schedule its callbacks.
void cancel_quietly(PyObject* self) {
  if (awaitable_internal::cancel_call(self, nullptr) < 0) PyErr_Clear();
}

// Starts the call on the running loop; the object becomes the future its
// task waits on. False with the Python error set.
bool start(PyObject* self) {
  AwaitableBody& body = body_of(self);
  destroy_orphans();
  PyObject* loop = PyObject_CallNoArgs(names->get_running_loop);
  if (loop == nullptr) return false;
  ChannelPtr channel = channel_of(loop);
  if (!channel) {
    Py_DECREF(loop);
    return false;
  }
  body.loop = loop;
  body.state->loop = Py_NewRef(loop);
  body.state->owner = self;
  if (body.state->call->waits()) {
    PyObject* armed = call_boundary([&]() -> PyObject* {
      AwaitState& state = *body.state;
      state.wake.state = body.state;
      state.wake.channel = std::move(channel);
      state.call->arm(std::shared_ptr<runtime::ReadyNotice>(body.state, &state.wake));
      return Py_None;
    });
    return armed != nullptr;
  }
  PyObject* spawned = call_boundary([&]() -> PyObject* {
    // Stackful: the call's waits (its reply above all) hold no thread, so
    // that thousands of awaited calls in flight cost no thread each.
    auto handle = runtime::spawn_stackful_detached([state = body.state, channel = std::move(channel)]() mutable {
      {
        const LoopWorkScope scope(state->loop, channel);
        // The loop's thread, not this worker, is the one to keep running.
        const runtime::YieldingWaits yielding;
        state->call->run();
      }
      post(channel, std::move(state));
    });
    body.state->token = handle.token();
    return Py_None;
  });
  return spawned != nullptr;
}

// Raises StopIteration carrying `value` (stolen): the coroutine's return.
PyObject* return_value(PyObject* value) {
  PyObject* stop = PyObject_CallFunctionObjArgs(PyExc_StopIteration, value, nullptr);
  Py_DECREF(value);
  if (stop != nullptr) {
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
  }
  return nullptr;
}

// One step of awaiting the object as the future it is, as a future's
// __await__ iterator takes it: itself while pending (marked as awaited, for
// the task; pending still once so marked, the await was not a task's), then
// its result or exception.
PySendResult await_self(PyObject* self, PyObject** out) {
  AwaitableBody& body = body_of(self);
  if (body.future_state == FutureState::kPending) {
    if (body.blocking) {
      PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
      return PYGEN_ERROR;
    }
    body.blocking = true;
    body.is_awaited = true;
    *out = Py_NewRef(self);
    return PYGEN_NEXT;
  }
  *out = awaitable_internal::future_outcome(self);
  return *out == nullptr ? PYGEN_ERROR : PYGEN_RETURN;
}

// Advances the coroutine by one step: PYGEN_NEXT with what it waits on,
// PYGEN_RETURN with its result (a new reference in *out), or PYGEN_ERROR
// with the Python error set. The interpreter's own await takes this path
// (am_send), which hands the result over without a StopIteration.
PySendResult advance(PyObject* self, PyObject* value, PyObject** out) {
  *out = nullptr;
  AwaitableBody& body = body_of(self);
  if (body.is_finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (body.ready != nullptr || body.ready_error != nullptr) {
    body.is_finished = true;
    if (body.ready != nullptr) {
      *out = std::exchange(body.ready, nullptr);
      return PYGEN_RETURN;
    }
    PyObject* error = std::exchange(body.ready_error, nullptr);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return PYGEN_ERROR;
  }
  if (!body.is_started()) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    if (!start(self)) {
      body.is_finished = true;
      with_error_aside([&] { cancel_quietly(self); });
      return PYGEN_ERROR;
    }
  }
  if (body.is_awaited && !body.blocking && body.future_state == FutureState::kPending) {
    // Its task took it and waits: this step is a second awaiter's (another
    // task, maybe of another loop), which a coroutine refuses so, leaving
    // the first alone. Were it handed the object, its task would throw into
    // it, which cancels the call.
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return PYGEN_ERROR;
  }
  const PySendResult sent = await_self(self, out);
  if (sent != PYGEN_NEXT) body.is_finished = true;
  return sent;
}

PyObject* step(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  const PySendResult sent = advance(self, value, &result);
  if (sent == PYGEN_RETURN) return return_value(result);
  return sent == PYGEN_NEXT ? result : nullptr;
}

PySendResult awaitable_am_send(PyObject* self, PyObject* value, PyObject** result) {
  return advance(self, value, result);
}

PyObject* awaitable_iternext(PyObject* self) { return step(self, Py_None); }

PyObject* awaitable_send(PyObject* self, PyObject* value) { return step(self, value); }

// Raises what throw(type[, value[, traceback]]) names, as a future's
// __await__ iterator raises it.
PyObject* raise_thrown(PyObject* args) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
  if (value == Py_None) value = nullptr;
  if (traceback == Py_None) {
    traceback = nullptr;
  } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback");
    return nullptr;
  }
  Py_INCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  if (PyExceptionClass_Check(type)) {
    PyErr_NormalizeException(&type, &value, &traceback);
  } else if (PyExceptionInstance_Check(type)) {
    if (value != nullptr) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
    } else {
      value = type;
      type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
      if (traceback == nullptr) traceback = PyException_GetTraceback(value);
    }
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "exceptions must be classes deriving BaseException or instances of such a class");
  }
  if (PyErr_Occurred()) {
    Py_DECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return nullptr;
  }
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

PyObject* awaitable_throw(PyObject* self, PyObject* args) {
  AwaitableBody& body = body_of(self);
  cancel_quietly(self);
  const bool was_started = body.is_started() && !body.is_finished;
  body.is_finished = true;
  if (was_started) return raise_thrown(args);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback)) return nullptr;
  if (PyExceptionInstance_Check(type)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
  } else if (PyExceptionClass_Check(type)) {
    PyErr_SetObject(type, value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  return nullptr;
}

PyObject* awaitable_close(PyObject* self, PyObject*) {
  AwaitableBody& body = body_of(self);
  if (!body.is_finished) cancel_quietly(self);
  body.is_finished = true;
  Py_RETURN_NONE;
}

PyObject* awaitable_await(PyObject* self) { return Py_NewRef(self); }

thread_local const CallSignature* naming_entry = nullptr;

// __name__ and __qualname__: the making entry's name ("ainvoke"), and its
// class's with it ("OpenAIChat.ainvoke"); the type's name for an awaitable
// made outside an entry (a stream's next item).
PyObject* get_name(PyObject* self, void*) {
  const CallSignature* entry = body_of(self).entry;
  return PyUnicode_FromString(entry != nullptr && entry->function_name != nullptr ? entry->function_name
                                                                                  : "NativeCall");
}

PyObject* get_qualname(PyObject* self, void*) {
  const CallSignature* entry = body_of(self).entry;
  if (entry == nullptr || entry->function_name == nullptr) return PyUnicode_FromString("NativeCall");
  if (entry->class_name == nullptr) return PyUnicode_FromString(entry->function_name);
  return PyUnicode_FromFormat("%s.%s", entry->class_name, entry->function_name);
}

PyGetSetDef awaitable_attributes[] = {
    {"_asyncio_future_blocking", awaitable_internal::get_blocking, awaitable_internal::set_blocking, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int awaitable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const AwaitableBody& body = body_of(self);
  Py_VISIT(body.ready);
  Py_VISIT(body.ready_error);
  if (const int visited = awaitable_internal::traverse_future(body, visit, arg)) return visited;
  // Before it starts the call is this object's alone; once it runs, its
  // work holds what it uses.
  if (!body.is_started() && body.state && body.state->call) return body.state->call->traverse(visit, arg);
  return 0;
}

int awaitable_clear(PyObject* self) {
  AwaitableBody& body = body_of(self);
  // Garbage: it is never stepped again, nor told its call's outcome. A
  // call that has not started dies with it, with what it holds.
  if (body.state) {
    if (!body.is_started()) body.state->call.reset();
    body.state->owner = nullptr;
  }
  body.is_finished = true;
  Py_CLEAR(body.ready);
  Py_CLEAR(body.ready_error);
  awaitable_internal::clear_future(body);
  return 0;
}

void awaitable_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  AwaitableBody& body = body_of(self);
  if (body.state) {
    // Dropped while its work runs: nobody waits for it any more.
    if (!body.is_finished && body.is_started()) {
      body.state->token.cancel();
      awaitable_internal::interrupt_work_of(body.state->token);
      if (body.state->call) body.state->call->disarm();
    }
    // Never started: the call dies here, with the lock.
    if (!body.is_started()) body.state->call.reset();
    body.state->owner = nullptr;
  }
  Py_CLEAR(body.ready);
  Py_CLEAR(body.ready_error);
  awaitable_internal::clear_future(body);
  body.~AwaitableBody();
  PyTypeObject* type = Py_TYPE(self);
  auto free_function = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_function(self);
  Py_DECREF(type);
}

PyMethodDef awaitable_methods[] = {
    {"send", awaitable_send, METH_O, "send(value) -> the next value the call waits on, or StopIteration."},
    {"throw", awaitable_throw, METH_VARARGS, "throw(exception) -> cancels the call and raises the exception in it."},
    {"close", awaitable_close, METH_NOARGS, "close() -> cancels the call."},
    // The future protocol, once the call started (awaitable_object.hpp).
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaitable_internal::future_cancel)),
     METH_FASTCALL | METH_KEYWORDS, "cancel(msg=None) -> cancels the call; whether it was pending."},
    {"result", awaitable_internal::future_result, METH_NOARGS, "result() -> the call's result, or raises its error."},
    {"exception", awaitable_internal::future_exception, METH_NOARGS, "exception() -> the call's error, or None."},
    {"done", awaitable_internal::future_done, METH_NOARGS, "done() -> whether the call finished or was cancelled."},
    {"cancelled", awaitable_internal::future_cancelled, METH_NOARGS, "cancelled() -> whether the call was cancelled."},
    {"get_loop", awaitable_internal::future_get_loop, METH_NOARGS, "get_loop() -> the loop the call runs on."},
    {"add_done_callback",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaitable_internal::future_add_done_callback)),
     METH_FASTCALL | METH_KEYWORDS, "add_done_callback(fn, *, context=None) -> calls fn(self) on the loop when done."},
    {"remove_done_callback", awaitable_internal::future_remove_done_callback, METH_O,
     "remove_done_callback(fn) -> forgets fn; how many times it was added."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot awaitable_slots[] = {
    {Py_tp_doc, const_cast<char*>("A native call of tarnwick, awaited on an asyncio loop.")},
    {Py_am_await, reinterpret_cast<void*>(awaitable_await)},
    {Py_am_send, reinterpret_cast<void*>(awaitable_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(awaitable_iternext)},
    {Py_tp_methods, awaitable_methods},
    {Py_tp_getset, awaitable_attributes},
    {Py_tp_traverse, reinterpret_cast<void*>(awaitable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(awaitable_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(awaitable_dealloc)},
    {0, nullptr},
};

PyType_Spec awaitable_spec = {"tarnwick.NativeCall", sizeof(AwaitableObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, awaitable_slots};

PyTypeObject* awaitable_type = nullptr;  // kept for the life of the process

}  // namespace

AwaitableNaming::AwaitableNaming(const CallSignature& entry) noexcept
    : previous_(std::exchange(naming_entry, &entry)) {}

AwaitableNaming::~AwaitableNaming() { naming_entry = previous_; }


namespace detail {

void PostWhenReady::on_ready() noexcept {
  if (awaitable_internal::StatePtr held = state.lock()) {
    try {
      awaitable_internal::post(channel, std::move(held));
    } catch (...) {
      // Out of memory: the loop is not woken. Nothing is lost that the
      // awaiting task could still use: it waits on, cancellable.
    }
  }
}

// A new awaitable object with an empty body, or null with the error set.
AwaitableObject* new_awaitable() noexcept {
  if (!prepare_names()) return nullptr;
  if (awaitable_type == nullptr) {
    awaitable_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&awaitable_spec));
    if (awaitable_type == nullptr) return nullptr;
  }
  auto* object = reinterpret_cast<AwaitableObject*>(PyType_GenericAlloc(awaitable_type, 0));
  if (object != nullptr) {
    new (&object->body) AwaitableBody{};
    object->body.entry = naming_entry;
  }
  return object;
}

PyObject* make_awaitable(std::shared_ptr<AwaitState> state) noexcept {
  AwaitableObject* object = new_awaitable();
  if (object == nullptr) return nullptr;
  object->body.state = std::move(state);
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace detail

Object finished_awaitable(PyObject* result) {
  PyObject* value = result == nullptr ? take_exception_object() : nullptr;
  AwaitableObject* object = detail::new_awaitable();
  if (object == nullptr) {
    Py_XDECREF(result);
    Py_XDECREF(value);
    throw PythonErrorSet();
  }
  object->body.ready = result;
  object->body.ready_error = value;
  return Object::steal(reinterpret_cast<PyObject*>(object));
}

}  // namespace tarnwick::py
