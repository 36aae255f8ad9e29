"""The Ray examples (examples/ray_ingest.py, examples/ray_eval.py) on a local
Ray cluster started here with two CPUs, against the fake OpenAI service and
a real PostgreSQL with pgvector: the Ray ingestion stores exactly the chunks
a single-process ingestion stores, and the merged report of a sharded
evaluation equals the report of one run_eval call. Each also runs as the
script its docstring shows, in a process of its own that starts its own
local cluster."""
import contextlib
import gc
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

ray = pytest.importorskip("ray")
psycopg = pytest.importorskip("psycopg")

import tarnwick  # noqa: E402
from chat_fakes import service  # noqa: E402,F401 - the fake OpenAI service, a fixture
from store_servers import postgres_server  # noqa: E402

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

import ray_eval  # noqa: E402
import ray_ingest  # noqa: E402

pytestmark = pytest.mark.skipif("libtsan" in os.environ.get("LD_PRELOAD", ""),
                                reason="Ray's and PostgreSQL's programs cannot run with the sanitizer preloaded")

WORDS = ["graph", "vector", "tarnwick", "ray", "chunk", "postgres", "embedding", "query", "node", "state"]


@pytest.fixture(scope="module")
def cluster():
    module_dir = str(pathlib.Path(tarnwick.__file__).resolve().parent)
    path = os.pathsep.join([module_dir, str(EXAMPLES)])
    ray.init(num_cpus=2, include_dashboard=False, object_store_memory=100 * 1024 * 1024,
             runtime_env={"env_vars": {"PYTHONPATH": path}}, log_to_driver=False)
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def dsn():
    with postgres_server() as server_dsn:
        yield server_dsn
        gc.collect()


def write_documents(folder, count):
    for index in range(count):
        words = [WORDS[(index * 7 + position * 3) % len(WORDS)] for position in range(40 + index % 90)]
        sub = folder / f"part{index % 3}"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"doc{index:03}.txt").write_text(" ".join(words) + f". Document {index}.\n" * (1 + index % 4))


@contextlib.contextmanager
def connections_opened(service):
    """The connections to `service` opened inside the block, listed when it
    ends (the fake's times are this machine's monotonic clock)."""
    opened: list[dict] = []
    started = time.monotonic()
    yield opened
    ended = time.monotonic()
    opened.extend(item for item in service.connections() if started <= item["opened_at"] <= ended)


def stored(dsn, table):
    with psycopg.connect(dsn, autocommit=True) as connection:
        return connection.execute(f"SELECT id, content, metadata, embedding::text FROM {table} ORDER BY id").fetchall()


@pytest.mark.parametrize("embedder", ["service", "local"])
def test_ray_ingestion_stores_what_one_process_stores(cluster, dsn, service, tmp_path, embedder):
    write_documents(tmp_path / "docs", 45)
    settings = {"dsn": dsn, "embeddings_url": service.url + "/v1" if embedder == "service" else None,
                "api_key": "sk-test", "model": "text-embedding-3-small", "dimensions": 3, "chunk_size": 120,
                "chunk_overlap": 20}
    with connections_opened(service) as opened:
        alone = ray_ingest.ingest(str(tmp_path / "docs"), {**settings, "table": f"alone_{embedder}"}, batch_size=7,
                                  use_ray=False)
    # The batches share the process's embedder and so its connection.
    assert len(opened) <= (1 if embedder == "service" else 0)
    spread = ray_ingest.ingest(str(tmp_path / "docs"), {**settings, "table": f"spread_{embedder}"}, batch_size=7)
    assert alone == spread > 45
    rows = stored(dsn, f"spread_{embedder}")
    assert len(rows) == spread
    assert rows == stored(dsn, f"alone_{embedder}")
    # Ingesting again replaces the chunks rather than adding copies.
    assert ray_ingest.ingest(str(tmp_path / "docs"), {**settings, "table": f"spread_{embedder}"}, batch_size=7) == spread
    assert stored(dsn, f"spread_{embedder}") == rows


