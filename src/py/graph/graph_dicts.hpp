// What the parts of the graph bindings share: the module's name and the
// dicts a run's results become on the Python side (a final state, a history
// entry, an event), each with its keys in a fixed order.
//
// REQUIRES: the interpreter lock.
#pragma once

#include "binding/object.hpp"
#include "tarnwick/graph/events.hpp"
#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"

namespace tarnwick::py {

inline constexpr char kGraphModule[] = "tarnwick.graph";

// A run's final state: the dict of a JSON object, any other value wrapped
// as {"value": ...}.
Object final_state(const graph::Json& state);

// A history entry's dict; `thread_id` is the str of every entry of the history.
// With `state`, the state's object made already (entry.state is then unused).
Object history_entry(const graph::HistoryEntry& entry, const Object& thread_id, Object state = {});

// The dicts of stored checkpoints: "thread_id", "step", "state" (its
// MessagePack bytes), "next_nodes", "pending_sends" (a list of (node,
// update) tuples), "pending_interrupt" (a (node, payload) tuple or None) and
// "ts_ms": the keyword arguments of the stores' put. One maker serves a
// whole list, its keys made once.
class CheckpointDicts {
 public:
  CheckpointDicts();
  Object operator()(const graph::Checkpoint& checkpoint) const;
  // The dict of a stored row, its state's bytes copied from the store's
  // client once: `thread_id` is the str of every dict of the list, and
  // `decoded` holds the row's frontier and interrupt (its other fields are
  // not read).
  Object operator()(const Object& thread_id, const graph::StoredRow& row, const graph::Checkpoint& decoded) const;

 private:
  Object assemble(const graph::Checkpoint& decoded, Object thread_id, Object step, Object state, Object ts_ms) const;

  Object keys_[7];
};

// The event's dict: "type" first, then the event's fields in their fixed order.
Object event_dict(const graph::GraphEvent& event);

}  // namespace tarnwick::py
