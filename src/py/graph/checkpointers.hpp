// The checkpoint stores of `tarnwick.graph`: InMemoryCheckpointer,
// SqliteCheckpointer and PostgresCheckpointer, one class template over the
// three native stores (which share the store contract and differ in where
// checkpoints live). An object holds its store and never changes; every
// graph compiled with it shares the store (StateGraph.compile takes any
// class that yields kCheckpointerRole).
//
// The store's seven operations are methods too, on checkpoints as dicts
// (checkpoint_dict): for inspecting and repairing threads, and for moving
// them between stores. Each waits with the interpreter lock released; a
// durable store's list makes its dicts straight from the rows as they are
// read, with the lock held, and reads each row with it released (a
// Postgres row as a blocking call, answering Ctrl-C). A SQLite store's
// connection stays the list's until it returns: a call on that store from
// Python code run on the list's thread meanwhile (a finaliser, a signal
// handler) fails at once; a Postgres list keeps one pooled connection.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/json.hpp"
#include "binding/object.hpp"
#include "binding/role.hpp"
#include "tarnwick/graph/checkpoint.hpp"
#include "tarnwick/graph/postgres/postgres_checkpointer.hpp"
#include "tarnwick/graph/sqlite/sqlite_checkpointer.hpp"

namespace tarnwick::graph {
class StoredRows;
struct StoredRow;
}  // namespace tarnwick::graph

namespace tarnwick::py {

class ClassDef;

// Rows between two looks for a pending signal: Ctrl-C stops a long read.
inline constexpr std::size_t kRowsPerSignalCheck = 64;

// The next of a durable store's rows, read as its list reads them: with the
// lock released while the read goes to the file or the server (a server's
// row as a blocking call). False after the last.
bool next_row(graph::StoredRows& rows, graph::StoredRow& row);

// The store a graph is compiled with.
inline constexpr Role<std::shared_ptr<graph::Checkpointer>> kCheckpointerRole{"checkpointer", "Checkpointer"};

template <class Native>
struct CheckpointStore {
  std::shared_ptr<Native> native;

  static const ClassDef& definition();
  std::shared_ptr<graph::Checkpointer> checkpointer() const { return native; }

  void put(std::string thread_id, std::uint64_t step, BytesView state, std::optional<std::vector<std::string>> next_nodes,
           std::optional<std::vector<std::pair<std::string, graph::Json>>> pending_sends,
           std::optional<std::pair<std::string, graph::Json>> pending_interrupt,
           std::optional<std::uint64_t> ts_ms) const;
  Object latest(std::string thread_id) const;
  Object get_at_step(std::string thread_id, std::uint64_t step) const;
  Object list(std::string thread_id) const;
  std::uint64_t rewind_to(std::string thread_id, std::uint64_t target_step) const;
  void delete_thread(std::string thread_id) const;
  std::uint64_t fork_at(std::string thread_id, std::uint64_t source_step, std::string new_thread_id) const;
  // The settings a durable store was opened with.
  std::string path() const { return native->path(); }
  std::string thread_namespace() const { return native->thread_namespace(); }
  std::string repr() const;
};

using InMemoryCheckpointer = CheckpointStore<graph::InMemoryCheckpointer>;
using SqliteCheckpointer = CheckpointStore<graph::sqlite::SqliteCheckpointer>;
using PostgresCheckpointer = CheckpointStore<graph::postgres::PostgresCheckpointer>;

template <>
const ClassDef& InMemoryCheckpointer::definition();
template <>
const ClassDef& SqliteCheckpointer::definition();
template <>
const ClassDef& PostgresCheckpointer::definition();

// The store `object` yields, null for None; TypeError for anything else.
std::shared_ptr<graph::Checkpointer> checkpointer_of(PyObject* object);

}  // namespace tarnwick::py
