#include "tarnwick/resilience/events.hpp"

#include <atomic>
#include <mutex>

#include "event_emitter.hpp"

namespace tarnwick::resilience {
namespace {

// The sink is read on every failure path and written rarely; the flag keeps
// the calls that succeed from touching the mutex at all.
std::atomic<bool> has_sink{false};
std::mutex sink_mutex;
std::shared_ptr<const EventSink> installed_sink;  // guarded by sink_mutex

}  // namespace

std::shared_ptr<const EventSink> set_event_sink(std::shared_ptr<const EventSink> sink) {
  std::lock_guard lock(sink_mutex);
  has_sink.store(sink != nullptr, std::memory_order_release);
  installed_sink.swap(sink);
  return sink;
}

namespace detail {

bool has_event_sink() noexcept { return has_sink.load(std::memory_order_acquire); }

void deliver_event(const Event& event) {
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink;
  }
  if (sink && *sink) (*sink)(event);
}

}  // namespace detail
}  // namespace tarnwick::resilience
