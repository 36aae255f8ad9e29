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
dropped, so that no run meets the pages of an earlier one.

Beside those, the example as users run it: `python3 examples/ray_ingest.py`
with --embeddings-url, as its docstring shows, in a process of its own that
starts (and at its end stops) its own local cluster of 1 or 4 CPUs, against
an embeddings service on 127.0.0.1 that answers each request after
SERVICE_LATENCY_MS (a process of its own, embeddings_service.py), over
SCRIPT_DOCUMENTS documents in the example's default batches. Two figures
per count: the whole run, Ray's start and stop included (about 5 s on this
machine whatever the count, which bounds the whole run's ratio: the larger
corpus keeps it a minor share), and the ingestion, from the service's first
connection to the script's report, which it prints before Ray stops."""
import json
import os
import pathlib
import subprocess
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


def write_documents(folder: pathlib.Path, count: int = DOCUMENTS) -> None:
    for index in range(count):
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


SERVICE = pathlib.Path(__file__).resolve().parent / "embeddings_service.py"
# A hosted service's answer time over a network, and its vectors' width.
SERVICE_LATENCY_MS = 75
SERVICE_WIDTH = 256
SCRIPT_DOCUMENTS = 40_000


def timed_script(workers, folder, dsn, module_path, table):
    """The seconds of the documented command's whole run and of its
    ingestion, its cluster held to `workers` CPUs through the environment
    alone, against a fresh embeddings service."""
    import psycopg
    from fake_servers import FakeServer

    with psycopg.connect(dsn, autocommit=True) as connection:
        connection.execute("CHECKPOINT")
    env = {**os.environ, "PYTHONPATH": module_path, "OPENAI_API_KEY": "sk-bench", "PYTHONUNBUFFERED": "1",
           "RAY_OVERRIDE_RESOURCES": json.dumps({"CPU": workers, "object_store_memory": 100 * 1024 * 1024})}
    env.pop("RAY_ADDRESS", None)
    service_options = ("--latency-ms", str(SERVICE_LATENCY_MS), "--width", str(SERVICE_WIDTH))
    with FakeServer(str(SERVICE), arguments=service_options) as service:
        started = time.monotonic()
        script = subprocess.Popen(
            [sys.executable, "examples/ray_ingest.py", "--folder", str(folder), "--dsn", dsn, "--table", table,
             "--embeddings-url", service.url + "/v1", "--model", "text-embedding-3-small",
             "--dimensions", str(SERVICE_WIDTH)],
            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        reported, last = started, ""
        for line in script.stdout:
            if line.strip():
                reported, last = time.monotonic(), line.strip()
        errors = script.stderr.read()
        assert script.wait(timeout=600) == 0, errors[-4000:]
        whole = time.monotonic() - started
        first = min(connection["opened_at"] for connection in service.connections())
    with psycopg.connect(dsn, autocommit=True) as connection:
        chunks = connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
        connection.execute(f"DROP TABLE {table}")
    assert last == f"{chunks} chunks stored in {table}" and chunks >= SCRIPT_DOCUMENTS, (last, chunks)
    return whole, reported - first


# Turns of the counts: every count runs in each turn, so each figure is the
# best of as many runs as every other's. The third turn only when the first
# two were quick (a quiet machine); a loaded one spends minutes on each.
TURNS = 3
LAST_TURN_WITHIN_SECONDS = 360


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
        script_folder = pathlib.Path(directory) / "script_docs"
        write_documents(script_folder, SCRIPT_DOCUMENTS)
        settings = {"dsn": dsn, "dimensions": 64, "chunk_size": 400, "chunk_overlap": 40}
        runs: dict[int, list[float]] = {1: [], 2: [], 4: []}
        script_runs: dict[int, list[tuple[float, float]]] = {1: [], 4: []}
        started = time.monotonic()
        for turn in range(TURNS):
            if turn == TURNS - 1 and time.monotonic() - started > LAST_TURN_WITHIN_SECONDS:
                break
            for workers in runs:
                runs[workers].append(timed_ingestion(workers, folder, settings, module_path,
                                                     f"chunks_{workers}_{turn}"))
            for workers in script_runs:
                script_runs[workers].append(timed_script(workers, script_folder, dsn, module_path,
                                                         f"script_chunks_{workers}_{turn}"))
    best = {workers: min(seconds) for workers, seconds in runs.items()}
    results = [Result(f"Ray ingestion of 20,000 documents, {workers} workers", "s", best[workers],
                      "the same with 1 worker", best[1]) for workers in (2, 4)]
    for part, name in enumerate(("whole run", "ingestion")):
        best_script = {workers: min(run[part] for run in timings) for workers, timings in script_runs.items()}
        results.append(Result(f"examples/ray_ingest.py with a {SERVICE_LATENCY_MS} ms embeddings service, "
                              f"{SCRIPT_DOCUMENTS:,} documents, 4 CPUs: {name}", "s", best_script[4],
                              "the same with 1 CPU", best_script[1]))
    return results
