"""The checkpoint stores under faults: a run whose hold on its thread is
lost while it works (its Postgres lease expired while its process was
stopped, its SQLite lock file removed) stores nothing more, so that a second
run that takes the thread meanwhile never has its records interleaved with
the first's; a Postgres run outlives a server restart and ended sessions on
its lease; a cancelled awaited run gives its thread back at once; stored
states and schemas that do not read back say where; tables of the first
version gain their leases in place; a lookup by step goes through an index,
in old files too; and integers of 64 unsigned bits cross a checkpoint
exactly."""
import gc
import json
import os
import signal
import subprocess
import time

import pytest

from checkpoint_stores import CHAIN_LENGTH, DURABLE_KINDS, STORE_KINDS, chain_graph, child_command, fresh_location, open_store, sql
from store_servers import pgbouncer, postgres_instance
from tarnwick.graph import StateGraph

BUSY = "running elsewhere"


@pytest.fixture(scope="module")
def server():
    """A server of few connections, as production ones are next to the runs
    they serve: a run holds none of its own."""
    with postgres_instance() as instance:
        import psycopg

        with psycopg.connect(instance.get_uri(), autocommit=True) as admin:
            admin.execute("ALTER SYSTEM SET max_connections = 40")
        restart(instance)
        yield instance
        # Stores kept alive by tracebacks hold pooled connections, which the
        # server's stop would wait for.
        gc.collect()


@pytest.fixture
def server_dsn(server):
    return server.get_uri()


@pytest.fixture(scope="module")
def bouncer(server):
    """PgBouncer in transaction mode in front of the server."""
    with pgbouncer(server.get_uri()) as instance:
        yield instance


_aliases = iter(range(1_000_000))


def through_bouncer(bouncer, location):
    """The DSN of `location`'s schema reached through the pooler."""
    schema = location.rsplit("search_path%3D", 1)[1]
    return bouncer.database(f"checkpoints_{os.getpid()}_{next(_aliases)}", search_path=schema)


def restart(server):
    """`pg_ctl restart -m fast`: every session is ended at once."""
    from pgserver._commands import pg_ctl

    pg_ctl(["-w", "-m", "fast", "restart"], pgdata=server.pgdata, user=server.system_user, timeout=60)
    server.ensure_postgres_running()  # the handle learns the new postmaster


def terminate_sessions(location, application_name):
    """Ends every session of `application_name`, as an administrator's
    pg_terminate_backend does."""
    import psycopg

    with psycopg.connect(location, autocommit=True) as admin:
        ended = admin.execute("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE application_name = %s", (application_name,)).fetchone()[0]
        assert ended, "no session to end"


def lease_expired(location):
    import psycopg

    with psycopg.connect(location, autocommit=True) as admin:
        return admin.execute("SELECT expires_at <= clock_timestamp() FROM tarnwick_checkpoint_leases "
                             "WHERE thread_id = 't'").fetchone()[0]


def stop_past_the_lease(server, location, first):
    """The first run's process stopped (not dead) until its lease has expired."""
    first.send_signal(signal.SIGSTOP)
    deadline = time.monotonic() + 60
    while not lease_expired(location):
        assert time.monotonic() < deadline
        time.sleep(0.05)


def remove_lock_file(server, location, first):
    import pathlib

    pathlib.Path(f"{location}-tarnwick-runs").unlink()


def take_over(store, deadline_seconds=60):
    """Resumes the thread here as soon as its first run lets go of it."""
    compiled = chain_graph(store)
    deadline = time.monotonic() + deadline_seconds
    while True:
        try:
            return compiled.resume("t")["seen"]
        except RuntimeError as error:
            assert BUSY in str(error) and time.monotonic() < deadline, str(error)
            time.sleep(0.02)


def start_chain(kind, location, tmp_path, store, lease_seconds=None, after=3):
    """The chain graph run on thread "t" in a child process, once it has
    stored `after` checkpoints."""
    command, env = child_command("chain", kind, location, "t", tmp_path, lease_seconds)
    first = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_checkpoints(store, first, after)
    return first


def wait_for_checkpoints(store, first, count):
    deadline = time.monotonic() + 60
    while len(store.list("t")) < count:
        assert first.poll() is None and time.monotonic() < deadline, first.communicate()
        time.sleep(0.05)


