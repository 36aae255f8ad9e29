// The function objects that make Python callables the nodes and routers of a
// graph whose state is a JSON object.
//
// A node is called with the state as a dict and returns None (no update), a
// dict (the update), a dict with any of "__update__", "__goto__" and
// "__sends__" (a structured result), or any other value (the update
// {"value": ...}); a coroutine or other awaitable is run to completion with
// asyncio.run on the calling thread first (on the awaiting loop in an awaited
// run: run_to_completion of binding/awaitable.hpp). Every failure, of the callable or
// of reading its result, fails the node with GraphError kOther
// "node `{name}` failed: {detail}".
//
// A router is called with the state and names the next nodes: a str, or the
// str items of a list; None names none. A router that raises or returns
// anything else fails the run ("router of node `{from}` failed: {detail}").
// An async router is awaited in an awaited run, on the awaiting loop
// (callback.hpp); in any other run its coroutine is such another value.
//
// Both take the interpreter lock for the whole call, on whichever runtime
// thread the engine calls them, and may be called from several threads at
// once (the lock serialises them); but in an awaited run an `async def`
// node is called, awaited and read on the run's loop, whose thread alone
// then takes the lock for it (await_on_loop of binding/awaitable.hpp).
// Creating a node reads whether its callable is such a function: it needs
// the lock. Copying them needs none.
#pragma once

#include <memory>
#include <string>

#include "bridge.hpp"
#include "tarnwick/graph/node.hpp"

namespace tarnwick::py {

// The callable is shared with the Python object that shows it to the
// collector (the graph's list of callables).
graph::GraphNode<graph::Json> py_node_adapter(std::string name, std::shared_ptr<const PyRef> callable);

graph::EdgeRouter<graph::Json> py_router_adapter(std::shared_ptr<const PyRef> callable);

// A state (or update) dict handed to a run, as JSON. A Send inside it would
// be stored as its text: raises ValueError "a state cannot hold a Send; ..."
// with the text that says how to send. REQUIRES: the lock.
graph::Json state_to_json(PyObject* state);

}  // namespace tarnwick::py
