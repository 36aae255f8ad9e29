"""The connect of every store over PostgreSQL, against a real server (the
test peer, logging every statement it runs): a connection string with a NUL
is refused before anything is sent, and the pgvector store's schema
statement reaches the server alone, inside the transaction that holds the
store's lock, however many stores connect to a fresh database at once."""
from __future__ import annotations

import concurrent.futures
import itertools
import pathlib
import re
import socket

import psycopg
import pytest

from store_servers import pgbouncer, postgres_instance
from tarnwick.graph import PostgresCheckpointer
from tarnwick.memory import PostgresChatHistory
from tarnwick.retrieval import PgVectorStore

NUL_TEXT = "nul byte found in provided data at position: {}"


@pytest.fixture(scope="module")
def server():
    with postgres_instance() as instance:
        with psycopg.connect(instance.get_uri(), autocommit=True) as admin:
            admin.execute("ALTER SYSTEM SET log_statement = 'all'")
            admin.execute("ALTER SYSTEM SET log_line_prefix = '%m [%p] '")
            admin.execute("SELECT pg_reload_conf()")
        yield instance


_databases = itertools.count()


@pytest.fixture
def fresh_dsn(server):
    """A new database with the vector extension, and its connection string."""
    name = f"fresh_{next(_databases)}"
    with psycopg.connect(server.get_uri(), autocommit=True) as admin:
        admin.execute(f"CREATE DATABASE {name}")
    dsn = psycopg.conninfo.make_conninfo(server.get_uri(), dbname=name)
    with psycopg.connect(dsn, autocommit=True) as connection:
        connection.execute("CREATE EXTENSION vector")
    return dsn


HOLDERS = {
    "PostgresCheckpointer.connect": (lambda dsn: PostgresCheckpointer.connect(dsn), "checkpoint error: postgres pool: "),
    "PostgresChatHistory.connect": (lambda dsn: PostgresChatHistory.connect(dsn, "s"), "pg_chat pool: "),
    "PgVectorStore.connect": (lambda dsn: PgVectorStore.connect(dsn, "t", 2), "pg pool: "),
}


@pytest.mark.parametrize("tail", ["\0 dbname=nosuch", "\0", " password=PW\0garbage"])
@pytest.mark.parametrize("holder", list(HOLDERS))
def test_a_nul_in_a_connection_string_is_refused(fresh_dsn, holder, tail):
    # libpq would read up to the NUL and connect to the database named before it.
    connect, lead = HOLDERS[holder]
    dsn = fresh_dsn + tail
    with pytest.raises(ValueError) as raised:
        connect(dsn)
    assert str(raised.value) == lead + NUL_TEXT.format(dsn.index("\0"))


@pytest.mark.parametrize("holder", list(HOLDERS))
def test_a_connection_string_with_a_nul_sends_nothing(holder):
    connect, _ = HOLDERS[holder]
    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(0.2)
        with pytest.raises(ValueError):
            connect(f"host=127.0.0.1 port={listener.getsockname()[1]} connect_timeout=2\0 dbname=x")
        with pytest.raises(socket.timeout):
            listener.accept()


def logged_statements(server) -> dict[int, list[str]]:
    """Every statement the server logged, whole (a statement of several lines
    runs on, each further line after a tab, until the next entry of the log),
    by the server process that ran it: one connection each."""
    log = (pathlib.Path(server.pgdata) / "log").read_text(errors="replace")
    entries = re.split(r"(?m)^(?=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\S* \S+ \[\d+\] )", log)
    statements: dict[int, list[str]] = {}
    for entry in entries:
        found = re.match(r"\S+ \S+ \S+ \[(\d+)\] LOG:  statement: ", entry)
        if found:
            statement = entry[found.end():].removesuffix("\n").replace("\n\t", "\n")
            statements.setdefault(int(found.group(1)), []).append(statement)
    return statements


def schema_statement(table: str, dim: int) -> str:
    return ("\n"
            f'            CREATE TABLE IF NOT EXISTS "{table}" (\n'
            "                id        TEXT   PRIMARY KEY,\n"
            "                content   TEXT   NOT NULL,\n"
            "                metadata  JSONB  NOT NULL DEFAULT '{}'::jsonb,\n"
            f"                embedding vector({dim}) NOT NULL\n"
            "            );\n"
            "            ")


def test_eight_pgvector_connects_at_once_send_the_schema_statement_alone(server, fresh_dsn):
    table = "docs"
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        stores = list(pool.map(lambda _: PgVectorStore.connect(fresh_dsn, table, 3), range(8)))
    assert len(stores) == 8
    with psycopg.connect(fresh_dsn) as oracle:
        assert oracle.execute(f'SELECT count(*) FROM "{table}"').fetchone() == (0,)
    schema = schema_statement(table, 3)
    lock = "SELECT pg_advisory_xact_lock(1952543343, 2)"
    connections = [statements for statements in logged_statements(server).values() if schema in statements]
    assert len(connections) == 8
    for statements in connections:
        at = statements.index(schema)
        assert statements[at - 2:at + 2] == ["BEGIN", lock, schema, "COMMIT"], statements
        assert not [statement for statement in statements if lock in statement and statement != lock]


@pytest.fixture(scope="module")
def pooler(server):
    with pgbouncer(server.get_uri()) as bouncer:
        yield bouncer


def executed_appends(server, log_from: int) -> list[str]:
    """The statement names the server logged an append's insert under, after
    byte `log_from` of its log."""
    with open(pathlib.Path(server.pgdata) / "log", "rb") as log:
        log.seek(log_from)
        text = log.read().decode(errors="replace")
    return re.findall(r"LOG:  execute (\S+): INSERT INTO tarnwick_messages ", text)


@pytest.mark.parametrize("route, expected", [("direct", "tarnwick_"), ("pgbouncer", "<unnamed>")])
def test_statements_are_prepared_only_on_a_server_session_of_our_own(request, server, route, expected):
    # Behind a transaction pooler the next transaction may run on another
    # server session, which another client may have used: a name prepared
    # on one would be missing on the next or already taken there.
    dsn = server.get_uri() if route == "direct" else request.getfixturevalue("pooler").dsn
    history = PostgresChatHistory.connect(dsn, f"named_{route}", max_connections=1)
    log_from = (pathlib.Path(server.pgdata) / "log").stat().st_size
    for text in ("a", "b", "c"):
        history.append({"role": "user", "content": text})
    names = executed_appends(server, log_from)
    assert len(names) == 3 and all(name.startswith(expected) for name in names), names
    # One connection: prepared once, then run under its name.
    assert len(set(names)) == 1
