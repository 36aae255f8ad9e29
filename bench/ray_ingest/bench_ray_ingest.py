"""examples/ray_ingest.py over 20,000 generated documents on a local Ray
cluster of 1, 2 and 4 worker processes (a cluster started for each), into a
real PostgreSQL with pgvector, with the example's local hashed embedder:
the time of 2 and 4 workers beside the time of 1 in the same run (goal: 4
workers at most a third of one's time). Each run's table is checked to
hold every chunk before its time counts.

The server is set as a production one of this machine's size would be, none
of it trading durability (fsync, synchronous_commit and full-page writes
stay as they were): shared buffers of a production server's size rather
than 128 MB; WAL buffers at the size the server gives that much shared
memory; and WAL files reused, as on a server that has run a while, rather
than each new 16 MB file zero-filled and synced by the committing backend
while every other one waits for it. Each run starts after a checkpoint, so
none writes back another's pages nor meets a checkpoint the one before
started.

The counts run in turns, 1, 2, 4, then again, each run on a cluster of its
own, and each count's figure is its best run: on a machine that others use
too, a single run of the same work took from 1.6 to 2.6 s, its tasks' CPU
time swinging with it by 40%, so that one run per count measured the
neighbours as much as the ingestion; in turns, a count is not left alone in
a busy minute. Each run fills a table of its own, which is checked and then
dropped, so that no run meets the pages of an earlier one."""
import os
import pathlib
import sys
import tempfile
import time

from harness import Result

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "examples"))

DOCUMENTS = 20_000
WORDS = ["graph", "vector", "ray", "chunk", "postgres", "embedding", "query", "node", "state", "worker", "batch",
         "store", "split", "load", "index"]


def write_documents(folder: pathlib.Path) -> None:
    for index in range(DOCUMENTS):
        sub = folder / f"part{index % 20}"
        sub.mkdir(parents=True, exist_ok=True)
        words = [WORDS[(index * 7 + position * 3) % len(WORDS)] for position in range(60 + index % 120)]
        (sub / f"doc{index:05}.txt").write_text(" ".join(words) + f". Document {index}.\n")


def started_worker(roll_call: str, workers: int) -> int:
    """Answers once `workers` processes have each run one of these: a task
    held until then keeps its worker, so each takes a worker of its own, on
    a loaded machine too, where a worker may take seconds to start."""
    import tarnwick.retrieval  # noqa: F401

    pathlib.Path(roll_call, str(os.getpid())).touch()
    deadline = time.monotonic() + 120
    while len(os.listdir(roll_call)) < workers and time.monotonic() < deadline:
        time.sleep(0.01)
    return os.getpid()


# Production-size settings that leave every commit as durable as before.
SERVER_SETTINGS = {"shared_buffers": "1GB", "min_wal_size": "1GB"}
# WAL written (and dropped) before the counts, so that later files are reused.
WARM_WAL_ROWS = 300_000


def production_server(server) -> str:
    """Sets SERVER_SETTINGS on a pgserver handle's server, restarts it and
    leaves it with enough used WAL files to reuse; returns its DSN."""
    import psycopg
    from pgserver._commands import pg_ctl

    with psycopg.connect(server.get_uri(), autocommit=True) as connection:
        for name, value in SERVER_SETTINGS.items():
            connection.execute(f"ALTER SYSTEM SET {name} = '{value}'")
    pg_ctl(["-w", "restart"], pgdata=server.pgdata, user=server.system_user, timeout=60)
    # The handle learns the new postmaster, which it then stops at its end: it
    # would otherwise find the old one gone and leave the new one running
    # while its folder is removed under it.
    server.ensure_postgres_running()
    with psycopg.connect(server.get_uri(), autocommit=True) as connection:
        connection.execute(f"CREATE TABLE warm_wal AS SELECT repeat('x', 1000) AS x FROM generate_series(1, {WARM_WAL_ROWS})")
        connection.execute("DROP TABLE warm_wal")
        connection.execute("CHECKPOINT")
    return server.get_uri()


def timed_ingestion(workers, folder, settings, module_path, table):
    import psycopg
    import ray
    import ray_ingest

    with psycopg.connect(settings["dsn"], autocommit=True) as connection:
        connection.execute("CHECKPOINT")

    ray.init(num_cpus=workers, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": module_path}})
    try:
        # Every worker process started, with the module loaded, before the
        # clock does: tasks that end at once may all run on the first worker
        # up, leaving the others to start inside the timed run.
        with tempfile.TemporaryDirectory(prefix="tarnwick-bench-ray-workers-") as roll_call:
            pids = set(ray.get([ray.remote(started_worker).remote(roll_call, workers) for _ in range(workers)]))
        assert len(pids) == workers, pids
        started = time.perf_counter()
        chunks = ray_ingest.ingest(str(folder), {**settings, "table": table}, batch_size=200)
        seconds = time.perf_counter() - started
    finally:
        ray.shutdown()
    with psycopg.connect(settings["dsn"], autocommit=True) as connection:
        assert connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0] == chunks >= DOCUMENTS
        connection.execute(f"DROP TABLE {table}")
    return seconds


# Turns of the counts: every count runs in each turn, so each figure is the
# best of as many runs as every other's. The third turn only when the first
# two were quick (a quiet machine); a loaded one spends minutes on each.
TURNS = 3
LAST_TURN_WITHIN_SECONDS = 120


def run() -> list[Result]:
    try:
        import ray  # noqa: F401
    except ImportError:
        return []
    import tarnwick
    from store_servers import postgres_instance

    module_path = os.pathsep.join([str(pathlib.Path(tarnwick.__file__).resolve().parent), str(ROOT / "examples")])
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-ray-") as directory, postgres_instance() as server:
        dsn = production_server(server)
        folder = pathlib.Path(directory) / "docs"
        write_documents(folder)
        settings = {"dsn": dsn, "dimensions": 64, "chunk_size": 400, "chunk_overlap": 40}
        runs: dict[int, list[float]] = {1: [], 2: [], 4: []}
        started = time.monotonic()
        for turn in range(TURNS):
            if turn == TURNS - 1 and time.monotonic() - started > LAST_TURN_WITHIN_SECONDS:
                break
            for workers in runs:
                runs[workers].append(timed_ingestion(workers, folder, settings, module_path,
                                                     f"chunks_{workers}_{turn}"))
    best = {workers: min(seconds) for workers, seconds in runs.items()}
    return [Result(f"Ray ingestion of 20,000 documents, {workers} workers", "s", best[workers],
                   "the same with 1 worker", best[1]) for workers in (2, 4)]
