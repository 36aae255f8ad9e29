// The iterators over agent runs: AgentEventStream (ReactAgent.stream and
// stream_tokens) and TextReactEventStream (TextReActAgent.stream). Each is a
// stream class (stream.hpp) over a native event stream polled by its
// producer task; each event becomes a new dict whose "type" names it.
//
// REQUIRES: the interpreter lock for everything here.
#pragma once

#include <string_view>

#include "binding/object.hpp"
#include "stream.hpp"
#include "tarnwick/agents/react_stream.hpp"
#include "tarnwick/agents/text_react.hpp"

namespace tarnwick::py::agents {

// The channel sizes of ReactAgent.stream and stream_tokens: token pieces come
// in bursts faster than a Python loop reads them.
inline constexpr std::size_t kAgentEventCapacity = 64;
inline constexpr std::size_t kAgentTokenCapacity = 256;
inline constexpr std::size_t kTextReactEventCapacity = 64;

struct AgentEventStreamSpec {
  using Item = tarnwick::agents::AgentEventItem;
  static constexpr const char* kModule = "tarnwick.agents";
  static constexpr const char* kName = "AgentEventStream";
  static constexpr std::string_view kDoc =
      "Python-facing agent event stream. Each `__next__` blocks on the receiver with the GIL\n"
      "released and converts one `AgentEvent` into a dict.";
  static constexpr const char* kExhausted = "agent event stream exhausted";
  static constexpr const char* kItemType = "_AgentEvent";
  // {"type", then the event's fields}; an error item raises RuntimeError.
  static Object convert(Item&& item);
};
using AgentEventStream = Stream<AgentEventStreamSpec>;

struct TextReactEventStreamSpec {
  using Item = tarnwick::agents::TextReActItem;
  static constexpr const char* kModule = "tarnwick.agents";
  static constexpr const char* kName = "TextReactEventStream";
  static constexpr std::string_view kDoc =
      "Iterator of text ReAct agent events. Each `__next__` waits for the next item with the GIL\n"
      "released and returns one event dict, or raises StopIteration at the end.";
  static constexpr const char* kExhausted = "text-react event stream exhausted";
  static constexpr const char* kItemType = "TextReactEvent";
  static Object convert(Item&& item);
};
using TextReactEventStream = Stream<TextReactEventStreamSpec>;

}  // namespace tarnwick::py::agents

namespace tarnwick::py {

// Instantiated once, in event_streams.cpp, not in every file that names them.
extern template class Stream<agents::AgentEventStreamSpec>;
extern template class Stream<agents::TextReactEventStreamSpec>;

}  // namespace tarnwick::py
