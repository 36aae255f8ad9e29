/*
 * Binds a graph builder to Python: calls from Python gather nodes, edges, routers and interrupts
 * in one native builder, and compiling turns that into a CompiledGraph. Python callables reach the
 * builder wrapped in adapters, while references_ records those callables and the embedded
 * subgraphs so that the garbage collector can be shown them. A StateGraph is open while builder_
 * is set. Compiling or clearing empties it, after which changes and drawings raise RuntimeError,
 * so drawing and building must come before compile.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "binding/bind.hpp"
#include "checkpointers.hpp"
#include "graph.hpp"
#include "graph_adapters.hpp"
#include "graph_dicts.hpp"
#include "tarnwick/graph/drawing.hpp"
#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"

namespace tarnwick::py {

namespace {

// The text for calls that change or compile a graph whose builder is gone. The drawing methods
// pass their own texts, which point to the CompiledGraph method to use instead.
constexpr const char kAlreadyCompiled[] = "graph already compiled";

constexpr std::string_view kStateGraphDoc =
    "A builder of state graphs whose nodes are Python callables.\n"
    "\n"
    "The state is always a JSON object (a `dict`): nodes receive it and return\n"
    "updates that are merged into it. The builder may be shared across threads,\n"
    "since it holds only thread-safe values and reference-counted Python callables.";

// The first line up to "--" and the blank line is CPython's form for a text signature: inspect can
// read the parameters from it, and help shows the rest as prose. The name before the parenthesis
// has to match the method's name for CPython to recognise it.
constexpr const char kAddNodeDoc[] =
    "add_node($self, name, func)\n--\n\n"
    "Register a node. `func` is any Python callable taking the state dict and\n"
    "returning a dict (or `None` for an empty update).\n"
    "\n"
    "Return-value contract, in priority order:\n"
    "- `None`: an empty update, no routing change.\n"
    "- a dict holding any of \"__sends__\", \"__goto__\", \"__update__\": a structured\n"
    "  NodeOutput. \"__sends__\" is a list of `Send(goto, update)` instances or dicts\n"
    "  with \"goto\" and \"update\", which fan out parallel sub-invocations with\n"
    "  per-item state; \"__goto__\" is a list of explicit successors (or one name);\n"
    "  \"__update__\" is the state delta.\n"
    "- any other dict: the state delta.\n"
    "- any other value: the delta {\"value\": value}.\n"
    "A `Send` anywhere but in the \"__sends__\" list fails the node.\n"
    "An `async def` function is run to completion with `asyncio.run`.";

constexpr const char kAddSubgraphDoc[] =
    "add_subgraph($self, name, sub)\n--\n\n"
    "Embed a `CompiledGraph` as a single node. When the parent reaches that\n"
    "node the sub graph runs to completion on the current parent state, and its\n"
    "final state becomes the node's update:\n"
    "\n"
    "    team = team_graph.compile()\n"
    "    parent.add_subgraph(\"team\", team)\n"
    "    parent.add_edge(\"coordinator\", \"team\")";

}  // namespace

// ---- StateGraph ------------------------------------------------------------------

const ClassDef& StateGraph::definition() {
  using Bind = py::Bind<StateGraph>;
  // Built on the first call and kept for the life of the process, so every caller gets a reference
  // to the same definition. Each method that changes or consumes the builder is bound with
  // kExclusive; the two renderers only read it and go without. A new method that writes builder_
  // or references_ belongs with the first group.
  static const ClassDef definition = Bind::class_def(kGraphModule, "StateGraph", kStateGraphDoc, {
      Bind::pickles_as_made(),
      Bind::constructor<&StateGraph::create>("(max_parallel=16, recursion_limit=25)",
          "(max_parallel: int, recursion_limit: int)"),
      Bind::method<&StateGraph::add_node, kExclusive>("add_node", kAddNodeDoc,
          "(name: str, func: Callable[[dict[str, Any]], Any]) -> None"),
      Bind::method<&StateGraph::add_edge, kExclusive>("add_edge", "add_edge($self, from, to)\n--\n\n",
          "(from_: str, to: str) -> None",
          "Adds an edge: after node `from` runs, node `to` runs (\"__end__\" ends the run). Nodes are checked "
          "when the graph compiles. Returns None; raises RuntimeError once the graph is compiled."),
      Bind::method<&StateGraph::add_subgraph, kExclusive>("add_subgraph", kAddSubgraphDoc,
          "(name: str, sub: CompiledGraph) -> None"),
      Bind::method<&StateGraph::add_conditional_edges, kExclusive>(
          "add_conditional_edges",
          "add_conditional_edges($self, from, router)\n--\n\n"
          "Conditional edges: `router` is a Python callable `dict -> str | list[str]`.",
          "(from_: str, router: Callable[[dict[str, Any]], Any]) -> None"),
      Bind::method<&StateGraph::interrupt_before, kExclusive>(
          "interrupt_before", "interrupt_before($self, node)\n--\n\n",
          "(node: str) -> None",
          "Makes a run stop before `node`, its state checkpointed, until `CompiledGraph.resume` goes on. "
          "Returns None; raises RuntimeError once the graph is compiled."),
      Bind::method<&StateGraph::interrupt_after, kExclusive>(
          "interrupt_after", "interrupt_after($self, node)\n--\n\n",
          "(node: str) -> None",
          "Makes a run stop after `node`, its state checkpointed, until `CompiledGraph.resume` goes on. "
          "Returns None; raises RuntimeError once the graph is compiled."),
      Bind::method<&StateGraph::set_entry, kExclusive>("set_entry", "set_entry($self, node)\n--\n\n",
          "(node: str) -> None",
          "Makes `node` a node that runs first (an edge from \"__start__\"); several entries run together in "
          "the first step. Returns None; raises RuntimeError once the graph is compiled."),
      Bind::method<&StateGraph::compile, kExclusive>(
          "compile", "compile($self, checkpointer=None)\n--\n\n"
                     "Compile the graph. Moves ownership \u2014 subsequent `add_*` calls raise.\n"
                     "`checkpointer` is where its threads' checkpoints go: None attaches a new\n"
                     "in-memory store of its own; an `InMemoryCheckpointer`, `SqliteCheckpointer`\n"
                     "or `PostgresCheckpointer` is used as given, and may be shared.",
          "(checkpointer: Checkpointer | None) -> CompiledGraph"),
      Bind::method<&StateGraph::to_mermaid>(
          "to_mermaid", "to_mermaid($self)\n--\n\n"
                        "Render the graph as a Mermaid `graph TD` flowchart string. Conditional\n"
                        "edges appear as dashed arrows to a `{?}` diamond \u2014 concrete targets\n"
                        "only known at runtime.",
          "() -> str"),
      Bind::method<&StateGraph::to_ascii>(
          "to_ascii", "to_ascii($self)\n--\n\nRender the graph as a plain-text adjacency listing.",
          "() -> str"),
  });
  return definition;
}

// The defaults, 16 and 25, live in the signature text of the constructor's binding; this function
// always gets both numbers and hands them on unchanged.
StateGraph StateGraph::create(std::uint64_t max_parallel, std::uint64_t recursion_limit) {
  StateGraph created;
  created.builder_ = std::make_shared<JsonStateGraph>(graph::json_state_reducer, max_parallel, recursion_limit);
  return created;
}

// The gate for every method that changes the graph: a null builder_ means compiled or cleared, and
// the throw comes before the caller has altered anything. The reference is good only until
// builder_ is reset.
JsonStateGraph& StateGraph::open_builder() {
  if (!builder_) throw PendingError(PyExc_RuntimeError, kAlreadyCompiled);
  return *builder_;
}

const JsonStateGraph& StateGraph::open_builder_for_drawing(const char* message) const {
  if (!builder_) throw PendingError(PyExc_RuntimeError, message);
  return *builder_;
}

namespace {

// The callable as its adapter shares it, entered in `callables`.
std::shared_ptr<const PyRef> shared_callable(Object callable, GraphReferences& references) {
  // The reference moves from `callable` into the shared PyRef, so the Python count stays as it
  // was. Copying the shared pointer later changes only its own count, not the Python object's.
  auto shared = std::make_shared<const PyRef>(PyRef::steal(callable.release()));
  references.callables.push_back(shared);
  return shared;
}

}  // namespace

void StateGraph::add_node(std::string name, Object func) {
  // Fetched first, so that a compiled graph throws before the callable is entered in references_.
  JsonStateGraph& builder = open_builder();
  // The name is needed twice, by the builder and by the adapter. Both arguments below are moved
  // from, in an order C++ leaves open, so each needs its own string.
  std::string node_name = name;
  builder.add_node(std::move(name), py_node_adapter(std::move(node_name), shared_callable(std::move(func), references_)));
}

void StateGraph::add_edge(std::string from, std::string to) { open_builder().add_edge(std::move(from), std::move(to)); }

void StateGraph::add_subgraph(std::string name, Shared<CompiledGraph> sub) {
  // The node goes in before the reference is recorded: if the builder is closed or add_node
  // throws, references_ gains no entry for a subgraph that was not embedded.
  open_builder().add_node(std::move(name), graph::subgraph_node(sub->native()));
  references_.subgraphs.push_back({PyRef::borrow(sub.object()), sub->embedding_marker()});
}

void StateGraph::add_conditional_edges(std::string from, Object router) {
  JsonStateGraph& builder = open_builder();
  builder.add_conditional_edges(std::move(from), py_router_adapter(shared_callable(std::move(router), references_)));
}

void StateGraph::interrupt_before(std::string node) { open_builder().interrupt_before(std::move(node)); }

void StateGraph::interrupt_after(std::string node) { open_builder().interrupt_after(std::move(node)); }

void StateGraph::set_entry(std::string node) { open_builder().set_entry(std::move(node)); }

CompiledGraph StateGraph::compile(std::optional<Object> checkpointer) {
  JsonStateGraph& builder = open_builder();
  // With no argument, checkpointer_of gets a null pointer. It runs before the builder is consumed,
  // so a throw here leaves the graph open too.
  std::shared_ptr<graph::Checkpointer> store = checkpointer_of(checkpointer ? checkpointer->get() : nullptr);
  // A compile that fails leaves the builder open, to be mended.
  auto native = std::move(builder).compile(std::move(store));
  // The references are handed over, not copied, and only once the native compile has succeeded.
  // From here the compiled graph alone reports them to the collector, which must not be shown one
  // owned reference twice; this object is left with an empty set.
  CompiledGraph compiled(std::move(native), std::exchange(references_, {}));
  // Last, because `builder` refers into what builder_ owns. From here open_builder throws.
  builder_.reset();
  return compiled;
}

// Follows the collector's protocol: a nonzero result from `visit` ends the walk at once and is
// returned as it is.
int StateGraph::traverse(visitproc visit, void* arg) const {
  if (int result = references_.traverse_subgraphs(visit, arg)) return result;
  return references_.traverse_callables(visit, arg);
}

// Breaks reference cycles, such as a node function that refers to its own graph. The object stays
// valid afterwards but acts as a compiled one: changes and drawings raise.
void StateGraph::clear() {
  builder_.reset();
  references_ = {};
}

std::string StateGraph::to_mermaid() const {
  const JsonStateGraph& builder =
      open_builder_for_drawing("graph already compiled \u2014 use CompiledGraph.to_mermaid");
  // Here definition() is the native builder's description of the graph, not the Python class
  // definition above. It is only read, so drawing runs no node and the graph can still be changed
  // and compiled.
  return graph::render_mermaid(graph::graph_topology(builder.definition()));
}

std::string StateGraph::to_ascii() const {
  const JsonStateGraph& builder = open_builder_for_drawing("graph already compiled \u2014 use CompiledGraph.to_ascii");
  return graph::render_ascii(graph::graph_topology(builder.definition()));
}

}  // namespace tarnwick::py
