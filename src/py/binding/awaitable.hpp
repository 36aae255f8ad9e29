// Awaitable twins of blocking calls: `await model.ainvoke(...)` runs the same
// native work as `model.invoke(...)`, on the shared runtime instead of the
// calling thread, and hands its outcome to the awaiting asyncio loop.
//
//   Object ChatFamily::ainvoke(...) const {
//     auto work = prepare(...);                          // converts arguments, with the lock
//     return awaitable(std::move(work), [](core::ChatResponse&& reply) { return to_py(reply); });
//   }
//
// or, for an entry whose body touches no Python object, the entry policy
// kAwaitable (call_policy.hpp), which does the same around the bound function.
//
// The returned object is a coroutine (it passes asyncio.iscoroutine, so
// asyncio.run, create_task and task groups take it). Nothing starts until it
// is first awaited: then the running loop is looked up and the work spawned
// with a cancel token of its own; the interpreter lock is not held while it
// runs. The object itself is then the future its task waits on (asyncio's
// future protocol): no future of the loop is made per call. Completions reach each loop through one
// wake-up channel per loop: an eventfd the loop watches (add_reader), written
// once whenever the loop's queue of finished calls turns non-empty, so a
// burst of completions costs the loop one wake-up and no thread ever takes
// the interpreter lock only to say it finished. The loop's reader converts
// each result (or raises as the synchronous call would: the same classes and
// texts) into its awaitable.
//
// A call with no work of its own, that only waits for a value another
// thread produces (the next item of a stream), takes no runtime thread
// either: awaitable_when_ready arms a notice on the value's channel, and the
// thread that sends the value posts the call to its loop.
//
// Cancelling the awaiting task (task.cancel(), asyncio.timeout, wait_for)
// cancels the work's token, as Ctrl-C does for the blocking call: transfers
// abort, child processes end; the task gets CancelledError at once, without
// waiting for the work to unwind. Dropping an awaitable that runs cancels it
// too. A call that waits is disarmed: it takes nothing from its channel.
//
// After os.fork the child builds new channels for its loops (the parent's
// descriptors and queues are left alone); calls in flight at the fork never
// finish in the child, as the runtime's threads are not there.
//
// Python callables that native work calls back may return coroutines:
// within an awaited call they run on the awaiting loop (run_to_completion,
// await_in_awaited_call), never on a loop of their own per call.
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "binding/errors.hpp"
#include "binding/lock.hpp"
#include "binding/object.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/outcome.hpp"

namespace tarnwick::py {

struct CallSignature;  // arguments.hpp

namespace awaitable_internal {
class LoopChannel;  // loop_channel.cpp
}  // namespace awaitable_internal

// Names the awaitables made on this thread, for the scope's life, after the
// bound entry that makes them, as a coroutine function names its coroutines
// (__name__ "ainvoke", __qualname__ "OpenAIChat.ainvoke"): task reprs and
// tracebacks show the call. `entry` lives as long as the process. Nests.
class AwaitableNaming {
 public:
  explicit AwaitableNaming(const CallSignature& entry) noexcept;
  ~AwaitableNaming();
  AwaitableNaming(const AwaitableNaming&) = delete;
  AwaitableNaming& operator=(const AwaitableNaming&) = delete;

 private:
  const CallSignature* previous_;
};

namespace detail {

// One native call behind an awaitable: its work runs on a runtime thread
// without the lock (run()), or, for a call that waits (waits()), it arms a
// notice where its outcome will come from; its result is converted on the
// loop's thread. Destroyed with the lock held (it may hold Python references).
class NativeCall {
 public:
  NativeCall() = default;
  NativeCall(const NativeCall&) = delete;
  NativeCall& operator=(const NativeCall&) = delete;
  virtual ~NativeCall() = default;
  // Runs the work and keeps its outcome. Without the lock; touches no Python
  // object. Calls that wait have no work.
  virtual void run() noexcept {}
  // Whether the call waits instead of running.
  virtual bool waits() const noexcept { return false; }
  // A call that waits keeps `wake`, which posts it to its loop, and arms it
  // (firing it at once when the outcome is there now). `wake` shares the
  // count of the call's own state: the call keeps it weakly. REQUIRES: the lock.
  virtual void arm(std::shared_ptr<runtime::ReadyNotice>) {}
  // Whether the outcome is there to convert; a call that waits and finds it
  // gone (another reader took it) arms its wake again and returns false.
  // REQUIRES: the lock; before result().
  virtual bool poll() { return true; }
  // Forgets the wake of a call that waits, abandoned. REQUIRES: the lock.
  virtual void disarm() noexcept {}
  // The result as a new reference, or throws what the call boundary raises
  // (the synchronous call's exception). REQUIRES: the lock; after run(), or
  // after poll() returned true.
  virtual PyObject* result() = 0;
  // Shows the collector the Python objects the call holds, before it runs.
  virtual int traverse(visitproc, void*) const { return 0; }
};

template <class Work, class Convert>
class NativeCallOf final : public NativeCall {
  using Value = std::invoke_result_t<Work&>;

