/*
 * Lets a Python thread block until another one delivers a value for its id. register_id hands out
 * a ResumeFuture whose receiving end sits in a Slot; await_resume takes it out, waits with the
 * interpreter lock released, then converts the JSON value to a Python object. resume and cancel
 * act on the registry and do not touch the slot. A successful await_resume leaves the slot empty
 * for good, while an interrupted one refills it.
 */
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "binding/json.hpp"
#include "observability/interruptible_wait.hpp"
#include "observability/observability.hpp"

namespace tarnwick::py {

// Shared by copies of a ResumeFuture, so taking the receiving end through one copy takes it from
// all of them. The mutex covers the swaps only; the wait runs without it, so a second caller gets
// its error at once instead of blocking behind the first.
struct ResumeFuture::Slot {
  explicit Slot(observability::ResumeFuture future_in) : future(std::move(future_in)) {}
  std::mutex mutex;
  std::optional<observability::ResumeFuture> future;  // guarded by mutex
};

namespace {

constexpr std::string_view kRegistryDoc =
    "Pairs paused work with a value that arrives later from outside.\n"
    "\n"
    "A worker registers a thread id and blocks on the returned `ResumeFuture`;\n"
    "an outside event (a click, a webhook, a human approval) calls `resume` with\n"
    "the same id and a JSON-compatible value, which the worker's\n"
    "`await_resume()` returns.\n"
    "\n"
    "Rules: an id may be pending once at a time (registering it again raises\n"
    "RuntimeError); resuming an id that is not pending raises RuntimeError, so a\n"
    "second resume of the same id fails because the first removed the\n"
    "registration; `cancel` releases the waiter with None.\n"
    "\n"
    "    registry = ResumeRegistry()\n"
    "    def worker():\n"
    "        decision = registry.register(\"t-42\").await_resume()\n"
    "    # in the HTTP handler of the approval:\n"
    "    registry.resume(\"t-42\", {\"approve\": True})";

constexpr std::string_view kFutureDoc =
    "Future returned by `ResumeRegistry.register`.\n"
    "\n"
    "`await_resume()` returns the value once it is resumed, or None when the wait\n"
    "was cancelled or the registry side goes away. It may be called once.";

}  // namespace

// ---- ResumeFuture ------------------------------------------------------------

ResumeFuture::ResumeFuture(observability::ResumeFuture future) : slot_(std::make_shared<Slot>(std::move(future))) {}

const ClassDef& ResumeFuture::definition() {
  using Bind = py::Bind<ResumeFuture>;
  static const ClassDef definition = Bind::class_def(kObservabilityModule, "ResumeFuture", kFutureDoc, {
      Bind::refuses_pickle("connection"),
      Bind::method<&ResumeFuture::await_resume>(
          "await_resume", "await_resume($self)\n--\n\n"
                          "Blocks, with the GIL released, until the id is resumed, and returns the\n"
                          "value; None when the wait was cancelled or the registry dropped the entry.\n"
                          "May be called once.",
          "() -> Any"),
      Bind::repr<&ResumeFuture::repr>(),
  });
  return definition;
}

// The receiving end is claimed before the wait starts, so of two threads calling at the same time
// one waits and the other raises RuntimeError. After a normal return the slot stays empty, and
// later calls raise too. After an exception the call may be repeated.
Object ResumeFuture::await_resume() const {
  std::optional<observability::ResumeFuture> future;
  {
    std::lock_guard lock(slot_->mutex);
    // Swapping with an empty optional both takes the future and marks the slot as used, in one
    // step under the mutex.
    future.swap(slot_->future);
  }
  if (!future) throw PendingError(PyExc_RuntimeError, "await_resume can only be called once");
  try {
    // A false answer means that the deadline passed, and the main thread then checks for signals
    // and waits again. True means that the future is ready, by a value or by a release without
    // one.
    wait_interruptibly([&](runtime::Deadline deadline) { return future->wait(deadline); });
  } catch (...) {
    // Interrupted before the value came: it stays for a later call.
    std::lock_guard lock(slot_->mutex);
    // The future was declared outside the try block, so it is still alive here. Without the swap,
    // a Ctrl-C during the wait would lose the registration's receiving end, and a value resumed
    // later could not be collected.
    slot_->future.swap(future);
    throw;
  }
  const std::optional<core::BoxedJson> value = future->await_resume();  // ready: does not wait
  // Py_None is not a new reference, unlike what json_to_py returns below, so it is borrowed;
  // stealing it would give up a reference this code does not own.
  if (!value) return Object::borrow(Py_None);
  return Object::steal(json_to_py(value->get()));
}

// ---- ResumeRegistry ----------------------------------------------------------

const ClassDef& ResumeRegistry::definition() {
  using Bind = py::Bind<ResumeRegistry>;
  // The Python name is register, a reserved word in C++, which is why the method behind it is
  // called register_id.
  static const ClassDef definition = Bind::class_def(kObservabilityModule, "ResumeRegistry", kRegistryDoc, {
      Bind::constructor<&ResumeRegistry::create>("()",
          "()"),
      // Its waiters are threads of this process: a copy elsewhere would
      // resume nobody.
      Bind::refuses_pickle("connection"),
      Bind::method<&ResumeRegistry::register_id>(
          "register", "register($self, thread_id)\n--\n\n"
                      "Makes `thread_id` pending and returns its `ResumeFuture`. Raises\n"
                      "RuntimeError when the id is already pending.",
          "(thread_id: str) -> ResumeFuture"),
      Bind::method<&ResumeRegistry::resume>(
          "resume", "resume($self, thread_id, value)\n--\n\n"
                    "Delivers `value` (converted to JSON first) to the waiter of `thread_id` and\n"
                    "ends its registration. Raises RuntimeError when the id is not pending.",
          "(thread_id: str, value: Any) -> None"),
      Bind::method<&ResumeRegistry::cancel>(
          "cancel", "cancel($self, thread_id)\n--\n\n"
                    "Ends the registration of `thread_id`, releasing its waiter with None.\n"
                    "Returns True if it was pending, False otherwise.",
          "(thread_id: str) -> bool"),
      Bind::method<&ResumeRegistry::pending_ids>(
          "pending_ids", "pending_ids($self)\n--\n\nThe pending ids, in no defined order.",
          "() -> list[str]"),
      Bind::method<&ResumeRegistry::pending_count>(
          "pending_count", "pending_count($self)\n--\n\nThe number of pending ids.",
          "() -> int"),
      Bind::repr<&ResumeRegistry::repr>(),
  });
  return definition;
}

// The native registration runs first: if it throws because the id is pending, no ResumeFuture is
// made and the earlier one keeps its place. The method is const although the registry changes,
// since registry_ offers its operations as const members.
ResumeFuture ResumeRegistry::register_id(std::string thread_id) const {
  return ResumeFuture(registry_.register_id(thread_id));
}

void ResumeRegistry::resume(std::string thread_id, Object value) const {
  core::BoxedJson converted(py_to_json(value.get()));  // before the registry is touched
  // The value is moved in, so converted must not be used after this call. If the conversion above
  // threw, the id is still pending and resume can be tried again with another value.
  registry_.resume(thread_id, std::move(converted));
}

bool ResumeRegistry::cancel(std::string thread_id) const { return registry_.cancel(thread_id); }

std::vector<std::string> ResumeRegistry::pending_ids() const { return registry_.pending_ids(); }

// A separate reading from pending_ids: other threads may register, resume or cancel between two
// Python calls, so the count need not match a list fetched earlier.
std::size_t ResumeRegistry::pending_count() const { return registry_.pending_count(); }

std::string ResumeRegistry::repr() const { return fmt::format("ResumeRegistry(pending={})", registry_.pending_count()); }

}  // namespace tarnwick::py
