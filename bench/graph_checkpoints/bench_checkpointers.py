"""The durable checkpoint stores against the plain Python client of the same
database, in the same run:

- put of a checkpoint holding a 10 KB state, beside the same INSERT of the
  same row (the frontier's bytes made ahead) through stdlib sqlite3 on the
  same WAL file with synchronous = NORMAL, and through psycopg over the same
  Unix socket (goals: at most 1.0 times its time, each). Each side keeps
  its own way of checkpointing the log: stdlib sqlite3's connection keeps
  SQLite's automatic checkpoint, run inside the commit that finds the log
  past 1000 pages; the store's connection asks for the same checkpoint at
  the same threshold, and a connection of its own runs it in the background
  (a put checkpoints inline only when the log reaches four times that), so
  the copy's wall time counts on the baseline's side alone, while the
  store's CPU column (the whole process's) holds what of it ran during
  the timed run. Every timed run of either side starts from an empty log,
  a background checkpoint of the store's finished first;
- list() of a 1,000-checkpoint thread, beside the same SELECT fetched and
  made into the same dicts, each frontier and interrupt decoded from its
  MessagePack (msgpack's C decoder) into the same lists and tuples (goal: at
  most 1.0 times its time); for Postgres also beside psycopg reading the
  rows in binary form, as the store does.

Both sides write to a thread of their own and read the same thread; the
listed records are checked equal before the timing.

- Postgres: a compiled graph's state_history of a 1,000-checkpoint thread
  (10 KB states), beside the same SELECT through psycopg in binary form,
  each state and frontier decoded by msgpack's C decoder and made into the
  same dicts, stably sorted by step (goal: at most 1.0 times its time);
- a run of a graph of 20 nodes on a new thread, each node's checkpoint put
  through the run's hold on the thread (its lease taken and given back by
  every run), beside the same 20 node calls, each followed by the same
  state packed by msgpack's C packer and the same INSERT fenced by the
  lease's token, the lease taken (and, in Postgres, given back) by the same
  statements, through stdlib sqlite3 or psycopg (goal: at most 1.0 times
  its time, each). The stored records of one run of each side are checked
  equal first.
- Postgres: a resume of such a graph on a thread whose latest checkpoint
  stands before its first node (the latest read, then the 20 nodes' puts
  through the run's hold), beside the same SELECT of the latest row in
  binary form, its state and frontier decoded by msgpack, and the same node
  calls and INSERTs (goal: at most 1.0 times its time).

- Postgres: 2,000 awaited runs at once of a graph of 3 coroutine nodes,
  each on a thread of its own (its lease taken, 3 fenced puts, the lease
  given back), beside psycopg's async connections, as many as the store's
  pool holds, running the same node coroutines and statements for 2,000
  runs taken from a queue (goal: at most 1.0 times its time); and the most server sessions
  the store had open meanwhile, beside its pool's bound (goal: at most 1.0).

Every Postgres row is measured twice: straight to the server's Unix socket,
and through PgBouncer in transaction mode, where both sides send their
statements unprepared (postgres_results); through the pooler, the most
connections are the store's to PgBouncer (its server sessions are the
pooler's own).

A list makes ten megabytes of new bytes objects, and its time depends on
whether the heap kept the memory of the run before (the other side's, when
they alternate) or gave it back to the system, whose pages must then be
faulted in again: a quarter of the time apart. So that this does not follow
from how the runs before left the heap, the heap gives its free memory back
(glibc's malloc_trim) before every timed list run of either side: each run
faults its pages in, as a process's first list does."""
import ctypes
import os
import pathlib
import sqlite3
import sys
import tempfile
import time

import msgpack

from harness import Result, paired_best_per_call_with_cpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))

STATE = bytes(range(256)) * 40  # 10,240 bytes
FRONTIER = b"\x92\x91\xa1b\x90"  # the MessagePack of [["b"], []]
HISTORY = 1000

