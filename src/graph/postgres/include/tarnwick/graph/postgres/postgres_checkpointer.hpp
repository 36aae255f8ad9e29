// The graph's checkpoint store in PostgreSQL: the contract of
// checkpoint.hpp, durable, shared by every graph, process and machine that
// connects to the database. Threads are keyed by (namespace, thread id):
// two graphs share a database through distinct namespaces.
//
// Each checkpoint is one row (stored_checkpoint.hpp), written by one
// statement, so a process killed at any moment leaves every thread at its
// last complete checkpoint; rewind_to and fork_at write in one transaction.
// The tables are versioned and made on first use (under an advisory lock,
// so that workers connecting at once do not collide); tables of a newer
// version are refused, never rewritten.
//
// A run holds its thread with a session advisory lock, keyed by a 64-bit
// hash of (namespace, thread id), on a pooled session it keeps for its life;
// the server lets go of it when the run ends or the session or process
// dies. The run's puts go through that session alone, which never
// reconnects: once it has ended (terminated, a restart of the server, a
// proxy's timeout), so that another run may take the thread, every put of
// the run fails with "checkpoint error: thread {} lost its hold: {}" and
// writes nothing.
//
// Operations take a pooled connection and run on the calling thread; every
// wait (for a connection, for the server) answers the caller's cancellation
// with runtime::Cancelled, and the server's statement is cancelled too.
// Failures are GraphError kCheckpoint: "checkpoint error: postgres {step}:
// {the server's or libpq's text}".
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

namespace tarnwick::graph::postgres {

class PostgresCheckpointer final : public Checkpointer {
 public:
  // Builds a pool from `dsn` (libpq URL or key/value form; TLS as its
  // sslmode asks), connects, and makes or checks the tables.
  static std::shared_ptr<PostgresCheckpointer> connect(std::string dsn, std::string thread_namespace);
  // The same store connecting on its first operation (an object rebuilt
  // from its settings, as an unpickled one is): only the DSN is read now.
  static std::shared_ptr<PostgresCheckpointer> connect_on_first_use(std::string dsn, std::string thread_namespace);
  ~PostgresCheckpointer() override;

  // The settings it was connected with (the DSN holds its credentials).
  const std::string& dsn() const noexcept;
  const std::string& thread_namespace() const noexcept;

  void put(Checkpoint checkpoint) override;
  std::optional<Checkpoint> latest(std::string_view thread_id) override;
  std::optional<Checkpoint> get_at_step(std::string_view thread_id, std::uint64_t step) override;
  std::vector<Checkpoint> list(std::string_view thread_id) override;
  // The rows list() reads, for a caller that makes values of its own from
  // them (stored_checkpoint.hpp): the select is sent here and its rows come
  // one at a time as they are read, on a pooled connection kept until the
  // last (or until the object goes). Each read waits for the server, and
  // answers the cancellation of the thread that reads, as every wait does.
  std::unique_ptr<StoredRows> list_rows(std::string_view thread_id) override;
  void delete_thread(std::string_view thread_id) override;
  std::unique_ptr<RunHold> hold_for_run(std::string_view thread_id) override;
  bool may_wait() const noexcept override { return true; }

 protected:
  void rewrite(Rewrite rewrite) override;

 private:
  struct Impl;
  explicit PostgresCheckpointer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::graph::postgres
