// The events the resilience decorators report: a retry about to happen, a
// fall-through to the next model, a recovery on a backup (debug), and a
// failure that is final (warning). Each has a fixed message and named fields;
// a field that reports a failure is named "error" and holds its display text.
//
// Events go to the trace subscriber (src/trace) under the target
// "tarnwick_resilience", at debug or warn level, and to one process-wide sink
// installed here, when there is one (tests and embedders that want the
// events as values). When neither wants an event, it is not even built.
//
// Thread safety: the sink may be called from many threads at once; installing
// a sink is safe at any time, and a call already delivering an event keeps
// the sink it started with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::resilience {

// The target every event of this component is reported under.
inline constexpr std::string_view kEventTarget = "tarnwick_resilience";

enum class EventLevel { kDebug, kWarning };

struct EventField {
  std::string_view name;
  std::variant<std::uint64_t, std::string, double> value;  // an index or count, a text, or an amount

  friend bool operator==(const EventField&, const EventField&) = default;
};

struct Event {
  EventLevel level = EventLevel::kDebug;
  std::string_view message;  // a fixed text of the decorator that reports it
  std::vector<EventField> fields;
};

using EventSink = std::function<void(const Event& event)>;

// Installs `sink` as the receiver of every event (null: drop them) and returns
// the one it replaces.
std::shared_ptr<const EventSink> set_event_sink(std::shared_ptr<const EventSink> sink);

}  // namespace tarnwick::resilience
