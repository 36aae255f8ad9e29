// The thread operations of a compiled graph: its history and the edits of
// its checkpoint store, each with the interpreter lock released while the
// store works (a durable store's history row by row, as its list reads
// them, the objects of each made with the lock held).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/json_msgpack.hpp"
#include "bridge.hpp"
#include "checkpointers.hpp"
#include "graph.hpp"
#include "graph_dicts.hpp"
#include "tarnwick/core/msgpack_form.hpp"
#include "tarnwick/graph/graph.hpp"
#include "tarnwick/graph/history_reading.hpp"
#include "tarnwick/graph/json_state.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"

namespace tarnwick::py {

namespace {

// A history entry whose state is its dict already (state_object), or else its
// JSON value, converted when the entry's dict is made.
struct ObjectEntry : graph::HistoryEntry {
  Object state_object;
};

Object dict_of(const graph::HistoryEntry& entry, const Object& thread_id) { return history_entry(entry, thread_id); }
Object dict_of(ObjectEntry& entry, const Object& thread_id) {
  return history_entry(entry, thread_id, std::move(entry.state_object));
}

// The list of a history's dicts. Every entry names the same thread: one str
// serves them all.
template <class Entry>
Object history_list(std::vector<Entry>& history, const std::string& thread_id) {
  const Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(history.size())));
  if (!list) throw PythonErrorSet{};
  const Object thread = Object::steal(to_python(thread_id));
  if (!thread) throw PythonErrorSet{};
  Py_ssize_t index = 0;
  for (Entry& entry : history) PyList_SetItem(list.get(), index++, dict_of(entry, thread).release());
  return list;
}

// The state of a stored row: its dict made straight from the bytes. Anything
// else (bytes refused, a state that is no map, a failure of the
// interpreter's) is read again the established way, into a JSON value: a
// refusal then has that reading's text, and a failure of the interpreter's
// comes where json_to_py raises it, after every row was read.
void decode_state(std::span<const std::uint8_t> bytes, ObjectEntry& entry) {
  try {
    Object state = Object::steal(msgpack_json_to_py(bytes));
    if (PyDict_CheckExact(state.get())) {
      entry.state_object = std::move(state);
      return;
    }
  } catch (const core::MsgpackError&) {
    // Refused below, in the established words.
  } catch (const PythonErrorSet&) {
    PyErr_Clear();
  }
  entry.state = graph::decode_graph_state(bytes);
}

// The history of a durable store's thread, its states' dicts made from the
// rows as they are read (each row read as the store's list reads it), by
// the rule that CompiledGraph::state_history follows: a state's bytes are
// copied once, into its objects, and the row's memory is then the next
// row's.
Object history_of_rows(graph::StoredRows& rows, const std::string& thread_id) {
  std::vector<ObjectEntry> history;
  try {
    graph::HistoryReading reading;
    graph::Checkpoint fields;
    graph::StoredRow row;
    for (std::size_t count = 1; next_row(rows, row); ++count) {
      graph::decode_frontier(row.frontier, fields);
      fields.pending_interrupt.reset();
      if (!row.interrupt.empty()) graph::decode_interrupt(row.interrupt, fields);
      if (reading.takes(row.step)) {
        try {
          ObjectEntry entry{{{}, row.step, {}, std::move(fields.next_nodes), std::move(fields.pending_interrupt),
                             row.ts_ms},
                            {}};
          decode_state(row.state, entry);
          history.push_back(std::move(entry));
        } catch (const graph::GraphError& error) {
          reading.refused(error.detail());
        }
      }
      if (count % kRowsPerSignalCheck == 0 && PyErr_CheckSignals() != 0) throw PythonErrorSet{};
    }
    reading.check(thread_id);
  } catch (const core::Error& error) {
    // As block_on raises the store's failures.
    throw PendingError(exception_class_of(error, PyExc_RuntimeError), std::string(error.display_text()));
  }
  graph::HistoryReading::sort(history);
  return history_list(history, thread_id);
}

}  // namespace

Object CompiledGraph::state_history(std::string thread_id) const {
  const std::shared_ptr<const JsonCompiledGraph>& graph = native();
  if (const auto rows = block_on([&] { return graph->checkpointer()->list_rows(thread_id); })) {
    return history_of_rows(*rows, thread_id);
  }
  // The in-memory store's checkpoints, decoded where they are. The native
  // states all go together once every entry's objects are made: the next
  // history's states then take their memory again, block for block (a state
  // let go as its str was made left a block a little too small for the next
  // str, and more fresh pages).
  std::vector<graph::HistoryEntry> history = block_on([&] { return graph->state_history(thread_id); });
  return history_list(history, thread_id);
}

std::uint64_t CompiledGraph::rewind_to(std::string thread_id, std::uint64_t target_step) const {
  return block_on([&, store = native()->checkpointer()] { return store->rewind_to(thread_id, target_step); },
                  PyExc_ValueError);
}

std::uint64_t CompiledGraph::fork_at(std::string thread_id, std::uint64_t source_step,
                                     std::string new_thread_id) const {
  return block_on(
      [&, store = native()->checkpointer()] { return store->fork_at(thread_id, source_step, new_thread_id); },
      PyExc_ValueError);
}

void CompiledGraph::clear_thread(std::string thread_id) const {
  block_on([&, store = native()->checkpointer()] { store->delete_thread(thread_id); });
}

}  // namespace tarnwick::py
