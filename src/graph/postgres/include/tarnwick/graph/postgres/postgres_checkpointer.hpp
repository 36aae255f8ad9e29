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
// version are refused, never rewritten, and version 1's (no leases) gain
// the lease table in place.
//
// A run holds its thread with a lease kept in the database, not with
// anything of a session's: a row per thread holding the run's token (a
// random 64-bit number), the puts it has made and an expiry by the
// server's clock. Why: a session lock ties the run to one connection for
// its life, outside the pool's bound (2,000 runs, 2,000 sessions), it
// cannot pass through a pooler in transaction mode, and it dies with its
// session, so a restart or a terminated backend failed every run in flight.
//  - Taken by one statement: a thread without a lease, or whose lease has
//    expired, is taken; otherwise "checkpoint error: thread {} is running
//    elsewhere", at once.
//  - Fenced: every put names the token and the count of the run's puts in
//    the statement that writes, which counts it up and renews the lease; the
//    lease's row stays locked until the write commits, so a take-over waits
//    for it or finds it done. A put that finds another token writes nothing
//    and fails with "checkpoint error: thread {} lost its hold: {}", as does
//    every later one: two runs never interleave a thread's history.
//  - Renewed while the run lives, by its puts and by one task of the store
//    that renews all its live leases every third of the lease time; given
//    back (expired at once) when the run ends, and at once when its caller
//    cancels it (RunHold::let_go). A holder that dies without giving it back
//    loses it when it expires: the lease time, 30 s by default (a
//    constructor argument), long enough that a busy or briefly cut-off
//    holder renews well before, short enough that a crashed worker's thread
//    is taken over soon.
//  - Deleted: delete_thread removes the thread's lease with its
//    checkpoints, held or not; a run holding it writes nothing more and
//    fails at its next put with "lost its hold: the thread was deleted".
//  - Forks: a child of fork() made while a run holds a lease has the run's
//    token but none of its renewal: a run that goes on in the child writes
//    nothing ("lost its hold: the run went on in a child of fork(), ..."),
//    and the child neither renews nor gives back the parent's leases. The
//    child's own runs take leases, and the pool connections, of its own.
//  - Restarts: a put whose connection fails (the server restarted, the
//    backend terminated, a pooler restarted) is sent again on a new
//    connection, backing off, until the lease time has passed; the count
//    tells whether a put whose reply was lost went in, so none is written
//    twice. A run whose put cannot land by then fails with "lost its hold".
//  - Failure cases: a holder paused (stopped, swapped out) past its lease
//    loses the thread to a second run and fails at its next put; a holder's
//    clock plays no part (the server's decides expiry); a server whose
//    clock jumps forward expires leases early, with the same outcome.
//
// Operations take a pooled connection and run on the calling thread; every
// wait (for a connection, for the server) answers the caller's cancellation
// with runtime::Cancelled, and the server's statement is cancelled too.
// Failures are GraphError kCheckpoint: "checkpoint error: postgres {step}:
// {the server's or libpq's text}".
//
// Thread safety: any thread may call any operation at once.
#pragma once

#include <chrono>
#include <cstddef>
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
  static constexpr std::chrono::milliseconds kDefaultLease{30'000};
  // Below this a lease could lapse between two renewals of a busy store.
  static constexpr std::chrono::milliseconds kMinimumLease{300};

  // Builds a pool of at most `max_connections` (default
  // PgPool::default_max_connections()) from `dsn` (libpq URL or key/value
  // form; TLS as its sslmode asks), connects, and makes or checks the
  // tables. `lease`: how long a run's hold outlives its last renewal;
  // shorter than kMinimumLease is refused (kRefusedValue).
  static std::shared_ptr<PostgresCheckpointer> connect(std::string dsn, std::string thread_namespace,
                                                       std::chrono::milliseconds lease = kDefaultLease,
                                                       std::optional<std::size_t> max_connections = std::nullopt);
  // The same store connecting on its first operation (an object rebuilt
  // from its settings, as an unpickled one is): only the DSN is read now.
  static std::shared_ptr<PostgresCheckpointer> connect_on_first_use(
      std::string dsn, std::string thread_namespace, std::chrono::milliseconds lease = kDefaultLease,
      std::optional<std::size_t> max_connections = std::nullopt);
  ~PostgresCheckpointer() override;

  // The settings it was connected with (the DSN holds its credentials).
  const std::string& dsn() const noexcept;
  const std::string& thread_namespace() const noexcept;
  std::chrono::milliseconds lease() const noexcept;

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

 public:
  // Opaque; shared with the tasks that renew and give back leases.
  struct Impl;

 private:
  explicit PostgresCheckpointer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::graph::postgres
