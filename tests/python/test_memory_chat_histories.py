"""SqliteChatHistory and PostgresChatHistory of tarnwick.memory: the same
behaviours over a real SQLite file (stdlib sqlite3 as the row oracle) and a
real PostgreSQL, reached directly and through PgBouncer in transaction mode
(psycopg, always direct, as the row oracle), then what differs between them."""
import gc
import itertools
import json
import os
import pathlib
import signal
import sqlite3
import threading
import time

import psycopg
import pytest

from store_servers import pooler, postgres_server  # noqa: F401 (pooler: a fixture)
from tarnwick.memory import PostgresChatHistory, SqliteChatHistory

APP = "tarnwick_history_test"


def user(text):
    return {"role": "user", "content": text}


def system(text):
    return {"role": "system", "content": text}


def stored(message):
    """The row's JSON as the module writes it (compact, parts as a list)."""
    return json.dumps({"role": message["role"], "content": [{"type": "text", "text": message["content"]}]},
                      separators=(",", ":"), ensure_ascii=False)


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.02)


class SqliteBackend:
    cls = SqliteChatHistory
    messages_table, pins_table, prefix = "messages", "system_pins", "sqlite_chat"

    def __init__(self, directory, name="chats.db"):
        self.path = str(directory / name)

    def open(self, session):
        return SqliteChatHistory.open(self.path, session)

    def execute(self, sql, params=()):
        with sqlite3.connect(self.path, isolation_level=None) as connection:
            return connection.execute(sql.replace("%s", "?"), params).fetchall()


class PostgresBackend:
    """A schema of its own in the shared database: its tables are the test's.
    With `pooler`, the histories reach it through PgBouncer (a database alias
    whose server sessions have the schema as their search_path)."""
    cls = PostgresChatHistory
    messages_table, pins_table, prefix = "tarnwick_messages", "tarnwick_system_pins", "pg_chat"

    def __init__(self, dsn, schema, pooler=None):
        self.dsn = f"{dsn}&options=-csearch_path%3D{schema}"
        self.history_dsn = self.dsn if pooler is None else f"{pooler.database(schema, search_path=schema)}" \
                                                           f"&application_name={APP}"

    def open(self, session):
        return PostgresChatHistory.connect(self.history_dsn, session)

    def execute(self, sql, params=()):
        with psycopg.connect(self.dsn, autocommit=True) as connection:
            cursor = connection.execute(sql, params)
            return cursor.fetchall() if cursor.description else []


@pytest.fixture(scope="module")
def server_dsn():
    with postgres_server() as dsn:
        yield f"{dsn}&application_name={APP}"
        # Histories kept alive by tracebacks hold pooled connections, which
        # the server's stop would wait for.
        gc.collect()


_schemas = itertools.count()


def fresh_schema(server_dsn):
    name = f"histories_{next(_schemas)}"
    with psycopg.connect(server_dsn, autocommit=True) as admin:
        admin.execute(f"CREATE SCHEMA {name}")
    return name


def postgres_backend(request, route):
    server = request.getfixturevalue("server_dsn")
    pooler = request.getfixturevalue("pooler") if route == "pgbouncer" else None
    return PostgresBackend(server, fresh_schema(server), pooler)


@pytest.fixture(params=["sqlite", "postgres", "pgbouncer"])
def backend(request, tmp_path):
    if request.param == "sqlite":
        return SqliteBackend(tmp_path)
    return postgres_backend(request, request.param)


@pytest.fixture(params=["postgres", "pgbouncer"])
def pg_backend(request):
    """A Postgres backend only, reached directly and through the pooler."""
    return postgres_backend(request, request.param)


def rows(backend, session):
    return backend.execute(f"SELECT seq, message_json, ts_ms FROM {backend.messages_table} WHERE session_id = %s "
                           "ORDER BY seq", (session,))


# ---- The class surface ----------------------------------------------------------