@pytest.mark.parametrize("kind, lose_the_hold, lost", [
    ("postgres", stop_past_the_lease, "its lease expired and another run took the thread"),
    ("sqlite", remove_lock_file, "-tarnwick-runs was removed and another made in its place"),
], ids=["lease_expired_while_stopped", "lock_file_removed"])
def test_a_run_that_lost_its_hold_writes_nothing_more(request, tmp_path, kind, lose_the_hold, lost):
    server = request.getfixturevalue("server") if kind == "postgres" else None
    location = fresh_location(kind, tmp_path, server.get_uri() if server else None)
    store = open_store(kind, location)
    first = start_chain(kind, location, tmp_path, store, lease_seconds=1.0 if kind == "postgres" else None)
    try:
        lose_the_hold(server, location, first)
        # The second run takes the thread as soon as it is free, and ends
        # before the first's node of a quarter of a second does.
        assert take_over(store) == list(range(1, CHAIN_LENGTH + 1))
        first.send_signal(signal.SIGCONT)
        out, err = first.communicate(timeout=120)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert out.startswith("checkpoint error: thread t lost its hold: ") and lost in out, (out, err)
    # The first run's records, then the second's: each step once, in order.
    assert [checkpoint["step"] for checkpoint in store.list("t")] == list(range(1, CHAIN_LENGTH + 1))


@pytest.mark.parametrize("fault", ["pg_terminate_backend", "pg_restart", "pgbouncer_restart"])
def test_a_postgres_run_goes_on_through_ended_sessions_and_restarts(request, server, tmp_path, fault):
    location = fresh_location("postgres", tmp_path, server.get_uri())
    store = open_store("postgres", location)
    if fault == "pgbouncer_restart":
        bouncer = request.getfixturevalue("bouncer")
        route = through_bouncer(bouncer, location)
        apply = bouncer.restart
    else:
        name = f"tarnwick-first-{os.getpid()}"
        route = f"{location}&application_name={name}"
        apply = {"pg_terminate_backend": lambda: terminate_sessions(location, name),
                 "pg_restart": lambda: restart(server)}[fault]
    first = start_chain("postgres", route, tmp_path, store)
    try:
        # Three times, at different steps of the run.
        for after in (4, 9, 14):
            wait_for_checkpoints(store, first, after)
            apply()
        out, err = first.communicate(timeout=120)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert out == f"{list(range(1, CHAIN_LENGTH + 1))}\n", err
    # Each step once: a put sent again after a lost reply is not written twice.
    assert [checkpoint["step"] for checkpoint in store.list("t")] == list(range(1, CHAIN_LENGTH + 1))


def test_a_killed_postgres_holder_is_taken_over_once_its_lease_expires(server, tmp_path):
    location = fresh_location("postgres", tmp_path, server.get_uri())
    store = open_store("postgres", location)
    first = start_chain("postgres", location, tmp_path, store, lease_seconds=5.0)
    first.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    first.wait(timeout=30)
    taken = len(store.list("t"))
    try:
        chain_graph(store).resume("t")
        refused = False
    except RuntimeError as error:
        assert str(error) == "checkpoint error: thread t is running elsewhere"
        refused = True
    # Well within the lease, the dead holder still has the thread.
    assert refused or time.monotonic() - killed > 2.5
    assert take_over(store) == list(range(1, CHAIN_LENGTH + 1))
    # The first writer's steps, then the second's, never interleaved.
    steps = [checkpoint["step"] for checkpoint in store.list("t")]
    assert taken >= 3 and steps == list(range(1, CHAIN_LENGTH + 1))


def numbered_chain(store, length):
    """The chain graph of `length` nodes whose node 3, in a run whose state
    is "gated", says it has begun, then waits for the gate."""
    import threading

    entered, gate = threading.Event(), threading.Event()

    def wait_at_three(number, state):
        if number == 3 and state.get("gated"):
            entered.set()
            gate.wait(60)

    return chain_graph(store, length=length, before=wait_at_three), entered, gate


def start_gated_run(compiled, outcome):
    """A gated run of thread "t" on a thread of its own; its final "seen"
    or its failure goes to `outcome`."""
    import threading

    def run():
        try:
            outcome.append(compiled.invoke({"seen": [], "gated": True}, "t")["seen"])
        except RuntimeError as error:
            outcome.append(str(error))

    running = threading.Thread(target=run)
    running.start()
    return running


def test_a_sqlite_lock_file_renamed_away_and_back_lets_no_two_runs_interleave(tmp_path):
    import pathlib

    location = str(tmp_path / "c.db")
    store = open_store("sqlite", location)
    first, entered, gate = numbered_chain(store, 6)
    second, _, _ = numbered_chain(store, 3)
    outcome = []
    running = start_gated_run(first, outcome)
    try:
        assert entered.wait(60)
        lock = pathlib.Path(f"{location}-tarnwick-runs")
        lock.rename(tmp_path / "away")
        assert second.invoke({"seen": []}, "t")["seen"] == [1, 2, 3]
        (tmp_path / "away").rename(lock)
    finally:
        gate.set()
        running.join(60)
    assert outcome == ["checkpoint error: thread t lost its hold: another run took the thread"]
    # The first run's steps 1-2, then the second's 1-3: nothing of the first after.
    assert [checkpoint["step"] for checkpoint in store.list("t")] == [1, 2, 1, 2, 3]


