"""The checkpoint stores of tarnwick.graph: InMemoryCheckpointer,
SqliteCheckpointer and PostgresCheckpointer.

One table of the store contract runs against all three (each case states
what the in-memory store gives); the thread operations of a compiled graph
give on the durable stores what they give on the in-memory one, record for
record; and the durable stores are durable: a thread crosses processes,
survives a SIGKILL mid-superstep at its last complete checkpoint, and runs
in one place at a time."""
import gc
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from checkpoint_stores import (DURABLE_KINDS, STORE_KINDS, child_command, fresh_location, gated_graph,
                               interrupting_graph, open_store, sql)
from store_servers import postgres_server
import tarnwick
from tarnwick.graph import InMemoryCheckpointer, PostgresCheckpointer, SqliteCheckpointer, StateGraph


@pytest.fixture(scope="module")
def server_dsn():
    with postgres_server() as dsn:
        yield f"{dsn}&application_name=tarnwick-checkpoints"
        # Stores kept alive by tracebacks hold pooled connections, which the
        # server's stop would wait for.
        gc.collect()


@pytest.fixture
def location(request, tmp_path):
    """Where a new store of the test's kind lives."""
    kind = request.getfixturevalue("durable" if "durable" in request.fixturenames else "kind")
    dsn = request.getfixturevalue("server_dsn") if kind == "postgres" else None
    return fresh_location(kind, tmp_path, dsn)


@pytest.fixture(params=STORE_KINDS)
def kind(request):
    return request.param


@pytest.fixture(params=DURABLE_KINDS)
def durable(request):
    return request.param


def record(thread, step, marker, **fields):
    """put()'s keyword arguments for a small checkpoint."""
    return {"thread_id": thread, "step": step, "state": bytes([0x81, 0xA1, 0x6B, marker]), "next_nodes": ["b"],
            "pending_sends": [], "pending_interrupt": None, "ts_ms": 1_700_000_000_000 + marker, **fields}


def markers(checkpoints):
    return [checkpoint["state"][-1] for checkpoint in checkpoints]


def nested(depth):
    value = "core"
    for _ in range(depth):
        value = [value]
    return value


# ---- The store contract, one table over the three stores ----------------------------

def same_step_twice(store):
    for step, marker in ((1, 1), (1, 2), (0, 3)):
        store.put(**record("t", step, marker))
    return (markers(store.list("t")), store.get_at_step("t", 1)["state"][-1], store.latest("t")["state"][-1],
            store.get_at_step("t", 7))


def unknown_thread(store):
    store.delete_thread("nobody")
    return store.latest("nobody"), store.get_at_step("nobody", 0), store.list("nobody")


FULL = record("t\u00e9", 2**64 - 1, 9, state=b"", next_nodes=["b", "__end__"],
              pending_sends=[("worker", {"n": -1, "x": 0.1, "deep": nested(300)}), ("worker", None)],
              pending_interrupt=("b", None), ts_ms=2**64 - 1)


def every_field(store):
    store.put(**FULL)
    return store.latest(FULL["thread_id"]) == FULL, store.list(FULL["thread_id"]) == [FULL]


def neighbours(store):
    """Records whose frontiers and interrupts differ from one to the next:
    each listed record holds its own, none of its neighbour's."""
    thread = FULL["thread_id"]
    puts = [FULL, record(thread, 1, 1), {**FULL, "pending_sends": [("worker", [1])], "pending_interrupt": None},
            record(thread, 2, 2, next_nodes=[], pending_interrupt=("c", {"why": "ask"})), record(thread, 3, 3)]
    for put in puts:
        store.put(**put)
    return store.list(thread) == puts


def rewind(store):
    for marker, step in enumerate((1, 2, 3, 1, 2, 0)):
        store.put(**record("t", step, marker))
    dropped = store.rewind_to("t", 1)
    kept = [(checkpoint["step"], checkpoint["state"][-1]) for checkpoint in store.list("t")]
    again = store.rewind_to("t", 1)
    with pytest.raises(ValueError) as missing:
        store.rewind_to("t", 5)
    return dropped, kept, again, str(missing.value)


def fork(store):
    for marker, step in enumerate((1, 2, 1, 3)):
        store.put(**record("src", step, marker))
    copied = store.fork_at("src", 2, "dst")
    same = store.list("dst") == [{**checkpoint, "thread_id": "dst"} for checkpoint in store.list("src")[:3]]
    texts = []
    for source, step, target in (("src", 9, "dst"), ("src", 9, "new"), ("src", 1, "src"), ("nobody", 0, "x")):
        with pytest.raises(ValueError) as refused:
            store.fork_at(source, step, target)
        texts.append(str(refused.value))
    return copied, same, texts, len(store.list("src")), store.list("new")


