#include "tarnwick/graph/postgres/postgres_checkpointer.hpp"

#include "checkpointer_impl.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "tarnwick/core/error.hpp"
#include "tarnwick/graph/error.hpp"
#include "tarnwick/graph/stored_checkpoint.hpp"
#include "tarnwick/postgres/pg_pool.hpp"
#include "tarnwick/postgres/schema_lock.hpp"

namespace tarnwick::graph::postgres {
namespace {

using tarnwick::postgres::kInt8Oid;
using tarnwick::postgres::kTextOid;
using tarnwick::postgres::Oid;
using tarnwick::postgres::PgCommand;
using tarnwick::postgres::schema_lock_statement;
using tarnwick::postgres::SchemaLock;

constexpr Oid kByteaOid = 17;

// Advisory-lock keys: the schema's is postgres/schema_lock.hpp's; a fork's
// target by a 64-bit hash with a seed of its own. Advisory locks are the
// database's, while the tables are the schema's first in the search path:
// the key names that schema, so that stores in two schemas keep apart.
constexpr const char kLockTarget[] =
    "SELECT pg_advisory_xact_lock("
    "hashtextextended(COALESCE(current_schema(), '') || '.' || $1, 1952543345))";

constexpr const char kBegin[] = "BEGIN ISOLATION LEVEL READ COMMITTED";
constexpr const char kCommit[] = "COMMIT";
constexpr const char kVersionTable[] =
    "CREATE TABLE IF NOT EXISTS tarnwick_checkpoint_schema (version BIGINT NOT NULL)";
// 0: a database without the tables yet.
constexpr const char kReadVersion[] = "SELECT COALESCE(MAX(version), 0)::BIGINT FROM tarnwick_checkpoint_schema";
constexpr const char kWriteVersion[] = "INSERT INTO tarnwick_checkpoint_schema (version) VALUES ($1)";
// seq keeps the order of puts within a thread: one thread's rows are
// written by one run at a time.
constexpr const char kTable[] = R"(CREATE TABLE tarnwick_checkpoints (
    seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    namespace TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    step BIGINT NOT NULL,
    state BYTEA NOT NULL,
    frontier BYTEA NOT NULL,
    interrupt BYTEA,
    ts_ms BIGINT NOT NULL
))";
constexpr const char kIndex[] =
    "CREATE INDEX tarnwick_checkpoints_thread ON tarnwick_checkpoints (namespace, thread_id, seq)";
// get_at_step's: a thread's rows of one step in the order they were put.
// Added to the tables of version 1 where missing, without a new version:
// releases that do not know it still open them, and their writes keep it
// up to date. Made only when missing: an index made, even one there
// already, first locks the table against writes.
constexpr const char kStepIndex[] =
    "CREATE INDEX IF NOT EXISTS tarnwick_checkpoints_step ON tarnwick_checkpoints (namespace, thread_id, step, seq)";
// Which of the table and that index the search path finds.
// A thread's lease (added in version 2; version 1's rows are read as they
// are): the token of the run holding it, the puts that run has made under
// it, and when it ends unless renewed, by the server's clock (the holders'
// clocks need not agree).
constexpr const char kLeaseTable[] = R"(CREATE TABLE IF NOT EXISTS tarnwick_checkpoint_leases (
    namespace TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    token BIGINT NOT NULL,
    puts BIGINT NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (namespace, thread_id)
))";
// The renewal's, which names a store's live tokens.
constexpr const char kLeaseTokenIndex[] =
    "CREATE INDEX IF NOT EXISTS tarnwick_checkpoint_leases_token ON tarnwick_checkpoint_leases (token)";
constexpr const char kSchemaObjects[] =
    "SELECT (to_regclass('tarnwick_checkpoints') IS NOT NULL)::TEXT,"
    " (to_regclass('tarnwick_checkpoints_step') IS NOT NULL)::TEXT";

constexpr const char kInsert[] =
    "INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
    "VALUES ($1, $2, $3, $4, $5, NULLIF($6, '\\x'::BYTEA), $7)";
