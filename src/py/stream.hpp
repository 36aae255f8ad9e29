// Stream classes: Python iterators over items that native work produces
// while Python reads them (a chat reply, a graph run, agent events, merged
// or broadcast chat streams). One mechanism serves them all: a producer task
// on the shared runtime sends items into a bounded channel, and the
// iterator's __next__ takes its object exclusively, waits for one item with
// the interpreter lock released, and converts it; `async for` does the same
// through __anext__, whose wait takes no thread: the producer's send wakes
// the loop (awaitable_when_ready, binding/awaitable.hpp). An error item
// raises and leaves the stream usable; the end raises StopIteration
// (StopAsyncIteration) with the class's exhaustion text, and so does every
// later call, at once.
//
// Declaring a stream class takes a spec and one alias:
//
//   struct GraphStreamSpec {
//     using Item = graph::GraphEvent;                 // what the channel carries
//     static constexpr const char* kModule = "tarnwick.graph";
//     static constexpr const char* kName = "GraphStream";
//     static constexpr std::string_view kDoc = "...";  // the class docstring
//     static constexpr const char* kExhausted = "graph stream exhausted";
//     static constexpr const char* kItemType = "GraphEvent";  // the items' type in the stubs
//     // REQUIRES: the lock. Returns the item's Python value; an error item
//     // throws (PendingError(PyExc_RuntimeError, text) for a RuntimeError).
//     static Object convert(Item&& item);
//   };
//   using GraphStream = Stream<GraphStreamSpec>;
//
//   auto [events, receiver] = runtime::channel<graph::GraphEvent>(64);
//   auto producer = runtime::spawn_detached([events = std::move(events)]() mutable { ... events.send(...) ... });
//   return GraphStream(std::move(receiver), producer.token());  // a bound value: the method returns a new object
//
// and registering `GraphStream` in its module's table (registry.cpp). The
// stream owns its producer: dropping the object, aclose(), or cancelling a
// read that waits (__anext__'s task) cancels the producer's token, so work
// it is blocked in (a node, the read of a slow reply) stops at once and lets
// go of what it holds (a connection closes). A read that __anext__ left
// pending shares that ownership until it completes, as an async
// generator's pending step keeps its generator: `await anext(model.astream(m))`,
// where nothing else holds the stream, gives the first item.
// REQUIRES: the interpreter lock for everything but StreamSlot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/awaitable.hpp"
#include "binding/bind.hpp"
#include "binding/object.hpp"
#include "bridge.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace stream_internal {
// The panic of a stream whose slot an earlier panic left in an unknown state.
[[noreturn]] inline void throw_poisoned() {
  throw Panic("a stream was left unusable by an earlier panic while it waited");
}
}  // namespace stream_internal

// The receiving end of a stream's channel behind a mutex: present while the
// stream can still deliver, gone once its end has been seen. Any thread; one
// waiter at a time (the mutex is held for the wait).
template <class Item>
class StreamSlot {
 public:
  explicit StreamSlot(runtime::Receiver<Item> receiver)
      : ready_(receiver.ready_signal()), receiver_(std::move(receiver)) {}

  // The items __anext__ has handed over at once, in a row, since its last
  // wait. Touched only with the interpreter lock.
  std::size_t ready_run = 0;

  // The channel's readiness: for a reader that waits without a thread (it
  // needs no lock of the slot).
  const std::shared_ptr<runtime::ReadySignal>& ready_signal() const noexcept { return ready_; }

  // Blocks until the next item. Returns nullopt at the end (the channel
  // closed and drained), and at once on every later call. Throws Cancelled
  // when the calling thread's token is cancelled (the stream stays usable).
  // A failure of any other kind poisons the slot: every later call panics.
  // The next item if one is there now: an item, nullopt at the end, or no
  // answer (an empty optional outside) while the channel is empty or another
  // reader waits. Never blocks.
  std::optional<std::optional<Item>> try_next() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (is_poisoned_) stream_internal::throw_poisoned();
    if (!receiver_) return std::optional<Item>();
    runtime::Received<Item> received = receiver_->try_recv();
    if (received.status == runtime::RecvStatus::kValue) return std::move(received.value);
    if (received.status == runtime::RecvStatus::kEmpty) return std::nullopt;
    receiver_.reset();
    return std::optional<Item>();
  }

  // Drops the receiving end: the stream is at its end from now on, and a
  // producer's next send fails.
  void close() {
    std::lock_guard lock(mutex_);
    receiver_.reset();
  }

  std::optional<Item> next() {
    std::lock_guard lock(mutex_);
    if (is_poisoned_) stream_internal::throw_poisoned();
    if (!receiver_) return std::nullopt;
    try {
      std::optional<Item> item = receiver_->recv();
      if (!item) receiver_.reset();
      return item;
    } catch (const runtime::Cancelled&) {
      throw;
    } catch (...) {
      is_poisoned_ = true;
      throw;
    }
  }

 private:
  const std::shared_ptr<runtime::ReadySignal> ready_;
  std::mutex mutex_;
  std::optional<runtime::Receiver<Item>> receiver_;  // guarded by mutex_
  bool is_poisoned_ = false;                         // guarded by mutex_
};

