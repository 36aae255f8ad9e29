/*
 * Lends connections under a permit: take prefers an idle one and opens another only when none is
 * left, and the lease's destructor puts a reusable one back.
 */
#include "pg_pool.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include "tarnwick/core/error.hpp"

namespace tarnwick::stores::pgvector {

PgPool::PgPool(std::string dsn) : dsn_(std::move(dsn)) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn_.c_str(), &error);
  if (options == nullptr) {
    std::string text = error != nullptr ? error : "out of memory";
    // Freed only after its text is copied, and before the throw.
    PQfreemem(error);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    throw core::Error::other(fmt::format("pg pool: {}", text));
  }
  PQconninfoFree(options);
}

PgPool::Lease::~Lease() {
  // A moved-from lease holds no connection and returns nothing.
  if (!connection_ || !connection_->is_reusable()) return;
  std::lock_guard lock(pool_.idle_mutex_);
  pool_.idle_.push_back(std::move(connection_));
}

PgPool::Lease PgPool::take() {
  runtime::SemaphorePermit permit = permits_.acquire();
  for (;;) {
    std::unique_ptr<PgConnection> idle;
    {
      std::lock_guard lock(idle_mutex_);
      // Leaving the loop also releases the lock, so opening a connection does not block other
      // threads' returns.
      if (idle_.empty()) break;
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    // One closed while it sat idle is dropped; the next one is tried.
    if (idle->is_alive()) return Lease(*this, std::move(idle), std::move(permit));
  }
  return Lease(*this, PgConnection::open(dsn_), std::move(permit));
}

}  // namespace tarnwick::stores::pgvector
