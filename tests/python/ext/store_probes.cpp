// A store on a clock the tests move: `ManualClockStore()` holds an
// InMemoryStore (this module's own copy of the class: it has type objects of
// its own) whose expiry and recency read a core::ManualClock, so that tests
// of time-to-live and ordering move time instead of sleeping. The clock
// follows the system's until `advance` first moves it, then stands.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "binding/bind.hpp"
#include "registrations.hpp"
#include "store/store.hpp"
#include "tarnwick/core/clock.hpp"
#include "tarnwick/kv/in_memory_store.hpp"

namespace tarnwick::testing {

namespace {

constexpr const char kModule[] = "tarnwick_testing";

struct ManualClockStore {
  std::shared_ptr<core::ManualClock> clock;
  py::store::InMemoryStore store;

  static const py::ClassDef& definition();
  static ManualClockStore create() {
    auto clock = std::make_shared<core::ManualClock>(true);
    return ManualClockStore{clock, py::store::InMemoryStore{std::make_shared<kv::InMemoryStore>(clock)}};
  }
  py::store::InMemoryStore get_store() const { return store; }
  // Stops the clock at the present and moves it `ms` milliseconds on.
  void advance(std::uint64_t ms) const {
    const auto largest = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    clock->advance(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, largest))));
  }
};

const py::ClassDef& ManualClockStore::definition() {
  using Bind = py::Bind<ManualClockStore>;
  static const py::ClassDef definition = Bind::class_def(kModule, "ManualClockStore",
                                                         "An InMemoryStore on a clock the test moves.", {
      Bind::constructor<&ManualClockStore::create>("()"),
      Bind::getter<&ManualClockStore::get_store>("store"),
      Bind::method<&ManualClockStore::advance>(
          "advance", "advance($self, ms)\n--\n\nStops the clock and moves it `ms` milliseconds on."),
  });
  return definition;
}

}  // namespace

bool register_store_probes(PyObject* module) {
  return py::add_class(module, py::store::InMemoryStore::definition()) &&
         py::add_class(module, ManualClockStore::definition());
}

}  // namespace tarnwick::testing
