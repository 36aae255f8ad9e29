// The graph's checkpoint store in a SQLite file: the contract of
// checkpoint.hpp, durable, shared by every graph and process that opens the
// file. Threads are keyed by (namespace, thread id): two graphs share a file
// through distinct namespaces.
//
// Each checkpoint is one row (stored_checkpoint.hpp), written by one
// statement, so a process killed at any moment leaves every thread at its
// last complete checkpoint; rewind_to and fork_at write in one transaction.
// The tables are versioned and made on first use; tables of a newer version
// are refused, never rewritten.
//
// A run holds its thread with a lock on a byte of the lock file beside the
// database ("{path}-tarnwick-runs"), which the system lets go when the run
// ends or its process dies, at once (so a SQLite lease needs no expiry nor
// renewal); a database without a file (":memory:") keeps its holds in the
// store object. The lock keeps live runs apart, but is no fence: its file
// may be removed or renamed away while a run holds it, and a second run
// then locks the thread in a new file. So the run that takes the lock also
// writes a token of its own into the thread's lease row (version 2 of the
// tables; version 1's gain the table in place), and each of its puts is
// written only while the lease holds that token, in the same statement:
// once another run has taken the thread, every put of the first fails with
// "checkpoint error: thread {} lost its hold: {}" and writes nothing. A run
// whose caller cancels it closes its lock at once (RunHold::let_go). A
// thread deleted loses its lease row too: a run holding it fails at its
// next put ("the thread was deleted").
//
// Every operation runs on the calling thread under the connection's lock; a
// caller cancelled while it waits (for the lock, or for a file another
// connection writes) stops with runtime::Cancelled and writes nothing. The
// write-ahead log is copied back into the file (checkpointed) by a
// connection of the store's own in the background, not inside the put
// that fills it (src/sqlite/wal_checkpoints.hpp): a crash loses no more.
// Failures are GraphError kCheckpoint: "checkpoint error: sqlite {step}:
// {SQLite's text}".
//
// Thread safety: any thread may call any operation at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/graph/checkpoint.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"

namespace tarnwick::graph::sqlite {

class SqliteCheckpointer final : public Checkpointer {
 public:
  // Opens (creating when missing) the database at `path` (a file path, a
  // "file:" URI or ":memory:") in write-ahead-log mode and makes the tables
  // when missing. A path holding a NUL is a GraphError of kind kRefusedValue
  // "checkpoint error: sqlite open: nul byte found in provided data at
  // position: {}".
  static std::shared_ptr<SqliteCheckpointer> open(std::string path, std::string thread_namespace);
  ~SqliteCheckpointer() override;

  // The settings it was opened with.
  const std::string& path() const noexcept;
  const std::string& thread_namespace() const noexcept;

  void put(Checkpoint checkpoint) override;
  std::optional<Checkpoint> latest(std::string_view thread_id) override;
  std::optional<Checkpoint> get_at_step(std::string_view thread_id, std::uint64_t step) override;
  std::vector<Checkpoint> list(std::string_view thread_id) override;
  // The rows list() reads, for a caller that makes values of its own from
  // them (stored_checkpoint.hpp). The connection is taken and the read
  // begun here, waiting (and cancelled) as every operation does; reading
  // the rows then waits for no other connection, but the object holds this
  // store's connection until it goes: every operation of the store on
  // another thread waits meanwhile, so read it at once, on one thread, and
  // drop it. One on the reading thread would wait for itself, so it fails
  // at once: "checkpoint error: sqlite {step}: the connection is in use by
  // rows being read on this thread".
  std::unique_ptr<StoredRows> list_rows(std::string_view thread_id) override;
  void delete_thread(std::string_view thread_id) override;
  std::unique_ptr<RunHold> hold_for_run(std::string_view thread_id) override;
  bool may_wait() const noexcept override { return true; }

 protected:
  void rewrite(Rewrite rewrite) override;

 private:
  struct Impl;
  explicit SqliteCheckpointer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::graph::sqlite
