// The JSON state of Python graphs: its reducer, its checkpoint bytes, and
// the engine instantiated for it. The whole engine for one state type is
// instantiated here, in one file: the run entries (CompiledGraph), the
// superstep loop with its supersteps (Scheduler) and the runners of wide
// supersteps (RunnerPool). The agents' state has its own (agent_state.cpp).
#include "tarnwick/graph/json_state.hpp"

#include "tarnwick/core/message.hpp"  // completes the other write_msgpack overloads
#include "tarnwick/core/msgpack_form.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/graph.hpp"
#include "runner_pool.hpp"
#include "scheduler-inl.hpp"
#include "superstep-inl.hpp"

namespace tarnwick::graph {

namespace {

constexpr std::size_t kStateBytesAtOnce = 256;

// The members of the container `value`, walked as the array or map it is:
// the library's iterators cost more than the walk.
template <class Visit>
void for_each_member(const Json& value, Visit&& visit) {
  if (value.is_array()) {
    for (const Json& member : value.get_ref<const Json::array_t&>()) visit(member);
  } else {
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) visit(member);
  }
}
template <class Visit>
void for_each_member(Json& value, Visit&& visit) {
  if (value.is_array()) {
    for (Json& member : value.get_ref<Json::array_t&>()) visit(member);
  } else {
    for (auto& [key, member] : value.get_ref<Json::object_t&>()) visit(member);
  }
}

bool holds_container(const Json& value) noexcept {
  bool holds = false;
  for_each_member(value, [&](const Json& member) { holds = holds || member.is_structured(); });
  return holds;
}

void empty_container(Json& value) noexcept {
  if (value.is_array()) {
    value.get_ref<Json::array_t&>().clear();
  } else {
    value.get_ref<Json::object_t&>().clear();
  }
}

// What a value that is not an object is, for a refusal.
std::string_view kind_of(const Json& value) noexcept {
  if (value.is_null()) return "nil";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  return "an array";
}

}  // namespace

void empty_shallow_json(Json& value) noexcept {
  if (!value.is_structured()) return;
  bool is_shallow = true;
  for_each_member(std::as_const(value), [&](const Json& member) {
    is_shallow = is_shallow && !(member.is_structured() && holds_container(member));
  });
  if (!is_shallow) return;
  // Members first: a container emptied leaves its parent nothing to move.
  for_each_member(value, [](Json& member) {
    if (member.is_structured()) empty_container(member);
  });
  empty_container(value);
}

Json json_state_reducer(Json state, const Json& update) {
  if (!state.is_object() || !update.is_object()) return state;
  auto& members = state.get_ref<Json::object_t&>();
  for (const auto& [key, value] : update.get_ref<const Json::object_t&>()) {
    auto existing = members.find(key);
    if (existing != members.end() && json_state_appends(existing->second, value)) {
      auto& target = existing->second.get_ref<Json::array_t&>();
      const auto& items = value.get_ref<const Json::array_t&>();
      target.insert(target.end(), items.begin(), items.end());
    } else {
      members.insert_or_assign(key, value);
    }
  }
  return state;
}

StateBytes encode_state(const Json& state) {
  StateBytes bytes;
  // Room for a small state at once: the buffer would otherwise be grown
  // (allocated and copied) several times over its first bytes.
  bytes.reserve(kStateBytesAtOnce);
  try {
    core::write_msgpack(state, bytes);
  } catch (const core::MsgpackError& error) {
    throw GraphError::state_encode(error.what());
  }
  return bytes;
}

Json decode_state(std::span<const std::uint8_t> bytes) {
  try {
    return core::json_from_msgpack(bytes);
  } catch (const core::MsgpackError& error) {
    throw GraphError::state_decode(error.what());
  }
}

Json decode_graph_state(std::span<const std::uint8_t> bytes) {
  Json state = decode_state(bytes);
  if (!state.is_object()) throw GraphError::state_decode(fmt::format("the state is not a map but {}", kind_of(state)));
  return state;
}

template class Scheduler<Json>;
template class RunnerPool<Json>;
template class CompiledGraph<Json>;
template GraphNode<Json> subgraph_node<Json>(std::shared_ptr<const CompiledGraph<Json>> graph);

}  // namespace tarnwick::graph
