// The agents' event iterators, and ReactAgent.stream / stream_tokens.
#include "agents/event_streams.hpp"

#include <nlohmann/json.hpp>

#include <type_traits>
#include <utility>
#include <variant>

#include "agents/agents.hpp"
#include "agents/event_dict.hpp"
#include "agents/helpers.hpp"
#include "agents/pull_stream.hpp"
#include "binding/json.hpp"
#include "providers/messages.hpp"
#include "tarnwick/core/json.hpp"

namespace tarnwick::py::agents {

namespace {

using tarnwick::agents::AgentEvent;
using tarnwick::agents::TextReActEvent;

// Converts the messages to a new Python list in the same order; no messages give an empty list.
Object message_list(const std::vector<core::Message>& messages) {
  Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  // PyList_New has already set the Python exception, so the throw carries no message of its own.
  if (!list) throw PythonErrorSet{};
  Py_ssize_t index = 0;
  // PyList_SetItem takes over the reference, hence release(). If a conversion throws midway,
  // `list` drops the partly filled list, whose unfilled slots are still null, which Python's list
  // deallocation allows.
  for (const core::Message& message : messages) PyList_SetItem(list.get(), index++, message_to_dict(message).release());
  return list;
}

// Picks the dict by the event's type at compile time. The last branch takes whatever the earlier
// ones do not name, so a new event type needs its own branch above it, or it would be reported as
// "max_iterations_reached" if it happened to have the same fields.
Object agent_event_dict(AgentEvent& event) {
  return std::visit(
      [](auto& value) -> Object {
        using Event = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Event, AgentEvent::IterationStart>) {
          return EventDict("iteration_start").put("iteration", value.iteration).release();
        } else if constexpr (std::is_same_v<Event, AgentEvent::TokenDelta>) {
          return EventDict("token_delta").put("text", value.text).release();
        } else if constexpr (std::is_same_v<Event, AgentEvent::LlmMessage>) {
          return EventDict("llm_message").put("message", message_to_dict(value.message)).release();
        } else if constexpr (std::is_same_v<Event, AgentEvent::ToolCallStart>) {
          // The arguments go out as JSON text rather than as a dict, and the pointer is
          // dereferenced unchecked, so an event must carry non-null arguments.
          return EventDict("tool_call_start")
              .put("call_id", value.call_id)
              .put("name", value.name)
              .put("arguments", core::to_json_text(*value.arguments))
              .release();
        } else if constexpr (std::is_same_v<Event, AgentEvent::ToolCallResult>) {
          return EventDict("tool_call_result")
              .put("call_id", value.call_id)
              .put("name", value.name)
              .put("result", value.result)
              .put("is_error", value.is_error)
              .put("duration_ms", value.duration_ms)
              .release();
        } else {
          // Both ways a run can end have the same fields and differ only in the "type" value, so
          // one branch serves them.
          constexpr bool is_final = std::is_same_v<Event, AgentEvent::Final>;
          return EventDict(is_final ? "final" : "max_iterations_reached")
              .put("iterations", value.iterations)
              .put("messages", message_list(value.messages))
              .release();
        }
      },
      event.value);
}

// The counterpart of agent_event_dict for the text-based agent. Events within a run carry
// "iteration", the number of the step they belong to; the two closing events carry "iterations"
// instead.
Object text_react_event_dict(TextReActEvent& event) {
  return std::visit(
      [](auto& value) -> Object {
        using Event = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Event, TextReActEvent::IterationStart>) {
          return EventDict("iteration_start").put("iteration", value.iteration).release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::LlmResponse>) {
          return EventDict("llm_response").put("iteration", value.iteration).put("text", value.text).release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::ParsedAction>) {
          return EventDict("parsed_action")
              .put("iteration", value.iteration)
              .put("thought", value.thought)
              .put("tool", value.tool)
              .put("input", value.input)
              .release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::ParsedFinal>) {
          return EventDict("parsed_final")
              .put("iteration", value.iteration)
              .put("thought", value.thought)
              .put("answer", value.answer)
              .release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::ParseError>) {
          return EventDict("parse_error")
              .put("iteration", value.iteration)
              .put("error", value.error)
              .put("raw_response", value.raw_response)
              .release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::ToolStart>) {
          return EventDict("tool_start")
              .put("iteration", value.iteration)
              .put("tool", value.tool)
              .put("input", value.input)
              .release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::ToolResult>) {
          return EventDict("tool_result")
              .put("iteration", value.iteration)
              .put("tool", value.tool)
              .put("observation", value.observation)
              .put("is_error", value.is_error)
              .put("duration_ms", value.duration_ms)
              .release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::Final>) {
          return EventDict("final").put("answer", value.answer).put("iterations", value.iterations).release();
        } else if constexpr (std::is_same_v<Event, TextReActEvent::MaxIterations>) {
          // Unlike "final", this has no "answer" key, so a reader must check "type" before looking
          // for one.
          return EventDict("max_iterations").put("iterations", value.iterations).release();
        } else {
          // Reached by the one type not named above. A new event type without the fields
          // iteration, tool and available fails to compile here instead of passing unnoticed.
          return EventDict("tool_not_found")
              .put("iteration", value.iteration)
              .put("tool", value.tool)
              .put("available", value.available)
              .release();
        }
      },
      event.value);
}

