/*
 * Gives Python a latest-value cell and its observers. Values cross over as JSON: create and set
 * convert the Python object before the cell sees it, and a snapshot builds a new Python object
 * from what the cell holds. An observer keeps its reader in a Slot. wait_changed takes the reader
 * out, waits on it through wait_interruptibly with the interpreter lock released, and puts it back
 * on every way out; meanwhile the slot is empty.
 */
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "binding/json.hpp"
#include "observability/interruptible_wait.hpp"
#include "observability/observability.hpp"

namespace tarnwick::py {

// Held through a shared_ptr, so copies of a ProgressObserver share one reader, and an observer can
// be moved although std::mutex cannot. The mutex is held just to test, read or swap the reader,
// not across a wait or a conversion: a holder that needed the interpreter lock could deadlock with
// a thread that has that lock and wants the mutex.
struct ProgressObserver::Slot {
  explicit Slot(observability::ProgressReader reader_in) : reader(std::move(reader_in)) {}
  std::mutex mutex;
  std::optional<observability::ProgressReader> reader;  // guarded by mutex
};

namespace {

constexpr std::string_view kProgressDoc =
    "A progress cell: one current value that a producer overwrites and any number\n"
    "of observers read or wait on, across threads.\n"
    "\n"
    "`initial` and every value set must convert to JSON (None, bools, numbers,\n"
    "strings, lists and dicts with str keys). It is a latest-value cell, not a\n"
    "queue: rapid writes collapse, and an observer that waits learns only that the\n"
    "value changed since it last looked. When the Progress object goes away, its\n"
    "observers' waits return False.\n"
    "\n"
    "    progress = Progress({\"done\": 0})\n"
    "    watcher = progress.observer()        # e.g. in a UI thread:\n"
    "    while watcher.wait_changed():\n"
    "        show(watcher.snapshot())\n"
    "    progress.set({\"done\": 1})           # in the worker";

// No prose: the class's docstring is None, like CompiledGraph's; its methods
// and Progress.observer say what it does.
constexpr std::string_view kObserverDoc = "";

}  // namespace

// ---- Progress ----------------------------------------------------------------

const ClassDef& Progress::definition() {
  using Bind = py::Bind<Progress>;
  // A function-local static: built on the first call, and the same object is returned from then
  // on, so callers may keep the reference.
  static const ClassDef definition = Bind::class_def(kObservabilityModule, "Progress", kProgressDoc, {
      Bind::constructor<&Progress::create>("(initial)",
          "(initial: Any)"),
      // A copy would be a cell its observers do not watch: what it links is
      // the point of it (snapshot() gives the value to pickle).
      Bind::refuses_pickle("connection"),
      Bind::method<&Progress::set>(
          "set", "set($self, value)\n--\n\n"
                 "Stores `value` as the current value and wakes every waiting observer,\n"
                 "also when it equals the current one.",
          "(value: Any) -> None"),
      Bind::method<&Progress::snapshot>("snapshot", "snapshot($self)\n--\n\nThe current value, as a new object.",
          "() -> Any"),
      Bind::method<&Progress::observer>(
          "observer", "observer($self)\n--\n\n"
                      "A new `ProgressObserver` of this cell; it has seen the current value.",
          "() -> ProgressObserver"),
      Bind::method<&Progress::observer_count>(
          "observer_count", "observer_count($self)\n--\n\nThe number of observers alive.",
          "() -> int"),
      Bind::repr<&Progress::repr>(),
  });
  return definition;
}

Progress Progress::create(Object initial) { return Progress(observability::Progress(py_to_json(initial.get()))); }

// The conversion finishes before cell_.set is entered, so a value whose conversion throws leaves
// the current one in place and wakes nobody.
void Progress::set(Object value) const { cell_.set(py_to_json(value.get())); }

// The temporary snapshot lives until the end of the full expression, which keeps what get() refers
// to valid while json_to_py reads it. The result is a new reference, hence steal.
Object Progress::snapshot() const { return Object::steal(json_to_py(cell_.snapshot().get())); }

ProgressObserver Progress::observer() const { return ProgressObserver(cell_.reader()); }

std::size_t Progress::observer_count() const { return cell_.reader_count(); }

std::string Progress::repr() const { return fmt::format("Progress(observers={})", cell_.reader_count()); }

// ---- ProgressObserver --------------------------------------------------------

ProgressObserver::ProgressObserver(observability::ProgressReader reader)
    : slot_(std::make_shared<Slot>(std::move(reader))) {}

const ClassDef& ProgressObserver::definition() {
  using Bind = py::Bind<ProgressObserver>;
  // No constructor is listed: Python code gets an observer from Progress.observer, which supplies
  // the reader.
  static const ClassDef definition = Bind::class_def(kObservabilityModule, "ProgressObserver", kObserverDoc, {
      Bind::stub_doc(
          "An observer of a `Progress` cell, made by `Progress.observer()`: `snapshot` reads the current value, "
          "`wait_changed` blocks until it changes (with the GIL released) and returns False once the `Progress` is "
          "gone."),
      Bind::refuses_pickle("connection"),
      Bind::method<&ProgressObserver::snapshot>(
          "snapshot", "snapshot($self)\n--\n\n"
                      "The cell's current value, without waiting and without marking it seen.",
          "() -> Any"),
      Bind::method<&ProgressObserver::wait_changed>(
          "wait_changed", "wait_changed($self)\n--\n\n"
                          "Blocks, with the GIL released, until the value has changed since this\n"
                          "observer last saw it, and returns True (at once if it already has).\n"
                          "Returns False once the Progress is gone and no change is left unseen.",
          "() -> bool"),
      Bind::repr<&ProgressObserver::repr>(),
  });
  return definition;
}

Object ProgressObserver::snapshot() const {
  // Filled under the mutex and converted after it is released, so no Python object is built while
  // the mutex is held.
  std::optional<core::BoxedJson> value;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->reader) value = slot_->reader->snapshot();
  }
  if (!value) throw PendingError(PyExc_RuntimeError, "observer closed");
  return Object::steal(json_to_py(value->get()));
}

bool ProgressObserver::wait_changed() const {
  std::optional<observability::ProgressReader> reader;
  {
    std::lock_guard lock(slot_->mutex);
    // The swap leaves the slot disengaged. Moving out of the optional would leave it engaged with
    // a moved-from reader, and the tests for an absent reader would pass wrongly.
    reader.swap(slot_->reader);
  }
  if (!reader) return false;  // another wait has it
  // The reader goes back to its observer however the wait ends.
  struct PutBack {
    Slot& slot;
    std::optional<observability::ProgressReader>& reader;
    // Runs after a normal return and after a signal handler's exception alike. put_back is
    // declared after reader, so it is destroyed first, while the reader it refers to still exists.
    ~PutBack() {
      std::lock_guard lock(slot.mutex);
      slot.reader.swap(reader);
    }
  } put_back{*slot_, reader};
  // wait_interruptibly returns nothing, so the lambda leaves its last result here.
  observability::ProgressWait outcome = observability::ProgressWait::kTimedOut;
  // kTimedOut means one round ran out, not that the wait is over, so the lambda answers false and
  // the loop goes on. On the main thread, with rounds of 50 ms, a change after 120 ms is seen in
  // the third round; other threads wait in one round without a deadline.
  wait_interruptibly([&](runtime::Deadline deadline) {
    outcome = reader->wait_changed(deadline);
    return outcome != observability::ProgressWait::kTimedOut;
  });
  return outcome == observability::ProgressWait::kChanged;
}

}  // namespace tarnwick::py
