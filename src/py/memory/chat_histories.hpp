// The chat histories of `tarnwick.memory`: SqliteChatHistory and
// PostgresChatHistory, one class template over the two native histories
// (which share their operations and differ in where the rows live). An
// object holds one native value and never changes; session() makes a new
// object on the same connection or pool.
//
// Every database method converts its arguments first (a refused message
// writes nothing), then waits for the native operation with the interpreter
// lock released (Ctrl-C ends the wait), then converts the result.
//
// REQUIRES: the interpreter lock for everything here, as for every bound class.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/object.hpp"
#include "tarnwick/memory/postgres/postgres_chat_history.hpp"
#include "tarnwick/memory/sqlite/sqlite_chat_history.hpp"

namespace tarnwick::py {
class ClassDef;
}  // namespace tarnwick::py

namespace tarnwick::py::memory {

template <class Native>
struct ChatHistory {
  Native native;

  static const ClassDef& definition();
  ChatHistory session(std::string session_id) const { return ChatHistory{native.session(std::move(session_id))}; }
  std::string session_id() const { return native.session_id(); }
  void append(Object message) const;
  void append_all(List messages) const;
  Object messages() const;
  // The awaitable twins: the same writes and reads on the runtime.
  Object aappend(Object message) const;
  Object aappend_all(List messages) const;
  Object amessages() const;
  void clear() const { native.clear(); }
  void delete_session() const { native.delete_session(); }
  void set_system(std::optional<Object> message) const;
  std::uint64_t message_count() const { return native.message_count(); }
  std::vector<std::string> list_sessions() const { return native.list_sessions(); }
  std::string repr() const;
};

using SqliteChatHistory = ChatHistory<tarnwick::memory::sqlite::SqliteChatHistory>;
using PostgresChatHistory = ChatHistory<tarnwick::memory::postgres::PostgresChatHistory>;

template <>
const ClassDef& SqliteChatHistory::definition();
template <>
const ClassDef& PostgresChatHistory::definition();

}  // namespace tarnwick::py::memory
