"""ChromaVectorStore beside chromadb's own HTTP client (0.5.23, in its own
environment) on the same server, in the same run: adding 1,000 documents of
64 dimensions, each with its metadata, and the median query (k=10). Goal: at
most 1.1 times the client's time for each.

Both sides send the same documents, ids and metadata. The server slows as it
fills, so the sides take turns: after a warm-up add of each, every run adds
into a fresh collection of its own, the side that goes first alternating
from run to run; the figures are the medians over the runs. The queries are
timed in blocks that take turns the same way."""
import json
import pathlib
import random
import statistics
import subprocess
import sys
import time

from harness import Result

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

COUNT = 1_000
DIM = 64
RUNS = 8
QUERY_BLOCKS = 6
QUERIES_PER_BLOCK = 50
QUERY_VECTOR = 7  # as in chroma_client_baseline.py


class Baseline:
    """chromadb's client in its own process, one command at a time."""

    def __init__(self, url: str, payload: dict):
        from store_servers import CHROMA_VENV

        host, port = url.removeprefix("http://").split(":")
        self.process = subprocess.Popen(
            [str(CHROMA_VENV / "bin" / "python"), str(pathlib.Path(__file__).with_name("chroma_client_baseline.py")),
             host, port], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.process.stdin.write(json.dumps(payload) + "\n")

    def ask(self, command: str):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise RuntimeError(f"the chromadb client baseline failed: {self.process.stderr.read()[-2000:]}")
        return json.loads(line)["seconds"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def run() -> list[Result]:
    from store_servers import chroma_server
    from tarnwick.retrieval import ChromaVectorStore

    generator = random.Random(3)
    vectors = [[generator.uniform(-1, 1) for _ in range(DIM)] for _ in range(COUNT)]
    ids = [f"d{index}" for index in range(COUNT)]
    texts = [f"document {index}" for index in range(COUNT)]
    metadatas = [{"source": f"corpus/{index}.txt", "section": f"s{index % 7}"} for index in range(COUNT)]
    docs = [{"content": text, "id": id_, "metadata": metadata} for text, id_, metadata in zip(texts, ids, metadatas)]

    with chroma_server() as url:
        baseline = Baseline(url, {"ids": ids, "docs": texts, "metadatas": metadatas, "vectors": vectors})
        try:
            def ours_add(name: str) -> tuple[float, ChromaVectorStore]:
                store = ChromaVectorStore(url, name)
                store.similarity_search(vectors[0], k=1)  # the collection exists before the clock starts
                start = time.perf_counter()
                store.add(docs, vectors)
                return time.perf_counter() - start, store

            ours_add("ours_warm_up")
            baseline.ask("add theirs_warm_up")
            our_adds, their_adds = [], []
            store = None
            for run_index in range(RUNS):
                if run_index % 2 == 0:
                    seconds, store = ours_add(f"ours_{run_index}")
                    our_adds.append(seconds)
                    their_adds.append(baseline.ask(f"add theirs_{run_index}"))
                else:
                    their_adds.append(baseline.ask(f"add theirs_{run_index}"))
                    seconds, store = ours_add(f"ours_{run_index}")
                    our_adds.append(seconds)
            # Each side queries its own collection of the last run.
            last = f"theirs_{RUNS - 1}"
            our_queries, their_queries = [], []

            def ours_query():
                for _ in range(QUERIES_PER_BLOCK):
                    start = time.perf_counter()
                    store.similarity_search(vectors[QUERY_VECTOR], k=10)
                    our_queries.append(time.perf_counter() - start)

            ours_query()
            baseline.ask(f"query {last} {QUERIES_PER_BLOCK}")  # warm-up blocks, not counted
            our_queries.clear()
            for block in range(QUERY_BLOCKS):
                if block % 2 == 0:
                    ours_query()
                    their_queries.extend(baseline.ask(f"query {last} {QUERIES_PER_BLOCK}"))
                else:
                    their_queries.extend(baseline.ask(f"query {last} {QUERIES_PER_BLOCK}"))
                    ours_query()
        finally:
            baseline.close()
    # Every run, for the reader who wants the spread behind the medians.
    print("chroma add ms, ours:", " ".join(f"{seconds * 1e3:.0f}" for seconds in our_adds),
          "| theirs:", " ".join(f"{seconds * 1e3:.0f}" for seconds in their_adds), file=sys.stderr)
    return [
        Result(f"chroma add 1k x 64 with metadata, median of {RUNS}", "ms", statistics.median(our_adds) * 1e3,
               "chromadb HttpClient upsert", statistics.median(their_adds) * 1e3),
        Result("chroma query k=10 p50", "us/call", statistics.median(our_queries) * 1e6, "chromadb HttpClient query",
               statistics.median(their_queries) * 1e6),
    ]
