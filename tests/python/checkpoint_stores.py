"""The three checkpoint stores of tarnwick.graph as the tests open them, the
graphs the tests run on them, and a child process that runs one of those
graphs on a durable store (the cross-process, SIGKILL and second-run cases):

    python3 checkpoint_stores.py ROLE KIND LOCATION THREAD WORKDIR [LEASE_SECONDS]

with ROLE "gated" runs the gated graph on thread THREAD of the store (its
node b writes WORKDIR/b-entered and then waits until WORKDIR/release exists,
forever when it never appears); with ROLE "interrupt" runs the interrupting
graph there until it stops before b; with ROLE "chain" runs the chain graph
with nodes of a quarter of a second each; with ROLE "cancelled" cancels an
awaited run while its plain-function node still works, runs the thread again
at once, and prints what that run and the thread's history hold as JSON
(cancelled_run_then_another). Each prints its final "seen" list
or its failure. LEASE_SECONDS: the Postgres store's lease time."""
import itertools
import os
import pathlib
import sys
import time

STORE_KINDS = ["memory", "sqlite", "postgres"]
DURABLE_KINDS = ["sqlite", "postgres"]

_schemas = itertools.count()


def fresh_location(kind, tmp_path, server_dsn):
    """Where a new, empty store of `kind` lives: a file, or a DSN whose
    search path is a schema of its own."""
    if kind == "sqlite":
        return str(tmp_path / "checkpoints.db")
    if kind == "postgres":
        import psycopg

        schema = f"checkpoints_{os.getpid()}_{next(_schemas)}"
        with psycopg.connect(server_dsn, autocommit=True) as admin:
            admin.execute(f"CREATE SCHEMA {schema}")
        return f"{server_dsn}&options=-csearch_path%3D{schema}"
    return None


def open_store(kind, location, namespace="default", lease_seconds=None):
    from tarnwick.graph import InMemoryCheckpointer, PostgresCheckpointer, SqliteCheckpointer

    if kind == "sqlite":
        return SqliteCheckpointer(location, namespace)
    if kind == "postgres":
        if lease_seconds is not None:
            return PostgresCheckpointer.connect(location, namespace, lease_seconds=lease_seconds)
        return PostgresCheckpointer.connect(location, namespace)
    return InMemoryCheckpointer()


def interrupting_graph(store):
    """a -> b -> end, stopping before b."""
    from tarnwick.graph import StateGraph

    graph = StateGraph()
    graph.add_node("a", lambda state: {"seen": ["a"]})
    graph.add_node("b", lambda state: {"seen": ["b"]})
    graph.set_entry("a")
    graph.add_edge("a", "b")
    graph.add_edge("b", "__end__")
    graph.interrupt_before("b")
    return graph.compile(checkpointer=store)


def gated_graph(store, workdir):
    """a -> b -> c -> end; b says it has begun, then waits for the release."""
    from tarnwick.graph import StateGraph

    workdir = pathlib.Path(workdir)

    def gate(state):
        (workdir / "b-entered").write_text(str(os.getpid()))
        while not (workdir / "release").exists():
            time.sleep(0.01)
        return {"seen": ["b"]}

    graph = StateGraph()
    graph.add_node("a", lambda state: {"seen": ["a"]})
    graph.add_node("b", gate)
    graph.add_node("c", lambda state: {"seen": ["c"]})
    graph.set_entry("a")
    graph.add_edge("a", "b")
    graph.add_edge("b", "c")
    return graph.compile(checkpointer=store)


CHAIN_LENGTH = 20


