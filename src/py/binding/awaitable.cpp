#include "binding/awaitable.hpp"
#include "binding/loop_channel.hpp"

#include <cxxabi.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/future.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace {

using awaitable_internal::attribute_truth;
using awaitable_internal::AwaitState;
using awaitable_internal::call_for_truth;
using awaitable_internal::channel_of;
using awaitable_internal::ChannelPtr;
using awaitable_internal::destroy_orphans;
using awaitable_internal::names;
using awaitable_internal::prepare_names;
using awaitable_internal::StatePtr;

// The awaited calls whose work runs now, each with its task's token: a
// thread finds the loop of the call its work belongs to through its own
// current token, which descends from that call's (as KeyboardInterrupt finds
// its blocking call).
struct InFlight {
  runtime::CancelToken token;
  PyObject* loop;  // borrowed: the call's state holds it while it runs
};
std::mutex in_flight_mutex;
std::vector<InFlight>* in_flight = new std::vector<InFlight>();  // guarded by in_flight_mutex; never freed

// Registers the call whose work this runtime task runs, for its run.
class InFlightScope {
 public:
  explicit InFlightScope(PyObject* loop) : token_(runtime::current_cancel_token()) {
    std::lock_guard lock(in_flight_mutex);
    in_flight->push_back({token_, loop});
  }
  ~InFlightScope() {
    std::lock_guard lock(in_flight_mutex);
    std::erase_if(*in_flight, [&](const InFlight& entry) { return entry.token == token_; });
  }
  InFlightScope(const InFlightScope&) = delete;
  InFlightScope& operator=(const InFlightScope&) = delete;

 private:
  runtime::CancelToken token_;
};

// The loop awaiting the call whose work this thread runs (a new
// reference), or null. REQUIRES: the lock.
PyObject* awaiting_loop() {
  const runtime::CancelToken& current = runtime::current_cancel_token();
  if (!current.can_be_cancelled()) return nullptr;
  std::lock_guard lock(in_flight_mutex);
  for (auto entry = in_flight->rbegin(); entry != in_flight->rend(); ++entry) {
    if (current.descends_from(entry->token)) return Py_NewRef(entry->loop);
  }
  return nullptr;
}

// The awaitable object: a coroutine over one native call.
struct AwaitableBody {
  StatePtr state;
  // The loop's future of the call once started (strong). The coroutine
  // awaits it as the future's own __await__ would, without that iterator
  // object: one object less on the loop's thread per call.
  PyObject* future = nullptr;
  bool has_yielded = false;      // the future was handed to the task once
  bool is_finished = false;      // returned, raised or closed
  // A finished coroutine's outcome: its result, or the exception it raises.
  PyObject* ready = nullptr;
  PyObject* ready_error = nullptr;
};

// The body lives inside the object (made with it, destroyed in its
// dealloc): one allocation less on the loop's thread per awaited call, and
// per item a stream hands over at once.
struct AwaitableObject {
  PyObject_HEAD
  AwaitableBody body;
};

AwaitableBody& body_of(PyObject* self) { return reinterpret_cast<AwaitableObject*>(self)->body; }

// Cancels the call's work (or forgets its wake), and its future unless it
// is done.
void cancel_call(AwaitableBody& body) {
  if (!body.state) return;
  body.state->token.cancel();
  if (body.state->call) body.state->call->disarm();
  if (body.state->future != nullptr) {
    PyObject* cancelled = PyObject_CallMethodObjArgs(body.state->future, names->cancel, nullptr);
    if (cancelled == nullptr) PyErr_Clear();
    Py_XDECREF(cancelled);
  }
}

// The wake of a call that waits: posts it to its loop, unless the awaitable
// that holds it is gone.
class PostWhenReady final : public runtime::ReadyNotice {
 public:
  PostWhenReady(const StatePtr& state, ChannelPtr channel) : state_(state), channel_(std::move(channel)) {}

  void on_ready() noexcept override {
    if (StatePtr state = state_.lock()) {
      try {
        post(channel_, std::move(state));
      } catch (...) {
        // Out of memory: the loop is not woken. Nothing is lost that the
        // awaiting task could still use: it waits on, cancellable.
      }
    }
  }

 private:
  std::weak_ptr<AwaitState> state_;
  ChannelPtr channel_;
};