@pytest.mark.parametrize("kind", DURABLE_KINDS)
def test_a_deleted_thread_takes_its_lease_along_and_fences_the_run_holding_it(request, tmp_path, kind):
    location = fresh_location(kind, tmp_path, request.getfixturevalue("server_dsn") if kind == "postgres" else None)
    store = open_store(kind, location)

    def lease_rows():
        return sql(kind, location, "SELECT count(*) FROM tarnwick_checkpoint_leases WHERE thread_id = 't'")[0][0]

    # No run holds the thread: its lease row goes with its checkpoints.
    assert chain_graph(store, length=2).invoke({"seen": []}, "t")["seen"] == [1, 2]
    assert lease_rows() == 1
    store.delete_thread("t")
    assert lease_rows() == 0 and store.list("t") == []

    # A run holds it: deleted under the run, the thread stays deleted.
    held, entered, gate = numbered_chain(store, 5)
    outcome = []
    running = start_gated_run(held, outcome)
    try:
        assert entered.wait(60)
        store.delete_thread("t")
    finally:
        gate.set()
        running.join(60)
    assert outcome == ["checkpoint error: thread t lost its hold: the thread was deleted"]
    assert store.list("t") == [] and lease_rows() == 0
    # The thread is free for a new run.
    assert chain_graph(store, length=2).invoke({"seen": []}, "t")["seen"] == [1, 2]


@pytest.mark.parametrize("route", ["direct", "pgbouncer"])
def test_two_thousand_awaited_runs_share_the_store_s_bounded_pool(request, server, tmp_path, route):
    import asyncio
    import threading

    import psycopg

    name = f"tarnwick-crowd-{os.getpid()}"
    location = f"{fresh_location('postgres', tmp_path, server.get_uri())}&application_name={name}"
    if route == "pgbouncer":
        location = through_bouncer(request.getfixturevalue("bouncer"), location.rsplit("&application_name", 1)[0])
    from tarnwick.graph import PostgresCheckpointer

    store = PostgresCheckpointer.connect(location, max_connections=8)
    graph = StateGraph()

    async def step(state):
        await asyncio.sleep(0.01)
        return {"seen": [len(state["seen"]) + 1]}

    for node in ("a", "b", "c"):
        graph.add_node(node, step)
    graph.set_entry("a")
    graph.add_edge("a", "b")
    graph.add_edge("b", "c")
    app = graph.compile(checkpointer=store)
    peak, done = [0], threading.Event()

    def watch():
        with psycopg.connect(server.get_uri(), autocommit=True) as admin:
            while not done.is_set():
                peak[0] = max(peak[0], admin.execute(
                    "SELECT count(*) FROM pg_stat_activity WHERE application_name = %s", (name,)).fetchone()[0])
                time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        async def crowd():
            return await asyncio.gather(*(app.ainvoke({"seen": []}, thread_id=f"t{index}") for index in range(2000)))

        finals = asyncio.run(crowd())
    finally:
        done.set()
        watcher.join()
    assert all(final["seen"] == [1, 2, 3] for final in finals)
    assert [len(store.list(f"t{index}")) for index in (0, 999, 1999)] == [3, 3, 3]
    # The pool's bound (the pooler's sessions are its own to count).
    if route == "direct":
        assert 0 < peak[0] <= 8


@pytest.mark.parametrize("stackful", ["1", "0"], ids=["stackful", "thread_per_task"])
@pytest.mark.parametrize("kind", STORE_KINDS)
def test_a_cancelled_awaited_run_gives_its_thread_back_at_once(request, tmp_path, kind, stackful):
    dsn = request.getfixturevalue("server_dsn") if kind == "postgres" else None
    location = fresh_location(kind, tmp_path, dsn)
    command, env = child_command("cancelled", kind, str(location), "t", tmp_path)
    env["TARNWICK_STACKFUL_TASKS"] = stackful
    child = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    # The second run got in at once, and its records are the thread's only
    # ones: the abandoned run's node returned and wrote nothing.
    assert json.loads(child.stdout) == {"seen": ["first", "second"], "steps": [1, 2]}, child.stderr


# ---- Stored states and schemas that do not read back ---------------------------------

def one_node_graph(store):
    graph = StateGraph()
    graph.add_node("a", lambda state: {"seen": state})
    graph.set_entry("a")
    return graph.compile(checkpointer=store)


@pytest.fixture(params=["memory", "sqlite", "postgres"])
def kind(request):
    return request.param


