// The dict a Send's Python node gets: the superstep's state with the Send's
// update merged in by the JSON state's rule, made from what the superstep's
// Sends share (the slot the engine lends them, BorrowingNode's `kept`): the
// state's dict, made once, and a merged dict whose keys every Send with an
// update of the same keys starts from, its containers and update values
// made anew; or the dict the last such Send got, its update values
// replaced, where nobody kept that dict or its lists and it is as it was
// made (no node can tell it from a new one).
//
// REQUIRES: the interpreter lock. What the slot keeps may be dropped on any
// thread.
#pragma once

#include <Python.h>

#include <memory>

#include "tarnwick/graph/node.hpp"

namespace tarnwick::py {

// A new dict, as json_overlay_to_py(state, update, graph::json_state_appends)
// makes it. `kept` is the superstep's slot: empty at first, filled here.
// Throws PythonErrorSet or PendingError. REQUIRES: both are objects.
PyObject* dict_of_shared_state(const graph::Json& state, const graph::Json& update, std::shared_ptr<void>& kept);

}  // namespace tarnwick::py
