"""SemanticStore.search (k 5) over 5,000 items of 384 components, beside
numpy over the same float32 vectors in the same run: the query embedded
through the same Python function, a matrix-vector product, the norms (the
items' kept from set-up, as the store keeps its decoded vectors), argpartition
and the sort of the five. numpy runs on one thread; the store scores on the
data-parallel pool. Both pick the same items first.

Two figures: searches of an unchanged store (the semantic store reuses the
items of its last walk, laid out for the pass), and a search right after a
put elsewhere in the store (a walk, and a pass straight from the items).

Both sides run in a child interpreter whose BLAS is limited to one thread
(its thread count is read when numpy loads)."""
from __future__ import annotations

import json
import os
import subprocess
import sys

from harness import Result

ITEMS, DIM, K = 5_000, 384, 5


def measure() -> dict:
    import numpy as np

    from harness import paired_best_per_call_with_cpu
    from tarnwick.embeddings import FunctionEmbeddings
    from tarnwick.store import InMemoryStore, SemanticStore

    rng = np.random.default_rng(17)
    matrix = rng.standard_normal((ITEMS, DIM), dtype=np.float32)
    query = rng.standard_normal(DIM, dtype=np.float32)
    query_list = query.tolist()
    texts = {}

    # Rows are made on demand: millions of float objects kept alive would make
    # every collection of the interpreter's collector slow for both sides.
    def embed(batch):
        return [query_list if text == "query" else matrix[texts[text]].tolist() for text in batch]

    table = InMemoryStore()
    store = SemanticStore(table, FunctionEmbeddings(embed, DIM))
    for index in range(ITEMS):
        texts[f"text {index}"] = index
        store.put(("docs",), f"k{index}", f"text {index}", {"id": index})
    norms = np.linalg.norm(matrix, axis=1)

    def numpy_top() -> list[int]:
        vector = np.asarray(embed(["query"])[0], dtype=np.float32)
        scores = (matrix @ vector) / (norms * np.linalg.norm(vector))
        top = np.argpartition(-scores, K)[:K]
        return [int(index) for index in top[np.argsort(-scores[top], kind="stable")]]

    def store_top() -> list[int]:
        return [hit["value"]["id"] for hit in store.search(("docs",), "query", k=K)]

    assert store_top() == numpy_top(), (store_top(), numpy_top())

    def ours(calls: int) -> None:
        for _ in range(calls):
            store.search(("docs",), "query", k=K)

    def theirs(calls: int) -> None:
        for _ in range(calls):
            numpy_top()

    def ours_after_a_put(calls: int) -> None:
        for _ in range(calls):
            table.put(("other",), "k", 1)
            store.search(("docs",), "query", k=K)

    (native_ns, native_cpu), (numpy_ns, numpy_cpu) = paired_best_per_call_with_cpu(ours, theirs, 50)
    (changed_ns, changed_cpu), (numpy2_ns, numpy2_cpu) = paired_best_per_call_with_cpu(ours_after_a_put, theirs, 20)
    return {"native": native_ns, "native_cpu": native_cpu, "numpy": numpy_ns, "numpy_cpu": numpy_cpu,
            "changed": changed_ns, "changed_cpu": changed_cpu, "numpy2": numpy2_ns, "numpy2_cpu": numpy2_cpu}


def run() -> list[Result]:
    environment = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
                   "PYTHONPATH": os.pathsep.join(sys.path)}
    output = subprocess.run([sys.executable, __file__], env=environment, check=True, capture_output=True,
                            text=True).stdout
    figures = json.loads(output.strip().splitlines()[-1])
    baseline = "numpy on one thread (sgemv, norms, argpartition)"
    return [Result("SemanticStore.search k=5, 5k x 384", "ns/search", figures["native"], baseline, figures["numpy"],
                   figures["native_cpu"], figures["numpy_cpu"]),
            Result("SemanticStore.search k=5, 5k x 384, after a put", "ns/search", figures["changed"], baseline,
                   figures["numpy2"], figures["changed_cpu"], figures["numpy2_cpu"])]


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    print(json.dumps(measure()))
