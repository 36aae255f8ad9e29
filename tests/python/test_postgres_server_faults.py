"""The Postgres classes against a server in trouble: frozen (every process
of it stopped with SIGSTOP, as a hung host or a network partition looks),
restarted under idle pooled connections, and restarted, its pooler
restarted or our sessions ended while writers write, directly and through
PgBouncer in transaction mode. A server of its own, since
these tests stop it."""
from __future__ import annotations

import itertools
import os
import signal
import threading
import time

import psycopg
import pytest

from store_servers import POOLER_PASSWORD, pgbouncer, postgres_instance
from test_interrupt_table import wait_until
from tarnwick import memory, retrieval

USER = {"role": "user", "content": "hello"}


@pytest.fixture(scope="module")
def server():
    with postgres_instance() as instance:
        yield instance


def server_processes(server) -> list[int]:
    """The postmaster and every process it started."""
    found = [server.get_pid()]
    for pid in found:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listing:
                found.extend(int(child) for child in listing.read().split())
    return found


def signal_each(pids: list[int], signum: int) -> None:
    """Sends `signum` to every process of `pids` still there: a backend that
    had just ended is listed until the postmaster reaps it, which it does as
    soon as it runs again; one gone must not leave the others stopped."""
    for pid in pids:
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            continue


def cancel_threads() -> int:
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as name:
                count += name.read().strip() == "tarnwick-cancel"
        except (FileNotFoundError, ProcessLookupError):
            continue
    return count


# name -> (connect(dsn) -> object, call(object)): each call waits on the server.
FROZEN_CASES = {
    "PostgresChatHistory.append": (lambda dsn: memory.PostgresChatHistory.connect(dsn, "frozen"),
                                   lambda history: history.append(USER)),
    "PostgresChatHistory.messages": (lambda dsn: memory.PostgresChatHistory.connect(dsn, "frozen"),
                                     lambda history: history.messages()),
    "PgVectorStore.similarity_search": (lambda dsn: retrieval.PgVectorStore.connect(dsn, "frozen_docs", 2),
                                        lambda store: store.similarity_search([0.1, 0.2])),
}


@pytest.mark.parametrize("name", list(FROZEN_CASES))
def test_ctrl_c_ends_a_call_on_a_frozen_server(server, name):
    connect, call = FROZEN_CASES[name]
    held = connect(server.get_uri())
    call(held)  # a pooled connection is open and idle
    frozen = server_processes(server)
    sent = []
    returned = threading.Event()
    main = threading.get_ident()

    def interrupt_then_thaw():
        time.sleep(0.3)
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)
        # The server thaws in any case, so that a call that waits on it for
        # ever ends (late) instead of hanging the suite.
        returned.wait(10)
        signal_each(frozen, signal.SIGCONT)

    signal_each(frozen, signal.SIGSTOP)
    sender = threading.Thread(target=interrupt_then_thaw, daemon=True)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                call(held)
            finally:
                ended = time.monotonic()
                returned.set()
        assert ended - sent[0] < 1.5
    finally:
        sender.join()
    # The interrupted connection was dropped: the next call opens another.
    call(held)
    # The cancel request's thread ended once the server answered it.
    assert wait_until(lambda: cancel_threads() == 0, 10)