 public:
  NativeCallOf(Work work, Convert convert, PyObject* error_class)
      : work_(std::move(work)), convert_(std::move(convert)), error_class_(error_class) {}

  void run() noexcept override {
    auto [outcome, pending] = run_captured(work_, error_class_);
    outcome_.emplace(std::move(outcome));
    pending_ = std::move(pending);
  }

  int traverse(visitproc visit, void* arg) const override {
    if constexpr (requires { work_.traverse(visit, arg); }) {
      return work_.traverse(visit, arg);
    } else {
      return 0;
    }
  }

  PyObject* result() override {
    if (pending_) throw *pending_;
    if constexpr (std::is_void_v<Value>) {
      std::move(*outcome_).value();
      return convert_();
    } else {
      return convert_(std::move(*outcome_).value());
    }
  }

 private:
  Work work_;
  Convert convert_;
  PyObject* error_class_;
  std::optional<runtime::Outcome<Value>> outcome_;
  std::optional<PendingError> pending_;
};

// A call that waits for `poll()` to answer (an optional, empty while the
// outcome is not there), armed on `signal`; `convert(answer)` gives its result.
template <class Poll, class Convert>
class WaitingCallOf final : public NativeCall {
  using Answer = std::invoke_result_t<Poll&>;

 public:
  WaitingCallOf(std::shared_ptr<runtime::ReadySignal> signal, Poll poll, Convert convert)
      : signal_(std::move(signal)), poll_(std::move(poll)), convert_(std::move(convert)) {}

  bool waits() const noexcept override { return true; }

  void arm(std::shared_ptr<runtime::ReadyNotice> wake) override {
    wake_ = wake;
    runtime::ReadyNotice& notice = *wake;
    if (!signal_->arm(std::move(wake))) notice.on_ready();
  }

  bool poll() override {
    for (;;) {
      answer_ = poll_();
      if (answer_) return true;
      if (signal_->arm(wake_.lock())) return false;
    }
  }

  void disarm() noexcept override {
    if (const std::shared_ptr<runtime::ReadyNotice> wake = wake_.lock()) signal_->disarm(*wake);
  }

  PyObject* result() override { return convert_(std::move(*answer_)); }

 private:
  std::shared_ptr<runtime::ReadySignal> signal_;
  Poll poll_;
  Convert convert_;
  std::weak_ptr<runtime::ReadyNotice> wake_;
  Answer answer_;
};

// Destroys a native call where it lies: every call is made inside its
// state's own block (StateWith), which goes with the state.
struct CallDeleter {
  void operator()(NativeCall* call) const noexcept { call->~NativeCall(); }
};
using CallPtr = std::unique_ptr<NativeCall, CallDeleter>;

struct AwaitState;

// The wake of a call that waits: posts its state to the loop once what it
// waits on is ready (awaitable.cpp). It lies in the state's own block, and
// the signal it is armed on keeps it by a pointer that shares the state's
// count, so that it is there for as long as it may fire: one allocation
// per awaited call instead of two.
class PostWhenReady final : public runtime::ReadyNotice {
 public:
  void on_ready() noexcept override;

  std::weak_ptr<AwaitState> state;
  std::shared_ptr<awaitable_internal::LoopChannel> channel;
};

// One awaited call, shared by its awaitable object (on the loop's thread),
// the runtime task running it (or the signal its wake is armed on), and the
// loop's queue once it finished. The native call is delivered and destroyed
// on the loop's thread (or with the orphans), always with the lock
// (call.reset()): it may hold Python references.
struct AwaitState {
  CallPtr call;
  PostWhenReady wake;  // armed by a call that waits
  // Borrowed: the awaitable object, the future its task waits on, from its
  // start until it is gone (it forgets itself here). Read with the lock.
  PyObject* owner = nullptr;
  PyObject* loop = nullptr;  // strong, the loop that awaits it
  runtime::CancelToken token = runtime::CancelToken::never();
  ~AwaitState() { release_reference(loop); }
};

// A state with its call of type `Call` in the same block: one heap block
// per awaited call instead of two, on the loop's thread.
template <class Call>
struct StateWith final : AwaitState {
  template <class... Args>
  explicit StateWith(Args&&... args) {
    call = CallPtr(new (storage) Call(std::forward<Args>(args)...), CallDeleter{});
  }
  StateWith(const StateWith&) = delete;
  StateWith& operator=(const StateWith&) = delete;
  ~StateWith() { call.reset(); }  // before the storage goes

