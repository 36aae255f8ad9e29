// The JSON state of Python graphs: its reducer and its checkpoint bytes.
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "tarnwick/graph/node.hpp"

namespace tarnwick::graph {

// Merges `update` into `state`: when both are objects, per update key an array
// onto an array is appended in place and anything else replaces (null too;
// objects are not merged recursively). An update or state that is not an
// object leaves the state unchanged. Never fails for the JSON state.
Json json_state_reducer(Json state, const Json& update);

// The reducer's rule for a key that both hold: whether the update's value is
// appended to the state's (both arrays) rather than replacing it.
inline bool json_state_appends(const Json& existing, const Json& value) noexcept {
  return existing.is_array() && value.is_array();
}

// The MessagePack form of a JSON value shared with the rest of the system
// (objects as maps in their key order, doubles as float 64). Throws
// GraphError::state_encode.
StateBytes encode_state(const Json& state);

// Lets go of the members of `value` in place, where the JSON library's
// destructor is dear for small values: before freeing a container it moves
// the container's members onto a stack of its own (an allocation), so that
// deep nesting never recurses. A container whose members are scalars, or
// such containers (a Send's update, a small state), is emptied here without
// one; anything nested deeper is left to the destructor. `value` keeps its
// kind; only its members go.
void empty_shallow_json(Json& value) noexcept;

// Reads checkpoint bytes back into a JSON value; refuses nesting deeper than
// 1024 levels and anything that has no JSON form (bin and ext values,
// non-string map keys, trailing bytes). Throws GraphError::state_decode with
// the decoder's text.
Json decode_state(std::span<const std::uint8_t> bytes);
// The same for a graph's stored state, which is always an object (a run
// begins with one and the reducer keeps it one): anything else was written
// by something other than a graph, and is refused ("the state is not a map
// but {}") rather than handed to a node.
Json decode_graph_state(std::span<const std::uint8_t> bytes);

template <>
struct StateCodec<Json> {
  static Json to_json(const Json& state) { return state; }
  // A state no longer needed (a decoded checkpoint's) is its own JSON form.
  static Json to_json(Json&& state) { return std::move(state); }
  static StateBytes encode(const Json& state) { return encode_state(state); }
  static Json decode(std::span<const std::uint8_t> bytes) { return decode_graph_state(bytes); }
};

}  // namespace tarnwick::graph
