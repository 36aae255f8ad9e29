"""Every store over PostgreSQL makes its tables when it first connects:
workers that connect at once to a fresh database all succeed (they make the
tables one after another, under the store's advisory lock, instead of
colliding in the catalogue) and then share what they write."""
import gc
import itertools
import threading

import psycopg
import pytest

from store_servers import postgres_server
from tarnwick.graph import PostgresCheckpointer
from tarnwick.memory import PostgresChatHistory
from tarnwick.retrieval import PgVectorStore

WORKERS = 8
_databases = itertools.count()


@pytest.fixture(scope="module")
def server_dsn():
    with postgres_server() as dsn:
        yield dsn


@pytest.fixture
def fresh_dsn(server_dsn):
    name = f"fresh_{next(_databases)}"
    with psycopg.connect(server_dsn, autocommit=True) as admin:
        admin.execute(f"CREATE DATABASE {name}")
    dsn = psycopg.conninfo.make_conninfo(server_dsn, dbname=name)
    with psycopg.connect(dsn, autocommit=True) as admin:
        admin.execute("CREATE EXTENSION vector")
    yield dsn
    gc.collect()  # the stores' pools go before their database
    with psycopg.connect(server_dsn, autocommit=True) as admin:
        admin.execute(f"DROP DATABASE {name} WITH (FORCE)")


def history_shared(first, last):
    first.append({"role": "user", "content": "a"})
    return last.messages() == [{"role": "user", "content": "a"}]


def vectors_shared(first, last):
    first.add([{"content": "cat", "id": "1"}], [[1.0, 0.0]])
    return [hit["id"] for hit in last.similarity_search([1.0, 0.0], 1)] == ["1"]


def checkpoints_shared(first, last):
    first.put("t", 0, b"\x80")
    return last.latest("t")["state"] == b"\x80"


# Each: (connect, whether what the first writes the last reads).
STORES = {
    "PostgresChatHistory": (lambda dsn: PostgresChatHistory.connect(dsn, "s"), history_shared),
    "PgVectorStore": (lambda dsn: PgVectorStore.connect(dsn, "docs", 2), vectors_shared),
    "PostgresCheckpointer": (lambda dsn: PostgresCheckpointer.connect(dsn), checkpoints_shared),
}


@pytest.mark.parametrize("connect, shared", STORES.values(), ids=STORES.keys())
def test_workers_connecting_at_once_to_a_fresh_database_all_succeed(fresh_dsn, connect, shared):
    barrier = threading.Barrier(WORKERS)
    outcomes = []

    def connect_when_all_are_ready():
        barrier.wait()
        try:
            outcomes.append(connect(fresh_dsn))
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            outcomes.append(error)

    threads = [threading.Thread(target=connect_when_all_are_ready) for _ in range(WORKERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not [outcome for outcome in outcomes if isinstance(outcome, Exception)], outcomes
    assert len(outcomes) == WORKERS and shared(outcomes[0], outcomes[-1])
