/*
 * Binds the graph builder, the compiled graph, its event stream and the fan-out command to Python.
 * A StateGraph collects nodes, edges and routers in a native builder, wrapping Python callables in
 * adapters and noting them in a GraphReferences; compile() moves both into a CompiledGraph and
 * closes the builder. A run converts the state dict to JSON while the interpreter lock is held,
 * works on native values, and converts the result or each event back to a dict. Both graph classes
 * report their Python references to the cycle collector, and the compiled one withholds its
 * callables while something else, such as a run, also owns the native graph.
 */
#include "graph.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "binding/bind.hpp"
#include "binding/json.hpp"
#include "bridge.hpp"
#include "graph_adapters.hpp"
#include "tarnwick/graph/drawing.hpp"
#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/runtime/channel.hpp"
#include "tarnwick/runtime/runtime.hpp"

namespace tarnwick::py {

namespace {

using graph::Json;

constexpr const char kModule[] = "tarnwick.graph";
// Raised for a change tried on a closed builder. The drawing methods pass messages of their own,
// which name the CompiledGraph method to use instead.
constexpr const char kAlreadyCompiled[] = "graph already compiled";

// ---- results -----------------------------------------------------------------

Object new_dict() {
  Object dict = Object::steal(PyDict_New());
  // A null result means CPython has already set the exception; PythonErrorSet unwinds the C++
  // frames without replacing it.
  if (!dict) throw PythonErrorSet{};
  return dict;
}

// One key of a dict made by dict_of, with its value already converted.
using Field = std::pair<const char*, Object>;

// A dict with `fields` inserted in order.
Object dict_of(std::initializer_list<Field> fields) {
  Object dict = new_dict();
  for (const auto& [key, value] : fields) {
    // The dict takes its own reference to the value, so the field still releases the one it holds.
    // On failure the half-filled dict is released as `dict` goes out of scope.
    if (PyDict_SetItemString(dict.get(), key, value.get()) != 0) throw PythonErrorSet{};
  }
  return dict;
}

// The general conversion. The two overloads below are chosen over it for JSON values and string
// literals, because a non-template function wins when the match is equally good.
template <class V>
Object value(const V& native) {
  return Object::steal(to_python(native));
}

// Without this overload a Json argument would go to the template and so to to_python instead of
// json_to_py.
Object value(const Json& json) { return Object::steal(json_to_py(json)); }

// Catches string literals. The template would deduce an array type, char[12] for "graph_start",
// but array-to-pointer conversion still counts as an exact match, so this function is preferred.
Object value(const char* text) { return Object::steal(to_python(std::string_view(text))); }

// A run's final state: the dict of a JSON object, any other value wrapped
// as {"value": ...}.
Object final_state(const Json& state) {
  // A state of {"n": 1} comes back as that dict, while a bare 5 comes back as {"value": 5}; Python
  // callers thus get a dict from invoke and resume either way.
  if (state.is_object()) return value(state);
  return dict_of({{"value", value(state)}});
}

Object history_entry(const graph::HistoryEntry& entry) {
  // The key is present in every entry, with None when no interrupt is pending, so Python code can
  // read it without testing for it first.
  Object interrupt = entry.pending_interrupt
                         ? dict_of({{"node", value(entry.pending_interrupt->node)},
                                    {"payload", value(entry.pending_interrupt->payload)}})
                         : Object::borrow(Py_None);
  return dict_of({
      {"thread_id", value(entry.thread_id)},
      {"step", value(entry.step)},
      {"state", value(entry.state)},
      {"next_nodes", value(entry.next_nodes)},
      {"pending_interrupt", std::move(interrupt)},
      {"ts_ms", value(entry.ts_ms)},
  });
}

// Event dicts: "type" first, then the event's fields in their fixed order.
Object event_dict(const graph::GraphEvent::GraphStart& event) {
  // GraphStreamSpec::convert picks among these overloads by the type of the event. An alternative
  // added to the event variant needs an overload here too, or the visit no longer compiles.
  return dict_of({{"type", value("graph_start")}, {"thread_id", value(event.thread_id)}});
}
Object event_dict(const graph::GraphEvent::NodeStart& event) {
  return dict_of({{"type", value("node_start")}, {"node", value(event.node)}, {"step", value(event.step)}});
}
Object event_dict(const graph::GraphEvent::NodeEnd& event) {
  return dict_of({{"type", value("node_end")}, {"node", value(event.node)}, {"step", value(event.step)},
                  {"update", value(event.update)}});
}
Object event_dict(const graph::GraphEvent::NodeError& event) {
  return dict_of({{"type", value("node_error")}, {"node", value(event.node)}, {"step", value(event.step)},
                  {"error", value(event.error)}});
}
Object event_dict(const graph::GraphEvent::Interrupt& event) {
  return dict_of({{"type", value("interrupt")}, {"node", value(event.node)}, {"step", value(event.step)},
                  {"payload", value(event.payload)}});
}
// Unlike the other events tied to a node, this one has no "step" key; it has a "name" instead.
Object event_dict(const graph::GraphEvent::Custom& event) {
  return dict_of({{"type", value("custom")}, {"node", value(event.node)}, {"name", value(event.name)},
                  {"payload", value(event.payload)}});
}
Object event_dict(const graph::GraphEvent::GraphEnd& event) {
  // The key here is "steps", where the node events use "step".
  return dict_of({{"type", value("graph_end")}, {"thread_id", value(event.thread_id)}, {"steps", value(event.steps)}});
}

// ---- docstrings ----------------------------------------------------------------

constexpr std::string_view kSendDoc =
    "Fan-out command: run node `goto` with a per-invocation state override.\n"
    "\n"
    "Return a list of these under \"__sends__\" in a node's result to trigger\n"
    "parallel sub-invocations of `goto`, each on a copy of the state with its\n"
    "own `update` merged in:\n"
    "\n"
    "    def split(state):\n"
    "        return {\n"
    "            \"__update__\": {\"items\": state[\"items\"]},\n"
    "            \"__sends__\": [Send(\"worker\", {\"item\": item}) for item in state[\"items\"]],\n"
    "        }\n"
    "\n"
    "A Send anywhere else (returned by a router, under \"__goto__\" or inside an\n"
    "update) fails the run.";

constexpr std::string_view kStateGraphDoc =
    "A builder of state graphs whose nodes are Python callables.\n"
    "\n"
    "The state is always a JSON object (a `dict`): nodes receive it and return\n"
    "updates that are merged into it. The builder may be shared across threads,\n"
    "since it holds only thread-safe values and reference-counted Python callables.";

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

// ---- Send ----------------------------------------------------------------------

const ClassDef& Send::definition() {
  using Bind = py::Bind<Send>;
  // A local static is initialised once, on the first call, and later calls return the same object.
  static const ClassDef definition = Bind::class_def(kModule, "Send", kSendDoc, {
      Bind::constructor<&Send::create>("(goto, update)"),
      Bind::getter<&Send::goto_node>("goto"),
      Bind::getter<&Send::update>("update"),
      Bind::repr<&Send::repr>(),
  });
  return definition;
}

// Nothing is checked or converted here: `update` is kept as the Python object it was given, so
// later changes to that object show through the Send.
Send Send::create(std::string goto_node, Object update) { return Send{std::move(goto_node), std::move(update)}; }

std::string Send::repr() const {
  // Stays in the text if str() fails or its result has no UTF-8 form, as with a string holding a
  // lone surrogate, so that repr still gives something printable.
  std::string update_text = "?";
  const Object text = Object::steal(PyObject_Str(update.get()));
  if (text) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length);
    // The UTF-8 buffer belongs to `text`, so the bytes are copied out while that object is alive.
    // The explicit length keeps embedded NUL characters.
    if (utf8 != nullptr) update_text.assign(utf8, static_cast<std::size_t>(length));
  }
  // Either call above may have left an exception set. CPython reports a SystemError when a
  // function returns a result with an exception pending, so it is dropped here.
  if (PyErr_Occurred()) PyErr_Clear();
  // Send("worker", {"item": 1}) prints as Send(goto='worker', update={'item': 1}).
  return fmt::format("Send(goto='{}', update={})", goto_node, update_text);
}