// Cancels a producer's token when dropped. Move-only: a moved-from one
// holds the inert token, which cancelling leaves alone.
class ProducerHandle {
 public:
  explicit ProducerHandle(runtime::CancelToken token) noexcept : token_(std::move(token)) {}
  ProducerHandle(ProducerHandle&& other) noexcept : token_(std::exchange(other.token_, runtime::CancelToken::never())) {}
  ProducerHandle& operator=(ProducerHandle&&) = delete;
  ~ProducerHandle() { token_.cancel(); }
  const runtime::CancelToken& token() const noexcept { return token_; }

 private:
  runtime::CancelToken token_;
};

// Whom a stream's producer works for, and so how it runs its body: for a
// thread that reads with __next__ (the default), as it is; for the event
// loop that runs where an `astream` method made the stream, as that loop's
// work: its waits do not preempt the loop's thread when they end
// (runtime::YieldingWaits: a thousand producers woken at once would hold the
// loop's timers up), and coroutines that Python callables give the run (an
// async node or tool) are awaited on that loop, as in `ainvoke`'s run
// (LoopWorkScope). Such a stream is read with `async for` on its loop: read
// with __next__ on the loop's own thread, a producer that waits for a
// coroutine on the loop waits until Ctrl-C.
class ProducerFor {
 public:
  ProducerFor() = default;
  // REQUIRES: the lock.
  static ProducerFor running_loop() {
    ProducerFor producer;
    producer.is_for_loop_ = true;
    producer.loop_ = PyRef::steal(running_loop_or_null());
    return producer;
  }

  bool is_for_loop() const noexcept { return is_for_loop_; }

  // Starts a producer's task with a root token of its own. A loop's producer
  // spends its life waiting for what it relays (a reply's pieces) while the
  // loop reads: it runs stackful, its waits holding no thread.
  template <class Body>
  static runtime::JoinHandle<void> spawn(bool is_for_loop, Body&& body) {
    if (is_for_loop) return runtime::spawn_stackful_detached(std::forward<Body>(body));
    return runtime::spawn_detached(std::forward<Body>(body));
  }

  // Runs `body()` on the producer's thread as the work of whom it is for.
  template <class Body>
  void run(Body&& body) const {
    if (!is_for_loop_) {
      body();
      return;
    }
    const runtime::YieldingWaits yielding;
    std::optional<LoopWorkScope> on_loop;
    if (loop_) on_loop.emplace(loop_.get());
    body();
  }

 private:
  bool is_for_loop_ = false;
  PyRef loop_;  // the running loop's, when there was one
};

// The receiving end of a stream whose producer runs under `producer`.
// `is_for_loop`: the producer works for the loop that made the stream
// (ProducerFor::running_loop, an `astream` method); see Stream::anext.
template <class Item>
struct ProducedStream {
  runtime::Receiver<Item> receiver;
  runtime::CancelToken producer;
  bool is_for_loop = false;
};

// The stream class of `Spec` (see the top of this file): a bound class
// without a constructor, with __iter__ (the object itself, taken shared) and
// __next__ (taken exclusively). Dropping the object, with no read of it
// pending, cancels the producer and drops the receiving end: the producer
// stops at its next wait.
template <class Spec>
class Stream {
 public:
  using Item = typename Spec::Item;
  // The most items __anext__ hands over at once in a row (see anext).
  static constexpr std::size_t kReadyRun = 32;