CONTRACT = {
    "two puts of one step keep both, in order": (same_step_twice, ([1, 2, 3], 1, 3, None)),
    "an unknown thread reads as empty": (unknown_thread, (None, None, [])),
    "every field comes back as it went in": (every_field, (True, True)),
    "each record keeps its own frontier and interrupt": (neighbours, True),
    "rewind keeps the steps up to the target wherever they stand": (rewind, (3, [(1, 0), (1, 3), (0, 5)], 0, (
        "checkpoint error: rewind_to: thread `t` has no checkpoint at step 5"))),
    "fork copies up to the source step and refuses a taken target": (fork, (3, True, [
        "checkpoint error: fork_at: target thread `dst` already has checkpoints",
        "checkpoint error: fork_at: thread `src` has no checkpoint at step 9",
        "checkpoint error: fork_at: target thread `src` already has checkpoints",
        "checkpoint error: fork_at: thread `nobody` has no checkpoint at step 0"], 4, [])),
}


@pytest.mark.parametrize("case", list(CONTRACT))
def test_the_store_contract(kind, location, case):
    body, expected = CONTRACT[case]
    assert body(open_store(kind, location)) == expected


# ---- Thread operations of a compiled graph, record for record ------------------------

def thread_operations_transcript(store):
    """What a user sees of a thread's life: interrupt, history, resume, fork,
    rewind, clear; histories without their timestamps, which say when."""
    compiled = interrupting_graph(store)
    seen = []

    def history(thread):
        entries = compiled.state_history(thread)
        assert all(entry["ts_ms"] > 1_600_000_000_000 for entry in entries)
        return [{key: value for key, value in entry.items() if key != "ts_ms"} for entry in entries]

    def attempt(call):
        try:
            return call()
        except (RuntimeError, ValueError) as error:
            return f"{type(error).__name__}: {error}"

    seen.append(attempt(lambda: compiled.invoke({"seen": []}, "t")))
    seen.append(history("t"))
    seen.append(attempt(lambda: compiled.resume("t", {"seen": ["x"]})))
    seen.append(history("t"))
    seen.append(attempt(lambda: compiled.resume("t")))
    seen.append(attempt(lambda: compiled.fork_at("t", 1, "f")))
    before = compiled.state_history("t")
    assert [entry["ts_ms"] for entry in compiled.state_history("f")] == [entry["ts_ms"] for entry in before
                                                                          if entry["step"] <= 1]
    seen.append(attempt(lambda: compiled.resume("f", {"seen": ["fork"]})))
    seen.append(attempt(lambda: compiled.fork_at("t", 99, "g")))
    seen.append(attempt(lambda: compiled.rewind_to("t", 1)))
    seen.append(history("t"))
    seen.append(attempt(lambda: compiled.rewind_to("t", 42)))
    seen.append(attempt(lambda: compiled.clear_thread("t")))
    seen.append(history("t"))
    seen.append(attempt(lambda: compiled.resume("t")))
    seen.append(history("f"))
    return seen


def test_thread_operations_give_what_the_in_memory_store_gives(durable, location):
    expected = thread_operations_transcript(None)
    assert expected[0] == "RuntimeError: interrupted at node `b`"
    assert expected[-2] == "RuntimeError: checkpoint error: no checkpoint for t"
    assert thread_operations_transcript(open_store(durable, location)) == expected
    assert thread_operations_transcript(InMemoryCheckpointer()) == expected


def test_a_store_is_shared_by_graphs_and_kept_apart_by_namespace(durable, location):
    first = interrupting_graph(open_store(durable, location, "first"))
    same = interrupting_graph(open_store(durable, location, "first"))
    second = interrupting_graph(open_store(durable, location, "second"))
    with pytest.raises(RuntimeError):
        first.invoke({"seen": ["1"]}, "t")
    assert len(same.state_history("t")) == 2
    assert second.state_history("t") == []
    assert same.resume("t") == {"seen": ["1", "a", "b"]}
    second.clear_thread("t")
    assert len(first.state_history("t")) == 3


