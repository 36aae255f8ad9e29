/*
 * Turns a run's events, final states, history entries and checkpoints into Python dicts. The
 * `value` overloads convert single fields, and the dict makers put the results together in a fixed
 * order. Streamed events go through one visitor that picks the overload for the event held. Both
 * checkpoint calls end in `assemble`, which pairs its fields with keys made once by the
 * constructor. History entries carry the state as a converted value, while checkpoint dicts carry
 * its stored bytes.
 */
#include "graph_dicts.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/convert.hpp"
#include "binding/dict.hpp"
#include "binding/json.hpp"
#include "graph.hpp"

namespace tarnwick::py {

namespace {

using graph::Json;

template <class V>
Object value(const V& native) {
  return Object::steal(to_python(native));
}

// Overload resolution prefers this non-template over the template for a Json argument, so JSON
// goes through json_to_py.
Object value(const Json& json) { return Object::steal(json_to_py(json)); }

// A literal also matches the template, as a char array, at equal rank; the non-template wins, so
// literals convert as text.
Object value(const char* text) { return Object::steal(to_python(std::string_view(text))); }


// Event dicts: "type" first, then the event's fields in their fixed order.
Object event_dict(const graph::GraphEvent::GraphStart& event) {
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
Object event_dict(const graph::GraphEvent::Custom& event) {
  return dict_of({{"type", value("custom")}, {"node", value(event.node)}, {"name", value(event.name)},
                  {"payload", value(event.payload)}});
}
Object event_dict(const graph::GraphEvent::GraphEnd& event) {
  return dict_of({{"type", value("graph_end")}, {"thread_id", value(event.thread_id)}, {"steps", value(event.steps)}});
}

}  // namespace

// A run's final state: the dict of a JSON object, any other value wrapped
// as {"value": ...}.
Object final_state(const Json& state) {
  if (state.is_object()) return value(state);
  // A bare 3 gives {"value": 3}, the same dict as a state that is the object {"value": 3}; the
  // caller cannot tell them apart.
  return dict_of({{"value", value(state)}});
}

// A non-null `state` is used as the entry's state and spares the conversion; a null one has
// entry.state converted here.
Object history_entry(const graph::HistoryEntry& entry, const Object& thread_id, Object state) {
  Object interrupt = entry.pending_interrupt
                         ? dict_of({{"node", value(entry.pending_interrupt->node)},
                                    {"payload", value(entry.pending_interrupt->payload)}})
                         : Object::borrow(Py_None);
  return dict_of({
      {"thread_id", thread_id},
      {"step", value(entry.step)},
      {"state", state ? std::move(state) : value(entry.state)},
      {"next_nodes", value(entry.next_nodes)},
      {"pending_interrupt", std::move(interrupt)},
      {"ts_ms", value(entry.ts_ms)},
  });
}

namespace {

Object pair_of(const std::string& node, const Json& payload) {
  Object pair = Object::steal(PyTuple_New(2));
  if (!pair) throw PythonErrorSet{};
  // PyTuple_SetItem takes over the reference, even when it fails, hence the release(). If a
  // conversion throws first, `pair` still frees the partly filled tuple.
  PyTuple_SetItem(pair.get(), 0, value(node).release());
  PyTuple_SetItem(pair.get(), 1, value(payload).release());
  return pair;
}

}  // namespace

// The order of these names must match the order of `fields` in assemble, which joins the two by
// index alone.
CheckpointDicts::CheckpointDicts() {
  const char* const names[] = {"thread_id", "step", "state", "next_nodes", "pending_sends", "pending_interrupt",
                               "ts_ms"};
  for (std::size_t index = 0; index < std::size(names); ++index) keys_[index] = Object::steal(interned_str(names[index]));
}

namespace {

// Copies the bytes. An empty span, even one with a null pointer, gives an empty bytes object.
Object bytes_object(std::span<const std::uint8_t> bytes) {
  return Object::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace

Object CheckpointDicts::operator()(const graph::Checkpoint& checkpoint) const {
  return assemble(checkpoint, value(checkpoint.thread_id), value(checkpoint.step), bytes_object(checkpoint.state),
                  value(checkpoint.ts_ms));
}

// Step, state bytes and time come from the row as stored; only the next nodes, sends and interrupt
// are read from `decoded`. The thread id object is the caller's, so several rows can share one.
Object CheckpointDicts::operator()(const Object& thread_id, const graph::StoredRow& row,
                                   const graph::Checkpoint& decoded) const {
  return assemble(decoded, thread_id, value(row.step), bytes_object(row.state), value(row.ts_ms));
}

Object CheckpointDicts::assemble(const graph::Checkpoint& decoded, Object thread_id, Object step, Object state,
                                 Object ts_ms) const {
  Object sends = Object::steal(PyList_New(static_cast<Py_ssize_t>(decoded.pending_sends.size())));
  if (!sends) throw PythonErrorSet{};
  Py_ssize_t index = 0;
  for (const auto& send : decoded.pending_sends) {
    PyList_SetItem(sends.get(), index++, pair_of(send.node, send.update).release());
  }
  const Object fields[] = {
      std::move(thread_id),
      std::move(step),
      std::move(state),
      value(decoded.next_nodes),
      std::move(sends),
      decoded.pending_interrupt ? pair_of(decoded.pending_interrupt->node, decoded.pending_interrupt->payload)
                                : Object::borrow(Py_None),
      std::move(ts_ms),
  };
  Object dict = DictBuilder().release();
  for (std::size_t field = 0; field < std::size(fields); ++field) {
    // A conversion that returned null is caught here, before PyDict_SetItem could be handed a null
    // value.
    if (!fields[field]) throw PythonErrorSet{};
    if (PyDict_SetItem(dict.get(), keys_[field].get(), fields[field].get()) != 0) throw PythonErrorSet{};
  }
  return dict;
}

Object event_dict(const graph::GraphEvent& event) {
  return std::visit([](const auto& value) { return event_dict(value); }, event.value);
}

}  // namespace tarnwick::py
