/*
 * Converts the parts of a checkpoint that say where a run resumes to MessagePack and back, and
 * builds the thread keys and errors that stores use. Writing goes from the Checkpoint through a
 * Json array to bytes; reading parses the bytes, checks their shape, then moves the values into
 * the Checkpoint. The encode and decode functions must agree on the array layouts, since stored
 * rows outlive the process that wrote them. A MessagePack failure leaves here as a GraphError, of
 * the state_encode kind when writing and the checkpoint kind when reading.
 */
#include "tarnwick/graph/stored_checkpoint.hpp"

#include <fmt/format.h>

#include "tarnwick/core/message.hpp"  // completes the other write_msgpack overloads
#include "tarnwick/core/msgpack_form.hpp"

namespace tarnwick::graph {
namespace {

[[noreturn]] void malformed(std::string_view what) {
  throw GraphError::checkpoint(fmt::format("stored checkpoint: {}", what));
}

Json read(std::span<const std::uint8_t> bytes) {
  try {
    return core::json_from_msgpack(bytes);
  } catch (const core::MsgpackError& error) {
    malformed(error.what());
  }
}

std::vector<std::uint8_t> write(const Json& value) {
  std::vector<std::uint8_t> bytes;
  try {
    core::write_msgpack(value, bytes);
  } catch (const core::MsgpackError& error) {
    throw GraphError::state_encode(error.what());
  }
  return bytes;
}

// The size is tested before value[0] is touched, so a short array is refused rather than indexed.
bool is_pair_with_name(const Json& value) { return value.is_array() && value.size() == 2 && value[0].is_string(); }

}  // namespace

std::vector<std::uint8_t> encode_frontier(const Checkpoint& checkpoint) {
  Json sends = Json::array();
  for (const auto& send : checkpoint.pending_sends) sends.push_back(Json::array({send.node, send.update}));
  // Next node "b" and one send of 1 to "c" give [["b"], [["c", 1]]]; with neither, the two inner
  // arrays are still written, as decode_frontier requires both.
  return write(Json::array({Json(checkpoint.next_nodes), std::move(sends)}));
}

std::optional<std::vector<std::uint8_t>> encode_interrupt(const Checkpoint& checkpoint) {
  if (!checkpoint.pending_interrupt) return std::nullopt;
  return write(Json::array({checkpoint.pending_interrupt->node, checkpoint.pending_interrupt->payload}));
}

void decode_frontier(std::span<const std::uint8_t> bytes, Checkpoint& into) {
  Json frontier = read(bytes);
  if (!frontier.is_array() || frontier.size() != 2 || !frontier[0].is_array() || !frontier[1].is_array()) {
    malformed("the frontier is not [next_nodes, pending_sends]");
  }
  // A bad element below throws with `into` partly filled; checkpoint_of decodes into a local,
  // which the exception discards.
  into.next_nodes.clear();
  for (auto& name : frontier[0]) {
    if (!name.is_string()) malformed("a next node is not a string");
    into.next_nodes.push_back(std::move(name.get_ref<std::string&>()));
  }
  into.pending_sends.clear();
  for (auto& send : frontier[1]) {
    if (!is_pair_with_name(send)) malformed("a pending send is not [node, update]");
    into.pending_sends.push_back(PendingSend{std::move(send[0].get_ref<std::string&>()), std::move(send[1])});
  }
}

void decode_interrupt(std::span<const std::uint8_t> bytes, Checkpoint& into) {
  Json interrupt = read(bytes);
  if (!is_pair_with_name(interrupt)) malformed("the interrupt is not [node, payload]");
  into.pending_interrupt = PendingInterrupt{std::move(interrupt[0].get_ref<std::string&>()), std::move(interrupt[1])};
}

// The row's spans may view memory that lasts only until the statement steps again, so the result
// owns copies of everything.
Checkpoint checkpoint_of(const StoredRow& row, std::string_view thread_id) {
  Checkpoint checkpoint;
  checkpoint.thread_id = std::string(thread_id);
  checkpoint.step = row.step;
  // From byte pointers: one copy of the block, not a loop over chars.
  checkpoint.state.assign(row.state.data(), row.state.data() + row.state.size());
  decode_frontier(row.frontier, checkpoint);
  // Empty bytes mean no interrupt was stored, and pending_interrupt stays unset.
  if (!row.interrupt.empty()) decode_interrupt(row.interrupt, checkpoint);
  checkpoint.ts_ms = row.ts_ms;
  return checkpoint;
}

// The length in front keeps pairs apart: ("a", "bc") gives "1:abc" and ("ab", "c") gives "2:abc",
// where joining alone would give "abc" for both.
std::string thread_key(std::string_view thread_namespace, std::string_view thread_id) {
  return fmt::format("{}:{}{}", thread_namespace.size(), thread_namespace, thread_id);
}

GraphError thread_running_elsewhere(std::string_view thread_id) {
  return GraphError::checkpoint(fmt::format("thread {} is running elsewhere", thread_id));
}

GraphError thread_lost_its_hold(std::string_view thread_id, std::string_view cause) {
  return GraphError::checkpoint(fmt::format("thread {} lost its hold: {}", thread_id, cause));
}

GraphError newer_checkpoint_schema(std::string_view store, std::int64_t found) {
  return GraphError::checkpoint(
      fmt::format("{} holds checkpoint tables of schema version {}, newer than this release reads ({}); they are "
                  "left as they are: open them with the release that wrote them",
                  store, found, kCheckpointSchemaVersion));
}

GraphError damaged_checkpoint_schema(std::string_view store) {
  return GraphError::checkpoint(
      fmt::format("{} holds the table tarnwick_checkpoints but no schema version (the table "
                  "tarnwick_checkpoint_schema is missing or empty): its checkpoint schema is damaged, and it is left "
                  "as it is",
                  store));
}

}  // namespace tarnwick::graph