  alignas(Call) std::byte storage[sizeof(Call)];
};

// The awaitable object of the call in `state` (a new reference); null with
// the Python exception set when it cannot be made.
PyObject* make_awaitable(std::shared_ptr<AwaitState> state) noexcept;

template <class Call, class... Args>
PyObject* make_awaitable_of(Args&&... args) {
  return make_awaitable(std::make_shared<StateWith<Call>>(std::forward<Args>(args)...));
}

}  // namespace detail

// Runs `awaitable` (a coroutine a Python callable of native work returned:
// an async node, tool or target) to completion and returns its result; its
// exception is thrown as PythonErrorSet. Within the work of an awaited call
// it runs as a task on that call's loop while this thread waits with the
// lock released (cancelling the work cancels that task); elsewhere on a new
// event loop on this thread, whose task the work's cancellation cancels
// (own_loop.hpp). A thread that the exiting
// interpreter ends inside the run leaves its objects alone.
Object run_to_completion(Object awaitable);

// A call of a coroutine function that the work of an awaited call hands
// whole to that call's loop (await_on_loop): the function is called, its
// coroutine run as a task of the loop and its result read, all on the loop's
// thread with the lock, while the work's thread waits without it. A run of
// async nodes then takes the lock on no thread but the loop's: each node
// costs the loop one job among its turn's batch, and the work's thread one
// wake-up, instead of two takings of the lock across threads and a
// thread-safe future each.
class LoopCoroutine {
 public:
  virtual ~LoopCoroutine() = default;
  // Calls the function: what it returned (a coroutine, as a rule), or
  // throws the call's failure. On the loop's thread, with the lock.
  virtual Object start() = 0;
  // Reads what awaiting the coroutine gave (borrowed; what start() gave,
  // when that was not awaitable), or its failure, set as the Python
  // exception, when `result` is null: throws the failure then. On the
  // loop's thread, with the lock.
  virtual void finish(PyObject* result) = 0;
};

// Whether await_on_loop may take a call on this thread now: it runs the
// work of an awaited call whose loop takes such calls, and does not hold
// the lock. Any thread; needs no lock.
bool can_await_on_loop() noexcept;

// Runs `call` on the loop of the awaited call whose work this thread runs,
// waiting for it without the lock, and returns true; or returns false,
// having done nothing, when that loop is gone or there is none (then
// run_to_completion says why). Cancelling the work ends the wait at once
// (throws Cancelled), and the task with it; `call` is not touched after
// this returns. Throws what start() or finish() threw. REQUIRES: the lock
// is not held.
bool await_on_loop(LoopCoroutine& call);

// Marks, for the scope's life, the work that runs under the calling thread's
// current token (and the tasks it spawns, whose tokens descend from it) as
// done for `loop`: coroutines that Python callables give that work are
// awaited on `loop` (run_to_completion, await_in_awaited_call), as an
// awaited call's are; with the loop's `channel`, whole coroutine calls go
// to the loop too (await_on_loop). Any thread; needs no lock. REQUIRES:
// `loop` outlives the scope; destroyed on the thread that made it.
class LoopWorkScope {
 public:
  explicit LoopWorkScope(PyObject* loop, std::shared_ptr<awaitable_internal::LoopChannel> channel = nullptr);
  ~LoopWorkScope();
  LoopWorkScope(const LoopWorkScope&) = delete;
  LoopWorkScope& operator=(const LoopWorkScope&) = delete;

  // The loop of the latest open scope whose work `token` belongs to (it
  // descends from that scope's token): a new reference, or null.
  // REQUIRES: the lock.
  static PyObject* loop_of(const runtime::CancelToken& token);

  // The channel of the loop of the latest open scope whose work `token`
  // belongs to, or null when there is none or that scope has none; that
  // loop in `*loop` (borrowed: the scope's) when a channel is found. Any
  // thread; needs no lock.
  static std::shared_ptr<awaitable_internal::LoopChannel> channel_of(const runtime::CancelToken& token,
                                                                    PyObject** loop = nullptr);

 private:
  // The latest open scope whose work `token` belongs to, handed to `read`
  // with the scopes' mutex held; `read(nullptr)` when there is none.
  template <class Read>
  static auto find(const runtime::CancelToken& token, Read&& read);

