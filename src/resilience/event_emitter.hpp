// How a decorator reports an event: the event is built only when a sink is
// installed or the trace subscriber may want it, so calls pay nothing for
// events nobody receives.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/resilience/events.hpp"
#include "tarnwick/trace/trace.hpp"

namespace tarnwick::resilience {

// Where an event is emitted, for the trace subscriber.
struct EventSite {
  const char* file;
  std::uint32_t line;
};

namespace detail {
bool has_event_sink() noexcept;
// Hands the event to the trace subscriber (at its level, under kEventTarget,
// located at `where`) and to the sink.
void deliver_event(const Event& event, const EventSite& where);
}  // namespace detail

// Builds the event with `build` (returning an Event) and delivers it, when
// anyone may want it. The quick test is at the least verbose level events
// have (warn); the trace subscriber then filters by the event's own level.
// (The location builtins, unlike std::source_location, work with every
// compiler the project builds with.)
template <typename Build>
void emit_event(Build&& build, const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE()) {
  if (detail::has_event_sink() || trace::is_level_enabled(trace::Level::kWarn)) {
    detail::deliver_event(std::forward<Build>(build)(), EventSite{file, line});
  }
}

// The field that reports a failure: its display text.
inline EventField error_field(const std::exception& error) { return EventField{"error", std::string(error.what())}; }

inline EventField index_field(std::string_view name, std::uint64_t value) { return EventField{name, value}; }

}  // namespace tarnwick::resilience