def test_compile_takes_a_store_or_none():
    graph = StateGraph()
    graph.add_node("a", lambda state: {"n": 1})
    graph.set_entry("a")
    with pytest.raises(TypeError, match=r"^checkpointer: expected InMemoryCheckpointer, SqliteCheckpointer, "
                                        r"PostgresCheckpointer or None, got object$"):
        graph.compile(checkpointer=object())
    # A refused store leaves the builder to compile again.
    shared = InMemoryCheckpointer()
    first = graph.compile(checkpointer=shared)
    first.invoke({}, "t")
    assert [entry["step"] for entry in shared.list("t")] == [1]
    again = StateGraph()
    again.add_node("a", lambda state: {"n": 2})
    again.set_entry("a")
    assert again.compile(checkpointer=shared).state_history("t")[0]["state"] == {"n": 1}
    alone = StateGraph()
    alone.add_node("a", lambda state: {"n": 3})
    alone.set_entry("a")
    assert alone.compile(checkpointer=None).state_history("t") == []
    assert StateGraph.compile.__text_signature__ == "($self, checkpointer=None)"


def test_the_settings_are_readable(tmp_path):
    path = str(tmp_path / "c.db")
    store = SqliteCheckpointer(path, namespace="ns")
    assert (store.path, store.namespace) == (path, "ns")
    assert repr(store) == f"SqliteCheckpointer(path='{path}', namespace='ns')"
    assert SqliteCheckpointer(path).namespace == "default"
    assert SqliteCheckpointer.__text_signature__ == '(path, namespace="default")'
    assert PostgresCheckpointer.connect.__text_signature__ == (
        '(dsn, namespace="default", lease_seconds=30.0, max_connections=None)')
    assert repr(InMemoryCheckpointer()) == "InMemoryCheckpointer()"


@pytest.mark.parametrize("lease_seconds, refusal", [
    (0.2, "postgres lease: 200 ms is shorter than the least, 300 ms"),
    (float("nan"), "postgres lease: lease_seconds must be a number of seconds up to a day"),
    (float("inf"), "postgres lease: lease_seconds must be a number of seconds up to a day"),
    (86_401, "postgres lease: lease_seconds must be a number of seconds up to a day"),
])
def test_a_lease_time_out_of_bounds_is_refused(lease_seconds, refusal):
    # Refused before any connection is tried.
    with pytest.raises(ValueError) as refused:
        PostgresCheckpointer.connect("postgresql://nobody@127.0.0.1:1/none", lease_seconds=lease_seconds)
    assert str(refused.value) == f"checkpoint error: {refusal}"


def test_the_postgres_repr_leaves_the_dsn_out(server_dsn):
    store = PostgresCheckpointer.connect(fresh_location("postgres", None, server_dsn), "ns")
    assert repr(store) == "PostgresCheckpointer(namespace='ns')"
    assert store.namespace == "ns"


