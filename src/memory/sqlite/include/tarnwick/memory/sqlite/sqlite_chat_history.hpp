// A durable chat history in SQLite: one log of messages per session id and
// at most one pinned message per session, which is stored apart and comes
// first when the session is read back. Many sessions share one database
// file; every opening makes a connection of its own, and session() makes a
// value for another session on the same connection.
//
// Tables: messages (session_id, seq, message_json, ts_ms; seq counts 0, 1,
// 2, ... per session, from 0 again once its messages are deleted) and
// system_pins (session_id, message_json, ts_ms); rows hold Message::to_json.
//
// Every operation runs on the calling thread with the connection's lock
// held (a runtime worker is replaced meanwhile) and reads or writes the
// database: nothing is cached, so other connections and processes see each
// other's committed writes. A caller whose cancel token fires while it waits
// for the lock or for a file another connection holds stops with
// runtime::Cancelled, and its transaction is rolled back. Failures are
// core::Error Other naming the step ("sqlite_chat append: {SQLite's text}");
// the value stays usable after any of them.
//
// Thread safety: a value never changes; any thread may call any operation
// of any value at once (the connection's lock serialises their statements).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarnwick/core/message.hpp"

namespace tarnwick::sqlite {
class Database;
}  // namespace tarnwick::sqlite

namespace tarnwick::memory::sqlite {

class SqliteChatHistory {
 public:
  // Opens (creating when missing) the database at `path` (a file path or a
  // "file:" URI), in write-ahead-log mode, and creates the tables when
  // missing. Throws "sqlite_chat open: {}" (ending with the path when the
  // file cannot be opened) or "sqlite_chat schema: {}".
  static SqliteChatHistory open(std::string path, std::string session_id);
  // The same on a new private in-memory database.
  static SqliteChatHistory in_memory(std::string session_id);

  // A value for `session_id` on this value's connection. No input or output.
  SqliteChatHistory session(std::string session_id) const;
  const std::string& session_id() const noexcept { return session_id_; }

  // Stores the message as the session's last, whatever its role (an
  // appended system message is an ordinary row, not the pin).
  void append(const core::Message& message) const;
  // Stores the messages in order with consecutive seq numbers and one write
  // time, all or none. An empty list touches nothing.
  void append_all(std::span<const core::Message> messages) const;
  // The pin, if any, then the messages by seq, read in one transaction.
  std::vector<core::Message> messages() const;
  // Deletes the session's messages; the pin stays.
  void clear() const;
  // Deletes the session's messages and pin, both or neither.
  void delete_session() const;
  // Stores `message` as the pin (whatever its role), or removes the pin.
  void set_system(const std::optional<core::Message>& message) const;
  // The number of stored messages (the pin not counted).
  std::uint64_t message_count() const;
  // Every session of the database with a message or a pin, ascending.
  std::vector<std::string> list_sessions() const;

 private:
  SqliteChatHistory(std::string session_id, std::shared_ptr<tarnwick::sqlite::Database> database);

  std::string session_id_;
  std::shared_ptr<tarnwick::sqlite::Database> database_;
};

}  // namespace tarnwick::memory::sqlite
