/*
 * Converts an agent's state, its messages and iteration count, to MessagePack bytes and to and
 * from a JSON value. MessagePack holds the two by position, JSON by name. Messages are converted
 * by their own functions; only the count is checked here.
 */
#include "tarnwick/core/agent_state.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <new>

#include "tarnwick/core/msgpack_form.hpp"

namespace tarnwick::core {
namespace {

constexpr std::string_view kIterationsType = "u32";

// Accepts 0 to 4294967295. 4294967296 and -1 fail as invalid values, 1.5 or a string as an invalid
// type. The unsigned test comes first because is_number_integer is true for unsigned numbers too.
std::uint32_t iterations_from_value(const Json& value) {
  if (value.is_number_unsigned()) {
    std::uint64_t count = value.get<std::uint64_t>();
    if (count > std::numeric_limits<std::uint32_t>::max()) throw invalid_value(describe_json(value), kIterationsType);
    return static_cast<std::uint32_t>(count);
  }
  if (value.is_number_integer()) throw invalid_value(describe_json(value), kIterationsType);  // negative
  throw invalid_type(describe_json(value), kIterationsType);
}

}  // namespace

std::vector<std::uint8_t> AgentState::write_msgpack() const {
  std::vector<std::uint8_t> bytes;
  try {
    // [messages, iterations]: 0x92, then each part in its smallest form.
    bytes.push_back(0x92);
    write_msgpack_messages(messages, bytes);
    // Qualified because the member function of the same name hides the namespace's one.
    core::write_msgpack(Json(std::uint64_t{iterations}), bytes);
  } catch (const std::bad_alloc&) {
    throw MsgpackError("the buffer cannot grow: out of memory");
  }
  return bytes;
}

Json AgentState::to_value() const {
  Json value = Json::object();
  Json& list = value["messages"] = Json::array();
  for (const Message& message : messages) list.push_back(message.to_value());
  value["iterations"] = std::uint64_t{iterations};
  return value;
}

// Unknown keys are skipped, and a missing one leaves that field as AgentState initialises it.
AgentState AgentState::from_value(const Json& value) {
  if (!value.is_object()) throw invalid_type(describe_json(value), "struct AgentState");
  AgentState state;
  // Members come in key order: "iterations" is read before "messages".
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    if (key == "messages") {
      if (!member.is_array()) throw invalid_type(describe_json(member), "a sequence");
      state.messages.reserve(member.size());
      for (const Json& element : member) state.messages.push_back(Message::from_value(element));
    } else if (key == "iterations") {
      state.iterations = iterations_from_value(member);
    }
  }
  return state;
}

}  // namespace tarnwick::core
