// A bounded pool of Postgres connections: at most `max_connections` open at
// once; a caller that finds none idle and the bound reached waits (in FIFO
// order, cancellably) until one is returned. Connections open on demand,
// are reused unchanged while they stay usable, and close with the pool. A
// connection returned inside a transaction is rolled back first, and one
// left inside a statement (a cancelled wait) is closed, so the next user
// never meets another's transaction.
//
// Thread safety: any thread may take and return connections at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/postgres/pg_connection.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::postgres {

class PgPool {
 public:
  // Checks the connection string; throws core::Error::other("{prefix}: {}")
  // when libpq cannot read it. Opens nothing. REQUIRES: max_connections > 0.
  PgPool(std::string dsn, std::size_t max_connections, std::string_view prefix);

  // Twice the processors this process may run on (4 when unknown).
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

 private:
  const std::string dsn_;
  runtime::Semaphore permits_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // GUARDED_BY(idle_mutex_)
};

}  // namespace tarnwick::postgres
