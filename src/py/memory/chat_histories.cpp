// SqliteChatHistory and PostgresChatHistory.
#include "memory/chat_histories.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "binding/awaitable.hpp"
#include "binding/bind.hpp"
#include "bridge.hpp"
#include "memory/memory.hpp"
#include "memory/message_dict.hpp"
#include "providers/messages.hpp"

namespace tarnwick::py::memory {
namespace {

constexpr std::string_view kSqliteDoc =
    "Durable conversation history backed by SQLite. Survives process restarts;\n"
    "per-message storage; multi-session isolation by `session_id` key.\n"
    "\n"
    "```python\n"
    "from tarnwick.memory import SqliteChatHistory\n"
    "h = SqliteChatHistory.open(\"/var/lib/myapp/chats.db\", session_id=\"user-42\")\n"
    "h.set_system({\"role\": \"system\", \"content\": \"You are helpful.\"})\n"
    "h.append({\"role\": \"user\", \"content\": \"hi\"})\n"
    "h.append({\"role\": \"assistant\", \"content\": \"hello\"})\n"
    "# Process restart...\n"
    "h2 = SqliteChatHistory.open(\"/var/lib/myapp/chats.db\", session_id=\"user-42\")\n"
    "msgs = h2.messages()  # \u2192 [system, user, assistant]\n"
    "```";

constexpr std::string_view kPostgresDoc =
    "Postgres-backed durable conversation history. The distributed counterpart\n"
    "of `SqliteChatHistory` for cloud and multi-instance deployments: sessions\n"
    "are readable and writable from several workers at once, and connections\n"
    "are pooled.\n"
    "\n"
    "`PostgresChatHistory.connect(dsn, session_id)` is the entry point; `dsn`\n"
    "accepts the standard libpq URL form\n"
    "`postgres://[user[:password]@]host[:port]/database`.\n"
    "\n"
    "```python\n"
    "from tarnwick.memory import PostgresChatHistory\n"
    "h = PostgresChatHistory.connect(\"postgres://app@db:5432/app\", session_id=\"user-42\")\n"
    "h.set_system({\"role\": \"system\", \"content\": \"You are helpful.\"})\n"
    "h.append({\"role\": \"user\", \"content\": \"hi\"})\n"
    "h.append({\"role\": \"assistant\", \"content\": \"hello\"})\n"
    "# Another worker, or a restart...\n"
    "h2 = PostgresChatHistory.connect(\"postgres://app@db:5432/app\", session_id=\"user-42\")\n"
    "msgs = h2.messages()  # \u2192 [system, user, assistant]\n"
    "```";

// Used by both classes, so a change to the behaviour of `set_system` for one store must still fit
// this text for the other.
constexpr const char kSetSystemDoc[] =
    "set_system($self, message=None)\n--\n\nSet or clear the system pin. Pass `None` to remove.";

// What the stubs say of the methods whose docstring is their signature alone.
constexpr const char kAppendStubDoc[] =
    "Stores the message dict as the session's last, whatever its role (a system message appended is not the pin); "
    "returns None. Raises RuntimeError when the database fails, ValueError or TypeError for a malformed message.";
// The promise that a malformed message stores nothing rests on `append_all` converting the whole
// list before it calls the native history.
constexpr const char kAppendAllStubDoc[] =
    "Stores the message dicts in order as the session's last, all or none (one malformed message stores nothing); "
    "returns None. Raises RuntimeError when the database fails, ValueError or TypeError for a malformed message.";
constexpr const char kMessagesStubDoc[] =
    "The session's messages as a list of dicts: the system pin first, when there is one, then the rest oldest "
    "first. Raises RuntimeError when the database fails.";
constexpr const char kDeleteSessionStubDoc[] =
    "Deletes the session's messages and its system pin, both or neither; returns None. Raises RuntimeError when "
    "the database fails.";
// In the class docstring's example, `messages()` returns three dicts but the count is 2, because
// the pin is left out.
constexpr const char kMessageCountStubDoc[] =
    "How many messages the session stores, the system pin not counted. Raises RuntimeError when the database "
    "fails.";

// A free function, since opening is specific to one store and has no place in the shared template.
// It is bound with kReleaseGil, which works because it handles only C++ strings; the braces wrap
// the native history in the aggregate.
SqliteChatHistory open_sqlite(std::string path, std::string session_id) {
  return {tarnwick::memory::sqlite::SqliteChatHistory::open(std::move(path), std::move(session_id))};
}

// Takes no path, only the session id; otherwise it wraps the native value as `open_sqlite` does.
SqliteChatHistory in_memory_sqlite(std::string session_id) {
  return {tarnwick::memory::sqlite::SqliteChatHistory::in_memory(std::move(session_id))};
}

// An absent `max_connections` is passed on as an empty optional, so the choice of a default is
// left to the native pool and not made here.
PostgresChatHistory connect_postgres(std::string dsn, std::string session_id,
                                     std::optional<std::uint64_t> max_connections) {
  return {tarnwick::memory::postgres::PostgresChatHistory::connect(std::move(dsn), std::move(session_id),
                                                                   max_connections)};
}

// Looked up by `repr`, which is shared by both classes and has no other way to know its Python
// name. A further native history needs its own specialization here.
template <class Native>
constexpr std::string_view kClassName = "";
// Must stay equal to the name given to `class_def` in the matching `definition`, or the printed
// name and the type's name would differ.
template <>
constexpr std::string_view kClassName<tarnwick::memory::sqlite::SqliteChatHistory> = "SqliteChatHistory";
template <>
constexpr std::string_view kClassName<tarnwick::memory::postgres::PostgresChatHistory> = "PostgresChatHistory";

}  // namespace

template <class Native>
void ChatHistory<Native>::append(Object message) const {
  // The conversion reads a Python dict and so stays outside the lambda. A malformed message throws
  // here, before the database is contacted.
  const core::Message converted = message_from_dict(message.get());
  // The lambda uses only native values, as `block_on` runs it with the interpreter lock released.
  block_on([&] { native.append(converted); });
}

template <class Native>
void ChatHistory<Native>::append_all(List messages) const {
  // The whole list first: one bad element writes nothing.
  const std::vector<core::Message> converted = providers::messages_from_py(messages.get());
  // One native call for the whole list. Calling `append` for each element would lose the
  // all-or-none promise, as a failure halfway would leave the earlier messages stored.
  block_on([&] { native.append_all(converted); });
}

template <class Native>
Object ChatHistory<Native>::messages() const {
  // The rows come back as C++ messages, and Python objects are built from them only after
  // `block_on` has returned and the interpreter lock is held again.
  const std::vector<core::Message> stored = block_on([&] { return native.messages(); });
  return providers::message_to_py(stored);
}

template <class Native>
Object ChatHistory<Native>::aappend(Object message) const {
  // The message is converted while the lambda is being built, so a malformed one raises at the
  // call itself and not when the result is awaited. Both captures are values, because this
  // function returns before the work is finished and its locals are gone by then. The second
  // callable supplies the Python result, here a new reference to None.
  return awaitable([native = native, converted = message_from_dict(message.get())] { native.append(converted); },
                   [] { return Py_NewRef(Py_None); });
}

template <class Native>
Object ChatHistory<Native>::aappend_all(List messages) const {
  // As in `aappend`, the list is converted at the call. Changing the Python list afterwards does
  // not alter what is stored, and a bad element means that no work is started at all.
  return awaitable(
      [native = native, converted = providers::messages_from_py(messages.get())] { native.append_all(converted); },
      [] { return Py_NewRef(Py_None); });
}

template <class Native>
Object ChatHistory<Native>::amessages() const {
  // Split in two because the halves have different needs: the first callable only reads the
  // database, while the second builds Python objects from the rows. `release()` gives up ownership
  // of the list, so the awaitable receives a reference of its own, just as Py_NewRef provides in
  // the other two; without it the Object would drop the list on return.
  return awaitable([native = native] { return native.messages(); },
                   [](std::vector<core::Message>&& stored) { return providers::message_to_py(stored).release(); });
}

template <class Native>
void ChatHistory<Native>::set_system(std::optional<Object> message) const {
  // Stays empty when the pin is to be removed; the native call takes an empty optional as that
  // request.
  std::optional<core::Message> pin;
  // Both `set_system()` and `set_system(None)` must clear the pin, so an absent argument and an
  // explicit None are treated alike. The optional is tested first, since `message->get()` is valid
  // only when it holds a value. Anything else is converted here, and a malformed dict throws with
  // the old pin still in place.
  if (message && message->get() != Py_None) pin = message_from_dict(message->get());
  block_on([&] { native.set_system(pin); });
}

// The id "user-42" in SQLite prints as SqliteChatHistory(session='user-42'). Only the stored id is
// read, with no wait through `block_on`.
template <class Native>
std::string ChatHistory<Native>::repr() const {
  // The id as it is, unescaped.
  return fmt::format("{}(session='{}')", kClassName<Native>, native.session_id());
}

// The member templates are defined in this source file, so other files can link to them only
// because both versions are instantiated here. This covers every member defined for the template,
// also the awaitable ones that the SQLite class does not bind. `definition` is not among them: it
// is specialized for each class below, as the header declares.
template struct ChatHistory<tarnwick::memory::sqlite::SqliteChatHistory>;
template struct ChatHistory<tarnwick::memory::postgres::PostgresChatHistory>;

// Separate for each class because the ways to open a store and the set of bound methods differ.
// This one offers `open` and `in_memory` and leaves out the awaitable methods.
template <>
const ClassDef& SqliteChatHistory::definition() {
  using Bind = Bind<SqliteChatHistory>;
  // Two groups need different binding. `clear`, `delete_session`, `message_count` and
  // `list_sessions` call the native history directly, so kReleaseGil is what frees the interpreter
  // while they wait. `append`, `append_all`, `messages` and `set_system` handle Python objects and
  // release the lock themselves through `block_on`; binding them with kReleaseGil would have them
  // touch those objects without the lock.
  static const ClassDef definition = Bind::class_def(kModule, "SqliteChatHistory", kSqliteDoc, {
      Bind::refuses_pickle("connection"),
      Bind::static_method<&open_sqlite, kReleaseGil>(
          "open", "open(path, session_id)\n--\n\n"
                  "Open a sqlite file at `path` for the given `session_id`. Creates the\n"
                  "schema idempotently. Multiple opens against the same file are safe\n"
                  "(sqlite WAL mode + per-handle Mutex).",
          "(path: str, session_id: str) -> SqliteChatHistory"),
      Bind::static_method<&in_memory_sqlite, kReleaseGil>(
          "in_memory", "in_memory(session_id)\n--\n\nIn-memory variant \u2014 no file. For tests or ephemeral sessions.",
          "(session_id: str) -> SqliteChatHistory"),
      Bind::method<&SqliteChatHistory::session>(
          "session", "session($self, session_id)\n--\n\n"
                     "Same backing store, addressed at a different session id. Cheap \u2014\n"
                     "no new sqlite connection.",
          "(session_id: str) -> SqliteChatHistory"),
      Bind::getter<&SqliteChatHistory::session_id>("session_id",
          "str",
          "The session this object reads and writes."),
      Bind::method<&SqliteChatHistory::append>("append", "append($self, message)\n--\n\n",
          "(message: _AnyMessage) -> None",
          kAppendStubDoc),
      Bind::method<&SqliteChatHistory::append_all>("append_all", "append_all($self, messages)\n--\n\n",
          "(messages: _Messages) -> None",
          kAppendAllStubDoc),
      Bind::method<&SqliteChatHistory::messages>("messages", "messages($self)\n--\n\n",
          "() -> list[Message]",
          kMessagesStubDoc),
      Bind::method<&SqliteChatHistory::clear, kReleaseGil>(
          "clear", "clear($self)\n--\n\n"
                   "Drops all conversation messages for this session. The system pin\n"
                   "is preserved (use `delete_session()` to wipe everything).",
          "() -> None"),
      Bind::method<&SqliteChatHistory::delete_session, kReleaseGil>("delete_session", "delete_session($self)\n--\n\n",
          "() -> None",
          kDeleteSessionStubDoc),
      Bind::method<&SqliteChatHistory::set_system>("set_system", kSetSystemDoc,
          "(message: _AnyMessage | None) -> None"),
      Bind::method<&SqliteChatHistory::message_count, kReleaseGil>("message_count", "message_count($self)\n--\n\n",
          "() -> int",
          kMessageCountStubDoc),
      Bind::method<&SqliteChatHistory::list_sessions, kReleaseGil>("list_sessions", "list_sessions($self)\n--\n\n",
          "() -> list[str]",
          "The ids of every session of the database that holds a message or a system pin, in ascending order. Raises "
          "RuntimeError when the database fails."),
      Bind::repr<&SqliteChatHistory::repr>(),
  });
  return definition;
}

// Follows the SQLite table, with `connect` as the only factory and the awaitable methods added.
// Changes to the methods the two classes share have to be made in both tables.
template <>
const ClassDef& PostgresChatHistory::definition() {
  using Bind = Bind<PostgresChatHistory>;
  // The stub texts of `list_sessions` differ on purpose between the classes: here a session needs
  // at least one message to be listed and the order is the server's, whereas the SQLite text also
  // counts a session with only a pin and promises ascending order. Callers that work with both
  // stores should rely on neither. The awaitable methods are bound without kReleaseGil, because
  // they convert Python arguments and create a Python object before returning.
  static const ClassDef definition = Bind::class_def(kModule, "PostgresChatHistory", kPostgresDoc, {
      Bind::refuses_pickle("connection"),
      Bind::static_method<&connect_postgres, kReleaseGil>(
          "connect", "connect(dsn, session_id, max_connections=None)\n--\n\n"
                     "Connect via libpq DSN. The schema is created idempotently on first connect.",
          "(dsn: str, session_id: str, max_connections: int | None) -> PostgresChatHistory"),
      Bind::method<&PostgresChatHistory::session>(
          "session", "session($self, session_id)\n--\n\nSame backing pool, addressed at a different session id. Cheap.",
          "(session_id: str) -> PostgresChatHistory"),
      Bind::getter<&PostgresChatHistory::session_id>("session_id",
          "str",
          "The session this object reads and writes."),
      Bind::method<&PostgresChatHistory::append>("append", "append($self, message)\n--\n\n",
          "(message: _AnyMessage) -> None",
          kAppendStubDoc),
      Bind::method<&PostgresChatHistory::append_all>("append_all", "append_all($self, messages)\n--\n\n",
          "(messages: _Messages) -> None",
          kAppendAllStubDoc),
      Bind::method<&PostgresChatHistory::messages>("messages", "messages($self)\n--\n\n",
          "() -> list[Message]",
          kMessagesStubDoc),
      Bind::method<&PostgresChatHistory::aappend>("aappend", "aappend($self, message)\n--\n\n"
          "Awaitable append: stores the message dict at the end of the session's history, the\n"
          "event loop free while it waits; returns None. Raises as `append` does: RuntimeError\n"
          "when the database fails, ValueError or TypeError for a malformed message.",
          "(message: _AnyMessage) -> Coroutine[Any, Any, None]"),
      Bind::method<&PostgresChatHistory::aappend_all>(
          "aappend_all", "aappend_all($self, messages)\n--\n\n"
                         "Awaitable append_all: stores a list of message dicts, in order, the event loop\n"
                         "free while it waits; returns None. Raises as `append_all` does.",
          "(messages: _Messages) -> Coroutine[Any, Any, None]"),
      Bind::method<&PostgresChatHistory::amessages>("amessages", "amessages($self)\n--\n\n"
          "Awaitable messages: the session's messages as a list of dicts, the system pin first\n"
          "and then the rest oldest first, the event loop free while it waits. Raises\n"
          "RuntimeError when the database fails.",
          "() -> Coroutine[Any, Any, list[Message]]"),
      Bind::method<&PostgresChatHistory::clear, kReleaseGil>(
          "clear", "clear($self)\n--\n\n"
                   "Drop all conversation messages for this session. The system pin is\n"
                   "preserved (use `delete_session()` to wipe everything).",
          "() -> None"),
      Bind::method<&PostgresChatHistory::delete_session, kReleaseGil>("delete_session",
                                                                       "delete_session($self)\n--\n\n",
          "() -> None",
          kDeleteSessionStubDoc),
      Bind::method<&PostgresChatHistory::set_system>("set_system", kSetSystemDoc,
          "(message: _AnyMessage | None) -> None"),
      Bind::method<&PostgresChatHistory::message_count, kReleaseGil>("message_count", "message_count($self)\n--\n\n",
          "() -> int",
          kMessageCountStubDoc),
      Bind::method<&PostgresChatHistory::list_sessions, kReleaseGil>("list_sessions", "list_sessions($self)\n--\n\n",
          "() -> list[str]",
          "The ids of every session of the table that holds at least one message, in the order the server gives "
          "them. Raises RuntimeError when the database fails."),
      Bind::repr<&PostgresChatHistory::repr>(),
  });
  // The static lives until the program ends, so callers may keep the reference.
  return definition;
}

}  // namespace tarnwick::py::memory
