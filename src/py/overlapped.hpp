// Converting what native work produces while it produces more. The work
// runs on a thread of its own and sends its items, in order, into a bounded
// channel; the calling thread converts each item under the interpreter lock
// as it arrives and waits for the next one with the lock released. Building
// Python objects (one thread at a time, under the lock) and the native work
// (reading and parsing files, on other processors) then overlap instead of
// following each other, and no more than `capacity` items wait at any time.
//
// On every way out the work has ended first. A conversion that throws, or a
// signal handler that raises on the main thread (Ctrl-C, checked while the
// call waits and between items), closes the channel and cancels the work,
// and the call waits for it, with the lock released, before the exception
// goes on: nothing of the call runs on after it returned or raised. Other
// Python threads may take the lock between items.
//
// REQUIRES: the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "binding/errors.hpp"
#include "binding/lock.hpp"
#include "bridge.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace overlapped_internal {

// Ends the producer when the call leaves by an exception: its channel
// closed (a send waiting for room fails at once), its token cancelled, and
// the task waited for without the lock, whatever the caller's token says.
template <class Item>
class ProducerEnd {
 public:
  ProducerEnd(runtime::Receiver<Item>& items, runtime::JoinHandle<void>& producer) noexcept
      : items_(items), producer_(producer) {}
  ProducerEnd(const ProducerEnd&) = delete;
  ProducerEnd& operator=(const ProducerEnd&) = delete;
  ~ProducerEnd() {
    items_.close();
    producer_.cancel();
    wait();
  }

  // Waits for the producer to end. REQUIRES: the lock.
  void wait() noexcept {
    if (producer_.is_finished()) return;
    detail::LockRelease release;
    const runtime::CancelScope uninterrupted(runtime::CancelToken::never());
    producer_.wait();
  }

 private:
  runtime::Receiver<Item>& items_;
  runtime::JoinHandle<void>& producer_;
};

}  // namespace overlapped_internal

// Runs produce(sender) on a thread of the shared runtime and convert(item)
// on the calling thread for every item it sends, in order. `produce` should
// return once a send fails: the call is ending. What `produce` throws is
// thrown here after the items it sent before were converted; what `convert`
// throws, and a signal handler's exception, end the call at once.
template <class Item, class Produce, class Convert>
void convert_as_produced(std::size_t capacity, Produce produce, Convert convert) {
  auto [sender, items] = runtime::channel<Item>(capacity);
  runtime::JoinHandle<void> producer = runtime::spawn_now(
      [produce = std::move(produce), sender = std::move(sender)]() mutable { produce(sender); });
  overlapped_internal::ProducerEnd<Item> end(items, producer);
  for (;;) {
    runtime::Received<Item> received = items.try_recv();
    if (received.status == runtime::RecvStatus::kEmpty) {
      // block_on runs the main thread's signal handlers while it waits.
      received.value = block_on([&items] { return items.recv(); });
      if (!received.value) break;
    } else if (received.status != runtime::RecvStatus::kValue) {
      break;
    }
    convert(std::move(*received.value));
    if (PyErr_CheckSignals() != 0) throw PythonErrorSet{};
    // Other Python threads get the lock between items, as they would
    // between bytecodes: while the work keeps ahead, no wait releases it.
    { const detail::LockRelease yield; }
  }
  end.wait();
  producer.get();
}

}  // namespace tarnwick::py
