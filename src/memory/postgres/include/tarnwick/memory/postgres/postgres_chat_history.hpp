// A durable chat history in Postgres, shared by worker processes: one log
// of messages per session id and at most one pinned message per session,
// which is stored apart and comes first when the session is read back.
// Every connect() makes a pool of its own; session() makes a value for
// another session on the same pool.
//
// Tables: tarnwick_messages (session_id, seq, message_json, ts_ms; seq
// counts 0, 1, 2, ... per session, from 0 again once its messages are
// deleted) and tarnwick_system_pins (session_id, message_json, ts_ms); rows
// hold Message::to_json. Writers of one session, in any process, take a
// transaction-level advisory lock on the session first, so seq numbers stay
// dense and no writer meets another's number.
//
// Each operation takes a pooled connection for its one transaction (waiting
// as long as it takes for one to be free), on the calling thread; a cancelled caller stops with
// runtime::Cancelled at any wait (for a connection, a lock or the server,
// whose statement is then cancelled too) and nothing of its transaction
// stays. Failures are core::Error Other naming the step ("pg_chat append:
// {the server's text}"); the value stays usable after any of them.
//
// Thread safety: a value never changes; any thread may call any operation
// of any value at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/core/message.hpp"

namespace tarnwick::postgres {
class PgPool;
}  // namespace tarnwick::postgres

namespace tarnwick::memory::postgres {

class PostgresChatHistory {
 public:
  // Builds a pool of at most `max_connections` (default
  // PgPool::default_max_connections()) from `dsn` (libpq URL or key/value
  // form; TLS as its sslmode asks), takes a connection and creates the
  // tables and the index when missing, under an advisory lock so that
  // workers connecting at once do not collide. Throws "pg_chat pool: {}" or
  // "pg_chat schema: {}" (a bound of 0 is refused: PgPool's constructor).
  static PostgresChatHistory connect(std::string dsn, std::string session_id,
                                     std::optional<std::size_t> max_connections = std::nullopt);

  // A value for `session_id` on this value's pool. No input or output.
  PostgresChatHistory session(std::string session_id) const;
  const std::string& session_id() const noexcept { return session_id_; }

  // Stores the message as the session's last, whatever its role.
  void append(const core::Message& message) const;
  // Stores the messages in order with consecutive seq numbers and one write
  // time, all or none. An empty list takes no connection.
  void append_all(std::span<const core::Message> messages) const;
  // The pin, if any, then the messages by seq.
  std::vector<core::Message> messages() const;
  // Deletes the session's messages; the pin stays.
  void clear() const;
  // Deletes the session's messages and pin, both or neither.
  void delete_session() const;
  // Stores `message` as the pin (whatever its role), or removes the pin.
  void set_system(const std::optional<core::Message>& message) const;
  // The number of stored messages (the pin not counted).
  std::uint64_t message_count() const;
  // Every session with at least one message, in the server's order.
  std::vector<std::string> list_sessions() const;

 private:
  PostgresChatHistory(std::string session_id, std::shared_ptr<tarnwick::postgres::PgPool> pool);

  std::string session_id_;
  std::shared_ptr<tarnwick::postgres::PgPool> pool_;
};

}  // namespace tarnwick::memory::postgres
