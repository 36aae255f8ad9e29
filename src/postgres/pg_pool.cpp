#include "tarnwick/postgres/pg_pool.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include "dsn_credentials.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/service/redaction.hpp"

namespace tarnwick::postgres {

PgPool::PgPool(std::string dsn, std::size_t max_connections, std::string_view prefix)
    : dsn_(std::move(dsn)),
      max_connections_(max_connections),
      credentials_(std::make_unique<const service::Credentials>(dsn_credentials(dsn_))) {
  if (max_connections == 0) {
    throw core::Error(core::ErrorKind::kRefusedValue, fmt::format("{}: max_connections must be at least 1", prefix));
  }
  // libpq reads the string up to its first NUL and would connect where
  // the part before it points (another database, a cut password).
  if (const std::size_t nul = dsn_.find('\0'); nul != std::string::npos) {
    throw core::Error(core::ErrorKind::kRefusedValue,
                      fmt::format("{}: nul byte found in provided data at position: {}", prefix, nul));
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn_.c_str(), &error);
  if (options == nullptr) {
    std::string text = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    throw core::Error::other(fmt::format("{}: {}", prefix, credentials_->redact(std::move(text))));
  }
  PQconninfoFree(options);
}

PgPool::~PgPool() = default;

std::size_t PgPool::default_max_connections() { return 4; }

PgPool::Shelf& PgPool::shelf() {
  return shelf_.get([&] { return Shelf(max_connections_); });
}

PgPool::Lease::~Lease() {
  if (connection_ && connection_->is_inherited()) {
    // Taken before a fork, from the parent's shelf, whose lock a thread the
    // child lacks may hold: its permit is kept, never given back there.
    try {
      (void)new runtime::SemaphorePermit(std::move(permit_));
    } catch (...) {
      // No memory: given back after all.
    }
    connection_.reset();  // closed without a word to the server
    return;
  }
  // Before the permit goes: a waiter woken by it finds the connection idle.
  if (connection_) pool_.give_back(std::move(connection_));
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) noexcept {
  // A transaction its user left open (a failure between its statements)
  // is not the next user's.
  connection->abandon_transaction();
  if (!connection->is_reusable()) return;
  Shelf& own = shelf();
  std::lock_guard lock(own.idle_mutex);
  // No more idle than the pool could lease at once.
  if (own.idle.size() < max_connections_) own.idle.push_back(std::move(connection));
}

std::unique_ptr<PgConnection> PgPool::take_idle(Shelf& own) {
  for (;;) {
    std::unique_ptr<PgConnection> idle;
    {
      std::lock_guard lock(own.idle_mutex);
      if (own.idle.empty()) return nullptr;
      idle = std::move(own.idle.back());
      own.idle.pop_back();
    }
    // One closed while it sat idle is dropped; the next one is tried.
    if (idle->is_alive()) {
      idle->begin_use();
      return idle;
    }
  }
}

PgPool::Lease PgPool::take(std::string_view prefix) {
  Shelf& own = shelf();
  runtime::SemaphorePermit permit = own.permits.acquire();
  if (std::unique_ptr<PgConnection> idle = take_idle(own)) return Lease(*this, std::move(idle), std::move(permit));
  return Lease(*this, PgConnection::open(dsn_, prefix, *credentials_), std::move(permit));
}

}  // namespace tarnwick::postgres
