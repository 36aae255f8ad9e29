// The wake-up channel of each asyncio loop that awaits native calls (the
// private half of awaitable.hpp): the calls finished and not yet handed to
// the loop, behind an eventfd the loop watches (add_reader), written when
// its queue turns non-empty; and the loop's reader, which hands each
// finished call to its future. Jobs for the loop's thread (a coroutine call
// handed over whole, await_on_loop) ride the same queue and wake-up. A
// channel per loop, made on the loop's first awaited call; channels of
// closed loops go when a new loop joins; after os.fork the child makes
// channels of its own.
//
// REQUIRES: the interpreter lock, except where a function says otherwise.
#pragma once

#include <Python.h>

#include <memory>

#include "binding/awaitable.hpp"
#include "tarnwick/runtime/cancel.hpp"

namespace tarnwick::py::awaitable_internal {

using detail::AwaitState;  // one awaited call (awaitable.hpp)
using StatePtr = std::shared_ptr<AwaitState>;

// Interned names of the methods called on loops and futures, and what
// asyncio and contextvars give.
struct Names {
  PyObject* add_reader;
  PyObject* is_closed;
  PyObject* cancel;
  PyObject* await;
  PyObject* add_done_callback;
  PyObject* result;
  PyObject* call_soon;
  PyObject* context;
  PyObject* msg;
  PyObject* get_running_loop;  // asyncio.get_running_loop itself
  PyObject* running_loop;      // asyncio._get_running_loop: the loop or None, never raising
  PyObject* run_coroutine_threadsafe;
  PyObject* run;
  PyObject* runner;     // asyncio.Runner
  PyObject* all_tasks;  // asyncio.all_tasks
  PyObject* cancelled_error;      // asyncio.CancelledError
  PyObject* invalid_state_error;  // asyncio.InvalidStateError
  PyObject* copy_context;         // contextvars.copy_context
};
extern Names* names;  // kept for the life of the process, once prepared

// Prepares `names` on first use. False with the Python error set.
bool prepare_names();

// Calls `object.name()` and returns whether it returned something true.
// -1 with the Python error set on failure.
int call_for_truth(PyObject* object, PyObject* name);

// Destroys the finished calls whose loop was gone when they finished.
void destroy_orphans();

class LoopChannel;
using ChannelPtr = std::shared_ptr<LoopChannel>;

// The channel of `loop`, made and registered with the loop on first use.
// Null with the Python error set on failure.
ChannelPtr channel_of(PyObject* loop);

// Hands a finished call to its loop. Any thread, without the lock.
void post(const ChannelPtr& channel, StatePtr state);

// Work for a loop's thread that a thread without the lock hands over: run
// there with the lock, in the order posted, before the turn's deliveries.
class LoopJob {
 public:
  virtual ~LoopJob() = default;
  // On the loop's thread, with the lock.
  virtual void run() noexcept = 0;
  // The loop is gone (closed, or the channel is a parent's): the job never
  // runs. Any thread, maybe without the lock; touches no Python object.
  virtual void abandon() noexcept = 0;
};

// Hands `job` to the loop of `channel`, woken as for a finished call. Any
// thread, without the lock.
void post_job(const ChannelPtr& channel, std::shared_ptr<LoopJob> job);

// Sets the outcome of the finished call in its awaitable, the future its
// task waits on: the call's result, or the exception the synchronous call
// would raise. An awaitable already done (its task was cancelled) keeps its
// outcome; one that is gone gets nothing. Returns false, leaving it as it
// is, for a call that waits on (it found nothing to take and armed its wake
// again); true when the call is done with. On the loop's thread
// (awaitable_future.cpp).
bool deliver(AwaitState& state);

}  // namespace tarnwick::py::awaitable_internal
