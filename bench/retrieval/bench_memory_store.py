"""MemoryVectorStore.similarity_search over 10,000 vectors of width 384 for
the top 10, beside numpy's matrix-vector product over precomputed norms and
argpartition over the same float32 data in the same run, numpy on one thread.

Three figures: the store's data-parallel scan on one thread
(TARNWICK_PARALLEL_THREADS=1), on every core, and on every core while two of
them are kept busy by spinning processes of this benchmark's own (the
machine another program shares: the scan must not wait for a thread that
lost its processor), each measured in a fresh process so that the setting
and BLAS's thread count take effect; the baseline of each is measured in
the same process, under the same load. The native
figure is the whole Python call: the query's conversion, the cosine of every
entry summed in index order, the top 10 and their dicts. Both pick the same
documents first."""
from __future__ import annotations

import contextlib
import json
import os
import pathlib
import subprocess
import sys

from harness import Result, background_load

ENTRIES, WIDTH, QUERIES, K = 10_000, 384, 20, 10


def measure() -> dict[str, float]:
    import numpy as np

    from harness import best_seconds
    from tarnwick.retrieval import MemoryVectorStore

    random = np.random.default_rng(5)
    vectors = random.standard_normal((ENTRIES, WIDTH), dtype=np.float32)
    queries = random.standard_normal((QUERIES, WIDTH), dtype=np.float32)
    norms = np.linalg.norm(vectors, axis=1)
    store = MemoryVectorStore()
    store.add([{"content": str(index), "id": str(index)} for index in range(ENTRIES)], vectors.tolist())
    query_lists = [query.tolist() for query in queries]

    def numpy_top(query: np.ndarray) -> list[int]:
        scores = (vectors @ query) / (norms * np.linalg.norm(query))
        best = np.argpartition(-scores, K)[:K]
        return [int(index) for index in best[np.argsort(-scores[best])]]

    for query, query_list in zip(queries, query_lists):
        ours = [int(hit["id"]) for hit in store.similarity_search(query_list, k=K)]
        assert ours[:3] == numpy_top(query)[:3], (ours, numpy_top(query))

    # Taking turns, so that both sides meet the same moments of a busy machine.
    native, baseline = float("inf"), float("inf")
    for _ in range(15):
        native = min(native, best_seconds(lambda: [store.similarity_search(query, k=K) for query in query_lists], 1))
        baseline = min(baseline, best_seconds(lambda: [numpy_top(query) for query in queries], 1))
    return {"native": native * 1e6 / QUERIES, "baseline": baseline * 1e6 / QUERIES}


def measured_in_fresh_process(threads: str | None) -> dict[str, float]:
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    environment.pop("TARNWICK_PARALLEL_THREADS", None)
    # The child imports what this process imports (the module under test, harness).
    environment["PYTHONPATH"] = os.pathsep.join(entry for entry in sys.path if entry)
    if threads is not None:
        environment["TARNWICK_PARALLEL_THREADS"] = threads
    here = pathlib.Path(__file__).resolve().parent
    output = subprocess.run([sys.executable, __file__, "--measure"], env=environment, check=True,
                            stdout=subprocess.PIPE, text=True, cwd=here.parent).stdout
    return json.loads(output.splitlines()[-1])


BUSY_CORES = 2


def run() -> list[Result]:
    results = []
    for label, threads, busy in (("one thread", "1", 0), ("every core", None, 0),
                                 (f"every core, {BUSY_CORES} kept busy", None, BUSY_CORES)):
        with background_load(busy) if busy else contextlib.nullcontext():
            figures = measured_in_fresh_process(threads)
        results.append(Result(f"MemoryVectorStore search, 10k x 384 top 10, {label}", "us/query", figures["native"],
                              "numpy matvec + argpartition, one thread", figures["baseline"]))
    return results


if __name__ == "__main__" and sys.argv[1:] == ["--measure"]:
    print(json.dumps(measure()))