def test_lists_and_puts_of_many_threads_at_once_each_see_their_own_records(durable, location):
    """A list reads its rows while the store's connection is its own: the
    puts and lists of other Python threads wait their turn meanwhile, and
    each list gives its thread's records in the order they went in."""
    store = open_store(durable, location)
    failures = []

    def work(thread):
        try:
            for marker in range(150):
                store.put(**record(thread, marker, marker))
                if marker % 10 == 9:
                    assert markers(store.list(thread)) == list(range(marker + 1))
        except Exception as error:
            failures.append(error)

    workers = [threading.Thread(target=work, args=(f"w{index}",)) for index in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
    assert not any(worker.is_alive() for worker in workers)
    assert failures == []
    assert [markers(store.list(f"w{index}")) for index in range(4)] == [list(range(150))] * 4


# A child that lists 200 rows with the collector running every few objects
# made, and at each collection calls the same store on the list's own thread:
# from a gc callback, or from the finaliser of an object the collection frees.
# It prints what the list gave and what each call gave.
REENTERING_CHILD = """
import gc, json, sys, threading
from tarnwick.graph import SqliteCheckpointer

path, trigger, where = sys.argv[1:4]
store = SqliteCheckpointer(path)
for step in range(200):
    store.put("t", step, b"state")
outcomes, listed, reading = [], [], True

def call_the_store():
    try:
        if trigger == "callback":
            store.put("u", 1, b"from the collector")
        else:
            store.latest("t")
        outcomes.append("completed")
    except RuntimeError as error:
        outcomes.append(str(error))

class Finalised:
    def __del__(self):
        if reading:
            call_the_store()

def garbage():
    finalised = Finalised()
    finalised.me = finalised

def on_collection(phase, info):
    if not reading:
        return
    if trigger == "callback" and phase == "start":
        call_the_store()
    if trigger == "finaliser" and phase == "stop":
        garbage()  # freed by the next collection

garbage()
gc.callbacks.append(on_collection)
gc.set_threshold(10)
if where == "worker":
    worker = threading.Thread(target=lambda: listed.append(len(store.list("t"))))
    worker.start()
    worker.join()
else:
    listed.append(len(store.list("t")))
reading = False
gc.callbacks.remove(on_collection)
store.put("t", 200, b"after")
print(json.dumps({"listed": listed, "outcomes": sorted(set(outcomes)), "latest": store.latest("t")["step"]}))
"""


@pytest.mark.parametrize("where", ["main", "worker"])
@pytest.mark.parametrize("trigger", ["callback", "finaliser"])
def test_a_call_on_the_thread_reading_a_list_fails_at_once(tmp_path, trigger, where):
    """The list's thread holds the store's connection while it makes the
    dicts; Python code that the collector runs there and calls the store
    again would wait for its own thread (for ever off the main thread)."""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(tarnwick.__file__).resolve().parent))
    child = subprocess.run([sys.executable, "-c", REENTERING_CHILD, str(tmp_path / "c.db"), trigger, where],
                           env=env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    refusal = f"checkpoint error: sqlite {'put' if trigger == 'callback' else 'latest'}: " \
              "the connection is in use by rows being read on this thread"
    # Collections outside the list (starting the worker) may complete a call.
    assert report["listed"] == [200]
    assert refusal in report["outcomes"]
    assert set(report["outcomes"]) <= {refusal, "completed"}
    assert report["latest"] == 200


# ---- Durable: across processes, through a SIGKILL, one run at a time -----------------

def start_child(role, kind, location, thread, workdir, lease_seconds=None):
    command, env = child_command(role, kind, location, thread, workdir, lease_seconds)
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for(path, process, timeout=60):
    deadline = time.monotonic() + timeout
    while not path.exists():
        if process.poll() is not None:
            raise AssertionError(process.stdout.read() + process.stderr.read())
        assert time.monotonic() < deadline, "the child never reached its node"
        time.sleep(0.01)


def test_a_thread_interrupted_in_one_process_resumes_in_another(durable, location, tmp_path):
    child = start_child("interrupt", durable, location, "t", tmp_path)
    out, err = child.communicate(timeout=120)
    assert (child.returncode, out) == (0, "interrupted at node `b`\n"), err
    compiled = interrupting_graph(open_store(durable, location))
    assert [entry["next_nodes"] for entry in compiled.state_history("t")] == [["b"], ["b"]]
    assert compiled.resume("t", {"seen": ["here"]}) == {"seen": ["a", "here", "b"]}


def test_sigkill_mid_superstep_leaves_the_last_complete_checkpoint(durable, location, tmp_path):
    child = start_child("gated", durable, location, "t", tmp_path, lease_seconds=0.5 if durable == "postgres" else None)
    wait_for(tmp_path / "b-entered", child)
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=30)
    store = open_store(durable, location)
    [only] = store.list("t")
    assert (only["step"], only["next_nodes"], only["pending_interrupt"]) == (1, ["b"], None)
    # The killed run's hold went with its process (SQLite), or with its
    # lease, soon after (Postgres): the thread resumes here.
    (tmp_path / "release").touch()
    deadline = time.monotonic() + 60
    while True:
        try:
            assert gated_graph(store, tmp_path).resume("t") == {"seen": ["a", "b", "c"]}
            break
        except RuntimeError as error:
            assert durable == "postgres" and "running elsewhere" in str(error) and time.monotonic() < deadline
            time.sleep(0.05)


def test_a_second_run_of_a_thread_running_elsewhere_fails_at_once(durable, location, tmp_path):
    child = start_child("gated", durable, location, "t", tmp_path)
    wait_for(tmp_path / "b-entered", child)
    store = open_store(durable, location)
    compiled = gated_graph(store, tmp_path)
    before = store.list("t")
    busy = "checkpoint error: thread t is running elsewhere"
    started = time.monotonic()
    for run in (lambda: compiled.invoke({"seen": []}, "t"), lambda: compiled.resume("t"),
                lambda: list(compiled.stream({"seen": []}, "t"))):
        with pytest.raises(RuntimeError, match=f"^{busy}$"):
            run()
    assert time.monotonic() - started < 5
    assert store.list("t") == before
    # Another thread of the same store runs meanwhile.
    (tmp_path / "release").touch()
    assert compiled.invoke({"seen": []}, "other") == {"seen": ["a", "b", "c"]}
    out, err = child.communicate(timeout=120)
    assert (child.returncode, out) == (0, "['a', 'b', 'c']\n"), err
    # The hold ended with the run.
    assert compiled.invoke({"seen": []}, "t") == {"seen": ["a", "b", "c"]}


