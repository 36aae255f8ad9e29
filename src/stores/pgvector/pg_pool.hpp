// A bounded pool of Postgres connections: at most kMaxConnections open at
// once; a caller that finds none idle and the bound reached waits (in FIFO
// order, cancellably) until one is returned. Connections open on demand,
// are reused unchanged while they stay usable, and close with the pool.
//
// Thread safety: any thread may take and return connections at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pg_connection.hpp"
#include "tarnwick/runtime/semaphore.hpp"

namespace tarnwick::stores::pgvector {

class PgPool {
 public:
  static constexpr std::size_t kMaxConnections = 10;

  // Checks the connection string; throws core::Error::other("pg pool: {}")
  // when libpq cannot read it. Opens nothing.
  explicit PgPool(std::string dsn);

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
  // waiting, core::Error::other("pgvector: {}") when no connection opens.
  Lease take();

 private:
  const std::string dsn_;
  runtime::Semaphore permits_{kMaxConnections};
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // GUARDED_BY(idle_mutex_)
};

}  // namespace tarnwick::stores::pgvector
