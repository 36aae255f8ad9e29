// Work done for an event loop: the coroutines that native work awaits on the
// loop of the call it runs for (or on a loop of its own), the Python code such
// work runs, and interrupting both when the call is cancelled. The awaitable
// object itself is in awaitable.cpp.
#include "binding/awaitable.hpp"
#include "binding/awaitable_object.hpp"
#include "binding/loop_channel.hpp"
#include "binding/own_loop.hpp"

#include "tarnwick/runtime/forced_unwind.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pythread.h>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/delegated_wait.hpp"
#include "tarnwick/runtime/future.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace {

using awaitable_internal::names;
using awaitable_internal::prepare_names;

// The awaited calls whose work runs now (their LoopWorkScopes), by the
// identity of their task's token, latest last: a thread finds the loop of
// the call its work belongs to through its own current token, which
// descends from that call's (as KeyboardInterrupt finds its blocking
// call). Looked up by the current token's lineage, a few lookups whatever
// the number of calls in flight: a scan of thousands of awaited calls for
// every coroutine a node returns took a quarter of a crowd's time, under
// the interpreter lock. Under a mutex of its own. Never freed: used at exit.
std::mutex in_flight_mutex;
auto* const in_flight = new std::unordered_map<const void*, std::vector<LoopWorkScope*>>();
// A lineage deeper than this (rare) is read into memory of its own.
constexpr std::size_t kLineageLookups = 16;

// The loop awaiting the call whose work this thread runs (a new
// reference), or null. REQUIRES: the lock.
PyObject* awaiting_loop() {
  const runtime::CancelToken& current = runtime::current_cancel_token();
  if (!current.can_be_cancelled()) return nullptr;
  return LoopWorkScope::loop_of(current);
}

// The Python code native work runs now, and the loop tasks its coroutines
// run as, each with the token of its work. Guarded by the interpreter lock:
// entries come and go, and interrupts are sent, with it held.
struct PythonWork {
  runtime::CancelToken token;
  unsigned long thread;
  InterruptibleWork* scope;
};
struct LoopTask {
  runtime::CancelToken token;
  PyObject* future;  // borrowed: its run_on_loop holds it
};
std::vector<PythonWork>* python_work = new std::vector<PythonWork>();  // never freed
std::vector<LoopTask>* loop_tasks = new std::vector<LoopTask>();        // never freed

// The done callbacks of the futures that tarnwick watches: each runs its
// function, kept until the callback goes.
constexpr const char kDoneCapsule[] = "tarnwick.done_callback";

void free_done_capsule(PyObject* capsule) {
  delete static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
}

PyObject* call_done(PyObject* capsule, PyObject*) {
  auto* on_done = static_cast<std::function<void()>*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
  if (on_done == nullptr) return nullptr;
  (*on_done)();
  Py_RETURN_NONE;
}

PyMethodDef done_definition = {"_tarnwick_done", call_done, METH_O, "Tells tarnwick that a future is done."};

// Adds to `future` (asyncio's or concurrent.futures') a done callback that
// runs `on_done()`. Throws PythonErrorSet. REQUIRES: the lock.
void add_done_callback(PyObject* future, std::function<void()> on_done) {
  auto* held = new std::function<void()>(std::move(on_done));
  const Object capsule = Object::steal(PyCapsule_New(held, kDoneCapsule, free_done_capsule));
  if (!capsule) {
    delete held;
    throw PythonErrorSet();
  }
  const Object callback = Object::steal(PyCMethod_New(&done_definition, capsule.get(), nullptr, nullptr));
  if (!callback) throw PythonErrorSet();
  const Object added =
      Object::steal(PyObject_CallMethodObjArgs(future, names->add_done_callback, callback.get(), nullptr));
  if (!added) throw PythonErrorSet();
}