  runtime::CancelToken token_;
  PyObject* loop_;
  std::shared_ptr<awaitable_internal::LoopChannel> channel_;
};

// Marks, for the scope's life, the Python code this thread runs for native
// work (it took the lock to call a callable: a node, a tool) as the work of
// its current token. When an awaited call is cancelled (its task, a
// timeout, a dropped awaitable), the loop's thread raises CancelledError in
// the Python code its work runs on other threads, at its next bytecode
// (PyThreadState_SetAsyncExc), as Ctrl-C stops the same code that a
// blocking call runs on the main thread, and cancels the loop tasks its
// coroutines run as (run_to_completion): the run's node tasks are cancelled
// before the awaiting task learns of its end. Code blocked in a C call (a
// sleep) sees it when the call returns. An interrupt that comes too late
// is withdrawn when the scope ends, so that it never reaches other code.
// Does nothing when the token cannot be cancelled. REQUIRES: the lock,
// throughout; made and destroyed on one thread.
class InterruptibleWork {
 public:
  InterruptibleWork();
  ~InterruptibleWork();
  InterruptibleWork(const InterruptibleWork&) = delete;
  InterruptibleWork& operator=(const InterruptibleWork&) = delete;

  bool is_interrupted = false;

 private:
  bool is_registered_ = false;
};

// Whether Python code of another task is live on this thread's state: a
// frame of it below, or work of it registered (InterruptibleWork), which an
// interrupt aimed at it would reach through the thread. REQUIRES: the lock.
bool has_python_below() noexcept;

// The event loop running on this thread (a new reference), or null, with no
// error set, when none runs.
PyObject* running_loop_or_null();

// Whether `value` is awaitable: it has "__await__" (an AttributeError counts
// as absence; any other error is thrown as PythonErrorSet). The built-in
// kinds a callable usually returns are answered without a lookup.
bool is_awaitable(PyObject* value);

// Awaits `value`, what a Python callable returned, when this thread runs the
// work of an awaited call and `value` is awaitable: runs it on that call's
// loop as run_to_completion does and returns its result. Otherwise returns
// a null Object and leaves `value` alone, unexamined: outside an awaited call
// a coroutine stays the value it is. The coroutine's exception is thrown as
// PythonErrorSet, as the synchronous function's own raise would be.
Object await_in_awaited_call(PyObject* value);

// A coroutine already finished: awaiting it gives `result` (stolen), or,
// when it is null, raises the Python exception set now (which it takes).
Object finished_awaitable(PyObject* result);

// Whether this thread, running an asyncio loop, may hand one more item
// over at once (a finished awaitable) in the present turn of its loop; one
// handed over is counted with count_hand_over(). Streams whose items all
// arrived before their readers first asked (a thousand replies at once)
// would otherwise be converted in one turn, holding the loop's timers up for
// all of them. Past the budget a reader waits as if its item were not
// there, and is posted at once: the loop's reader hands such calls over a
// few a turn, and each of its turns starts a new budget.
bool may_hand_over_now() noexcept;
void count_hand_over() noexcept;

// Returns a coroutine that runs `work()` on the shared runtime when awaited
// and gives `convert(value)` (a new reference; `convert()` for void work),
// called with the lock on the loop's thread. A core error the work throws
// becomes `error_class` (or its kind's class) with the error's display text;
// other exceptions cross as the call boundary translates them. `work` and
// `convert` are moved into the call and destroyed with the lock held.
template <class Work, class Convert>
Object awaitable(Work work, Convert convert, PyObject* error_class = PyExc_RuntimeError) {
  PyObject* made =
      detail::make_awaitable_of<detail::NativeCallOf<Work, Convert>>(std::move(work), std::move(convert), error_class);
  if (made == nullptr) throw PythonErrorSet();
  return Object::steal(made);
}

// Returns a coroutine that, when awaited, waits for `poll()` to give an
// answer (an optional: empty while there is none) without a thread of its
// own: between tries, a notice armed on `signal` wakes the loop when the
// channel behind it is ready. `poll()` runs on the loop's thread with the
// lock, and must not block; `convert(answer)` gives the result (a new
// reference), or throws what the synchronous call raises.
// `cancels`, when given, is the token of the work the answer comes from (a
// stream's producer): cancelling the awaiting task, or dropping the
// awaitable while it waits, cancels that work too, whoever else still
// holds what it produces for.
template <class Poll, class Convert>
Object awaitable_when_ready(std::shared_ptr<runtime::ReadySignal> signal, Poll poll, Convert convert,
                            runtime::CancelToken cancels = runtime::CancelToken::never()) {
  auto state = std::make_shared<detail::StateWith<detail::WaitingCallOf<Poll, Convert>>>(
      std::move(signal), std::move(poll), std::move(convert));
  state->token = std::move(cancels);
  PyObject* made = detail::make_awaitable(std::move(state));
  if (made == nullptr) throw PythonErrorSet();
  return Object::steal(made);
}

}  // namespace tarnwick::py