// The selects' columns are read by read_row, in their binary forms: a
// state's bytes come as they are stored, not doubled into hexadecimal text
// for the server to write and us to read. An absent interrupt reads as no
// bytes, which no interrupt encodes to.
constexpr const char kLatest[] =
    "SELECT step, state, frontier, COALESCE(interrupt, '\\x'::BYTEA), ts_ms"
    " FROM tarnwick_checkpoints WHERE namespace = $1 AND thread_id = $2 "
    "ORDER BY seq DESC LIMIT 1";
constexpr const char kAtStep[] =
    "SELECT step, state, frontier, COALESCE(interrupt, '\\x'::BYTEA), ts_ms"
    " FROM tarnwick_checkpoints WHERE namespace = $1 AND thread_id = $2 AND step = $3 "
    "ORDER BY seq LIMIT 1";
constexpr const char kList[] =
    "SELECT step, state, frontier, COALESCE(interrupt, '\\x'::BYTEA), ts_ms"
    " FROM tarnwick_checkpoints WHERE namespace = $1 AND thread_id = $2 ORDER BY seq";
constexpr const char kAny[] =
    "SELECT EXISTS (SELECT 1 FROM tarnwick_checkpoints WHERE namespace = $1 AND thread_id = $2)::TEXT";
constexpr const char kDelete[] = "DELETE FROM tarnwick_checkpoints WHERE namespace = $1 AND thread_id = $2";
// A thread deleted loses its lease too, held or not: a run holding it then
// finds no lease to fence its puts with, and writes nothing more.
constexpr const char kDeleteLease[] =
    "DELETE FROM tarnwick_checkpoint_leases WHERE namespace = $1 AND thread_id = $2";

}  // namespace

[[noreturn]] void fail(std::string_view step, std::string_view cause) {
  throw GraphError::checkpoint(fmt::format("postgres {}: {}", step, cause));
}

PgParam text_param(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    throw GraphError::checkpoint(
        fmt::format("postgres key: the {} holds a NUL character, which Postgres text cannot store", what),
        core::ErrorKind::kRefusedValue);
  }
  return {std::string(text), kTextOid};
}

PgParam int64_param(std::uint64_t value) {
  return {std::to_string(static_cast<std::int64_t>(value)), kInt8Oid};
}

namespace {

// A bytea parameter in its binary form: the bytes as they are.
PgParam bytea_param(std::span<const std::uint8_t> bytes) {
  return {std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), kByteaOid, true};
}

// The same, lent rather than copied: `bytes` must outlive the statement.
PgParam lent_bytea_param(std::span<const std::uint8_t> bytes) {
  return {{}, kByteaOid, true, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

std::string_view column_text(const PgRows& rows, int row, int column) {
  const std::optional<std::string_view> value = rows.value(row, column);
  if (!value) fail("read", fmt::format("column {} is NULL", column));
  return *value;
}

}  // namespace

std::int64_t column_int64(const PgRows& rows, int row, int column) {
  const std::string_view text = column_text(rows, row, column);
  std::int64_t number = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc()) {
    fail("read", fmt::format("column {} is not a bigint", column));
  }
  return number;
}

