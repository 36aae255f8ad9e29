#include "binding/loop_channel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "binding/errors.hpp"
#include "tarnwick/runtime/fork.hpp"

namespace tarnwick::py::awaitable_internal {

Names* names = nullptr;

namespace {

// Finished calls whose loop is gone: destroyed by the next thread that
// starts or delivers an awaited call (it holds the lock).
std::mutex orphan_mutex;
std::vector<StatePtr>* orphans = new std::vector<StatePtr>();  // guarded by orphan_mutex; never freed
// Whether `orphans` may hold any: every awaited call's start looks, and
// nearly always finds none without taking the mutex.
std::atomic<bool> has_orphans{false};

// Counts forks, in the child: a channel made before the last fork belongs to
// the parent's loops and threads.
std::atomic<std::uint64_t> fork_generation{0};

void lock_orphans_for_fork() { orphan_mutex.lock(); }
void unlock_orphans_in_parent() { orphan_mutex.unlock(); }
void reset_in_child() {
  // The parent's finished calls stay with the parent: their memory is
  // copied, but nothing here owns them any more.
  orphans = new std::vector<StatePtr>();
  has_orphans.store(false);
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  orphan_mutex.unlock();
}
// With the binding layer's other handlers.
constexpr runtime::ForkStage kAwaitableForkStage{60};
[[maybe_unused]] const bool awaitable_fork_registered = runtime::register_fork_handlers(
    kAwaitableForkStage, {lock_orphans_for_fork, unlock_orphans_in_parent, reset_in_child});

void orphan(StatePtr state) {
  std::lock_guard lock(orphan_mutex);
  orphans->push_back(std::move(state));
  has_orphans.store(true);
}

}  // namespace

// REQUIRES: the lock.
void destroy_orphans() {
  if (!has_orphans.load()) return;
  std::vector<StatePtr> taken;
  {
    std::lock_guard lock(orphan_mutex);
    has_orphans.store(false);
    if (orphans->empty()) return;
    taken.swap(*orphans);
  }
  for (StatePtr& state : taken) state->call.reset();
}

bool prepare_names() {
  if (names != nullptr) return true;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return false;
  PyObject* get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
  PyObject* running_loop = PyObject_GetAttrString(asyncio, "_get_running_loop");
  PyObject* run_coroutine_threadsafe = PyObject_GetAttrString(asyncio, "run_coroutine_threadsafe");
  PyObject* run = PyObject_GetAttrString(asyncio, "run");
  PyObject* runner = PyObject_GetAttrString(asyncio, "Runner");
  PyObject* all_tasks = PyObject_GetAttrString(asyncio, "all_tasks");
  PyObject* cancelled_error = PyObject_GetAttrString(asyncio, "CancelledError");
  PyObject* invalid_state_error = PyObject_GetAttrString(asyncio, "InvalidStateError");
  Py_DECREF(asyncio);
  PyObject* contextvars = PyImport_ImportModule("contextvars");
  PyObject* copy_context = contextvars == nullptr ? nullptr : PyObject_GetAttrString(contextvars, "copy_context");
  Py_XDECREF(contextvars);
  PyObject* const fetched[] = {get_running_loop, running_loop,        run_coroutine_threadsafe, run, runner, all_tasks,
                               cancelled_error,  invalid_state_error, copy_context};
  if (std::find(std::begin(fetched), std::end(fetched), nullptr) != std::end(fetched)) {
    for (PyObject* object : fetched) Py_XDECREF(object);
    return false;
  }
  auto* made = new Names{PyUnicode_InternFromString("add_reader"), PyUnicode_InternFromString("is_closed"),
                         PyUnicode_InternFromString("cancel"),     PyUnicode_InternFromString("__await__"),
                         PyUnicode_InternFromString("add_done_callback"), PyUnicode_InternFromString("result"),
                         PyUnicode_InternFromString("call_soon"),  PyUnicode_InternFromString("context"),
                         PyUnicode_InternFromString("msg"),        get_running_loop,
                         running_loop,
                         run_coroutine_threadsafe,                 run,
                         runner,                                   all_tasks,
                         cancelled_error,                          invalid_state_error,
                         copy_context};
  names = made;
  return true;
}

int call_for_truth(PyObject* object, PyObject* name) {
  PyObject* result = PyObject_CallMethodObjArgs(object, name, nullptr);
  if (result == nullptr) return -1;
  const int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  return truth;
}

// The wake-up channel of one loop: the calls finished and not yet handed to
// the loop, and the eventfd the loop watches, written when the queue turns
// non-empty.
class LoopChannel {
 public:
  LoopChannel() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), generation_(fork_generation.load()) {}
  ~LoopChannel() {
    for (const std::shared_ptr<LoopJob>& job : jobs_) job->abandon();
    if (fd_ >= 0) ::close(fd_);
  }
  LoopChannel(const LoopChannel&) = delete;
  LoopChannel& operator=(const LoopChannel&) = delete;

  int fd() const noexcept { return fd_; }
  bool is_current() const noexcept { return generation_ == fork_generation.load(std::memory_order_relaxed); }