SQLITE_INSERT = ("INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
SQLITE_LIST = ("SELECT step, state, frontier, COALESCE(interrupt, x''), ts_ms FROM tarnwick_checkpoints "
               "WHERE namespace = ?1 AND thread_id = ?2 ORDER BY seq")
PG_INSERT = ("INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
             "VALUES (%s, %s, %s, %s, %s, %s, %s)")
PG_LIST = ("SELECT step, state, frontier, interrupt, ts_ms FROM tarnwick_checkpoints "
           "WHERE namespace = %s AND thread_id = %s ORDER BY seq")
PG_LATEST = ("SELECT step, state, frontier FROM tarnwick_checkpoints "
             "WHERE namespace = %s AND thread_id = %s ORDER BY seq DESC LIMIT 1")
# A run's lease, as the stores take it, fence their puts with it and give it back.
SQLITE_TAKE = ("INSERT INTO tarnwick_checkpoint_leases (namespace, thread_id, token) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (namespace, thread_id) DO UPDATE SET token = excluded.token")
SQLITE_HELD_INSERT = ("INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
                      "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM tarnwick_checkpoint_leases "
                      "WHERE namespace = ?1 AND thread_id = ?2 AND token = ?8)")
PG_TAKE = ("INSERT INTO tarnwick_checkpoint_leases AS lease (namespace, thread_id, token, puts, expires_at) "
           "VALUES (%(ns)s, %(thread)s, %(token)s, 0, clock_timestamp() + 30000 * INTERVAL '1 millisecond') "
           "ON CONFLICT (namespace, thread_id) DO UPDATE SET token = EXCLUDED.token, puts = 0, "
           "expires_at = EXCLUDED.expires_at "
           "WHERE lease.expires_at <= clock_timestamp() OR lease.token = EXCLUDED.token RETURNING 1")
PG_HELD_INSERT = ("WITH held AS (UPDATE tarnwick_checkpoint_leases SET puts = puts + 1, "
                  "expires_at = clock_timestamp() + 30000 * INTERVAL '1 millisecond' "
                  "WHERE namespace = %(ns)s AND thread_id = %(thread)s AND token = %(token)s AND puts = %(puts)s "
                  "RETURNING 1) "
                  "INSERT INTO tarnwick_checkpoints (namespace, thread_id, step, state, frontier, interrupt, ts_ms) "
                  "SELECT %(ns)s, %(thread)s, %(step)s, %(state)s, %(frontier)s, %(interrupt)s, %(ts_ms)s FROM held "
                  "RETURNING 1")
PG_RELEASE = ("UPDATE tarnwick_checkpoint_leases SET expires_at = '-infinity' "
              "WHERE namespace = %s AND thread_id = %s AND token = %s")


def sqlite_held_writer(connection):
    """their side of a run on SQLite: the lease taken, each INSERT fenced."""
    def begin(thread):
        token = int.from_bytes(os.urandom(8), "big", signed=True)
        connection.execute(SQLITE_TAKE, ("default", thread, token))
        return lambda row: connection.execute(SQLITE_HELD_INSERT, (*row, token)), lambda: None

    return begin


def postgres_held_writer(connection, prepare=True):
    """their side of a run on Postgres: the lease taken, each INSERT fenced
    and counted, the lease given back."""
    def begin(thread):
        token = int.from_bytes(os.urandom(8), "big", signed=True)
        assert connection.execute(PG_TAKE, {"ns": "default", "thread": thread, "token": token},
                                  prepare=prepare).fetchone()
        puts = [0]

        def insert(row):
            ns, thread_id, step, state, frontier, interrupt, ts_ms = row
            assert connection.execute(PG_HELD_INSERT, {
                "ns": ns, "thread": thread_id, "token": token, "puts": puts[0], "step": step, "state": state,
                "frontier": frontier, "interrupt": interrupt, "ts_ms": ts_ms}, prepare=prepare).fetchone()
            puts[0] += 1

        return insert, lambda: connection.execute(PG_RELEASE, ("default", thread, token), prepare=prepare)

    return begin


# glibc's; None where the C library has no such call.
_malloc_trim = getattr(ctypes.CDLL(None), "malloc_trim", None)


def give_the_heap_back():
    if _malloc_trim is not None:
        _malloc_trim(0)


def checkpoint(thread, step):
    return {"thread_id": thread, "step": step, "state": STATE, "next_nodes": ["b"], "pending_sends": [],
            "pending_interrupt": None, "ts_ms": time.time_ns() // 1_000_000}


def as_dict(thread, row):
    step, state, frontier, interrupt, ts_ms = row
    next_nodes, sends = msgpack.unpackb(frontier)
    return {"thread_id": thread, "step": step, "state": bytes(state), "next_nodes": next_nodes,
            "pending_sends": [tuple(send) for send in sends],
            "pending_interrupt": tuple(msgpack.unpackb(interrupt)) if interrupt else None, "ts_ms": ts_ms}


def compare(store, their_insert, their_select, puts, lists, before_puts=None):
    threads = iter(range(1_000_000))

    def our_puts(calls):
        thread = f"o{next(threads)}"
        for step in range(calls):
            store.put(**checkpoint(thread, step))

    def their_puts(calls):
        thread = f"t{next(threads)}"
        for step in range(calls):
            their_insert(("default", thread, step, STATE, FRONTIER, None, time.time_ns() // 1_000_000))

    put, base_put = paired_best_per_call_with_cpu(our_puts, their_puts, puts, before_each=before_puts)
    for step in range(HISTORY):
        store.put(**checkpoint("history", step))
    listed, base_listed = compare_lists(store, their_select, lists)
    return put, base_put, listed, base_listed


def compare_lists(store, their_select, lists):
    ours = store.list("history")
    theirs = [as_dict("history", row) for row in their_select(("default", "history"))]
    assert len(ours) == HISTORY and ours == theirs
    return paired_best_per_call_with_cpu(
        lambda calls: [store.list("history") for _ in range(calls)],
        lambda calls: [[as_dict("history", row) for row in their_select(("default", "history"))]
                       for _ in range(calls)], lists, before_each=give_the_heap_back)


RUN_NODES = 20
RUN_STATE = {"n": 0, "text": "checkpointed " * 800}  # about 10 KB packed


def next_count(state):
    return {"n": state["n"] + 1}


def chain(store):
    from tarnwick.graph import StateGraph

    graph = StateGraph()
    for number in range(1, RUN_NODES + 1):
        graph.add_node(f"n{number}", next_count)
        if number > 1:
            graph.add_edge(f"n{number - 1}", f"n{number}")
    graph.set_entry("n1")
    graph.add_edge(f"n{RUN_NODES}", "__end__")
    return graph.compile(checkpointer=store)


# The frontier after each node: [[its successor], []].
RUN_FRONTIERS = [msgpack.packb([[f"n{number + 1}" if number < RUN_NODES else "__end__"], []])
                 for number in range(1, RUN_NODES + 1)]


def compare_runs(store, their_hold, runs, before_runs=None):
    compiled = chain(store)
    threads = iter(range(1_000_000))

    def their_run(thread):
        their_insert, give_back = their_hold(thread)
        state = dict(RUN_STATE)
        for step in range(1, RUN_NODES + 1):
            state = {**state, **next_count(state)}
            their_insert(("default", thread, step, msgpack.packb(state), RUN_FRONTIERS[step - 1], None,
                          time.time_ns() // 1_000_000))
        give_back()

    compiled.invoke(RUN_STATE, "run-ours")
    their_run("run-theirs")
    ours, theirs = store.list("run-ours"), store.list("run-theirs")
    for listed in (ours, theirs):
        for record in listed:
            del record["thread_id"], record["ts_ms"]
    assert len(ours) == RUN_NODES and ours == theirs, (ours[:1], theirs[:1])
    return paired_best_per_call_with_cpu(
        lambda calls: [compiled.invoke(RUN_STATE, f"ro{next(threads)}") for _ in range(calls)],
        lambda calls: [their_run(f"rt{next(threads)}") for _ in range(calls)], runs, before_each=before_runs)


def compare_resumes(store, their_hold, their_latest, runs, before_runs=None):
    """resume of a thread whose latest checkpoint stands before the first
    node: the latest read, then the 20 nodes' checkpoints through the run's
    hold, beside the same SELECT of the latest row, its state and frontier
    decoded, and the same node calls and INSERTs. Every resume of either
    side has a thread of its own, each made before the timing."""
    compiled = chain(store)
    start = msgpack.packb(RUN_STATE)
    # Enough threads for the warm-up and every timed run of each side.
    count = runs // 10 + 10 * runs + 1
    for number in range(count):
        for side in ("ours", "theirs"):
            store.put(f"resume-{side}-{number}", 0, start, next_nodes=["n1"], ts_ms=0)
    ours, theirs = iter(range(count)), iter(range(count))

    def their_resume(thread):
        their_insert, give_back = their_hold(thread)
        step, state, frontier = their_latest(("default", thread))
        state = msgpack.unpackb(state)
        next_nodes, _ = msgpack.unpackb(frontier)
        assert next_nodes == ["n1"]
        for number in range(1, RUN_NODES + 1):
            state = {**state, **next_count(state)}
            their_insert(("default", thread, step + number, msgpack.packb(state), RUN_FRONTIERS[number - 1], None,
                          time.time_ns() // 1_000_000))
        give_back()

    compiled.resume(f"resume-ours-{next(ours)}")
    their_resume(f"resume-theirs-{next(theirs)}")
    listed = [store.list(f"resume-{side}-0") for side in ("ours", "theirs")]
    for records in listed:
        for record in records:
            del record["thread_id"], record["ts_ms"]
    assert len(listed[0]) == RUN_NODES + 1 and listed[0] == listed[1], (listed[0][:2], listed[1][:2])
    return paired_best_per_call_with_cpu(
        lambda calls: [compiled.resume(f"resume-ours-{next(ours)}") for _ in range(calls)],
        lambda calls: [their_resume(f"resume-theirs-{next(theirs)}") for _ in range(calls)], runs,
        before_each=before_runs)


def history_entry(thread, row):
    step, state, frontier, interrupt, ts_ms = row
    pending = msgpack.unpackb(interrupt) if interrupt else None
    return {"thread_id": thread, "step": step, "state": msgpack.unpackb(state),
            "next_nodes": msgpack.unpackb(frontier)[0],
            "pending_interrupt": {"node": pending[0], "payload": pending[1]} if pending else None, "ts_ms": ts_ms}


def compare_histories(store, their_select, calls):
    compiled = chain(store)
    for step in range(HISTORY):
        store.put("states", HISTORY - step, msgpack.packb({"n": step, "text": RUN_STATE["text"]}),
                  next_nodes=["n1"], ts_ms=step)

    def theirs():
        return sorted((history_entry("states", row) for row in their_select(("default", "states"))),
                      key=lambda entry: entry["step"])

    assert compiled.state_history("states") == theirs()
    return paired_best_per_call_with_cpu(
        lambda count: [compiled.state_history("states") for _ in range(count)],
        lambda count: [theirs() for _ in range(count)], calls, before_each=give_the_heap_back)


def sqlite_results(directory):
    from tarnwick.graph import SqliteCheckpointer

    path = str(pathlib.Path(directory) / "checkpoints.db")
    store = SqliteCheckpointer(path)
    baseline = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    baseline.execute("PRAGMA journal_mode = WAL")
    baseline.execute("PRAGMA synchronous = NORMAL")
    put, base_put, listed, base_listed = compare(
        store, lambda row: baseline.execute(SQLITE_INSERT, row), lambda key: baseline.execute(SQLITE_LIST, key),
        500, 10, before_puts=lambda: empty_the_log(baseline))
    run, base_run = compare_runs(store, sqlite_held_writer(baseline), 25, before_runs=lambda: empty_the_log(baseline))
    return [
        Result("SqliteCheckpointer put, 10 KB state (WAL file)", "us/call", put[0] / 1e3,
               "stdlib sqlite3, same INSERT", base_put[0] / 1e3, put[1] / 1e3, base_put[1] / 1e3),
        Result("SqliteCheckpointer run of 20 nodes, 10 KB state (WAL file)", "us/run", run[0] / 1e3,
               "stdlib sqlite3, same node calls, lease and fenced INSERTs", base_run[0] / 1e3, run[1] / 1e3, base_run[1] / 1e3),
        Result("SqliteCheckpointer list of 1,000", "ms/call", listed[0] / 1e6, "stdlib sqlite3, same SELECT",
               base_listed[0] / 1e6, listed[1] / 1e6, base_listed[1] / 1e6),
    ]


def empty_the_log(connection):
    """Both sides write one WAL file, whose checkpoints (copying the log back
    into the database file, with their syncs: three quarters of a run's
    time) would otherwise fall on whichever side crossed the threshold:
    each run of either side starts from an empty log. A checkpoint of the
    store that still runs in the background holds the file's checkpoint
    lock, and the truncation then answers busy: it is asked again until it
    has emptied the log."""
    deadline = time.monotonic() + 30
    while connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0] != 0:
        assert time.monotonic() < deadline, "the log was never emptied"
        time.sleep(0.001)


def postgres_results():
    """Each row twice: straight to the server's Unix socket, and through
    PgBouncer in transaction mode (a database alias of its own, whose
    sessions work in a schema of their own). PgBouncer 1.18 keeps no
    prepared statements across transactions, so through it both sides send
    every statement unprepared, psycopg with prepare=False, the store as it
    does behind any pooler."""
    import psycopg
    from store_servers import pgbouncer, postgres_server

    with postgres_server() as dsn:
        # Commits that wait for the disk take milliseconds, and their noise
        # would hide what the clients cost: both sides commit without waiting.
        with psycopg.connect(dsn, autocommit=True) as admin:
            admin.execute("ALTER DATABASE postgres SET synchronous_commit = off")
            # The server's own background work (a vacuum of the table, the
            # write-out of dirty pages) fell on whichever side ran then: none
            # during the runs, and each run starts after a checkpoint.
            admin.execute("ALTER SYSTEM SET autovacuum = off")
            admin.execute("SELECT pg_reload_conf()")
            admin.execute("CREATE SCHEMA pooled")
            before_puts = lambda: admin.execute("CHECKPOINT")  # noqa: E731
            with psycopg.connect(dsn, autocommit=True) as baseline:
                results = measure_postgres(dsn, baseline, before_puts, "Unix socket", True,
                                           lambda name: server_sessions(dsn, name))
            with pgbouncer(dsn) as bouncer:
                pooled = bouncer.database("bench_pooled", search_path="pooled")
                with psycopg.connect(pooled, autocommit=True) as baseline:
                    results += measure_postgres(pooled, baseline, before_puts, "through PgBouncer", False,
                                                lambda name: pooler_clients(bouncer, name))
            return results


def measure_postgres(dsn, baseline, before_puts, route, prepare, sessions):
    from tarnwick.graph import PostgresCheckpointer

    store = PostgresCheckpointer.connect(dsn)
    put, base_put, listed, base_listed = compare(
        store, lambda row: baseline.execute(PG_INSERT, row, prepare=prepare),
        lambda key: baseline.execute(PG_LIST, key, prepare=prepare), 300, 10, before_puts)
    run, base_run = compare_runs(store, postgres_held_writer(baseline, prepare), 25, before_runs=before_puts)
    resume, base_resume = compare_resumes(
        store, postgres_held_writer(baseline, prepare),
        lambda key: baseline.execute(PG_LATEST, key, prepare=prepare, binary=True).fetchone(), 25,
        before_runs=before_puts)
    history, base_history = compare_histories(
        store, lambda key: baseline.execute(PG_LIST, key, prepare=prepare, binary=True), 10)
    crowd, base_crowd, peak = compare_crowds(dsn, prepare, sessions)
    results = [
        Result(f"PostgresCheckpointer 2,000 awaited runs of 3 nodes at once ({route})", "ms", crowd * 1e3,
               "psycopg async connections (as many as the pool), same statements", base_crowd * 1e3),
        Result(f"PostgresCheckpointer 2,000 awaited runs: most connections ({route})", "sessions", peak,
               "the store's pool bound", pool_bound()),
        Result(f"CompiledGraph.state_history of 1,000 on Postgres ({route})", "ms/call", history[0] / 1e6,
               "psycopg, same SELECT, binary rows, msgpack", base_history[0] / 1e6, history[1] / 1e6,
               base_history[1] / 1e6),
        Result(f"PostgresCheckpointer run of 20 nodes, 10 KB state ({route})", "us/run", run[0] / 1e3,
               "psycopg, same node calls, lease and fenced INSERTs", base_run[0] / 1e3, run[1] / 1e3, base_run[1] / 1e3),
        Result(f"PostgresCheckpointer resume of 20 nodes, 10 KB state ({route})", "us/run", resume[0] / 1e3,
               "psycopg, same lease, latest SELECT, node calls and fenced INSERTs", base_resume[0] / 1e3, resume[1] / 1e3,
               base_resume[1] / 1e3),
        Result(f"PostgresCheckpointer put, 10 KB state ({route})", "us/call", put[0] / 1e3,
               "psycopg, same INSERT", base_put[0] / 1e3, put[1] / 1e3, base_put[1] / 1e3),
        Result(f"PostgresCheckpointer list of 1,000 ({route})", "ms/call", listed[0] / 1e6, "psycopg, same SELECT",
               base_listed[0] / 1e6, listed[1] / 1e6, base_listed[1] / 1e6),
    ]
    if prepare:
        binary_listed, base_binary_listed = compare_lists(
            store, lambda key: baseline.execute(PG_LIST, key, prepare=True, binary=True), 10)
        results.append(Result(f"PostgresCheckpointer list of 1,000 ({route})", "ms/call", binary_listed[0] / 1e6,
                              "psycopg, same SELECT, binary rows", base_binary_listed[0] / 1e6,
                              binary_listed[1] / 1e6, base_binary_listed[1] / 1e6))
    return results


CROWD = 2000
CROWD_NODES = 3


def pool_bound():
    """The bound the crowd's store is given: twice the processors this
    process may run on."""
    return 2 * len(os.sched_getaffinity(0))


def server_sessions(dsn, application_name):
    """A counter of the server sessions of `application_name`."""
    import psycopg

    admin = psycopg.connect(dsn, autocommit=True)
    return admin, lambda: admin.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s",
                                        (application_name,)).fetchone()[0]


def pooler_clients(bouncer, application_name):
    """A counter of the connections of `application_name` to the pooler (its
    server sessions are the pooler's own, shared by all its clients)."""
    import psycopg

    # The console speaks the simple protocol only: never prepared.
    console = psycopg.connect(bouncer.database_dsn("pgbouncer"), autocommit=True, prepare_threshold=None)

    def count():
        cursor = console.execute("SHOW CLIENTS")
        column = [description.name for description in cursor.description].index("application_name")
        return sum(1 for row in cursor.fetchall() if row[column] == application_name)

    return console, count


def peak_sessions(sessions, application_name, work):
    """work() and the most connections of `application_name` open while it ran."""
    import threading

    peak, done = [0], threading.Event()

    def watch():
        admin, count = sessions(application_name)
        with admin:
            while not done.is_set():
                peak[0] = max(peak[0], count())
                time.sleep(0.002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        return work(), peak[0]
    finally:
        done.set()
        watcher.join()


def compare_crowds(dsn, prepare, sessions, rounds=3):
    import asyncio

    import psycopg
    from tarnwick.graph import PostgresCheckpointer, StateGraph

    store = PostgresCheckpointer.connect(f"{dsn}&application_name=crowd-ours" if "?" in dsn
                                         else f"{dsn}?application_name=crowd-ours", max_connections=pool_bound())
    graph = StateGraph()

    async def step(state):
        return next_count(state)

    for number in range(1, CROWD_NODES + 1):
        graph.add_node(f"n{number}", step)
        if number > 1:
            graph.add_edge(f"n{number - 1}", f"n{number}")
    graph.set_entry("n1")
    app = graph.compile(checkpointer=store)
    frontiers = [msgpack.packb([[f"n{number + 1}" if number < CROWD_NODES else "__end__"], []])
                 for number in range(1, CROWD_NODES + 1)]
    rounds_run = iter(range(1_000_000))

    def ours():
        prefix = f"co{next(rounds_run)}-"

        async def crowd():
            return await asyncio.gather(*(app.ainvoke(RUN_STATE, thread_id=f"{prefix}{index}")
                                          for index in range(CROWD)))

        finals = asyncio.run(crowd())
        assert all(final["n"] == CROWD_NODES for final in finals)

    def theirs():
        prefix = f"ct{next(rounds_run)}-"

        async def crowd():
            queue = asyncio.Queue()
            for index in range(CROWD):
                queue.put_nowait(f"{prefix}{index}")

            async def worker():
                async with await psycopg.AsyncConnection.connect(
                        dsn, autocommit=True, application_name="crowd-theirs") as connection:
                    while not queue.empty():
                        thread = queue.get_nowait()
                        token = int.from_bytes(os.urandom(8), "big", signed=True)
                        await (await connection.execute(PG_TAKE, {"ns": "default", "thread": thread, "token": token},
                                                        prepare=prepare)).fetchone()
                        state = dict(RUN_STATE)
                        for number in range(1, CROWD_NODES + 1):
                            state = {**state, **(await step(state))}
                            await (await connection.execute(PG_HELD_INSERT, {
                                "ns": "default", "thread": thread, "token": token, "puts": number - 1,
                                "step": number, "state": msgpack.packb(state), "frontier": frontiers[number - 1],
                                "interrupt": None, "ts_ms": time.time_ns() // 1_000_000}, prepare=prepare)).fetchone()
                        await connection.execute(PG_RELEASE, ("default", thread, token), prepare=prepare)

            await asyncio.gather(*(worker() for _ in range(pool_bound())))

        asyncio.run(crowd())

    ours()  # warm: the store's pool opened
    best, base_best, peak = float("inf"), float("inf"), 0
    for _ in range(rounds):
        started = time.perf_counter()
        _, opened = peak_sessions(sessions, "crowd-ours", ours)
        best, peak = min(best, time.perf_counter() - started), max(peak, opened)
        started = time.perf_counter()
        theirs()
        base_best = min(base_best, time.perf_counter() - started)
    return best, base_best, peak


def run() -> list[Result]:
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-checkpoints-") as directory:
        results = sqlite_results(directory)
    return results + postgres_results()
