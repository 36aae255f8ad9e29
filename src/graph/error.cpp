/*
 * Builds the graph engine's errors, each with two classifications: a graph kind for code that
 * knows graphs, and a core kind for code that catches plain core::Error. The named factories pair
 * the two kinds and compose the display text, which goes to the base class, while the bare
 * argument is kept apart as the detail. Factories with an argument format the text first, because
 * the argument is then moved into the detail.
 */
#include "tarnwick/graph/error.hpp"

#include <fmt/format.h>

namespace tarnwick::graph {

GraphError::GraphError(GraphErrorKind graph_kind, core::ErrorKind core_kind, std::string detail, std::string display)
    : core::Error(core_kind, std::move(display)), graph_kind_(graph_kind), detail_(std::move(detail)) {}

// Copies only the core::Error part, so kind and text stay as they were. A GraphError passed in
// here comes out as kCore, without its own graph kind and detail.
GraphError::GraphError(const core::Error& wrapped) : core::Error(wrapped), graph_kind_(GraphErrorKind::kCore) {}

// For the name "plan" the detail is "plan" and the display text is "unknown node `plan`".
GraphError GraphError::unknown_node(std::string name) {
  auto display = fmt::format("unknown node `{}`", name);
  return {GraphErrorKind::kUnknownNode, core::ErrorKind::kOther, std::move(name), std::move(display)};
}

GraphError GraphError::cycle_detected() {
  return {GraphErrorKind::kCycleDetected, core::ErrorKind::kOther, {}, "cycle detected in graph"};
}

GraphError GraphError::entry_not_set() {
  return {GraphErrorKind::kEntryNotSet, core::ErrorKind::kOther, {}, "entry point not set"};
}

GraphError GraphError::node_panicked(std::string failure) {
  auto display = fmt::format("node `{}` panicked", failure);
  return {GraphErrorKind::kNodePanicked, core::ErrorKind::kOther, std::move(failure), std::move(display)};
}

GraphError GraphError::interrupted(std::string node) {
  auto display = fmt::format("interrupted at node `{}`", node);
  return {GraphErrorKind::kInterrupted, core::ErrorKind::kOther, std::move(node), std::move(display)};
}

// Unlike the other fixed-text errors, this one has a core kind of its own, so a handler that sees
// just core::Error can still tell cancellation from failure.
GraphError GraphError::cancelled() {
  return {GraphErrorKind::kCancelled, core::ErrorKind::kCancelled, {}, "cancelled"};
}

// The core kind comes from the caller, so a storage failure can keep its own classification under
// the one graph kind.
GraphError GraphError::checkpoint(std::string message, core::ErrorKind core_kind) {
  auto display = fmt::format("checkpoint error: {}", message);
  return {GraphErrorKind::kCheckpoint, core_kind, std::move(message), std::move(display)};
}

GraphError GraphError::serialization(std::string json_error) {
  auto display = fmt::format("serialization: {}", json_error);
  return {GraphErrorKind::kSerialization, core::ErrorKind::kSerialization, std::move(json_error), std::move(display)};
}

GraphError GraphError::compact_encoding(std::string encoder_error) {
  auto display = fmt::format("compact encoding: {}", encoder_error);
  return {GraphErrorKind::kCompactEncoding, core::ErrorKind::kOther, std::move(encoder_error), std::move(display)};
}

GraphError GraphError::state_encode(std::string encoder_error) {
  auto display = fmt::format("msgpack encode: {}", encoder_error);
  return {GraphErrorKind::kStateEncode, core::ErrorKind::kOther, std::move(encoder_error), std::move(display)};
}

GraphError GraphError::state_decode(std::string decoder_error) {
  auto display = fmt::format("msgpack decode: {}", decoder_error);
  return {GraphErrorKind::kStateDecode, core::ErrorKind::kOther, std::move(decoder_error), std::move(display)};
}

GraphError GraphError::core(const core::Error& error) { return GraphError(error); }

// No prefix is added: detail and display are the same text, hence the copy before the move.
GraphError GraphError::other(std::string text) {
  std::string display = text;
  return {GraphErrorKind::kOther, core::ErrorKind::kOther, std::move(text), std::move(display)};
}

}  // namespace tarnwick::graph