  // Hands a finished call to the loop. Any thread, without the lock. The
  // wake-up is written after the mutex is let go: the loop's thread takes
  // that mutex too, and must not wait for a thread descheduled in a system
  // call. The reader consumes the wake-up only with the queue emptied under
  // the mutex, so a write that comes late wakes it once more, never too few.
  void post(StatePtr state) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex_);
      if (is_closed_) {
        orphan(std::move(state));
        return;
      }
      was_empty = queue_.empty() && jobs_.empty();
      queue_.push_back(std::move(state));
    }
    if (was_empty) wake();
  }

  // Hands a job to the loop, as post() a finished call; a closed channel's
  // loop never runs it.
  void post_job(std::shared_ptr<LoopJob> job) {
    bool was_empty = false;
    bool is_taken = false;
    {
      std::lock_guard lock(mutex_);
      if (!is_closed_) {
        was_empty = queue_.empty() && jobs_.empty();
        jobs_.push_back(job);
        is_taken = true;
      }
    }
    if (!is_taken) return job->abandon();
    if (was_empty) wake();
  }

  // Every job posted so far: each is short (it starts work on the loop).
  // On the loop's thread.
  std::deque<std::shared_ptr<LoopJob>> take_jobs() {
    std::deque<std::shared_ptr<LoopJob>> taken;
    std::lock_guard lock(mutex_);
    taken.swap(jobs_);
    return taken;
  }

  // The oldest finished calls, at most `most`, the wake-up consumed only
  // when none are left: the loop reads the channel again on its next turn,
  // after its timers and the tasks these calls woke. On the loop's thread.
  std::vector<StatePtr> take(std::size_t most) {
    std::vector<StatePtr> taken;
    taken.reserve(most);  // outside the mutex, which posting threads take
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(most, queue_.size());
    std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count), std::back_inserter(taken));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
    if (queue_.empty() && jobs_.empty()) {
      std::uint64_t wakes = 0;
      [[maybe_unused]] const ssize_t read = ::read(fd_, &wakes, sizeof wakes);
    }
    return taken;
  }

  // The loop is gone: later calls go to the orphans, later jobs are
  // abandoned; abandons the queued jobs and returns the queued calls.
  std::deque<StatePtr> close() {
    std::deque<std::shared_ptr<LoopJob>> jobs;
    std::deque<StatePtr> taken;
    {
      std::lock_guard lock(mutex_);
      is_closed_ = true;
      taken.swap(queue_);
      jobs.swap(jobs_);
    }
    for (const std::shared_ptr<LoopJob>& job : jobs) job->abandon();
    return taken;
  }

 private:
  // Only a full counter (never, at one write per batch) fails; the reader
  // is woken all the same.
  void wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }

  int fd_;
  std::uint64_t generation_;
  std::mutex mutex_;
  std::deque<StatePtr> queue_;   // guarded by mutex_
  std::deque<std::shared_ptr<LoopJob>> jobs_;  // guarded by mutex_
  bool is_closed_ = false;       // guarded by mutex_
};