  Stream(runtime::Receiver<Item> receiver, runtime::CancelToken producer, bool is_for_loop = false)
      : slot_(std::make_shared<StreamSlot<Item>>(std::move(receiver))),
        producer_(std::make_shared<const ProducerHandle>(std::move(producer))),
        is_for_loop_(is_for_loop) {}
  explicit Stream(ProducedStream<Item> produced)
      : Stream(std::move(produced.receiver), std::move(produced.producer), produced.is_for_loop) {}

  static const ClassDef& definition() {
    using Bind = py::Bind<Stream>;
    static const ClassDef definition = Bind::class_def(Spec::kModule, Spec::kName, Spec::kDoc, {
        Bind::refuses_pickle("stream"),
        Bind::iter(),
        Bind::template next<&Stream::next>(Spec::kItemType),
        Bind::aiter(),
        Bind::template anext<&Stream::anext>(Spec::kItemType),
        Bind::template method<&Stream::aclose>("aclose", "aclose($self)\n--\n\n"
            "Awaitable close: stops the work that produces the items (a reply's connection\n"
            "closes) and ends the stream; later reads raise StopAsyncIteration. For\n"
            "`contextlib.aclosing`.",
            "() -> Coroutine[Any, Any, None]"),
    });
    return definition;
  }

  // __next__: the next item's Python value. The wait releases the lock; the
  // exclusive borrow of the object is held throughout, so a second __next__
  // fails with "Already borrowed" instead of waiting.
  Object next() {
    std::optional<Item> item = block_on([this] { return slot_->next(); });
    if (!item) throw PendingError(PyExc_StopIteration, Spec::kExhausted);
    return Spec::convert(std::move(*item));
  }

  // __anext__: a coroutine that waits for the next item (cancelling it
  // takes nothing from the stream, as Ctrl-C does for __next__) and gives
  // its Python value; the end raises StopAsyncIteration with the class's
  // exhaustion text. The wait holds no thread: the producer's next send, or
  // its end, posts the call to the loop, which then takes the item.
  // An item already there is converted at once and its awaitable is
  // finished: a stream whose producer keeps ahead costs the loop no round
  // trip per item. After kReadyRun such items in a row the next one waits
  // all the same (it is posted at once, as the loop's reader hands over
  // finished calls a few a turn): a reader whose producer never falls behind
  // lets the loop's timers and other tasks run between runs of items; so
  // does a turn of the loop that handed over many items of many streams
  // (may_hand_over_now).
  Object anext() const {
    // The end is raised without a C++ throw: every stream ends so, and
    // unwinding costs the loop's thread more than the rest of the item.
    auto convert = [](std::optional<Item>&& item) -> PyObject* {
      if (!item) {
        PendingError(PyExc_StopAsyncIteration, Spec::kExhausted).raise();
        return nullptr;
      }
      return Spec::convert(std::move(*item)).release();
    };
    if (slot_->ready_run < kReadyRun && may_hand_over_now()) {
      if (std::optional<std::optional<Item>> ready = slot_->try_next()) {
        ++slot_->ready_run;
        count_hand_over();
        return finished_awaitable(call_boundary([&] { return convert(std::move(*ready)); }));
      }
    }
    slot_->ready_run = 0;
    // A stream an `astream` method made belongs to the task that reads it:
    // a read of it cancelled (its task, a timeout) cancels the producer as
    // well, whoever still holds the stream (a traceback, a list of tasks),
    // and a reply's connection does not stay open for a reader that gave
    // up. A stream made by `stream` only lends itself to `async for`: a
    // cancelled wait takes nothing from it, and reading goes on.
    // The pending read holds the producer as the object does (see the top
    // of this file): it goes, and cancels it, with the read's awaitable.
    return awaitable_when_ready(
        slot_->ready_signal(), [slot = slot_, producer = producer_] { return slot->try_next(); }, convert,
        is_for_loop_ ? producer_->token() : runtime::CancelToken::never());
  }

  // aclose(): cancels the producer and ends the stream at once; a finished
  // awaitable, as the close has nothing to wait for.
  Object aclose() const {
    producer_->token().cancel();
    slot_->close();
    return finished_awaitable(Py_NewRef(Py_None));
  }

 private:
  std::shared_ptr<StreamSlot<Item>> slot_;
  // Shared by the object and its pending reads: the last to go cancels.
  std::shared_ptr<const ProducerHandle> producer_;
  bool is_for_loop_;
};

}  // namespace tarnwick::py
