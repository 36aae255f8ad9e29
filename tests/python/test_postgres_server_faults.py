"""The Postgres classes against a server in trouble: frozen (every process
of it stopped with SIGSTOP, as a hung host or a network partition looks)
and restarted under idle pooled connections. A server of its own, since
these tests stop it."""
from __future__ import annotations

import os
import signal
import threading
import time

import pytest

from store_servers import postgres_instance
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
