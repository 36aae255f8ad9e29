"""ChromaVectorStore beside chromadb's own HTTP client (0.5.23, in its own
environment) on the same server, in the same run: adding 1,000 documents of
64 dimensions and the median query (k=10). Goal: at most 1.1 times the
client's time for each."""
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


def run() -> list[Result]:
    from store_servers import CHROMA_VENV, chroma_server
    from tarnwick.retrieval import ChromaVectorStore

    generator = random.Random(3)
    vectors = [[generator.uniform(-1, 1) for _ in range(DIM)] for _ in range(COUNT)]
    ids = [f"d{index}" for index in range(COUNT)]
    texts = [f"document {index}" for index in range(COUNT)]
    with chroma_server() as url:
        adds = []
        for round_index in range(3):
            store = ChromaVectorStore(url, f"ours_{round_index}")
            store.similarity_search(vectors[0], k=1)  # the collection exists before timing
            start = time.perf_counter()
            store.add([{"content": text, "id": id_} for text, id_ in zip(texts, ids)], vectors)
            adds.append(time.perf_counter() - start)
        queries = []
        for _ in range(200):
            start = time.perf_counter()
            store.similarity_search(vectors[7], k=10)
            queries.append(time.perf_counter() - start)
        host, port = url.removeprefix("http://").split(":")
        baseline = subprocess.run([str(CHROMA_VENV / "bin" / "python"),
                                   str(pathlib.Path(__file__).with_name("chroma_client_baseline.py")), host, port],
                                  input=json.dumps({"ids": ids, "docs": texts, "vectors": vectors}),
                                  capture_output=True, text=True)
        if baseline.returncode != 0:
            raise RuntimeError(f"the chromadb client baseline failed: {baseline.stderr[-2000:]}")
        theirs = json.loads(baseline.stdout.strip().splitlines()[-1])
    return [
        Result("chroma add 1k x 64", "ms", min(adds) * 1e3, "chromadb HttpClient upsert", theirs["add"] * 1e3),
        Result("chroma query k=10 p50", "us/call", statistics.median(queries) * 1e6, "chromadb HttpClient query",
               theirs["query"] * 1e6),
    ]