namespace {

// A column of binary results: a bigint's eight bytes, most significant first.
std::int64_t binary_int64(const PgRows& rows, int row, int column) {
  const std::string_view bytes = column_text(rows, row, column);
  if (rows.column_type(column) != kInt8Oid || bytes.size() != sizeof(std::uint64_t)) {
    fail("read", fmt::format("column {} is not a bigint", column));
  }
  std::uint64_t number = 0;
  for (const char byte : bytes) number = number << 8 | static_cast<std::uint8_t>(byte);
  return static_cast<std::int64_t>(number);
}

std::span<const std::uint8_t> binary_bytes(const PgRows& rows, int row, int column) {
  if (rows.column_type(column) != kByteaOid) fail("read", fmt::format("column {} is not a bytea", column));
  const std::string_view bytes = column_text(rows, row, column);
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A row of the selects, read from binary results: views of the result.
StoredRow read_row(const PgRows& rows, int row) {
  StoredRow stored;
  stored.step = static_cast<std::uint64_t>(binary_int64(rows, row, 0));
  stored.state = binary_bytes(rows, row, 1);
  stored.frontier = binary_bytes(rows, row, 2);
  stored.interrupt = binary_bytes(rows, row, 3);
  stored.ts_ms = static_cast<std::uint64_t>(binary_int64(rows, row, 4));
  return stored;
}

// The rows of one select, read from its result after the connection went
// back to the pool.
class PostgresRows final : public StoredRows {
 public:
  explicit PostgresRows(PgRows rows) : rows_(std::move(rows)) {}

  bool next(StoredRow& row) override {
    if (next_ >= rows_.row_count()) return false;
    row = read_row(rows_, next_++);
    return true;
  }

 private:
  PgRows rows_;
  int next_ = 0;
};

// The rows of a list, read from the server one at a time on a connection
// kept until the last: each row's memory is freed (and reused by the next)
// as soon as its reader has made its own values from it, and the reader
// works while the server still sends.
class StreamedRows final : public StoredRows {
 public:
  explicit StreamedRows(PgPool::Lease lease) : lease_(std::move(lease)) {}

  bool next(StoredRow& row) override {
    return as_checkpoint_error([&] {
      current_.reset();
      if (is_done_) return false;
      current_ = lease_->next_row();
      is_done_ = !current_;
      if (is_done_) return false;
      row = read_row(*current_, 0);
      return true;
    });
  }
  bool reads_as_it_goes() const noexcept override { return true; }
  bool waits_on_server() const noexcept override { return true; }

 private:
  bool is_done_ = false;
  // A reader gone before the last row leaves the connection inside the
  // statement: the lease then closes it rather than pooling it.
  PgPool::Lease lease_;
  std::optional<PgRows> current_;
};

}  // namespace

std::array<PgParam, 7> insert_params(const PgParam& thread_namespace, const Checkpoint& checkpoint) {
  const std::optional<std::vector<std::uint8_t>> interrupt = encode_interrupt(checkpoint);
  return {thread_namespace,
          text_param(checkpoint.thread_id, "thread id"),
          int64_param(checkpoint.step),
          // The state, the most of a row's bytes, is lent: the checkpoint
          // outlives the statement.
          lent_bytea_param(checkpoint.state),
          bytea_param(encode_frontier(checkpoint)),
          // No bytes: an absent interrupt, stored as NULL (no interrupt
          // encodes to nothing).
          interrupt ? bytea_param(*interrupt) : bytea_param({}),
          int64_param(checkpoint.ts_ms)};
}

PgRows run_one(PgConnection& connection, std::string_view step, const char* sql, std::span<const PgParam> params) {
  const PgCommand command[] = {{sql, params, step}};
  return std::move(connection.run_pipeline(command).front());
}

void prepare_tables(PgConnection& connection, std::string_view dsn_host) {
  const PgCommand start[] = {
      {kBegin, {}, "postgres schema"},
      {schema_lock_statement(SchemaLock::kCheckpoints), {}, "postgres schema"},
      {kVersionTable, {}, "postgres schema"},
      {kReadVersion, {}, "postgres schema"},
      {kSchemaObjects, {}, "postgres schema"},
  };
  // A failure from here on leaves the transaction to the lease, which rolls
  // it back before the connection is reused.
  const std::vector<PgRows> found = connection.run_pipeline(start);
  const std::int64_t version = column_int64(found[3], 0, 0);
  const bool has_table = column_text(found[4], 0, 0) == "true";
  const bool has_step_index = column_text(found[4], 0, 1) == "true";
  if (version > kCheckpointSchemaVersion) throw newer_checkpoint_schema(dsn_host, version);
  if (version == 0 && has_table) throw damaged_checkpoint_schema(dsn_host);
  const PgParam written[] = {int64_param(kCheckpointSchemaVersion)};
  std::vector<PgCommand> rest;
  if (version == 0) {
    rest.push_back({kTable, {}, "postgres schema"});
    rest.push_back({kIndex, {}, "postgres schema"});
  }
  if (!has_step_index) rest.push_back({kStepIndex, {}, "postgres schema"});
  // Version 1 had no leases: its rows stay as they are, and the table is added.
  if (version < kCheckpointSchemaVersion) {
    rest.push_back({kLeaseTable, {}, "postgres schema"});
    rest.push_back({kLeaseTokenIndex, {}, "postgres schema"});
    rest.push_back({kWriteVersion, written, "postgres schema"});
  }
  rest.push_back({kCommit, {}, "postgres schema"});
  connection.run_pipeline(rest);
}


PostgresCheckpointer::Impl::Impl(std::string dsn_, std::string thread_namespace_, std::chrono::milliseconds lease_,
                                 std::optional<std::size_t> max_connections)
    : dsn(std::move(dsn_)),
      thread_namespace(std::move(thread_namespace_)),
      namespace_param(text_param(thread_namespace, "namespace")),
      lease(lease_),
      pool(dsn, max_connections.value_or(PgPool::default_max_connections()), "postgres pool") {}

PgPool::Lease PostgresCheckpointer::Impl::take_ready() {
  PgPool::Lease connection = pool.take("postgres pool");
  if (!tables_ready.load(std::memory_order_acquire)) {
    prepare_tables(*connection, "the Postgres database");
    tables_ready.store(true, std::memory_order_release);
  }
  return connection;
}

std::vector<Checkpoint> PostgresCheckpointer::Impl::select(std::string_view step, const char* sql,
                                                           std::span<const PgParam> params,
                                                           std::string_view thread_id) {
  PostgresRows rows = with_connection([&](PgConnection& connection) {
    const PgCommand command[] = {{sql, params, step, true}};
    return PostgresRows(std::move(connection.run_pipeline(command).front()));
  });
  std::vector<Checkpoint> checkpoints;
  for (StoredRow row; rows.next(row);) checkpoints.push_back(checkpoint_of(row, thread_id));
  return checkpoints;
}

std::optional<Checkpoint> PostgresCheckpointer::Impl::read_latest(std::string_view thread_id) {
  const auto params = thread_params(thread_id);
  auto found = select("postgres latest", kLatest, params, thread_id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

PostgresCheckpointer::PostgresCheckpointer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PostgresCheckpointer::~PostgresCheckpointer() = default;

std::shared_ptr<PostgresCheckpointer> PostgresCheckpointer::connect(std::string dsn, std::string thread_namespace,
                                                                    std::chrono::milliseconds lease,
                                                                    std::optional<std::size_t> max_connections) {
  auto store = connect_on_first_use(std::move(dsn), std::move(thread_namespace), lease, max_connections);
  store->impl_->with_connection([](PgConnection&) {});
  return store;
}

std::shared_ptr<PostgresCheckpointer> PostgresCheckpointer::connect_on_first_use(std::string dsn,
                                                                                 std::string thread_namespace,
                                                                                 std::chrono::milliseconds lease,
                                                                                 std::optional<std::size_t> max_connections) {
  if (lease < kMinimumLease) {
    throw GraphError::checkpoint(fmt::format("postgres lease: {} ms is shorter than the least, {} ms", lease.count(),
                                             kMinimumLease.count()),
                                 core::ErrorKind::kRefusedValue);
  }
  auto impl = as_checkpoint_error(
      [&] { return std::make_shared<Impl>(std::move(dsn), std::move(thread_namespace), lease, max_connections); });
  return std::shared_ptr<PostgresCheckpointer>(new PostgresCheckpointer(std::move(impl)));
}

std::chrono::milliseconds PostgresCheckpointer::lease() const noexcept { return impl_->lease; }

const std::string& PostgresCheckpointer::dsn() const noexcept { return impl_->dsn; }
const std::string& PostgresCheckpointer::thread_namespace() const noexcept { return impl_->thread_namespace; }

void PostgresCheckpointer::put(Checkpoint checkpoint) {
  const auto params = insert_params(impl_->namespace_param, checkpoint);
  impl_->with_connection([&](PgConnection& connection) { run_one(connection, "postgres put", kInsert, params); });
}

std::optional<Checkpoint> PostgresCheckpointer::latest(std::string_view thread_id) {
  const auto params = impl_->thread_params(thread_id);
  auto found = impl_->select("postgres latest", kLatest, params, thread_id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<Checkpoint> PostgresCheckpointer::get_at_step(std::string_view thread_id, std::uint64_t step) {
  const auto thread = impl_->thread_params(thread_id);
  const PgParam params[] = {thread[0], thread[1], int64_param(step)};
  auto found = impl_->select("postgres get_at_step", kAtStep, params, thread_id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> PostgresCheckpointer::list(std::string_view thread_id) {
  const auto params = impl_->thread_params(thread_id);
  return impl_->select("postgres list", kList, params, thread_id);
}

std::unique_ptr<StoredRows> PostgresCheckpointer::list_rows(std::string_view thread_id) {
  const auto params = impl_->thread_params(thread_id);
  return as_checkpoint_error([&] {
    PgPool::Lease connection = impl_->take_ready();
    connection->send_streamed({kList, params, "postgres list", true});
    return std::make_unique<StreamedRows>(std::move(connection));
  });
}

void PostgresCheckpointer::delete_thread(std::string_view thread_id) {
  const auto params = impl_->thread_params(thread_id);
  // One transaction. The lease goes first: its delete waits for a put of a
  // run in flight (whose update locks the lease's row), so that the
  // checkpoints' delete, which reads anew, sees that put too; and no later
  // put of the run finds a lease to write through.
  const PgCommand commands[] = {{kDeleteLease, params, "postgres delete_thread"},
                                {kDelete, params, "postgres delete_thread"}};
  impl_->with_connection([&](PgConnection& connection) { connection.run_pipeline(commands); });
}

void PostgresCheckpointer::rewrite(Rewrite rewrite) {
  std::vector<std::array<PgParam, 7>> rows;
  rows.reserve(rewrite.checkpoints.size());
  for (const Checkpoint& checkpoint : rewrite.checkpoints) rows.push_back(insert_params(impl_->namespace_param, checkpoint));
  impl_->with_connection([&](PgConnection& connection) {
    std::vector<PgCommand> commands{{kBegin, {}, "postgres rewrite"}};
    std::optional<std::array<PgParam, 2>> fresh;
    std::optional<PgParam> fresh_key;
    if (rewrite.fresh_thread) {
      // Two forks into one new thread at once: the second waits for the
      // first and then finds its rows.
      fresh = impl_->thread_params(*rewrite.fresh_thread);
      fresh_key = PgParam{thread_key(impl_->thread_namespace, *rewrite.fresh_thread), kTextOid};
      commands.push_back({kLockTarget, std::span(&*fresh_key, 1), "postgres rewrite"});
      commands.push_back({kAny, *fresh, "postgres rewrite"});
      const std::vector<PgRows> results = connection.run_pipeline(commands);
      if (column_text(results.back(), 0, 0) == "true") throw fork_target_taken(*rewrite.fresh_thread);
      commands.clear();
    }
    std::optional<std::array<PgParam, 2>> cleared;
    if (rewrite.cleared_thread) {
      cleared = impl_->thread_params(*rewrite.cleared_thread);
      commands.push_back({kDelete, *cleared, "postgres rewrite"});
    }
    for (const auto& row : rows) commands.push_back({kInsert, row, "postgres rewrite"});
    commands.push_back({kCommit, {}, "postgres rewrite"});
    connection.run_pipeline(commands);
  });
}

}  // namespace tarnwick::graph::postgres