// ---- GraphStream ---------------------------------------------------------------

Object GraphStreamSpec::convert(Item&& item) {
  const graph::GraphEvent& event = item.value();  // a failure rethrows
  // The generic lambda is instantiated for each alternative of the variant, and overload
  // resolution finds the matching event_dict at compile time.
  return std::visit([](const auto& value) { return event_dict(value); }, event.value);
}

// ---- CompiledGraph ---------------------------------------------------------------

int GraphReferences::traverse_subgraphs(visitproc visit, void* arg) const {
  // These are the Python graph objects embedded by add_subgraph, not their native graphs.
  // Reporting them lets the collector follow a cycle that runs through a nested graph.
  for (const Embedded& subgraph : subgraphs) {
    if (int result = subgraph.object.visit(visit, arg)) return result;
  }
  return 0;
}

int GraphReferences::traverse_callables(visitproc visit, void* arg) const {
  // The list mirrors what the adapters hold: shared_callable enters each callable here as it is
  // given to an adapter. A callable that skipped the list would hide any cycle through it.
  for (const auto& callable : callables) {
    if (int result = callable->visit(visit, arg)) return result;
  }
  return 0;
}

// Called by StateGraph::compile, which hands over the references together with the native graph
// they belong to.
CompiledGraph::CompiledGraph(std::shared_ptr<const JsonCompiledGraph> graph, GraphReferences references)
    : graph_(std::move(graph)), references_(std::move(references)) {}

