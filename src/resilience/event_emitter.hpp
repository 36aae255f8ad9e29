// How a decorator reports an event: the event is built only when a sink is
// installed, so calls pay nothing for events nobody receives.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "tarnwick/resilience/events.hpp"

namespace tarnwick::resilience {

namespace detail {
bool has_event_sink() noexcept;
void deliver_event(const Event& event);
}  // namespace detail

// Builds the event with `build` (returning an Event) and delivers it, when a
// sink is installed.
template <typename Build>
void emit_event(Build&& build) {
  if (detail::has_event_sink()) detail::deliver_event(std::forward<Build>(build)());
}

// The field that reports a failure: its display text.
inline EventField error_field(const std::exception& error) { return EventField{"error", std::string(error.what())}; }

inline EventField index_field(std::string_view name, std::uint64_t value) { return EventField{name, value}; }

}  // namespace tarnwick::resilience
