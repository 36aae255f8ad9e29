// The dict a Send's Python node gets: the superstep's state with the Send's
// update merged in by the JSON state's rule, made from what the superstep's
// Sends share (the slot the engine lends them, BorrowingNode's `kept`): the
// state's dict, made once, and a merged dict whose keys every Send with an
// update of the same keys starts from, its containers and update values
// made anew; or the dict the last such Send got, its update values
// replaced, where nobody kept that dict or its lists and it is as it was
// made (no node can tell it from a new one). The update values come from
// the update's JSON value, or from the Send's form of it (SentUpdates), made
// when the sending node's result was read.
//
// REQUIRES: the interpreter lock. What the slot keeps, and the forms, may be
// dropped on any thread.
#pragma once

#include <Python.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "bridge.hpp"
#include "tarnwick/graph/node.hpp"

namespace tarnwick::py {

// A new dict, as json_overlay_to_py(state, update, graph::json_state_appends)
// makes it. `kept` is the superstep's slot: empty at first, filled here.
// Throws PythonErrorSet or PendingError. REQUIRES: both are objects.
PyObject* dict_of_shared_state(const graph::Json& state, const graph::Json& update, std::shared_ptr<void>& kept);

// The updates of the Sends of one node result, each made Python objects
// when the result is read (its members' keys and json_to_py of their
// values, in the update's key order), for the Sends' nodes to read
// instead of the updates' JSON values (graph::Send::update_form): the
// checkpoint that records the Sends then takes the JSON values themselves.
// Each Send's form is its entry; the entries share this, which lets go of
// the objects with the last of them. Made and read under the lock.
struct SentUpdates {
  struct Entry {
    const SentUpdates* all;
    std::size_t first;  // into keys and values
    std::size_t count;
  };
  std::vector<PyRef> keys;    // str, from key_text_to_py
  std::vector<PyRef> values;  // json_to_py of the update's values
  std::deque<Entry> entries;  // never moves an entry: the forms point at them

  // The form of the JSON object `update`, made its entry here.
  // Throws PythonErrorSet or PendingError, and then adds no entry.
  const Entry& add(const graph::Json& update);
};

// dict_of_shared_state for the update whose form is `form` (an entry of
// SentUpdates). REQUIRES: `state` is an object.
PyObject* dict_of_shared_state(const graph::Json& state, const SentUpdates::Entry& form, std::shared_ptr<void>& kept);

}  // namespace tarnwick::py
