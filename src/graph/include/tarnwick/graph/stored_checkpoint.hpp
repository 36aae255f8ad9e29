// What the durable checkpoint stores (graph/sqlite, graph/postgres) share:
// the columns a checkpoint is stored in, their schema version and the texts
// of their own refusals (a run's lease on its thread is each store's own).
//
// A stored checkpoint is one row: the thread's namespace and id, the step,
// the state's MessagePack bytes as they are, the frontier and the interrupt
// as MessagePack of JSON values (a Send's update may nest as deep as a
// state), and the timestamp. Rows are kept in the order they were put.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/graph/checkpoint.hpp"
#include "tarnwick/graph/error.hpp"

namespace tarnwick::graph {

// The version of the stores' tables. A store meeting a higher one refuses
// to touch it (a newer release wrote it); a lower one is migrated in place.
// 2 added the threads' leases (a table of its own; the rows of 1 unchanged).
inline constexpr std::int64_t kCheckpointSchemaVersion = 2;

// [next_nodes, [[node, update], ...]]
std::vector<std::uint8_t> encode_frontier(const Checkpoint& checkpoint);
// [node, payload]; nullopt when the checkpoint has no interrupt.
std::optional<std::vector<std::uint8_t>> encode_interrupt(const Checkpoint& checkpoint);
// Fill the checkpoint's frontier lists and interrupt from their columns.
// Throws GraphError::checkpoint("stored checkpoint: {}") for bytes that are
// not what encode_* writes.
void decode_frontier(std::span<const std::uint8_t> bytes, Checkpoint& into);
void decode_interrupt(std::span<const std::uint8_t> bytes, Checkpoint& into);

// One stored row as the store's client holds it: the state, frontier and
// interrupt are views of the client's own memory, valid until the next row
// is read. An empty interrupt is none (no interrupt encodes to nothing).
struct StoredRow {
  std::uint64_t step = 0;
  std::span<const std::uint8_t> state;
  std::span<const std::uint8_t> frontier;
  std::span<const std::uint8_t> interrupt;
  std::uint64_t ts_ms = 0;
};

// A thread's rows in stored order, read one at a time: for a caller that
// makes values of its own from each row (the Python binding's dicts), so
// that a state is copied once, from the client's memory into them, rather
// than through a Checkpoint first.
class StoredRows {
 public:
  virtual ~StoredRows() = default;
  // Reads the next row into `row`; false after the last. Throws GraphError
  // kCheckpoint as the store's list would.
  virtual bool next(StoredRow& row) = 0;
  // True when next() reads the store's file as it goes, rather than a
  // result already in memory: its caller may let other work run meanwhile.
  virtual bool reads_as_it_goes() const noexcept { return false; }
  // True when next() may wait for a server's reply rather than a file: a
  // caller that lets other work run meanwhile reads it as a blocking call.
  virtual bool waits_on_server() const noexcept { return false; }
};

// The checkpoint of thread `thread_id` that `row` holds; throws as decode_*.
Checkpoint checkpoint_of(const StoredRow& row, std::string_view thread_id);

// One key of (namespace, thread id), the namespace's length first, so that
// ("ab", "c") and ("a", "bc") are two keys: what the stores lock a thread by.
std::string thread_key(std::string_view thread_namespace, std::string_view thread_id);

// Runs a store's operation, reporting its failures as the graph does: a
// core error of the connection (an Other naming its step) becomes the
// checkpoint variant with that text; the graph's own errors and a
// cancellation pass as they are.
template <class Body>
auto as_checkpoint_error(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const GraphError&) {
    throw;
  } catch (const core::Error& error) {
    // A refused value stays one, whoever refused it.
    const core::ErrorKind kind =
        error.kind() == core::ErrorKind::kRefusedValue ? error.kind() : core::ErrorKind::kOther;
    throw GraphError::checkpoint(std::string(error.text().empty() ? error.display_text() : error.text()), kind);
  }
}

// "checkpoint error: thread {} is running elsewhere"
GraphError thread_running_elsewhere(std::string_view thread_id);
// "checkpoint error: thread {} lost its hold: {cause}"
GraphError thread_lost_its_hold(std::string_view thread_id, std::string_view cause);
// The refusal of tables written by a newer release, naming where they are.
GraphError newer_checkpoint_schema(std::string_view store, std::int64_t found);
// The refusal of a checkpoint table whose schema version is gone.
GraphError damaged_checkpoint_schema(std::string_view store);

}  // namespace tarnwick::graph