// While a stackful task waits away from its thread, other tasks run Python
// code on that thread: the interrupts aimed at this task's Python code (the
// work of its lock, registered by thread) are set aside for the wait, and
// one already sent, which its code returned before it saw, is withdrawn so
// that it cannot reach theirs. The wait itself still ends at the cancel
// (its token), as does the coroutine (loop_tasks). REQUIRES: the lock, when
// made and when destroyed; no Python frame of this task's on the thread.
class InterruptsSetAside {
 public:
  InterruptsSetAside() : thread_(PyThread_get_thread_ident()) {
    bool was_interrupted = false;
    std::erase_if(*python_work, [&](const PythonWork& work) {
      if (work.thread != thread_) return false;
      was_interrupted = was_interrupted || work.scope->is_interrupted;
      kept_.push_back(work);
      return true;
    });
    if (was_interrupted) PyThreadState_SetAsyncExc(thread_, nullptr);
  }
  ~InterruptsSetAside() { python_work->insert(python_work->end(), kept_.begin(), kept_.end()); }
  InterruptsSetAside(const InterruptsSetAside&) = delete;
  InterruptsSetAside& operator=(const InterruptsSetAside&) = delete;

 private:
  unsigned long thread_;
  std::vector<PythonWork> kept_;
};

// Waits for a coroutine's end with the lock released. A stackful task
// whose Python code has all returned (the callable gave the coroutine and
// left: nothing of the task's stays on the thread's state) waits as any of
// its waits in the kit, away from its thread, which runs other tasks
// meanwhile. Otherwise (not stackful, or a module call from Python code of
// the task's below this one) the wait holds the thread, outside the pool's
// spare count: the coroutine's awaited calls need tasks of the pool, and
// this wait must not take a spare's place from them. Throws Cancelled.
void wait_for_coroutine(runtime::Future<void>& finished) {
  const bool leaves_thread = runtime::current_task_stack().has_value() && PyEval_GetFrame() == nullptr;
  std::optional<InterruptsSetAside> set_aside;
  if (leaves_thread) set_aside.emplace();
  const detail::LockRelease release;
  std::optional<runtime::ThreadBoundLift> lift;
  if (leaves_thread) lift.emplace();
  std::optional<runtime::DelegatedWait> delegated;
  if (!runtime::waits_leave_thread()) delegated.emplace();
  // Woken from within another task's wait on this thread (its ready tasks
  // run there, see runtime::runs_within_another_wait), this task would take
  // the lock back and run Python code on top of that task's, and a node
  // chain goes on into the next node under the same hold: it goes on once
  // the thread is free instead.
  try {
    finished.wait();
  } catch (const runtime::Cancelled&) {
    if (leaves_thread) runtime::wait_until_thread_is_free();
    throw;
  }
  if (leaves_thread) runtime::wait_until_thread_is_free();
}

