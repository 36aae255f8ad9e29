// A bounded pool of Postgres connections: at most `max_connections` open at
// once; a caller that finds none idle and the bound reached waits (in FIFO
// order, cancellably; an awaited caller's stackful task parks there without
// holding its thread) until one is returned. Connections open on demand,
// are reused unchanged while they stay usable, and close with the pool. A
// connection returned inside a transaction is rolled back first, and one
// left inside a statement (a cancelled wait) is closed, so the next user
// never meets another's transaction. An idle connection the server closed
// meanwhile (a restart) is noticed when taken and replaced, and run()
// runs an operation again, once, on a new connection when the old one
// failed before the server could have run any of it.
//
// A child of fork() makes a pool of its own on its first use: its permits
// anew, none of the parent's connections (their server sessions stay the
// parent's: the child neither uses them nor says farewell on them).
//
// The password of the connection string (and PGPASSWORD) is a credential:
// redacted from every error text of the pool and its connections.
//
// Thread safety: any thread may take and return connections at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/core/error.hpp"

#include "tarnwick/postgres/forks.hpp"
#include "tarnwick/postgres/pg_connection.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::postgres {

class PgPool {
 public:
  // Checks the connection string; throws core::Error::other("{prefix}: {}")
  // when libpq cannot read it (its text with the password redacted), and a
  // core::Error of kind kRefusedValue "{prefix}: nul byte found in provided
  // data at position: {}" when it holds a NUL, and "{prefix}:
  // max_connections must be at least 1" of the same kind for a bound of 0.
  // Opens nothing.
  PgPool(std::string dsn, std::size_t max_connections, std::string_view prefix);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // The bound of a pool whose owner names none: 4. A caller holds a
  // connection only for one statement or transaction, a round trip or
  // two, so a few carry thousands of callers; and the processes of an
  // application share the server's connections (100 by default) or a
  // pooler's (PgBouncer's 20 per database and user), which a bound that
  // grew with the processors would take alone on a large machine.
  static std::size_t default_max_connections();

  // A connection held for one operation; it goes back to the pool when the
  // lease ends, unless it can no longer be reused.
  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> connection, runtime::SemaphorePermit permit)
        : pool_(pool), connection_(std::move(connection)), permit_(std::move(permit)) {}
    Lease(Lease&&) = default;
    ~Lease();
    PgConnection& operator*() const { return *connection_; }
    PgConnection* operator->() const { return connection_.get(); }

   private:
    PgPool& pool_;
    std::unique_ptr<PgConnection> connection_;
    runtime::SemaphorePermit permit_;
  };

  // An idle connection, or a new one. Throws runtime::Cancelled while
  // waiting, core::Error::other("{prefix}: {}") when no connection opens.
  Lease take(std::string_view prefix);

  // work(PgConnection&) on a taken connection, and its result. When it
  // fails with a connection that failed before the server could have run
  // any of it (PgConnection::failed_before_server_ran: a connection the
  // server dropped between the checkout and the send), it runs once more
  // on a new connection; any other failure passes through.
  template <class Work>
  auto run(std::string_view prefix, Work&& work);

 private:
  // work(connection) on take()'s connection, and once more on a second
  // take()'s when the first failed before the server could have run any of it.
  template <class Take, class Work>
  static auto once_more_if_unsent(Take&& take, Work&& work);
  // What the pool holds in one process. A child of fork() makes its own
  // and leaves the parent's alone: a thread the child lacks may have held
  // its lock, and its connections are the parent's sessions.
  struct Shelf {
    explicit Shelf(std::size_t max_connections) : permits(max_connections) {}
    runtime::Semaphore permits;
    std::mutex idle_mutex;
    std::vector<std::unique_ptr<PgConnection>> idle;  // GUARDED_BY(idle_mutex)
  };
  // This process's shelf, made on the first use in a child of fork().
  Shelf& shelf();
  // An idle connection still open, begun for a new use; null when none is.
  std::unique_ptr<PgConnection> take_idle(Shelf& shelf);
  // A lease's connection back: idle again while it can be reused (a
  // transaction left open rolled back first) and the pool keeps fewer idle
  // than its bound, closed otherwise.
  void give_back(std::unique_ptr<PgConnection> connection) noexcept;

  const std::string dsn_;
  const std::size_t max_connections_;
  const std::unique_ptr<const service::Credentials> credentials_;
  ProcessOwn<Shelf> shelf_;
};

template <class Take, class Work>
auto PgPool::once_more_if_unsent(Take&& take, Work&& work) {
  {
    auto connection = take();
    try {
      return work(connection);
    } catch (const core::Error&) {
      if (!connection->failed_before_server_ran()) throw;
    }
  }
  auto fresh = take();
  return work(fresh);
}

template <class Work>
auto PgPool::run(std::string_view prefix, Work&& work) {
  return once_more_if_unsent([&] { return take(prefix); }, [&](Lease& lease) { return work(*lease); });
}

}  // namespace tarnwick::postgres