SQLITE_DOC = """Durable conversation history backed by SQLite. Survives process restarts;
per-message storage; multi-session isolation by `session_id` key.

```python
from tarnwick.memory import SqliteChatHistory
h = SqliteChatHistory.open("/var/lib/myapp/chats.db", session_id="user-42")
h.set_system({"role": "system", "content": "You are helpful."})
h.append({"role": "user", "content": "hi"})
h.append({"role": "assistant", "content": "hello"})
# Process restart...
h2 = SqliteChatHistory.open("/var/lib/myapp/chats.db", session_id="user-42")
msgs = h2.messages()  # \u2192 [system, user, assistant]
```"""


def test_class_surfaces():
    assert SqliteChatHistory.__doc__ == SQLITE_DOC
    assert PostgresChatHistory.__doc__.startswith("Postgres-backed durable conversation history.")
    for cls in (SqliteChatHistory, PostgresChatHistory):
        assert cls.__module__ == "tarnwick.memory"
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError, match=rf"^No constructor defined for {cls.__name__}$"):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.set_system.__text_signature__ == "($self, message=None)"
        assert cls.set_system.__doc__ == "Set or clear the system pin. Pass `None` to remove."
        assert cls.append_all.__text_signature__ == "($self, messages)"
        assert cls.messages.__doc__ is None or cls.messages.__doc__ == ""
    assert {name for name in vars(SqliteChatHistory) if not name.startswith("__")} == {
        "open", "in_memory", "session", "session_id", "append", "append_all", "messages", "clear", "delete_session",
        "set_system", "message_count", "list_sessions"}
    assert SqliteChatHistory.open.__text_signature__ == "(path, session_id)"
    assert SqliteChatHistory.in_memory.__doc__ == "In-memory variant \u2014 no file. For tests or ephemeral sessions."
    assert SqliteChatHistory.session.__doc__ == (
        "Same backing store, addressed at a different session id. Cheap \u2014\nno new sqlite connection.")
    assert PostgresChatHistory.connect.__text_signature__ == "(dsn, session_id, max_connections=None)"
    with pytest.raises(ValueError, match=r"^pg_chat pool: max_connections must be at least 1$"):
        PostgresChatHistory.connect("host=/nowhere", "s", max_connections=0)
    assert PostgresChatHistory.connect.__doc__.startswith("Connect via libpq DSN.")
    assert PostgresChatHistory.session.__doc__ == "Same backing pool, addressed at a different session id. Cheap."


def test_sqlite_arguments_are_checked_before_anything_opens(tmp_path):
    with pytest.raises(TypeError, match=r"^SqliteChatHistory\.open\(\) missing 1 required positional argument: "
                                        r"'session_id'$"):
        SqliteChatHistory.open(str(tmp_path / "a.db"))
    with pytest.raises(TypeError, match=r"^argument 'path': 'PosixPath' object cannot be converted to 'PyString'$"):
        SqliteChatHistory.open(tmp_path / "a.db", "s")
    with pytest.raises(TypeError, match=r"^argument 'session_id': 'int' object cannot be converted to 'PyString'$"):
        SqliteChatHistory.in_memory(7)
    assert not (tmp_path / "a.db").exists()


@pytest.mark.parametrize("session", ["user-42", "", "it's", "a\u00e9\U0001f600"])
def test_session_id_repr_and_session(backend, session):
    history = backend.open(session)
    name = backend.cls.__name__
    assert history.session_id == session
    assert repr(history) == f"{name}(session='{session}')"
    with pytest.raises(AttributeError):
        history.session_id = "other"
    other = history.session("b")
    other.append(user("in b"))
    assert (other.session_id, history.session_id) == ("b", session)
    assert repr(other) == f"{name}(session='b')"
    assert history.messages() == []
    assert other.messages() == [{"role": "user", "content": "in b"}]


# ---- Reading and writing ------------------------------------------------------------

