// The future side of the awaitable object (awaitable_object.hpp): asyncio's
// future protocol as its tasks use it, and the delivery of a finished call's
// outcome into it on the loop's thread. Outcomes, texts and the order of the
// callbacks are those of the loop's own futures.
#include "binding/awaitable_object.hpp"

#include <utility>

#include "binding/errors.hpp"

namespace tarnwick::py::awaitable_internal {

namespace {

// Schedules `callback(self)` on the loop, in `context`. False with the
// Python error set.
bool call_soon(PyObject* self, PyObject* method, PyObject* callback, PyObject* context) {
  PyObject* arguments = PyTuple_Pack(2, callback, self);
  PyObject* keywords = arguments == nullptr ? nullptr : PyDict_New();
  bool is_scheduled = keywords != nullptr && PyDict_SetItem(keywords, names->context, context) == 0;
  if (is_scheduled) {
    PyObject* handle = PyObject_Call(method, arguments, keywords);
    is_scheduled = handle != nullptr;
    Py_XDECREF(handle);
  }
  Py_XDECREF(keywords);
  Py_XDECREF(arguments);
  return is_scheduled;
}

// Schedules every done callback, in the order they were added, and forgets
// them. When one cannot be scheduled the rest are forgotten too. -1 with
// the Python error set on failure.
int schedule_callbacks(PyObject* self) {
  AwaitableBody& body = body_of(self);
  PyObject* first = std::exchange(body.callback, nullptr);
  PyObject* first_context = std::exchange(body.context, nullptr);
  PyObject* more = std::exchange(body.more_callbacks, nullptr);
  if ((first == nullptr && more == nullptr) || body.loop == nullptr) {
    Py_XDECREF(first);
    Py_XDECREF(first_context);
    Py_XDECREF(more);
    return 0;
  }
  PyObject* method = PyObject_GetAttr(body.loop, names->call_soon);
  bool is_scheduled = method != nullptr;
  if (is_scheduled && first != nullptr) is_scheduled = call_soon(self, method, first, first_context);
  if (is_scheduled && more != nullptr) {
    for (Py_ssize_t index = 0; index < PyList_Size(more) && is_scheduled; ++index) {
      PyObject* pair = PyList_GetItem(more, index);
      is_scheduled = call_soon(self, method, PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
    }
  }
  Py_XDECREF(method);
  Py_XDECREF(first);
  Py_XDECREF(first_context);
  Py_XDECREF(more);
  return is_scheduled ? 0 : -1;
}

// Raises the CancelledError of a cancelled future (with its message).
PyObject* raise_cancelled(const AwaitableBody& body) {
  PyObject* error = body.cancel_message == nullptr || body.cancel_message == Py_None
                        ? PyObject_CallNoArgs(names->cancelled_error)
                        : PyObject_CallFunctionObjArgs(names->cancelled_error, body.cancel_message, nullptr);
  if (error != nullptr) {
    PyErr_SetObject(names->cancelled_error, error);
    Py_DECREF(error);
  }
  return nullptr;
}

PyObject* raise_invalid_state(const char* text) {
  PyErr_SetString(names->invalid_state_error, text);
  return nullptr;
}

// A keyword's interned name, and the other string equal to it that a call
// passed last: a loop's tasks name "context" with a string of their own, the
// same object on every call, which then needs no comparison of texts.
struct KeywordName {
  PyObject* interned;
  PyObject* alias = nullptr;  // strong
};

// Whether `given`, a keyword name of a fast call (a str), is `keyword`.
// -1 with the Python error set.
int is_keyword(PyObject* given, KeywordName& keyword) {
  if (given == keyword.interned || given == keyword.alias) return 1;
  const int matches = PyObject_RichCompareBool(given, keyword.interned, Py_EQ);
  if (matches == 1) Py_XDECREF(std::exchange(keyword.alias, Py_NewRef(given)));
  return matches;
}

// The only keyword of a fast call with keywords, or null when there are
// none; false with TypeError set when the call is not `name(one?, *, keyword=)`.
bool single_keyword(const char* name, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                    Py_ssize_t least, Py_ssize_t most, KeywordName& keyword, PyObject** value) {
  *value = nullptr;
  const Py_ssize_t keyword_count = keywords == nullptr ? 0 : PyTuple_Size(keywords);
  if (count < least || count > most) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", name, most, count);
    return false;
  }
  for (Py_ssize_t index = 0; index < keyword_count; ++index) {
    PyObject* given = PyTuple_GetItem(keywords, index);
    const int matches = is_keyword(given, keyword);
    if (matches < 0) return false;
    if (matches == 0 || *value != nullptr || count > least) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name, given);
      return false;
    }
    *value = args[count + index];
  }
  if (*value == nullptr && count > least) *value = args[least];
  return true;
}

}  // namespace