// Fixes the item type for both ReactAgent streams. `make` is handed over as a callable rather than
// as a finished stream, and a caller that leaves out producer_for passes an empty one.
template <class Make>
ProducedStream<tarnwick::agents::AgentEventItem> spawn_react_stream(std::size_t capacity, Make make,
                                                                    ProducerFor producer_for = {}) {
  return spawn_pull_stream<tarnwick::agents::AgentEventItem>(capacity, std::move(make), std::move(producer_for));
}

}  // namespace

// An item holds either an error or an event. The error is thrown as a RuntimeError, so the reader
// of the iterator gets an exception and not a dict; the message is copied into a string of its
// own, independent of the item.
Object AgentEventStreamSpec::convert(Item&& item) {
  if (auto* error = std::get_if<graph::GraphError>(&item)) throw PendingError(PyExc_RuntimeError, std::string(error->display_text()));
  return agent_event_dict(std::get<AgentEvent>(item));
}

// Same rule as for AgentEventStreamSpec, but the failure arrives as a core::Error, not as a
// graph::GraphError.
Object TextReactEventStreamSpec::convert(Item&& item) {
  if (auto* error = std::get_if<core::Error>(&item)) throw PendingError(PyExc_RuntimeError, std::string(error->display_text()));
  return text_react_event_dict(std::get<TextReActEvent>(item));
}

// "type" is put here and not by EventDict, so that keys already in `dict` stay in front: a builder
// holding "model_label" yields "model_label", "type", "text" for a delta.
Object chat_event_dict(DictBuilder dict, const core::ChatStreamEvent& event) {
  if (const auto* delta = event.get_if<core::ChatStreamEvent::Delta>()) {
    return dict.put("type", "delta").put("text", delta->text).release();
  }
  if (const auto* piece = event.get_if<core::ChatStreamEvent::ToolCallDelta>()) {
    return dict.put("type", "tool_call_delta")
        .put("index", piece->index)
        .put("id", piece->id)
        .put("name", piece->name)
        .put("arguments_delta", piece->arguments_delta)
        .release();
  }
  // What is neither a delta nor a tool call piece must be Done; for another alternative std::get
  // would throw std::bad_variant_access.
  const core::ChatResponse& response = std::get<core::ChatStreamEvent::Done>(event.value).response;
  // Only the message's text is put in. Tool calls are not repeated here, so a reader that wants
  // them has to collect the "tool_call_delta" dicts that came earlier.
  return dict.put("type", "done")
      .put("text", response.message.text())
      .put("finish_reason", providers::finish_reason_text(response.finish_reason))
      .put("model", response.model)
      .release();
}

// Passes an empty ProducerFor; a caller with a producer of its own goes to start_stream directly.
AgentEventStream ReactAgent::stream(std::string user) const { return start_stream(std::move(user), ProducerFor()); }

// Wraps the user text as a single user message when the callable runs, not when this method is
// called. The callable holds its own share of the agent, so the native agent outlives a ReactAgent
// object dropped while the stream is still being set up.
AgentEventStream ReactAgent::start_stream(std::string user, ProducerFor producer_for) const {
  return AgentEventStream(spawn_react_stream(
      kAgentEventCapacity,
      [agent = agent_, user = std::move(user)]() mutable {
        // Moves the text out of the capture, which is why the lambda is mutable and must run once
        // only: a second run would send a moved-from string.
        return agent->stream({core::Message::from_text(core::Role::kUser, std::move(user))});
      },
      std::move(producer_for)));
}

// Differs from stream in its capacity and in the native method it calls. The dicts come from the
// same conversion, and the callable is again good for a single run.
AgentEventStream ReactAgent::stream_tokens(std::string user) const {
  return AgentEventStream(spawn_react_stream(kAgentTokenCapacity, [agent = agent_, user = std::move(user)]() mutable {
    return agent->stream_tokens({core::Message::from_text(core::Role::kUser, std::move(user))});
  }));
}

}  // namespace tarnwick::py::agents

namespace tarnwick::py {

// Generates the members of both stream classes in this file. The instantiations stand in
// tarnwick::py because an unqualified one has to be in the namespace of its template.
template class Stream<agents::AgentEventStreamSpec>;
template class Stream<agents::TextReactEventStreamSpec>;

}  // namespace tarnwick::py
