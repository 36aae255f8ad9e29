"""The Postgres classes behind PgBouncer in transaction mode, where a server
session is lent for one transaction and then serves other clients: what one
process leaves on a server session never meets the next, and callers beyond
a pool's bound wait for a connection (awaited ones without a thread each)."""
from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import psycopg
import pytest

from store_servers import pgbouncer, pooler, postgres_server  # noqa: F401 (pooler: a fixture)
from test_interrupt_table import wait_until
from tarnwick.memory import PostgresChatHistory

APP = "tarnwick_pooler_test"


@pytest.fixture(scope="module")
def server_dsn():
    with postgres_server() as dsn:
        yield dsn


# Every class's statements, as one worker process runs them.
WORKER = textwrap.dedent("""
    import sys
    from tarnwick.graph import PostgresCheckpointer
    from tarnwick.memory import PostgresChatHistory
    from tarnwick.retrieval import PgVectorStore
    dsn, name = sys.argv[1], sys.argv[2]
    PostgresCheckpointer.connect(dsn)
    history = PostgresChatHistory.connect(dsn, "shared")
    history.append({"role": "user", "content": name})
    history.session(name).append_all([{"role": "user", "content": "a"}, {"role": "user", "content": "b"}])
    assert history.session(name).message_count() == 2
    store = PgVectorStore.connect(dsn, "pooled_docs", 2)
    store.add([{"content": name, "id": name}], [[1.0, 0.0]])
    assert store.similarity_search([1.0, 0.0], k=10)[0]["content"] in ("first", "second", "third")
""")


def test_processes_one_after_another_share_the_server_session(server_dsn):
    # One server session behind the pooler: each process's statements run
    # on the session the one before it used.
    with pgbouncer(server_dsn, pool_size=1) as single:
        for name in ("first", "second", "third"):
            done = subprocess.run([sys.executable, "-c", WORKER, single.dsn, name], capture_output=True, text=True,
                                  timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
            assert done.returncode == 0, done.stderr
    with psycopg.connect(server_dsn) as oracle:
        assert oracle.execute("SELECT message_json FROM tarnwick_messages WHERE session_id = 'shared' "
                              "ORDER BY seq").fetchall() == [
            (f'{{"role":"user","content":[{{"type":"text","text":"{name}"}}]}}',)
            for name in ("first", "second", "third")]
        assert oracle.execute("SELECT id FROM pooled_docs ORDER BY id").fetchall() == [
            ("first",), ("second",), ("third",)]


@pytest.mark.parametrize("route", ["direct", "pgbouncer"])
def test_awaited_appends_beyond_the_bound_wait_without_a_thread_each(request, server_dsn, route):
    base = server_dsn if route == "direct" else request.getfixturevalue("pooler").dsn
    session = f"crowd_{route}"
    history = PostgresChatHistory.connect(f"{base}&application_name={APP}", session, max_connections=2)
    callers, kept = 2000, 1900
    waiting = ("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s AND wait_event_type = 'Lock' "
               "AND query LIKE 'SELECT pg_advisory_xact_lock%%'")
    with psycopg.connect(f"{server_dsn}&application_name=oracle", autocommit=True) as oracle, \
            psycopg.connect(f"{server_dsn}&application_name=locker") as locker:
        # The session's writers wait for this lock: the pool's two
        # connections in the server, every other caller for a connection.
        locker.execute("SELECT pg_advisory_xact_lock(1952543342, hashtext(%s))", (session,))
        threads_before = len(os.listdir("/proc/self/task"))
        grown = []

        async def crowd():
            calls = [asyncio.ensure_future(history.aappend({"role": "user", "content": str(index)}))
                     for index in range(callers)]
            loop = asyncio.get_running_loop()
            assert await loop.run_in_executor(None, wait_until, lambda: oracle.execute(
                waiting, (APP,)).fetchone()[0] == 2, 60)
            grown.append(len(os.listdir("/proc/self/task")) - threads_before)
            # The last callers give up while they wait for a connection.
            for call in calls[kept:]:
                call.cancel()
            await asyncio.sleep(0)
            locker.rollback()
            await asyncio.gather(*calls[:kept])
            assert all(call.cancelled() for call in calls[kept:])

        asyncio.run(crowd())
    # A handful of threads (the executor's, a runtime spare) whatever the
    # number of callers.
    assert grown[0] < 16, grown
    contents = sorted(int(message["content"]) for message in history.messages())
    assert contents == list(range(kept))


def test_a_caller_waiting_for_a_connection_answers_ctrl_c(request, server_dsn):
    history = PostgresChatHistory.connect(f"{request.getfixturevalue('pooler').dsn}&application_name={APP}",
                                          "ctrl_c", max_connections=1)
    with psycopg.connect(f"{server_dsn}&application_name=locker") as locker, \
            psycopg.connect(f"{server_dsn}&application_name=oracle", autocommit=True) as oracle:
        locker.execute("SELECT pg_advisory_xact_lock(1952543342, hashtext('ctrl_c'))")
        holder = threading.Thread(target=history.append, args=({"role": "user", "content": "held"},))
        holder.start()
        assert wait_until(lambda: oracle.execute(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = %s AND wait_event_type = 'Lock'",
            (APP,)).fetchone()[0] == 1, 60)
        # The pool's one connection waits on the lock: this call waits for it.
        main = threading.get_ident()
        calling = threading.Event()

        def interrupt():
            calling.wait()
            time.sleep(0.2)  # a signal that comes sooner ends the call as well, before it waits
            signal.pthread_kill(main, signal.SIGINT)

        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        with pytest.raises(KeyboardInterrupt):
            calling.set()
            history.append({"role": "user", "content": "never"})
        interrupter.join()
        locker.rollback()
        holder.join(60)
    assert [message["content"] for message in history.messages()] == ["held"]
