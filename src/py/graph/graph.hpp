// The classes of `tarnwick.graph`: StateGraph (the builder of a graph of
// Python callables over a dict state), CompiledGraph (runs, streams, resumes
// and the thread operations, with the interpreter lock released while the
// engine works), GraphStream (the events of one streamed run) and Send (a
// fan-out command a node returns).
//
// The state is a JSON object on the native side: dicts cross the boundary
// through the shared JSON conversions (binding/json.hpp), so Python sees
// every dict that comes back with its keys sorted.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/object.hpp"
#include "binding/instance.hpp"
#include "bridge.hpp"
#include "stream.hpp"
#include "tarnwick/graph/events.hpp"
#include "tarnwick/graph/graph.hpp"

namespace tarnwick::graph {
template <class S>
class StateGraph;
template <class S>
class CompiledGraph;
}  // namespace tarnwick::graph

namespace tarnwick::py {

class ClassDef;

// The native graph behind every Python graph: a JSON state merged by
// graph::json_state_reducer.
using JsonStateGraph = graph::StateGraph<graph::Json>;
using JsonCompiledGraph = graph::CompiledGraph<graph::Json>;

// What a graph's Python object shows the collector: the callables of its
// nodes and routers, each shared with the adapter that calls it, and the
// compiled graphs embedded as subgraphs (their Python objects, held here so
// that the collector sees the edge the native graph keeps hidden).
struct GraphReferences {
  struct Embedded {
    PyRef object;                        // the subgraph's CompiledGraph object
    std::shared_ptr<const void> marker;  // the subgraph's embedding marker (see CompiledGraph)
  };
  std::vector<std::shared_ptr<const PyRef>> callables;
  std::vector<Embedded> subgraphs;

  int traverse_subgraphs(visitproc visit, void* arg) const;
  int traverse_callables(visitproc visit, void* arg) const;
};

// Run `goto` with a state override of its own: a node returns a list of
// these under "__sends__". `update` is kept as given and converted only when
// the node's result is read.
struct Send {
  std::string goto_node;
  Object update;

  static const ClassDef& definition();
  static Send create(std::string goto_node, Object update);
  // "Send(goto='{}', update={})" with str() of the update, "?" when str() raises.
  std::string repr() const;

  int traverse(visitproc visit, void* arg) const { return update.visit(visit, arg); }
  void clear() { update = Object(); }
};

// The capacity of a streamed run's event channel: an unread stream holds
// the run back once this many events wait.
inline constexpr std::size_t kGraphStreamCapacity = 64;

struct GraphStreamSpec {
  using Item = graph::StreamItem;  // an event, or the run's failure after its last event
  static constexpr const char* kModule = "tarnwick.graph";
  static constexpr const char* kName = "GraphStream";
  static constexpr std::string_view kDoc =
      "Python-facing graph event stream: an iterator over the events of one run.\n"
      "Each `__next__` blocks on the receiver with the GIL released, then converts\n"
      "one `GraphEvent` to a dict.";
  static constexpr const char* kExhausted = "graph stream exhausted";
  static constexpr const char* kItemType = "_GraphEvent";

  // The event's dict: "type" first, then the event's fields. A failed run's
  // failure raises as invoke raises it.
  static Object convert(Item&& item);
};

using GraphStream = Stream<GraphStreamSpec>;
// Instantiated once, in graph_runs.cpp, not in every file that names it.
extern template class Stream<GraphStreamSpec>;

class CompiledGraph {
 public:
  CompiledGraph(std::shared_ptr<const JsonCompiledGraph> graph, GraphReferences references);

  static const ClassDef& definition();

  Object invoke(Dict state, std::optional<std::string> thread_id) const;
  Object resume(std::string thread_id, std::optional<Dict> update) const;
  GraphStream stream(Dict state, std::optional<std::string> thread_id) const;
  // The awaitable twins: the same runs on the runtime, the final state (or
  // the run's error) handed to the awaiting loop; astream is stream with a
  // producer that works for the loop (ProducerFor).
  Object ainvoke(Dict state, std::optional<std::string> thread_id) const;
  Object aresume(std::string thread_id, std::optional<Dict> update) const;
  GraphStream astream(Dict state, std::optional<std::string> thread_id) const;
  Object state_history(std::string thread_id) const;
  std::uint64_t rewind_to(std::string thread_id, std::uint64_t target_step) const;
  std::uint64_t fork_at(std::string thread_id, std::uint64_t source_step, std::string new_thread_id) const;
  void clear_thread(std::string thread_id) const;
  std::string to_mermaid() const;
  std::string to_ascii() const;

  // The native graph. Throws RuntimeError once the collector cleared it.
  const std::shared_ptr<const JsonCompiledGraph>& native() const;

  // A copy of the marker, kept by every graph that embeds this one.
  std::shared_ptr<const void> embedding_marker() const { return embedded_by_; }

  // The callables are shown only while every holder of the native graph is
  // this object or a graph that embeds it (and shows this object): a run in
  // flight reaches them too, and keeps them alive anyway.
  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  GraphStream start_stream(Dict state, std::optional<std::string> thread_id, ProducerFor producer_for) const;

  std::shared_ptr<const JsonCompiledGraph> graph_;  // null once cleared
  GraphReferences references_;
  std::shared_ptr<const void> embedded_by_ = std::make_shared<const char>(0);
};

// Holds the native builder until compile() takes it; every later builder
// call raises "graph already compiled".
class StateGraph {
 public:
  static const ClassDef& definition();
  static StateGraph create(std::uint64_t max_parallel, std::uint64_t recursion_limit);

  void add_node(std::string name, Object func);
  void add_edge(std::string from, std::string to);
  void add_subgraph(std::string name, Shared<CompiledGraph> sub);
  void add_conditional_edges(std::string from, Object router);
  void interrupt_before(std::string node);
  void interrupt_after(std::string node);
  void set_entry(std::string node);
  CompiledGraph compile(std::optional<Object> checkpointer);
  std::string to_mermaid() const;
  std::string to_ascii() const;

  int traverse(visitproc visit, void* arg) const;
  void clear();

 private:
  JsonStateGraph& open_builder();
  const JsonStateGraph& open_builder_for_drawing(const char* message) const;

  std::shared_ptr<JsonStateGraph> builder_;  // null once compiled
  GraphReferences references_;               // of the builder's nodes, routers and subgraphs; handed on by compile()
};

}  // namespace tarnwick::py
