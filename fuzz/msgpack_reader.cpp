// Fuzzes the MessagePack reader of JSON values and, on what it accepts, the
// agents' state reader: no crash, hang or leak, and every accepted value
// survives writing and reading back unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwick/core/agent_state.hpp"
#include "tarnwick/core/msgpack_form.hpp"

using tarnwick::core::AgentState;
using tarnwick::core::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = tarnwick::core::json_from_msgpack(std::span(data, size));
  } catch (const tarnwick::core::MsgpackError&) {
    return 0;
  }
  std::vector<std::uint8_t> written;
  tarnwick::core::write_msgpack(value, written);
  if (tarnwick::core::json_from_msgpack(written) != value) std::abort();

  try {
    AgentState state = AgentState::from_value(value);
    if (AgentState::from_value(state.to_value()) != state) std::abort();
    std::vector<std::uint8_t> checkpoint = state.write_msgpack();
    tarnwick::core::json_from_msgpack(checkpoint);  // the bytes are well-formed MessagePack
  } catch (const tarnwick::core::JsonError&) {
    // Not an agent state: refused with the record wording.
  }
  return 0;
}