def test_the_merged_report_equals_the_single_run(cluster, service):
    from tarnwick.evaluators import run_eval

    cases = [{"input": f"question {index}", "expected": "Hello from the fake" if index % 3 else f"answer {index}",
              "metadata": {"index": index}} for index in range(57)]
    settings = {"chat_url": service.url + "/v1", "model": "gpt-test", "api_key": "sk-test"}
    single = ray_eval.evaluate_shard(cases, settings)
    merged = ray_eval.evaluate(cases, settings, shards=5)
    assert merged == single
    assert [row["metadata"]["index"] for row in merged["per_case"]] == list(range(57))
    assert merged["aggregate"]["n_cases"] == 57
    assert ray_eval.merge_reports([run_eval(cases[:20], lambda text: "x", ray_eval.SCORERS),
                                   run_eval(cases[20:], lambda text: "x", ray_eval.SCORERS)]) == run_eval(
        cases, lambda text: "x", ray_eval.SCORERS)


# -- the examples as the scripts their docstrings show ------------------------------

def run_script(name, *arguments):
    """`python3 examples/{name} {arguments}` from the repository's root, as
    documented; its own local Ray cluster held to two CPUs and a small
    object store through the environment alone."""
    module_dir = str(pathlib.Path(tarnwick.__file__).resolve().parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]),
           "OPENAI_API_KEY": "sk-test",
           "RAY_OVERRIDE_RESOURCES": json.dumps({"CPU": 2, "object_store_memory": 100 * 1024 * 1024})}
    env.pop("RAY_ADDRESS", None)
    done = subprocess.run([sys.executable, f"examples/{name}", *arguments], cwd=EXAMPLES.parent, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    return done.stdout


def test_the_ingestion_script_runs_as_documented(dsn, service, tmp_path):
    write_documents(tmp_path / "docs", 20)
    settings = {"dsn": dsn, "table": "alone_script", "embeddings_url": service.url + "/v1", "api_key": "sk-test",
                "model": "text-embedding-3-small", "dimensions": 3, "chunk_size": 1000, "chunk_overlap": 200}
    alone = ray_ingest.ingest(str(tmp_path / "docs"), settings, batch_size=64, use_ray=False)
    with connections_opened(service) as opened:
        shown = run_script("ray_ingest.py", "--folder", str(tmp_path / "docs"), "--dsn", dsn, "--table",
                           "script_chunks", "--embeddings-url", service.url + "/v1", "--model",
                           "text-embedding-3-small", "--dimensions", "3", "--batch-size", "4")
    # Five batches on two workers: a worker's later tasks reuse the embedder,
    # and its connection, that its first one made.
    assert len(opened) < 5
    assert shown.strip().splitlines()[-1] == f"{alone} chunks stored in script_chunks"
    assert stored(dsn, "script_chunks") == stored(dsn, "alone_script")


def test_the_evaluation_script_writes_the_whole_report(service, tmp_path):
    cases = [{"input": f"question {index}", "expected": "Hello from the fake" if index % 3 else f"answer {index}",
              "metadata": {"index": index}} for index in range(23)]
    cases_file = tmp_path / "cases.jsonl"
    cases_file.write_text("".join(json.dumps(case) + "\n" for case in cases) + "\n")
    settings = {"chat_url": service.url + "/v1", "model": "gpt-test", "api_key": "sk-test"}
    single = json.loads(json.dumps(ray_eval.evaluate_shard(cases, settings)))
    arguments = ["--cases", str(cases_file), "--chat-url", service.url + "/v1", "--model", "gpt-test", "--shards", "4"]
    shown = run_script("ray_eval.py", *arguments, "--report", str(tmp_path / "report.json"))
    assert json.loads(shown) == single["aggregate"]
    assert json.loads((tmp_path / "report.json").read_text()) == single
    assert len(single["per_case"]) == 23
    assert json.loads(run_script("ray_eval.py", *arguments, "--report", "-")) == single
    usage = run_script("ray_eval.py", "--help")
    assert "JSON Lines" in usage and "--report" in usage