// Runs `coroutine` as a task of `loop` (another thread's) and waits for it
// with the lock released; the wait's cancellation cancels the task, and so
// does the cancel of the awaited call the work belongs to, on the loop's
// thread at once (interrupt_work_of). Work already cancelled starts none.
Object run_on_loop(PyObject* loop, PyObject* coroutine) {
  const runtime::CancelToken token = runtime::current_cancel_token();
  if (token.is_cancelled()) {
    // Never to run: closed, as a cancelled task closes its coroutine.
    const Object closed = Object::steal(PyObject_CallMethod(coroutine, "close", nullptr));
    if (!closed) PyErr_Clear();
    token.throw_if_cancelled();
  }
  const Object future = Object::steal(
      PyObject_CallFunctionObjArgs(names->run_coroutine_threadsafe, coroutine, loop, nullptr));
  if (!future) throw PythonErrorSet();
  loop_tasks->push_back({token, future.get()});
  struct Forget {
    PyObject* future;
    ~Forget() {
      std::erase_if(*loop_tasks, [&](const LoopTask& task) { return task.future == future; });
    }
  } forget{future.get()};
  auto done = std::make_shared<runtime::Promise<void>>();
  runtime::Future<void> finished = done->future();
  add_done_callback(future.get(), [done] { done->set_value(); });
  bool is_cancelled = false;
  try {
    wait_for_coroutine(finished);
  } catch (const runtime::Cancelled&) {
    is_cancelled = true;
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

// A coroutine call handed to its loop (await_on_loop), shared by the
// waiting thread, the jobs posted to the loop and the done callback of the
// call's task. The call lives on the waiter's stack: the loop's thread uses
// it only under the mutex and while the waiter still waits for it.
class CoroutineJob final : public awaitable_internal::LoopJob, public std::enable_shared_from_this<CoroutineJob> {
 public:
  CoroutineJob(LoopCoroutine& call, PyObject* loop, runtime::CancelToken token)
      : call_(&call), loop_(loop), token_(std::move(token)) {}

  runtime::Future<void> finished() { return done_.future(); }
  bool is_loop_gone() const noexcept { return is_loop_gone_; }
  const std::exception_ptr& failure() const noexcept { return failure_; }

  // The waiter leaves (cancelled): the call is not touched from now on.
  void leave() {
    std::lock_guard lock(mutex_);
    call_ = nullptr;
  }

  // Starts the call on the loop's thread: calls the function and runs its
  // coroutine as a task. Work already cancelled starts none.
  void run() noexcept override {
    std::unique_lock lock(mutex_);
    if (call_ == nullptr || token_.is_cancelled()) return;
    try {
      const Object started = call_->start();
      bool is_failed = false;
      try {
        if (is_awaitable(started.get())) {
          start_task(started.get());
          return;  // the task's done callback finishes
        }
      } catch (const PythonErrorSet&) {
        is_failed = true;  // what could not be awaited fails the call
      }
      call_->finish(is_failed ? nullptr : started.get());
    } catch (...) {
      failure_ = std::current_exception();
    }
    task_ = Object();  // a task that could not be watched: let go of with the lock
    lock.unlock();
    done_.set_value();
  }

  void abandon() noexcept override {
    is_loop_gone_ = true;
    done_.set_value();
  }

  // Cancels the task, if it started. On the loop's thread, with the lock.
  void cancel_task() noexcept {
    if (!task_) return;
    const Object cancelled = Object::steal(PyObject_CallMethodObjArgs(task_.get(), names->cancel, nullptr));
    if (!cancelled) PyErr_Clear();
  }

  // The task's end: its result read, the waiter woken. On the loop's
  // thread, with the lock.
  void task_done() noexcept {
    // Let go of here, with the lock: the job's last holder may be the
    // waiter, without it.
    const Object task = std::move(task_);
    std::erase_if(*loop_tasks, [&](const LoopTask& entry) { return entry.future == task.get(); });
    {
      std::lock_guard lock(mutex_);
      if (call_ != nullptr) {
        try {
          const Object result = Object::steal(PyObject_CallMethodObjArgs(task.get(), names->result, nullptr));
          call_->finish(result.get());
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
    }
    done_.set_value();
  }

 private:
  // Runs `coroutine` as a task of the loop, in a context of its own (as a
  // coroutine handed over from another thread would be), cancelled with the
  // awaited call (interrupt_work_of). Throws PythonErrorSet when it cannot
  // start. REQUIRES: the mutex.
  void start_task(PyObject* coroutine);

  std::mutex mutex_;
  LoopCoroutine* call_;  // guarded by mutex_; null once the waiter left
  PyObject* loop_;       // borrowed: the loop whose thread runs the job
  runtime::CancelToken token_;
  runtime::Promise<void> done_;
  std::exception_ptr failure_;  // set before done_
  bool is_loop_gone_ = false;   // set before done_
  Object task_;                 // on the loop's thread; null once done
};

void CoroutineJob::start_task(PyObject* coroutine) {
  static PyObject* const context_class = [] {
    const Object contextvars = Object::steal(PyImport_ImportModule("contextvars"));
    return contextvars ? PyObject_GetAttrString(contextvars.get(), "Context") : nullptr;
  }();
  if (context_class == nullptr) throw PythonErrorSet();
  const Object context = Object::steal(PyObject_CallNoArgs(context_class));
  const Object create = Object::steal(PyObject_GetAttrString(loop_, "create_task"));
  const Object arguments = Object::steal(PyTuple_Pack(1, coroutine));
  const Object keywords = Object::steal(PyDict_New());
  if (!context || !create || !arguments || !keywords ||
      PyDict_SetItem(keywords.get(), names->context, context.get()) < 0) {
    throw PythonErrorSet();
  }
  task_ = Object::steal(PyObject_Call(create.get(), arguments.get(), keywords.get()));
  if (!task_) throw PythonErrorSet();
  try {
    // The callback holds the job.
    add_done_callback(task_.get(), [job = shared_from_this()] { job->task_done(); });
  } catch (const PythonErrorSet&) {
    // Never to be watched: cancelled, the failure kept aside meanwhile.
    with_error_aside([&] { cancel_task(); });
    throw;
  }
  loop_tasks->push_back({token_, task_.get()});
}

// Cancels a job's task on the loop's thread, for a waiter that left.
class CancelJobTask final : public awaitable_internal::LoopJob {
 public:
  explicit CancelJobTask(std::shared_ptr<CoroutineJob> job) : job_(std::move(job)) {}
  void run() noexcept override { job_->cancel_task(); }
  void abandon() noexcept override {}

 private:
  std::shared_ptr<CoroutineJob> job_;
};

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

InterruptibleWork::InterruptibleWork() {
  const runtime::CancelToken& token = runtime::current_cancel_token();
  if (!token.can_be_cancelled()) return;
  python_work->push_back({token, PyThread_get_thread_ident(), this});
  is_registered_ = true;
}

InterruptibleWork::~InterruptibleWork() {
  if (!is_registered_) return;
  std::erase_if(*python_work, [&](const PythonWork& work) { return work.scope == this; });
  // Sent while the code had already returned: withdrawn, so that the next
  // Python code this thread runs for other work does not raise it.
  if (is_interrupted) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
}

bool has_python_below() noexcept {
  if (PyEval_GetFrame() != nullptr) return true;
  const unsigned long thread = PyThread_get_thread_ident();
  return std::any_of(python_work->begin(), python_work->end(),
                     [&](const PythonWork& work) { return work.thread == thread; });
}

namespace awaitable_internal {

void interrupt_work_of(const runtime::CancelToken& token) {
  if (!token.can_be_cancelled() || (python_work->empty() && loop_tasks->empty())) return;
  // It may run where an exception is being raised (a dealloc): kept aside.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  struct Restore {
    PyObject *&type, *&value, *&traceback;
    ~Restore() { PyErr_Restore(type, value, traceback); }
  } restore{type, value, traceback};
  if (!prepare_names()) {
    PyErr_Clear();
    return;
  }
  for (PythonWork& work : *python_work) {
    if (work.scope->is_interrupted || !work.token.descends_from(token)) continue;
    work.scope->is_interrupted = true;
    PyThreadState_SetAsyncExc(work.thread, names->cancelled_error);
  }
  // Copied first: a cancel may run a done callback that changes the list.
  std::vector<Object> futures;
  for (const LoopTask& task : *loop_tasks) {
    if (task.token.descends_from(token)) futures.push_back(Object::borrow(task.future));
  }
  for (const Object& future : futures) {
    const Object cancelled = Object::steal(PyObject_CallMethodObjArgs(future.get(), names->cancel, nullptr));
    if (!cancelled) PyErr_Clear();
  }
}

}  // namespace awaitable_internal

namespace {

const void* identity_of(const runtime::CancelToken& token) {
  const void* identity = nullptr;
  (void)runtime::token_lineage(token, std::span(&identity, 1));
  return identity;
}

}  // namespace

LoopWorkScope::LoopWorkScope(PyObject* loop, std::shared_ptr<awaitable_internal::LoopChannel> channel)
    : token_(runtime::current_cancel_token()), loop_(loop), channel_(std::move(channel)) {
  runtime::mark_for_loop(token_);
  std::lock_guard lock(in_flight_mutex);
  (*in_flight)[identity_of(token_)].push_back(this);
}

LoopWorkScope::~LoopWorkScope() {
  std::lock_guard lock(in_flight_mutex);
  const auto found = in_flight->find(identity_of(token_));
  std::vector<LoopWorkScope*>& scopes = found->second;
  scopes.erase(std::find(scopes.begin(), scopes.end(), this));
  if (scopes.empty()) in_flight->erase(found);
}

template <class Read>
auto LoopWorkScope::find(const runtime::CancelToken& token, Read&& read) {
  std::array<const void*, kLineageLookups> nearest{};
  std::vector<const void*> deeper;
  const std::size_t depth = runtime::token_lineage(token, nearest);
  std::span<const void*> lineage(nearest.data(), std::min(depth, nearest.size()));
  if (depth > nearest.size()) {
    deeper.resize(depth);
    lineage = std::span(deeper.data(), runtime::token_lineage(token, deeper));
  }
  std::lock_guard lock(in_flight_mutex);
  for (const void* identity : lineage) {
    const auto found = in_flight->find(identity);
    if (found != in_flight->end()) return read(found->second.back());
  }
  return read(nullptr);
}

PyObject* LoopWorkScope::loop_of(const runtime::CancelToken& token) {
  return find(token, [](const LoopWorkScope* scope) { return scope == nullptr ? nullptr : Py_NewRef(scope->loop_); });
}

std::shared_ptr<awaitable_internal::LoopChannel> LoopWorkScope::channel_of(const runtime::CancelToken& token,
                                                                          PyObject** loop) {
  return find(token, [&](const LoopWorkScope* scope) -> std::shared_ptr<awaitable_internal::LoopChannel> {
    if (scope == nullptr) return nullptr;
    if (loop != nullptr) *loop = scope->loop_;
    return scope->channel_;
  });
}

PyObject* running_loop_or_null() {
  if (!prepare_names()) throw PythonErrorSet();
  PyObject* loop = PyObject_CallNoArgs(names->running_loop);
  if (loop == nullptr) throw PythonErrorSet();
  if (loop != Py_None) return loop;
  Py_DECREF(loop);
  return nullptr;
}

Object await_in_awaited_call(PyObject* value) {
  if (is_plain_kind(value)) return Object();
  // The loop first: outside an awaited call the value is not even looked
  // at, so a synchronous run reads it exactly as it always did.
  const Object loop = Object::steal(awaiting_loop());
  if (!loop || !is_awaitable(value)) return Object();
  return run_on_loop(loop.get(), value);
}

bool can_await_on_loop() noexcept {
  const runtime::CancelToken& current = runtime::current_cancel_token();
  return current.can_be_cancelled() && lock_count() == 0 && LoopWorkScope::channel_of(current) != nullptr;
}

bool await_on_loop(LoopCoroutine& call) {
  const runtime::CancelToken& token = runtime::current_cancel_token();
  if (!token.can_be_cancelled() || lock_count() > 0) return false;
  PyObject* loop = nullptr;
  std::shared_ptr<awaitable_internal::LoopChannel> channel = LoopWorkScope::channel_of(token, &loop);
  if (!channel) return false;
  auto job = std::make_shared<CoroutineJob>(call, loop, token);
  runtime::Future<void> finished = job->finished();
  awaitable_internal::post_job(channel, job);
  // As a wait for a coroutine on the loop (wait_for_coroutine), this wait
  // must not take a spare's place from the calls the coroutine awaits.
  std::optional<runtime::DelegatedWait> delegated;
  if (!runtime::waits_leave_thread()) delegated.emplace();
  try {
    finished.wait();
  } catch (const runtime::Cancelled&) {
    job->leave();
    awaitable_internal::post_job(channel, std::make_shared<CancelJobTask>(job));
    throw;
  }
  if (job->is_loop_gone()) return false;
  if (job->failure()) std::rethrow_exception(job->failure());
  return true;
}

Object run_to_completion(Object awaitable) {
  if (!prepare_names()) throw PythonErrorSet();
  if (const Object loop = Object::steal(awaiting_loop())) return run_on_loop(loop.get(), awaitable.get());
  return runtime::on_forced_unwind([&] { return awaitable_internal::run_on_own_loop(awaitable.get()); },
                                   [&] { (void)awaitable.release(); });
}

}  // namespace tarnwick::py