@pytest.mark.parametrize("state, cause", [
    (b"\x05", "the state is not a map but a number"),
    (b"\x92\x01\x02", "the state is not a map but an array"),
    (b"\x05\x05", "trailing bytes at offset 1"),
])
def test_a_stored_state_that_is_no_graph_state_names_its_thread_and_checkpoint(kind, tmp_path, request, state, cause):
    dsn = request.getfixturevalue("server_dsn") if kind == "postgres" else None
    store = open_store(kind, fresh_location(kind, tmp_path, dsn))
    store.put("t", 1, b"\x80", next_nodes=["a"])
    store.put("t", 2, state, next_nodes=["a"])
    compiled = one_node_graph(store)
    with pytest.raises(RuntimeError) as history:
        compiled.state_history("t")
    assert str(history.value) == f"checkpoint error: decode state: thread t, checkpoint 2 of 2 in stored order (step 2): {cause}"
    with pytest.raises(RuntimeError) as resumed:
        compiled.resume("t")
    assert str(resumed.value) == f"msgpack decode: thread t, latest checkpoint (step 2): {cause}"
    # Nothing ran.
    assert len(store.list("t")) == 2


@pytest.mark.parametrize("durable", ["sqlite", "postgres"])
def test_tables_without_their_version_are_refused_as_damaged(durable, tmp_path, request):
    dsn = request.getfixturevalue("server_dsn") if durable == "postgres" else None
    location = fresh_location(durable, tmp_path, dsn)
    open_store(durable, location).put("t", 1, b"\x80")
    sql(durable, location, "DROP TABLE tarnwick_checkpoint_schema")
    where = {"sqlite": f"the SQLite database {location}", "postgres": "the Postgres database"}[durable]
    with pytest.raises(RuntimeError) as refused:
        open_store(durable, location)
    assert str(refused.value) == (
        f"checkpoint error: {where} holds the table tarnwick_checkpoints but no schema version (the table "
        "tarnwick_checkpoint_schema is missing or empty): its checkpoint schema is damaged, and it is left as it is")
    assert sql(durable, location, "SELECT COUNT(*) FROM tarnwick_checkpoints") == [(1,)]


# ---- get_at_step by index --------------------------------------------------------------

@pytest.mark.parametrize("durable", ["sqlite", "postgres"])
def test_get_at_step_reads_by_index_in_files_made_before_it(durable, tmp_path, request):
    dsn = request.getfixturevalue("server_dsn") if durable == "postgres" else None
    location = fresh_location(durable, tmp_path, dsn)
    store = open_store(durable, location)
    for step in range(300):
        store.put("t", step % 100, bytes([0x81, 0xa1, 0x6e, step % 100]), ts_ms=step)
    # Tables as an earlier release made them: without the step's index.
    sql(durable, location, "DROP INDEX tarnwick_checkpoints_step")
    store = open_store(durable, location)
    assert store.get_at_step("t", 42)["ts_ms"] == 42
    if durable == "sqlite":
        plan = sql(durable, location, "EXPLAIN QUERY PLAN SELECT state FROM tarnwick_checkpoints WHERE namespace = "
                                      "'default' AND thread_id = 't' AND step = 42 ORDER BY seq LIMIT 1")
        assert "USING INDEX tarnwick_checkpoints_step" in plan[0][-1], plan
    else:
        sql(durable, location, "ANALYZE tarnwick_checkpoints")
        plan = sql(durable, location, "EXPLAIN SELECT state FROM tarnwick_checkpoints WHERE namespace = 'default' "
                                      "AND thread_id = 't' AND step = 42 ORDER BY seq LIMIT 1")
        assert "tarnwick_checkpoints_step" in " ".join(row[0] for row in plan), plan


# ---- Integers of 64 unsigned bits ------------------------------------------------------

@pytest.mark.parametrize("number, after_a_checkpoint", [
    (2**63, 2**63), (2**64 - 1, 2**64 - 1), (-2**63, -2**63), (2**64, float(2**64)),
])
def test_a_node_sees_the_same_integer_whether_or_not_its_run_was_interrupted(tmp_path, number, after_a_checkpoint):
    store = open_store("sqlite", str(tmp_path / "c.db"))
    seen = []
    graph = StateGraph()
    graph.add_node("a", lambda state: {})
    graph.add_node("b", lambda state: seen.append(state["n"]) or {})
    graph.set_entry("a")
    graph.add_edge("a", "b")
    graph.interrupt_before("b")
    compiled = graph.compile(checkpointer=store)
    with pytest.raises(RuntimeError, match="interrupted"):
        compiled.invoke({"n": number}, "t")
    compiled.resume("t")
    assert seen == [after_a_checkpoint] and type(seen[0]) is type(after_a_checkpoint)
    assert compiled.state_history("t")[0]["state"]["n"] == after_a_checkpoint