namespace {

constexpr const char kChannelCapsule[] = "tarnwick.loop_channel";

ChannelPtr* channel_in(PyObject* capsule) {
  return static_cast<ChannelPtr*>(PyCapsule_GetPointer(capsule, kChannelCapsule));
}

void free_channel_capsule(PyObject* capsule) {
  ChannelPtr* channel = channel_in(capsule);
  if (channel == nullptr) {
    PyErr_Clear();
    return;
  }
  // A channel of the parent process is left as it is (its mutex may be held
  // by a thread that is not here); only its descriptor goes.
  if (!(*channel)->is_current()) {
    ::close((*channel)->fd());
    return;
  }
  delete channel;
}

// The most finished calls the loop's reader hands over in one turn of the
// loop: a burst of thousands would otherwise hold up its timers, and the
// tasks they wake, for the whole burst. The tasks run on the next turn, and
// a task woken by a stream takes every item already buffered (a reply's
// whole run of chunks, some 40 us): eight keep such a turn well under a
// scheduler's time slice, so that a loop whose thread shares its processor
// is not preempted halfway.
constexpr std::size_t kDeliveriesPerTurn = 8;

// The most items a loop's thread hands over at once in one turn of its
// loop (may_hand_over_now): as many as the streams the reader wakes in a
// turn take in their runs (Stream::kReadyRun each), some 0.3 ms.
constexpr std::size_t kHandoversPerTurn = 256;
// Counted from the last turn that ran the reader of this thread's loop: a
// reader past the budget posts its call, so a turn of the reader follows.
thread_local std::size_t handovers_this_turn = 0;

// The loop's reader of its channel: hands finished calls to their futures.
PyObject* drain_channel(PyObject* capsule, PyObject*) {
  ChannelPtr* channel = channel_in(capsule);
  if (channel == nullptr) return nullptr;
  handovers_this_turn = 0;
  for (const std::shared_ptr<LoopJob>& job : (*channel)->take_jobs()) job->run();
  std::vector<StatePtr> finished = (*channel)->take(kDeliveriesPerTurn);
  for (StatePtr& state : finished) {
    if (deliver(*state)) state->call.reset();
  }
  finished.clear();
  destroy_orphans();
  Py_RETURN_NONE;
}

PyMethodDef drain_definition = {"_tarnwick_drain", drain_channel, METH_NOARGS,
                                "Hands tarnwick's finished calls to their futures."};

// The channels of the loops that awaited calls: loop -> capsule. Entries of
// closed loops go when a new loop joins.
PyObject* channels = nullptr;  // kept for the life of the process

void forget_closed_loops() {
  PyObject* closed = PyList_New(0);
  if (closed == nullptr) return PyErr_Clear();
  Py_ssize_t position = 0;
  PyObject* loop = nullptr;
  PyObject* capsule = nullptr;
  while (PyDict_Next(channels, &position, &loop, &capsule)) {
    const int is_closed = call_for_truth(loop, names->is_closed);
    if (is_closed < 0) PyErr_Clear();
    if (is_closed == 1 && PyList_Append(closed, loop) < 0) PyErr_Clear();
  }
  for (Py_ssize_t index = 0; index < PyList_Size(closed); ++index) {
    loop = PyList_GetItem(closed, index);
    capsule = PyDict_GetItemWithError(channels, loop);
    if (capsule != nullptr) {
      if (ChannelPtr* channel = channel_in(capsule)) {
        std::deque<StatePtr> left = (*channel)->close();
        for (StatePtr& state : left) state->call.reset();
      }
    }
    if (PyDict_DelItem(channels, loop) < 0) PyErr_Clear();
  }
  Py_DECREF(closed);
}

// The capsule of `loop`'s channel, made and registered with the loop on
// first use (borrowed: the channels hold it). Null with the Python error set.
PyObject* registered_capsule(PyObject* loop) {
  if (channels == nullptr) {
    channels = PyDict_New();
    if (channels == nullptr) return nullptr;
  }
  PyObject* capsule = PyDict_GetItemWithError(channels, loop);
  if (capsule == nullptr && PyErr_Occurred()) return nullptr;
  if (capsule != nullptr) {
    ChannelPtr* channel = channel_in(capsule);
    if (channel == nullptr) return nullptr;
    if ((*channel)->is_current()) return capsule;
    // A child of fork: every channel is the parent's.
    PyDict_Clear(channels);
  }
  forget_closed_loops();
  auto made = std::make_shared<LoopChannel>();
  if (made->fd() < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  auto* held = new ChannelPtr(made);
  capsule = PyCapsule_New(held, kChannelCapsule, free_channel_capsule);
  if (capsule == nullptr) {
    delete held;
    return nullptr;
  }
  PyObject* reader = PyCMethod_New(&drain_definition, capsule, nullptr, nullptr);
  PyObject* fd = reader == nullptr ? nullptr : PyLong_FromLong(made->fd());
  PyObject* added = fd == nullptr ? nullptr : PyObject_CallMethodObjArgs(loop, names->add_reader, fd, reader, nullptr);
  Py_XDECREF(fd);
  Py_XDECREF(reader);
  const bool stored = added != nullptr && PyDict_SetItem(channels, loop, capsule) == 0;
  Py_XDECREF(added);
  Py_DECREF(capsule);
  return stored ? capsule : nullptr;
}

// The loop whose channel was looked up last (strong) and that channel (in
// its capsule, held too): each awaited call a loop starts asks for its
// channel, and a loop's calls come in runs. Holding the loop keeps its
// address from going to another loop. A loop that closed never runs again,
// so it is not asked for once the channels have forgotten it.
PyObject* last_loop = nullptr;
PyObject* last_capsule = nullptr;
const ChannelPtr* last_channel = nullptr;

void remember_last(PyObject* loop, PyObject* capsule) {
  Py_INCREF(loop);
  Py_INCREF(capsule);
  last_channel = channel_in(capsule);
  PyObject* old_loop = std::exchange(last_loop, loop);
  PyObject* old_capsule = std::exchange(last_capsule, capsule);
  Py_XDECREF(old_capsule);
  Py_XDECREF(old_loop);
}

}  // namespace

// The channel of `loop`, made and registered with the loop on first use.
// Null with the Python error set on failure.
ChannelPtr channel_of(PyObject* loop) {
  if (loop != last_loop || !(*last_channel)->is_current()) {
    PyObject* capsule = registered_capsule(loop);
    if (capsule == nullptr) return nullptr;
    remember_last(loop, capsule);
  }
  return *last_channel;
}

void post(const ChannelPtr& channel, StatePtr state) { channel->post(std::move(state)); }

void post_job(const ChannelPtr& channel, std::shared_ptr<LoopJob> job) { channel->post_job(std::move(job)); }

}  // namespace tarnwick::py::awaitable_internal

namespace tarnwick::py {

bool may_hand_over_now() noexcept {
  return awaitable_internal::handovers_this_turn < awaitable_internal::kHandoversPerTurn;
}

void count_hand_over() noexcept { ++awaitable_internal::handovers_this_turn; }

}  // namespace tarnwick::py
