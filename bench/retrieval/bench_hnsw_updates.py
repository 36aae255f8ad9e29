"""A store that keeps being written while it is searched: one add of one
document, then ten searches (top 10), over clustered vectors of width 128.
HnswVectorStore inserts the added point into its graph before the next
search; the baseline is a store that rebuilds its whole index at the first
search after a write, measured as hnswlib building a new index over every
stored vector (all threads) and then answering the ten searches. Goal: at
least 50 times the baseline's rate of writes and searches. Each side must
find the document just added with a query equal to its vector.

Default: 5,000 stored points; full size (50,000): TARNWICK_BENCH_FULL=1, or
--full when run directly. Skipped when hnswlib is not installed."""
from __future__ import annotations

import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from harness import Result  # noqa: E402
from hnsw_data import centres_of, clustered, full_size  # noqa: E402
from tarnwick.retrieval import HnswVectorStore  # noqa: E402

WIDTH, K, SEARCHES_PER_ADD = 128, 10, 10


def run() -> list[Result]:
    try:
        import hnswlib
    except ImportError:
        return []
    count = 50_000 if full_size() else 5_000
    ours_rounds, baseline_rounds = 200, 2
    random = np.random.default_rng(23)
    centres = centres_of(random, WIDTH)
    data = clustered(random, count + ours_rounds + baseline_rounds, WIDTH, centres)
    queries = clustered(random, SEARCHES_PER_ADD, WIDTH, centres)
    query_lists = queries.tolist()

    store = HnswVectorStore()
    store.add([{"content": "", "id": str(index)} for index in range(count)], data[:count].tolist())
    store.similarity_search(query_lists[0], k=K)  # the first search builds the graph

    def ours_round(position: int) -> None:
        vector = data[position].tolist()
        store.add([{"content": "", "id": str(position)}], [vector])
        for query in query_lists:
            store.similarity_search(query, k=K)

    def baseline_round(position: int) -> np.ndarray:
        index = hnswlib.Index(space="cosine", dim=WIDTH)
        index.init_index(max_elements=position + 1, ef_construction=200, M=16)
        index.add_items(data[:position + 1], np.arange(position + 1))
        index.set_ef(64)
        for query in queries:
            index.knn_query(query, k=K, num_threads=1)
        return index.knn_query(data[position], k=1)[0][0]

    # Check first: each side finds what it was just given.
    ours_round(count)
    assert store.similarity_search(data[count].tolist(), k=1)[0]["id"] == str(count)
    assert baseline_round(count)[0] == count

    started = time.perf_counter()
    for position in range(count + 1, count + ours_rounds):
        ours_round(position)
    ours_seconds = (time.perf_counter() - started) / (ours_rounds - 1)
    started = time.perf_counter()
    for position in range(count + ours_rounds, count + ours_rounds + baseline_rounds):
        baseline_round(position)
    baseline_seconds = (time.perf_counter() - started) / baseline_rounds
    return [Result(f"HNSW 1 add + {SEARCHES_PER_ADD} searches over {count // 1000}k x {WIDTH}", "rounds/s",
                   1 / ours_seconds, "index rebuilt at each first search (hnswlib)", 1 / baseline_seconds)]


if __name__ == "__main__":
    for result in run():
        print(f"{result.name:<50} {result.figure:>10.2f}  {result.baseline_name:<45} {result.baseline:>10.2f}"
              f"  {result.ratio:7.1f}  ({result.unit})")