// Returns a reference to the member, so code that outlasts the current call or gives up the
// interpreter lock must copy the pointer first, as the `graph = native()` captures do.
const std::shared_ptr<const JsonCompiledGraph>& CompiledGraph::native() const {
  if (!graph_) throw PendingError(PyExc_RuntimeError, "graph was cleared by the garbage collector");
  return graph_;
}

int CompiledGraph::traverse(visitproc visit, void* arg) const {
  if (int result = references_.traverse_subgraphs(visit, arg)) return result;
  // add_subgraph stores a marker beside every embedded graph, so this count, less the object's own
  // share, is the number of embeddings.
  const long embeddings = embedded_by_.use_count() - 1;
  // Each embedding also accounts for one share of the native graph. Embedded once, the marker
  // counts 2, embeddings is 1 and graph_ counts 2, so the callables are reported. A running invoke
  // or stream captures one more share, the numbers differ, and the callables go unreported for
  // this pass. This depends on add_subgraph always adding marker and native share together.
  if (graph_.use_count() != 1 + embeddings) return 0;
  return references_.traverse_callables(visit, arg);
}

void CompiledGraph::clear() {
  // From here native() raises, so Python code that runs while the references below are released
  // cannot start a new run on this object.
  graph_.reset();
  references_ = {};
}

const ClassDef& CompiledGraph::definition() {
  using Bind = py::Bind<CompiledGraph>;
  // These methods are bound without kExclusive, unlike the ones that change a StateGraph: they are
  // const and the runs copy the pointer they need.
  static const ClassDef definition = Bind::class_def(kModule, "CompiledGraph", "", {
      Bind::method<&CompiledGraph::invoke>(
          "invoke", "invoke($self, state, thread_id=None)\n--\n\n"
                    "Synchronously run the graph. Releases the GIL for the duration."),
      Bind::method<&CompiledGraph::resume>(
          "resume", "resume($self, thread_id, update=None)\n--\n\n"
                    "Resume an interrupted graph. `update` is merged into the checkpointed state\n"
                    "via the reducer before execution continues."),
      Bind::method<&CompiledGraph::stream>(
          "stream", "stream($self, state, thread_id=None)\n--\n\n"
                    "Start streaming graph execution. Returns a `GraphStream` that is both an\n"
                    "iterator (`for ev in compiled.stream(state)`) and iterable. Each yielded\n"
                    "item is a `dict` describing one `GraphEvent`."),
      Bind::method<&CompiledGraph::state_history>("state_history", kStateHistoryDoc),
      Bind::method<&CompiledGraph::rewind_to>(
          "rewind_to", "rewind_to($self, thread_id, target_step)\n--\n\n"
                       "Drop checkpoints with `step > target_step`. The retained checkpoint\n"
                       "at `target_step` becomes the new latest; next `resume()` picks up\n"
                       "from there. Returns the number of checkpoints dropped. Raises\n"
                       "`ValueError` if `thread_id` has no checkpoint at `target_step`."),
      Bind::method<&CompiledGraph::fork_at>(
          "fork_at", "fork_at($self, thread_id, source_step, new_thread_id)\n--\n\n"
                     "Copy `thread_id` checkpoints with `step <= source_step` into\n"
                     "`new_thread_id`. The new thread becomes an independent timeline\n"
                     "branching off the original at `source_step`. Returns the number\n"
                     "of checkpoints copied. Raises `ValueError` if `thread_id` has no\n"
                     "checkpoint at `source_step` OR `new_thread_id` already has checkpoints."),
      Bind::method<&CompiledGraph::clear_thread>("clear_thread", kClearThreadDoc),
      Bind::method<&CompiledGraph::to_mermaid>(
          "to_mermaid", "to_mermaid($self)\n--\n\nRender the compiled graph as Mermaid `graph TD`."),
      Bind::method<&CompiledGraph::to_ascii>(
          "to_ascii", "to_ascii($self)\n--\n\nPlain-text adjacency listing of the compiled graph."),
  });
  return definition;
}