def test_runs_and_resumes_keep_to_the_session_their_store_opened(server_dsn, tmp_path):
    """A run holds its thread by a lease, taking a pooled session only for
    each statement: one after another, the runs and resumes of a store that
    opened one session open no other."""
    import psycopg

    name = f"tarnwick-one-session-{os.getpid()}"
    store = PostgresCheckpointer.connect(f"{fresh_location('postgres', tmp_path, server_dsn)}&application_name={name}")
    compiled = interrupting_graph(store)
    with psycopg.connect(server_dsn, autocommit=True) as admin:
        def sessions():
            return admin.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                                 (name,)).fetchone()[0]

        assert sessions() == 1
        for thread in ("t1", "t2"):
            with pytest.raises(RuntimeError, match="interrupted at node `b`"):
                compiled.invoke({"seen": []}, thread)
            assert compiled.resume(thread) == {"seen": ["a", "b"]}
            assert sessions() == 1


def test_one_process_runs_a_thread_once_at_a_time(durable, location, tmp_path):
    store = open_store(durable, location)
    compiled = gated_graph(store, tmp_path)
    first = threading.Thread(target=lambda: compiled.invoke({"seen": []}, "t"))
    first.start()
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "b-entered").exists():
            assert time.monotonic() < deadline
            time.sleep(0.01)
        with pytest.raises(RuntimeError, match="^checkpoint error: thread t is running elsewhere$"):
            compiled.invoke({"seen": []}, "t")
    finally:
        (tmp_path / "release").touch()
        first.join()
    assert len(store.list("t")) == 3


# ---- Schema versions ---------------------------------------------------------------

def set_version(kind, location, version):
    if kind == "sqlite":
        with sqlite3.connect(location, isolation_level=None) as connection:
            connection.execute("UPDATE tarnwick_checkpoint_schema SET version = ?", (version,))
            return connection.execute("SELECT COUNT(*) FROM tarnwick_checkpoints").fetchone()[0]
    import psycopg

    with psycopg.connect(location, autocommit=True) as connection:
        connection.execute("UPDATE tarnwick_checkpoint_schema SET version = %s", (version,))
        return connection.execute("SELECT COUNT(*) FROM tarnwick_checkpoints").fetchone()[0]


def test_tables_of_a_newer_version_are_refused_and_left_alone(durable, location):
    store = open_store(durable, location)
    store.put(**record("t", 1, 1))
    assert set_version(durable, location, 3) == 1
    where = {"sqlite": f"the SQLite database {location}", "postgres": "the Postgres database"}[durable]
    with pytest.raises(RuntimeError) as refused:
        open_store(durable, location)
    assert str(refused.value) == (
        f"checkpoint error: {where} holds checkpoint tables of schema version 3, newer than this release reads "
        "(2); they are left as they are: open them with the release that wrote them")
    assert set_version(durable, location, 3) == 1
    # Back at the version this release writes, the tables open as they were.
    set_version(durable, location, 2)
    assert open_store(durable, location).latest("t") == record("t", 1, 1)


def test_tables_of_the_first_version_gain_their_leases_in_place(durable, location, tmp_path):
    store = open_store(durable, location)
    store.put(**record("t", 1, 1))
    # The tables as the first version made them: no leases.
    sql(durable, location, "DROP TABLE tarnwick_checkpoint_leases")
    sql(durable, location, "DELETE FROM tarnwick_checkpoint_schema")
    sql(durable, location, "INSERT INTO tarnwick_checkpoint_schema (version) VALUES (1)")
    store = open_store(durable, location)
    assert store.latest("t") == record("t", 1, 1)
    assert sql(durable, location, "SELECT MAX(version) FROM tarnwick_checkpoint_schema") == [(2,)]
    assert interrupting_graph(store).resume("t")["seen"] == ["b"]
    assert sql(durable, location, "SELECT COUNT(*) FROM tarnwick_checkpoint_leases") == [(1,)]


# ---- Ctrl-C while the database makes a caller wait -----------------------------------