def test_pin_messages_and_counts(backend):
    history = backend.open("s")
    assert (history.messages(), history.message_count()) == ([], 0)
    history.append(user("first"))
    history.append(system("appended system"))  # an ordinary row, not the pin
    history.append_all([{"role": "assistant", "content": "second"}])
    history.set_system(system("pin one"))
    history.set_system({"role": "user", "content": "pin two"})  # any role; replaces the pin
    assert history.messages() == [{"role": "user", "content": "pin two"}, user("first"),
                                  system("appended system"), {"role": "assistant", "content": "second"}]
    assert history.message_count() == 3
    assert backend.execute(f"SELECT message_json FROM {backend.pins_table}") == [(stored(user("pin two")),)]

    history.clear()
    assert history.messages() == [{"role": "user", "content": "pin two"}]
    assert history.message_count() == 0
    history.append(user("after clear"))
    assert [row[0] for row in rows(backend, "s")] == [0]

    history.set_system()
    history.set_system(None)  # no pin: still fine
    assert history.messages() == [user("after clear")]
    history.set_system(system("again"))
    history.delete_session()
    assert history.messages() == []
    assert backend.execute(f"SELECT count(*) FROM {backend.pins_table}") == [(0,)]
    history.append_all([user("x")])
    assert [row[0] for row in rows(backend, "s")] == [0]


def test_rows_numbering_and_batch_time(backend):
    history = backend.open("s")
    for index in range(5):
        history.append(user(f"m{index}"))
    before = int(time.time() * 1000)
    batch = [user("a"), {"role": "assistant", "content": "b"}, user("c")]
    history.append_all(batch)
    after = int(time.time() * 1000)
    stored_rows = rows(backend, "s")
    assert [row[0] for row in stored_rows] == list(range(8))
    assert [row[1] for row in stored_rows[5:]] == [stored(message) for message in batch]
    assert len({row[2] for row in stored_rows[5:]}) == 1
    assert before <= stored_rows[5][2] <= after
    history.append_all([])  # touches nothing
    assert len(rows(backend, "s")) == 8


