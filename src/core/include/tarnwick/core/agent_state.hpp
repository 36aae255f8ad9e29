// AgentState: the state of every agent graph, the conversation so far and the
// number of model turns taken, with its two serial forms:
//   - the MessagePack bytes stored in each checkpoint of an agent graph
//     (write_msgpack; nothing decodes them), [messages, iterations]:
//       an empty state with no turns is 92 90 00;
//   - the JSON value through which the agents' reducer merges updates
//     (to_value / from_value): {"iterations":N,"messages":[...]}, each
//     message in its JSON form (message.hpp).
//
// A plain value; all functions are pure and may run on any thread at once.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnwick/core/json.hpp"
#include "tarnwick/core/message.hpp"

namespace tarnwick::core {

struct AgentState {
  std::vector<Message> messages;  // the conversation, oldest first
  std::uint32_t iterations = 0;   // model turns, kept by the agent

  bool operator==(const AgentState&) const = default;

  // The checkpoint bytes: an array of the messages (msgpack_form.hpp) and
  // the count, in one pass. Throws MsgpackError when the buffer cannot grow
  // or a value is too large for the format; no partial bytes are returned.
  std::vector<std::uint8_t> write_msgpack() const;

  // {"iterations": count, "messages": [each message's JSON value]}.
  Json to_value() const;

  // Reads a state from a JSON object: "messages" (an array of messages read
  // by the message rules, default empty) and "iterations" (an integer from 0
  // to 4,294,967,295, default 0); other members are ignored. Throws JsonError
  // in the record wording, without position, at the first violation.
  static AgentState from_value(const Json& value);
};

}  // namespace tarnwick::core