def chain_graph(store, node_seconds=0.0, length=CHAIN_LENGTH, before=None):
    """n1 -> n2 -> ... -> n20 (`length`) -> end, node i adding i to "seen"
    after sleeping `node_seconds` (and calling `before(i, state)`): a run
    stores one checkpoint per node, its step the node's number (a resume
    numbers on from the stored steps)."""
    from tarnwick.graph import StateGraph

    def node(number):
        def run(state):
            time.sleep(node_seconds)
            if before is not None:
                before(number, state)
            return {"seen": [number]}
        return run

    graph = StateGraph()
    for number in range(1, length + 1):
        graph.add_node(f"n{number}", node(number))
        if number > 1:
            graph.add_edge(f"n{number - 1}", f"n{number}")
    graph.set_entry("n1")
    graph.add_edge(f"n{length}", "__end__")
    return graph.compile(checkpointer=store)


def sql(kind, location, statement):
    """One statement on a durable store's database, outside the store."""
    if kind == "sqlite":
        import sqlite3

        with sqlite3.connect(location, isolation_level=None) as connection:
            return connection.execute(statement).fetchall()
    import psycopg

    with psycopg.connect(location, autocommit=True) as connection:
        cursor = connection.execute(statement)
        return cursor.fetchall() if cursor.description else None


def cancelled_run_then_another(store):
    """An awaited run of thread "t" whose node (a plain function) works on
    after its task was cancelled; a second run of "t" as soon as the
    cancellation is in; then the first node let go. Returns the second run's
    "seen" and the steps of the thread's history once the first run's node
    has returned."""
    import asyncio
    import threading

    from tarnwick.graph import StateGraph

    entered, release, returned = threading.Event(), threading.Event(), threading.Event()

    def first(state):
        if state.get("slow"):
            entered.set()
            try:
                release.wait(60)
            finally:
                # The cancel is raised in this frame once the wait returns.
                returned.set()
        return {"seen": ["first"]}

    graph = StateGraph()
    graph.add_node("first", first)
    graph.add_node("second", lambda state: {"seen": ["second"]})
    graph.set_entry("first")
    graph.add_edge("first", "second")
    app = graph.compile(checkpointer=store)

    async def scenario():
        loop = asyncio.get_running_loop()
        abandoned = asyncio.ensure_future(app.ainvoke({"seen": [], "slow": True}, thread_id="t"))
        assert await loop.run_in_executor(None, entered.wait, 60)
        abandoned.cancel()
        try:
            await abandoned
        except asyncio.CancelledError:
            pass
        else:
            raise AssertionError("the run was not cancelled")
        second = await app.ainvoke({"seen": [], "slow": False}, thread_id="t")
        release.set()
        assert await loop.run_in_executor(None, returned.wait, 60)
        # What the abandoned run would write after its node returns, it
        # writes within moments: a write let through would show by then.
        await asyncio.sleep(0.5)
        return second["seen"], [checkpoint["step"] for checkpoint in store.list("t")]

    return asyncio.run(scenario())


def child_command(role, kind, location, thread, workdir, lease_seconds=None):
    import tarnwick

    env = dict(os.environ)
    here = str(pathlib.Path(__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(tarnwick.__file__).resolve().parent), here])
    lease = [] if lease_seconds is None else [str(lease_seconds)]
    return [sys.executable, str(pathlib.Path(__file__).resolve()), role, kind, location, thread, str(workdir), *lease], env


if __name__ == "__main__":
    role, kind, location, thread, workdir = sys.argv[1:6]
    store = open_store(kind, location, lease_seconds=float(sys.argv[6]) if len(sys.argv) > 6 else None)
    if role == "interrupt":
        try:
            interrupting_graph(store).invoke({"seen": []}, thread)
        except RuntimeError as error:
            print(error)
    elif role == "cancelled":
        import json

        seen, steps = cancelled_run_then_another(store)
        print(json.dumps({"seen": seen, "steps": steps}))
    elif role == "chain":
        try:
            print(chain_graph(store, 0.25).invoke({"seen": []}, thread)["seen"])
        except RuntimeError as error:
            print(error)
    else:
        print(gated_graph(store, workdir).invoke({"seen": []}, thread)["seen"])
