// GraphError: the graph engine's error. It derives from the core error, so the
// Python boundary translates it in the same place, and what() is the exact
// display text a user reads. A core error met inside the engine is carried
// unchanged (same core kind, same text) as the variant kCore. Errors are
// values: copyable and safe to move between threads.
#pragma once

#include <string>

#include "tarnwick/core/error.hpp"

namespace tarnwick::graph {

// The variants in their fixed order.
enum class GraphErrorKind {
  kUnknownNode,      // "unknown node `{}`"
  kCycleDetected,    // "cycle detected in graph" (raised by nothing)
  kEntryNotSet,      // "entry point not set"
  kNodePanicked,     // "node `{}` panicked"
  kInterrupted,      // "interrupted at node `{}`"
  kCancelled,        // "cancelled"
  kCheckpoint,       // "checkpoint error: {}"
  kSerialization,    // "serialization: {}"
  kCompactEncoding,  // "compact encoding: {}" (raised by nothing)
  kStateEncode,      // "msgpack encode: {}"
  kStateDecode,      // "msgpack decode: {}"
  kCore,             // the core error's own text
  kOther,            // the text itself
};

class GraphError : public core::Error {
 public:
  static GraphError unknown_node(std::string name);
  static GraphError cycle_detected();
  static GraphError entry_not_set();
  static GraphError node_panicked(std::string failure);
  static GraphError interrupted(std::string node);
  static GraphError cancelled();
  // Of core kind Other, or kRefusedValue for a value of the caller's that a
  // store can never take (a ValueError at the Python boundary).
  static GraphError checkpoint(std::string message, core::ErrorKind core_kind = core::ErrorKind::kOther);
  static GraphError serialization(std::string json_error);
  static GraphError compact_encoding(std::string encoder_error);
  static GraphError state_encode(std::string encoder_error);
  static GraphError state_decode(std::string decoder_error);
  static GraphError core(const core::Error& error);
  static GraphError other(std::string text);

  GraphErrorKind graph_kind() const noexcept { return graph_kind_; }
  // The variant's payload as text: the node name, the message or the library's
  // error text; empty for the variants without a payload and for kCore, whose
  // core error (kind, payloads and text) is the base object itself.
  const std::string& detail() const noexcept { return detail_; }

 private:
  GraphError(GraphErrorKind graph_kind, core::ErrorKind core_kind, std::string detail, std::string display);
  explicit GraphError(const core::Error& wrapped);

  GraphErrorKind graph_kind_;
  std::string detail_;
};

}  // namespace tarnwick::graph
