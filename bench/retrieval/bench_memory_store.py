"""MemoryVectorStore.similarity_search over 10,000 vectors of width 384 for
the top 10, beside numpy's matrix-vector product and argpartition over the
same float32 data in the same run (the baseline computes no norms: it ranks
by dot product over unit vectors, which is the same ranking).

The native figure is the whole Python call: the query's conversion, the
cosine of every entry summed in index order on the data-parallel pool, the
top 10 and their dicts. Both pick the same documents first."""
from __future__ import annotations

import numpy as np

from harness import Result, best_seconds
from tarnwick.retrieval import MemoryVectorStore

ENTRIES, WIDTH, QUERIES, K = 10_000, 384, 20, 10


def run() -> list[Result]:
    random = np.random.default_rng(5)
    vectors = random.standard_normal((ENTRIES, WIDTH), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    queries = random.standard_normal((QUERIES, WIDTH), dtype=np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    store = MemoryVectorStore()
    store.add([{"content": str(index), "id": str(index)} for index in range(ENTRIES)], vectors.tolist())
    query_lists = [query.tolist() for query in queries]

    def numpy_top(query: np.ndarray) -> list[int]:
        scores = vectors @ query
        best = np.argpartition(-scores, K)[:K]
        return [int(index) for index in best[np.argsort(-scores[best])]]

    for query, query_list in zip(queries, query_lists):
        ours = [int(hit["id"]) for hit in store.similarity_search(query_list, k=K)]
        assert ours[:3] == numpy_top(query)[:3], (ours, numpy_top(query))

    native = best_seconds(lambda: [store.similarity_search(query, k=K) for query in query_lists])
    baseline = best_seconds(lambda: [numpy_top(query) for query in queries])
    return [Result("MemoryVectorStore search, 10k x 384 top 10", "us/query", native * 1e6 / QUERIES,
                   "numpy matvec + argpartition", baseline * 1e6 / QUERIES)]
