"""HnswVectorStore against hnswlib (M 16, ef_construction 200, cosine), both
built over the same 20,000 clustered vectors of width 128 in the same run:
the build time, and queries per second at ef 64 for the top 10, with each
side's recall@10 against the exact answer (numpy) shown, ours checked to
be no worse than hnswlib's by more than 0.05. Skipped
when hnswlib is not installed (it is a benchmark peer only)."""
from __future__ import annotations

import time

import numpy as np

from harness import Result, best_seconds
from tarnwick.retrieval import HnswVectorStore

COUNT, WIDTH, QUERIES, K, EF = 20_000, 128, 200, 10, 64


def clustered(random: np.random.Generator, count: int) -> np.ndarray:
    centres = random.standard_normal((64, WIDTH), dtype=np.float32)
    points = centres[random.integers(0, 64, count)] + 0.4 * random.standard_normal((count, WIDTH), dtype=np.float32)
    return points.astype(np.float32)


def recall(found: list[list[int]], exact: np.ndarray) -> float:
    return float(np.mean([len(set(ids) & set(row.tolist())) / K for ids, row in zip(found, exact)]))


def run() -> list[Result]:
    try:
        import hnswlib
    except ImportError:
        return []
    random = np.random.default_rng(17)
    data = clustered(random, COUNT)
    queries = clustered(random, QUERIES)
    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    unit_queries = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    exact = np.argsort(-(unit_queries @ unit.T), axis=1)[:, :K]
    data_lists, query_lists = data.tolist(), queries.tolist()
    documents = [{"content": "", "id": str(index)} for index in range(COUNT)]

    started = time.perf_counter()
    store = HnswVectorStore(ef_search=EF)
    store.add(documents, data_lists)
    store.similarity_search(query_lists[0], k=K)  # the first search builds the graph
    ours_build = time.perf_counter() - started

    started = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=WIDTH)
    index.init_index(max_elements=COUNT, ef_construction=200, M=16)
    index.add_items(data, np.arange(COUNT))
    index.set_ef(EF)
    theirs_build = time.perf_counter() - started

    ours = [[int(hit["id"]) for hit in store.similarity_search(query, k=K)] for query in query_lists]
    theirs = [labels.tolist() for labels in index.knn_query(queries, k=K)[0]]
    ours_recall, theirs_recall = recall(ours, exact), recall(theirs, exact)
    # The same graph parameters must give about the same quality.
    assert ours_recall >= theirs_recall - 0.05, (ours_recall, theirs_recall)

    index.set_num_threads(1)
    ours_search = best_seconds(lambda: [store.similarity_search(query, k=K) for query in query_lists], repeats=3)
    theirs_search = best_seconds(lambda: [index.knn_query(query, k=K) for query in queries], repeats=3)
    return [
        Result(f"HNSW build 20k x 128 (recall@10 {ours_recall:.3f})", "ms", ours_build * 1e3,
               f"hnswlib add_items (recall@10 {theirs_recall:.3f})", theirs_build * 1e3),
        Result("HNSW search ef 64 top 10, one query per call", "q/s", QUERIES / ours_search,
               "hnswlib knn_query, one thread", QUERIES / theirs_search),
    ]
