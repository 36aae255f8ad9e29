#include "tarnwick/resilience/events.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "event_emitter.hpp"

namespace tarnwick::resilience {
namespace {

// The sink is read on every failure path and written rarely; the flag keeps
// the calls that succeed from touching the mutex at all.
std::atomic<bool> has_sink{false};
std::mutex sink_mutex;
std::shared_ptr<const EventSink> installed_sink;  // guarded by sink_mutex

trace::Level trace_level(EventLevel level) noexcept {
  return level == EventLevel::kWarning ? trace::Level::kWarn : trace::Level::kDebug;
}

void trace_event(const Event& event, const EventSite& where) {
  const trace::Level level = trace_level(event.level);
  if (!trace::is_level_enabled(level)) return;
  std::vector<trace::Field> fields;
  fields.reserve(event.fields.size());
  for (const EventField& field : event.fields) {
    std::visit([&](const auto& value) { fields.push_back(trace::Field{field.name, trace::Value(value)}); },
               field.value);
  }
  trace::emit_event(trace::Callsite{level, kEventTarget, event.message, where.file, where.line}, fields);
}

}  // namespace

std::shared_ptr<const EventSink> set_event_sink(std::shared_ptr<const EventSink> sink) {
  std::lock_guard lock(sink_mutex);
  has_sink.store(sink != nullptr, std::memory_order_release);
  installed_sink.swap(sink);
  return sink;
}

namespace detail {

bool has_event_sink() noexcept { return has_sink.load(std::memory_order_acquire); }

void deliver_event(const Event& event, const EventSite& where) {
  trace_event(event, where);
  if (!has_event_sink()) return;
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = installed_sink;
  }
  if (sink && *sink) (*sink)(event);
}

}  // namespace detail
}  // namespace tarnwick::resilience
