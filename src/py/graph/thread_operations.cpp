// The thread operations of a compiled graph: its history and the edits of
// its checkpoint store, each with the interpreter lock released while the
// store works.
#include <cstdint>
#include <string>
#include <vector>

#include "binding/convert.hpp"
#include "bridge.hpp"
#include "graph.hpp"
#include "graph_dicts.hpp"
#include "tarnwick/graph/graph.hpp"

namespace tarnwick::py {

Object CompiledGraph::state_history(std::string thread_id) const {
  const std::vector<graph::HistoryEntry> history =
      block_on([&, graph = native()] { return graph->state_history(thread_id); });
  const Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(history.size())));
  if (!list) throw PythonErrorSet{};
  // Every entry names the same thread: one str serves them all.
  const Object thread = Object::steal(to_python(thread_id));
  if (!thread) throw PythonErrorSet{};
  Py_ssize_t index = 0;
  // The native states all go together once every entry's objects are made:
  // the next history's states then take their memory again, block for block
  // (a state let go as its str was made left a block a little too small
  // for the next str, and more fresh pages).
  for (const auto& entry : history) PyList_SetItem(list.get(), index++, history_entry(entry, thread).release());
  return list;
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