def test_ctrl_c_ends_a_put_waiting_for_a_locked_file(tmp_path):
    path = str(tmp_path / "locked.db")
    store = SqliteCheckpointer(path)
    blocker = sqlite3.connect(path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            store.put(**record("t", 1, 1))
        assert time.monotonic() - started < 1.5
    finally:
        timer.join()
        blocker.execute("ROLLBACK")
        blocker.close()
    assert store.list("t") == []


def test_a_checkpoint_that_waits_for_a_locked_file_does_not_stop_the_run(tmp_path):
    # The node runs on the run's own thread, which keeps the interpreter lock
    # from one node to the next; the put after it waits for the file, and
    # that wait takes the lock to answer Ctrl-C.
    path = str(tmp_path / "busy.db")
    store = SqliteCheckpointer(path)
    blocker = sqlite3.connect(path, isolation_level=None, check_same_thread=False)

    def take_the_file(state):
        blocker.execute("BEGIN IMMEDIATE")
        threading.Timer(0.5, lambda: blocker.execute("COMMIT")).start()
        return {"n": 1}

    graph = StateGraph()
    graph.add_node("a", take_the_file)
    graph.set_entry("a")
    assert graph.compile(checkpointer=store).invoke({}, "t") == {"n": 1}
    assert [checkpoint["step"] for checkpoint in store.list("t")] == [1]
    blocker.close()


def test_a_row_that_does_not_read_back_fails_the_read(tmp_path):
    path = str(tmp_path / "c.db")
    store = SqliteCheckpointer(path)
    store.put(**record("t", 1, 1))
    with sqlite3.connect(path, isolation_level=None) as connection:
        connection.execute("UPDATE tarnwick_checkpoints SET frontier = x'c1'")
    for read in (store.list, store.latest):
        with pytest.raises(RuntimeError, match=r"^checkpoint error: stored checkpoint: "):
            read("t")
    with sqlite3.connect(path, isolation_level=None) as connection:
        connection.execute("UPDATE tarnwick_checkpoints SET frontier = x'92a162a0'")
    with pytest.raises(RuntimeError, match=r"^checkpoint error: stored checkpoint: the frontier is not "
                                           r"\[next_nodes, pending_sends\]$"):
        store.list("t")


def test_a_postgres_list_broken_off_midway_leaves_the_store_usable(server_dsn, tmp_path):
    """A list reads its rows as the server sends them: one that stops at a
    row that does not read back leaves its connection inside the statement,
    which must never serve another call."""
    import psycopg

    location = fresh_location("postgres", tmp_path, server_dsn)
    store = open_store("postgres", location)
    for step in range(300):
        store.put(**record("t", step, step % 256))
    store.put(**record("other", 1, 1))
    with psycopg.connect(location, autocommit=True) as connection:
        connection.execute("UPDATE tarnwick_checkpoints SET frontier = '\\xc1' WHERE thread_id = 't' AND step = 150")
    for puts in range(3):
        with pytest.raises(RuntimeError, match=r"^checkpoint error: stored checkpoint: "):
            store.list("t")
        assert store.list("other") == [record("other", 1, 1)] + [record("other", 2, 2)] * puts
        assert store.latest("t") == record("t", 299, 299 % 256)
        store.put(**record("other", 2, 2))


# Postgres text cannot hold a NUL, so a thread id with one names no thread:
# every call that meets it raises the same ValueError, the store's own and
# a graph run's alike.
NUL_THREAD = "a\0b"
NUL_THREAD_CALLS = {
    "put": lambda store, graph: store.put(**record(NUL_THREAD, 0, 1)),
    "list": lambda store, graph: store.list(NUL_THREAD),
    "latest": lambda store, graph: store.latest(NUL_THREAD),
    "delete_thread": lambda store, graph: store.delete_thread(NUL_THREAD),
    "fork_at": lambda store, graph: store.fork_at(NUL_THREAD, 0, "u"),
    "fork_at (to it)": lambda store, graph: store.fork_at("t", 0, NUL_THREAD),
    "invoke": lambda store, graph: graph.invoke({"seen": []}, thread_id=NUL_THREAD),
}


@pytest.mark.parametrize("call", list(NUL_THREAD_CALLS))
def test_a_nul_in_a_postgres_thread_id_is_a_value_error(server_dsn, call):
    store = open_store("postgres", fresh_location("postgres", None, server_dsn))
    store.put(**record("t", 0, 1))
    with pytest.raises(ValueError) as raised:
        NUL_THREAD_CALLS[call](store, interrupting_graph(store))
    assert str(raised.value) == (
        "checkpoint error: postgres key: the thread id holds a NUL character, which Postgres text cannot store")
    assert len(store.list("t")) == 1
