// What the checkpointer (postgres_checkpointer.cpp) and its runs' leases
// (lease_hold.cpp) share: the store's state, and the parameters and results
// of its statements.
//
// Thread safety: as the store's (any thread, at once); a LeaseBook's fields
// are guarded by its mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/graph/postgres/postgres_checkpointer.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"
#include "tarnwick/postgres/forks.hpp"
#include "tarnwick/postgres/pg_pool.hpp"

namespace tarnwick::graph::postgres {

using tarnwick::postgres::PgConnection;
using tarnwick::postgres::PgParam;
using tarnwick::postgres::PgPool;
using tarnwick::postgres::PgRows;

[[noreturn]] void fail(std::string_view step, std::string_view cause);

// Postgres text cannot hold a NUL, and libpq would cut the parameter there
// (the call would read or write another thread): one is refused with
// "checkpoint error: postgres key: the {what} holds a NUL character, ...".
PgParam text_param(std::string_view text, std::string_view what);
// Unsigned 64-bit numbers are kept bit for bit in a signed BIGINT.
PgParam int64_param(std::uint64_t value);
// A column of text results as a bigint; "postgres read: ..." otherwise.
std::int64_t column_int64(const PgRows& rows, int row, int column);

// The seven parameters of a checkpoint's INSERT, in column order; the
// state's bytes are lent: `checkpoint` must outlive the statement.
std::array<PgParam, 7> insert_params(const PgParam& thread_namespace, const Checkpoint& checkpoint);

// One statement, prepared on its connection's first use of it.
PgRows run_one(PgConnection& connection, std::string_view step, const char* sql, std::span<const PgParam> params);

// Makes the tables of a new database, or checks the version of existing ones.
void prepare_tables(PgConnection& connection, std::string_view dsn_host);

struct PostgresCheckpointer::Impl : std::enable_shared_from_this<Impl> {
  std::string dsn;
  std::string thread_namespace;
  PgParam namespace_param;
  std::chrono::milliseconds lease;
  PgPool pool;
  // Set once the tables were made or checked on one of the pool's
  // connections; until then every operation tries first (several at once
  // meet under the schema's lock).
  std::atomic<bool> tables_ready{false};

  Impl(std::string dsn_, std::string thread_namespace_, std::chrono::milliseconds lease_,
       std::optional<std::size_t> max_connections);

  // The tokens of this process's live holds of the store, renewed together
  // by one task while there are any, and the keys of the holds let go of
  // whose release is still on its way (a take of one waits for it).
  struct LeaseBook {
    std::mutex mutex;
    std::set<std::int64_t> live_tokens;     // guarded by mutex
    bool is_renewing = false;               // guarded by mutex
    std::multiset<std::string> releasing;  // guarded by mutex
  };
  // This process's book. A child of fork() makes its own on first use and
  // leaves the parent's as the fork left it: the parent's renewal task is
  // not in the child (nor is a thread that may have held the book's lock),
  // and the parent's holds are not the child's to renew or give back.
  LeaseBook& leases() {
    return lease_book.get([] { return LeaseBook(); });
  }
  tarnwick::postgres::ProcessOwn<LeaseBook> lease_book;

  std::array<PgParam, 2> thread_params(std::string_view thread_id) const {
    return {namespace_param, text_param(thread_id, "thread id")};
  }

  // A pooled connection, the tables made or checked first.
  PgPool::Lease take_ready();

  // body(connection) on a pooled connection; failures as checkpoint errors.
  template <class Body>
  auto with_connection(Body&& body) {
    return as_checkpoint_error([&] {
      PgPool::Lease connection = take_ready();
      return body(*connection);
    });
  }

  // The thread's latest checkpoint, if any.
  std::optional<Checkpoint> read_latest(std::string_view thread_id);
  // The checkpoints a select of the stored columns reads.
  std::vector<Checkpoint> select(std::string_view step, const char* sql, std::span<const PgParam> params,
                                 std::string_view thread_id);
};

}  // namespace tarnwick::graph::postgres
