// The runs of a compiled graph: invoke and resume convert their arguments,
// release the interpreter lock while the engine works, and convert the
// result; a streamed run puts its producer on the runtime and hands Python
// each item its stream receives.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "binding/awaitable.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "graph.hpp"
#include "graph_adapters.hpp"
#include "graph_dicts.hpp"
#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace {

using graph::Json;

// Runs `run` (a run of the graph, owning what it uses) on this thread, where
// the engine runs a graph's loop and its single nodes, unless an event loop
// runs here: an async node's asyncio.run would then fail, so the run goes to
// a runtime worker and this thread waits for it. Taken as a std::function so
// that the waits are compiled once for every kind of run: one indirection is
// nothing next to a run of a graph.
Json run_graph(std::function<Json()> run) {
  if (!has_running_event_loop()) return block_on(run);
  return block_on([&run] { return runtime::spawn(std::move(run)).get(); });
}

// The run's final state as a dict, its JSON let go of the cheap way.
Object take_final_state(Json&& final) {
  Object state = final_state(final);
  graph::empty_shallow_json(final);
  return state;
}

}  // namespace

Object CompiledGraph::invoke(Dict state, std::optional<std::string> thread_id) const {
  Json initial = state_to_json(state.get());
  return take_final_state(run_graph([graph = native(), initial = std::move(initial), thread_id = std::move(thread_id)]() mutable {
    return graph->invoke(std::move(initial), std::move(thread_id));
  }));
}

Object CompiledGraph::resume(std::string thread_id, std::optional<Dict> update) const {
  Json merged = update ? state_to_json(update->get()) : Json::object();
  return take_final_state(run_graph([graph = native(), thread_id = std::move(thread_id), merged = std::move(merged)] {
    return graph->resume(thread_id, merged);
  }));
}

Object CompiledGraph::ainvoke(Dict state, std::optional<std::string> thread_id) const {
  return awaitable(
      [graph = native(), initial = state_to_json(state.get()), thread_id = std::move(thread_id)]() mutable {
        return graph->invoke(std::move(initial), std::move(thread_id));
      },
      [](Json&& final) { return take_final_state(std::move(final)).release(); });
}

Object CompiledGraph::aresume(std::string thread_id, std::optional<Dict> update) const {
  return awaitable(
      [graph = native(), thread_id = std::move(thread_id),
       merged = update ? state_to_json(update->get()) : Json::object()] { return graph->resume(thread_id, merged); },
      [](Json&& final) { return take_final_state(std::move(final)).release(); });
}

GraphStream CompiledGraph::astream(Dict state, std::optional<std::string> thread_id) const {
  return start_stream(std::move(state), std::move(thread_id), ProducerFor::running_loop());
}

template class Stream<GraphStreamSpec>;

Object GraphStreamSpec::convert(Item&& item) {
  return event_dict(item.value());  // a failure rethrows
}

GraphStream CompiledGraph::stream(Dict state, std::optional<std::string> thread_id) const {
  return start_stream(std::move(state), std::move(thread_id), ProducerFor());
}

GraphStream CompiledGraph::start_stream(Dict state, std::optional<std::string> thread_id,
                                       ProducerFor producer_for) const {
  Json initial = state_to_json(state.get());
  runtime::shared_runtime();
  auto [events, receiver] = runtime::channel<graph::StreamItem>(kGraphStreamCapacity);
  const bool is_for_loop = producer_for.is_for_loop();
  // A root token of its own: the run goes on whatever happens to this call,
  // until the stream that owns it is dropped.
  auto producer = ProducerFor::spawn(is_for_loop, [graph = native(), initial = std::move(initial), thread_id = std::move(thread_id),
                           events = std::move(events), producer_for = std::move(producer_for)]() mutable {
    producer_for.run([&] { graph->stream_task(std::move(initial), std::move(thread_id), std::move(events)); });
  });
  return GraphStream(std::move(receiver), producer.token(), is_for_loop);
}

}  // namespace tarnwick::py