int cancel_future(PyObject* self, PyObject* message) {
  AwaitableBody& body = body_of(self);
  if (!body.is_started() || body.future_state != FutureState::kPending) return 0;
  body.future_state = FutureState::kCancelled;
  Py_XDECREF(std::exchange(body.cancel_message, Py_XNewRef(message)));
  return schedule_callbacks(self) < 0 ? -1 : 1;
}

int cancel_call(PyObject* self, PyObject* message) {
  AwaitableBody& body = body_of(self);
  if (body.state) {
    body.state->token.cancel();
    interrupt_work_of(body.state->token);
    if (body.state->call) body.state->call->disarm();
  }
  return cancel_future(self, message);
}

PyObject* future_outcome(PyObject* self) {
  AwaitableBody& body = body_of(self);
  if (body.future_state == FutureState::kCancelled) return raise_cancelled(body);
  if (body.exception != nullptr) {
    // As the loop's future does: its traceback as it was when set, once.
    if (PyObject* traceback = std::exchange(body.exception_traceback, nullptr)) {
      PyException_SetTraceback(body.exception, traceback);
      Py_DECREF(traceback);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(body.exception)), body.exception);
    return nullptr;
  }
  return Py_NewRef(body.result);
}

bool deliver(AwaitState& state) {
  if (state.owner == nullptr) return true;  // nobody awaits the call any more
  // Held: the conversion may run Python code, which may let go of it.
  const Object self = Object::borrow(state.owner);
  AwaitableBody& body = body_of(self.get());
  if (body.future_state != FutureState::kPending) return true;  // cancelled: it keeps that outcome
  bool waits_on = false;
  PyObject* result = call_boundary([&]() -> PyObject* {
    if (state.call->poll()) return state.call->result();
    waits_on = true;
    return Py_NewRef(Py_None);
  });
  if (waits_on) {
    Py_DECREF(result);
    return false;
  }
  if (state.owner == nullptr || body.future_state != FutureState::kPending) {
    // Cancelled meanwhile, or collected as garbage: the outcome goes.
    Py_XDECREF(result);
    if (result == nullptr) PyErr_Clear();
    return true;
  }
  if (result != nullptr) {
    body.result = result;
  } else {
    PyObject* value = take_exception_object();
    if (value == nullptr || PyErr_GivenExceptionMatches(value, PyExc_StopIteration)) {
      // The loop's futures refuse it: the call stays pending, as it did.
      Py_XDECREF(value);
      PyErr_SetString(PyExc_TypeError,
                      "StopIteration interacts badly with generators and cannot be raised into a Future");
      PyErr_WriteUnraisable(self.get());
      return true;
    }
    body.exception = value;
    body.exception_traceback = PyException_GetTraceback(value);
  }
  body.future_state = FutureState::kFinished;
  if (schedule_callbacks(self.get()) < 0) PyErr_WriteUnraisable(self.get());
  return true;
}

int traverse_future(const AwaitableBody& body, visitproc visit, void* arg) {
  Py_VISIT(body.loop);
  Py_VISIT(body.result);
  Py_VISIT(body.exception);
  Py_VISIT(body.exception_traceback);
  Py_VISIT(body.cancel_message);
  Py_VISIT(body.callback);
  Py_VISIT(body.context);
  Py_VISIT(body.more_callbacks);
  return 0;
}

void clear_future(AwaitableBody& body) {
  Py_CLEAR(body.loop);
  Py_CLEAR(body.result);
  Py_CLEAR(body.exception);
  Py_CLEAR(body.exception_traceback);
  Py_CLEAR(body.cancel_message);
  Py_CLEAR(body.callback);
  Py_CLEAR(body.context);
  Py_CLEAR(body.more_callbacks);
}

// cancel(msg=None): the task's cancel of the call it waits on. Cancels the
// call's work (or forgets its wake) at once, as the task's CancelledError
// will when it reaches the coroutine.
PyObject* future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
  PyObject* message = nullptr;
  static KeywordName msg_keyword{names->msg};
  if (!single_keyword("cancel", args, count, keywords, 0, 1, msg_keyword, &message)) return nullptr;
  const AwaitableBody& body = body_of(self);
  if (!body.is_started() || body.future_state != FutureState::kPending) Py_RETURN_FALSE;
  const int cancelled = cancel_call(self, message);
  if (cancelled < 0) return nullptr;
  return Py_NewRef(cancelled == 1 ? Py_True : Py_False);
}