namespace {

// Runs `run` (a run of the graph, owning what it uses) on this thread, where
// the engine runs a graph's loop and its single nodes, unless an event loop
// runs here: an async node's asyncio.run would then fail, so the run goes to
// a runtime worker and this thread waits for it.
template <class Run>
Json run_graph(Run run) {
  if (!has_running_event_loop()) return block_on(run);
  // Capturing `run` by reference is sound because get() waits for the worker before this frame is
  // left. `run` itself is moved to another thread, which is why it must own its state. get() also
  // brings a failure of the run back to this thread.
  return block_on([&run] { return runtime::spawn(std::move(run)).get(); });
}

}  // namespace

Object CompiledGraph::invoke(Dict state, std::optional<std::string> thread_id) const {
  // Converted before the run starts, while the interpreter lock is held. The run then has a JSON
  // copy, and later changes to the caller's dict do not reach it.
  Json initial = py_dict_to_json_object(state.get());
  // The captured copy of the pointer keeps the native graph alive for the whole run, even if this
  // object is cleared, and it is what traverse() sees as an extra owner. The lambda is mutable so
  // that the state and thread id can be moved on into the engine.
  const Json final = run_graph([graph = native(), initial = std::move(initial), thread_id = std::move(thread_id)]() mutable {
    return graph->invoke(std::move(initial), std::move(thread_id));
  });
  return final_state(final);
}

Object CompiledGraph::resume(std::string thread_id, std::optional<Dict> update) const {
  // An omitted update becomes an empty object rather than null, so the engine is given a JSON
  // object in both cases.
  Json merged = update ? py_dict_to_json_object(update->get()) : Json::object();
  const Json final = run_graph([graph = native(), thread_id = std::move(thread_id), merged = std::move(merged)] {
    return graph->resume(thread_id, merged);
  });
  return final_state(final);
}

GraphStream CompiledGraph::stream(Dict state, std::optional<std::string> thread_id) const {
  Json initial = py_dict_to_json_object(state.get());
  runtime::shared_runtime();
  // The task below takes the sending end and the returned stream the receiving end; after this
  // call nothing else holds either of them.
  auto [events, receiver] = runtime::channel<graph::StreamItem>(kGraphStreamCapacity);
  // A root token of its own: the run goes on whatever happens to this call,
  // until the stream that owns it is dropped.
  auto producer = runtime::spawn_detached([graph = native(), initial = std::move(initial), thread_id = std::move(thread_id),
                           events = std::move(events)]() mutable {
    graph->stream_task(std::move(initial), std::move(thread_id), std::move(events));
  });
  // Returns without waiting for the run. A run that fails therefore does not raise here; the
  // failure travels as a stream item and is rethrown by GraphStreamSpec::convert when that item is
  // read.
  return GraphStream(std::move(receiver), producer.token());
}

Object CompiledGraph::state_history(std::string thread_id) const {
  // The reference capture of thread_id is valid because block_on returns only once the call is
  // done. The whole history is native data by then, and the Python objects are made afterwards.
  const std::vector<graph::HistoryEntry> history =
      block_on([&, graph = native()] { return graph->state_history(thread_id); });
  // A list made with a size starts with empty slots, which the loop has to fill before the list is
  // handed to Python.
  const Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(history.size())));
  if (!list) throw PythonErrorSet{};
  Py_ssize_t index = 0;
  // PyList_SetItem takes over the reference it is given, hence release(). If an entry fails to
  // convert, the exception releases the list, and CPython skips the slots still empty.
  for (const auto& entry : history) PyList_SetItem(list.get(), index++, history_entry(entry).release());
  return list;
}

std::uint64_t CompiledGraph::rewind_to(std::string thread_id, std::uint64_t target_step) const {
  // A failure in the store surfaces as ValueError, for instance when there is no checkpoint at
  // target_step. native() is evaluated while the capture is made, before block_on is entered, so a
  // cleared graph still raises RuntimeError. With checkpoints at steps 0 to 5, a target of 3 drops
  // steps 4 and 5 and returns 2.
  return block_on([&, store = native()->checkpointer()] { return store->rewind_to(thread_id, target_step); },
                  PyExc_ValueError);
}