// Starts the call on the running loop. False with the Python error set.
bool start(AwaitableBody& body) {
  destroy_orphans();
  PyObject* loop = PyObject_CallNoArgs(names->get_running_loop);
  if (loop == nullptr) return false;
  ChannelPtr channel = channel_of(loop);
  PyObject* future = channel ? PyObject_CallMethodObjArgs(loop, names->create_future, nullptr) : nullptr;
  if (future == nullptr) {
    Py_DECREF(loop);
    return false;
  }
  body.future = future;
  body.state->future = Py_NewRef(future);
  body.state->loop = Py_NewRef(loop);
  if (body.state->call->waits()) {
    PyObject* armed = call_boundary([&]() -> PyObject* {
      body.state->call->arm(std::make_shared<PostWhenReady>(body.state, std::move(channel)));
      return Py_None;
    });
    Py_DECREF(loop);
    return armed != nullptr;
  }
  PyObject* spawned = call_boundary([&]() -> PyObject* {
    auto handle = runtime::spawn_detached([state = body.state, channel = std::move(channel)]() mutable {
      {
        const InFlightScope scope(state->loop);
        state->call->run();
      }
      post(channel, std::move(state));
    });
    body.state->token = handle.token();
    return Py_None;
  });
  Py_DECREF(loop);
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

// One step of awaiting the call's future, as the future's __await__
// iterator takes it: the future itself while it is pending (marked as
// awaited, for the task), then its result or exception.
PySendResult await_future(AwaitableBody& body, PyObject** out) {
  PyObject* future = body.future;
  if (body.has_yielded) {
    const int done = call_for_truth(future, names->done);
    if (done < 0) return PYGEN_ERROR;
    if (done == 1) {
      *out = PyObject_CallMethodObjArgs(future, names->result, nullptr);
      return *out == nullptr ? PYGEN_ERROR : PYGEN_RETURN;
    }
    // Pending: woken by hand, or handed back by a task that let go of it.
    const int blocking = attribute_truth(future, names->future_blocking);
    if (blocking < 0) return PYGEN_ERROR;
    if (blocking == 1) {
      PyErr_SetString(PyExc_RuntimeError, "await wasn't used with future");
      return PYGEN_ERROR;
    }
  }
  // A future just made is pending and not yet awaited.
  if (PyObject_SetAttr(future, names->future_blocking, Py_True) < 0) return PYGEN_ERROR;
  body.has_yielded = true;
  *out = Py_NewRef(future);
  return PYGEN_NEXT;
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
  if (body.future == nullptr) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    if (!start(body)) {
      body.is_finished = true;
      cancel_call(body);
      return PYGEN_ERROR;
    }
  }
  const PySendResult sent = await_future(body, out);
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

PyObject* awaitable_throw(PyObject* self, PyObject* args) {
  AwaitableBody& body = body_of(self);
  cancel_call(body);
  if (body.future != nullptr && !body.is_finished) {
    // The future's own iterator raises the exception as `await future` would.
    PyObject* iterator = PyObject_CallMethodObjArgs(body.future, names->await, nullptr);
    PyObject* thrown = iterator == nullptr ? nullptr : PyObject_GetAttr(iterator, names->throw_);
    PyObject* result = thrown == nullptr ? nullptr : PyObject_Call(thrown, args, nullptr);
    Py_XDECREF(thrown);
    Py_XDECREF(iterator);
    if (result == nullptr) body.is_finished = true;
    return result;
  }
  body.is_finished = true;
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
  if (!body.is_finished) cancel_call(body);
  body.is_finished = true;
  Py_RETURN_NONE;
}

PyObject* awaitable_await(PyObject* self) { return Py_NewRef(self); }

int awaitable_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const AwaitableBody& body = body_of(self);
  Py_VISIT(body.future);
  Py_VISIT(body.ready);
  Py_VISIT(body.ready_error);
  // Before it starts the call is this object's alone; once it runs, its
  // work holds what it uses.
  if (body.future == nullptr && body.state && body.state->call) return body.state->call->traverse(visit, arg);
  return 0;
}

int awaitable_clear(PyObject* self) {
  AwaitableBody& body = body_of(self);
  // Garbage: it is never stepped again. A call that has not started dies
  // with it, with what it holds.
  if (body.future == nullptr && body.state) body.state->call.reset();
  body.is_finished = true;
  Py_CLEAR(body.future);
  Py_CLEAR(body.ready);
  Py_CLEAR(body.ready_error);
  return 0;
}