def test_images_and_tool_fields_come_back_as_dicts(backend):
    history = backend.open("s")
    image = {"type": "image", "image": {"media_type": "image/png", "data": "iVBORw0KGgo="}}
    history.append({"role": "user", "content": [image, {"type": "text", "text": "look"}], "cache": True})
    history.append({"role": "user", "content": [image]})
    assert history.messages() == [{"role": "user", "content": "look", "cache": True}, {"role": "user", "content": ""}]
    first = json.loads(rows(backend, "s")[0][1])
    assert first["content"][0] == {"type": "image",
                                   "source": {"kind": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}


@pytest.mark.parametrize("call, exception, text", [
    (lambda h: h.append("hello"), ValueError, r"^message must be dict$"),
    (lambda h: h.append({"role": "user"}), ValueError, r"^missing 'content'$"),
    (lambda h: h.append({"role": "robot", "content": "x"}), ValueError, r"^bad role: robot$"),
    (lambda h: h.set_system("hello"), ValueError, r"^message must be dict$"),
    (lambda h: h.append_all((user("a"),)), TypeError,
     r"^argument 'messages': 'tuple' object cannot be converted to 'PyList'$"),
    (lambda h: h.append_all([user("a"), {"role": "user"}]), ValueError, r"^missing 'content'$"),
    (lambda h: h.append_all([user("a"), 5]), ValueError, r"^message must be dict$"),
])
def test_refused_messages_write_nothing(backend, call, exception, text):
    history = backend.open("s")
    with pytest.raises(exception, match=text):
        call(history)
    assert history.messages() == []


def test_a_failing_insert_keeps_none_of_the_batch(backend):
    history = backend.open("s")
    history.append_all([user("0"), user("1"), user("2"), user("3"), user("4")])
    if isinstance(backend, SqliteBackend):
        backend.execute("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.message_json LIKE '%boom%' "
                        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
    else:
        backend.execute("ALTER TABLE tarnwick_messages ADD CONSTRAINT refuse CHECK (message_json NOT LIKE '%%boom%%')")
    with pytest.raises(RuntimeError, match=rf"^other: {backend.prefix} append_all: .*refuse"):
        history.append_all([user("fine"), user("boom"), user("never")])
    assert [row[0] for row in rows(backend, "s")] == [0, 1, 2, 3, 4]
    with pytest.raises(RuntimeError, match=rf"^other: {backend.prefix} append: "):
        history.append(user("boom"))
    history.append_all([user("5"), user("6")])  # still usable, numbering dense
    assert [row[0] for row in rows(backend, "s")] == list(range(7))


def test_rows_that_do_not_read_as_messages_fail_the_read(backend):
    history = backend.open("s")
    history.append(user("good"))
    backend.execute(f"INSERT INTO {backend.messages_table} VALUES ('s', 1, '{{\"role\":\"user\"}}', 0)")
    parse = "message parse" if isinstance(backend, SqliteBackend) else "pg_chat msg parse"
    with pytest.raises(RuntimeError, match=rf"^other: {parse}: missing field `content` at line 1 column \d+$"):
        history.messages()
    pinned = backend.open("p")
    backend.execute(f"INSERT INTO {backend.pins_table} VALUES ('p', 'not json', 0)")
    pin_parse = "system pin parse" if isinstance(backend, SqliteBackend) else "pg_chat pin parse"
    with pytest.raises(RuntimeError, match=rf"^other: {pin_parse}: "):
        pinned.messages()


# ---- What differs -----------------------------------------------------------------

def test_sqlite_lists_sessions_ascending_with_pin_only_ones(tmp_path):
    backend = SqliteBackend(tmp_path)
    first = backend.open("c")
    first.append(user("x"))
    first.session("a").append(user("y"))
    first.session("b").set_system(system("pin only"))
    assert first.list_sessions() == ["a", "b", "c"]
    first.session("a").clear()
    assert first.list_sessions() == ["b", "c"]
    first.session("b").delete_session()
    assert backend.open("z").list_sessions() == ["c"]


def test_postgres_lists_sessions_with_messages_only(pg_backend):
    backend = pg_backend
    history = backend.open("c")
    history.append(user("x"))
    history.session("a").append_all([user("y"), user("z")])
    history.session("b").set_system(system("pin only"))
    assert sorted(history.list_sessions()) == ["a", "c"]
    assert history.session("b").message_count() == 0


def test_sqlite_in_memory_databases_share_nothing():
    first, second = SqliteChatHistory.in_memory("a"), SqliteChatHistory.in_memory("a")
    first.append(user("one"))
    assert second.messages() == []
    derived = first.session("b")
    derived.append(user("two"))
    assert first.list_sessions() == ["a", "b"]
    del first
    assert derived.session("a").messages() == [user("one")]


def test_sqlite_file_is_shared_between_openings_and_uses_wal(tmp_path):
    backend = SqliteBackend(tmp_path)
    writer, reader = backend.open("s"), backend.open("s")
    writer.append(user("hello"))
    assert reader.messages() == [user("hello")]
    assert backend.execute("PRAGMA journal_mode") == [("wal",)]
    schema = {name: sql for name, sql in backend.execute("SELECT name, sql FROM sqlite_master")}
    assert "idx_messages_session" in schema and "PRIMARY KEY (session_id, seq)" in schema["messages"]


def test_sqlite_pin_that_is_not_text_counts_as_none(tmp_path):
    backend = SqliteBackend(tmp_path)
    history = backend.open("s")
    history.append(user("m"))
    backend.execute("INSERT INTO system_pins VALUES ('s', X'7b7d', 0)")  # a blob
    assert history.messages() == [user("m")]


def test_sqlite_a_failing_pin_query_fails_the_read(tmp_path):
    backend = SqliteBackend(tmp_path)
    history = backend.open("s")
    history.append(user("m"))
    backend.execute("DROP TABLE system_pins")
    with pytest.raises(RuntimeError, match=r"^other: sqlite_chat pin: no such table: system_pins$"):
        history.messages()


@pytest.mark.parametrize("path, text", [
    ("missing/dir/chats.db", r"^other: sqlite_chat open: unable to open database file: .*missing/dir/chats\.db$"),
    ("a\0b", r"^other: sqlite_chat open: nul byte found in provided data at position: 1$"),
])
def test_sqlite_opening_failures(tmp_path, path, text):
    with pytest.raises(RuntimeError, match=text):
        SqliteChatHistory.open(path if "\0" in path else str(tmp_path / path), "s")


def test_sqlite_a_file_that_is_not_a_database_fails_the_schema(tmp_path):
    (tmp_path / "junk.db").write_bytes(b"this is not a database" * 100)
    with pytest.raises(RuntimeError, match=r"^other: sqlite_chat schema: file is not a database$"):
        SqliteChatHistory.open(str(tmp_path / "junk.db"), "s")


@pytest.mark.parametrize("dsn, text", [
    ("host='unterminated", r"^other: pg_chat pool: unterminated quoted string"),
    ("host=/nowhere port=1", r"^other: pg_chat pool: connection to server on socket"),
])
def test_postgres_connection_failures(dsn, text):
    with pytest.raises(RuntimeError, match=text):
        PostgresChatHistory.connect(dsn, "s")


def test_postgres_tls_is_as_the_dsn_asks():
    # A peer on 127.0.0.1 that answers the client's TLS request with "no":
    # a DSN that requires TLS asks for it and gives up.
    import socket
    import struct
    listener = socket.create_server(("127.0.0.1", 0))
    requests = []

    def serve():
        connection, _ = listener.accept()
        with connection:
            requests.append(struct.unpack("!ii", connection.recv(8)))
            connection.sendall(b"N")

    threading.Thread(target=serve, daemon=True).start()
    port = listener.getsockname()[1]
    with pytest.raises(RuntimeError, match=r"^other: pg_chat pool: .*SSL"):
        PostgresChatHistory.connect(f"host=127.0.0.1 port={port} user=u dbname=d sslmode=require", "s")
    listener.close()
    assert requests == [(8, 80877103)]  # the SSLRequest code


def test_a_session_id_with_a_nul_never_reaches_another_session(backend):
    history = backend.open("a")
    history.append(user("in a"))
    holed = history.session("a\0b")
    if isinstance(backend, SqliteBackend):
        holed.append(user("in a-nul-b"))
        assert holed.messages() == [user("in a-nul-b")]
    else:
        # Postgres text cannot hold it, and libpq would cut it to "a": the
        # caller's value is refused, as every NUL is.
        for call in (lambda: holed.append(user("x")), holed.messages, holed.clear, holed.message_count):
            with pytest.raises(ValueError, match=r"^pg_chat session: the session id holds a NUL character"):
                call()
    assert history.messages() == [user("in a")]


def test_postgres_columns_of_other_types_fail_with_the_decode_texts(pg_backend):
    backend = pg_backend
    backend.execute("CREATE TABLE tarnwick_messages (session_id TEXT NOT NULL, seq INTEGER NOT NULL, "
                    "message_json BYTEA NOT NULL, ts_ms BIGINT NOT NULL, PRIMARY KEY (session_id, seq))")
    history = backend.open("s")  # the existing table is left as it is
    with pytest.raises(RuntimeError, match=r"^other: pg_chat seq decode: "):
        history.append_all([user("a")])
    backend.execute("INSERT INTO tarnwick_messages VALUES ('s', 0, 'x', 0)")
    with pytest.raises(RuntimeError, match=r"^other: pg_chat msg decode: "):
        history.messages()
    assert history.message_count() == 1  # and the connection was left usable


# ---- Concurrency ---------------------------------------------------------------------

def test_sqlite_two_connections_batch_into_one_session(tmp_path):
    backend = SqliteBackend(tmp_path)
    histories = [backend.open("s"), backend.open("s")]
    failures = []

    def writer(history, name):
        try:
            for index in range(100):
                history.append_all([user(f"{name}{index}a"), user(f"{name}{index}b"), user(f"{name}{index}c")])
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            failures.append(error)

    threads = [threading.Thread(target=writer, args=(history, name)) for history, name in zip(histories, "xy")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    stored_rows = rows(backend, "s")
    assert [row[0] for row in stored_rows] == list(range(600))
    # Each batch stays together, in its order.
    texts = [json.loads(row[1])["content"][0]["text"] for row in stored_rows]
    assert all(texts[index][:-1] == texts[index + 2][:-1] for index in range(0, 600, 3))


def test_sqlite_processes_append_to_one_file(tmp_path):
    import subprocess
    import sys
    path = str(tmp_path / "shared.db")
    SqliteChatHistory.open(path, "s")
    script = ("import sys\nfrom tarnwick.memory import SqliteChatHistory\n"
              "h = SqliteChatHistory.open(sys.argv[1], 's')\n"
              "for i in range(50):\n"
              "    h.append_all([{'role': 'user', 'content': sys.argv[2] + str(i)}] * 2)\n"
              "    h.append({'role': 'user', 'content': 'one'})\n")
    children = [subprocess.Popen([sys.executable, "-c", script, path, name],
                                 env=dict(os.environ, PYTHONPATH=":".join(sys.path)))
                for name in "abc"]
    assert [child.wait(timeout=120) for child in children] == [0, 0, 0]
    assert [row[0] for row in rows(SqliteBackend(tmp_path, "shared.db"), "s")] == list(range(450))


def test_sqlite_open_on_a_locked_file_lets_other_threads_run(tmp_path):
    path = str(tmp_path / "locked.db")
    locker = sqlite3.connect(path, isolation_level=None)
    locker.execute("BEGIN EXCLUSIVE")
    opened = []
    thread = threading.Thread(target=lambda: opened.append(SqliteChatHistory.open(path, "s")))
    thread.start()
    ticks = 0
    started = time.monotonic()
    while time.monotonic() - started < 0.5:
        ticks += 1  # this thread runs while the opening waits for the file
        time.sleep(0.01)
    assert opened == [] and ticks > 20
    locker.execute("COMMIT")
    thread.join(timeout=10)
    assert len(opened) == 1 and opened[0].messages() == []


def interrupt_main_when(condition):
    main = threading.get_ident()

    def watch():
        wait_for(condition)
        signal.pthread_kill(main, signal.SIGINT)

    threading.Thread(target=watch, daemon=True).start()


def test_sqlite_ctrl_c_ends_an_opening_that_waits_for_the_file(tmp_path):
    path = str(tmp_path / "locked.db")
    locker = sqlite3.connect(path, isolation_level=None)
    locker.execute("BEGIN EXCLUSIVE")
    started = time.monotonic()
    interrupt_main_when(lambda: time.monotonic() - started > 0.3)
    with pytest.raises(KeyboardInterrupt):
        SqliteChatHistory.open(path, "s")
    assert time.monotonic() - started < 2
    locker.execute("COMMIT")
    assert SqliteChatHistory.open(path, "s").messages() == []


def test_sqlite_ctrl_c_ends_a_wait_for_another_connections_lock(tmp_path):
    backend = SqliteBackend(tmp_path)
    history = backend.open("s")
    locker = sqlite3.connect(backend.path, isolation_level=None)
    locker.execute("BEGIN IMMEDIATE")
    started = time.monotonic()
    interrupt_main_when(lambda: time.monotonic() - started > 0.3)
    with pytest.raises(KeyboardInterrupt):
        history.append_all([user("a"), user("b")])
    assert time.monotonic() - started < 2
    locker.execute("COMMIT")
    time.sleep(0.2)
    assert history.messages() == []  # nothing of the interrupted batch landed
    history.append(user("c"))
    assert [row[0] for row in rows(backend, "s")] == [0]


def log_bytes(backend):
    """The size of a SQLite history's write-ahead log (and rollback journal)."""
    logs = [backend.path + "-wal", backend.path + "-journal"]
    return sum(os.path.getsize(log) for log in logs if os.path.exists(log))


def write_begun(backend, log_bytes_before):
    """Whether the batch's rows are being written: for SQLite, its write-ahead
    log has grown; for Postgres, the history's connection is running a
    statement."""
    if isinstance(backend, SqliteBackend):
        return log_bytes(backend) > log_bytes_before + 4_000_000
    with psycopg.connect(backend.dsn.replace(APP, "oracle"), autocommit=True) as oracle:
        return oracle.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s AND state = 'active' "
                              "AND query LIKE 'INSERT%%'", (APP,)).fetchone()[0] > 0


def interrupted_long_append_all(backend, session):
    """Interrupts a long batch once its rows are being written; checks that
    nothing of it landed and the history still takes writes; returns the
    seconds from the signal to the call's end."""
    history = backend.open(session)
    history.append(user("before"))
    before = log_bytes(backend) if isinstance(backend, SqliteBackend) else 0
    sent = []
    main = threading.get_ident()

    def interrupt():
        wait_for(lambda: write_begun(backend, before), 60)
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)

    sender = threading.Thread(target=interrupt, daemon=True)
    sender.start()
    with pytest.raises(KeyboardInterrupt):
        try:
            history.append_all([user("m" * 64)] * 1_000_000)
        finally:
            ended = time.monotonic()
            sender.join()
    assert history.messages() == [user("before")]
    history.append(user("after"))
    assert [row[0] for row in rows(backend, session)] == [0, 1]
    return ended - sent[0]


# A long batch interrupted while its rows are being written: the write stops
# inside the database, is rolled back, and the call raises at once, so a
# caller who retries does not write the batch twice. On a busy two-core
# machine one run may be descheduled past the bound; a history that does not
# stop in time misses it on the second run as well.
@pytest.mark.parametrize("backend, bound_s", [("sqlite", 1.0), ("postgres", 1.5), ("pgbouncer", 1.5)],
                         indirect=["backend"])
def test_ctrl_c_inside_a_long_append_all_writes_nothing(backend, bound_s):
    if interrupted_long_append_all(backend, "s") >= bound_s:
        assert interrupted_long_append_all(backend, "s2") < bound_s


def test_postgres_writers_of_one_session_stay_dense(pg_backend):
    backend = pg_backend
    first = backend.open("s")
    second = backend.open("s")  # another pool, as another worker would have
    failures = []

    def writer(history, index):
        try:
            for round_index in range(25):
                if (index + round_index) % 2:
                    history.append(user(f"{index}-{round_index}"))
                else:
                    history.append_all([user(f"{index}-{round_index}a"), user(f"{index}-{round_index}b")])
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            failures.append(error)

    threads = [threading.Thread(target=writer, args=((first, second)[index % 2], index)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert [row[0] for row in rows(backend, "s")] == list(range(300))


def test_postgres_ctrl_c_ends_a_wait_for_the_sessions_lock(pg_backend):
    backend = pg_backend
    history = backend.open("s")
    waiting = ("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s AND wait_event_type = 'Lock'")
    with psycopg.connect(backend.dsn.replace(APP, "oracle"), autocommit=True) as oracle, \
            psycopg.connect(backend.dsn.replace(APP, "locker")) as locker:
        locker.execute("SELECT pg_advisory_xact_lock(1952543342, hashtext('s'))")
        interrupt_main_when(lambda: oracle.execute(waiting, (APP,)).fetchone()[0] == 1)
        with pytest.raises(KeyboardInterrupt):
            history.append(user("never"))
        # The server stopped the statement: nothing of ours waits any more.
        wait_for(lambda: oracle.execute(waiting, (APP,)).fetchone()[0] == 0)
        locker.rollback()
    history.append(user("after"))
    assert history.messages() == [user("after")]
    assert [row[0] for row in rows(backend, "s")] == [0]


# ---- Trace events ------------------------------------------------------------------

def test_trace_events_land_in_the_current_span(tmp_path, server_dsn):
    """A graph node that appends to both histories, traced at debug level to
    a real OTLP collector in a child interpreter: the node's span carries
    "sqlite_chat append" with its session and "pg_chat schema ready"."""
    import sys
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "fakes"))
    from otlp_collector import Collector
    from traced_runs import run_in_traced_node

    collector = Collector().start()
    try:
        dsn = PostgresBackend(server_dsn, fresh_schema(server_dsn)).dsn
        result = run_in_traced_node(
            f"from tarnwick.memory import PostgresChatHistory, SqliteChatHistory\n"
            f"tracing.init_otlp({collector.grpc_endpoint!r})", f"""
            SqliteChatHistory.open({str(tmp_path / "t.db")!r}, "user-42").append({{"role": "user", "content": "hi"}})
            PostgresChatHistory.connect({dsn!r}, "s")
        """)
        assert result.returncode == 0, result.stderr
        span, = [span for span in collector.spans() if span["name"] == "node"]
        events = {event["name"]: event["attributes"] for event in span["events"]}
        assert events["sqlite_chat append"]["target"] == "tarnwick_memory_sqlite"
        assert events["sqlite_chat append"]["session"] == "user-42"
        assert events["sqlite_chat append"]["level"] == "DEBUG"
        assert events["pg_chat schema ready"]["target"] == "tarnwick_memory_postgres"
    finally:
        collector.stop()
