// InMemoryCheckpointer, SqliteCheckpointer and PostgresCheckpointer.
#include "checkpointers.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "binding/bind.hpp"
#include "bridge.hpp"
#include "graph_dicts.hpp"

namespace tarnwick::py {
namespace {

// The class docstrings are string_views handed to `class_def` in the matching `definition()`; a
// change in how a store shares or drops its threads has to be repeated in the text here, since
// users read it as the contract.
constexpr std::string_view kInMemoryDoc =
    "A checkpoint store in this process's memory: what `StateGraph.compile()`\n"
    "attaches when given no store. Passing one to several `compile` calls lets\n"
    "their graphs share threads; they go with the last graph or object holding it.";

// Quotes two error messages and the lock file's suffix word for word, so a store that words or
// names them otherwise needs this text changed with it.
constexpr std::string_view kSqliteDoc =
    "A durable checkpoint store in a SQLite file, shared by every graph and\n"
    "process that opens it. Threads are keyed by (namespace, thread id): graphs\n"
    "share a file through distinct namespaces. A thread interrupted in one\n"
    "process resumes in another; a process killed mid-run leaves each thread at\n"
    "its last complete checkpoint. One run per thread at a time: a second run\n"
    "of a thread running elsewhere fails at once with \"checkpoint error: thread\n"
    "{id} is running elsewhere\". A run whose lock file (\"{path}-tarnwick-runs\")\n"
    "is removed or renamed meanwhile, so that another run takes the thread,\n"
    "stores nothing more from then on: it fails with \"checkpoint error: thread\n"
    "{id} lost its hold: ...\".\n"
    "\n"
    "```python\n"
    "from tarnwick.graph import SqliteCheckpointer, StateGraph\n"
    "store = SqliteCheckpointer(\"/var/lib/myapp/graphs.db\", namespace=\"support\")\n"
    "app = graph.compile(checkpointer=store)\n"
    "```\n"
    "\n"
    "A pickle of it holds its path and namespace.";

// With the default lease of 30 seconds, a holder that dies just after a renewal keeps its thread
// closed to other runs for about 30 more seconds; a longer lease lengthens that wait.
constexpr std::string_view kPostgresDoc =
    "A durable checkpoint store in PostgreSQL, shared by every graph, process\n"
    "and machine that connects to the database. Threads are keyed by (namespace,\n"
    "thread id). A thread interrupted on one machine resumes on another; a process\n"
    "killed mid-run leaves each thread at its last complete checkpoint. One run\n"
    "per thread at a time, by a lease kept in the database: a second run of a\n"
    "thread running elsewhere fails at once with \"checkpoint error: thread {id}\n"
    "is running elsewhere\"; one whose holder died gets in once the lease has\n"
    "expired (`lease_seconds` after its last renewal; a live run renews it well\n"
    "before). Each checkpoint a run writes names the lease's token: a run whose\n"
    "lease was taken over stores nothing more and fails with \"checkpoint error:\n"
    "thread {id} lost its hold: ...\". A server restart or a session ended\n"
    "mid-run costs a run nothing while its lease lasts: its next write goes\n"
    "through a new connection.\n"
    "\n"
    "```python\n"
    "from tarnwick.graph import PostgresCheckpointer\n"
    "store = PostgresCheckpointer.connect(\"postgres://app@db:5432/app\", namespace=\"support\")\n"
    "app = graph.compile(checkpointer=store)\n"
    "```\n"
    "\n"
    "A pickle of it holds the DSN, and with it any password the DSN holds.";

// The part up to `--` and the blank line is CPython's text signature form: it has to start with
// the method's own name, and CPython cuts it off `__doc__` and offers it as `__text_signature__`.
// Since `put(**checkpoint)` is promised, the parameter names are also the keys of a checkpoint
// dict, and renaming one breaks that call.
constexpr const char kPutDoc[] =
    "put($self, thread_id, step, state, next_nodes=None, pending_sends=None, pending_interrupt=None, ts_ms=None)\n"
    "--\n\n"
    "Append a checkpoint to its thread. `state` is the MessagePack bytes of the\n"
    "state; `pending_sends` a list of (node, update) tuples; `pending_interrupt`\n"
    "a (node, payload) tuple; `ts_ms` defaults to now. `put(**checkpoint)` stores\n"
    "a checkpoint dict as another store gave it.";
constexpr const char kLatestDoc[] =
    "latest($self, thread_id)\n--\n\nThe thread's last checkpoint as a dict, or None.";
constexpr const char kAtStepDoc[] =
    "get_at_step($self, thread_id, step)\n--\n\nThe thread's first checkpoint of `step` as a dict, or None.";
constexpr const char kListDoc[] =
    "list($self, thread_id)\n--\n\nEvery checkpoint of the thread as a dict, in the order stored.";
constexpr const char kRewindDoc[] =
    "rewind_to($self, thread_id, target_step)\n--\n\n"
    "Keep the thread's checkpoints with `step <= target_step`; returns how many\n"
    "were dropped. Raises `ValueError` when no checkpoint has `target_step`.";
constexpr const char kDeleteDoc[] = "delete_thread($self, thread_id)\n--\n\nDrop every checkpoint of the thread.";
constexpr const char kForkDoc[] =
    "fork_at($self, thread_id, source_step, new_thread_id)\n--\n\n"
    "Copy the checkpoints with `step <= source_step` into `new_thread_id`;\n"
    "returns how many were copied. Raises `ValueError` when no checkpoint has\n"
    "`source_step` or `new_thread_id` already has checkpoints.";

// The types stand in the same order as the names in `kPutDoc` and the parameters of
// `CheckpointStore::put`; a parameter added to one belongs in all three.
constexpr const char kPutTypes[] =
    "(thread_id: str, step: int, state: bytes, next_nodes: Sequence[str] | None, "
    "pending_sends: Sequence[tuple[str, Any]] | None, pending_interrupt: tuple[str, Any] | None, "
    "ts_ms: int | None) -> None";

InMemoryCheckpointer make_in_memory() { return {graph::InMemoryCheckpointer::make()}; }

// Runs with the interpreter lock released (`kReleaseGil` in the class definition), so it takes its
// arguments as C++ strings of its own and must not touch Python objects.
SqliteCheckpointer open_sqlite(std::string path, std::string thread_namespace) {
  return {graph::sqlite::SqliteCheckpointer::open(std::move(path), std::move(thread_namespace))};
}

// Like `open_sqlite`, called without the interpreter lock, so a refusal is thrown as a C++ error
// rather than set as a Python one. An absent `max_connections` is passed on as absent, leaving the
// choice of a bound to the store.
PostgresCheckpointer connect_postgres(std::string dsn, std::string thread_namespace, double lease_seconds,
                                      std::optional<std::uint64_t> max_connections) {
  // The finite test has to be there beside the bound: NaN compares false with everything and would
  // pass `> 86'400` alone, and `llround` has no defined result for it. The bound also keeps the
  // product below small: a full day is 86,400,000 ms. Exactly one day is accepted.
  if (!std::isfinite(lease_seconds) || lease_seconds > 86'400) {
    throw graph::GraphError::checkpoint("postgres lease: lease_seconds must be a number of seconds up to a day",
                                        core::ErrorKind::kRefusedValue);
  }
  // Rounds to the nearest millisecond instead of cutting off, so a fraction that binary floating
  // point holds slightly too low still comes out whole: 30.0 gives 30000 ms and 0.3 gives 300 ms.
  const auto lease = std::chrono::milliseconds(std::llround(lease_seconds * 1000));
  return {graph::postgres::PostgresCheckpointer::connect(std::move(dsn), std::move(thread_namespace), lease,
                                                         max_connections)};
}

// Used for stores that hand over whole checkpoints. The vector is taken by value because the loop
// empties each state as it goes; the caller's checkpoints are used up.
Object checkpoint_list(std::vector<graph::Checkpoint> checkpoints) {
  // Made at its full length with empty slots, which the loop fills from the front. If a dict fails
  // halfway, the list is dropped with slots still empty, which a list's deallocation allows; no
  // Python code may see it before it is full.
  const Object list = Object::steal(PyList_New(static_cast<Py_ssize_t>(checkpoints.size())));
  if (!list) throw PythonErrorSet{};
  const CheckpointDicts dict_of;
  Py_ssize_t index = 0;
  for (auto& checkpoint : checkpoints) {
    // `PyList_SetItem` takes over the reference it is given, hence `release()`: keeping ownership
    // here as well would drop the dict twice.
    PyList_SetItem(list.get(), index++, dict_of(checkpoint).release());
    // Each state's memory goes as its bytes object comes: the next one is
    // carved from it rather than from pages the heap must first be given.
    std::vector<std::uint8_t>().swap(checkpoint.state);
  }
  return list;
}

// The list's dicts made straight from the store client's rows: each state
// is copied once, into its bytes object. Only builtin values are made here,
// while the rows may hold the store's connection (SqliteCheckpointer::list_rows);
// Python code that still runs on this thread meanwhile (the collector's
// callbacks and finalisers, signal handlers) and calls the store is refused
// at once by the store rather than waiting for this list.
Object row_list(graph::StoredRows& rows, std::string_view thread_id) {
  // Starts empty and grows by appending, because the number of rows is not known until the last
  // one has been read.
  const Object list = Object::steal(PyList_New(0));
  if (!list) throw PythonErrorSet{};
  const CheckpointDicts dict_of;
  // One str serves every dict of the list, as all rows belong to the same thread; making it once
  // saves a string per row.
  const Object thread = Object::steal(to_python(thread_id));
  if (!thread) throw PythonErrorSet{};
  // The frontier and interrupt of the row at hand, its lists reused.
  graph::Checkpoint decoded;
  // Refilled by each `next_row`, so nothing made from it may keep pointing into it after the row's
  // dict is built.
  graph::StoredRow row;
  try {
    // Ends when `next_row` returns false, so a thread without rows gives an empty list. The count
    // starts at 1 so that the signal check below comes after each full group of
    // `kRowsPerSignalCheck` rows and not at the very first row.
    for (std::size_t count = 1; next_row(rows, row); ++count) {
      graph::decode_frontier(row.frontier, decoded);
      // `decoded` is shared by all rows: without the reset, a row with no interrupt would show the
      // one of an earlier row. An empty `row.interrupt` means that the row has none.
      decoded.pending_interrupt.reset();
      if (!row.interrupt.empty()) graph::decode_interrupt(row.interrupt, decoded);
      // Unlike `PyList_SetItem`, `PyList_Append` takes a reference of its own, so the dict is lent
      // with `get()` and the temporary drops its share at the end of the statement.
      if (PyList_Append(list.get(), dict_of(thread, row, decoded).get()) != 0) throw PythonErrorSet{};
      // A long list made in native code gives the interpreter no chance to run signal handlers, so
      // they are run here at intervals. A nonzero result means that a handler raised, as Ctrl-C
      // does with KeyboardInterrupt; that exception is already set, and the partial list is
      // dropped.
      if (count % kRowsPerSignalCheck == 0 && PyErr_CheckSignals() != 0) throw PythonErrorSet{};
    }
  } catch (const core::Error& error) {
    // As block_on raises the store's failures.
    throw PendingError(exception_class_of(error, PyExc_RuntimeError), std::string(error.display_text()));
  }
  return list;
}

// Turns the store's "no such checkpoint" into None rather than an error. It makes Python objects,
// so its callers run it on what `block_on` returned, with the interpreter lock held again.
Object optional_checkpoint(const std::optional<graph::Checkpoint>& checkpoint) {
  return checkpoint ? CheckpointDicts()(*checkpoint) : Object::borrow(Py_None);
}

}  // namespace

// The next row, read with the interpreter lock released when reading it
// goes to the file or the server, as Python's own sqlite3 steps a statement:
// other Python threads run meanwhile. A row that comes from a server may be
// waited for long, so its read is a blocking call like any other, answering
// Ctrl-C; a file's row is read with the lock let go alone.
bool next_row(graph::StoredRows& rows, graph::StoredRow& row) {
  // These rows wait for neither file nor server, so the lock stays held and each row is spared a
  // release and a retake.
  if (!rows.reads_as_it_goes()) return rows.next(row);
  if (rows.waits_on_server()) return block_on([&] { return rows.next(row); });
  // Holds until the function returns: the result of `rows.next` is computed first, then the
  // destructor takes the lock back. Nothing between here and the return may touch a Python object.
  detail::LockRelease release;
  return rows.next(row);
}

// Builds the native checkpoint from the converted arguments while the lock is held, then gives it
// to the store in a blocking call. Arguments left out keep the defaults of `graph::Checkpoint`.
// The template bodies can stay in this source file because the `definition()` functions below take
// their addresses and so instantiate them.
template <class Native>
void CheckpointStore<Native>::put(std::string thread_id, std::uint64_t step, BytesView state,
                                  std::optional<std::vector<std::string>> next_nodes,
                                  std::optional<std::vector<std::pair<std::string, graph::Json>>> pending_sends,
                                  std::optional<std::pair<std::string, graph::Json>> pending_interrupt,
                                  std::optional<std::uint64_t> ts_ms) const {
  graph::Checkpoint checkpoint;
  checkpoint.thread_id = std::move(thread_id);
  checkpoint.step = step;
  // From byte pointers: one copy of the block, not a loop over chars.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state.data.data());
  // The checkpoint gets its own copy of the bytes, so the store can keep it without holding on to
  // the Python object the view points into.
  checkpoint.state.assign(bytes, bytes + state.data.size());
  if (next_nodes) checkpoint.next_nodes = std::move(*next_nodes);
  // The order of the pairs is kept. None and an empty list come to the same: no sends are added.
  if (pending_sends) {
    for (auto& [node, update] : *pending_sends) checkpoint.pending_sends.push_back({std::move(node), std::move(update)});
  }
  if (pending_interrupt) {
    checkpoint.pending_interrupt = graph::PendingInterrupt{std::move(pending_interrupt->first),
                                                           std::move(pending_interrupt->second)};
  }
  // The test is for presence, not for the value, so an explicit `ts_ms=0` is stored as 0 and not
  // replaced by the current time.
  checkpoint.ts_ms = ts_ms ? *ts_ms : graph::checkpoint_now_ms();
  // The lambda refers to the local checkpoint and moves it out; this is sound because `block_on`
  // returns only once the call is done. The checkpoint must not be read afterwards.
  block_on([&] { native->put(std::move(checkpoint)); });
}

// Only the store's read runs inside `block_on`; the dict is made from its result afterwards,
// because making Python objects needs the interpreter lock. `get_at_step` follows the same order.
template <class Native>
Object CheckpointStore<Native>::latest(std::string thread_id) const {
  return optional_checkpoint(block_on([&] { return native->latest(thread_id); }));
}

template <class Native>
Object CheckpointStore<Native>::get_at_step(std::string thread_id, std::uint64_t step) const {
  return optional_checkpoint(block_on([&] { return native->get_at_step(thread_id, step); }));
}

// Asks for rows first and falls back to whole checkpoints when the store gives none to read from.
// Both ways end in a list of dicts in the store's order.
template <class Native>
Object CheckpointStore<Native>::list(std::string thread_id) const {
  // A store that holds Checkpoints already (the in-memory one) has no rows.
  if (const auto rows = block_on([&] { return native->list_rows(thread_id); })) {
    // `rows` lives until the end of this `if`, so whatever it holds of the store is let go only
    // once the whole list is built or building it has failed.
    return row_list(*rows, thread_id);
  }
  return checkpoint_list(block_on([&] { return native->list(thread_id); }));
}

// The class given to `block_on` makes the store's refusal a ValueError, as `kRewindDoc` promises;
// the calls without it use the default class. With steps 1, 2 and 3 stored, a target of 2 keeps
// two checkpoints and returns 1, the number dropped.
template <class Native>
std::uint64_t CheckpointStore<Native>::rewind_to(std::string thread_id, std::uint64_t target_step) const {
  return block_on([&] { return native->rewind_to(thread_id, target_step); }, PyExc_ValueError);
}

template <class Native>
void CheckpointStore<Native>::delete_thread(std::string thread_id) const {
  block_on([&] { native->delete_thread(thread_id); });
}

// Counts what was copied, where `rewind_to` counts what was dropped: steps 1, 2 and 3 forked at 2
// return 2. The ValueError covers both refusals, an unknown step and a new thread that already has
// checkpoints.
template <class Native>
std::uint64_t CheckpointStore<Native>::fork_at(std::string thread_id, std::uint64_t source_step,
                                               std::string new_thread_id) const {
  return block_on([&] { return native->fork_at(thread_id, source_step, new_thread_id); }, PyExc_ValueError);
}

// Each store has its own `repr`, as each has different things to show. The specialisations stand
// before the `definition()` functions, since a specialisation has to be declared before a use that
// would instantiate the general template.
template <>
std::string InMemoryCheckpointer::repr() const {
  return "InMemoryCheckpointer()";
}

// The values are put between the quotes as they are: path `/tmp/a.db` and namespace `default` give
// `SqliteCheckpointer(path='/tmp/a.db', namespace='default')`.
template <>
std::string SqliteCheckpointer::repr() const {
  return fmt::format("SqliteCheckpointer(path='{}', namespace='{}')", native->path(), native->thread_namespace());
}

// The DSN stays out: it may hold a password.
template <>
std::string PostgresCheckpointer::repr() const {
  return fmt::format("PostgresCheckpointer(namespace='{}')", native->thread_namespace());
}

// The seven operations, the same entries for every store.
#define TARNWICK_CHECKPOINT_OPERATIONS(Store)                                                      \
  Bind::method<&Store::put>("put", kPutDoc,                                                        \
      kPutTypes),                                                                                  \
      Bind::method<&Store::latest>("latest", kLatestDoc,                                           \
          "(thread_id: str) -> Checkpoint | None"),                                                \
      Bind::method<&Store::get_at_step>("get_at_step", kAtStepDoc,                                 \
          "(thread_id: str, step: int) -> Checkpoint | None"),                                     \
      Bind::method<&Store::list>("list", kListDoc,                                                 \
          "(thread_id: str) -> list[Checkpoint]"),                                                 \
      Bind::method<&Store::rewind_to>("rewind_to", kRewindDoc,                                     \
          "(thread_id: str, target_step: int) -> int"),                                            \
      Bind::method<&Store::delete_thread>("delete_thread", kDeleteDoc,                             \
          "(thread_id: str) -> None"),                                                             \
      Bind::method<&Store::fork_at>("fork_at", kForkDoc,                                           \
          "(thread_id: str, source_step: int, new_thread_id: str) -> int"),                        \
      Bind::yields<kCheckpointerRole, &Store::checkpointer>(), Bind::repr<&Store::repr>()

// The local alias `Bind` is what the operations macro expands against, so the macro works only
// inside a function that declares it for the same store.
template <>
const ClassDef& InMemoryCheckpointer::definition() {
  using Bind = Bind<InMemoryCheckpointer>;
  // A function's static is built once, on the first call, even when threads race for it, and lasts
  // as long as the process; callers may therefore keep the reference.
  static const ClassDef definition = Bind::class_def(kGraphModule, "InMemoryCheckpointer", kInMemoryDoc, {
      Bind::constructor<&make_in_memory>("()",
          "()"),
      // Its checkpoints are not carried: a copy starts empty, as made.
      Bind::pickles_as_made(),
      TARNWICK_CHECKPOINT_OPERATIONS(InMemoryCheckpointer),
  });
  return definition;
}

template <>
const ClassDef& SqliteCheckpointer::definition() {
  using Bind = Bind<SqliteCheckpointer>;
  // The constructor releases the interpreter lock, as opening a file may have to wait on the disk.
  // The path and namespace getters show the same two values that a pickle carries.
  static const ClassDef definition = Bind::class_def(kGraphModule, "SqliteCheckpointer", kSqliteDoc, {
      Bind::constructor<&open_sqlite, kReleaseGil>("(path, namespace=\"default\")",
          "(path: str, namespace: str)"),
      Bind::pickles_as_made(),
      Bind::getter<&SqliteCheckpointer::path>("path",
          "str",
          "The SQLite file the checkpoints are kept in."),
      Bind::getter<&SqliteCheckpointer::thread_namespace>("namespace",
          "str",
          "The namespace of the threads this store reads and writes."),
      TARNWICK_CHECKPOINT_OPERATIONS(SqliteCheckpointer),
  });
  return definition;
}

template <>
const ClassDef& PostgresCheckpointer::definition() {
  using Bind = Bind<PostgresCheckpointer>;
  // Instances come from the static method `connect` rather than from a constructor. There is a
  // getter for the namespace but none for the DSN, in keeping with `repr`; adding one would put a
  // password within reach of logs and debuggers.
  static const ClassDef definition = Bind::class_def(kGraphModule, "PostgresCheckpointer", kPostgresDoc, {
      Bind::static_method<&connect_postgres, kReleaseGil>(
          "connect", "connect(dsn, namespace=\"default\", lease_seconds=30.0, max_connections=None)\n--\n\n"
                     "Connect via a libpq DSN (URL or key/value form; TLS as its sslmode asks).\n"
                     "The tables are made on first use and checked on every connect.\n"
                     "`lease_seconds`: how long a run's hold on its thread outlives its last\n"
                     "renewal (at least 0.3). `max_connections`: the bound of the store's pool\n"
                     "(each statement of a run takes a connection for its own time only).",
          "(dsn: str, namespace: str, lease_seconds: float, max_connections: int | None) -> PostgresCheckpointer"),
      // The docstring says already that a pickle carries the DSN's password.
      Bind::pickles_as_made(CredentialNote::kReduceOnly),
      Bind::getter<&PostgresCheckpointer::thread_namespace>("namespace",
          "str",
          "The namespace of the threads this store reads and writes."),
      TARNWICK_CHECKPOINT_OPERATIONS(PostgresCheckpointer),
  });
  return definition;
}

#undef TARNWICK_CHECKPOINT_OPERATIONS

// Reads a `checkpointer` argument from Python. A null pointer and None both give an empty pointer,
// meaning that no store was passed; an object of another kind raises TypeError instead of counting
// as absent.
std::shared_ptr<graph::Checkpointer> checkpointer_of(PyObject* object) {
  if (object == nullptr || object == Py_None) return nullptr;
  // Matches by role, not by class: each store's definition declares through `Bind::yields` that it
  // yields a checkpointer, so a new store that uses the operations macro is accepted here
  // unchanged. The error text below names the stores by hand and has to be extended with it.
  if (auto store = yielded_in(kCheckpointerRole, object)) return std::move(*store);
  // `name` has to outlive the error message, since `utf8` points into the buffer that this str
  // owns.
  const Object name = Object::steal(PyType_GetName(Py_TYPE(object)));
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  // Reached when either the name or its UTF-8 form could not be had; Python's own exception is
  // then already set and goes on as it is.
  if (utf8 == nullptr) throw PythonErrorSet{};
  // The bare type name is shown, without its module: passing a dict ends the message with "got
  // dict".
  throw PendingError(PyExc_TypeError, fmt::format("checkpointer: expected InMemoryCheckpointer, SqliteCheckpointer, "
                                                  "PostgresCheckpointer or None, got {}",
                                                  utf8));
}

}  // namespace tarnwick::py