def test_no_append_fails_after_a_restart(server):
    from pgserver._commands import pg_ctl

    history = memory.PostgresChatHistory.connect(server.get_uri(), "restart")
    # Several pooled connections, all idle when the server restarts.
    writers = [threading.Thread(target=lambda: [history.append(USER) for _ in range(5)]) for _ in range(6)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join()
    pg_ctl(["-w", "restart"], pgdata=server.pgdata, user=server.system_user, timeout=60)
    server.ensure_postgres_running()  # the handle learns the new postmaster
    failures = []
    for _ in range(30):
        try:
            history.append(USER)
        except RuntimeError as error:
            failures.append(str(error))
    assert failures == []
    assert history.message_count() == 60


# ---- Faults under a stream of writes ---------------------------------------------

APP = "tarnwick_faults_test"


@pytest.fixture(scope="module")
def pooler(server):
    with pgbouncer(server.get_uri()) as bouncer:
        yield bouncer


def restart_server(server, pooler):
    from pgserver._commands import pg_ctl

    pg_ctl(["-w", "restart"], pgdata=server.pgdata, user=server.system_user, timeout=60)
    server.ensure_postgres_running()  # the handle learns the new postmaster


def end_our_sessions(server, pooler):
    with psycopg.connect(server.get_uri(), autocommit=True) as admin:
        admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s", (APP,))


FAULTS = {
    "server restarted": restart_server,
    "pooler restarted": lambda server, pooler: pooler.restart(),
    "session terminated": end_our_sessions,
}


class ChatWrites:
    """Appends of one message each, every one of its own text."""
    failure_lead = "other: pg_chat "

    def __init__(self, dsn, oracle_dsn, name):
        self.history = memory.PostgresChatHistory.connect(dsn, name)

    def write(self, key):
        self.history.append({"role": "user", "content": key})

    def stored(self):
        return [message["content"] for message in self.history.messages()]


class VectorWrites:
    """Adds of one document each, every one of its own id."""
    failure_lead = "other: pgvector: "

    def __init__(self, dsn, oracle_dsn, name):
        self.table = f"faults_{name}"
        self.store = retrieval.PgVectorStore.connect(dsn, self.table, 2)
        self.oracle_dsn = oracle_dsn

    def write(self, key):
        self.store.add([{"content": key, "id": key}], [[1.0, 0.0]])

    def stored(self):
        with psycopg.connect(self.oracle_dsn, autocommit=True) as oracle:
            return [row[0] for row in oracle.execute(f"SELECT content FROM {self.table}")]


WRITERS = {"PostgresChatHistory.append": ChatWrites, "PgVectorStore.add": VectorWrites}
_names = iter(range(1_000_000))


@pytest.mark.parametrize("writes", list(WRITERS))
@pytest.mark.parametrize("route, fault", [("direct", "server restarted"), ("direct", "session terminated"),
                                          ("pgbouncer", "server restarted"), ("pgbouncer", "pooler restarted"),
                                          ("pgbouncer", "session terminated")])
def test_writes_through_a_fault_are_each_kept_once_or_fail_clearly(request, server, route, fault, writes):
    pooler = request.getfixturevalue("pooler") if route == "pgbouncer" else None
    base = server.get_uri() if pooler is None else pooler.dsn
    target = WRITERS[writes](f"{base}&application_name={APP}", server.get_uri(), f"{route}_{next(_names)}")
    done, failed = [], []
    stop = threading.Event()

    def writer(index):
        for count in itertools.count():
            if stop.is_set():
                return
            key = f"w{index}-{count}"
            try:
                target.write(key)
                done.append(key)
            except RuntimeError as error:
                failed.append((key, str(error)))
                time.sleep(0.01)  # the server or the pooler may be starting again

    writers = [threading.Thread(target=writer, args=(index,)) for index in range(4)]
    for thread in writers:
        thread.start()
    try:
        # The fault strikes a few times while the writers write, and after
        # each the writes go on.
        for _ in range(3):
            assert wait_until(lambda: len(done) >= 10, 60)
            done_before = len(done)
            FAULTS[fault](server, pooler)
            assert wait_until(lambda: len(done) >= done_before + 10, 60), failed[-3:]
    finally:
        stop.set()
        for thread in writers:
            thread.join(60)
    assert not [thread for thread in writers if thread.is_alive()]
    stored = target.stored()
    # Nothing written twice; nothing reported written lost.
    assert len(stored) == len(set(stored))
    assert set(done) <= set(stored)
    # A write that failed says where; it may have landed (its commit
    # reached the server, the answer did not reach us), but only once.
    assert all(text.startswith(target.failure_lead) for _, text in failed), failed[:3]
    assert not [text for _, text in failed if POOLER_PASSWORD in text]