PyObject* future_result(PyObject* self, PyObject*) {
  const AwaitableBody& body = body_of(self);
  if (body.future_state == FutureState::kCancelled) return raise_cancelled(body);
  if (!body.is_started() || body.future_state == FutureState::kPending) return raise_invalid_state("Result is not ready.");
  return future_outcome(self);
}

PyObject* future_exception(PyObject* self, PyObject*) {
  const AwaitableBody& body = body_of(self);
  if (body.future_state == FutureState::kCancelled) return raise_cancelled(body);
  if (!body.is_started() || body.future_state == FutureState::kPending) {
    return raise_invalid_state("Exception is not set.");
  }
  return Py_NewRef(body.exception != nullptr ? body.exception : Py_None);
}

PyObject* future_done(PyObject* self, PyObject*) {
  const AwaitableBody& body = body_of(self);
  return Py_NewRef(body.is_started() && body.future_state != FutureState::kPending ? Py_True : Py_False);
}

PyObject* future_cancelled(PyObject* self, PyObject*) {
  return Py_NewRef(body_of(self).future_state == FutureState::kCancelled ? Py_True : Py_False);
}

PyObject* future_get_loop(PyObject* self, PyObject*) {
  const AwaitableBody& body = body_of(self);
  if (!body.is_started()) return raise_invalid_state("the call has not started");
  return Py_NewRef(body.loop);
}

// add_done_callback(fn, /, *, context=None): scheduled at once when done.
PyObject* future_add_done_callback(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
  PyObject* context = nullptr;
  static KeywordName context_keyword{names->context};
  if (!single_keyword("add_done_callback", args, count, keywords, 1, 1, context_keyword, &context)) return nullptr;
  AwaitableBody& body = body_of(self);
  if (!body.is_started()) return raise_invalid_state("the call has not started");
  PyObject* callback = args[0];
  Object held_context = context != nullptr && context != Py_None ? Object::borrow(context)
                                                                 : Object::steal(PyObject_CallNoArgs(names->copy_context));
  if (!held_context) return nullptr;
  if (body.future_state != FutureState::kPending) {
    PyObject* method = PyObject_GetAttr(body.loop, names->call_soon);
    const bool is_scheduled = method != nullptr && call_soon(self, method, callback, held_context.get());
    Py_XDECREF(method);
    if (!is_scheduled) return nullptr;
    Py_RETURN_NONE;
  }
  if (body.callback == nullptr && body.more_callbacks == nullptr) {
    body.callback = Py_NewRef(callback);
    body.context = held_context.release();
    Py_RETURN_NONE;
  }
  if (body.more_callbacks == nullptr && (body.more_callbacks = PyList_New(0)) == nullptr) return nullptr;
  PyObject* pair = PyTuple_Pack(2, callback, held_context.get());
  const bool is_added = pair != nullptr && PyList_Append(body.more_callbacks, pair) == 0;
  Py_XDECREF(pair);
  if (!is_added) return nullptr;
  Py_RETURN_NONE;
}

// remove_done_callback(fn): forgets every callback equal to `fn`; returns how many.
PyObject* future_remove_done_callback(PyObject* self, PyObject* callback) {
  AwaitableBody& body = body_of(self);
  Py_ssize_t removed = 0;
  if (body.callback != nullptr) {
    const int matches = PyObject_RichCompareBool(body.callback, callback, Py_EQ);
    if (matches < 0) return nullptr;
    if (matches == 1) {
      ++removed;
      Py_CLEAR(body.callback);
      Py_CLEAR(body.context);
    }
  }
  if (body.more_callbacks != nullptr) {
    PyObject* kept = PyList_New(0);
    if (kept == nullptr) return nullptr;
    for (Py_ssize_t index = 0; index < PyList_Size(body.more_callbacks); ++index) {
      PyObject* pair = PyList_GetItem(body.more_callbacks, index);
      const int matches = PyObject_RichCompareBool(PyTuple_GetItem(pair, 0), callback, Py_EQ);
      if (matches < 0 || (matches == 0 && PyList_Append(kept, pair) < 0)) {
        Py_DECREF(kept);
        return nullptr;
      }
      removed += matches;
    }
    Py_DECREF(std::exchange(body.more_callbacks, kept));
  }
  return PyLong_FromSsize_t(removed);
}

// _asyncio_future_blocking: None before the call starts (a coroutine, not
// yet a future), then whether a task is to wait on it.
PyObject* get_blocking(PyObject* self, void*) {
  const AwaitableBody& body = body_of(self);
  if (!body.is_started()) Py_RETURN_NONE;
  return Py_NewRef(body.blocking ? Py_True : Py_False);
}

int set_blocking(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete attribute");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  body_of(self).blocking = truth == 1;
  return 0;
}

}  // namespace tarnwick::py::awaitable_internal
