// A streamed run of a compiled graph: its producer on the runtime, and each
// item its stream hands to Python.
#include <optional>
#include <string>
#include <utility>

#include "binding/json.hpp"
#include "graph.hpp"
#include "graph_adapters.hpp"
#include "graph_dicts.hpp"
#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

using graph::Json;

template class Stream<GraphStreamSpec>;

Object GraphStreamSpec::convert(Item&& item) {
  return event_dict(item.value());  // a failure rethrows
}

GraphStream CompiledGraph::stream(Dict state, std::optional<std::string> thread_id) const {
  Json initial = state_to_json(state.get());
  runtime::shared_runtime();
  auto [events, receiver] = runtime::channel<graph::StreamItem>(kGraphStreamCapacity);
  // A root token of its own: the run goes on whatever happens to this call,
  // until the stream that owns it is dropped.
  auto producer = runtime::spawn_detached([graph = native(), initial = std::move(initial), thread_id = std::move(thread_id),
                           events = std::move(events)]() mutable {
    graph->stream_task(std::move(initial), std::move(thread_id), std::move(events));
  });
  return GraphStream(std::move(receiver), producer.token());
}

}  // namespace tarnwick::py
