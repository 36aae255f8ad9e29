"""examples/ray_ingest.py over 20,000 generated documents on a local Ray
cluster of 1, 2 and 4 worker processes (a cluster started for each), into a
real PostgreSQL with pgvector, with the example's local hashed embedder:
the time of 2 and 4 workers beside the time of 1 in the same run (goal: 4
workers at most a third of one's time). Each count's table is checked to
hold every chunk before its time counts."""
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


def started_worker() -> int:
    import tarnwick.retrieval  # noqa: F401

    time.sleep(0.5)  # held, so that each of these tasks takes a worker of its own
    return os.getpid()


def timed_ingestion(workers, folder, settings, module_path):
    import psycopg
    import ray
    import ray_ingest

    ray.init(num_cpus=workers, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONPATH": module_path}})
    try:
        # Every worker process started, with the module loaded, before the
        # clock does: tasks that end at once may all run on the first worker
        # up, leaving the others to start inside the timed run.
        pids = set(ray.get([ray.remote(started_worker).remote() for _ in range(workers)]))
        assert len(pids) == workers, pids
        table = f"chunks_{workers}"
        started = time.perf_counter()
        chunks = ray_ingest.ingest(str(folder), {**settings, "table": table}, batch_size=200)
        seconds = time.perf_counter() - started
    finally:
        ray.shutdown()
    with psycopg.connect(settings["dsn"], autocommit=True) as connection:
        assert connection.execute(f"SELECT count(*) FROM {table}").fetchone()[0] == chunks >= DOCUMENTS
    return seconds


def run() -> list[Result]:
    try:
        import ray  # noqa: F401
    except ImportError:
        return []
    import tarnwick
    from store_servers import postgres_server

    module_path = os.pathsep.join([str(pathlib.Path(tarnwick.__file__).resolve().parent), str(ROOT / "examples")])
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-ray-") as directory, postgres_server() as dsn:
        folder = pathlib.Path(directory) / "docs"
        write_documents(folder)
        settings = {"dsn": dsn, "dimensions": 64, "chunk_size": 400, "chunk_overlap": 40}
        seconds = {workers: timed_ingestion(workers, folder, settings, module_path) for workers in (1, 2, 4)}
    return [Result(f"Ray ingestion of 20,000 documents, {workers} workers", "s", seconds[workers],
                   "the same with 1 worker", seconds[1]) for workers in (2, 4)]
