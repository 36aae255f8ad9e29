// A coroutine run to its end on a loop of its own, on the calling thread, as
// asyncio.run does: for a coroutine a Python callable gave native work that
// no loop awaits (a synchronous run's node, a stream's). Unlike asyncio.run,
// the run answers the calling thread's cancel token: its cancellation (the
// stream that owns the work was dropped, Ctrl-C reached the blocking call
// that started it) cancels the coroutine's task at once, so what it awaits
// (a model's reply) is cancelled too and lets go of its connection, rather
// than running on until it ends by itself.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include "binding/object.hpp"

namespace tarnwick::py::awaitable_internal {

// The coroutine's result. Throws PythonErrorSet for its exception, and
// runtime::Cancelled when the token was cancelled while it ran.
Object run_on_own_loop(PyObject* coroutine);

}  // namespace tarnwick::py::awaitable_internal