std::uint64_t CompiledGraph::fork_at(std::string thread_id, std::uint64_t source_step,
                                     std::string new_thread_id) const {
  // Source and new thread live in the same store, the one the graph was compiled with. As in
  // rewind_to, a refusal by the store becomes ValueError.
  return block_on(
      [&, store = native()->checkpointer()] { return store->fork_at(thread_id, source_step, new_thread_id); },
      PyExc_ValueError);
}

void CompiledGraph::clear_thread(std::string thread_id) const {
  // No exception type is passed, so a store failure is raised as block_on's default and not as the
  // ValueError of the two methods above.
  block_on([&, store = native()->checkpointer()] { store->delete_thread(thread_id); });
}

std::string CompiledGraph::to_mermaid() const {
  // Goes through native(), so drawing a cleared graph raises RuntimeError.
  return graph::render_mermaid(graph::graph_topology(native()->definition()));
}

std::string CompiledGraph::to_ascii() const { return graph::render_ascii(graph::graph_topology(native()->definition())); }

// ---- StateGraph ------------------------------------------------------------------

const ClassDef& StateGraph::definition() {
  using Bind = py::Bind<StateGraph>;
  // Every method that changes the builder is bound with kExclusive, and a new one needs it as
  // well; the two drawing methods only read. The defaults 16 and 25 have to be spelled in the
  // constructor's signature text, because a pointer to create() carries no default arguments.
  static const ClassDef definition = Bind::class_def(kModule, "StateGraph", kStateGraphDoc, {
      Bind::constructor<&StateGraph::create>("(max_parallel=16, recursion_limit=25)"),
      Bind::method<&StateGraph::add_node, kExclusive>("add_node", kAddNodeDoc),
      Bind::method<&StateGraph::add_edge, kExclusive>("add_edge", "add_edge($self, from, to)\n--\n\n"),
      Bind::method<&StateGraph::add_subgraph, kExclusive>("add_subgraph", kAddSubgraphDoc),
      Bind::method<&StateGraph::add_conditional_edges, kExclusive>(
          "add_conditional_edges",
          "add_conditional_edges($self, from, router)\n--\n\n"
          "Conditional edges: `router` is a Python callable `dict -> str | list[str]`."),
      Bind::method<&StateGraph::interrupt_before, kExclusive>(
          "interrupt_before", "interrupt_before($self, node)\n--\n\n"),
      Bind::method<&StateGraph::interrupt_after, kExclusive>(
          "interrupt_after", "interrupt_after($self, node)\n--\n\n"),
      Bind::method<&StateGraph::set_entry, kExclusive>("set_entry", "set_entry($self, node)\n--\n\n"),
      Bind::method<&StateGraph::compile, kExclusive>(
          "compile", "compile($self)\n--\n\n"
                     "Compile the graph. Moves ownership \u2014 subsequent `add_*` calls raise."),
      Bind::method<&StateGraph::to_mermaid>(
          "to_mermaid", "to_mermaid($self)\n--\n\n"
                        "Render the graph as a Mermaid `graph TD` flowchart string. Conditional\n"
                        "edges appear as dashed arrows to a `{?}` diamond \u2014 concrete targets\n"
                        "only known at runtime."),
      Bind::method<&StateGraph::to_ascii>(
          "to_ascii", "to_ascii($self)\n--\n\nRender the graph as a plain-text adjacency listing."),
  });
  return definition;
}

StateGraph StateGraph::create(std::uint64_t max_parallel, std::uint64_t recursion_limit) {
  StateGraph created;
  // A null builder_ means a closed graph, so the builder must be set before the object is handed
  // out. The reducer is fixed here: every graph built from Python merges updates with
  // json_state_reducer.
  created.builder_ = std::make_shared<JsonStateGraph>(graph::json_state_reducer, max_parallel, recursion_limit);
  return created;
}

JsonStateGraph& StateGraph::open_builder() {
  // builder_ is null after compile() or clear(). The mutating methods come through here before
  // they record anything, so a refused call leaves references_ as it was.
  if (!builder_) throw PendingError(PyExc_RuntimeError, kAlreadyCompiled);
  return *builder_;
}

// The const counterpart of open_builder: the drawing methods may not change the graph, and each
// supplies its own message.
const JsonStateGraph& StateGraph::open_builder_for_drawing(const char* message) const {
  if (!builder_) throw PendingError(PyExc_RuntimeError, message);
  return *builder_;
}

