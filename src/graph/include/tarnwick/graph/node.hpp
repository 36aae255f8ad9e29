// The vocabulary of a graph definition: reserved node names, what a node
// returns (NodeOutput, Send), and the function objects a graph is made of
// (nodes, routers, the reducer). The engine is generic over the state type S;
// whatever S is, updates and Send payloads are JSON values.
//
// Function objects are stored in a compiled graph and called from many runtime
// threads at once (several tasks of one superstep, several runs of one graph):
// every node, router and reducer must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::graph {

using Json = nlohmann::json;
// MessagePack bytes of a state, as stored in a checkpoint.
using StateBytes = std::vector<std::uint8_t>;

// The virtual source of the entry edges and the virtual target that ends a
// branch. The scheduler never runs a node under either name.
inline constexpr std::string_view kStart = "__start__";
inline constexpr std::string_view kEnd = "__end__";

// How the engine sees a state type: its JSON form and its checkpoint bytes.
// Specialise for every state type a graph runs over:
//   static Json to_json(const S&);              throws GraphError::serialization
//   static StateBytes encode(const S&);         throws GraphError::state_encode
// and, for state types whose threads can be resumed and listed,
//   static S decode(std::span<const std::uint8_t>);  throws GraphError::state_decode
template <class S>
struct StateCodec;

// A state type whose checkpoints can be read back (its StateCodec decodes).
template <class S>
concept DecodableState = requires(const StateBytes& bytes) { StateCodec<S>::decode(bytes); };

// Fan-out: run node `goto_node` as a task of its own in the next superstep, on
// the current state with `update` merged into the task's own copy.
// (The field is `goto` in the Python API; `goto` is a C++ keyword.)
struct Send {
  std::string goto_node;
  Json update;  // null: the task gets an unchanged copy of the state
  // Optional: the update as the sending node also made it for its target,
  // in a form of the nodes' own (a Python node's objects), given instead of
  // `update` to a target that reads it (BorrowingNode::read_shared_form).
  // The engine may then hand `update` itself to the checkpoint that
  // records the Send, rather than a copy. Read once, by the Send's one
  // activation; never changed.
  std::shared_ptr<const void> update_form = {};

  bool operator==(const Send&) const = default;
};

// An update that a node hands over in a form of its own (a Python node's
// dict), which the engine may merge into a JSON state without first making
// it a JSON value. A node gives one only where the engine folds its result
// right after it returned, on the same thread (see BorrowingNode's hold):
// nothing may change the form meanwhile.
class NodeUpdate {
 public:
  virtual ~NodeUpdate() = default;
  // Merges the update into the JSON object `state` as json_state_reducer
  // merges the update's JSON value. Throws GraphError, the node's failure,
  // when the update cannot be read; `state` may then be merged in part.
  // `memo`, where not null, is shared by the merges into `state` of one
  // superstep (empty at first, dropped with the superstep, on any thread):
  // a form may keep there what it found of the state for the next. Only
  // merges and json_state_reducer change the state meanwhile, and neither
  // removes a member.
  virtual void merge_into(Json& state, std::shared_ptr<void>* memo) = 0;
  // The update's JSON value. Throws as merge_into.
  virtual Json to_json() = 0;
};

// What a node returns.
struct NodeOutput {
  std::vector<Send> sends;                              // one forked task each
  std::optional<std::vector<std::string>> goto_nodes;   // present: replaces the node's edges
  Json update;                                          // merged by the reducer; null: no merge
  std::shared_ptr<NodeUpdate> own_update;               // set: the update (`update` null), in the node's form

  // An output whose update is the JSON form of `value` (null when `value`
  // has none), with no sends and no goto.
  template <class T>
  static NodeOutput with_update(const T& value);
  static NodeOutput with_update(Json value) { return NodeOutput{{}, std::nullopt, std::move(value), nullptr}; }

  // Appends a name to the goto list, creating the list on first use.
  NodeOutput& add_goto(std::string node) {
    if (!goto_nodes) goto_nodes.emplace();
    goto_nodes->push_back(std::move(node));
    return *this;
  }
  NodeOutput& add_send(Send send) {
    sends.push_back(std::move(send));
    return *this;
  }
};

