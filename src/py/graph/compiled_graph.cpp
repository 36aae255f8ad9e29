/*
 * Makes a compiled graph a Python class whose instances pair the native graph with references to
 * the Python objects it was built from. The class definition binds the run, history and drawing
 * methods, and the native graph is reached through native(), which refuses once the object has
 * been cleared. The cycle collector calls traverse() to learn which Python references the object
 * accounts for, and clear() to break a cycle. The pairing is what makes this work, because
 * callables held by native node adapters are otherwise out of the collector's sight.
 */
#include <memory>
#include <string>
#include <utility>

#include "binding/bind.hpp"
#include "graph.hpp"
#include "graph_dicts.hpp"
#include "tarnwick/graph/drawing.hpp"
#include "tarnwick/graph/graph.hpp"

namespace tarnwick::py {

namespace {

// The text up to the `--` line is the form CPython splits off as `__text_signature__`. It does so
// only when the text starts with the method's own name, so renaming a method means changing both
// strings.
constexpr const char kStateHistoryDoc[] =
    "state_history($self, thread_id)\n--\n\n"
    "List every checkpoint for `thread_id` in step order. Each entry is\n"
    "a dict: `{step, state, next_nodes, pending_interrupt, ts_ms}`.\n"
    "Useful for UIs that show the trajectory, for debugging the state at a\n"
    "given step, and for choosing a fork point.";

constexpr const char kClearThreadDoc[] =
    "clear_thread($self, thread_id)\n--\n\n"
    "Drop ALL checkpoints for `thread_id`. Useful for erasing a conversation\n"
    "on a privacy request, or for resetting a stuck thread.";

}  // namespace

// ---- CompiledGraph ---------------------------------------------------------------

int GraphReferences::traverse_subgraphs(visitproc visit, void* arg) const {
  // A nonzero result from visit must end the walk and be passed back as it is; that is CPython's
  // traverse protocol.
  for (const Embedded& subgraph : subgraphs) {
    if (int result = subgraph.object.visit(visit, arg)) return result;
  }
  return 0;
}

int GraphReferences::traverse_callables(visitproc visit, void* arg) const {
  // Each entry stands for one Python reference, even though a node adapter in the native graph
  // shares it. It must be visited once per entry, not once per C++ owner.
  for (const auto& callable : callables) {
    if (int result = callable->visit(visit, arg)) return result;
  }
  return 0;
}

// `references` has to list the callables that `graph` holds: traverse() reports from this list and
// never looks inside the native graph.
CompiledGraph::CompiledGraph(std::shared_ptr<const JsonCompiledGraph> graph, GraphReferences references)
    : graph_(std::move(graph)), references_(std::move(references)) {}

const std::shared_ptr<const JsonCompiledGraph>& CompiledGraph::native() const {
  // graph_ is null only after clear(), which the collector may run while other objects of the same
  // cycle can still call in. The check turns such a call into a RuntimeError instead of a null
  // dereference.
  if (!graph_) throw PendingError(PyExc_RuntimeError, "graph was cleared by the garbage collector");
  return graph_;
}

int CompiledGraph::traverse(visitproc visit, void* arg) const {
  // Embedded graph objects are reported whatever the state of the native graph, since the
  // references to them sit in references_ and are not shared with node adapters.
  if (int result = references_.traverse_subgraphs(visit, arg)) return result;
  // One count of embedded_by_ is this object's own; each graph that embeds this one holds another.
  const long embeddings = embedded_by_.use_count() - 1;
  // Callables are reported only when every owner of the native graph is known: this object plus
  // one per embedding. With two parents embedded_by_ counts 3, so embeddings is 2 and graph_
  // should count 3. A run in progress makes it 4, and the walk stops here. The callables then look
  // externally held to the collector, which keeps it from tearing them down under the run.
  if (graph_.use_count() != 1 + embeddings) return 0;
  return references_.traverse_callables(visit, arg);
}

void CompiledGraph::clear() {
  // The adapters inside the graph share their callables with references_, so both have to go
  // before a callable is released and the cycle is broken.
  graph_.reset();
  references_ = {};
}

const ClassDef& CompiledGraph::definition() {
  using Bind = py::Bind<CompiledGraph>;
  // Built on the first call and kept for the life of the process, so every caller gets a reference
  // to the same definition. C++ guards the initialisation of a local static against concurrent
  // first calls.
  static const ClassDef definition = Bind::class_def(kGraphModule, "CompiledGraph", "", {
      Bind::stub_doc(
          "A runnable graph, made by `StateGraph.compile()`. `invoke` runs it to its end and returns the final "
          "state; `stream` yields its events as it runs; `resume` continues a thread stopped at an interrupt. "
          "Every run on a `thread_id` leaves checkpoints, which `state_history`, `rewind_to`, `fork_at` and "
          "`clear_thread` read and change. The `a` methods are their awaitable twins."),
      Bind::pickles_as_made(),
      Bind::method<&CompiledGraph::invoke>(
          "invoke", "invoke($self, state, thread_id=None)\n--\n\n"
                    "Synchronously run the graph. Releases the GIL for the duration.",
          "(state: dict[str, Any], thread_id: str | None) -> dict[str, Any]"),
      Bind::method<&CompiledGraph::resume>(
          "resume", "resume($self, thread_id, update=None)\n--\n\n"
                    "Resume an interrupted graph. `update` is merged into the checkpointed state\n"
                    "via the reducer before execution continues.",
          "(thread_id: str, update: dict[str, Any] | None) -> dict[str, Any]"),
      Bind::method<&CompiledGraph::stream>(
          "stream", "stream($self, state, thread_id=None)\n--\n\n"
                    "Start streaming graph execution. Returns a `GraphStream` that is both an\n"
                    "iterator (`for ev in compiled.stream(state)`) and iterable. Each yielded\n"
                    "item is a `dict` describing one `GraphEvent`.",
          "(state: dict[str, Any], thread_id: str | None) -> GraphStream"),
      Bind::method<&CompiledGraph::ainvoke>(
          "ainvoke", "ainvoke($self, state, thread_id=None)\n--\n\n"
                     "Awaitable invoke: the same run and final state, or the same exception, the event\n"
                     "loop free while it goes on. Nodes that are coroutine functions are awaited on the\n"
                     "caller's loop. Cancelling the task cancels the run.",
          "(state: dict[str, Any], thread_id: str | None) -> Coroutine[Any, Any, dict[str, Any]]"),
      Bind::method<&CompiledGraph::aresume>(
          "aresume", "aresume($self, thread_id, update=None)\n--\n\n"
                     "Awaitable resume: goes on from the thread's checkpoint as `resume` does and gives\n"
                     "the same final state, or the same exception, the event loop free while it runs.\n"
                     "Cancelling the task cancels the run.",
          "(thread_id: str, update: dict[str, Any] | None) -> Coroutine[Any, Any, dict[str, Any]]"),
      Bind::method<&CompiledGraph::astream>(
          "astream", "astream($self, state, thread_id=None)\n--\n\n"
                     "The same `GraphStream` as `stream`; it is also an async iterator (`async for`) of\n"
                     "the same event dicts that leaves the event loop free while it waits.",
          "(state: dict[str, Any], thread_id: str | None) -> GraphStream"),
      Bind::method<&CompiledGraph::state_history>("state_history", kStateHistoryDoc,
          "(thread_id: str) -> list[HistoryEntry]"),
      Bind::method<&CompiledGraph::rewind_to>(
          "rewind_to", "rewind_to($self, thread_id, target_step)\n--\n\n"
                       "Drop checkpoints with `step > target_step`. The retained checkpoint\n"
                       "at `target_step` becomes the new latest; next `resume()` picks up\n"
                       "from there. Returns the number of checkpoints dropped. Raises\n"
                       "`ValueError` if `thread_id` has no checkpoint at `target_step`.",
          "(thread_id: str, target_step: int) -> int"),
      Bind::method<&CompiledGraph::fork_at>(
          "fork_at", "fork_at($self, thread_id, source_step, new_thread_id)\n--\n\n"
                     "Copy `thread_id` checkpoints with `step <= source_step` into\n"
                     "`new_thread_id`. The new thread becomes an independent timeline\n"
                     "branching off the original at `source_step`. Returns the number\n"
                     "of checkpoints copied. Raises `ValueError` if `thread_id` has no\n"
                     "checkpoint at `source_step` OR `new_thread_id` already has checkpoints.",
          "(thread_id: str, source_step: int, new_thread_id: str) -> int"),
      Bind::method<&CompiledGraph::clear_thread>("clear_thread", kClearThreadDoc,
          "(thread_id: str) -> None"),
      Bind::method<&CompiledGraph::to_mermaid>(
          "to_mermaid", "to_mermaid($self)\n--\n\nRender the compiled graph as Mermaid `graph TD`.",
          "() -> str"),
      Bind::method<&CompiledGraph::to_ascii>(
          "to_ascii", "to_ascii($self)\n--\n\nPlain-text adjacency listing of the compiled graph.",
          "() -> str"),
  });
  return definition;
}

std::string CompiledGraph::to_mermaid() const {
  // Only the graph's definition is read, reduced to a topology and then rendered; no node or
  // router is called.
  return graph::render_mermaid(graph::graph_topology(native()->definition()));
}

// Uses the same topology as to_mermaid, so a change in how the topology is derived shows in both
// drawings.
std::string CompiledGraph::to_ascii() const { return graph::render_ascii(graph::graph_topology(native()->definition())); }

}  // namespace tarnwick::py