void awaitable_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  AwaitableBody& body = body_of(self);
  // Dropped while its work runs: nobody waits for it any more.
  if (!body.is_finished && body.future != nullptr) {
    body.state->token.cancel();
    if (body.state->call) body.state->call->disarm();
  }
  Py_CLEAR(body.future);
  Py_CLEAR(body.ready);
  Py_CLEAR(body.ready_error);
  // Never started: the call dies here, with the lock.
  if (body.state && body.state->future == nullptr) body.state->call.reset();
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
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot awaitable_slots[] = {
    {Py_tp_doc, const_cast<char*>("A native call of tarnwick, awaited on an asyncio loop.")},
    {Py_am_await, reinterpret_cast<void*>(awaitable_await)},
    {Py_am_send, reinterpret_cast<void*>(awaitable_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(awaitable_iternext)},
    {Py_tp_methods, awaitable_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(awaitable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(awaitable_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(awaitable_dealloc)},
    {0, nullptr},
};

PyType_Spec awaitable_spec = {"tarnwick.NativeCall", sizeof(AwaitableObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, awaitable_slots};

PyTypeObject* awaitable_type = nullptr;  // kept for the life of the process

// The done callback of a coroutine run on an awaiting loop: wakes the
// thread that waits for it.
constexpr const char kDoneCapsule[] = "tarnwick.coroutine_done";

void free_done_capsule(PyObject* capsule) {
  delete static_cast<runtime::Promise<void>*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
}

PyObject* coroutine_done(PyObject* capsule, PyObject*) {
  auto* done = static_cast<runtime::Promise<void>*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
  if (done == nullptr) return nullptr;
  done->set_value();
  Py_RETURN_NONE;
}

PyMethodDef done_definition = {"_tarnwick_coroutine_done", coroutine_done, METH_O,
                               "Wakes the tarnwick thread waiting for a coroutine."};

// Runs `coroutine` as a task of `loop` (another thread's) and waits for it
// with the lock released; the wait's cancellation cancels the task.
Object run_on_loop(PyObject* loop, PyObject* coroutine) {
  const Object future = Object::steal(
      PyObject_CallFunctionObjArgs(names->run_coroutine_threadsafe, coroutine, loop, nullptr));
  if (!future) throw PythonErrorSet();
  auto* done = new runtime::Promise<void>();
  runtime::Future<void> finished = done->future();
  const Object capsule = Object::steal(PyCapsule_New(done, kDoneCapsule, free_done_capsule));
  if (!capsule) {
    delete done;
    throw PythonErrorSet();
  }
  const Object callback = Object::steal(PyCMethod_New(&done_definition, capsule.get(), nullptr, nullptr));
  if (!callback) throw PythonErrorSet();
  const Object added =
      Object::steal(PyObject_CallMethodObjArgs(future.get(), names->add_done_callback, callback.get(), nullptr));
  if (!added) throw PythonErrorSet();
  bool is_cancelled = false;
  {
    const detail::LockRelease release;
    try {
      finished.wait();
    } catch (const runtime::Cancelled&) {
      is_cancelled = true;
    }
  }
  if (is_cancelled) {
    const Object cancelled = Object::steal(PyObject_CallMethodObjArgs(future.get(), names->cancel, nullptr));
    if (!cancelled) PyErr_Clear();
    runtime::current_cancel_token().throw_if_cancelled();
  }
  Object result = Object::steal(PyObject_CallMethodObjArgs(future.get(), names->result, nullptr));
  if (!result) throw PythonErrorSet();
  return result;
}

// The built-in kinds a Python callable usually returns, none of them
// awaitable: answered without looking "__await__" up.
bool is_plain_kind(PyObject* value) {
  return value == Py_None || PyDict_CheckExact(value) || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
         PyList_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value);
}

}  // namespace

bool is_awaitable(PyObject* value) {
  if (is_plain_kind(value)) return false;
  if (!prepare_names()) throw PythonErrorSet();
  PyObject* attribute = PyObject_GetAttr(value, names->await);
  if (attribute != nullptr) {
    Py_DECREF(attribute);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet();
  PyErr_Clear();
  return false;
}

Object await_in_awaited_call(PyObject* value) {
  if (is_plain_kind(value)) return Object();
  // The loop first: outside an awaited call the value is not even looked
  // at, so a synchronous run reads it exactly as it always did.
  const Object loop = Object::steal(awaiting_loop());
  if (!loop || !is_awaitable(value)) return Object();
  return run_on_loop(loop.get(), value);
}

Object run_to_completion(Object awaitable) {
  if (!prepare_names()) throw PythonErrorSet();
  if (const Object loop = Object::steal(awaiting_loop())) return run_on_loop(loop.get(), awaitable.get());
  try {
    Object result = Object::steal(PyObject_CallFunctionObjArgs(names->run, awaitable.get(), nullptr));
    if (!result) throw PythonErrorSet();
    return result;
  } catch (abi::__forced_unwind&) {
    (void)awaitable.release();
    throw;
  }
}

namespace detail {

// A new awaitable object with an empty body, or null with the error set.
AwaitableObject* new_awaitable() noexcept {
  if (!prepare_names()) return nullptr;
  if (awaitable_type == nullptr) {
    awaitable_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&awaitable_spec));
    if (awaitable_type == nullptr) return nullptr;
  }
  auto* object = reinterpret_cast<AwaitableObject*>(PyType_GenericAlloc(awaitable_type, 0));
  if (object != nullptr) new (&object->body) AwaitableBody{};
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
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (result == nullptr) {
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
  }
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
