#include "tarnwick/postgres/pg_connection.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pg_cancel.hpp"
#include "tarnwick/core/error.hpp"
#include "tarnwick/postgres/forks.hpp"
#include "tarnwick/runtime/cancel.hpp"
#include "tarnwick/runtime/fd_wait.hpp"
#include "tarnwick/runtime/fork.hpp"
#include "tarnwick/runtime/wait.hpp"
#include "tarnwick/service/redaction.hpp"

namespace tarnwick::postgres {
namespace {

// libpq's texts end with a line feed; an error text should not.
std::string trimmed(const char* text) {
  std::string out = text == nullptr ? std::string() : std::string(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

[[noreturn]] void throw_failure(std::string_view prefix, std::string_view text) {
  throw core::Error::other(fmt::format("{}: {}", prefix, text));
}

// How long a cancelled call waits for the server to take its cancel
// request before it shuts the connection down instead (the request is
// still sent; the connection is dropped either way). Short enough that a
// caller answers Ctrl-C within a second and a half on a busy machine.
constexpr std::chrono::milliseconds kCancelAnswerBound{500};

// Commands of a pipeline between two looks at the caller's cancel token: a
// few milliseconds of sending or reading.
constexpr std::size_t kCommandsPerCheck = 256;

// Bytes of a pipeline that libpq keeps unsent until it is flushed: below
// its threshold for sending on its own (64 KiB), so that a request smaller
// than this has not been written, even in part, before the first flush.
constexpr std::size_t kSurelyUnsentBytes = 32 * 1024;

// Reads of an idle connection's input at a checkout: the server's farewell
// and the end of the stream come in at most two, the rest is margin.
constexpr int kMostIdleReads = 4;

// The server's notices ("relation already exists, skipping") are not ours to
// print: the module never writes to the process's streams.
void ignore_notice(void*, const char*) {}

// The arrays libpq takes for one statement's parameters, kept for reuse.
struct ParamArrays {
  std::vector<const char*> values;
  std::vector<Oid> types;
  std::vector<int> lengths;
  std::vector<int> formats;

  void fill(std::span<const PgParam> params) {
    values.clear();
    types.clear();
    lengths.clear();
    formats.clear();
    for (const PgParam& param : params) {
      // A text value goes NUL-terminated (its length unread); a lent
      // binary one by its length, never as a null pointer, which libpq
      // sends as SQL NULL.
      values.push_back(param.lent ? (param.lent->empty() ? "" : param.lent->data()) : param.text.c_str());
      types.push_back(param.type);
      lengths.push_back(static_cast<int>(param.bytes().size()));
      formats.push_back(param.is_binary ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

// Parses, binds and runs `command` as the unnamed statement: nothing of it
// outlives its transaction on the server session. False when libpq refused it.
bool send_unnamed(PGconn* connection, const PgCommand& command, const ParamArrays& arrays) {
  return PQsendQueryParams(connection, command.sql, arrays.count(), arrays.types.data(), arrays.values.data(),
                           arrays.lengths.data(), arrays.formats.data(), command.binary_results ? 1 : 0) != 0;
}

bool is_success(ExecStatusType status) {
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_PIPELINE_SYNC;
}

}  // namespace

PgRows::PgRows(pg_result* result) : result_(result) {}

void PgRows::Clear::operator()(pg_result* result) const noexcept { PQclear(result); }

int PgRows::row_count() const { return PQntuples(result_.get()); }

int PgRows::column(const char* name, std::string_view prefix) const {
  const int index = PQfnumber(result_.get(), name);
  if (index < 0) throw_failure(prefix, fmt::format("no column {}", name));
  return index;
}

Oid PgRows::column_type(int column) const { return PQftype(result_.get(), column); }

std::optional<std::string_view> PgRows::value(int row, int column) const {
  if (PQgetisnull(result_.get(), row, column)) return std::nullopt;
  return std::string_view(PQgetvalue(result_.get(), row, column),
                          static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::unique_ptr<PgConnection> PgConnection::open(const std::string& conninfo, std::string_view prefix,
                                                 const service::Credentials& credentials) {
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) throw_failure(prefix, "out of memory");
  std::unique_ptr<PgConnection> connection(new PgConnection(raw, credentials));
  connection->prefix_ = prefix;
  PQsetNoticeProcessor(raw, &ignore_notice, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) connection->fail_with_connection_error();
  // Connecting is a dialogue (TLS, authentication); each step waits for the
  // socket the way libpq asks, so a cancelled caller stops waiting at once.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) connection->fail_with_connection_error();
    const bool for_write = polling == PGRES_POLLING_WRITING;
    runtime::wait_fd(PQsocket(raw), for_write ? runtime::FdEvent::kWritable : runtime::FdEvent::kReadable);
    polling = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) connection->fail_with_connection_error();
  connection->is_session_ours_ = connection->server_process() == PQbackendPID(raw);
  connection->begin_use();
  return connection;
}

int PgConnection::server_process() {
  // A pooler answers the start-up with a process number and cancel key of
  // its own making (it must, to route cancel requests), so the number the
  // server process gives for itself is another.
  const PgRows rows = run(prefix_, "SELECT pg_backend_pid()", {});
  const std::optional<std::string_view> text = rows.row_count() == 1 ? rows.value(0, 0) : std::nullopt;
  int pid = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), pid).ec != std::errc()) {
    fail(prefix_, "the server's process number is unreadable");
  }
  return pid;
}

PgConnection::PgConnection(pg_conn* connection, const service::Credentials& credentials)
    : connection_(connection), credentials_(credentials), forks_(runtime::forks_of_this_process()) {}

PgConnection::~PgConnection() {
  if (is_inherited()) {
    // PQfinish says farewell to the server, which would end the parent's
    // session: the child's copy of the socket is pointed at /dev/null
    // first, so that the farewell goes nowhere and the close lets go of the
    // child's copy alone. Without /dev/null the connection is left open.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    const bool is_replaced = PQsocket(connection_) < 0 || ::dup3(null, PQsocket(connection_), O_CLOEXEC) >= 0;
    ::close(null);
    if (!is_replaced) return;
  }
  PQfinish(connection_);
}

bool PgConnection::is_inherited() const noexcept { return forks_ != runtime::forks_of_this_process(); }

bool PgConnection::is_reusable() const {
  return !is_broken_ && !is_inherited() && PQstatus(connection_) == CONNECTION_OK &&
         PQtransactionStatus(connection_) == PQTRANS_IDLE;
}

bool PgConnection::is_alive() {
  // A server that closes an idle connection first says why ("terminating
  // connection due to administrator command"), which one read takes in as
  // a notice; only a later read meets the end of the stream. So the input
  // is read for as long as more is waiting. What arrives on an inherited
  // connection is the parent's to read.
  if (is_inherited()) return false;
  for (int read = 0; read < kMostIdleReads && !is_broken_; ++read) {
    pollfd waiting{PQsocket(connection_), POLLIN, 0};
    if (::poll(&waiting, 1, 0) <= 0) break;
    if (PQconsumeInput(connection_) == 0) is_broken_ = true;
  }
  return is_reusable();
}

void PgConnection::begin_use() noexcept {
  has_written_ = false;
  failed_while_sending_ = false;
}

void PgConnection::fail(std::string_view prefix, std::string_view text) const {
  throw_failure(prefix, credentials_.redact(std::string(text)));
}

void PgConnection::fail_with_connection_error() {
  is_broken_ = true;
  fail(prefix_, trimmed(PQerrorMessage(connection_)));
}

void PgConnection::fail_sending() {
  // Nothing written yet: the request never reached the server. Once some
  // was, a pipeline's COMMIT may have arrived without its Sync.
  failed_while_sending_ = !has_written_;
  fail_with_connection_error();
}

void PgConnection::cancel_running_statement() noexcept {
  is_broken_ = true;
  // The connection is never used again; one whose server did not take the
  // request is shut down at once, so that nothing more waits on it.
  if (!request_cancel(connection_, kCancelAnswerBound)) ::shutdown(PQsocket(connection_), SHUT_RDWR);
}

void PgConnection::cancellation_point(std::size_t command) {
  if (command % kCommandsPerCheck != 0) return;
  try {
    runtime::cancellation_point();
  } catch (const runtime::Cancelled&) {
    cancel_running_statement();
    throw;
  }
}

void PgConnection::wait(bool for_write, bool is_bounded, bool may_be_ready) {
  try {
    if (may_be_ready) {
      // A look that never blocks spares a read the setup of a cancellable
      // wait; cancellation and the thread's ticker (a Python caller's
      // Ctrl-C) are still seen.
      runtime::cancellation_point();
      pollfd ready{PQsocket(connection_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
      if (::poll(&ready, 1, 0) > 0) return;
    }
    // A bounded wait for writing lets flush() read what the server sends
    // meanwhile, so neither side blocks on a full socket buffer.
    const runtime::Deadline deadline =
        is_bounded ? runtime::Deadline::after(std::chrono::milliseconds(20)) : runtime::Deadline::never();
    runtime::wait_fd(PQsocket(connection_), for_write ? runtime::FdEvent::kWritable : runtime::FdEvent::kReadable,
                     deadline);
  } catch (const runtime::Cancelled&) {
    cancel_running_statement();
    throw;
  }
}

void PgConnection::flush() {
  for (;;) {
    const int pending = PQflush(connection_);
    if (pending < 0) fail_sending();
    has_written_ = true;
    if (pending == 0) return;
    wait(true, true);
    if (PQconsumeInput(connection_) == 0) fail_sending();
  }
}

void PgConnection::wait_until_not_busy() {
  // A long result is read a buffer at a time (a thousand reads for ten
  // megabytes), and once it has begun to come the server has mostly sent
  // the next buffer already.
  for (bool has_read = false; PQisBusy(connection_); has_read = true) {
    wait(false, false, has_read);
    if (PQconsumeInput(connection_) == 0) fail_with_connection_error();
  }
}

PGresult* PgConnection::next_result() {
  wait_until_not_busy();
  return PQgetResult(connection_);
}

void PgConnection::run_simple(std::string_view prefix, const std::string& sql) {
  prefix_ = prefix;
  if (PQsendQuery(connection_, sql.c_str()) == 0) fail_sending();
  flush();
  std::optional<std::string> failure;
  while (PGresult* result = next_result()) {
    PgRows owned(result);
    if (!failure && !is_success(PQresultStatus(result))) failure = trimmed(PQresultErrorMessage(result));
  }
  if (failure) fail(prefix_, *failure);
}

PgRows PgConnection::run(std::string_view prefix, const std::string& sql, std::span<const PgParam> params) {
  prefix_ = prefix;
  ParamArrays arrays;
  arrays.fill(params);
  if (PQsendQueryParams(connection_, sql.c_str(), arrays.count(), arrays.types.data(), arrays.values.data(),
                        arrays.lengths.data(), arrays.formats.data(), 0) == 0) {
    fail_sending();
  }
  flush();
  std::optional<PgRows> rows;
  std::optional<std::string> failure;
  while (PGresult* result = next_result()) {
    PgRows owned(result);
    if (failure) continue;
    if (!is_success(PQresultStatus(result))) {
      failure = trimmed(PQresultErrorMessage(result));
    } else if (!rows) {
      rows.emplace(std::move(owned));
    }
  }
  if (failure) fail(prefix_, *failure);
  if (!rows) fail(prefix_, "the statement gave no result");
  return std::move(*rows);
}

std::pair<std::string, bool> PgConnection::statement_name(const std::string& sql) {
  if (auto known = prepared_.find(sql); known != prepared_.end()) return {known->second, false};
  // Names are never reused, so a statement whose preparing failed leaves
  // no name another could meet.
  return {fmt::format("tarnwick_{}", next_statement_++), true};
}

std::vector<PgRows> PgConnection::run_pipeline(std::span<const PgCommand> commands) {
  prefix_ = commands.empty() ? std::string_view() : commands.front().failure_prefix;
  // What was sent, in order: each command's execution, after the preparing
  // of a text this connection has not prepared yet.
  struct Preparing {
    std::size_t command;
    std::string sql;
    std::string name;
  };
  std::vector<Preparing> preparing;
  if (PQenterPipelineMode(connection_) == 0) fail_sending();
  ParamArrays arrays;
  std::size_t queued_bytes = 0;
  for (std::size_t index = 0; index < commands.size(); ++index) {
    cancellation_point(index);
    const PgCommand& command = commands[index];
    arrays.fill(command.params);
    for (const PgParam& param : command.params) queued_bytes += param.bytes().size();
    // libpq may have sent a part of a long pipeline on its own.
    constexpr std::size_t kMessageBytes = 64;  // a command's own bytes, generously
    queued_bytes += std::strlen(command.sql) + kMessageBytes;
    if (queued_bytes >= kSurelyUnsentBytes) has_written_ = true;
    if (!is_session_ours_) {
      if (!send_unnamed(connection_, command, arrays)) fail_sending();
      continue;
    }
    std::string sql(command.sql);
    auto pending = std::find_if(preparing.begin(), preparing.end(),
                                [&](const Preparing& earlier) { return earlier.sql == sql; });
    std::string name;
    if (pending != preparing.end()) {
      name = pending->name;
    } else {
      auto [known_name, needs_prepare] = statement_name(sql);
      name = std::move(known_name);
      if (needs_prepare) {
        if (PQsendPrepare(connection_, name.c_str(), command.sql, arrays.count(), arrays.types.data()) == 0) {
          fail_sending();
        }
        preparing.push_back({index, std::move(sql), name});
      }
    }
    if (PQsendQueryPrepared(connection_, name.c_str(), arrays.count(), arrays.values.data(), arrays.lengths.data(),
                            arrays.formats.data(), command.binary_results ? 1 : 0) == 0) {
      fail_sending();
    }
  }
  if (PQpipelineSync(connection_) == 0) fail_sending();
  flush();
  std::vector<PgRows> results;
  results.reserve(commands.size());
  std::optional<std::pair<std::string_view, std::string>> failure;
  auto note_failure = [&](PGresult* result, std::string_view prefix) {
    const ExecStatusType status = PQresultStatus(result);
    if (!failure && status != PGRES_PIPELINE_ABORTED && !is_success(status)) {
      failure.emplace(prefix, trimmed(PQresultErrorMessage(result)));
    }
    return status;
  };
  auto next_preparing = preparing.begin();
  for (std::size_t index = 0; index < commands.size(); ++index) {
    cancellation_point(index);
    const PgCommand& command = commands[index];
    prefix_ = command.failure_prefix;
    if (next_preparing != preparing.end() && next_preparing->command == index) {
      while (PGresult* result = next_result()) {
        PgRows owned(result);
        if (note_failure(result, command.failure_prefix) == PGRES_COMMAND_OK) {
          prepared_.emplace(next_preparing->sql, next_preparing->name);
        }
      }
      ++next_preparing;
    }
    std::optional<PgRows> kept;
    while (PGresult* result = next_result()) {
      PgRows owned(result);
      note_failure(result, command.failure_prefix);
      if (!kept) kept.emplace(std::move(owned));
    }
    if (!kept) fail(command.failure_prefix, "the statement gave no result");
    results.push_back(std::move(*kept));
  }
  // The sync's own result, then the pipeline is left. Without a BEGIN the
  // sync is the commit: a server that ended the session before it (its
  // farewell in the sync's place) ran the commands and then rolled them
  // back, so success is only what the sync confirms.
  PGresult* sync = next_result();
  std::optional<std::string> lost_sync;
  if (sync == nullptr || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) {
    is_broken_ = true;
    lost_sync = trimmed(sync != nullptr ? PQresultErrorMessage(sync) : PQerrorMessage(connection_));
  }
  if (sync != nullptr) PQclear(sync);
  if (PQexitPipelineMode(connection_) == 0) is_broken_ = true;
  if (failure) {
    abandon_transaction();
    fail(failure->first, failure->second);
  }
  if (lost_sync) fail(prefix_, lost_sync->empty() ? "the server ended the session before the commit" : *lost_sync);
  return results;
}

void PgConnection::send_streamed(const PgCommand& command) {
  prefix_ = command.failure_prefix;
  const std::string sql(command.sql);
  std::string name;
  bool needs_prepare = false;
  if (is_session_ours_) std::tie(name, needs_prepare) = statement_name(sql);
  ParamArrays arrays;
  arrays.fill(command.params);
  // A pipeline of its own, as run_pipeline's: the preparing of a new text
  // goes in the same round trip, and libpq's row-at-a-time mode then
  // belongs to this one statement, ending with it.
  if (PQenterPipelineMode(connection_) == 0) fail_sending();
  if (needs_prepare && PQsendPrepare(connection_, name.c_str(), command.sql, arrays.count(), arrays.types.data()) == 0) {
    fail_sending();
  }
  const bool is_sent = is_session_ours_
                           ? PQsendQueryPrepared(connection_, name.c_str(), arrays.count(), arrays.values.data(),
                                                 arrays.lengths.data(), arrays.formats.data(),
                                                 command.binary_results ? 1 : 0) != 0
                           : send_unnamed(connection_, command, arrays);
  if (!is_sent) fail_sending();
  if (PQpipelineSync(connection_) == 0) fail_sending();
  flush();
  if (needs_prepare) {
    std::optional<std::string> failure;
    while (PGresult* result = next_result()) {
      PgRows owned(result);
      if (!failure && !is_success(PQresultStatus(result))) failure = trimmed(PQresultErrorMessage(result));
    }
    if (failure) {
      finish_streamed();
      fail(prefix_, *failure);
    }
    prepared_.emplace(sql, std::move(name));
  }
  if (PQsetSingleRowMode(connection_) == 0) {
    finish_streamed();
    fail(prefix_, "rows one at a time were refused");
  }
}

std::optional<PgRows> PgConnection::next_row() {
  // Rows come in a stream: when the next one is not whole yet, its bytes
  // are mostly on their way, so a look that does not block comes first.
  while (PQisBusy(connection_)) {
    wait(false, false, true);
    if (PQconsumeInput(connection_) == 0) fail_with_connection_error();
  }
  PGresult* result = PQgetResult(connection_);
  if (result == nullptr) return std::nullopt;
  PgRows owned(result);
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_SINGLE_TUPLE) return owned;
  // The end of the rows (a result of none) or the statement's failure.
  std::optional<std::string> failure;
  if (!is_success(status)) failure = trimmed(PQresultErrorMessage(result));
  finish_streamed();
  if (failure) fail(prefix_, *failure);
  return std::nullopt;
}

void PgConnection::finish_streamed() {
  // The statement's last results, then the sync's, then the pipeline is left.
  while (PGresult* rest = next_result()) PQclear(rest);
  PGresult* sync = next_result();
  if (sync != nullptr) PQclear(sync);
  if (PQexitPipelineMode(connection_) == 0) is_broken_ = true;
}

bool PgConnection::in_transaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(connection_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

void PgConnection::abandon_transaction() noexcept {
  if (is_broken_ || is_inherited() || !in_transaction()) return;
  try {
    run_simple(prefix_, "ROLLBACK");
  } catch (...) {
    // The connection is closed rather than reused; the server then ends
    // the transaction itself.
    is_broken_ = true;
  }
}

}  // namespace tarnwick::postgres