// A node: called with its own copy of the state (moved in), on a runtime
// thread, under the run's cancellation (the calling thread's ambient token).
// Returns the node's output or throws: a GraphError is the node's failure, a
// core::Error becomes GraphError kCore, anything else ends the task abnormally
// (GraphError kNodePanicked).
template <class S>
using GraphNode = std::function<NodeOutput(S)>;

// A node that only reads its state (a Python node turns it into a dict of
// its own). Wrapped in a GraphNode it is called like any node; the engine,
// finding one, lends it the superstep's state instead of copying the state
// for each activation. The state lent does not change while `read` runs.
//
// A Send with an update runs its node on the state with the update merged
// in. A node that can take the two apart (`read_with_update`, optional)
// is lent the superstep's state and the update, and must behave as `read`
// called with the graph's reducer applied to them; the engine then makes
// no merged copy of the state for it. Where the state lent is shared by the
// activations of a superstep, the engine calls `read_shared_with_update`
// instead when the node offers it: the same call, with a slot (`kept`) that
// the superstep's activations share, empty at first and dropped with the
// superstep, where the node may keep what it made of the state for the
// others (a Python node keeps the state's dict). Activations may run at
// once: the node guards its use of the slot itself.
//
// A node that must take something before each call and give it back after
// (the interpreter lock, for a Python node) may offer to take it ahead
// (`hold`, optional): the hold gives it back when the last copy goes. A loop
// that calls such nodes one after another on its own thread keeps one hold
// across them instead of a take and a give-back per call, for as long as it
// does nothing between them that could wait on another thread (it lets go
// before it waits for a wide superstep's runners, while runners are at
// work, before a node without a hold and in a streamed run, whose reader
// may be the one waiting). Made and dropped on the loop's
// thread; a hold that cannot be made throws, and the node is called without.
// The hold kept may be another node's: every node of a graph that offers
// holds accepts the holds of the others.
//
// A Send that carries its update in its sender's form (Send::update_form)
// runs a node that offers `read_shared_form` (optional) with that form in
// place of the update: the call read_shared_with_update would make, with
// the update read from the form. Such a node offers read_shared_with_update
// too, for the Sends that carry none.
//
// A node with a hold may also keep what it made of the state (a Python
// node's dict) in the hold for the next call (`read_held`, optional: `read`
// for a call made while the loop keeps a hold). `continues` tells it that the
// state lent is the state lent to the last call given that hold with that
// call's update merged in by the graph's reducer, nothing else changed.
template <class S>
struct BorrowingNode {
  std::function<NodeOutput(const S&)> read;
  std::function<NodeOutput(const S&, const Json& update)> read_with_update = {};
  std::function<std::shared_ptr<void>()> hold = {};
  std::function<NodeOutput(const S&, void* hold, bool continues)> read_held = {};
  std::function<NodeOutput(const S&, const Json& update, std::shared_ptr<void>& kept)> read_shared_with_update = {};
  std::function<NodeOutput(const S&, const void* update_form, std::shared_ptr<void>& kept)> read_shared_form = {};

  NodeOutput operator()(S state) const { return read(state); }
};

// The BorrowingNode inside `node`, or null.
template <class S>
const BorrowingNode<S>* as_borrowing(const GraphNode<S>& node) noexcept {
  return node.template target<BorrowingNode<S>>();
}

// A router of a conditional edge: called with the current state, read-only,
// while successors are resolved; returns target names (possibly none).
template <class S>
using EdgeRouter = std::function<std::vector<std::string>(const S&)>;

// The reducer: merges a node's JSON update into the state and returns the new
// state; throws GraphError on failure.
template <class S>
using Reducer = std::function<S(S state, const Json& update)>;

// One element of a source's edge list: a static target, or a router whose
// targets exist only at run time.
template <class S>
struct Edge {
  std::string target;    // static edges: the target name (may be "__end__")
  EdgeRouter<S> router;  // conditional edges: the router; empty for static edges

  static Edge to(std::string target) { return Edge{std::move(target), {}}; }
  static Edge routed(EdgeRouter<S> router) { return Edge{{}, std::move(router)}; }
  bool is_conditional() const noexcept { return static_cast<bool>(router); }
};

template <class T>
NodeOutput NodeOutput::with_update(const T& value) {
  Json json;
  try {
    json = StateCodec<T>::to_json(value);
  } catch (const std::exception&) {
    json = nullptr;  // a value without a JSON form makes no update
  }
  return with_update(std::move(json));
}

}  // namespace tarnwick::graph
