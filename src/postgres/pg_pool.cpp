#include "tarnwick/postgres/pg_pool.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include "dsn_credentials.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/runtime/runtime.hpp"
#include "tarnwick/service/redaction.hpp"

namespace tarnwick::postgres {

PgPool::PgPool(std::string dsn, std::size_t max_connections, std::string_view prefix)
    : dsn_(std::move(dsn)),
      credentials_(std::make_unique<const service::Credentials>(dsn_credentials(dsn_))),
      permits_(max_connections) {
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

std::size_t PgPool::default_max_connections() { return 2 * runtime::available_parallelism().value_or(2); }

PgPool::Lease::~Lease() {
  if (!connection_) return;
  // A transaction its user left open (a failure between its statements)
  // is not the next user's.
  connection_->abandon_transaction();
  if (!connection_->is_reusable()) return;
  std::lock_guard lock(pool_.idle_mutex_);
  pool_.idle_.push_back(std::move(connection_));
}

std::unique_ptr<PgConnection> PgPool::open_unpooled(std::string_view prefix) const {
  return PgConnection::open(dsn_, prefix, *credentials_);
}

PgPool::Lease PgPool::take(std::string_view prefix) {
  runtime::SemaphorePermit permit = permits_.acquire();
  for (;;) {
    std::unique_ptr<PgConnection> idle;
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.empty()) break;
      idle = std::move(idle_.back());
      idle_.pop_back();
    }
    // One closed while it sat idle is dropped; the next one is tried.
    if (idle->is_alive()) {
      idle->begin_use();
      return Lease(*this, std::move(idle), std::move(permit));
    }
  }
  return Lease(*this, PgConnection::open(dsn_, prefix, *credentials_), std::move(permit));
}

}  // namespace tarnwick::postgres