namespace {

// The callable as its adapter shares it, entered in `callables`.
std::shared_ptr<const PyRef> shared_callable(Object callable, GraphReferences& references) {
  // The Python reference moves from `callable` into one PyRef without a change in its count. The
  // adapter and references_ then share that PyRef, so there is a single Python reference for
  // traverse to report, however many C++ owners there are.
  auto shared = std::make_shared<const PyRef>(PyRef::steal(callable.release()));
  references.callables.push_back(shared);
  return shared;
}

}  // namespace

void StateGraph::add_node(std::string name, Object func) {
  // Fetched first so that a closed builder raises before shared_callable adds an entry to
  // references_.
  JsonStateGraph& builder = open_builder();
  // The name is needed twice, as the node's key and by the adapter. C++ leaves the order in which
  // the arguments below are evaluated open, so without this copy the adapter could be given a
  // string that was already moved from.
  std::string node_name = name;
  builder.add_node(std::move(name), py_node_adapter(std::move(node_name), shared_callable(std::move(func), references_)));
}

void StateGraph::add_edge(std::string from, std::string to) { open_builder().add_edge(std::move(from), std::move(to)); }

void StateGraph::add_subgraph(std::string name, Shared<CompiledGraph> sub) {
  // The node shares the native graph directly and does not go through the Python object when it
  // runs. An embedded graph that has been cleared raises from native() before the parent is
  // changed.
  open_builder().add_node(std::move(name), graph::subgraph_node(sub->native()));
  // Recorded only once the builder has accepted the node. The object reference keeps the Python
  // graph, and so its callables, within the collector's view; the marker tells the embedded graph
  // that one more share of its native graph is accounted for. Leaving the marker out would make
  // its traverse() withhold its callables for as long as it is embedded.
  references_.subgraphs.push_back({PyRef::borrow(sub.object()), sub->embedding_marker()});
}

void StateGraph::add_conditional_edges(std::string from, Object router) {
  JsonStateGraph& builder = open_builder();
  // The router is held in the same way as a node's callable, through the adapter and references_.
  // No copy of `from` is needed, because the adapter is not given it.
  builder.add_conditional_edges(std::move(from), py_router_adapter(shared_callable(std::move(router), references_)));
}

void StateGraph::interrupt_before(std::string node) { open_builder().interrupt_before(std::move(node)); }

void StateGraph::interrupt_after(std::string node) { open_builder().interrupt_after(std::move(node)); }

void StateGraph::set_entry(std::string node) { open_builder().set_entry(std::move(node)); }

CompiledGraph StateGraph::compile() {
  // A compile that fails leaves the builder open, to be mended.
  auto native = std::move(open_builder()).compile();
  // The callables and embedded graphs now belong with the native graph, so the builder gives up
  // its list. std::exchange leaves references_ definitely empty, and no reference is reported by
  // both objects.
  CompiledGraph compiled(std::move(native), std::exchange(references_, {}));
  // Comes last because this is what closes the graph: the std::move above only let compile()
  // consume the builder's contents, while builder_ itself stayed set. An exception before this
  // point therefore does not mark the graph as compiled.
  builder_.reset();
  return compiled;
}

int StateGraph::traverse(visitproc visit, void* arg) const {
  // No use count is tested here, unlike in CompiledGraph::traverse: builder_ is not handed to a
  // run, so no run can own the callables as well. After compile() the lists are empty and nothing
  // is visited.
  if (int result = references_.traverse_subgraphs(visit, arg)) return result;
  return references_.traverse_callables(visit, arg);
}

void StateGraph::clear() {
  // The builder's adapters share the callables with references_, so a cycle is broken only when
  // both are dropped. Later calls find the graph closed.
  builder_.reset();
  references_ = {};
}

std::string StateGraph::to_mermaid() const {
  const JsonStateGraph& builder =
      open_builder_for_drawing("graph already compiled \u2014 use CompiledGraph.to_mermaid");
  // Draws the builder as it stands, before compile() has looked at it, so a graph still under
  // construction can be inspected.
  return graph::render_mermaid(graph::graph_topology(builder.definition()));
}

std::string StateGraph::to_ascii() const {
  const JsonStateGraph& builder = open_builder_for_drawing("graph already compiled \u2014 use CompiledGraph.to_ascii");
  return graph::render_ascii(graph::graph_topology(builder.definition()));
}

}  // namespace tarnwick::py
